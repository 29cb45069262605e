// The steps of the action road that only a start takes: the wait for the
// file's analysis, which print the start acts on, the manifest and the start
// record. The start check itself is the preflight's.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "halvora-types/log.h"
#include "halvora-core/supervisor.h"

namespace halvora {
namespace {

// Between two reads of a file's facts while a start waits for its analysis.
constexpr std::chrono::milliseconds kAnalysisPoll{250};

}  // namespace

CoreResult<void> Supervisor::await_analysis(const PrintAction::StartPrint& start) {
  const SpoolPolicy& policy = config_.spools;
  // A start the policy will refuse anyway is not kept waiting.
  if (!may_request(config_.permissions, start.actor.actor_class(), ActionKind::kStartPrint)) {
    return {};
  }
  if (policy.preflight == PreflightMode::kOff || policy.analysis_wait_seconds == 0) return {};
  auto spools = stores_.filament->loaded_spools();
  if (!spools) return core_error(spools);
  if (spools->empty()) return {};

  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto deadline = static_cast<std::int64_t>(std::min(policy.analysis_wait_seconds, kLargest));
  const Timestamp began = clock_->now();
  for (;;) {
    // The server's stop does not wait for an analysis.
    if (turns_stopped()) return std::unexpected(CoreError(CoreError::Stopping{}));
    // An unreadable file is one not analysed yet; the preflight judges it.
    // A printer nobody can read will not analyse it either: the start ends
    // at once with the printer's own sentence.
    auto facts = read_file_facts(start.file_name);
    if (!facts && facts.error().unanswered()) return std::unexpected(CoreError(facts.error()));
    if (facts && facts->filament) return {};
    if (clock::seconds_between(began, clock_->now()) >= deadline) return {};
    // The wait is real time; the deadline above is the core clock's.
    std::this_thread::sleep_for(kAnalysisPoll);
  }
}

CoreResult<std::optional<PrintId>> Supervisor::print_to_start(const PrintId& named,
                                                              const PrintAction::StartPrint&) {
  auto observed = observe_job();
  if (observed) {
    auto settled = settle_open_prints(*observed);
    if (!settled) return std::unexpected(settled.error());
  }
  auto open = stores_.print->open_prints();
  if (!open) return core_error(open);
  if (open->empty()) return std::nullopt;
  // The start is decided on the open print it names, whose timeline then
  // holds its refusal; an id of no open print would name nothing to act on.
  if (std::ranges::any_of(*open, [&](const PrintRecord& p) { return p.id == named; })) return named;
  const PrintRecord& still = open->front();
  const bool its_job = observed && observed->job.file_name && still.file_name == observed->job.file_name;
  const std::string state = its_job ? state_word(observed->job.state, observed->job.state_text)
                                    : state_word(still.state, std::nullopt);
  return std::unexpected(CoreError(CoreError::PrintStillOpen{still.id, state}));
}

CoreResult<void> Supervisor::attach_manifest(const PrintId& print_id,
                                             const PrintAction::StartPrint& start) {
  const auto bounds = effective_bounds(config_.bounds, &start.manifest);
  if (auto put = stores_.print->put_manifest(print_id, start.manifest); !put) return core_error(put);
  for (const auto& narrowing : bounds.narrowings) {
    if (auto noted = stores_.print->record_narrowing(print_id, narrowing); !noted) {
      return core_error(noted);
    }
  }
  return {};
}

CoreResult<void> Supervisor::follow_the_start(const PrintId& print_id,
                                              const PrintAction::StartPrint& start,
                                              const Preflight& preflight,
                                              const ActionId& action_id) {
  note_seen_running(print_id);
  auto started = print_started_of(print_id);
  if (!started) return std::unexpected(started.error());
  if (*started) return {};
  return record_print_started(print_id, start.file_name.text(), preflight, action_id);
}

CoreResult<std::optional<PrintStartedPayload>> Supervisor::print_started_of(
    const PrintId& print_id) {
  HistoryQuery query{.kinds = {payload_kind<PrintStartedPayload>()}, .limit = 1, .print_id = print_id};
  auto events = stores_.event->history(query);
  if (!events) return core_error(events);
  if (events->empty()) return std::nullopt;
  auto payload = events->front().payload_as<PrintStartedPayload>();
  if (!payload) return std::unexpected(CoreError(WriteError{payload.error().text()}));
  return std::move(*payload);
}

CoreResult<void> Supervisor::record_print_started(const PrintId& print_id,
                                                  std::optional<std::string> file,
                                                  std::optional<Preflight> preflight,
                                                  std::optional<ActionId> started_by) {
  auto spools = stores_.filament->loaded_spools();
  if (!spools) return core_error(spools);
  PrintStartedPayload payload{.file_name = std::move(file),
                              .started_by = started_by,
                              .loaded = {},
                              .preflight = std::move(preflight)};
  for (const auto& spool : *spools) {
    if (spool.loaded_on_tool) payload.loaded.push_back({*spool.loaded_on_tool, spool.id});
  }
  auto body = EventBody::of(payload);
  if (!body) return std::unexpected(CoreError(body.error()));
  auto appended = append_system_event(print_id, std::move(*body));
  if (!appended) return std::unexpected(appended.error());
  return {};
}

void Supervisor::keep_position(const PrintRecord& record, const JobSnapshot& job, Timestamp at) {
  // The position is the filament ledger's; losing it must not stop what asked for it.
  if (auto kept = record_position_from(record, job, at); !kept) {
    log::warning("the file position of print {} could not be kept: {}", record.id.to_string(),
                 kept.error().message());
  }
}

CoreResult<std::optional<FilePosition>> Supervisor::record_position_from(const PrintRecord& record,
                                                                         const JobSnapshot& job,
                                                                         Timestamp now) {
  auto position = accounting::position_from(job, record, now);
  if (!position) return std::nullopt;
  if (auto kept = stores_.filament->record_file_position(record.id, *position); !kept) {
    return core_error(kept);
  }
  return position;
}

}  // namespace halvora
