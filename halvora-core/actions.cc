#include "halvora-types/log.h"
#include "halvora-core/actions.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "halvora-core/decision.h"
#include "halvora-core/overloaded.h"
#include "halvora-core/supervisor.h"

namespace halvora {
namespace {

// The kind of the failure alerts an acknowledgement names.
constexpr std::string_view kFailureAlertKind = "obico_failure_alert";

// The one printer call an accepted action stands for; an acknowledgement
// needs none.
PrinterResult<void> command(PrinterPort& printer, const PrintAction& action) {
  using A = PrintAction;
  return std::visit(
      Overloaded{
          [&](const A::Pause&) { return printer.pause(); },
          [&](const A::Resume&) { return printer.resume(); },
          [&](const A::Cancel&) { return printer.cancel(); },
          [&](const A::StartPrint& a) { return printer.start(a.file_name); },
          [&](const A::SetFeedrateFactor& a) { return printer.set_feedrate_factor(a.factor); },
          [&](const A::SetFlowrateFactor& a) { return printer.set_flowrate_factor(a.factor); },
          [&](const A::SetToolTargetC& a) { return printer.set_tool_target_c(a.tool, a.target_c); },
          [&](const A::SetBedTargetC& a) { return printer.set_bed_target_c(a.target_c); },
          [&](const A::SetFanPercent& a) { return printer.set_fan_percent(a.percent); },
          [&](const A::AcknowledgeFailure&) { return PrinterResult<void>(); },
      },
      action.variant());
}

// What the printer reports now of the value an adjustable names.
std::optional<double> reported_value(const PrinterSnapshot* snapshot, const Adjustable& adjustable) {
  if (!snapshot) return std::nullopt;
  std::optional<Reported> reported;
  switch (adjustable.kind()) {
    case Adjustable::Kind::kFeedrate:
      reported = snapshot->feedrate_factor;
      break;
    case Adjustable::Kind::kFlowrate:
      reported = snapshot->flowrate_factor;
      break;
    case Adjustable::Kind::kFan:
      reported = snapshot->fan_percent;
      break;
    case Adjustable::Kind::kBedTarget:
      if (snapshot->bed) reported = snapshot->bed->target_c;
      break;
    case Adjustable::Kind::kToolTarget: {
      const auto tool = adjustable.tool();
      if (tool >= 0 && static_cast<std::uint64_t>(tool) < snapshot->tools.size()) {
        reported = snapshot->tools[static_cast<std::size_t>(tool)].target_c;
      }
      break;
    }
  }
  if (!reported) return std::nullopt;
  return reported->value;
}

// The caller hears the printer's refusal; an operator who did not ask reads
// it in the log.
void log_refusal(const PrintId& print_id, const PrintAction& action, const ActionId& action_id,
                 const PrinterError& error) {
  log::warning("the printer refused the {}'s {} on print {}, which the policy had accepted "
               "(action {}): {}",
               name(action.actor().actor_class()), name(action.kind()), print_id.to_string(),
               action_id.to_string(), error.message());
}

}  // namespace

EventSource actions::source_of(const Actor& actor) { return std::string(name(actor.actor_class())); }

bool actions::answers_a_wait(ActionKind kind) {
  return kind == ActionKind::kResume || kind == ActionKind::kCancel;
}

CoreResult<Issued> Supervisor::issue_decided_action(const PrintId& print_id,
                                                    const ActionRequest& request,
                                                    const PolicyDecision& decision) {
  auto recorded = stores_.action->record_action(print_id, request, decision);
  if (!recorded) return core_error(recorded);
  if (!decision.is_accepted()) {
    return Issued{std::move(*recorded), Execution{Execution::NotCommanded{}}};
  }
  auto answer = command(*printer_, request.action);
  const auto outcome =
      answer ? ExecutionOutcome::succeeded() : ExecutionOutcome::failed(answer.error().message());
  if (!answer) log_refusal(print_id, request.action, recorded->id, answer.error());
  auto executed = stores_.action->record_execution(recorded->id, outcome);
  if (!executed) return core_error(executed);
  if (!answer) return Issued{std::move(*executed), Execution{std::move(answer.error())}};
  return Issued{std::move(*executed), Execution{Execution::CarriedOut{}}};
}

CoreResult<ActionOutcome> Supervisor::request_action(const PrintId& print_id,
                                                     const PrintAction& action) {
  const auto* start = std::get_if<PrintAction::StartPrint>(&action.variant());
  if (!start) {
    auto current = still_the_job(print_id);
    if (!current) return std::unexpected(current.error());
    auto outcome = decide_and_issue(print_id, action, *current);
    // A printer that cancels at once is idle already: the print is closed
    // as cancelled now, as a stop's acknowledgement would, rather than at
    // the next reading, so that whoever asked reads it over.
    if (outcome && action.kind() == ActionKind::kCancel && outcome->execution.carried_out()) {
      (void)still_the_job(print_id);
    }
    return outcome;
  }

  if (auto waited = await_analysis(*start); !waited) return std::unexpected(waited.error());
  // Held until the road returns: a start settles which print it acts on.
  auto printer_turn = printer_turn_.acquire(own_key_);
  auto print = print_to_start(print_id, *start);
  if (!print) return std::unexpected(print.error());
  // The new print takes the id the start named, which no print may have yet.
  if (!print->has_value()) {
    auto taken = stores_.print->print(print_id);
    if (!taken) return core_error(taken);
    if (*taken) return std::unexpected(CoreError(CoreError::PrintIdTaken{print_id}));
  }
  return decide_and_issue(print->value_or(print_id), action, true, !print->has_value());
}

CoreResult<bool> Supervisor::still_the_job(const PrintId& print_id) {
  auto printer_turn = printer_turn_.acquire(own_key_);
  auto observed = observe_job();
  if (!observed) return true;
  auto open = stores_.print->open_prints();
  if (!open) return core_error(open);
  bool current = true;
  for (const auto& print : *open) {
    auto ending = listing::ending_of(print, *observed);
    if (!ending) continue;
    // Its own turn may hold the print, which then stays open until a later
    // reading; the request is refused all the same. A close-out that fails
    // is tried again by the next reading, and keeps no request waiting.
    if (print.id == print_id) current = false;
    (void)close_out_from_read(ending->state, ending->reason, print.id,
                              ending->with_job ? &*observed : nullptr);
  }
  return current;
}

CoreResult<ActionOutcome> Supervisor::decide_and_issue(const PrintId& named,
                                                       const PrintAction& action,
                                                       bool the_printers_job, bool opens_print) {
  PrintId print_id = named;
  // Held from the decision until the intervention is open, so that two
  // requests cannot both pass the agent's minimum interval, and an adjustment
  // cannot interleave with the expiry or another adjustment on the print.
  auto intervention_turn = intervention_turns_.acquire(print_id);

  const Timestamp now = clock_->now();
  const Actor actor = action.actor();
  const auto* start = std::get_if<PrintAction::StartPrint>(&action.variant());
  std::optional<PrintRecord> stored;
  if (opens_print && start) {
    stored = PrintRecord{print_id, std::nullopt, start->file_name.text(), PrinterState::printing(), now};
  } else {
    auto read = stores_.print->print(print_id);
    if (!read) return core_error(read);
    if (!*read) return std::unexpected(CoreError(CoreError::UnknownPrint{print_id}));
    stored = std::move(*read);
  }
  const PrintRecord& print = *stored;

  // An acknowledgement asks nothing of the printer: that of an alert which
  // came while the print was open is recorded however the print ended since,
  // the cancel it goes with included.
  const auto* acknowledgement = std::get_if<PrintAction::AcknowledgeFailure>(&action.variant());
  const bool print_open = the_printers_job && !print.ended_at;
  bool alert_of_open_print = false;
  if (acknowledgement && !print_open) {
    auto came = alert_came_while_open(print, acknowledgement->event_id);
    if (!came) return std::unexpected(came.error());
    alert_of_open_print = *came;
  }

  auto bounds = bounds_for(opens_print ? nullptr : &print, print_id);
  if (!bounds) return std::unexpected(bounds.error());
  const auto snapshot_read = read_snapshot();
  const PrinterSnapshot* snapshot = snapshot_read ? &*snapshot_read : nullptr;
  PolicyDecision decision = decide({.action = action,
                                    .actor = actor,
                                    .bounds = bounds->allowed,
                                    .permissions = config_.permissions,
                                    .agent_min_interval_s = config_.agent_min_interval_s,
                                    .print = the_printers_job ? &print : nullptr,
                                    .state = snapshot ? &snapshot->connection : nullptr,
                                    .now = now,
                                    .last_agent_action = last_agent_action(print_id),
                                    .alert_of_open_print = alert_of_open_print});

  std::optional<Preflight> preflight;
  if (decision.is_accepted() && start) {
    auto check = start_check(*start, std::move(decision));
    if (!check) return std::unexpected(check.error());
    preflight = std::move(check->preflight);
    decision = std::move(check->decision);
  } else if (decision.is_accepted() && action.kind() == ActionKind::kCancel) {
    // The position is the filament ledger's; failing to keep it must not
    // keep a cancel from the printer.
    if (auto job = read_job()) keep_position(print, *job, now);
  }

  // Planned before the printer is commanded: a bounded change whose prior
  // value nobody knows could never be set back, and would stay in force.
  std::optional<InterventionOpening> opening;
  if (decision.is_accepted()) {
    auto planned = plan_intervention(print_id, action, snapshot, now);
    if (!planned) return std::unexpected(planned.error());
    opening = std::move(*planned);
    if (opening && !opening->prior_value) {
      decision = PolicyDecision::rejected(
          RejectionReason::CurrentValueUnreported{opening->adjustable});
      opening.reset();
    }
  }

  // A refused start opens no print: its refusal goes on the printer's
  // timeline. An accepted one opens its print now, before anything names it.
  const bool printer_wide = opens_print && !decision.is_accepted();
  if (opens_print && decision.is_accepted() && start) {
    auto opened = stores_.print->open_print_as(print_id, start->file_name.text());
    if (!opened) return core_error(opened);
    print_id = opened->id;
  }

  // Before the printer is commanded, the request and the events it raises
  // are written together, so that no stored action lacks its request event;
  // nothing is held open across the printer call.
  const ActionId action_id = ActionId::mint();
  const EventSource source = actions::source_of(actor);
  std::vector<EventDraft> drafts;
  const auto draft = [&](const auto& payload) -> CoreResult<void> {
    auto made = EventDraft::of(source, payload, clock_->now(),
                               printer_wide ? std::nullopt : std::optional(print_id));
    if (!made) return std::unexpected(CoreError(std::move(made.error())));
    drafts.push_back(std::move(*made));
    return {};
  };
  if (auto done = draft(ActionRequestedPayload{action_id, action, actor}); !done) {
    return std::unexpected(done.error());
  }
  if (preflight) {
    if (auto done = draft(PreflightCheckedPayload{*preflight, action_id}); !done) {
      return std::unexpected(done.error());
    }
  }
  if (!decision.is_accepted()) {
    if (auto done = draft(ActionRejectedPayload{action_id, decision}); !done) {
      return std::unexpected(done.error());
    }
  }
  if (printer_wide) {
    for (const EventDraft& event : drafts) {
      if (auto appended = stores_.event->append_event(event); !appended) return core_error(appended);
    }
    ActionRecord refused{.id = action_id,
                         .print_id = print_id,
                         .request = ActionRequest{action, actor, now},
                         .decision = decision,
                         .executed_at = std::nullopt,
                         .outcome = std::nullopt};
    return ActionOutcome{std::move(refused), std::nullopt, Execution{Execution::NotCommanded{}}};
  }
  auto requested = stores_.action->record_requested_action(
      action_id, print_id, ActionRequest{action, actor, now}, decision, drafts);
  if (!requested) return core_error(requested);
  ActionRecord record = std::move(requested->record);
  if (!record.decision.is_accepted()) {
    return ActionOutcome{std::move(record), std::nullopt, Execution{Execution::NotCommanded{}}};
  }

  auto answer = command(*printer_, action);
  if (!answer) {
    log_refusal(print_id, action, action_id, answer.error());
    auto executed = stores_.action->record_executed_action(
        record, ExecutionOutcome::failed(answer.error().message()), std::nullopt, {});
    if (!executed) return core_error(executed);
    return ActionOutcome{std::move(executed->record), std::nullopt,
                         Execution{std::move(answer.error())}};
  }
  // The operator answered once the printer carried out a resume or a cancel:
  // a request refused by the policy or the printer leaves the print as it
  // was, still waited on, and so does any other request (a pause, an
  // adjustment, an acknowledgement, which goes to the alerting service alone).
  if (actor.actor_class() == ActorClass::kOperator && actions::answers_a_wait(action.kind())) {
    end_wait(print_id, PrintWaitEndedPayload{.cause = WaitEndCause::kOperator,
                                             .request = std::string(name(action.kind()))});
  }
  // A follow-up that fails still leaves the command's execution on record.
  const auto execution_alone = [&](CoreError error) -> CoreResult<ActionOutcome> {
    (void)stores_.action->record_executed_action(record, ExecutionOutcome::succeeded(),
                                                 std::nullopt, {});
    return std::unexpected(std::move(error));
  };

  if (actor.actor_class() == ActorClass::kAgent && action.kind() != ActionKind::kAcknowledgeFailure) {
    note_agent_action(print_id, now);
  }
  if (actor.actor_class() == ActorClass::kAgent && action.kind() == ActionKind::kPause) {
    note_agent_pause(print_id, now);
  }
  if (action.kind() == ActionKind::kResume) forget_agent_pause(print_id);
  follow_the_detectors_pause(print_id, action, snapshot);
  if (start) {
    if (auto done = attach_manifest(print_id, *start); !done) return execution_alone(done.error());
    if (auto done = follow_the_start(print_id, *start, *preflight, action_id); !done) {
      return execution_alone(done.error());
    }
  }

  drafts.clear();
  const auto intervention_id =
      opening ? std::optional(opening->id) : std::optional<InterventionId>();
  if (auto done = draft(ActionExecutedPayload{action_id, intervention_id}); !done) {
    return execution_alone(done.error());
  }
  auto executed = stores_.action->record_executed_action(record, ExecutionOutcome::succeeded(),
                                                         opening, drafts);
  if (!executed) return core_error(executed);
  ActionOutcome outcome{std::move(executed->record), std::move(executed->intervention),
                        Execution{Execution::CarriedOut{}}};
  if (acknowledgement && !print_open) {
    outcome.print_ended = ended_before_sentence(print, "this acknowledgement") +
                          "; it is recorded for the print all the same, as it asks nothing of "
                          "the printer";
  }
  return outcome;
}

CoreResult<bool> Supervisor::alert_came_while_open(const PrintRecord& print, const EventId& alert) {
  HistoryQuery query{.kinds = {*EventKind::from_str(kFailureAlertKind)},
                     .limit = kLargestPageSize,
                     .print_id = print.id,
                     .until = print.ended_at};
  // Page by page, newest first: a print may have had many alerts.
  for (;;) {
    auto alerts = stores_.event->history(query);
    if (!alerts) return core_error(alerts);
    if (std::ranges::any_of(*alerts, [&](const EventRecord& event) { return event.id == alert; })) {
      return true;
    }
    if (alerts->size() < kLargestPageSize) return false;
    query.before = alerts->back().id;
  }
}

std::string Supervisor::ended_before_sentence(const PrintRecord& print, std::string_view what) {
  std::string how;
  HistoryQuery query{.kinds = {*EventKind::from_str(PrintEndedPayload::kKind)},
                     .limit = 1,
                     .print_id = print.id};
  if (auto ended = stores_.event->history(query); ended && !ended->empty()) {
    const codec::Value* outcome = ended->front().body.payload.find("outcome");
    if (outcome && outcome->is_string()) how = fmt::format(" ({})", outcome->as_string());
  }
  return fmt::format("print {} had already ended at the printer{} before {} came",
                     print.id.to_string(), how, what);
}

CoreResult<std::optional<InterventionOpening>> Supervisor::plan_intervention(
    const PrintId& print_id, const PrintAction& action, const PrinterSnapshot* snapshot,
    Timestamp now) {
  const auto adjustment = action.adjustment();
  if (!adjustment || !adjustment->duration_s) return std::nullopt;

  auto active = stores_.action->active_interventions(print_id);
  if (!active) return core_error(active);
  std::vector<Intervention> superseded;
  std::ranges::copy_if(*active, std::back_inserter(superseded), [&](const Intervention& i) {
    return i.adjustable == adjustment->adjustable;
  });

  // A chain of adjustments restores the value from before the first of them.
  std::optional<double> prior;
  if (superseded.empty()) {
    prior = reported_value(snapshot, adjustment->adjustable);
  } else {
    prior = std::ranges::min(superseded, {}, &Intervention::applied_at).prior_value;
  }

  auto expires_at = clock::plus_seconds(now, *adjustment->duration_s);
  if (!expires_at) return std::unexpected(CoreError(CoreError::Unrepresentable{expires_at.error()}));
  InterventionOpening opening{.id = InterventionId::mint(),
                              .adjustable = adjustment->adjustable,
                              .prior_value = prior,
                              .applied_value = adjustment->requested,
                              .applied_at = now,
                              .expires_at = *expires_at};
  for (const auto& earlier : superseded) opening.supersedes.push_back(earlier.id);
  return opening;
}

}  // namespace halvora
