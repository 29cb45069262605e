// The operator's set-up as the README gives it: its commands run as written
// against a scratch prefix, and the systemd unit they install verifies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

const std::filesystem::path kSource = HALVORA_SOURCE_DIR;

// The shell block that follows the README's set-up marker.
std::string set_up_block() {
  const std::string readme = read_file(kSource / "README.md");
  const std::size_t marker = readme.find("<!-- set-up:");
  if (marker == std::string::npos) return {};
  const std::size_t open = readme.find("```sh\n", marker);
  const std::size_t close = readme.find("\n```", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return readme.substr(open + 6, close - open - 6);
}

// `text` with every absolute place of the host moved under `prefix`.
std::string under(std::string text, const std::filesystem::path& prefix) {
  for (const std::string place : {"/etc/", "/var/lib/", "/usr/local/"}) {
    std::string moved;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(place, from)) != std::string::npos; from = at + place.size()) {
      // Only at the start of a word: not inside a path already moved.
      const bool starts_word = at == 0 || text[at - 1] == ' ' || text[at - 1] == '=' || text[at - 1] == '"';
      moved += text.substr(from, at - from);
      moved += starts_word ? prefix.string() + place : place;
    }
    text = moved + text.substr(from);
  }
  return text;
}

class DeploymentTest : public testing::Test {
 protected:
  // Runs the README's set-up as a shell would, with the user made and the
  // owners given left to the host: a test may not add users.
  void run_set_up() {
    const std::string block = set_up_block();
    ASSERT_FALSE(block.empty()) << "no set-up block in the README";
    std::string script =
        "set -eu\n"
        "useradd() { :; }\n"
        "install() {\n"
        "  local args=()\n"
        "  while [ $# -gt 0 ]; do\n"
        "    case $1 in -o|-g) shift 2 ;; *) args+=(\"$1\"); shift ;; esac\n"
        "  done\n"
        "  command install \"${args[@]}\"\n"
        "}\n";
    std::string commands = under(block, prefix_.path());
    // The programs built for the tests stand for the release's.
    const std::string built = "build/release/halvora/";
    const std::string here = halvora_program().parent_path().string() + "/";
    // Searched on past each replacement: the release's own programs, which
    // CI's release run gives, stand at a path that holds the text again.
    for (std::size_t at = 0; (at = commands.find(built, at)) != std::string::npos; at += here.size()) {
      commands.replace(at, built.size(), here);
    }
    // What every Debian host has already.
    for (const char* made : {"etc/systemd/system", "usr/local/bin", "var/lib"}) {
      script += "mkdir -p " + (prefix_ / made).string() + "\n";
    }
    script += commands + "\n";
    auto shell = Child::start({.argv = {"/bin/bash", "-c", script}, .working_dir = kSource});
    ASSERT_TRUE(shell) << shell.error();
    ASSERT_EQ(shell->wait(60s), 0) << shell->stderr_text() << "\n" << script;
  }

  TempDir prefix_;
};

TEST_F(DeploymentTest, TheReadmeSetUpInstallsEveryFileWithItsMode) {
  ASSERT_NO_FATAL_FAILURE(run_set_up());
  const auto& root = prefix_.path();
  EXPECT_EQ(mode_of(root / "var/lib/halvora"), 0700u);
  EXPECT_EQ(mode_of(root / "usr/local/bin/halvora"), 0755u);
  EXPECT_EQ(mode_of(root / "etc/halvora/config.toml"), 0600u);
  EXPECT_EQ(read_file(root / "etc/halvora/config.toml"), read_file(kSource / "e2e/demo/config.toml"));
  EXPECT_EQ(read_file(root / "etc/halvora/skills/halvora/SKILL.md"), read_file(kSource / "skills/halvora/SKILL.md"));
  EXPECT_EQ(mode_of(root / "etc/systemd/system/halvora.service"), 0644u);

  // The sample configuration names the skill where the set-up put it.
  EXPECT_NE(read_file(kSource / "e2e/demo/config.toml").find("skill_path = \"/etc/halvora/skills/halvora/SKILL.md\""),
            std::string::npos);
  // The installed program is the one built.
  auto version = Child::start({.argv = {(root / "usr/local/bin/halvora").string(), "--version"}});
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->wait(30s), 0);
  // `halvora server` goes on in the server program installed beside it,
  // which reads the configuration it is given.
  EXPECT_EQ(mode_of(root / "usr/local/bin/halvora-server"), 0755u);
  auto server = Child::start({.argv = {(root / "usr/local/bin/halvora").string(), "server", "--config",
                                       (root / "etc/halvora/absent.toml").string()}});
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(server->wait(30s), 10);
  EXPECT_NE(server->stderr_text().find("absent.toml"), std::string::npos) << server->stderr_text();
  EXPECT_EQ(server->stderr_text().find("could not be started"), std::string::npos) << server->stderr_text();
}

// A checkout under /tmp, which a turn's sandbox replaces with a private one,
// as `git clone` into a `mktemp -d` directory makes it: the demo's pieces of
// this one, copied.
class CheckoutUnderTmp {
 public:
  CheckoutUnderTmp() {
    std::string pattern = "/tmp/halvora-checkout-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (const char* piece : {"scripts", "e2e/demo", "skills"}) {
      std::filesystem::create_directories((root_ / piece).parent_path());
      std::filesystem::copy(kSource / piece, root_ / piece, std::filesystem::copy_options::recursive);
    }
  }
  CheckoutUnderTmp(const CheckoutUnderTmp&) = delete;
  CheckoutUnderTmp& operator=(const CheckoutUnderTmp&) = delete;
  ~CheckoutUnderTmp() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The demo, run from a checkout under /tmp with the programs of this build,
// shows the fake agent's two commands and keeps running until interrupted.
TEST(DemoTest, RunsFromACheckoutUnderTmp) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/bwrap: install bubblewrap";
  const CheckoutUnderTmp checkout;
  ASSERT_TRUE(std::filesystem::exists(checkout.root() / "e2e/demo/agent-script")) << checkout.root();
  ASSERT_TRUE(checkout.root().string().starts_with("/tmp/"));
  const std::filesystem::path build = halvora_program().parent_path().parent_path();
  auto demo = Child::start({.argv = {"/bin/bash", (checkout.root() / "scripts/demo").string(), build.string()}});
  ASSERT_TRUE(demo) << demo.error();
  // An interrupt, as Ctrl-C would send, lets the demo stop what it started.
  struct Interrupt {
    Child& child;
    ~Interrupt() {
      child.signal(SIGINT);
      EXPECT_EQ(child.wait(60s), 0) << child.stderr_text();
    }
  } interrupt{*demo};
  const bool running = eventually(
      [&] {
        const std::string out = demo->stdout_text();
        return out.find("== still running at") != std::string::npos || demo->wait(0ms).has_value();
      },
      300s);
  const std::string out = demo->stdout_text();
  ASSERT_TRUE(running && out.find("== still running at") != std::string::npos)
      << out << "\n" << demo->stderr_text();
  EXPECT_NE(out.find("\n  halvora context --print-id "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  halvora pause --print-id "), std::string::npos) << out;
  std::size_t exits = 0;
  for (std::size_t at = 0; (at = out.find("\n    (exit 0)\n", at)) != std::string::npos; ++at) ++exits;
  EXPECT_EQ(exits, 2u) << out;
  EXPECT_NE(out.find("events.0.kind: print_waiting"), std::string::npos) << out;
  EXPECT_NE(out.find("events.1.kind: agent_assessment"), std::string::npos) << out;
}

// The skill opens with the frontmatter an agent tool reads it by: its name,
// the one the install hint names, and what it is for.
TEST(SkillTest, OpensWithItsFrontmatter) {
  const std::string skill = read_file(kSource / "skills/halvora/SKILL.md");
  ASSERT_TRUE(skill.starts_with("---\nname: halvora\ndescription: ")) << skill.substr(0, 80);
  const std::size_t close = skill.find("\n---\n", 4);
  ASSERT_NE(close, std::string::npos);
  // What follows names the commands the agent supervises with.
  for (const char* command : {"halvora context", "halvora look", "halvora pause", "acknowledge-failure", "--actor"}) {
    EXPECT_NE(skill.find(command, close), std::string::npos) << command;
  }
}

// What systemd would refuse or warn about in the unit, with its program
// where the set-up installs it.
TEST_F(DeploymentTest, TheUnitVerifies) {
  const char* const analyzers[] = {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"};
  std::string analyzer;
  for (const char* candidate : analyzers) {
    if (::access(candidate, X_OK) == 0) analyzer = candidate;
  }
  if (analyzer.empty()) GTEST_SKIP() << "systemd-analyze is not installed here";
  ASSERT_NO_FATAL_FAILURE(run_set_up());
  const auto unit = prefix_ / "etc/systemd/system/halvora.service";
  // The unit names the host's places, moved here as the set-up's were.
  const std::string text = under(read_file(unit), prefix_.path());
  std::ofstream(unit, std::ios::trunc) << text;
  EXPECT_NE(text.find("ExecStart=" + (prefix_ / "usr/local/bin/halvora").string() +
                      " server --config " + (prefix_ / "etc/halvora/config.toml").string()),
            std::string::npos)
      << text;
  auto verified = Child::start({.argv = {analyzer, "verify", unit.string()},
                                .env = {{"SYSTEMD_LOG_LEVEL", "warning"}}});
  ASSERT_TRUE(verified) << verified.error();
  const auto status = verified->wait(60s);
  // Without a running systemd (a container), verify cannot load its units.
  if (status != 0 && verified->stderr_text().find("Failed to") != std::string::npos &&
      verified->stderr_text().find("halvora.service") == std::string::npos) {
    GTEST_SKIP() << "systemd-analyze cannot run here: " << verified->stderr_text();
  }
  EXPECT_EQ(status, 0) << verified->stderr_text();
  EXPECT_EQ(verified->stderr_text(), "");
}

// The unit's settings, each key with its last value.
std::map<std::string, std::string> unit_settings(const std::string& text) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || equals == std::string::npos) continue;
    settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

// The server and its agents see a read-only system but for the state
// directory, hold no privilege, and are restarted however the server ended,
// or stopped answering, a start refused included (it may be a failure that
// passes), spaced and never given up on; what the agents' bubblewrap sandbox needs is left them.
// Memory (as shares of the host's) and tasks are bounded, the agents'
// included, and an agent ended at the memory bound does not stop the service,
// whose server is a late choice of the OOM killer.
TEST(UnitTest, ConfinesTheServerAndLeavesTheSandboxItsNamespaces) {
  const std::string text = read_file(kSource / "contrib/halvora.service");
  const auto settings = unit_settings(text);
  const std::pair<std::string, std::string> wanted[] = {
      {"ProtectSystem", "strict"},      {"ReadWritePaths", "/var/lib/halvora"},
      {"ProtectHome", "yes"},           {"PrivateTmp", "yes"},
      {"RestrictSUIDSGID", "yes"},      {"LockPersonality", "yes"},
      {"NoNewPrivileges", "yes"},       {"CapabilityBoundingSet", ""},
      {"Restart", "always"},            {"RestartSec", "5s"},
      {"StartLimitIntervalSec", "0"},
      // The server says when it serves, and that it still answers.
      {"Type", "notify"},               {"WatchdogSec", "30s"},
      // Shares of the host's memory, which fit a 1 GB host beside OctoPrint.
      {"MemoryHigh", "50%"},            {"MemoryMax", "60%"},
      {"OOMPolicy", "continue"},        {"TasksMax", "1024"},
      {"OOMScoreAdjust", "-500"},       {"Delegate", "yes"},
  };
  for (const auto& [key, value] : wanted) {
    const auto found = settings.find(key);
    ASSERT_NE(found, settings.end()) << key;
    EXPECT_EQ(found->second, value) << key;
  }
  // Each would refuse bubblewrap its user or PID namespace or its own /proc,
  // Node.js its compiled code, or each turn control groups of its own.
  for (const char* key : {"RestrictNamespaces", "PrivateUsers", "ProtectKernelTunables",
                          "ProtectKernelLogs", "ProtectProc", "ProcSubset", "ProtectHostname",
                          "MemoryDenyWriteExecute", "ProtectControlGroups"}) {
    EXPECT_FALSE(settings.contains(key)) << key;
  }
  // A start refused is retried too (status 4), but not one that nothing
  // mends but the operator's edit (status 10): the configuration as the
  // package installed it, a configuration refused, a state directory open
  // to others.
  const auto prevented = settings.find("RestartPreventExitStatus");
  ASSERT_NE(prevented, settings.end());
  EXPECT_EQ(prevented->second, "10");
  const auto filter = settings.find("SystemCallFilter");
  ASSERT_NE(filter, settings.end());
  EXPECT_TRUE(filter->second.starts_with("~")) << "a list of what is refused";
  for (const char* needed : {"@mount", "@privileged", "@resources", "@process"}) {
    EXPECT_EQ(filter->second.find(needed), std::string::npos) << needed;
  }

  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed here to rate the unit's exposure";
  }
  auto rated = Child::start({.argv = {"/usr/bin/systemd-analyze", "security", "--offline=true",
                                      (kSource / "contrib/halvora.service").string()}});
  ASSERT_TRUE(rated) << rated.error();
  rated->wait(60s);
  const std::string out = rated->stdout_text();
  const std::string lead = "Overall exposure level for halvora.service: ";
  const std::size_t at = out.find(lead);
  if (at == std::string::npos) GTEST_SKIP() << "systemd-analyze rates no unit offline here: " << rated->stderr_text();
  EXPECT_LE(std::stod(out.substr(at + lead.size())), 4.0) << out.substr(at);
}

}  // namespace
}  // namespace halvora::e2e
