/*
 * Runs candidates whose output or live turn is followed while it happens. A streamed job has each
 * line parsed into events that go to the history and then to the observer. A controlled one first
 * has its backend bound to the shared ControlHandle, after which an HTTP turn is driven through
 * hooks on that handle, and a dialogue's answer is read back from it by apply_dialogue_signals.
 * The binding has to precede the turn, and an HTTP binding is released when the turn ends.
 */
#include "tessary-core/io/run_stream.h"

#include <fmt/format.h>

#include "codec/json.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/domain/usage.h"
#include "tessary-core/io/http_controlled.h"
#include "tessary-core/io/warnings.h"

namespace tessary {

StreamedOne stream_one_harness(const Plan& plan, const Job& job, std::string_view identity,
                               const std::optional<HistoryWriter>& history,
                               const std::optional<HistoryId>& run_id,
                               const ControlledTurn* turn, const EventObserver& observer,
                               const JobControls& controls) {
  // Numbers events across the whole stream, not per line: if one line yields two events and the
  // next yields one, it goes from 0 to 2 to 3.
  std::uint64_t counter = 0;
  std::set<std::uint64_t> written;
  const LineHandler on_line = [&](std::string_view line) {
    auto value = codec::parse(trim(line));
    // A line that is not JSON carries no events and is passed over.
    if (!value) return false;
    const std::vector<ActionEvent> found = events::events_from_value(*value, counter);
    counter += found.size();
    for (const ActionEvent& event : found) {
      if (history && run_id) {
        auto appended = history->append_event_tracked(*run_id, identity, event);
        if (appended) {
          // Only events that reached the history are noted, so the caller can tell which ones it
          // still lacks.
          written.insert(event.index);
        } else if (appended.error().stage == EventAppendError::Stage::kIndex) {
          // At the index stage the event itself has already been written, so it counts as stored;
          // leaving it out would invite a second copy.
          written.insert(event.index);
          warn("could not index history event for `{}`: {}",
               identity, appended.error().error.message());
        } else {
          warn("could not write history event for `{}`: {}",
               identity, appended.error().error.message());
        }
      }
      // The observer comes after the history, so an event that makes it answer true has already
      // been offered there. Later events of the same line are then neither recorded nor shown.
      if (observer && observer(identity, event)) return true;
    }
    return false;
  };
  Capture capture = run_job_streaming_supervised(job, turn, controls, on_line);
  // `written` is filled by the handler during the call above, so it may be moved out only now.
  return StreamedOne{result_of(plan, job, std::move(capture), nullptr, 1), std::move(written)};
}

void ControlledRun::bind(ControlMechanism mechanism, const HarnessSpec& spec,
                         std::string_view selector, std::string_view prompt) const {
  // Frames and HTTP backends need no settings and return at once. The two dialogue mechanisms
  // break out to the code below, which prepares the prompt, model and permissions.
  switch (mechanism) {
    case ControlMechanism::kClaudeControlRequest:
      handle->bind(ControlHandle::Frames{});
      return;
    case ControlMechanism::kOpencodeHttp:
    case ControlMechanism::kCrushHttp:
      handle->bind(ControlHandle::Http{mechanism});
      return;
    case ControlMechanism::kCodexAppServer:
    case ControlMechanism::kAcpCancel:
      break;
  }
  DialogueSettings settings;
  settings.prompt = std::string(prompt);
  settings.cwd = cwd;
  settings.model = model;
  // The stored id is used only if it belongs to this very candidate; under fallback another
  // harness could not make sense of it.
  if (mechanism == ControlMechanism::kCodexAppServer && session && session->first == selector) {
    settings.resume_thread = session->second;
  }
  settings.deny_approvals = spec.declines_approvals(mode);
  settings.mode = mode;
  if (auto dialogue = Dialogue::make(mechanism, std::move(settings))) handle->bind(std::move(*dialogue));
}

// Names the same mechanisms that ControlledRun::bind gives an Http backend, so the two lists have
// to change together.
bool drives_over_http(ControlMechanism mechanism) {
  return mechanism == ControlMechanism::kOpencodeHttp || mechanism == ControlMechanism::kCrushHttp;
}

RunResult http_controlled_result(const ControlledRun& controlled, ControlMechanism mechanism,
                                 const Plan& plan, const Job& job, std::string_view selector,
                                 const Environment& env, const JobControls& controls) {
  if (controls.cancelled()) {
    // No server is brought up for a run that has gone.
    Executed run = plan.run;
    // No command was run, so the result shows no arguments.
    run.argv.clear();
    return executed_result(*plan.spec, std::move(run), unstarted_capture(job), nullptr, 0);
  }
  const std::string prompt = plan.turn_prompt.value_or("");
  // The cast to seconds truncates, so any fraction of a second in the job's timeout is dropped.
  const http_controlled::TurnRequest request{
      .dialect = mechanism == ControlMechanism::kCrushHttp ? http::Dialect::kCrush
                                                           : http::Dialect::kOpencode,
      .row = plan.spec,
      .program = plan.run.program,
      .model = plan.run.model,
      .time_limit = std::chrono::duration_cast<std::chrono::seconds>(job.timeout),
      .mode = controlled.mode,
      .prompt = prompt,
      .working_dir = controlled.cwd,
      .env = job.env,
      .env_remove = job.env_remove,
  };
  ControlHandle& handle = *controlled.handle;
  // Bound before run_turn, because the hooks below call into this handle as soon as the turn
  // begins.
  controlled.bind(mechanism, *plan.spec, selector, prompt);
  // The hooks capture local references and are valid only until this function returns.
  const http_controlled::TurnHooks hooks{
      .begin = [&](const http_turn::HttpTurn& turn) { handle.begin_http_turn(turn); },
      .take_redirect = [&] { return handle.take_redirect(); },
      .end = [&] { handle.end_http_turn(); },
      .cancelled = [&] { return controls.cancelled(); },
  };
  http_controlled::ServedTurn turn = http_controlled::run_turn(request, hooks, env);
  // Also when the server never came up: the binding ends with the turn.
  handle.release();

  Executed run = plan.run;
  // Drops the leading program name, so {"tool", "serve"} becomes {"serve"}. With one element or
  // none the range is empty, which also avoids stepping past the end.
  run.argv.assign(turn.argv.size() > 1 ? turn.argv.begin() + 1 : turn.argv.end(), turn.argv.end());
  // to_capture must come before the outcome's text is moved out below.
  RunResult result =
      executed_result(*plan.spec, std::move(run), turn.outcome.to_capture(), nullptr, 1);
  result.session_id = std::move(turn.session_id);
  // Text from the server replaces what executed_result derived; without any, that result's text
  // stands.
  if (turn.outcome.text) {
    result.text = std::move(turn.outcome.text);
    result.text_source = std::move(turn.text_source);
  }
  return result;
}

std::vector<RunResult> run_http_controlled(const ControlledRun& controlled,
                                           ControlMechanism mechanism, std::vector<Plan> plans,
                                           std::span<const Job> jobs,
                                           std::span<const std::string> selectors,
                                           const Environment& env, const JobControls& controls) {
  std::vector<RunResult> results;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Plan& plan = plans[i];
    if (plan.ready) {
      results.push_back(std::move(*plan.ready));
      continue;
    }
    // A plan names its job by index, while selectors go by the plan's own position. If the first
    // of two plans is ready and the second has job 0, selectors[1] is paired with jobs[0].
    results.push_back(
        http_controlled_result(controlled, mechanism, plan, jobs[plan.job], selectors[i], env,
                               controls));
  }
  return results;
}

void apply_dialogue_signals(RunResult& result, const ControlHandle& handle) {
  // Other kinds of binding leave the result as it was.
  if (handle.bound() != ControlHandle::Bound::kDialogue) return;
  result.session_id = handle.session_id();
  if (auto text = handle.text()) {
    result.text = std::move(text->first);
    result.text_source = std::move(text->second);
  } else {
    result.text.reset();
    result.text_source.reset();
  }
  if (auto refusal = handle.refusal()) {
    result.status = Status::kNonzero;
    // The tool's message may match no known kind; the failure source is then left alone, but the
    // status and error still mark a failure.
    result.failure_kind = signals::match_failure(*refusal);
    if (result.failure_kind) result.failure_source = "stdout";
    result.error = fmt::format("harness `{}` refused the controlled turn: {}", result.harness,
                               *refusal);
    // Comes last so that it works on the result with the refusal's status and error already in
    // place.
    result = with_work_evidence(std::move(result));
  }
}

}  // namespace tessary
