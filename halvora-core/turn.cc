// A print's supervision loop: one turn of the agent at a time, under the
// print's turn lock, then the next arrivals or the close-out.
#include "halvora-core/supervisor.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "halvora-types/log.h"

namespace halvora {
namespace {

// "pausing" for a printer on its way, as it says; else the state's name.
std::optional<std::string> printer_state_word(const PrinterSnapshot& printer) {
  if (auto passing = passing_word(printer.connection, printer.state_text)) return std::string(*passing);
  return events::state_name(printer.connection);
}

}  // namespace

// Runs one turn and says how it ended: Skip when the print gets no turn, Ended when the printer
// already shows an ended state, else Continue. The flag beside it tells run_supervision whether a
// detector's pause may be resumed. Ended does not close the print here; the turn still runs, and
// run_supervision closes the print afterwards. An error comes back when a store, the context or a
// close-out fails, while a failed agent run is recorded and returned as an ordinary end with the
// flag false.
CoreResult<TurnEnd> Supervisor::supervise(const PrintRecord& pending, const Arrival& arrival,
                                          const std::vector<Arrival>& further,
                                          std::size_t left_out) {
  auto print_turn = print_turns_.acquire(pending.id);
  // The caller's copy may be older than the wait for the lock, so the record is read again under
  // it. A print that is missing or was ended meanwhile is skipped.
  auto stored = stores_.print->print(pending.id);
  if (!stored) return core_error(stored);
  if (!*stored || (*stored)->ended_at) return TurnEnd{TurnEnd::Skip{}};

  auto context = gather_context(**stored, arrival.event.id);
  if (!context) return std::unexpected(context.error());
  // Gathering the context brings a newer copy of the print, which may have ended since the read
  // above.
  if (context->print.ended_at) return TurnEnd{TurnEnd::Skip{}};
  // The reading could not end this print, whose lock this turn holds: a print
  // the printer's job no longer stands for is ended here, and gets no turn.
  if (context->job) {
    const ObservedJob observed{*context->job, clock_->now()};
    if (auto ending = listing::ending_of(context->print, observed)) {
      // close_out_print does not take the print's lock itself; this turn already holds it, and
      // taking it again would wait for itself. The observed job is passed only when the ending
      // says it belongs with it.
      auto closed = close_out_print(ending->state, ending->reason, pending.id,
                                    ending->with_job ? &observed : nullptr);
      if (!closed) return std::unexpected(closed.error());
      return TurnEnd{TurnEnd::Skip{}};
    }
    // On its way to its end: nothing an agent does could change that.
    if (context->job->state.kind() == PrinterState::Kind::kCancelling) return TurnEnd{TurnEnd::Skip{}};
  }
  // Copied out now, because the context is moved away before the turn runs.
  std::optional<PrinterState> ended;
  if (context->printer && events::shows_ended(context->printer->connection)) ended = context->printer->connection;

  TurnSituation situation{
      .printer_state = context->printer ? printer_state_word(*context->printer) : std::nullopt,
      .detector_warned = arrival.detector_verdict
                             ? std::optional(arrival.detector_verdict->warning)
                             : std::nullopt,
      .detector_paused_the_print = arrival.detector_verdict
                                       ? std::optional(arrival.detector_verdict->paused)
                                       : std::nullopt,
      .arrived_while_busy = events_of(further),
      .arrivals_left_out = left_out};
  TurnRequest request{.print_id = pending.id,
                      .event = arrival.event,
                      .situation = std::move(situation),
                      .image_path = arrival.event.image ? image_path(*arrival.event.image)
                                                        : std::nullopt,
                      .context_command = config_.context_command_for(pending.id)};

  // Settled before the refusal and spending checks, so that an ended print is still closed out by
  // the loop when no turn could be run for it.
  const auto turn_end = ended ? TurnEnd{TurnEnd::Ended{*ended}} : TurnEnd{TurnEnd::Continue{}};
  // One arrival that is not a look makes the whole turn count as one for an alert. With a look as
  // the newest arrival and an alert among the further ones, the spending bound is judged as for an
  // alert.
  bool for_an_alert = trigger_of(arrival.event.body.kind) != kLookTrigger;
  for (const Arrival& other : further) {
    for_an_alert = for_an_alert || trigger_of(other.event.body.kind) != kLookTrigger;
  }
  if (auto why = supervisor_port_->refusal()) {
    print_turn.release();
    decline_for(pending.id, arrival, further, fmt::format("this event was not supervised: {}", *why));
    return TurnEnd{turn_end.end, false};
  }
  bool past_the_bound = false;
  // Sets past_the_bound only when the turn goes ahead although the bound is reached; the flag then
  // goes on record with the start.
  if (auto why = spending_stops_turn(for_an_alert, &past_the_bound)) {
    print_turn.release();
    hold_back(pending.id, arrival, further, *why);
    return TurnEnd{turn_end.end, false};
  }

  const TurnTool tool = supervisor_port_->turn_tool();
  const TurnStartedPayload started{.trigger_event_id = arrival.event.id,
                                   .trigger = trigger_of(arrival.event.body.kind),
                                   .tool = tool.tool,
                                   .model = tool.model,
                                   .started_at = clock_->now(),
                                   .past_the_bound = past_the_bound};
  // Written before the run, so that a turn cut short leaves a start that close_interrupted_turn
  // can find by its trigger event.
  record_turn_event(pending.id, started);

  // A placeholder: the run or the catch below replaces it.
  SupervisorResult<TurnOutcome> outcome = std::unexpected(SupervisorError{});
  {
    // However the run ends, the access is revoked and the context let go
    // before the print's lock.
    struct Held {
      Supervisor& self;
      PrintId print_id;
      // Declared before the turn's access, so on an unwind it is destroyed after it: first the
      // access is revoked, then the context is dropped.
      ~Held() { self.drop_context(print_id); }
    } held{*this, pending.id};
    hold_context(pending.id, std::move(*context));
    auto turn = open_turn(pending.id);
    try {
      outcome = supervisor_port_->run_turn(std::move(request), turn.access());
    } catch (const std::exception& e) {
      // An exception from the port becomes an ordinary turn failure, so the end is still recorded
      // and the loop goes on with later arrivals.
      outcome = std::unexpected(SupervisorError{SupervisorError::Unavailable{e.what()}});
    }
    std::move(turn).revoke();
  }
  print_turn.release();

  // From here on the print's lock is free, so the records and the listener's call do not hold up
  // others that wait for it.
  record_turn_event(pending.id, turn_ended_of(started, outcome));
  // The turn's spending is on record: a bound it crossed is told now, not
  // at the next look.
  (void)spending_bound_holds();
  if (!outcome) {
    if (outcome.error().key_refused) {
      // The whole failure is a long line; this one fits `systemctl status`.
      log::warning("the agent's key was refused; see the print's page (print {})", pending.id.to_string());
    }
    record_port_failure(pending.id, arrival.event.id, PortFailureSite::kSupervisionTurn,
                        outcome.error().message(), outcome.error().tool_words);
    // The listener hears of a failed turn only when the key was refused; other failures are just
    // recorded.
    if (outcome.error().key_refused) tell_turn_ended(pending.id, true);
    return TurnEnd{turn_end.end, false};
  }
  tell_turn_ended(pending.id, false);
  // Kept to a bound here, once: whatever the agent wrote, what reads the
  // record later reads at most that.
  outcome->assessment = bounded(std::move(outcome->assessment));
  // A new session is announced before it is stored and before its first assessment, so the print's
  // events show the opening first. If that event cannot be written, the session is not stored
  // either.
  if (!outcome->continued) {
    auto body = EventBody::of(SupervisionSessionOpenedPayload{outcome->session.session_name,
                                                              outcome->session.harness_identity});
    if (!body) return std::unexpected(CoreError(body.error()));
    if (auto appended = append_system_event(pending.id, std::move(*body)); !appended) {
      return std::unexpected(appended.error());
    }
  }
  if (auto put = stores_.session->put_session(outcome->session); !put) return core_error(put);
  auto body = EventBody::of(
      AgentAssessmentPayload{outcome->session.session_name, outcome->assessment});
  if (!body) return std::unexpected(CoreError(body.error()));
  auto assessed = append_system_event(pending.id, std::move(*body));
  if (!assessed) return std::unexpected(assessed.error());
  // The wait refers to the assessment's own event, which is why it begins only after that event is
  // appended.
  if (outcome->assessment.escalating) {
    begin_wait(pending.id, *assessed, outcome->assessment, started.started_at);
  }
  // Escalating wins over should_continue: an agent that says both leaves the detector's pause in
  // place.
  const bool carry_on = outcome->assessment.should_continue && !outcome->assessment.escalating;
  return TurnEnd{turn_end.end, carry_on};
}

// Runs turns for one print until its inbox is empty, the print is skipped or ended, turns are
// stopped, or an error occurs. The print is claimed throughout, so arrivals during a turn queue up
// in the inbox. After each turn the newest queued arrival becomes the next trigger and the rest go
// along as further ones.
CoreResult<void> Supervisor::run_supervision(PendingTurn pending) {
  Arrival arrival = std::move(pending.arrival);
  std::vector<Arrival> further = std::move(pending.further);
  std::vector<EventId> left_out = std::move(pending.left_out);
  const PrintId print_id = pending.print.id;
  // However the loop is left, an exception included, the print is not left
  // claimed: no later alert would supervise it.
  struct Claim {
    Inboxes& inboxes;
    const PrintId& print_id;
    bool held = true;
    void release() {
      // The exchange makes a second call do nothing, so an early release and the destructor do not
      // both give the claim back.
      if (std::exchange(held, false)) inboxes.release(print_id);
    }
    ~Claim() { release(); }
  } claim{inboxes_, print_id};
  for (;;) {
    // Checked before each turn, the first included: a turn already running is not cut short here,
    // but no other one starts.
    if (turns_stopped()) {
      claim.held = false;  // released once the queue is declined
      decline_arrivals(print_id, arrival, further, left_out, std::string(kTurnsStopped));
      return {};
    }
    auto end = supervise(pending.print, arrival, further, left_out.size());
    // No turn took place, so there is no judgement to follow: the detector's pause is forgotten,
    // neither resumed nor withdrawn.
    if (end && std::holds_alternative<TurnEnd::Skip>(end->end)) {
      claim.release();
      forget_detector_pause(print_id);
      return {};
    }
    // Done before the error is returned, so a turn that failed also withdraws the detector's
    // resume.
    follow_the_turn(print_id, end ? end->agent_may_resume : false);
    if (!end) return std::unexpected(end.error());
    if (const auto* ended = std::get_if<TurnEnd::Ended>(&end->end)) {
      // The claim goes first, then the print's lock is taken afresh, since supervise let go of it.
      // Another thread may close the print in between; close_out_print then finds it ended and
      // returns false, which is fine here.
      claim.release();
      auto print_turn = print_turns_.acquire(print_id);
      auto closed = close_out_print(ended->state, std::nullopt, print_id, nullptr);
      if (!closed) return std::unexpected(closed.error());
      return {};
    }
    // What was queued during a turn that began a wait is as if it came
    // during the wait: recorded, and no turn, unless a failure alert among
    // it ends the wait.
    const auto ends_the_wait = [&](const Backlog& backlog) {
      // Searched from the newest back, so with two alerts queued the later one is named as the
      // cause. An arrival with a detector verdict counts as an alert whatever its trigger.
      for (auto it = backlog.arrivals.rbegin(); it != backlog.arrivals.rend(); ++it) {
        if (!it->detector_verdict && trigger_of(it->event.body.kind) != kAlertTrigger) continue;
        end_wait(print_id, PrintWaitEndedPayload{.cause = WaitEndCause::kFailureAlert,
                                                 .alert_event_id = it->event.id});
        return true;
      }
      return false;
    };
    auto next = inboxes_.next_or_release(print_id);
    // A backlog without an alert is dropped here and the inbox is asked again, until an alert ends
    // the wait, the wait is over or the queue is empty.
    while (next && waiting_for_person(print_id) && !ends_the_wait(*next)) {
      next = inboxes_.next_or_release(print_id);
    }
    if (!next) {
      claim.held = false;  // released with the empty queue
      return {};
    }
    // Takes the newest out of the backlog, so it must come before the rest is moved into further.
    arrival = next->take_newest();
    further = std::move(next->arrivals);
    left_out = std::move(next->left_out);
  }
}

void Supervisor::release_turn(const PrintId& print_id) { inboxes_.release(print_id); }

// For a pending turn that will not be run: its own arrivals and those queued behind it are
// declined, and the print's claim is released.
void Supervisor::decline_turn(PendingTurn pending, const std::string& why) {
  decline_arrivals(pending.print.id, pending.arrival, pending.further, pending.left_out, why);
}

void Supervisor::decline_arrivals(const PrintId& print_id, const Arrival& arrival,
                                  const std::vector<Arrival>& further,
                                  const std::vector<EventId>& left_out, const std::string& why) {
  const auto decline = [&](const EventId& event_id) {
    record_port_failure(print_id, event_id, PortFailureSite::kSupervisionTurn, why);
  };
  // The left-out ones first: they arrived before the rest.
  for (const EventId& event_id : left_out) decline(event_id);
  decline(arrival.event.id);
  for (const Arrival& other : further) decline(other.event.id);
  // Each pass takes what was queued meanwhile, and the pass that finds nothing releases the claim.
  // No arrival can fall between the last decline and the release.
  while (auto queued = inboxes_.next_or_release(print_id)) {
    for (const EventId& event_id : queued->left_out) decline(event_id);
    for (const Arrival& other : queued->arrivals) decline(other.event.id);
  }
}

// Unlike decline_arrivals this leaves the inbox and the claim alone; it only records the failure
// for the arrivals it is given.
void Supervisor::decline_returned(const PrintId& print_id, const std::vector<Arrival>& arrivals) {
  for (const Arrival& arrival : arrivals) {
    record_port_failure(print_id, arrival.event.id, PortFailureSite::kSupervisionTurn,
                        std::string(kTurnsStopped));
  }
}

void Supervisor::listen_to_turns(TurnListener listener) {
  std::lock_guard lock(turn_listener_mutex_);
  turn_listener_ = std::move(listener);
}

void Supervisor::tell_turn_ended(const PrintId& print_id, bool key_refused) {
  TurnListener listener;
  {
    std::lock_guard lock(turn_listener_mutex_);
    // Copied under the mutex and called outside it, so a listener may call listen_to_turns without
    // a deadlock. A listener that is just being replaced may therefore still get one last call.
    listener = turn_listener_;
  }
  if (listener) listener(print_id, key_refused);
}

void Supervisor::stop_turns() {
  // The flag is set before the waits are ended, so a thread that comes out of one already finds
  // turns stopped.
  turns_stopped_.store(true);
  inboxes_.end_waits();
}

void Supervisor::follow_the_turn(const PrintId& print_id, bool agent_may_resume) {
  // No resume against the agent's judgement: a turn that failed, or whose
  // agent would stop or escalate, leaves the detector's pause in place.
  if (!agent_may_resume) {
    withdraw_detector_resume(print_id,
                             "the supervising agent's turn did not let the print carry on");
    return;
  }
  // Without such a pause there is nothing to resume, even though the agent would carry on.
  if (auto pause = take_adjusted_detector_pause(print_id)) {
    resume_detector_pause(print_id, std::move(*pause));
  }
}

// Ends a print in the stores and returns true, or false when it is missing or already ended, which
// makes a second call harmless. Both callers in the supervision loop hold the print's turn lock.
// An error stops the steps where they are, and what was done before it stays done.
CoreResult<bool> Supervisor::close_out_print(const PrinterState& state,
                                             const std::optional<std::string>& given_reason,
                                             const PrintId& print_id, const ObservedJob* observed) {
  auto stored = stores_.print->print(print_id);
  if (!stored) return core_error(stored);
  if (!*stored || (*stored)->ended_at) return false;
  forget_detector_pause(print_id);
  forget_agent_pause(print_id);
  end_wait(print_id, PrintWaitEndedPayload{.cause = WaitEndCause::kPrinter,
                                           .job_state = std::string(state.plain_name().value_or(state.text()))});
  if (auto expired = expire_all_active(print_id); !expired) return std::unexpected(expired.error());
  // Filament is settled before the print is marked ended: if settling fails, the record stays open
  // and a later close-out can try again. The reverse order would leave an ended print that the
  // check at the top skips.
  auto outcome = settle_filament(**stored, state, given_reason, observed);
  if (!outcome) return std::unexpected(outcome.error());
  // A reason given by the caller wins; otherwise it is worded from the filament outcome and the
  // state, which is why it comes after settling.
  const std::string reason = given_reason.value_or(listing::ended_reason(*outcome, state));
  if (auto ended = stores_.print->end_print(print_id, state, clock_->now(), reason); !ended) {
    return core_error(ended);
  }
  (void)supervisor_port_->close_session(print_id, reason);
  auto session = stores_.session->session(print_id);
  if (!session) return core_error(session);
  // A print without a stored session is closed all the same, only without a session-closed event.
  if (!*session) return true;
  auto body = EventBody::of(SupervisionSessionClosedPayload{(*session)->session_name, reason});
  if (!body) return std::unexpected(CoreError(body.error()));
  if (auto appended = append_system_event(print_id, std::move(*body)); !appended) {
    return std::unexpected(appended.error());
  }
  return true;
}

TurnEndedPayload Supervisor::turn_ended_of(const TurnStartedPayload& started,
                                           const SupervisorResult<TurnOutcome>& outcome) {
  const Timestamp now = clock_->now();
  if (outcome) {
    TurnEndedPayload ended = TurnEndedPayload::of(started, now, TurnEnding::kAnswered, std::nullopt);
    with_spend(ended, outcome->spent);
    return ended;
  }
  const SupervisorError& error = outcome.error();
  TurnEnding ending = TurnEnding::kFailed;
  // Checked before the stop flag: a turn that ran too long is recorded as bounded even if turns
  // were stopped in the meantime.
  if (std::holds_alternative<SupervisorError::TooLong>(error.cause)) {
    ending = TurnEnding::kBounded;
  } else if (turns_stopped()) {
    ending = TurnEnding::kStopped;
  }
  TurnEndedPayload ended = TurnEndedPayload::of(started, now, ending, error.message());
  if (error.key_refused && !error.advice.empty()) ended.advice = error.advice;
  with_spend(ended, error.spent);
  return ended;
}

void Supervisor::with_spend(TurnEndedPayload& ended, const TurnSpend& spent) {
  // The model is replaced only when the spending names one, so the one already in the payload is
  // otherwise kept. Empty usage is left out as well.
  if (spent.model) ended.model = spent.model;
  ended.session_id = spent.session_id;
  if (spent.usage && !spent.usage->empty()) ended.usage = spent.usage;
}

// Returns why the turn must not run, or none when it may. With the bound reached, a look is always
// stopped, while an alert goes ahead if alerts_past_the_bound is set. If it is not, the reason
// also names that setting, so the reader sees what held the alert back.
std::optional<std::string> Supervisor::spending_stops_turn(bool for_an_alert,
                                                           bool* past_the_bound) {
  auto reached = spending_bound_holds();
  if (!reached) return std::nullopt;
  if (for_an_alert && config_.spending.alerts_past_the_bound) {
    if (past_the_bound) *past_the_bound = true;
    return std::nullopt;
  }
  if (for_an_alert) {
    return *reached + ", and `supervisor.alerts_past_the_bound` is false";
  }
  return reached;
}

// Covers only the arrivals of this turn; what is queued in the inbox is left for the loop.
void Supervisor::decline_for(const PrintId& print_id, const Arrival& arrival,
                             const std::vector<Arrival>& further, const std::string& why) {
  record_port_failure(print_id, arrival.event.id, PortFailureSite::kSupervisionTurn, why);
  for (const Arrival& other : further) {
    record_port_failure(print_id, other.event.id, PortFailureSite::kSupervisionTurn, why);
  }
}

// Writes the missing end of a turn that was cut off. The start is looked for by its trigger event
// among at most 20 recorded starts of this print.
void Supervisor::close_interrupted_turn(const PrintId& print_id, const EventId& event_id,
                                        Timestamp began_at, std::string cause) {
  HistoryQuery query{.kinds = {*EventKind::from_str(TurnStartedPayload::kKind)},
                     .limit = 20,
                     .print_id = print_id};
  std::optional<TurnStartedPayload> started;
  // A history that cannot be read is treated like a start that was not found.
  if (auto recent = stores_.event->history(query)) {
    for (const EventRecord& event : *recent) {
      auto read = event.payload_as<TurnStartedPayload>();
      if (read && *read && (*read)->trigger_event_id == event_id) {
        started = std::move(**read);
        break;
      }
    }
  }
  // The start could not be recorded: the end says what the ledger knew.
  if (!started) {
    // Stands in for the start: the trigger is unknown, and the tool and model are those of the
    // port now, which may differ from the ones that ran.
    const TurnTool tool = supervisor_port_->turn_tool();
    started = TurnStartedPayload{.trigger_event_id = event_id,
                                 .trigger = "unknown",
                                 .tool = tool.tool,
                                 .model = tool.model,
                                 .started_at = began_at};
  }
  // Its end is unknown: the server was not there to see it.
  record_turn_event(print_id, TurnEndedPayload::of(*started, std::nullopt,
                                                   TurnEnding::kInterrupted, std::move(cause)));
}

// A turn's record is best effort: a failure to append is logged and a body that cannot be built is
// dropped, so neither stops the turn.
template <class P>
void Supervisor::record_turn_event(const PrintId& print_id, const P& payload) {
  auto body = EventBody::of(payload);
  if (!body) return;
  if (auto appended = append_system_event(print_id, std::move(*body)); !appended) {
    log::warning("the record of a supervision turn of print {} could not be written: {}",
                 print_id.to_string(), appended.error().message());
  }
}

// The template is defined in this source file, so these two instantiations are what callers
// elsewhere link to. Another payload type used from outside needs its own line here.
template void Supervisor::record_turn_event(const PrintId&, const TurnStartedPayload&);
template void Supervisor::record_turn_event(const PrintId&, const TurnEndedPayload&);

}  // namespace halvora
