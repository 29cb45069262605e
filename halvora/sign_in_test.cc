/*
 * Runs the login code against shell scripts that take the agent tool's place. Each script writes
 * what it saw, such as its working directory and arguments, into a file `ran` in the tool's
 * directory, and the test reads that file back. `LoginTest` calls `run_login` with a script's full
 * path, while `SignInTest` goes through `sign_in_as`, with PATH narrowed so that only the test's
 * own script can be found.
 */
#include "halvora/sign_in.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

class LoginTest : public ::testing::Test {
 protected:
  // A login tool: a shell script that records where it ran, then does `body`.
  Login tool(std::string_view body) {
    // The path holds a slash, so PATH is not searched. The first redirection truncates `ran` and
    // the later ones append, which starts the record afresh on each run. `body` comes last and so
    // decides how the script ends.
    const auto script = dir_.file("bin/fake-login",
                                  "#!/bin/sh\n"
                                  "pwd > \"$FAKE_HOME/ran\"\n"
                                  "echo \"$@\" >> \"$FAKE_HOME/ran\"\n"
                                  "grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -s '\\t' ' ' >> \"$FAKE_HOME/ran\"\n" +
                                      std::string(body) + "\n",
                                  0755);
    return Login{script.string(), {"login", "--device-auth"}, "FAKE_HOME", dir_.dir("state/harness/codex")};
  }

  tessary::TempDir dir_;
};

TEST_F(LoginTest, ExitStatusIsPassedOn) {
  struct Case {
    std::string_view body;
    int status;
  };
  // `$$` is the script's own process id, so the last two cases end the child by a signal: SIGINT
  // is 2 and gives 128 + 2 = 130, SIGKILL is 9 and gives 137.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 1", 1}, {"kill -INT $$", 130}, {"kill -KILL $$", 137}};
  for (const Case& c : cases) {
    const auto status = run_login(tool(c.body));
    ASSERT_TRUE(status.has_value()) << c.body << ": " << status.error();
    EXPECT_EQ(*status, c.status) << c.body;
  }
}

TEST_F(LoginTest, ChildRunsInTheToolDirectoryWithDefaultSignals) {
  // This process ignores and blocks what the child must not inherit.
  struct sigaction ignore {}, previous {};
  // An ignored signal and a blocked one both survive fork and exec unless the child resets them.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  const Login login = tool("exit 0");
  const auto status = run_login(login);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &previous, nullptr);
  // The first assertion comes after the mask and the disposition were put back, because a failing
  // ASSERT leaves the function at once.
  ASSERT_EQ(status, 0);
  // The masks are hexadecimal with one bit for each signal. An inherited ignore of SIGTERM, signal
  // 15, would show as 4000 at the end of SigIgn.
  EXPECT_EQ(tessary::read_file(login.directory / "ran"), login.directory.string() +
                                                             "\nlogin --device-auth\n"
                                                             "SigBlk: 0000000000000000\n"
                                                             "SigIgn: 0000000000000000\n");
  // Afterwards this process has its own dispositions back.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_IGN);
}

TEST_F(LoginTest, MissingProgramCannotBeStarted) {
  Login login = tool("exit 0");
  // Without a slash the name is looked up on PATH, so this fails before any child is started.
  login.program = "halvora-no-such-login-tool";
  EXPECT_EQ(run_login(login), std::unexpected(std::string("No such file or directory")));
}

// PATH for one test, restored after it.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) {
    // Copied before setenv, which may invalidate the pointer. An unset PATH leaves old_ empty, so
    // the destructor can tell it from one that was set to nothing.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

class SignInTest : public ::testing::Test {
 protected:
  // Never written to disk: `sign_in_as` only quotes the path in its messages.
  std::filesystem::path config() const { return dir_.root() / "config.toml"; }
  tessary::TempDir dir_;
};

TEST_F(SignInTest, RunsTheRecipeInTheToolDirectory) {
  const auto bin = dir_.dir("bin");
  // PATH will hold only `bin`, so the script keeps to what the shell has built in.
  dir_.file("bin/codex", "#!/bin/sh\necho \"$(pwd) $CODEX_HOME $*\" > \"$CODEX_HOME/ran\"\nexit 3\n", 0755);
  const auto state = dir_.dir("state");
  // Made beforehand and opened up to 0755 below, so the test shows that signing in narrows an
  // existing directory to 0700.
  dir_.dir("state/harness/codex");
  ::chmod((state / "harness/codex").c_str(), 0755);
  const ScopedPath path(bin.string());
  // The login ran and failed, so its 3 comes back as a value and not as a Failure.
  EXPECT_EQ(sign_in_as(config(), state, "codex"), 3);
  const auto tool = state / "harness" / "codex";
  EXPECT_EQ(tessary::read_file(tool / "ran"), tool.string() + " " + tool.string() + " login --device-auth\n");
  struct stat status {};
  ASSERT_EQ(::stat(tool.c_str(), &status), 0);
  // The mask strips the file type and leaves the permission bits.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// After turns of a root server's agent the tool's directory is that user's:
// root signs in only once it has taken the directory back.
TEST_F(SignInTest, ARootSignInTakesTheAgentsDirectoryBackFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a directory to another user";
  const auto bin = dir_.dir("bin");
  // Records the owner of the directory and of the token inside it as the login finds them. stat is
  // named by its full path, as PATH does not lead to it.
  dir_.file("bin/codex", "#!/bin/sh\n/usr/bin/stat -c '%u %U' . token > \"$CODEX_HOME/ran\"\n", 0755);
  const auto state = dir_.dir("state");
  const auto tool = dir_.dir("state/harness/codex");
  dir_.file("state/harness/codex/token", "the agent's");
  // Any owner but root would do here; the file is given away too, so that the test covers what
  // lies in the directory.
  for (const auto& path : {tool, tool / "token"}) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const ScopedPath path(bin.string());
  EXPECT_EQ(sign_in_as(config(), state, "codex"), 0);
  EXPECT_EQ(tessary::read_file(tool / "ran"), "0 root\n0 root\n");
}

TEST_F(SignInTest, Refusals) {
  const auto state = dir_.dir("state");
  const auto missing = dir_.root() / "missing";
  // The directory is never created, so a `codex` installed on the machine cannot be picked up.
  const ScopedPath path((dir_.root() / "empty-bin").string());
  struct Case {
    std::filesystem::path state;
    std::string harness;
    std::string message;
  };
  // One refusal for each step, in the order `sign_in_as` takes them: the recipe, the directory,
  // the program.
  const Case cases[] = {
      {state, "goose",
       "`supervisor.harness` in " + config().string() +
           " is `goose`, and this program signs in only `claude-code` and `codex`. Configure one of those, or sign "
           "`goose` in for the service's user by its own means."},
      {missing, "codex",
       (missing / "harness/codex").string() +
           " could not be created: No such file or directory. Run this as the user the service runs as, which "
           "owns `state_dir`."},
      {state, "codex",
       "`codex` could not be run: No such file or directory. Install the codex harness where this user's PATH "
       "finds it, then sign in again."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign_in_as(config(), c.state, c.harness), std::unexpected(Failure{c.message, Code::kLocal})) << c.harness;
  }
}

}  // namespace
}  // namespace halvora
