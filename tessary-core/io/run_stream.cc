#include "tessary-core/io/run_stream.h"

#include <fmt/format.h>

#include "codec/json.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/domain/usage.h"

namespace tessary {

StreamedOne stream_one_harness(const Plan& plan, const Job& job, std::string_view identity,
                               const std::optional<HistoryWriter>& history,
                               const std::optional<HistoryId>& run_id,
                               const ControlledTurn* turn, const EventObserver& observer,
                               const JobControls& controls) {
  std::uint64_t counter = 0;
  std::set<std::uint64_t> written;
  const LineHandler on_line = [&](std::string_view line) {
    auto value = codec::parse(trim(line));
    if (!value) return false;
    const std::vector<ActionEvent> found = events::events_from_value(*value, counter);
    counter += found.size();
    for (const ActionEvent& event : found) {
      if (history && run_id) {
        auto appended = history->append_event_tracked(*run_id, identity, event);
        if (appended) {
          written.insert(event.index);
        } else if (appended.error().stage == EventAppendError::Stage::kIndex) {
          written.insert(event.index);
          fmt::print(stderr, "tessary: warning: could not index history event for `{}`: {}\n",
                     identity, appended.error().error.message());
        } else {
          fmt::print(stderr, "tessary: warning: could not write history event for `{}`: {}\n",
                     identity, appended.error().error.message());
        }
      }
      if (observer && observer(identity, event)) return true;
    }
    return false;
  };
  const Capture capture = run_job_streaming_supervised(job, turn, controls, on_line);
  return StreamedOne{result_of(plan, job, capture, nullptr, 1), std::move(written)};
}

void ControlledRun::bind(ControlMechanism mechanism, const HarnessSpec& spec,
                         std::string_view selector, std::string_view prompt) const {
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
  if (mechanism == ControlMechanism::kCodexAppServer && session && session->first == selector) {
    settings.resume_thread = session->second;
  }
  settings.deny_approvals = spec.declines_approvals(mode);
  settings.mode = mode;
  if (auto dialogue = Dialogue::make(mechanism, std::move(settings))) handle->bind(std::move(*dialogue));
}

void apply_dialogue_signals(RunResult& result, const ControlHandle& handle) {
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
    result.failure_kind = signals::match_failure(*refusal);
    if (result.failure_kind) result.failure_source = "stdout";
    result.error = fmt::format("harness `{}` refused the controlled turn: {}", result.harness,
                               *refusal);
    result = with_work_evidence(std::move(result));
  }
}

}  // namespace tessary
