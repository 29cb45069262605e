#include "tessary-core/io/process.h"

#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

Process start(Command command) {
  auto process = Process::spawn_supervised(std::move(command), nullptr);
  EXPECT_TRUE(process.has_value()) << process.error().message();
  return std::move(*process);
}

Finished run_to_end(Command command) {
  Process process = start(std::move(command));
  EXPECT_TRUE(process.wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  return std::move(process).finish(false);
}

// A stamped line's bytes: its span of the text, which holds them once.
std::string bytes_of(const Finished& finished, std::size_t line) {
  const StampedLine& span = finished.stdout_lines.at(line);
  return finished.stdout_text.substr(span.begin, span.size);
}

TEST(Process, CutsOutputIntoStampedLines) {
  const Finished finished = run_to_end(shell("printf 'a\\nb'"));
  ASSERT_EQ(finished.stdout_lines.size(), 2u);
  EXPECT_EQ(bytes_of(finished, 0), "a\n");
  EXPECT_EQ(bytes_of(finished, 1), "b");
  EXPECT_LE(finished.stdout_lines[0].at, finished.stdout_lines[1].at);
  EXPECT_EQ(finished.stdout_text, "a\nb");
}

TEST(Process, KeepsALongLineWhole) {
  const Finished finished = run_to_end(shell("head -c 20000 /dev/zero | tr '\\0' x; echo"));
  ASSERT_EQ(finished.stdout_lines.size(), 1u);
  EXPECT_EQ(bytes_of(finished, 0), std::string(20000, 'x') + "\n");
}

// Reading a line must not cost more for every byte already held of it: 32
// MiB without a newline takes well under a second, far from this bound.
TEST(Process, ReadsALongLineWithoutANewlineInLinearTime) {
  constexpr std::size_t kSize = std::size_t{32} << 20;
  Process process = start(shell("head -c " + std::to_string(kSize) + " /dev/zero"));
  process.drain_pipes_until(std::chrono::steady_clock::now() + 20s);
  const Finished finished = std::move(process).finish(true);
  EXPECT_EQ(finished.stdout_text.size(), kSize);
}

TEST(Process, ReplacesInvalidUtf8) {
  const Finished finished =
      run_to_end(shell("printf 'ok\\377\\n'; sleep 0.1; printf 'then\\n\\377'; printf 'e\\377' >&2"));
  EXPECT_EQ(finished.stderr_text, "e\xEF\xBF\xBD");
  EXPECT_EQ(finished.stdout_text, "ok\xEF\xBF\xBD\nthen\n\xEF\xBF\xBD");
  EXPECT_EQ(bytes_of(finished, 0), "ok\xEF\xBF\xBD\n");
  EXPECT_EQ(finished.stdout_lines.back().begin + finished.stdout_lines.back().size,
            finished.stdout_text.size());
}

TEST(Process, RefusesAnUnpipedOutputBeforeStarting) {
  Command command = shell("true");
  command.stdout_piped = false;
  const auto process = Process::spawn_supervised(command, nullptr);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().message(), "child stdout was not piped");
  command.stdout_piped = true;
  command.stderr_piped = false;
  EXPECT_EQ(Process::spawn_supervised(command, nullptr).error().message(),
            "child stderr was not piped");
}

TEST(Process, EndsTheGroupWhenADescendantKeepsTheOutputOpen) {
  Process process = start(shell("sleep 30 & echo $!"));
  ASSERT_TRUE(process.wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  const auto before = std::chrono::steady_clock::now();
  const Finished finished = std::move(process).finish(false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(process_ends(std::stoi(finished.stdout_text)));
}

TEST(Process, KillsAChildThatIgnoresSigterm) {
  Process process = start(shell("trap '' TERM; echo ready; sleep 30"));
  ASSERT_EQ(process.recv_stdout_until(std::chrono::steady_clock::now() + 30s).kind,
            StdoutEvent::Kind::kLine);
  const pid_t pid = process.pid();
  const Finished finished = std::move(process).finish(true);
  EXPECT_EQ(finished.stdout_text, "ready\n");
  EXPECT_EQ(::kill(pid, 0), -1);
}

// A child that closed its output and runs on is ended and reaped all the same.
TEST(Process, FinishEndsAndReapsAChildThatClosedItsOutput) {
  Process process = start(shell("exec >&- 2>&-; sleep 30"));
  const pid_t pid = process.pid();
  (void)std::move(process).finish(false);
  const bool gone = ::kill(pid, 0) == -1;
  if (!gone) ::kill(-pid, SIGKILL);
  EXPECT_TRUE(gone);
}

TEST(Process, DroppingARunningProcessEndsItsGroup) {
  pid_t grandchild = 0;
  {
    Process process = start(shell("sleep 30 & echo $!; wait"));
    const StdoutEvent line = process.recv_stdout_until(std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(line.kind, StdoutEvent::Kind::kLine);
    grandchild = std::stoi(line.bytes);
  }
  EXPECT_TRUE(process_ends(grandchild));
}

TEST(Process, StopsReadingWhenADescendantLeftTheGroupWithThePipe) {
  Process process = start(shell("setsid sleep 30 & echo $!"));
  ASSERT_TRUE(process.wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  const auto before = std::chrono::steady_clock::now();
  const Finished finished = std::move(process).finish(false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  const pid_t outsider = std::stoi(finished.stdout_text);
  ::kill(outsider, SIGKILL);
  EXPECT_TRUE(process_ends(outsider));
}

TEST(Process, ChildInheritsOnlyItsThreeStreams) {
  // A descriptor opened without close-on-exec, as a careless embedder might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const Finished finished = run_to_end(shell("ls /proc/self/fd"));
  ::close(leaked);
  // ls itself holds one descriptor for the directory it lists.
  EXPECT_EQ(finished.stdout_text, "0\n1\n2\n3\n");
}

// A child given the names it inherits gets those of this process's
// variables alone, a `*` standing for any rest, and then its own
// assignments; started plainly and confined alike.
TEST(Process, InheritsOnlyTheVariablesItIsGiven) {
  ::setenv("TESSARY_PLANTED_SECRET", "leaked", 1);
  ::setenv("TESSARY_OTHER_SECRET", "leaked", 1);
  ::setenv("TESSARY_KEPT", "kept", 1);
  ::setenv("LC_TESSARY_PROBE", "probe", 1);
  ::setenv("LC", "bare", 1);
  for (const bool confined : {false, true}) {
    Command command = shell("env | grep -E '^(TESSARY_|LC_TESSARY|LC=|SET_)' | LC_ALL=C sort");
    command.env_inherited = std::vector<std::string>{"TESSARY_KEPT", "LC_*"};
    command.env_set = {{"SET_BY_THE_RUN", "own"}, {"TESSARY_PLANTED_SECRET", "its own"}};
    if (confined) command.confinement.oom_score_adj = 1000;
    EXPECT_EQ(run_to_end(command).stdout_text,
              "LC_TESSARY_PROBE=probe\nSET_BY_THE_RUN=own\nTESSARY_KEPT=kept\n"
              "TESSARY_PLANTED_SECRET=its own\n")
        << confined;
  }
  // None named: the whole environment, as before.
  EXPECT_EQ(run_to_end(shell("echo $TESSARY_PLANTED_SECRET")).stdout_text, "leaked\n");
  for (const char* name :
       {"TESSARY_PLANTED_SECRET", "TESSARY_OTHER_SECRET", "TESSARY_KEPT", "LC_TESSARY_PROBE", "LC"}) {
    ::unsetenv(name);
  }
}

// A wrapper's words, NUL bytes and all, on descriptor 3 beside the three
// streams, read from their start at each start; more than a pipe holds.
TEST(Process, GivesItsExtraInputOnDescriptorThreeAlone) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Command command = shell("head -c 10 <&3 | tr '\\0' '|'; echo; ls /proc/self/fd");
  command.extra_input = std::string("--one\0two\0", 10);
  for (int start = 0; start < 2; ++start) {
    // ls holds the directory it lists on the next free descriptor.
    EXPECT_EQ(run_to_end(command).stdout_text, "--one|two|\n0\n1\n2\n3\n4\n") << start;
  }
  ::close(leaked);
  command = shell("wc -c <&3");
  command.extra_input = std::string(std::size_t{1} << 20, 'x');
  EXPECT_EQ(run_to_end(command).stdout_text, "1048576\n");
}

// Descriptors passed in their order after the extra input, whatever their
// numbers here, even one that is already at the place another goes; the
// same child started as another user (as root only) sees them alike, its
// streams and working directory too, and has none of this user's rights.
TEST(Process, PassesDescriptorsInOrderAndRunsAsAnotherUser) {
  TempDir dir;
  const auto opened = [](const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return fd;
  };
  const int first = opened(dir.file("first", "one\n", 0644));
  const int second = opened(dir.file("second", "two\n", 0644));
  // As near as may be to where the first passed one goes (there, when it is free).
  const int at_four = ::fcntl(second, F_DUPFD_CLOEXEC, kFirstPassedFd);
  ASSERT_GE(at_four, kFirstPassedFd);
  const std::string script =
      "cat <&4; cat <&5; ls /proc/self/fd | tr '\\n' ' '; echo; pwd; id -u; id -G; "
      "cat /proc/self/status | grep -c '^Groups:\\s*$'";
  const auto run = [&](std::optional<RunAs> as) {
    // The child shares this process's offsets: each run reads from the start.
    ::lseek(first, 0, SEEK_SET);
    ::lseek(second, 0, SEEK_SET);
    Command command = shell(script);
    command.extra_input = "words";
    command.passed_fds = {first, at_four};
    command.cwd = "/";
    command.run_as = std::move(as);
    return run_to_end(std::move(command));
  };
  const Finished mine = run(std::nullopt);
  EXPECT_EQ(mine.stdout_text.substr(0, mine.stdout_text.find("/\n")),
            "one\ntwo\n0 1 2 3 4 5 6 \n");

  if (::geteuid() != 0) GTEST_SKIP() << "only root may start a child as another user";
  const Finished other = run(RunAs{.uid = 65534, .gid = 65534, .groups = {}});
  EXPECT_EQ(other.stdout_text, "one\ntwo\n0 1 2 3 4 5 6 \n/\n65534\n65534\n1\n")
      << other.stderr_text;
  // Its rights are the user's: root's own files are closed to it, in a
  // directory it may enter as in /etc.
  std::filesystem::permissions(dir.root(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  const std::filesystem::path secret = dir.file("secret", "root only\n", 0600);
  Command reading = shell("cat " + secret.string() + " /etc/shadow || echo refused");
  reading.run_as = RunAs{.uid = 65534, .gid = 65534, .groups = {}};
  EXPECT_EQ(run_to_end(std::move(reading)).stdout_text, "refused\n");
  ::close(first);
  ::close(second);
  ::close(at_four);
}

// A sealed memory file (a filter a wrapper loads) reads whole in every
// child, however many read it before, while an unsealed one is shared as
// it is; the file's own offset is left where it was.
TEST(Process, PassesASealedMemoryFileWholeToEveryChild) {
  const auto memory = [](bool sealed) {
    const int fd = ::memfd_create("passed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "program", 7), 7);
    if (sealed) {
      EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
    }
    // Where a careless holder left it: at the end.
    return fd;
  };
  const int sealed = memory(true);
  const int open = memory(false);
  for (int start = 0; start < 3; ++start) {
    Command command = shell("cat <&4; echo; cat <&5; echo");
    command.passed_fds = {sealed, open};
    EXPECT_EQ(run_to_end(std::move(command)).stdout_text, "program\n\n") << start;
  }
  EXPECT_EQ(::lseek(sealed, 0, SEEK_CUR), 7);
  ::close(sealed);
  ::close(open);
}

// A program that cannot be run as that user is refused at the start, as
// posix_spawn refuses one, and leaves no child behind.
TEST(Process, RefusesAProgramTheOtherUserCannotRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may start a child as another user";
  TempDir dir;
  const std::filesystem::path program = dir.file("only-root", "#!/bin/sh\necho ran\n", 0700);
  Command command;
  command.program = program.string();
  command.run_as = RunAs{.uid = 65534, .gid = 65534, .groups = {}};
  auto process = Process::spawn_supervised(std::move(command), nullptr);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().code, std::errc::permission_denied) << process.error().message();
}

TEST(Process, StopsAtTheOutputCap) {
  Command command;
  command.program = "yes";
  command.output_cap = 1 << 20;
  Process process = start(std::move(command));
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!process.capped() && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(process.capped(), ChildStream::kStdout);
  const Finished finished = std::move(process).finish(true);
  EXPECT_EQ(finished.capped, ChildStream::kStdout);
  EXPECT_EQ(finished.stdout_text.size(), std::size_t{1} << 20);
}


// What `run` gives in a forked copy of this test that keeps its memory
// closed to others, as a server does, and, where this test is root, runs as
// nobody.
std::string in_a_closed_copy(const std::function<std::string()>& run) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
         ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(1);
    }
    ::prctl(PR_SET_DUMPABLE, 0);
    const std::string said = run();
    [[maybe_unused]] const ssize_t n = ::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

// What a shell command printed, run to its end with `confinement`.
std::string confined_output(const std::string& script, ChildConfinement confinement) {
  Command command = shell(script);
  command.confinement = std::move(confinement);
  auto process = Process::spawn_supervised(std::move(command), nullptr);
  if (!process) return "not started: " + process.error().message();
  if (!process->wait_until(std::chrono::steady_clock::now() + 30s).value()) return "hung";
  Finished finished = std::move(*process).finish(false);
  return finished.stdout_text + finished.stderr_text;
}

// The OOM killer's first choice, whoever starts it: a child of a process
// closed to others takes the score all the same.
TEST(Process, TakesTheOomScoreItIsGivenFromAClosedParent) {
  const auto run = [] {
    return confined_output("cat /proc/self/oom_score_adj", {.oom_score_adj = 1000});
  };
  EXPECT_EQ(run(), "1000\n");
  EXPECT_EQ(in_a_closed_copy(run), "1000\n");
}

// A child of root in a user namespace sealed for it: every user its own,
// and no user namespace more, with root's rights or without them.
TEST(Process, SealsAUserNamespaceOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root maps every user";
  const std::string said = confined_output(
      "tr -s ' ' < /proc/self/uid_map; id -u; cat /proc/sys/user/max_user_namespaces; "
      "unshare -U true 2>/dev/null || echo refused; "
      "setpriv --reuid=65534 --regid=65534 --clear-groups unshare -U true 2>/dev/null || "
      "echo 'refused to nobody'; head -c 4 /etc/shadow >/dev/null && echo 'root reads'",
      {.namespaces = {.sealed_users = true}});
  EXPECT_EQ(said, " 0 0 4294967295\n0\n0\nrefused\nrefused to nobody\nroot reads\n");
  // The host's own count is untouched.
  EXPECT_NE(read_file("/proc/sys/user/max_user_namespaces"), "0\n");
}

// The child's own IPC and mount namespaces, as root makes them and as a user
// without that right does (the child of a forked copy of this test, as
// nobody, closed to others as a server is): the bounds hold inside, the
// host keeps its own, and the program runs as the user that started it,
// with no capability.
TEST(Process, EntersNamespacesOfItsOwnWithTheirBounds) {
  TempDir dir;
  std::filesystem::permissions(dir.root(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  const std::filesystem::path bounded = dir.dir("bounded");
  ::chmod(bounded.c_str(), 0777);
  const std::string host_shmmax = read_file("/proc/sys/kernel/shmmax");
  const std::string script =
      "cat /proc/sys/kernel/shmmax /proc/sys/kernel/shmmni; "
      "ipcmk -M 2097152 >/dev/null 2>&1 && echo 'large made'; "
      "ipcmk -M 65536 >/dev/null && echo 'small made'; "
      "for n in 1 2 3 4 5; do (: > " + bounded.string() + "/$n) 2>/dev/null || break; done; "
      "ls " + bounded.string() + " | tr '\\n' ' '; echo; id -u; grep CapEff /proc/self/status";
  const auto run = [&] {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", script};
    command.confinement.namespaces = {
        .ipc = {{"kernel/shmmax", "1048576"}, {"kernel/shmmni", "8"}, {"kernel/no-such", "1"}},
        .tmpfs = {{bounded, "size=1m,nr_inodes=4,mode=1777"}}};
    auto process = Process::spawn_supervised(std::move(command), nullptr);
    if (!process) return "not started: " + process.error().message();
    if (!process->wait_until(std::chrono::steady_clock::now() + 30s).value()) return std::string("hung");
    Finished finished = std::move(*process).finish(false);
    return finished.stdout_text + finished.stderr_text;
  };
  // Three files besides the file system's root, no more.
  constexpr std::string_view expected = "1048576\n8\nsmall made\n1 2 3 \n{}\nCapEff:\t{}\n";

  // Root keeps its capabilities, in the host's user namespace.
  const std::string own = read_file("/proc/self/status");
  const std::size_t caps = own.find("CapEff:\t") + 8;
  const std::string own_caps = own.substr(caps, own.find('\n', caps) - caps);
  EXPECT_EQ(run(), fmt::format(fmt::runtime(expected), ::geteuid(), ::geteuid() == 0 ? own_caps : "0000000000000000"));
  if (::geteuid() == 0) {
    EXPECT_EQ(in_a_closed_copy(run), fmt::format(fmt::runtime(expected), 65534, "0000000000000000"));
  }
  EXPECT_EQ(read_file("/proc/sys/kernel/shmmax"), host_shmmax);
  EXPECT_TRUE(std::filesystem::is_empty(bounded));
}

// A step of the child's own that fails is the start's failure, in words
// that name it.
TEST(Process, SaysWhichStepOfTheChildsFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may start a child as another user";
  Command too_many;
  too_many.program = "/bin/true";
  // More supplementary groups than the kernel takes.
  too_many.run_as = RunAs{.uid = 65534, .gid = 65534, .groups = std::vector<gid_t>(70000, 65534)};
  auto refused = Process::spawn_supervised(std::move(too_many), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the child could not run as user 65534: Invalid argument");

  Command setting;
  setting.program = "/bin/true";
  setting.confinement.namespaces.ipc = {{"kernel/shmmax", "many"}};
  refused = Process::spawn_supervised(std::move(setting), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the child could not set kernel/shmmax to many in its IPC namespace: Invalid argument");
}

}  // namespace
}  // namespace tessary
