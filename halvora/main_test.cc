// The command as a process: its streams and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halvora-octoprint/test_server.h"
#include "halvora/surface.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

using octoprint::testing::TestServer;
using octoprint::testing::answer;

struct Ran {
  std::string out;
  std::string err;
  int status = -1;
};

class MainTest : public ::testing::Test {
 protected:
  // Runs the command with `words`, the environment `env` and `input` on
  // standard input; standard output is closed when `close_out`.
  Ran run(std::vector<std::string> words, std::vector<std::string> env = {}, std::string_view input = "",
          bool close_out = false) {
    const auto in = dir_.file("in", input);
    const auto out = dir_.root() / "out";
    const auto err = dir_.root() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    if (close_out) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    words.insert(words.begin(), HALVORA_BINARY);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    env.push_back("XDG_CONFIG_HOME=" + (dir_.root() / "home").string());
    env.push_back("ASAN_OPTIONS=detect_leaks=1");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    EXPECT_EQ(::posix_spawn(&child, HALVORA_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(child, &status, 0);
    Ran ran{close_out ? "" : tessary::read_file(out), tessary::read_file(err), -1};
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
  }

  tessary::TempDir dir_;
};

TEST_F(MainTest, UsageAndVersion) {
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"-h"}, {"help"}, {"--help"}, {"prints", "--help"}}) {
    const Ran ran = run(words);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, surface::usage());
    EXPECT_EQ(ran.err, "");
  }
  const Ran version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "halvora 0.4.0\n");
}

TEST_F(MainTest, RefusedCommandLineWritesTheReasonAndTheUsage) {
  const Ran ran = run({"bogus", "--json"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "halvora: `bogus` is not a command of this program.\n\n" + surface::usage() + "\n");
}

TEST_F(MainTest, OperationStatuses) {
  TestServer server({answer(409, R"({"error":"busy"})"), answer(200, R"({"prints":[]})")});
  const std::string address = "HALVORA_SERVER=127.0.0.1:" + std::to_string(server.endpoint().port);

  const Ran conflict = run({"status", "--print-id", "p1"}, {address, "HALVORA_CREDENTIAL=c"});
  EXPECT_EQ(conflict.status, 5);
  EXPECT_EQ(conflict.out, "error: busy\n");
  EXPECT_EQ(conflict.err, "the supervisor's policy refused this action. Ask again inside what the answer says is allowed\n");

  const Ran closed_out = run({"prints", "--json"}, {address}, "", true);
  EXPECT_EQ(closed_out.status, 0);
  EXPECT_EQ(closed_out.err, "");

  const auto empty = dir_.file("empty.toml", "");
  const Ran unconfigured = run({"prints", "--config", empty.string()});
  EXPECT_EQ(unconfigured.status, 4);
  EXPECT_TRUE(unconfigured.err.starts_with("halvora: this program has no supervisor to talk to")) << unconfigured.err;

  std::uint16_t free_port = 0;
  {
    TestServer gone({});
    free_port = gone.endpoint().port;
  }
  const Ran unreachable = run({"prints"}, {"HALVORA_SERVER=127.0.0.1:" + std::to_string(free_port)});
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_TRUE(unreachable.err.starts_with("halvora: nothing answered at http://127.0.0.1:")) << unreachable.err;
}

TEST_F(MainTest, CredentialCommands) {
  const Ran issued = run({"credential", "issue"});
  EXPECT_EQ(issued.status, 0) << issued.err;
  EXPECT_TRUE(issued.out.starts_with("api.credential_verifier = \"sha256:")) << issued.out;
  const Ran again = run({"credential", "issue"});
  EXPECT_EQ(again.status, 4);
  EXPECT_TRUE(again.err.ends_with("once the server is given the new verifier\n")) << again.err;

  const Ran verified = run({"credential", "verifier", "--json"}, {}, "abc\n");
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out,
            "{\n  \"credential_verifier\": "
            "\"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n}\n");
  EXPECT_EQ(run({"credential", "verifier"}, {}, "\t\n").status, 2);
}

}  // namespace
}  // namespace halvora
