/*
 * Runs the issue and verifier commands against a temporary directory, a map in place of the
 * environment and a fixed credential in place of a random one. The fixture counts draws and can
 * make them fail, so a test can tell a refusal before the draw from one after it. Assertions then
 * look at the disk as well as the returned text: file modes, names left in the directory and what
 * links point to. The remaining tests need no fixture: they pass places directly, check escaping,
 * or feed the verifier through a pipe.
 */
#include "halvora/credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codec/source.h"
#include "halvora-server/credentials/credential.h"
#include "tessary-core/io/test_support.h"

namespace halvora::credential {
namespace {

// lstat reports on a link itself rather than its target, and the mask drops the file type bits,
// leaving the permissions to compare.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// directory_iterator gives no fixed order, hence the sort. Dot files are included, so a forgotten
// staging file shows up.
std::vector<std::string> names_in(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class IssueTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory, so its existence afterwards tells whether issue
  // got as far as writing.
  std::filesystem::path home() const { return dir_.root() / "config"; }
  std::filesystem::path file() const { return home() / "halvora" / "client.toml"; }

  // Hides the function under test by name, so the call at the end has to be qualified.
  std::expected<std::string, Failure> issue(bool replace, bool json = false) {
    IssuePlaces places{.file = file(),
                       .lookup = [this](const char* name) -> std::optional<std::string> {
                         const auto found = env_.find(name);
                         if (found == env_.end()) return std::nullopt;
                         return found->second;
                       },
                       .draw = [this]() -> std::expected<std::string, std::string> {
                         // Counted before the refusal, so a count of zero means the source was not
                         // asked at all.
                         ++draws_;
                         if (random_refuses_) return std::unexpected(std::string("Resource temporarily unavailable"));
                         // Must stay equal to kDrawn below, which the expected file and verifier
                         // are built from.
                         return std::string("Z7xq_-credential-text-of-forty-three-chars");
                       }};
    return credential::issue(replace, json, places);
  }

  tessary::TempDir dir_;
  std::map<std::string, std::string, std::less<>> env_;
  int draws_ = 0;
  bool random_refuses_ = false;
};

constexpr std::string_view kDrawn = "Z7xq_-credential-text-of-forty-three-chars";

// value() throws if the text is not accepted as a credential, which fails the calling test.
std::string verifier_of(std::string_view credential) {
  return halvora_server::ApiCredential::make(std::string(credential)).value().verifier().to_string();
}

TEST_F(IssueTest, WritesOwnerOnlyFileInOwnerOnlyDirectories) {
  // A mask of 022 alone would leave group and others able to read, so modes 0600 and 0700 must
  // come from issue itself. The mask belongs to the whole process, so it is restored before an
  // ASSERT can leave the test.
  const mode_t old_mask = ::umask(022);
  const auto output = issue(false);
  ::umask(old_mask);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(tessary::read_file(file()),
            "[client]\nserver = \"http://127.0.0.1:8420\"\ncredential = \"" + std::string(kDrawn) + "\"\n");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(home()), 0700u);
  EXPECT_EQ(mode_of(home() / "halvora"), 0700u);
  // Only the final name remains, so the staging name was removed after linking.
  EXPECT_EQ(names_in(home() / "halvora"), std::vector<std::string>{"client.toml"});
  EXPECT_EQ(*output, "api.credential_verifier = \"" + verifier_of(kDrawn) +
                         "\"\n# Put the line above in the server's configuration, /etc/halvora/config.toml, before its "
                         "first [table] header (or as `credential_verifier = ...` inside its [api] table), then restart "
                         "the service so it reads it.\n# Your credential is in " +
                         file().string() +
                         ", readable by you alone; every command you run reads it from there.\n");
}

TEST_F(IssueTest, JsonNamesTheFileAndTheVerifier) {
  env_["HALVORA_SERVER"] = " 10.0.0.2:8420/ ";
  const auto output = issue(false, true);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(*output, "{\n  \"client_config\": \"" + file().string() + "\",\n  \"credential_verifier\": \"" +
                         verifier_of(kDrawn) + "\"\n}\n");
  // Blanks around the variable are gone and the scheme was added, but the trailing slash is kept:
  // the file holds the text as given, not the parsed address.
  EXPECT_TRUE(tessary::read_file(file()).starts_with("[client]\nserver = \"http://10.0.0.2:8420/\"\n"));
}

// Both refusals come before any directory is made, so even the configuration home must still be
// absent afterwards.
TEST_F(IssueTest, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    bool random_refuses;
    Failure failure;
  };
  const std::vector<Case> cases = {
      {"host_name",
       {{"HALVORA_SERVER", "printer.local:8420"}},
       false,
       {"`printer.local:8420`, named by HALVORA_SERVER, is not an address this program can reach: it takes "
        "`http://<address>:<port>`, with an address rather than a name. Correct it there",
        Code::kLocal}},
      {"random_source",
       {},
       true,
       {"no credential could be drawn, because the operating system's random source refused: Resource temporarily "
        "unavailable",
        Code::kFailed}},
  };
  for (const Case& c : cases) {
    env_ = c.env;
    random_refuses_ = c.random_refuses;
    // An expected equals an unexpected only if it holds an error and the errors match, so a
    // success fails here too.
    EXPECT_EQ(issue(false), std::unexpected(c.failure)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home())) << c.name;
  }
}

TEST_F(IssueTest, ExistingFileIsKeptWithoutReplace) {
  dir_.file("config/halvora/client.toml", "old");
  EXPECT_EQ(issue(false),
            std::unexpected(Failure{file().string() +
                                        " is already there, and it may carry the credential the server knows you by. "
                                        "Give `--replace` to issue a new one in its place — after which the old one "
                                        "stops working once the server is given the new verifier",
                                    Code::kLocal}));
  // The existing file is noticed before the random source is asked.
  EXPECT_EQ(draws_, 0);
  EXPECT_EQ(tessary::read_file(file()), "old");
  EXPECT_EQ(names_in(home() / "halvora"), std::vector<std::string>{"client.toml"});

  // The replacement is a new file moved over the old one, so its mode is 0600 whatever the old
  // file had.
  ASSERT_TRUE(issue(true).has_value());
  EXPECT_NE(tessary::read_file(file()), "old");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(names_in(home() / "halvora"), std::vector<std::string>{"client.toml"});
}

TEST_F(IssueTest, PlantedLinksAreNeverWrittenThrough) {
  const auto victim = dir_.file("victim", "precious");
  dir_.dir("config/halvora");
  std::filesystem::create_symlink(victim, file());
  // The link at the target's name counts as an existing file, so issue refuses without following
  // it.
  EXPECT_EQ(issue(false).error().code, Code::kLocal);
  // A staging name taken by a link is passed over, not opened.
  std::filesystem::create_symlink(victim, home() / "halvora" / ".client.toml.0.new");
  // Name 0 is taken by the link, so staging moves on to name 1. The rename then replaces the link
  // at the final name and leaves its target alone.
  ASSERT_TRUE(issue(true).has_value());
  EXPECT_EQ(tessary::read_file(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(IssueTest, LeftoverStagingNamesArePassedOver) {
  // Names 0 to 5 are taken, so issue stages under 6 and removes it again. Six leftovers and the
  // new client.toml make the seven entries expected below.
  for (int n = 0; n < 6; ++n) dir_.file("config/halvora/.client.toml." + std::to_string(n) + ".new", "dead");
  ASSERT_TRUE(issue(false).has_value());
  EXPECT_EQ(names_in(home() / "halvora").size(), 7u);
  // Without this the next issue would stop at the existing file and not reach the staging names.
  std::filesystem::remove(file());
  // Fills 6 to 63, so all 64 names are taken. The bound has to follow kStagingNames if that
  // changes.
  for (int n = 6; n < 64; ++n) dir_.file("config/halvora/.client.toml." + std::to_string(n) + ".new", "dead");
  EXPECT_EQ(issue(false),
            std::unexpected(Failure{file().string() +
                                        " could not be written: every name it is staged under beside it is taken — "
                                        "remove the `.client.toml.*.new` files there that no issue still running is "
                                        "writing",
                                    Code::kLocal}));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST(IssueWithoutHomeTest, NamesTheVariables) {
  // With no file the command stops at its first check, so the lookup and the draw are mere
  // placeholders.
  IssuePlaces places{.file = std::nullopt, .lookup = [](const char*) { return std::optional<std::string>(); },
                     .draw = [] { return std::expected<std::string, std::string>("x"); }};
  EXPECT_EQ(issue(false, false, places),
            std::unexpected(Failure{"there is no configuration home to keep your credential in: set the variable your "
                                    "platform keeps it under — `XDG_CONFIG_HOME` or `HOME` on Linux, `HOME` on "
                                    "macOS, `APPDATA` on Windows",
                                    Code::kLocal}));
}

TEST(SettingsTextTest, ValuesAreEscapedForTomlBasicStrings) {
  EXPECT_EQ(settings_text("http://a", R"(q"b\s)"), "[client]\nserver = \"http://a\"\ncredential = \"q\\\"b\\\\s\"\n");
}

// Standard input from a pipe holding `bytes`.
std::expected<std::string, Failure> verifier_of_input(std::string_view bytes, bool json = false) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  // Written before anything reads, so the bytes must fit the pipe's buffer or this call would
  // block. The write end is closed next, since the reader would otherwise wait for an end of input
  // that does not come.
  EXPECT_EQ(::write(pipe_fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(pipe_fds[1]);
  auto output = verifier(json, pipe_fds[0]);
  ::close(pipe_fds[0]);
  return output;
}

TEST(VerifierTest, OneLineEndingIsRemovedAndTheRestChecked) {
  const std::string line = "api.credential_verifier = \"" + verifier_of("a b") + "\"\n";
  // All three inputs must give the verifier of "a b"; the blank inside is part of the credential.
  for (std::string_view input : {"a b", "a b\n", "a b\r\n"}) {
    const auto output = verifier_of_input(input);
    ASSERT_TRUE(output.has_value()) << input;
    EXPECT_TRUE(output->starts_with(line)) << *output;
    // No settings file is involved here, so the output must not speak of one.
    EXPECT_EQ(output->find("# Your credential is in"), std::string::npos);
  }
  EXPECT_EQ(verifier_of_input("a b\n", true), "{\n  \"credential_verifier\": \"" + verifier_of("a b") + "\"\n}\n");
  struct Refused {
    std::string_view input;
    std::string message;
  };
  // Only one line ending is taken off, so "a b \n" is left with a space at its edge and "a b\n\n"
  // with a newline inside the credential. The byte 0xff cannot occur in UTF-8, so the last input
  // is refused as not being text before its line ending is looked at.
  const Refused refused[] = {
      {"a b \n", "what standard input carries is not a credential: " + std::string(halvora_server::kEdgeSpace)},
      {"a b\n\n",
       "what standard input carries is not a credential: " + std::string(halvora_server::kUncarriedCharacter)},
      {"", "what standard input carries is not a credential: " + std::string(halvora_server::kEmptyCredential)},
      {"\xff\n", "standard input is not text. Pipe the credential in, on its own"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(verifier_of_input(r.input), std::unexpected(Failure{r.message, Code::kRefused})) << r.input;
  }
}

}  // namespace
}  // namespace halvora::credential
