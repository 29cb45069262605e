// Jobs: one command run under supervision to its end, time-out or
// cancellation, described as a Capture; retries with a corrected command
// line; and a pool that runs a list of jobs on a bounded number of workers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessary-core/domain/report.h"
#include "tessary-core/io/control.h"
#include "tessary-core/io/process.h"

namespace tessary {

// One command line to run: the program first, then its arguments.
struct Job {
  std::vector<std::string> argv = {};
  std::vector<std::pair<std::string, std::string>> env = {};  // set in order
  std::vector<std::string> env_remove = {};                   // wins over `env`
  std::optional<std::filesystem::path> cwd = std::nullopt;
  std::optional<std::string> stdin_text = std::nullopt;  // none: the null device
  std::chrono::nanoseconds timeout{0};    // zero: no limit
  std::uint64_t output_cap = kDefaultOutputCap;  // bytes kept per stream

  friend bool operator==(const Job&, const Job&) = default;
};

// What every job of a run is run with. The cancel flag is the run's: set by
// its holder from any thread, only read here.
struct JobControls {
  std::shared_ptr<const std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ProcessSupervisor> supervisor;
  // Put before every job's command line as it starts (a sandbox or another
  // wrapper that runs the rest); a job's own argv, as results report it,
  // never carries it.
  std::vector<std::string> launch_prefix = {};
  // What the launch prefix reads from descriptor `kExtraInputFd` (words of a
  // wrapper that no process should see on its command line); none: the
  // descriptor is closed like every other.
  std::optional<std::string> launch_input = std::nullopt;
  // Descriptors the launch prefix is passed (`Command::passed_fds`), held
  // open by the caller while the jobs run.
  std::vector<int> launch_fds = {};
  // The user every job runs as; none: this process's.
  std::optional<RunAs> run_as = std::nullopt;
  // What each job's process does to itself before its program runs (the
  // launch prefix's process, when there is one).
  ChildConfinement confinement = {};
  // The variables of this process's environment each job inherits
  // (`Command::env_inherited`); none: all of them.
  std::optional<std::vector<std::string>> env_inherited = std::nullopt;

  // The run's flag or the process-wide signal flag.
  bool cancelled() const;
};

// How waiting for a child ended.
struct WaitOutcome {
  enum class Kind { kExited, kTimedOut, kCancelled, kWaitFailed, kOutputCapped };
  Kind kind;
  int raw_status = 0;  // with kExited
};

// Waits for the child in slices of at most 50 ms, so that both cancel flags
// and the output cap are seen promptly; an exit ends a slice at once and
// wins over a flag set in the same slice.
WaitOutcome wait_or_cancel(Process& process, std::optional<MonoTime> deadline,
                           const JobControls& controls);

// Runs `job` to its end; every failure is a status of the capture.
Capture run_job_supervised(const Job& job, const JobControls& controls);

// The capture of a job that was never started because the run was cancelled.
Capture unstarted_capture(const Job& job);

// The stamped lines as observations of a job that started at `start`, whose
// wall-clock start was `start_ms` milliseconds after the epoch.
std::vector<OutputObservation> observations_since(std::span<const StampedLine> lines,
                                                  MonoTime start, std::uint64_t start_ms);

// The pieces of a job's run that the streaming runner shares.
namespace job {

// A job's start: the monotonic instant and the wall clock.
struct Start {
  MonoTime at;
  std::uint64_t wall_ms = 0;
};
Start start_now();

// The command of `job`, `prefix` before its command line: `PWD` set for a
// working directory, then `env`, then the removals.
Command command_for(const Job& job, bool stdin_piped, std::span<const std::string> prefix = {});
// The command of `job` as the controls launch it: their prefix and its input.
Command launched(const Job& job, bool stdin_piped, const JobControls& controls);

// The time-out's deadline from `start`, when the job has one.
std::optional<MonoTime> deadline_of(const Job& job, MonoTime start);

// The capture of a failed start.
Capture spawn_failed(const Job& job, const Start& start, const IoError& error);

// Status, exit code and whether the finish is forced, for a wait's answer.
struct Verdict {
  Status status = Status::kCancelled;
  std::optional<std::int32_t> exit_code;
  bool force = true;
};
Verdict verdict_of(const WaitOutcome& outcome);

// The capture once the process is finished with `verdict`; the status and
// sentence of a passed output cap override the verdict's.
Capture finish(const Job& job, const Start& start, Process process, const Verdict& verdict);

std::string cancelled_sentence(std::string_view program);

}  // namespace job

// A controlled turn: the run's handle and the prompt that opens the turn.
struct ControlledTurn {
  std::shared_ptr<ControlHandle> handle;
  std::string prompt;
};

// Given each line of standard output (without its line ends) as it arrives;
// answers true to stop the job.
using LineHandler = std::function<bool(std::string_view line)>;

// Runs `job` reading its output line by line: each line goes to the turn's
// handle, when there is one, and to `on_line`. A job stopped by a line ends
// ok without an exit code.
Capture run_job_streaming_supervised(const Job& job, const ControlledTurn* turn,
                                     const JobControls& controls, const LineHandler& on_line);

// The last attempt of a job and how many times it was started (0 when the
// run was cancelled before it started).
struct Outcome {
  Capture capture;
  std::uint32_t attempts = 0;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The command line of one more attempt.
struct Replacement {
  std::vector<std::string> argv;
  std::optional<std::string> stdin_text;
};

// Asked after each attempt with the job's position, the attempts so far and
// the latest capture: one more attempt, or none.
using RetryDecision =
    std::function<std::optional<Replacement>(std::size_t index, std::uint32_t attempts,
                                             const Capture& capture)>;

// Runs a job once, then again as long as the decision asks and the run is
// not cancelled; each attempt has its own deadline.
Outcome run_job_with_retry(const Job& job, std::size_t index, const JobControls& controls,
                           const RetryDecision& decide);

// What the pool runs for the job at a position.
using JobProcedure =
    std::function<Outcome(const Job& job, std::size_t index, const JobControls& controls)>;

// One attempt of `run_job_supervised`.
JobProcedure run_once();
// `run_job_with_retry` with `decide`.
JobProcedure run_with_retry(RetryDecision decide);

// Runs the jobs in list order on at most `limit` workers (0: one worker,
// never more than there are jobs); the outcomes come back in list order. A
// job not started when a cancel flag is set is never started.
std::vector<Outcome> run_jobs_supervised(std::span<const Job> jobs, std::size_t limit,
                                         const JobControls& controls,
                                         const JobProcedure& procedure);

}  // namespace tessary
