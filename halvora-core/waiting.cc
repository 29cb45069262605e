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

void Supervisor::note_agent_pause(const PrintId& print_id, Timestamp at) {
  std::lock_guard lock(waits_mutex_);
  agent_pauses_.insert_or_assign(print_id, at);
}

void Supervisor::forget_agent_pause(const PrintId& print_id) {
  std::lock_guard lock(waits_mutex_);
  agent_pauses_.erase(print_id);
}

void Supervisor::begin_wait(const PrintId& print_id, const EventRecord& assessment_event,
                            const AgentAssessment& assessment, Timestamp turn_started) {
  // Known before the lock: the first read of the print's wait takes it.
  if (waiting_for_person(print_id)) return;
  bool paused_by_turn = false;
  {
    std::lock_guard lock(waits_mutex_);
    auto paused = agent_pauses_.find(print_id);
    paused_by_turn = paused != agent_pauses_.end() && paused->second >= turn_started;
  }
  // A printer takes as long as its buffered moves and pause script need to
  // report the pause: the agent's carried-out pause is enough to wait on, so
  // long as the job is not seen past it.
  auto job = read_job();
  const bool paused = job && job->state.kind() == PrinterState::Kind::kPaused;
  const bool on_its_way =
      paused_by_turn && (!job || job->state.kind() == PrinterState::Kind::kPrinting);
  if (!paused && !on_its_way) return;
  record_wait(print_id,
              PrintWaitingPayload{.since = assessment_event.received_at,
                                  .assessment_event_id = assessment_event.id,
                                  .summary = assessment.summary,
                                  .confidence = assessment.confidence},
              paused);
}

void Supervisor::record_wait(const PrintId& print_id, PrintWaitingPayload wait, bool pause_seen) {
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
  if (pause_seen) {
    pause_unseen_.erase(print_id);
  } else {
    pause_unseen_.insert(print_id);
  }
}

bool Supervisor::begin_missed_wait(const PrintId& print_id) {
  HistoryQuery latest{.kinds = {*EventKind::from_str(AgentAssessmentPayload::kKind)},
                      .limit = 1,
                      .print_id = print_id};
  auto assessed = stores_.event->history(latest);
  if (!assessed || assessed->empty()) return false;
  const EventRecord& event = assessed->front();
  const codec::Value* written = event.body.payload.find("assessment");
  if (!written) return false;
  auto assessment = codec::from_value(*written, &AgentAssessment::read);
  if (!assessment || !assessment->escalating) return false;

  // Answered already: by a person's resume or cancel that the printer carried
  // out (a refused one leaves the print as it was, and a look, a pause, an
  // adjustment or an acknowledgement answers nothing), or by a wait it had
  // and that ended.
  HistoryQuery since{.kinds = {*EventKind::from_str(ActionRequestedPayload::kKind),
                               *EventKind::from_str(ActionExecutedPayload::kKind),
                               *EventKind::from_str(PrintWaitingPayload::kKind),
                               *EventKind::from_str(PrintWaitEndedPayload::kKind)},
                     .print_id = print_id,
                     .after = event.id};
  auto later = stores_.event->history(since);
  if (!later) return false;
  std::vector<ActionId> persons;
  std::vector<ActionId> executed;
  for (const EventRecord& one : *later) {
    const std::string_view kind = one.body.kind.name();
    if (kind == ActionExecutedPayload::kKind) {
      if (auto carried = one.payload_as<ActionExecutedPayload>(); carried && *carried) {
        executed.push_back((*carried)->action_id);
      }
      continue;
    }
    if (kind != ActionRequestedPayload::kKind) return false;
    auto requested = one.payload_as<ActionRequestedPayload>();
    if (!requested || !*requested) continue;
    if ((*requested)->actor.actor_class() == ActorClass::kOperator &&
        actions::answers_a_wait((*requested)->action.kind())) {
      persons.push_back((*requested)->action_id);
    }
  }
  for (const ActionId& id : persons) {
    if (std::ranges::find(executed, id) != executed.end()) return false;
  }
  record_wait(print_id,
              PrintWaitingPayload{.since = event.received_at,
                                  .assessment_event_id = event.id,
                                  .summary = assessment->summary,
                                  .confidence = assessment->confidence},
              true);
  return waiting_for_person(print_id).has_value();
}

void Supervisor::end_wait(const PrintId& print_id, PrintWaitEndedPayload ending) {
  if (!waiting_for_person(print_id)) return;
  std::lock_guard lock(waits_mutex_);
  auto known = waits_.find(print_id);
  if (known == waits_.end() || !known->second) return;
  ending.since = known->second->since;
  const std::int64_t waited = clock_->now().unix_seconds() - ending.since.unix_seconds();
  ending.waited_s = waited > 0 ? static_cast<std::uint64_t>(waited) : 0;
  if (ending.cause == WaitEndCause::kPrinter && !ending.reason) {
    const std::string state = ending.job_state.value_or("none");
    const std::string reports = state == "none" ? std::string("the printer reports no job")
                                                : fmt::format("the printer reports the job {}", state);
    if (!pause_unseen_.contains(print_id)) {
      ending.reason = reports;
    } else if (state == "printing") {
      ending.reason = "the pause never completed: the printer went on printing";
    } else {
      ending.reason = "the pause never completed: " + reports;
    }
  }
  auto body = EventBody::of(ending);
  if (!body) return;
  if (auto appended = append_system_event(print_id, std::move(*body)); !appended) {
    // Still waiting on the record: the next answer ends it, or a restart reads it so.
    log::warning("the end of print {}'s wait for a person could not be recorded: {}",
                 print_id.to_string(), appended.error().message());
    return;
  }
  known->second.reset();
  pause_unseen_.erase(print_id);
}

bool Supervisor::look_held_back(const PrintId& print_id, const PrinterResult<JobSnapshot>& job) {
  const bool paused = job && job->state.kind() == PrinterState::Kind::kPaused;
  if (waiting_for_person(print_id)) {
    // A printer that cannot be read says nothing about the wait.
    if (!job) return true;
    if (paused) {
      std::lock_guard lock(waits_mutex_);
      pause_unseen_.erase(print_id);
      return true;
    }
    end_wait(print_id, PrintWaitEndedPayload{.cause = WaitEndCause::kPrinter,
                                             .job_state = state_word(job->state)});
  } else if (paused && begin_missed_wait(print_id)) {
    return true;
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
