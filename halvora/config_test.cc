/*
 * Checks how the client settles its server address and credential from two environment variables
 * and two TOML files, and how it words each refusal. The fixture builds a Places whose lookup
 * reads a map and whose read goes to a temporary directory, so the real environment and home play
 * no part in a load. A test fills the map, writes or denies files, calls load, and compares the
 * settings or the exact Unconfigured cause. The set of opened paths shows which files were
 * consulted, which the result alone cannot tell. The tests without the fixture cover address
 * forms, trimming of TOML errors and the configuration home by platform.
 */
#include "halvora/config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "tessary-core/io/test_support.h"

namespace halvora::config {
namespace {

using U = Unconfigured;

// The environment, the two candidate files in a temporary directory, and
// the files that refuse this user.
class SettingsTest : public ::testing::Test {
 protected:
  std::filesystem::path user() const { return dir_.root() / "home/halvora/client.toml"; }
  std::filesystem::path server() const { return dir_.root() / "etc/config.toml"; }
  std::string shown(const std::filesystem::path& path) const { return path.string(); }

  // TempDir takes names relative to its root, so the absolute path from user() or server() is
  // turned back into a relative one first.
  void write(const std::filesystem::path& path, std::string_view text) {
    dir_.file(std::filesystem::relative(path, dir_.root()), text);
  }

  // The callbacks hold `this` and look at the maps when they are called, so the result must not
  // outlive the fixture.
  Places places(bool with_home = true) {
    Places p{.lookup = [this](const char* name) -> std::optional<std::string> {
               const auto found = env_.find(name);
               if (found == env_.end()) return std::nullopt;
               return found->second;
             },
             .user_file = with_home ? std::optional(user()) : std::nullopt,
             .server_file = server()};
    p.read = [this](const std::filesystem::path& path) -> std::expected<std::string, FileError> {
      // Recorded ahead of the refusal check, so a denied file still counts as opened.
      opened_.insert(path);
      // Refusing here rather than by permission bits keeps the tests valid when they run as root,
      // whom those bits would not stop.
      if (denied_.contains(path)) return std::unexpected(FileError{EACCES, "Permission denied"});
      return read_text(path);
    };
    return p;
  }

  // Without a home the user file is absent from Places altogether, which differs from a path where
  // no file exists.
  std::expected<ClientSettings, Unconfigured> load(std::optional<std::string> config = {}, bool with_home = true) {
    return config::load(config, places(with_home));
  }

  tessary::TempDir dir_;
  std::map<std::string, std::string, std::less<>> env_;
  std::set<std::filesystem::path> denied_;
  // Grows over every load of one test and is not cleared, so a test that checks it calls load just
  // once.
  std::set<std::filesystem::path> opened_;
};

// The placeholder lets a missing credential show up as a failed comparison instead of a read from
// an empty optional.
std::string credential_of(const ClientSettings& settings) {
  return settings.credential ? settings.credential->text() : "<none>";
}

TEST_F(SettingsTest, BothVariablesOpenNoFile) {
  env_ = {{"HALVORA_SERVER", " http://127.0.0.1:9000/ "}, {"HALVORA_CREDENTIAL", " tok "}};
  // This text cannot be parsed, so load could not succeed if it read the file.
  write(user(), "not toml [");
  const auto settings = load();
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(settings->address.text(), "127.0.0.1:9000");
  EXPECT_EQ(credential_of(*settings), "tok");
  EXPECT_TRUE(opened_.empty());
}

// A file named by the caller must be readable even when the variables already supply both values.
// The default files differ: they may be missing without an error.
TEST_F(SettingsTest, NamedFileIsReadEvenWithBothVariables) {
  env_ = {{"HALVORA_SERVER", "127.0.0.1:9000"}, {"HALVORA_CREDENTIAL", "tok"}};
  const std::string missing = (dir_.root() / "missing.toml").string();
  const auto settings = load(missing);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error(), (U{U::Unreadable{missing, "No such file or directory"}}));
  EXPECT_EQ(settings.error().message(),
            "the configuration file " + missing +
                " could not be read: No such file or directory. Point this program at a file it can read with "
                "`--config <path>`, or set HALVORA_SERVER to the address the supervisor answers on and "
                "HALVORA_CREDENTIAL to the credential it is configured with");
}

// The two files name ports 1 and 2, so port 1 in the result shows which file was used. The
// variable then overrides only the credential; the address from the file stands.
TEST_F(SettingsTest, NamedFileGivesValuesTheVariablesReplace) {
  const auto named = dir_.file("named.toml", "[client]\nserver = \"127.0.0.1:1\"\ncredential = \"from-file\"\n");
  write(user(), "[client]\nserver = \"127.0.0.1:2\"\n");
  env_ = {{"HALVORA_CREDENTIAL", "from-env"}};
  const auto settings = load(named.string());
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(settings->address.text(), "127.0.0.1:1");
  EXPECT_EQ(credential_of(*settings), "from-env");
  // The user file was not even opened: a named file takes the place of the default ones rather
  // than being added to them.
  EXPECT_EQ(opened_, (std::set{named}));
}

// The two values are settled separately. The variable fixes the address, so port 1 in the file
// loses, but the file is still needed for the credential.
TEST_F(SettingsTest, ServerVariableStillReadsFilesForTheCredential) {
  env_ = {{"HALVORA_SERVER", "127.0.0.1:9000"}};
  write(user(), "[client]\nserver = \"127.0.0.1:1\"\ncredential = \"filed\"\n");
  const auto settings = load();
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(settings->address.text(), "127.0.0.1:9000");
  EXPECT_EQ(credential_of(*settings), "filed");
}

// The credential is still unknown, so the file is read, and its syntax error is reported although
// the address was already settled.
TEST_F(SettingsTest, BrokenUserFileIsRefusedThoughTheVariableNamedTheServer) {
  env_ = {{"HALVORA_SERVER", "127.0.0.1:9000"}};
  write(user(), "[client]\nserver = 5 5\n");
  const auto settings = load();
  ASSERT_FALSE(settings.has_value());
  // An ASSERT, because std::get below would throw on any other cause.
  ASSERT_TRUE(std::holds_alternative<U::NotADocument>(settings.error().cause));
  const auto& cause = std::get<U::NotADocument>(settings.error().cause);
  EXPECT_EQ(cause.path, shown(user()));
  // A bar would mean that the parser's gutter, and with it a quoted line of the file, had reached
  // the message.
  EXPECT_EQ(cause.error.find('|'), std::string::npos) << cause.error;
  EXPECT_TRUE(cause.error.starts_with("TOML parse error at line 2")) << cause.error;
  EXPECT_TRUE(settings.error().message().ends_with(
      ". Correct that file, or set HALVORA_SERVER to the address the supervisor answers on"));
}

// Each value is searched for on its own. The user file gives the credential but no server, so the
// search goes on to the server file, whose top-level `listen` serves as the address; the
// credential found first is kept.
TEST_F(SettingsTest, ValuesComeFromTheFirstFileThatNamesThem) {
  write(user(), "[client]\ncredential = \"mine\"\n");
  write(server(), "listen = \"127.0.0.1:8420\"\n[client]\ncredential = \"theirs\"\n");
  const auto settings = load();
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(settings->address.text(), "127.0.0.1:8420");
  EXPECT_EQ(credential_of(*settings), "mine");
}

TEST_F(SettingsTest, UserFileWithBothValuesLeavesTheServerFileUnopened) {
  write(user(), "[client]\nserver = \"127.0.0.1:1\"\ncredential = \"mine\"\n");
  // Nothing is written at this path, so the check on opened_ is what proves the search stopped
  // after the user file.
  denied_ = {server()};
  const auto settings = load();
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(opened_, (std::set{user()}));
}

// A permission refusal is not fatal while another file names a server. The cost is that "mine"
// cannot be seen, so the settings carry no credential.
TEST_F(SettingsTest, UnreadableUserFileIsPassedOverWhenTheServerFileNamesAServer) {
  write(user(), "[client]\ncredential = \"mine\"\n");
  denied_ = {user()};
  write(server(), "listen = \"127.0.0.1:8420\"\n");
  const auto settings = load();
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(settings->address.text(), "127.0.0.1:8420");
  EXPECT_FALSE(settings->credential.has_value());
}

// The server file is readable but holds no address. The refusal passed over earlier is then the
// error, in place of NoServer, since the user file may be where the server is named.
TEST_F(SettingsTest, UnreadableUserFileIsNamedWhenNothingNamesAServer) {
  denied_ = {user()};
  write(server(), "state_dir = \"/var/lib/halvora\"\n");
  EXPECT_EQ(load().error(), (U{U::Unreadable{shown(user()), "Permission denied"}}));
}

// A value of the wrong type is skipped, not refused: the integer `server` gives way to `listen`,
// and the boolean credential leaves none.
TEST_F(SettingsTest, NonStringValuesCountAsAbsent) {
  write(server(), "listen = \"127.0.0.1:8420\"\n[client]\nserver = 8420\ncredential = true\n");
  const auto settings = load();
  ASSERT_TRUE(settings.has_value()) << settings.error().message();
  EXPECT_EQ(settings->address.text(), "127.0.0.1:8420");
  EXPECT_FALSE(settings->credential.has_value());
}

TEST_F(SettingsTest, OtherReadFailureIsUnreadable) {
  // denied_ stays empty, so this error comes from the real read_text and carries the system's own
  // text for EISDIR.
  dir_.dir("home/halvora/client.toml");  // a directory where the file should be
  const auto settings = load();
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error(), (U{U::Unreadable{shown(user()), "Is a directory"}}));
}

// No file is written in this test, so each outcome follows from the variables and from whether
// there is a home.
TEST_F(SettingsTest, MissingPieces) {
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    bool with_home;
    Unconfigured error;
  };
  // Values are trimmed before they are judged. A server of two spaces is reported as the empty
  // text, not taken as unset, and a credential of a space and a tab counts as empty. A tab inside
  // "a\tb" survives the trimming and is refused as a control character, as is the delete character
  // 0x7f.
  const std::vector<Case> cases = {
      {"nothing_anywhere", {}, true, U{U::NoServer{shown(user())}}},
      // The server's configuration takes no `[client]` table, so it is never named.
      {"no_home_names_no_file", {}, false, U{U::NoServer{std::nullopt}}},
      {"blank_server", {{"HALVORA_SERVER", "  "}}, true, U{U::NotAnAddress{"", "HALVORA_SERVER"}}},
      {"host_name", {{"HALVORA_SERVER", "http://printer:8420"}}, true,
       U{U::NotAnAddress{"http://printer:8420", "HALVORA_SERVER"}}},
      {"blank_credential", {{"HALVORA_SERVER", "127.0.0.1:1"}, {"HALVORA_CREDENTIAL", " \t"}}, true,
       U{U::EmptyCredential{"HALVORA_CREDENTIAL"}}},
      // A header line of its own, smuggled in after the credential.
      {"injected_line",
       {{"HALVORA_SERVER", "127.0.0.1:1"}, {"HALVORA_CREDENTIAL", "a\r\nX-Injected: 1"}}, true,
       U{U::ControlCharacter{"HALVORA_CREDENTIAL"}}},
      {"tab", {{"HALVORA_SERVER", "127.0.0.1:1"}, {"HALVORA_CREDENTIAL", "a\tb"}}, true,
       U{U::ControlCharacter{"HALVORA_CREDENTIAL"}}},
      {"delete", {{"HALVORA_SERVER", "127.0.0.1:1"}, {"HALVORA_CREDENTIAL", "a\x7f"}}, true,
       U{U::ControlCharacter{"HALVORA_CREDENTIAL"}}},
      // A bad address is reported before an empty credential.
      {"address_first", {{"HALVORA_SERVER", "x"}, {"HALVORA_CREDENTIAL", ""}}, true,
       U{U::NotAnAddress{"x", "HALVORA_SERVER"}}},
  };
  for (const Case& c : cases) {
    // Replaces the whole map, so no variable of an earlier case lingers.
    env_ = c.env;
    const auto settings = load(std::nullopt, c.with_home);
    ASSERT_FALSE(settings.has_value()) << c.name;
    EXPECT_EQ(settings.error(), c.error) << c.name;
  }
}

// NoServer carries the file the user should edit. A file given by `--config` is suggested only if
// it is a client settings file; for the server's own configuration the advice turns to the user
// file.
TEST_F(SettingsTest, NoServerNamedByTheFileOfConfigNamesAClientSettingsFile) {
  const auto other = dir_.root() / "other.toml";
  write(other, "[client]\ncredential = \"mine\"\n");
  EXPECT_EQ(load(other.string()).error(), (U{U::NoServer{shown(other)}}));
  // The server's own configuration, which says nothing of where it listens.
  write(server(), "state_dir = \"/var/lib/halvora\"\n");
  // The flag in NoServer marks this case and makes the message add that `--config` must be left
  // out, since the user file is not read while another file is named.
  const auto refused = load(server().string());
  EXPECT_EQ(refused.error(), (U{U::NoServer{shown(user()), true}}));
  EXPECT_NE(refused.error().message().find("into " + shown(user()) + " and leave out `--config`"),
            std::string::npos)
      << refused.error().message();
  // With no home there is no user file to suggest, so the path is empty, the flag stays unset, and
  // the message offers just the variable.
  EXPECT_EQ(load(server().string(), false).error(), (U{U::NoServer{std::nullopt}}));
  EXPECT_EQ((U{U::NoServer{std::nullopt}}).message(),
            "this program has no supervisor to talk to: nothing named one. Set HALVORA_SERVER to the "
            "address it answers on, such as `http://127.0.0.1:8420`");
}

TEST_F(SettingsTest, NoServerAndEmptyCredentialSentences) {
  // Nothing is set or written, but there is a home, so the sentence can offer all three ways out,
  // including the path of the user file.
  EXPECT_EQ(load().error().message(),
            "this program has no supervisor to talk to: nothing named one. Run `halvora credential issue` to write "
            "your own client configuration, write `[client]` with `server = \"http://127.0.0.1:8420\"` into " +
                shown(user()) + ", or set HALVORA_SERVER to that address");
  EXPECT_EQ((U{U::EmptyCredential{"HALVORA_CREDENTIAL"}}).message(),
            "the credential named by HALVORA_CREDENTIAL is empty, and a credential nothing has to carry is no "
            "credential. Give it a value there, or remove it");
}

TEST(AddressTest, Forms) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> address;
  };
  const Case cases[] = {
      {"127.0.0.1:8420", "127.0.0.1:8420"},
      {"http://127.0.0.1:8420", "127.0.0.1:8420"},
      {"http://127.0.0.1:8420///", "127.0.0.1:8420"},
      {"127.0.0.1:8420/", "127.0.0.1:8420"},
      {"[::1]:80", "[::1]:80"},
      {"http://[fe80::1%2]:80/", "[fe80::1%2]:80"},
      {"localhost:8420", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"https://127.0.0.1:8420", std::nullopt},
      {"HTTP://127.0.0.1:8420", std::nullopt},
      {"127.0.0.1:8420/v1", std::nullopt},
      {"127.0.0.1 :8420", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"::1:80", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto address = address_of(c.text, "HALVORA_SERVER");
    if (c.address) {
      ASSERT_TRUE(address.has_value()) << c.text;
      EXPECT_EQ(address->text(), *c.address) << c.text;
    } else {
      // The error repeats the text as it was given, scheme included, so users see what they typed.
      EXPECT_EQ(address.error(), (U{U::NotAnAddress{std::string(c.text), "HALVORA_SERVER"}})) << c.text;
    }
  }
  EXPECT_EQ(address_of("https://127.0.0.1:1", "HALVORA_SERVER").error().message(),
            "`https://127.0.0.1:1`, named by HALVORA_SERVER, is not an address this program can reach: it takes "
            "`http://<address>:<port>`, with an address rather than a name. Correct it there");
}

TEST(TomlErrorTest, QuotedSourceAndGutterAreDropped) {
  // The first line and the closing message are joined by "; " and the three gutter lines between
  // them vanish, so a line of the file, which might hold a credential, is not repeated. The second
  // input shows that CRLF endings, trailing blanks and empty lines go too.
  EXPECT_EQ(without_the_quoted_source("TOML parse error at line 3, column 9\n  |\n3 | model = 5\n  |         ^\n"
                                      "invalid type: integer `5`, expected a string\n"),
            "TOML parse error at line 3, column 9; invalid type: integer `5`, expected a string");
  EXPECT_EQ(without_the_quoted_source("one  \r\n\r\ntwo"), "one; two");
}

TEST(ConfigHomeTest, ByPlatform) {
  using locations::Platform;
  struct Case {
    Platform platform;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::filesystem::path> home;
  };
  // On Unix an empty or relative XDG_CONFIG_HOME is ignored and HOME with `.config` is used
  // instead; an empty HOME counts as none. macOS disregards XDG_CONFIG_HOME, and Windows does not
  // fall back to HOME.
  const Case cases[] = {
      {Platform::kUnix, {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {Platform::kUnix, {{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}, "/h/.config"},
      {Platform::kUnix, {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config"},
      {Platform::kUnix, {{"HOME", ""}}, std::nullopt},
      {Platform::kMacos, {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/h/Library/Application Support"},
      {Platform::kMacos, {}, std::nullopt},
      {Platform::kWindows, {{"APPDATA", "C:\\Users\\o\\AppData\\Roaming"}}, "C:\\Users\\o\\AppData\\Roaming"},
      {Platform::kWindows, {{"HOME", "/h"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      // The std::less<> comparator lets find take the C string directly, without building a
      // std::string key.
      const auto found = c.env.find(name);
      if (found == c.env.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(locations::config_home_of(c.platform, lookup), c.home);
  }
}

}  // namespace
}  // namespace halvora::config
