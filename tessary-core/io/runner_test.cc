/*
 * Exercises the job runner against real child processes, mostly small shell scripts, and checks
 * the Capture or Outcome that a run leaves behind. The first tests drive single jobs: launch
 * prefixes, status mapping, time-out, cancellation, stdin, environment, output cap and leaks. The
 * later ones drive the pool and the retry loop, then the process-wide signal flag. Supervisor
 * hooks give the tests a fixed moment to act, right after a child has started, so cancellation
 * does not depend on sleeping for the right time.
 */
#include "tessary-core/io/runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tessary-core/io/cancel.h"
#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// The script ends up as the last argument, which the one-worker test relies on to tell jobs apart;
// the program is `/bin/sh`, the name that the expected error sentences carry.
Job shell(std::string script) {
  Job job;
  job.argv = {"/bin/sh", "-c", std::move(script)};
  return job;
}

// On /proc/self/fd the count includes the descriptor that opendir itself holds. That is the same
// one extra in each measurement, so two counts can be compared directly.
std::size_t entries(const char* dir) {
  std::size_t count = 0;
  DIR* handle = ::opendir(dir);
  while (const dirent* entry = ::readdir(handle)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(handle);
  return count;
}

// Runs a callback with each started child.
class OnSpawn final : public ProcessSupervisor {
 public:
  explicit OnSpawn(std::function<void(pid_t)> then) : then_(std::move(then)) {}
  void before_spawn(const Command&) override {}
  // The tests use the moment more than the pid: a child now exists, and a cancel flag set here
  // ends its wait.
  void after_spawn(pid_t pid) override { then_(pid); }

 private:
  std::function<void(pid_t)> then_;
};

// The prefix runs the job's command line, the program included; the job
// itself, as its result reports it, is untouched.
TEST(RunJob, ALaunchPrefixRunsTheCommandLine) {
  // The word after the script becomes `$0`, so `zero` in the output shows that arguments behind
  // the script survive the prefix. `WRAPPED` comes from the `env` in front, which separates a
  // wrapped run (`zero|yes`) from a bare one (`zero|`).
  const Job job{.argv = {"/bin/sh", "-c", "printf '%s|%s' \"$0\" \"$WRAPPED\"", "zero"}};
  const std::vector<std::string> prefix = {"/usr/bin/env", "WRAPPED=yes"};
  const Command command = job::command_for(job, false, prefix);
  EXPECT_EQ(command.program, "/usr/bin/env");
  EXPECT_EQ(command.args, (std::vector<std::string>{"WRAPPED=yes", "/bin/sh", "-c",
                                                    job.argv[2], "zero"}));
  JobControls controls;
  controls.launch_prefix = prefix;
  const Capture wrapped = run_job_supervised(job, controls);
  EXPECT_EQ(wrapped.stdout_text, "zero|yes");
  EXPECT_EQ(run_job_supervised(job, {}).stdout_text, "zero|");
  // With no turn and a handler that answers false, a streamed run ends by itself, so its text must
  // match the plain run's.
  const Capture streamed = run_job_streaming_supervised(job, nullptr, controls,
                                                        [](std::string_view) { return false; });
  EXPECT_EQ(streamed.stdout_text, "zero|yes");
}

// The prefix's own words come on a descriptor, for a plain and a streamed
// job alike.
TEST(RunJob, ALaunchPrefixReadsItsInput) {
  const Job job{.argv = {"/bin/sh", "-c", "printf '%s' \"$WRAPPED\""}};
  JobControls controls;
  // The wrapper reads descriptor 3 to its end, so the writing side has to be closed or `cat` would
  // never return. `wrap` fills the wrapper's `$0`; without it the job's `/bin/sh` would be taken
  // for `$0` and be missing from `$@`.
  controls.launch_prefix = {"/bin/sh", "-c", "export WRAPPED=\"$(cat <&3)\"; exec \"$@\"", "wrap"};
  controls.launch_input = "from the descriptor";
  EXPECT_EQ(run_job_supervised(job, controls).stdout_text, "from the descriptor");
  const Capture streamed = run_job_streaming_supervised(job, nullptr, controls,
                                                        [](std::string_view) { return false; });
  EXPECT_EQ(streamed.stdout_text, "from the descriptor");
}

// A child killed by a signal is nonzero but has no exit code, while a program that cannot be
// executed is a spawn error whose sentence names the program and the system's reason.
TEST(RunJob, StatusTable) {
  TempDir dir;
  // Mode 0644 has no execute bit, so the start fails with `Permission denied` although the content
  // is a valid script.
  const std::string plain = dir.file("plain", "#!/bin/sh\nexit 0\n", 0644).string();
  struct Case {
    const char* what;
    Job job;
    Status status;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"exit 0", shell("exit 0"), Status::kOk, 0, std::nullopt},
      {"exit 3", shell("exit 3"), Status::kNonzero, 3, std::nullopt},
      {"killed", shell("kill -9 $$"), Status::kNonzero, std::nullopt, std::nullopt},
      {"not found", Job{.argv = {"/nonexistent/agent", "-p"}}, Status::kSpawnError, std::nullopt,
       "failed to spawn `/nonexistent/agent`: No such file or directory. Suggestion: check the "
       "binary exists and is executable (try `tessary detect`)"},
      {"not on PATH", Job{.argv = {"tessary-no-such-agent"}}, Status::kSpawnError, std::nullopt,
       "failed to spawn `tessary-no-such-agent`: No such file or directory. Suggestion: check the "
       "binary exists and is executable (try `tessary detect`)"},
      {"not executable", Job{.argv = {plain}}, Status::kSpawnError, std::nullopt,
       "failed to spawn `" + plain +
           "`: Permission denied. Suggestion: check the binary exists and is executable (try "
           "`tessary detect`)"},
  };
  for (const Case& c : cases) {
    const Capture capture = run_job_supervised(c.job, {});
    EXPECT_EQ(capture.status, c.status) << c.what;
    EXPECT_EQ(capture.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(capture.error, c.error) << c.what;
    // Spawn errors must carry a finish time and a duration as well, although no child ever ran.
    EXPECT_TRUE(capture.finished_at.has_value()) << c.what;
    EXPECT_TRUE(capture.duration_ms.has_value()) << c.what;
  }
}

// The script prints the pid of a background sleeper and then sleeps itself. Both sleeps last 30 s,
// so ending in under 10 s shows that the deadline ended the job.
TEST(RunJob, TimeoutEndsTheGroupSoonAfterTheDeadline) {
  Job job = shell("sleep 30 & echo $!; sleep 30");
  job.timeout = 1500ms;  // named in whole seconds
  const auto before = std::chrono::steady_clock::now();
  const Capture capture = run_job_supervised(job, {});
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(capture.status, Status::kTimeout);
  EXPECT_EQ(capture.exit_code, std::nullopt);
  EXPECT_EQ(capture.error,
            "`/bin/sh` exceeded the 1s timeout and was killed. Suggestion: raise --timeout or "
            "simplify the prompt");
  // The sentence cuts 1500 ms down to 1s, but the wait must still last the full 1500 ms.
  EXPECT_GE(*capture.duration_ms, 1500u);
  // The printed pid is the background sleeper's. Killing only the shell would leave it running, so
  // this checks that the whole group was ended.
  EXPECT_TRUE(process_ends(std::stoi(capture.stdout_text)));
}

TEST(RunJob, CancelFlagEndsAWaitingJob) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The hook sets the flag once the child exists, so the job is cancelled while it runs and not
  // before its start. The braces fill the first two members of the controls by position: the flag,
  // then the supervisor.
  JobControls controls{cancel, std::make_shared<OnSpawn>([&](pid_t) { cancel->store(true); })};
  const Capture capture = run_job_supervised(shell("sleep 30"), controls);
  EXPECT_EQ(capture.status, Status::kCancelled);
  EXPECT_EQ(capture.error,
            "`/bin/sh` was cancelled: tessary terminated it and its descendants before it "
            "finished. Suggestion: re-run when the work should complete");
}

TEST(RunJob, DeliversALargeStdinByteForByte) {
  std::string prompt;
  // 3u << 20 is 3145728 bytes, far more than a pipe holds by default. `cat` blocks once its output
  // is not read, so writing all of stdin before reading stdout would hang here. The numbered lines
  // make a lost or swapped piece show up as a difference.
  for (int i = 0; prompt.size() < (3u << 20); ++i) prompt += "line " + std::to_string(i) + " é\n";
  Job job = shell("cat");
  job.stdin_text = prompt;
  const Capture capture = run_job_supervised(job, {});
  EXPECT_EQ(capture.status, Status::kOk);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(capture.stdout_text == prompt);
}

TEST(RunJob, AChildThatNeverReadsItsStdinKeepsItsOwnStatus) {
  Job job = shell("exit 4");
  // 4 MiB cannot fit into the pipe, so writing must fail once the shell has exited. That failure
  // may neither replace exit code 4 nor end the test process through SIGPIPE.
  job.stdin_text = std::string(4 << 20, 'x');
  const Capture capture = run_job_supervised(job, {});
  EXPECT_EQ(capture.status, Status::kNonzero);
  EXPECT_EQ(capture.exit_code, 4);
}

TEST(RunJob, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path relative = std::filesystem::relative(dir.dir("work"), here);
  Job job = shell("printf '%s|%s|%s|' \"$PWD\" \"${KEEP-unset}\" \"${GONE-unset}\"; pwd -P");
  job.cwd = relative;
  // `KEEP` is set twice and the later value must win; `GONE` is set and removed, and the removal
  // must win. `${NAME-unset}` prints `unset` for a missing variable but not for an empty one.
  job.env = {{"KEEP", "first"}, {"GONE", "x"}, {"KEEP", "second"}};
  job.env_remove = {"GONE"};
  const Capture capture = run_job_supervised(job, {});
  const std::string real = std::filesystem::canonical(dir.root() / "work").string();
  // `PWD` is expected as the current directory joined with the relative path, not resolved, while
  // `pwd -P` prints the resolved directory.
  EXPECT_EQ(capture.stdout_text, (here / relative).string() + "|second|unset|" + real + "\n");
}

TEST(RunJob, ObservationsAreStdoutLinesInArrivalOrder) {
  // The line on stderr must add no observation, hence two and not three. The pause makes `two`
  // arrive later than `one`, so the order of the offsets means something.
  const Capture capture = run_job_supervised(shell("echo one; echo err >&2; sleep 0.1; echo two"), {});
  ASSERT_EQ(capture.observations.size(), 2u);
  const auto text = [&](const OutputObservation& o) {
    return capture.stdout_text.substr(o.begin, o.size);
  };
  EXPECT_EQ(text(capture.observations[0]), "one\n");
  EXPECT_EQ(text(capture.observations[1]), "two\n");
  EXPECT_LE(capture.observations[0].offset_ms, capture.observations[1].offset_ms);
  EXPECT_EQ(capture.observations[0].observed_at.size(), 24u);
}

TEST(RunJob, OutputPastTheCapStopsTheJob) {
  // `yes` writes without end and no time-out is set, so the cap alone can finish this job.
  Job job{.argv = {"yes"}};
  job.output_cap = 64 << 10;
  const Capture capture = run_job_supervised(job, {});
  EXPECT_EQ(capture.status, Status::kNonzero);
  EXPECT_EQ(capture.exit_code, std::nullopt);
  EXPECT_EQ(capture.error,
            "`yes` was stopped after writing more than 65536 bytes to its standard output, the "
            "output cap of a job, so that its output cannot exhaust memory. Suggestion: ask for "
            "less output or raise the job's output cap");
  // The kept text is cut at exactly 64 << 10 = 65536 bytes, however much the last read delivered.
  EXPECT_EQ(capture.stdout_text.size(), 65536u);
}

TEST(RunJob, LeavesNoProcessThreadOrDescriptorBehind) {
  const std::size_t fds = entries("/proc/self/fd");
  const std::size_t threads = entries("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    // Even rounds read stdin to its end and odd ones exit without reading it, so each way of
    // finishing with the stdin pipe is repeated 100 times and a small leak adds up.
    Job job = shell(i % 2 == 0 ? "cat >/dev/null; echo done" : "exit 1");
    job.stdin_text = "prompt";
    const Capture capture = run_job_supervised(job, {});
    ASSERT_NE(capture.status, Status::kSpawnError) << capture.error.value_or("");
  }
  // A grandchild outside the group that keeps the pipes open.
  const Capture outsider = run_job_supervised(shell("setsid sleep 30 & echo $!"), {});
  ::kill(std::stoi(outsider.stdout_text), SIGKILL);
  // `setsid` moves the sleeper out of the job's group, where it keeps stdout open. The job must
  // end with the shell's exit instead of waiting for end of file.
  EXPECT_EQ(outsider.status, Status::kOk);
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child left to reap
}

TEST(RunJob, UnstartedCapture) {
  const Capture capture = unstarted_capture(shell("true"));
  EXPECT_EQ(capture.status, Status::kCancelled);
  EXPECT_EQ(capture.duration_ms, 0u);
  EXPECT_EQ(capture.finished_at, capture.started_at);
  EXPECT_TRUE(capture.stdout_text.empty());
  EXPECT_EQ(capture.error, job::cancelled_sentence("/bin/sh"));
}

TEST(RunJobs, ParallelLimitAndJobOrder) {
  TempDir dir;
  const std::string running = dir.dir("running").string();
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) {
    // Each job counts the jobs running beside it while it runs; job 0 is the slowest.
    jobs.push_back(shell("touch " + running + "/" + std::to_string(i) + "; n=$(ls " + running +
                         " | wc -l); sleep " + (i == 0 ? "0.6" : "0.2") + "; rm " + running + "/" +
                         std::to_string(i) + "; echo " + std::to_string(i) + " $n"));
  }
  // While job 0 sleeps 0.6 s on one worker, jobs 1 and 2 need about 0.4 s together on the other.
  // Later jobs thus finish first, and list order cannot come from completion order.
  const std::vector<Outcome> outcomes = run_jobs_supervised(jobs, 2, {}, run_once());
  ASSERT_EQ(outcomes.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const std::string& out = outcomes[i].capture.stdout_text;
    // A job prints its index and the count it saw, such as `3 2`: the first must match the
    // position, the second must not pass the limit.
    EXPECT_EQ(out.substr(0, out.find(' ')), std::to_string(i));
    EXPECT_LE(std::stoi(out.substr(out.find(' ') + 1)), 2) << out;
    EXPECT_EQ(outcomes[i].attempts, 1u);
  }
}

TEST(RunJobs, OneWorkerRunsJobsOneAfterAnother) {
  std::mutex mutex;
  std::vector<std::string> started;
  class Recorder final : public ProcessSupervisor {
   public:
    // Both references point at locals of the test that are declared before the controls and so
    // outlive them.
    Recorder(std::mutex& m, std::vector<std::string>& s) : m_(m), s_(s) {}
    void before_spawn(const Command& command) override {
      std::lock_guard lock(m_);
      s_.push_back(command.args.back());
    }
    void after_spawn(pid_t) override {}

   private:
    std::mutex& m_;
    std::vector<std::string>& s_;
  };
  JobControls controls;
  controls.supervisor = std::make_shared<Recorder>(mutex, started);
  const std::vector<Job> jobs = {shell("echo a"), shell("echo b"), shell("echo c")};
  // A limit of 0 must still give one worker; with more, the order of the starts would not be
  // fixed.
  const std::vector<Outcome> outcomes = run_jobs_supervised(jobs, 0, controls, run_once());
  EXPECT_EQ(started, (std::vector<std::string>{"echo a", "echo b", "echo c"}));
  EXPECT_EQ(outcomes[2].capture.stdout_text, "c\n");
}

TEST(RunJobs, CancellingTheRunLeavesLaterJobsUnstarted) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  JobControls controls{cancel, std::make_shared<OnSpawn>([&](pid_t) { cancel->store(true); })};
  const std::vector<Job> jobs = {shell("sleep 30"), shell("echo b"), shell("echo c")};
  bool asked = false;
  const std::vector<Outcome> outcomes =
      run_jobs_supervised(jobs, 1, controls,
                          run_with_retry([&](std::size_t, std::uint32_t, const Capture&) {
                            asked = true;
                            return std::optional<Replacement>();
                          }));
  // A cancelled attempt must not be put to the retry decision.
  EXPECT_FALSE(asked);
  EXPECT_EQ(outcomes[0].capture.status, Status::kCancelled);
  // Job 0 was started, so it counts one attempt; the jobs behind it report 0, which tells them
  // apart although all three are cancelled.
  EXPECT_EQ(outcomes[0].attempts, 1u);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(outcomes[i].capture.status, Status::kCancelled);
    EXPECT_EQ(outcomes[i].attempts, 0u);
    EXPECT_EQ(outcomes[i].capture.duration_ms, 0u);
    EXPECT_EQ(outcomes[i].capture.error, job::cancelled_sentence("/bin/sh"));
  }
}

TEST(RunJobs, RetryRunsTheReplacementAndKeepsItsCapture) {
  std::vector<std::uint32_t> asked;
  // The replacement changes both the command and its stdin, and `cat` echoes the new input, so
  // `second` shows that both took effect. The decision is asked after the last attempt too, hence
  // {1, 2} for two attempts.
  const Outcome outcome = run_job_with_retry(
      shell("echo first"), 0, {}, [&](std::size_t, std::uint32_t attempts, const Capture&) {
        asked.push_back(attempts);
        if (attempts > 1) return std::optional<Replacement>();
        return std::optional<Replacement>(Replacement{{"/bin/sh", "-c", "cat"}, "second"});
      });
  EXPECT_EQ(outcome.attempts, 2u);
  EXPECT_EQ(outcome.capture.stdout_text, "second");
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{1, 2}));
}

// Signals touch process-wide state that never resets, so these run in a
// child process of their own.
TEST(SignalCancel, FirstSignalCancelsJobsSecondExitsWith130) {
  // The threadsafe style runs the statement in a freshly executed copy of the test binary instead
  // of a bare fork, which would be fragile if threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Codes 2 to 5 each name the step that failed. The hook raises SIGINT while the child runs; the
  // second signal is SIGTERM, yet the expected code is 130 (128 + 2) and not 143 (128 + 15).
  EXPECT_EXIT(
      {
        if (!install_signal_cancel()) std::_Exit(2);
        JobControls controls;
        controls.supervisor = std::make_shared<OnSpawn>([](pid_t) { ::raise(SIGINT); });
        const Capture capture = run_job_supervised(shell("sleep 30"), controls);
        if (capture.status != Status::kCancelled || !signal_cancel().load()) std::_Exit(3);
        // A later job of the same process is cancelled at once.
        const std::vector<Outcome> later = run_jobs_supervised(
            std::vector<Job>{shell("sleep 30")}, 1, JobControls{}, run_once());
        if (later[0].attempts != 0) std::_Exit(4);
        ::raise(SIGTERM);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(130), "");
}

}  // namespace
}  // namespace tessary
