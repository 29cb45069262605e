/*
 * Runs jobs as supervised child processes and turns each into a Capture with its status, output,
 * times and error sentence. The plain and the streaming run share their path: stamp the start,
 * build the command, spawn, wait until something ends the run, map that reason to a verdict, and
 * let job::finish collect the output. The waits are cut into slices of at most 50 ms, because
 * cancellation and the output cap are noticed by polling. Retries wrap the plain run, and
 * run_jobs_supervised spreads jobs over threads while keeping their order.
 */
#include "tessary-core/io/runner.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "codec/utf8.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/io/cancel.h"
#include "tessary-core/io/warnings.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The result is unsigned, so a reversed pair gives 0 here and not a huge number. Fractions are cut
// off: 1.9 ms counts as 1.
std::uint64_t ms_between(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::string now_text() {
  return format_rfc3339_millis(job::start_now().wall_ms);
}

std::string stream_name(ChildStream stream) {
  return stream == ChildStream::kStdout ? "standard output" : "standard error";
}

}  // namespace

// Either source is enough: the caller's own flag, which may be null, or the flag that
// signal_cancel() returns.
bool JobControls::cancelled() const {
  return (cancel != nullptr && cancel->load()) || signal_cancel().load();
}

// The order of the checks decides what is reported when several things happen at once:
// cancellation comes first, then the cap, then the deadline, and only then the exit. A process
// that has ended by itself still counts as timed out if the deadline has passed before it is
// waited on. With a deadline 120 ms away, the slices end at 50, 100 and 120 ms, and the next round
// reports the time-out.
WaitOutcome wait_or_cancel(Process& process, std::optional<MonoTime> deadline,
                           const JobControls& controls) {
  // Looked at once before the loop and again after each slice, so a run cancelled beforehand
  // returns without waiting at all.
  if (controls.cancel != nullptr && controls.cancel->load()) {
    return {WaitOutcome::Kind::kCancelled};
  }
  for (;;) {
    if (signal_cancel().load()) return {WaitOutcome::Kind::kCancelled};
    if (process.capped()) return {WaitOutcome::Kind::kOutputCapped};
    const MonoTime now = Clock::now();
    if (deadline && now >= *deadline) return {WaitOutcome::Kind::kTimedOut};
    MonoTime slice_end = now + 50ms;
    if (deadline) slice_end = std::min(slice_end, *deadline);
    // The clock is read again because a deadline that was very close may have passed since `now`
    // was taken. The wait is then left out and the next round reports the time-out.
    if (Clock::now() < slice_end) {
      const auto waited = process.wait_until(slice_end);
      if (!waited) return {WaitOutcome::Kind::kWaitFailed};
      // There are two layers: the outer one fails if waiting itself failed, and the inner one is
      // empty if the slice ended with the process still running.
      if (waited->has_value()) return {WaitOutcome::Kind::kExited, **waited};
    }
    if (controls.cancel != nullptr && controls.cancel->load()) {
      return {WaitOutcome::Kind::kCancelled};
    }
  }
}

namespace job {

// Takes both clocks together. The steady one serves deadlines and durations, which must not jump
// when the system time is set, and the wall clock serves the printed times. A time before the
// epoch becomes 0.
Start start_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return {Clock::now(), ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
}

// With a prefix, its first word becomes the program and the job's whole command follows as
// arguments: prefix {wrap, --} and argv {tool, -p} run `wrap -- tool -p`. `argv` must not be
// empty; without a prefix at(0) throws if it is.
Command command_for(const Job& job, bool stdin_piped, std::span<const std::string> prefix) {
  Command command;
  if (prefix.empty()) {
    command.program = job.argv.at(0);
    command.args.assign(job.argv.begin() + 1, job.argv.end());
  } else {
    command.program = prefix.front();
    command.args.assign(prefix.begin() + 1, prefix.end());
    command.args.insert(command.args.end(), job.argv.begin(), job.argv.end());
  }
  if (job.cwd) {
    command.cwd = job.cwd;
    // Changing the directory of a process does not change its PWD variable, so a child that reads
    // PWD would see the parent's directory. A relative path is completed from the current
    // directory, and stays relative if that cannot be found out.
    std::filesystem::path pwd = *job.cwd;
    if (pwd.is_relative()) {
      std::error_code error;
      const std::filesystem::path here = std::filesystem::current_path(error);
      if (!error) pwd = here / pwd;
    }
    command.env_set.emplace_back("PWD", pwd.string());
  }
  // Added after PWD, so a PWD that the job sets itself stands later in the list.
  command.env_set.insert(command.env_set.end(), job.env.begin(), job.env.end());
  command.env_remove = job.env_remove;
  command.stdin_piped = stdin_piped;
  command.output_cap = job.output_cap;
  return command;
}

// Splits the settings by origin: command_for takes what belongs to the job, and the rest comes
// from the controls that all jobs of a call share.
Command launched(const Job& job, bool stdin_piped, const JobControls& controls) {
  Command command = command_for(job, stdin_piped, controls.launch_prefix);
  command.extra_input = controls.launch_input;
  command.passed_fds = controls.launch_fds;
  command.run_as = controls.run_as;
  command.confinement = controls.confinement;
  command.env_inherited = controls.env_inherited;
  return command;
}

std::optional<MonoTime> deadline_of(const Job& job, MonoTime start) {
  // No deadline is what a zero or negative time-out stands for. The range check below has to come
  // before the sum, which could otherwise overflow.
  if (job.timeout <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // A limit beyond the clock's range is no limit at all.
  if (job.timeout > MonoTime::max() - start) return std::nullopt;
  return start + std::chrono::duration_cast<Clock::duration>(job.timeout);
}

// The capture of a process that never ran: no exit code and no output, and the duration covers
// just the attempt. The sentence names the job's own program even when a launch prefix was the
// thing that was started.
Capture spawn_failed(const Job& job, const Start& start, const IoError& error) {
  Capture capture;
  capture.status = Status::kSpawnError;
  capture.error = fmt::format(
      "failed to spawn `{}`: {}. Suggestion: check the binary exists and is executable (try "
      "`tessary detect`)",
      job.argv.at(0), error.message());
  capture.started_at = format_rfc3339_millis(start.wall_ms);
  capture.duration_ms = ms_between(start.at, Clock::now());
  capture.finished_at = now_text();
  return capture;
}

// The third field tells finish() to end the process by force. It is false only after an exit,
// since in the other cases the child may still be running. A child killed by a signal has no exit
// code, so it gives kNonzero with an empty code.
Verdict verdict_of(const WaitOutcome& outcome) {
  switch (outcome.kind) {
    case WaitOutcome::Kind::kExited:
      if (!WIFEXITED(outcome.raw_status)) return {Status::kNonzero, std::nullopt, false};
      {
        const int code = WEXITSTATUS(outcome.raw_status);
        return {code == 0 ? Status::kOk : Status::kNonzero, code, false};
      }
    case WaitOutcome::Kind::kTimedOut:
      return {Status::kTimeout, std::nullopt, true};
    case WaitOutcome::Kind::kCancelled:
      return {Status::kCancelled, std::nullopt, true};
    case WaitOutcome::Kind::kWaitFailed:
      return {Status::kSpawnError, std::nullopt, true};
    case WaitOutcome::Kind::kOutputCapped:
      return {Status::kNonzero, std::nullopt, true};
  }
  return {};
}

std::string cancelled_sentence(std::string_view program) {
  return fmt::format(
      "`{}` was cancelled: tessary terminated it and its descendants before it finished. "
      "Suggestion: re-run when the work should complete",
      program);
}

// Consumes the process, so it has to be the last step of a run. `argv` must hold at least the
// program name, which goes into the sentences.
Capture finish(const Job& job, const Start& start, Process process, const Verdict& verdict) {
  // Comes before the duration is taken, so the time needed to end the process and collect its
  // output counts as part of the run.
  Finished finished = std::move(process).finish(verdict.force);
  const std::string& program = job.argv.at(0);
  Capture capture;
  capture.status = verdict.status;
  capture.exit_code = verdict.exit_code;
  capture.started_at = format_rfc3339_millis(start.wall_ms);
  capture.duration_ms = ms_between(start.at, Clock::now());
  switch (verdict.status) {
    case Status::kTimeout:
      capture.error = fmt::format(
          "`{}` exceeded the {}s timeout and was killed. Suggestion: raise --timeout or simplify "
          "the prompt",
          program, std::chrono::duration_cast<std::chrono::seconds>(job.timeout).count());
      break;
    case Status::kCancelled:
      capture.error = cancelled_sentence(program);
      break;
    case Status::kSpawnError:
      capture.error = fmt::format("`{}` could not be waited on", program);
      break;
    default:
      break;
  }
  // Overrides whatever the verdict said. A child can pass the cap and exit with 0 before the next
  // poll notices; its output is cut all the same, so it must not be reported as kOk.
  if (finished.capped) {
    capture.status = Status::kNonzero;
    capture.exit_code.reset();
    capture.output_capped = true;
    capture.error = fmt::format(
        "`{}` was stopped after writing more than {} bytes to its {}, the output cap of a job, "
        "so that its output cannot exhaust memory. Suggestion: ask for less output or raise the "
        "job's output cap",
        program, job.output_cap, stream_name(*finished.capped));
  }
  capture.stdout_text = std::move(finished.stdout_text);
  capture.stderr_text = std::move(finished.stderr_text);
  capture.observations = observations_since(finished.stdout_lines, start.at, start.wall_ms);
  capture.finished_at = now_text();
  return capture;
}

}  // namespace job

// The start is stamped before the spawn, so a slow launch uses up part of the job's time-out.
Capture run_job_supervised(const Job& job, const JobControls& controls) {
  const job::Start start = job::start_now();
  auto process = Process::spawn_supervised(
      job::launched(job, job.stdin_text.has_value(), controls),
      controls.supervisor.get());
  if (!process) return job::spawn_failed(job, start, process.error());
  // The pipe was asked for under the same condition, so an empty but present text still gets a
  // pipe, while an absent one gets none.
  if (job.stdin_text) process->feed_stdin(*job.stdin_text);
  const WaitOutcome waited = wait_or_cancel(*process, job::deadline_of(job, start.at), controls);
  return job::finish(job, start, std::move(*process), job::verdict_of(waited));
}

namespace {

// The line as text: lossy UTF-8, without the line ends at its end.
std::string line_text(std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.remove_suffix(1);
  // Well-formed text is copied as it is, and only broken bytes go through the lossy decoder, so a
  // handler never sees invalid UTF-8.
  return codec::valid_utf8(bytes) ? std::string(bytes) : codec::decode_lossy(bytes);
}

}  // namespace

// Hands each line of standard output to `on_line` as it arrives; a return of true from there ends
// the run early. `turn` may be null. If it is given, its handle owns the child's standard input,
// and `stdin_text` of the job is not used.
Capture run_job_streaming_supervised(const Job& job, const ControlledTurn* turn,
                                     const JobControls& controls, const LineHandler& on_line) {
  const job::Start start = job::start_now();
  auto process = Process::spawn_supervised(
      job::launched(job, turn != nullptr || job.stdin_text.has_value(), controls),
      controls.supervisor.get());
  if (!process) return job::spawn_failed(job, start, process.error());
  if (turn != nullptr) {
    // The handle must hold the pipe before the opening frames are made, since they are written
    // through it.
    turn->handle->begin_turn(process->take_stdin());
    for (const std::string& line : turn->handle->open_frames(turn->prompt)) {
      // A failed write does not end the run: the remaining frames are dropped with a warning, and
      // the loop below still reads whatever the child prints and how it ends.
      if (auto written = turn->handle->write_line(line); !written) {
        warn("could not open the controlled turn: {}",
             written.error().message());
        break;
      }
    }
  } else if (job.stdin_text) {
    process->feed_stdin(*job.stdin_text);
  }

  // Returns true when reading should stop. While a turn is open, advance() sees each line before
  // `on_line` does, so the handle is up to date when the caller reacts.
  const auto deliver = [&](std::string_view bytes) {
    const std::string line = line_text(bytes);
    if (turn == nullptr || !turn->handle->advance(line)) return on_line(line);
    // The turn is over, or the tool's input cannot go on: it reads end of file.
    turn->handle->close_stdin();
    // For this kind of handle the end of the turn is the end of the run, whatever `on_line`
    // answers. For other kinds `on_line` decides, and reading goes on until the child closes its
    // output.
    if (turn->handle->bound() == ControlHandle::Bound::kDialogue) {
      (void)on_line(line);
      return true;
    }
    return on_line(line);
  };

  const std::optional<MonoTime> deadline = job::deadline_of(job, start.at);
  job::Verdict verdict;  // cancelled and forced, until the loop says otherwise
  std::string pending;
  // A stop asked for by the reader counts as success, though there is no exit code, because the
  // child is ended by force and does not exit by itself.
  const job::Verdict stopped{Status::kOk, std::nullopt, true};
  while (!(controls.cancel != nullptr && controls.cancel->load())) {
    if (signal_cancel().load()) break;
    if (process->capped()) {
      verdict = {Status::kNonzero, std::nullopt, true};
      break;
    }
    const MonoTime now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) {
      verdict = {Status::kTimeout, std::nullopt, true};
      break;
    }
    MonoTime slice = now + 50ms;
    if (deadline) slice = std::min(slice, *deadline);
    StdoutEvent event = process->recv_stdout_until(slice);
    if (event.kind == StdoutEvent::Kind::kTimedOut) continue;
    if (event.kind == StdoutEvent::Kind::kLine) {
      // A chunk may hold part of a line or several lines. After `ab` and then `c` newline `d`, the
      // line `abc` is delivered and `d` waits for more.
      pending += event.bytes;
      bool stop = false;
      for (std::size_t newline = pending.find('\n'); newline != std::string::npos && !stop;
           newline = pending.find('\n')) {
        const std::string line = pending.substr(0, newline + 1);
        pending.erase(0, newline + 1);
        stop = deliver(line);
      }
      if (stop) {
        verdict = stopped;
        break;
      }
      continue;
    }
    // Reached when standard output has ended. A last line without a newline is still delivered,
    // and the exchange empties `pending` at the same time.
    if (!pending.empty() && deliver(std::exchange(pending, std::string()))) {
      verdict = stopped;
      break;
    }
    // A child can close its output and keep running, so its exit is waited for separately, under
    // the same absolute deadline and not a fresh one.
    verdict = job::verdict_of(wait_or_cancel(*process, deadline, controls));
    break;
  }
  // A kSpawnError from here on can only come from a failed wait, since a failed start has already
  // returned above.
  Capture capture = job::finish(job, start, std::move(*process), verdict);
  // Only a time-out and a cancellation carry a sentence of the job's own here.
  if (capture.status == Status::kSpawnError) capture.error.reset();
  return capture;
}

// For a job that was cancelled before its turn came. Both times are the same instant, to match the
// duration of 0.
Capture unstarted_capture(const Job& job) {
  Capture capture;
  capture.status = Status::kCancelled;
  capture.error = job::cancelled_sentence(job.argv.at(0));
  capture.duration_ms = 0;
  capture.started_at = now_text();
  capture.finished_at = capture.started_at;
  return capture;
}

std::vector<OutputObservation> observations_since(std::span<const StampedLine> lines,
                                                  MonoTime start, std::uint64_t start_ms) {
  std::vector<OutputObservation> out;
  out.reserve(lines.size());
  for (const StampedLine& line : lines) {
    const std::uint64_t offset = ms_between(start, line.at);
    // Lines of one read share their instant; their text is written once.
    std::string at = !out.empty() && out.back().offset_ms == offset
                         ? out.back().observed_at
                         : format_rfc3339_millis(static_cast<unsigned __int128>(start_ms) + offset);
    out.push_back({offset, std::move(at), line.begin, line.size});
  }
  return out;
}

// The first launch always happens and counts as attempt 1. After each launch `decide` gets the
// capture and the count so far, and an empty answer keeps that capture. A cancellation ends the
// loop before `decide` is asked again.
Outcome run_job_with_retry(const Job& job, std::size_t index, const JobControls& controls,
                           const RetryDecision& decide) {
  Outcome outcome{run_job_supervised(job, controls), 1};
  if (controls.cancel != nullptr && controls.cancel->load()) return outcome;
  for (;;) {
    if (signal_cancel().load()) break;
    std::optional<Replacement> next = decide(index, outcome.attempts, outcome.capture);
    if (!next) break;
    // Copied from the original job, not from the last attempt, so only the arguments and the input
    // differ. Each launch stamps its own start and thus gets the full time-out again.
    Job again = job;
    again.argv = std::move(next->argv);
    again.stdin_text = std::move(next->stdin_text);
    outcome.capture = run_job_supervised(again, controls);
    ++outcome.attempts;
    if (controls.cancel != nullptr && controls.cancel->load()) break;
  }
  return outcome;
}

JobProcedure run_once() {
  return [](const Job& job, std::size_t, const JobControls& controls) {
    return Outcome{run_job_supervised(job, controls), 1};
  };
}

// The closure owns `decide`. When run_jobs_supervised uses it, several workers may call that one
// object at once, so any state it keeps has to allow for this.
JobProcedure run_with_retry(RetryDecision decide) {
  return [decide = std::move(decide)](const Job& job, std::size_t index,
                                      const JobControls& controls) {
    return run_job_with_retry(job, index, controls, decide);
  };
}

// Returns one outcome per job, in the order of `jobs`, whichever finished first. The procedure
// runs on the worker threads, so it must allow concurrent calls and must not throw: an exception
// that leaves a thread ends the program.
std::vector<Outcome> run_jobs_supervised(std::span<const Job> jobs, std::size_t limit,
                                         const JobControls& controls,
                                         const JobProcedure& procedure) {
  // Has to come first, because clamp() is undefined when its upper bound of 0 lies below its lower
  // bound of 1.
  if (jobs.empty()) return {};
  // A limit of 0 still gives one worker, and a limit of 8 for 3 jobs gives 3.
  const std::size_t workers = std::clamp<std::size_t>(limit, 1, jobs.size());
  // Each slot is written once, by the worker that took its index, and read
  // after every worker has been joined.
  std::vector<std::optional<Outcome>> slots(jobs.size());
  std::atomic<std::size_t> next{0};
  {
    // The threads are joined when this scope closes, and that must happen before the slots are
    // read. The pool is declared after `slots` and `next`, so it is also gone before them if
    // starting a thread throws.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (;;) {
          // Hands out each index exactly once, so no two workers write the same slot.
          const std::size_t index = next.fetch_add(1);
          if (index >= jobs.size()) return;
          // After a cancellation the workers still go through the remaining indices and fill their
          // slots with 0 attempts. If they returned here instead, value() below would throw on an
          // empty slot.
          if (controls.cancelled()) {
            slots[index] = Outcome{unstarted_capture(jobs[index]), 0};
          } else {
            slots[index] = procedure(jobs[index], index, controls);
          }
        }
      });
    }
  }
  std::vector<Outcome> outcomes;
  outcomes.reserve(slots.size());
  for (std::optional<Outcome>& slot : slots) outcomes.push_back(std::move(slot.value()));
  return outcomes;
}

}  // namespace tessary
