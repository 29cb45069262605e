// A print that waits for a person, and the spending bound as a state: each
// is recorded once when it begins and once when it ends, and while it holds
// a look only records what it saw.
#include <fmt/format.h>

#include "halvora-core/supervisor.h"
#include "halvora-types/log.h"

namespace halvora {

namespace {

// "paused", or the printer's own word for a state it named itself.
std::string state_word(const PrinterState& state) {
  if (auto plain = state.plain_name()) return std::string(*plain);
  return state.text();
}

}  // namespace

std::optional<PrintWaitingPayload> Supervisor::waiting_for_person(const PrintId& print_id) {
  std::lock_guard lock(waits_mutex_);
  if (auto known = waits_.find(print_id); known != waits_.end()) return known->second;
  HistoryQuery query{.kinds = {*EventKind::from_str(PrintWaitingPayload::kKind),
                               *EventKind::from_str(PrintWaitEndedPayload::kKind)},
                     .limit = 1,
                     .print_id = print_id};
  auto last = stores_.event->history(query);
  // Unread, the print is taken to wait for nobody, and read again next time:
  // a look that may save a print goes on.
  if (!last) {
    log::warning("whether print {} waits for a person could not be read, so its looks go on: {}",
                 print_id.to_string(), last.error().message());
    return std::nullopt;
  }
  std::optional<PrintWaitingPayload> wait;
  if (!last->empty() && last->front().body.kind.name() == PrintWaitingPayload::kKind) {
    wait = PrintWaitingPayload::from_value(last->front().body.payload);
  }
  waits_.insert_or_assign(print_id, wait);
  return wait;
}

void Supervisor::begin_wait(const PrintId& print_id, const EventRecord& assessment_event,
                            const AgentAssessment& assessment) {
  // Known before the lock: the first read of the print's wait takes it.
  if (waiting_for_person(print_id)) return;
  auto job = read_job();
  if (!job || job->state.kind() != PrinterState::Kind::kPaused) return;
  PrintWaitingPayload wait{.since = assessment_event.received_at,
                           .assessment_event_id = assessment_event.id,
                           .summary = assessment.summary,
                           .confidence = assessment.confidence};
  auto body = EventBody::of(wait);
  if (!body) return;
  std::lock_guard lock(waits_mutex_);
  if (auto known = waits_.find(print_id); known != waits_.end() && known->second) return;
  if (auto appended = append_system_event(print_id, std::move(*body)); !appended) {
    log::warning("that print {} waits for a person could not be recorded, so its looks go on: {}",
                 print_id.to_string(), appended.error().message());
    return;
  }
  waits_.insert_or_assign(print_id, std::move(wait));
}

void Supervisor::end_wait(const PrintId& print_id, PrintWaitEndedPayload ending) {
  if (!waiting_for_person(print_id)) return;
  std::lock_guard lock(waits_mutex_);
  auto known = waits_.find(print_id);
  if (known == waits_.end() || !known->second) return;
  ending.since = known->second->since;
  const std::int64_t waited = clock_->now().unix_seconds() - ending.since.unix_seconds();
  ending.waited_s = waited > 0 ? static_cast<std::uint64_t>(waited) : 0;
  auto body = EventBody::of(ending);
  if (!body) return;
  if (auto appended = append_system_event(print_id, std::move(*body)); !appended) {
    // Still waiting on the record: the next answer ends it, or a restart reads it so.
    log::warning("the end of print {}'s wait for a person could not be recorded: {}",
                 print_id.to_string(), appended.error().message());
    return;
  }
  known->second.reset();
}

bool Supervisor::look_held_back(const PrintId& print_id, const PrinterResult<JobSnapshot>& job) {
  if (waiting_for_person(print_id)) {
    // A printer that cannot be read says nothing about the wait.
    if (!job || job->state.kind() == PrinterState::Kind::kPaused) return true;
    end_wait(print_id, PrintWaitEndedPayload{.cause = WaitEndCause::kPrinter,
                                             .job_state = state_word(job->state)});
  }
  return spending_bound_holds().has_value();
}

std::optional<std::string> Supervisor::spending_bound_holds() {
  const SpendingBound& bound = config_.spending;
  if (!bound.set()) return std::nullopt;
  const Timestamp now = clock_->now();
  auto spent = stores_.timeline->turn_spending(now.plus_seconds(-24 * 60 * 60).value_or(now));
  // Unread, the spending stops nothing: a turn that may save a print goes on.
  if (!spent) {
    log::warning("the spending of the last 24 hours' supervision turns could not be read, so the "
                 "turn goes on unbounded: {}",
                 spent.error().message());
    return std::nullopt;
  }
  auto reached = bound.reached_by(*spent);

  std::lock_guard lock(bound_mutex_);
  if (!bound_reached_) {
    TimelineQuery query{.kinds = {*EventKind::from_str(SpendingBoundReachedPayload::kKind),
                                  *EventKind::from_str(SpendingBoundFreedPayload::kKind)},
                        .limit = 1};
    auto last = stores_.timeline->timeline(query);
    if (!last) return reached;  // the change is recorded by a later check
    bound_reached_ = !last->empty() &&
                     last->front().body.kind.name() == SpendingBoundReachedPayload::kKind;
  }
  if (reached.has_value() == *bound_reached_) return reached;
  const SpendingBoundFigures figures{*spent, bound};
  auto body = reached ? EventBody::of(SpendingBoundReachedPayload{figures, *reached})
                      : EventBody::of(SpendingBoundFreedPayload{figures});
  if (!body) return reached;
  // Printer-wide: the bound concerns every print alike.
  if (auto recorded = append_printer_event(std::move(*body), now); !recorded) {
    log::warning("that the spending bound {} could not be recorded: {}",
                 reached ? "was reached" : "frees turns again", recorded.error().message());
    return reached;
  }
  if (reached) {
    log::notice("the spending bound holds: periodic looks are recorded and start no turn until "
                "it frees; {}",
                *reached);
  } else {
    log::notice("the spending bound frees supervision turns again");
  }
  bound_reached_ = reached.has_value();
  return reached;
}

void Supervisor::hold_back(const PrintId& print_id, const Arrival& arrival,
                           const std::vector<Arrival>& further, const std::string& why) {
  const auto held = [&](const Arrival& one) {
    // A look the bound holds back is only its observation, already recorded.
    if (trigger_of(one.event.body.kind) == kLookTrigger) return;
    log::warning("a failure alert about print {} was not supervised: {}", print_id.to_string(),
                 why);
    auto body = EventBody::of(AlertNotSupervisedPayload{one.event.id, why});
    if (!body) return;
    if (auto appended = append_system_event(print_id, std::move(*body)); !appended) {
      log::warning("that alert {} was not supervised could not be recorded: {}",
                   one.event.id.to_string(), appended.error().message());
    }
  };
  held(arrival);
  for (const Arrival& other : further) held(other);
}

}  // namespace halvora
