#include "tessary-core/io/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace tessary
