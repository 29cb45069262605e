#include "halvora-server/start/agent.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halvora-supervisor-api/assessment.h"
#include "halvora-tessary/prompt.h"
#include "tessary-core/io/test_support.h"

namespace halvora_server {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AgentTest : public testing::Test {
 protected:
  ServerConfig config(std::string harness = "claude-code") {
    std::ofstream(skill_) << "Watch the print.\n";
    auto parsed = ServerConfig::parse(
        "state_dir = \"" + (dir_.root() / "state").string() +
            "\"\nlisten = \"127.0.0.1:0\"\n[octoprint]\nurl = \"http://p\"\napi_key = \"k\"\n"
            "[safety]\nallowed = { fan = { min = 0, max = 100 } }\nactions = {}\n"
            "agent_min_interval_s = 0\n[supervisor]\nharness = \"" +
            harness + "\"\nskill_path = \"" + skill_.string() +
            "\"\n[ingress]\nshared_secret = \"s\"\n",
        "config.toml");
    EXPECT_TRUE(parsed) << parsed.error().message();
    return std::move(*parsed);
  }

  tessary::TempDir dir_;
  std::filesystem::path skill_ = dir_.root() / "skills" / "printing" / "SKILL.md";

  void SetUp() override { std::filesystem::create_directories(skill_.parent_path()); }
};

// What a turn's sandbox is made of: `halvora`,
// the skill and the tool (where its link leads too) shown; the tool's sign-in
// directory and its entries in the home writable.
TEST_F(AgentTest, TheSandboxHidesTheConfigurationAndLetsTheToolWriteItsOwn) {
  ServerConfig server = config();
  server.file = dir_.root() / "config.toml";
  server.sandbox_tmp_bytes = 8 << 20;
  auto settings = agent_config(server, "/usr/bin:/bin", "/opt/halvora/bin/halvora");
  ASSERT_TRUE(settings) << settings.error().message();
  const auto bin = dir_.dir("tool/bin");
  const auto real = dir_.file("tool/lib/claude.js", "");
  std::filesystem::create_symlink(real, bin / "claude");
  const auto home = dir_.root() / "home";
  const halvora::SandboxLayout layout =
      sandbox_layout(server, *settings, "/opt/halvora/bin/halvora", home, bin / "claude");
  EXPECT_EQ(layout.state_dir, server.state_dir);
  // The configuration, kept where the sandbox shows nothing, needs no hiding.
  EXPECT_TRUE(layout.hidden_dirs.empty());
  EXPECT_TRUE(layout.hidden_files.empty());
  // The skill shows even inside it, with its directory and the programs'.
  EXPECT_EQ(layout.readable,
            (std::vector<std::filesystem::path>{skill_.parent_path(), "/opt/halvora/bin", bin,
                                                real.parent_path(), skill_}));
  EXPECT_EQ(layout.writable,
            (std::vector<std::filesystem::path>{server.state_dir / "harness" / "claude-code",
                                                home / ".claude", home / ".claude.json"}));
  EXPECT_EQ(layout.made, (std::vector<std::filesystem::path>{
                             server.state_dir / "harness" / "claude-code", home / ".claude"}));
  EXPECT_EQ(layout.home, home);
  EXPECT_EQ(layout.working_dir, skill_.parent_path());
  EXPECT_EQ(layout.tmp_bytes, 8u << 20);

  // A tool without a sign-in of the server's has its home entries alone;
  // without a home, none.
  auto opencode = agent_config(config("opencode"), "/usr/bin", std::nullopt);
  ASSERT_TRUE(opencode) << opencode.error().message();
  EXPECT_EQ(sandbox_layout(config("opencode"), *opencode, std::nullopt, home, std::nullopt).writable,
            (std::vector<std::filesystem::path>{home / ".config/opencode",
                                                home / ".local/share/opencode",
                                                home / ".local/state/opencode",
                                                home / ".cache/opencode"}));
  EXPECT_TRUE(sandbox_layout(config("opencode"), *opencode, std::nullopt, std::nullopt, std::nullopt)
                  .writable.empty());
}

// Each file of secrets, the configuration's or one it names, that lies in
// what the sandbox shows is hidden: with its directory whole where that is
// a place of its own inside a shown one, the file alone where a turn cannot
// do without its directory (the system's, a program's of the turn's own,
// the skill's), and the start says so. Elsewhere it is not there to hide.
TEST_F(AgentTest, TheSandboxHidesTheSecretsThatLieInWhatItShows) {
  using Paths = std::vector<std::filesystem::path>;
  const auto skills = std::filesystem::canonical(skill_.parent_path());
  const auto halvora = dir_.file("bin/halvora", "", 0755);
  const auto bin = std::filesystem::canonical(halvora.parent_path());
  struct Case {
    std::string what;
    std::optional<std::filesystem::path> file;
    Paths secret_files;
    Paths dirs;
    Paths files;
  };
  const std::vector<Case> cases = {
      {"the configuration in a directory of its own beside the skill", skills / "etc/config.toml", {},
       {skills / "etc"}, {}},
      {"the configuration beside the skill", skills / "config.toml", {}, {}, {skills / "config.toml"}},
      {"a file of secrets beside `halvora`", std::nullopt, {bin / "token"}, {}, {bin / "token"}},
      {"a camera's login under the certificates", std::nullopt, {"/etc/ssl/private/camera"}, {},
       {"/etc/ssl/private/camera"}},
      {"the configuration straight in /etc", "/etc/halvora-probe.toml", {}, {}, {}},
      {"the configuration in its own directory of /etc", "/etc/halvora/config.toml", {}, {}, {}},
      {"a relative file of secrets", std::nullopt, {"relative/ntfy-token"}, {}, {}},
      {"systemd's credentials", std::nullopt, {"/run/credentials/halvora.service/obico-token"}, {}, {}},
      {"a file under /srv", std::nullopt, {"/srv/notices/token"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig server = config();
    server.file = c.file;
    server.secret_files = c.secret_files;
    auto settings = agent_config(server, "/usr/bin:/bin", halvora);
    ASSERT_TRUE(settings) << settings.error().message();
    const halvora::SandboxLayout layout =
        sandbox_layout(server, *settings, halvora, std::nullopt, std::nullopt);
    EXPECT_EQ(layout.hidden_dirs, c.dirs);
    EXPECT_EQ(layout.hidden_files, c.files);
  }
  EXPECT_EQ(shared_directory_sentence("/etc/ssl/halvora.toml"),
            "/etc/ssl/halvora.toml is kept in /etc/ssl, which a turn's agent needs to run: its sandbox "
            "hides only that file and its copies; see README, \"The agent's sandbox\"");
}

// A notice's file the sandbox shows, however the command's words name it,
// is named in one warning; a program it runs, a file the sandbox does not
// show, or one that is not there, is not.
TEST_F(AgentTest, TheStartNamesANotifyFileTheSandboxShows) {
  const auto skills = std::filesystem::canonical(skill_.parent_path());
  const std::string near = dir_.file("skills/printing/apprise.yml", "urls: []\n").string();
  const std::string script = dir_.file("skills/printing/notify.sh", "#!/bin/sh\n", 0755).string();
  const std::string apart = dir_.file("apart/apprise.yml", "urls: []\n").string();
  ServerConfig server = config();
  auto settings = agent_config(server, "/usr/bin:/bin", std::nullopt);
  ASSERT_TRUE(settings) << settings.error().message();
  const halvora::SandboxLayout layout =
      sandbox_layout(server, *settings, std::nullopt, std::nullopt, std::nullopt);
  struct Case {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool told;
  };
  const Case cases[] = {
      {"/usr/bin/apprise", {"--config", near}, true},
      {"/usr/bin/apprise", {"--config=" + near}, true},
      {"/bin/sh", {"-c", "apprise -c '" + near + "' -b \"$(date)\""}, true},
      {"/usr/bin/python3", {"-c", "open('" + near + "').read()"}, true},
      {"/bin/sh", {script}, false},
      {script, {"--now"}, false},
      {"/usr/bin/apprise", {"--config", apart}, false},
      {"/usr/bin/apprise", {"--config", (skills / "missing.yml").string()}, false},
      {"/usr/bin/apprise", {"--config", "relative.yml"}, false},
  };
  for (const Case& c : cases) {
    const std::vector<halvora::notify::NotifyTarget> notify = {
        {.name = "phone", .events = {}, .how = halvora::notify::CommandTarget{c.program, c.args}}};
    EXPECT_EQ(notify_files_sentence(layout, notify).has_value(), c.told)
        << c.program << " " << fmt::format("{}", fmt::join(c.args, " "));
  }
  const std::vector<halvora::notify::NotifyTarget> two = {
      {.name = "phone", .events = {}, .how = halvora::notify::CommandTarget{"/bin/true", {near}}},
      {.name = "apprise", .events = {}, .how = halvora::notify::CommandTarget{"/bin/true", {apart}}},
      {.name = "workshop", .events = {}, .how = halvora::notify::CommandTarget{"/bin/cat", {near}}}};
  const std::optional<std::string> said = notify_files_sentence(layout, two);
  ASSERT_TRUE(said);
  EXPECT_TRUE(said->starts_with("[[notify]] `phone` names ")) << *said;
  EXPECT_NE(said->find(" (and 1 more), which a turn's agent can read"), std::string::npos) << *said;
}

// Every spelling in which a program's option parser (Apprise's click,
// argparse, getopt, curl) takes a file's path, and the words that name none.
TEST(ArgumentPaths, EverySpellingOfAnAbsolutePath) {
  using Paths = std::vector<std::filesystem::path>;
  const std::pair<std::string_view, Paths> cases[] = {
      {"/etc/apprise.yml", {"/etc/apprise.yml"}},
      {"--config=/srv/a.yml", {"/srv/a.yml"}},
      {"-c/srv/a.yml", {"/srv/a.yml"}},
      {"-vvc/srv/a.yml", {"/srv/a.yml"}},
      {"-c=/srv/a.yml", {"/srv/a.yml"}},
      {"file:///srv/a.yml", {"/srv/a.yml"}},
      {"FILE:///srv/a.yml", {"/srv/a.yml"}},
      {"file:///srv/a.yml?encoding=utf-8", {"/srv/a.yml"}},
      {"file://localhost/srv/a.yml", {"/srv/a.yml"}},
      {"file:/srv/a.yml", {"/srv/a.yml"}},
      {"--config=file:///srv/a.yml", {"/srv/a.yml"}},
      {"-cfile:///srv/a.yml", {"/srv/a.yml"}},
      {"file:///srv/my%20notes/a%2Eyml", {"/srv/my%20notes/a%2Eyml", "/srv/my notes/a.yml"}},
      {"--config=file:///srv/a%00b", {"/srv/a%00b"}},
      {"config=/srv/a.yml", {"/srv/a.yml"}},
      {"@/srv/token", {"/srv/token"}},
      {"--data-binary=@/srv/token", {"/srv/token"}},
      {"-d@/srv/token", {"/srv/token"}},
      // Nothing absolute: relative paths, addresses of services, flags.
      {"relative.yml", {}},
      {"--config", {}},
      {"-v", {}},
      {"--tag=phone", {}},
      {"file://relative.yml", {}},
      {"json://host/path", {}},
      {"-", {}},
      {"", {}},
  };
  for (const auto& [word, paths] : cases) {
    EXPECT_EQ(paths_in_argument(word), paths) << word;
  }
}

// A name is followed link by link, each relative target read from where
// its link really is, to the file; a loop of links ends.
TEST_F(AgentTest, TheNamesOnTheWayToAFile) {
  const auto root = std::filesystem::canonical(dir_.root());
  const auto real = root / "srv/conf/real.toml";
  dir_.file("srv/conf/real.toml", "");
  std::filesystem::create_directories(root / "etc/halvora");
  std::filesystem::create_symlink("../../srv/conf/real.toml", root / "etc/halvora/middle.toml");
  std::filesystem::create_symlink(root / "etc/halvora/middle.toml", root / "etc/config.toml");
  std::filesystem::create_symlink(root / "etc/halvora", root / "etc/linked-dir");
  std::filesystem::create_symlink("loop-b", root / "etc/loop-a");
  std::filesystem::create_symlink("loop-a", root / "etc/loop-b");
  using Paths = std::vector<std::filesystem::path>;
  EXPECT_EQ(names_on_the_way(root / "etc/config.toml"),
            (Paths{root / "etc/config.toml", root / "etc/halvora/middle.toml", real}));
  EXPECT_EQ(names_on_the_way(root / "etc/linked-dir/middle.toml"),
            (Paths{root / "etc/halvora/middle.toml", real}));
  EXPECT_EQ(names_on_the_way(real), (Paths{real}));
  EXPECT_EQ(names_on_the_way(root / "etc/missing.toml"), (Paths{root / "etc/missing.toml"}));
  EXPECT_EQ(names_on_the_way(root / "etc/loop-a"), (Paths{root / "etc/loop-a", root / "etc/loop-b"}));
}

// A configuration or a file of secrets reached through a link: the link's
// directory is hidden as the target's is, where each lies in what the
// sandbox shows (here, the skill's directory).
TEST_F(AgentTest, TheSandboxHidesTheDirectoryOfEveryNameOfASecret) {
  using Paths = std::vector<std::filesystem::path>;
  const auto root = std::filesystem::canonical(skill_.parent_path());
  const auto config_file = dir_.file("skills/printing/srv/conf/config.toml", "");
  const auto token = dir_.file("skills/printing/srv/tokens/ntfy", "");
  std::filesystem::create_directories(root / "etc/halvora");
  std::filesystem::create_symlink(config_file, root / "etc/halvora/config.toml");
  std::filesystem::create_directories(root / "opt");
  std::filesystem::create_symlink(token, root / "opt/token");
  ServerConfig server = config();
  server.file = root / "etc/halvora/config.toml";
  server.secret_files = {root / "opt/token"};
  auto settings = agent_config(server, "/usr/bin:/bin", "/opt/halvora/bin/halvora");
  ASSERT_TRUE(settings) << settings.error().message();
  const halvora::SandboxLayout layout =
      sandbox_layout(server, *settings, "/opt/halvora/bin/halvora", std::nullopt, std::nullopt);
  EXPECT_EQ(layout.hidden_dirs,
            (Paths{root / "etc/halvora", root / "srv/conf", root / "opt", root / "srv/tokens"}));
  EXPECT_TRUE(layout.hidden_files.empty());

  // A link kept straight in /etc, which the sandbox does not show: its
  // target's directory alone.
  const std::filesystem::path in_etc = "/etc/halvora-link-probe.toml";
  ServerConfig at_etc = config();
  at_etc.file = in_etc;
  std::error_code ignored;
  std::filesystem::remove(in_etc, ignored);
  if (::symlink(config_file.c_str(), in_etc.c_str()) != 0) {
    GTEST_SKIP() << "a link in /etc is made as root only";
  }
  const halvora::SandboxLayout etc_layout =
      sandbox_layout(at_etc, *settings, "/opt/halvora/bin/halvora", std::nullopt, std::nullopt);
  std::filesystem::remove(in_etc, ignored);
  EXPECT_EQ(etc_layout.hidden_dirs, (Paths{root / "srv/conf"}));
  EXPECT_TRUE(etc_layout.hidden_files.empty());
}

TEST_F(AgentTest, SettingsCarryTheAssetsAndTheEnvironment) {
  const ServerConfig server = config();
  auto settings = agent_config(server, "/usr/bin:/bin", "/opt/halvora/bin/halvora");
  ASSERT_TRUE(settings) << settings.error().message();
  const auto assets = server.state_dir / "assets";
  EXPECT_EQ(settings->prompt_template_path, assets / "turn-prompt.md");
  EXPECT_EQ(read_file(assets / "turn-prompt.md"), halvora::builtin_turn_prompt());
  EXPECT_EQ(settings->assessment_schema_path, assets / "assessment-schema.json");
  EXPECT_EQ(read_file(assets / "assessment-schema.json"), halvora::assessment_schema_document());
  EXPECT_EQ(settings->working_dir, skill_.parent_path());
  EXPECT_EQ(settings->turn_timeout_s, 900u);
  ASSERT_EQ(settings->environment.size(), 2u);
  EXPECT_EQ(settings->environment[0].text(),
            "CLAUDE_CONFIG_DIR=" + (server.state_dir / "harness" / "claude-code").string());
  EXPECT_EQ(settings->environment[1].text(), "PATH=/opt/halvora/bin:/usr/bin:/bin");

  auto other = agent_config(config("qwen"), "/usr/bin", "/opt/halvora/bin/halvora");
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_EQ(other->environment.size(), 1u);
  EXPECT_EQ(other->environment[0].text(), "PATH=/opt/halvora/bin:/usr/bin");
  EXPECT_FALSE(other->program);
}

// A state directory whose file system is full, as an agent can fill it
// through the tool's home there: the assets that already hold what they
// should are used as they are and named, one that does not stops the start
// with its name and why. A small memory file system stands in for the disk.
TEST_F(AgentTest, AFullFileSystemKeepsTheAssetsThatAreRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system to fill needs root";
  const ServerConfig server = config();
  std::filesystem::create_directories(server.state_dir);
  if (::mount("tmpfs", server.state_dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "no memory file system could be mounted here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{server.state_dir};
  ASSERT_TRUE(agent_config(server, "/usr/bin", std::nullopt));
  {
    std::ofstream filler(server.state_dir / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  std::vector<std::string> kept;
  auto settings = agent_config(server, "/usr/bin", std::nullopt, &kept);
  ASSERT_TRUE(settings) << settings.error().message();
  const auto assets = server.state_dir / "assets";
  EXPECT_EQ(kept, (std::vector<std::string>{
                      (assets / "turn-prompt.md").string() + " (No space left on device)",
                      (assets / "assessment-schema.json").string() + " (No space left on device)"}));
  EXPECT_EQ(read_file(assets / "assessment-schema.json"), halvora::assessment_schema_document());
  const std::string said = kept_files_sentence(server.state_dir);
  // Named by its path, cut in its middle where the line needs it.
  EXPECT_NE(said.find("/" + server.state_dir.filename().string() + " could not be written at this start"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("see README, \"A full disk\""), std::string::npos) << said;

  // An earlier version's prompt is not used as this one's.
  std::filesystem::resize_file(server.state_dir / "filler",
                               std::filesystem::file_size(server.state_dir / "filler") - 8192);
  std::ofstream(assets / "turn-prompt.md") << "an older prompt";
  std::filesystem::resize_file(server.state_dir / "filler", 1 << 20);
  {
    std::ofstream filler(server.state_dir / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  kept.clear();
  auto refused = agent_config(server, "/usr/bin", std::nullopt, &kept);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find((assets / "turn-prompt.md").string() +
                                           " could not be written: No space left on device"),
            std::string::npos)
      << refused.error().message();
}

TEST_F(AgentTest, AConfiguredTemplateIsUsedInPlace) {
  ServerConfig server = config();
  const auto mine = dir_.root() / "mine.md";
  std::ofstream(mine) << halvora::builtin_turn_prompt();
  server.prompt_template_path = mine;
  std::filesystem::create_directories(server.state_dir / "assets");
  std::ofstream(server.state_dir / "assets" / "turn-prompt.md") << "edited";
  auto settings = agent_config(server, "", std::nullopt);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->prompt_template_path, mine);
  EXPECT_EQ(read_file(server.state_dir / "assets" / "turn-prompt.md"), "edited");
}

// What an agent planted at the sign-in directory's names is replaced, and the
// directory a root server handed to its agent's user is taken as it is.
TEST_F(AgentTest, ASignInDirectoryIsMadeInPlaceOfWhatWasPlantedThere) {
  const ServerConfig server = config();
  const auto sign_in = server.state_dir / "harness" / "claude-code";
  std::filesystem::create_directories(server.state_dir);
  std::ofstream(server.state_dir / "harness") << "a file where a directory goes";
  auto settings = agent_config(server, "", std::nullopt);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(sign_in)));

  // A root server hands the directory to its agent's user; the next start
  // takes it as it is.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  ASSERT_EQ(::chown(sign_in.c_str(), 65534, 65534), 0);
  settings = agent_config(server, "", std::nullopt);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(sign_in)));
}

TEST_F(AgentTest, AToolNotOnThePathIsNamedWithHowToInstallIt) {
  const auto bin = dir_.root() / "bin";
  std::filesystem::create_directories(bin);
  auto settings = agent_config(config(), "", std::nullopt);
  ASSERT_TRUE(settings) << settings.error().message();
  // A PATH short enough to be named whole, wherever the test's directory is.
  const std::string nowhere = "/nowhere:/no/such/bin";
  EXPECT_EQ(missing_agent_tool(*settings, nowhere),
            "`claude` is not on this server's PATH (" + nowhere +
                "), so every supervision turn of `claude-code` will fail; see README, \"The agent tools\"");
  const std::string path = "/nowhere:" + bin.string();
  EXPECT_NE(missing_agent_tool(*settings, path), std::nullopt);
  EXPECT_NE(missing_agent_tool(*settings, ""), std::nullopt);

  std::ofstream(bin / "claude") << "#!/bin/sh\n";
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  EXPECT_EQ(missing_agent_tool(*settings, path), std::nullopt);
  // An identity no tool answers to is refused elsewhere (the configuration
  // refuses it), not here.
  halvora::SupervisorConfig unknown = *settings;
  unknown.harness = halvora::HarnessIdentity::make("foo").value();
  EXPECT_EQ(missing_agent_tool(unknown, ""), std::nullopt);
}

// Whatever was planted at the assets' places is replaced, never followed or
// written through, and the start goes on: a link at either file (to a file
// outside or to a directory), a hard link to a file outside, a FIFO (which
// would hold the start), a directory at a file's name, the directory itself a
// link or open to others. Nothing outside changes, not even its mode.
TEST_F(AgentTest, PlantedAssetsAreReplacedAndNothingIsWrittenThroughThem) {
  namespace fs = std::filesystem;
  using Plant = std::function<void(const fs::path& file, const fs::path& victim)>;
  const Plant link = [](const fs::path& file, const fs::path& victim) {
    fs::create_symlink(victim / "file", file);
  };
  const Plant link_to_directory = [](const fs::path& file, const fs::path& victim) {
    fs::create_directory_symlink(victim, file);
  };
  const Plant hard_link = [](const fs::path& file, const fs::path& victim) {
    fs::create_hard_link(victim / "file", file);
  };
  const Plant fifo = [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0600); };
  const Plant directory = [](const fs::path& file, const fs::path&) {
    fs::create_directories(file / "inside");
  };
  struct Case {
    std::string name;
    std::string file;  // below the assets' directory; the directory itself when empty
    Plant plant;
  };
  const Case cases[] = {
      {"a link at the prompt", "turn-prompt.md", link},
      {"a link at the schema", "assessment-schema.json", link},
      {"a link to a directory at the prompt", "turn-prompt.md", link_to_directory},
      {"a hard link at the prompt", "turn-prompt.md", hard_link},
      {"a hard link at the schema", "assessment-schema.json", hard_link},
      {"a FIFO at the prompt", "turn-prompt.md", fifo},
      {"a FIFO at the schema", "assessment-schema.json", fifo},
      {"a directory at the schema", "assessment-schema.json", directory},
      {"the directory a link", "", link_to_directory},
      {"the directory a FIFO", "", fifo},
      {"the directory open to others", "",
       [](const fs::path& assets, const fs::path&) {
         fs::create_directories(assets);
         ::chmod(assets.c_str(), 0777);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig server = config();
    server.state_dir = dir_.root() / fmt::format("state-{}", ++n);
    const fs::path victim = dir_.root() / fmt::format("victim-{}", n);
    fs::create_directories(server.state_dir);
    fs::create_directories(victim);
    ::chmod(victim.c_str(), 0755);
    std::ofstream(victim / "file") << "the victim's own bytes";
    ::chmod((victim / "file").c_str(), 0644);
    const fs::path assets = server.state_dir / "assets";
    if (!c.file.empty()) {
      fs::create_directories(assets);
      ::chmod(assets.c_str(), 0700);
    }
    c.plant(c.file.empty() ? assets : assets / c.file, victim);

    auto started = std::async(std::launch::async, [&] { return agent_config(server, "", std::nullopt); });
    if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Held on a FIFO: open both of its ends, so that the start goes on and the test ends.
      for (const char* file : {"turn-prompt.md", "assessment-schema.json"}) {
        const int fd = ::open((assets / file).c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "the start waits on what was planted";
    }
    auto settings = started.get();
    EXPECT_EQ(read_file(victim / "file"), "the victim's own bytes");
    struct stat info {};
    ASSERT_EQ(::stat((victim / "file").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
    if (!settings) {
      ADD_FAILURE() << settings.error().message();
      continue;
    }
    ASSERT_EQ(::stat((victim / "file").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    // The assets are the server's own again, as a start with nothing planted leaves them.
    ASSERT_EQ(::lstat(assets.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const std::pair<const char*, std::string> written[] = {
        {"turn-prompt.md", std::string(halvora::builtin_turn_prompt())},
        {"assessment-schema.json", halvora::assessment_schema_document()}};
    for (const auto& [file, text] : written) {
      ASSERT_EQ(::lstat((assets / file).c_str(), &info), 0) << file;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << file;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
      EXPECT_EQ(read_file(assets / file), text) << file;
    }
  }
}

// The agent's PATH never holds an empty entry: a shell reads one as the
// current directory.
// A proxy variable set for the server that `supervisor.pass_environment`
// does not name, in either case, is told; one it names, or set empty, is not.
TEST(UnpassedProxies, AreNamedInOneLine) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> set;
    std::vector<std::string> passed;
    std::optional<std::string> said;
  };
  const std::string see =
      " set for this server but passed to no turn: name {} in `supervisor.pass_environment`; see "
      "README, \"The agent's sandbox\"";
  const auto told = [&](std::string names, bool one) {
    return names + (one ? " is" : " are") + fmt::format(fmt::runtime(see), one ? "it" : "them");
  };
  const Case cases[] = {
      {"none set", {{"PATH", "/usr/bin"}}, {}, std::nullopt},
      {"one passed", {{"HTTPS_PROXY", "http://p:3128"}}, {"HTTPS_PROXY"}, std::nullopt},
      {"one set empty", {{"NO_PROXY", ""}}, {}, std::nullopt},
      {"one not passed", {{"HTTPS_PROXY", "http://p:3128"}}, {"HTTP_PROXY"},
       told("HTTPS_PROXY", true)},
      {"the other case passed", {{"https_proxy", "http://p:3128"}}, {"HTTPS_PROXY"},
       told("https_proxy", true)},
      {"some passed",
       {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "localhost"}, {"ALL_PROXY", "socks5://p"},
        {"no_proxy", "localhost"}},
       {"NO_PROXY"},
       told("HTTPS_PROXY, ALL_PROXY and no_proxy", false)},
  };
  for (const Case& c : cases) {
    tessary::FakeEnvironment environment(c.set);
    EXPECT_EQ(unpassed_proxy_sentence(c.passed, environment), c.said) << c.what;
  }
  // All eight: as many as one line holds, the rest counted.
  tessary::FakeEnvironment all;
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "https_proxy",
                           "http_proxy", "all_proxy", "no_proxy"}) {
    all.set(name, "x");
  }
  const auto said = unpassed_proxy_sentence({}, all);
  ASSERT_TRUE(said);
  EXPECT_LE(("halvora: warning: " + *said).size(), 200u) << *said;
  EXPECT_TRUE(said->starts_with("HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY and 4 more")) << *said;
  EXPECT_NE(said->find(" more are set for this server"), std::string::npos) << *said;
}

TEST(AgentPath, LedByTheProgramsDirectory) {
  struct Case {
    std::string server_path;
    std::optional<std::filesystem::path> executable;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/usr/bin:/bin", "/opt/halvora/bin/halvora", "PATH=/opt/halvora/bin:/usr/bin:/bin"},
      {"", "/opt/halvora/bin/halvora", "PATH=/opt/halvora/bin"},
      {"/usr/bin::/bin:", "/opt/halvora/bin/halvora", "PATH=/opt/halvora/bin:/usr/bin:/bin"},
      {":", "/opt/halvora/bin/halvora", "PATH=/opt/halvora/bin"},
      {"/opt/halvora/bin", "/opt/halvora/bin/halvora", "PATH=/opt/halvora/bin:/opt/halvora/bin"},
      {"/usr/bin", std::nullopt, std::nullopt},
      {"/usr/bin", "halvora", std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = path_led_by_this_program(c.server_path, c.executable);
    ASSERT_TRUE(path) << c.server_path;
    if (!c.expected) {
      EXPECT_FALSE(*path) << c.server_path;
      continue;
    }
    ASSERT_TRUE(*path) << c.server_path;
    EXPECT_EQ((*path)->text(), *c.expected) << c.server_path;
  }

  auto refused = path_led_by_this_program("/usr/bin", "/opt/odd:dir/halvora");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the supervising agent's harness could not be reached: a turn's PATH cannot lead with "
            "/opt/odd:dir: a directory holding \":\" cannot be an entry of a PATH");
}

// The agent is offered what a turn's credential may ask, in catalogue order;
// what the server keeps for the operator (and refuses a turn with 403) is
// not among it.
TEST(AgentCommands, OnePerOperationATurnMayAskInCatalogueOrder) {
  auto commands = agent_commands();
  ASSERT_TRUE(commands) << commands.error().message();
  std::vector<std::string> offered;
  for (const auto& command : *commands) offered.push_back(command.text());
  EXPECT_EQ(offered.size(), 26u);
  EXPECT_EQ(offered.front(), "halvora prints");
  EXPECT_EQ(offered[5], "halvora manifest-get");
  for (const std::string_view kept :
       {"halvora answer", "halvora start-print", "halvora manifest-set", "halvora notify-test"}) {
    EXPECT_EQ(std::ranges::count(offered, kept), 0) << kept << " is the operator's alone";
  }
  for (const std::string_view asked :
       {"halvora context", "halvora look", "halvora pause", "halvora acknowledge-failure",
        "halvora register-spool"}) {
    EXPECT_EQ(std::ranges::count(offered, asked), 1) << asked;
  }
}

TEST(AgentValues, WorkingDirectoryAndContextCommand) {
  EXPECT_EQ(beside_the_skill("SKILL.md"), ".");
  EXPECT_EQ(beside_the_skill("/srv/skills/printing/SKILL.md"), "/srv/skills/printing");
  EXPECT_EQ(context_command(), "halvora context --print-id {print_id}");
}

}  // namespace
}  // namespace halvora_server
