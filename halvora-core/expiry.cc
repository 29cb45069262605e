/*
 * Sets temporary changes back when they fall due or their print closes out. The sweep, the
 * close-out and a single expiry all reach `expire_held` with the print's intervention turn held;
 * it looks the intervention up in the store again, and `restore` decides whether the prior value
 * can still be commanded. What comes of that goes through `settle`, which writes the outcome and
 * then appends the event. An error before `settle` leaves the intervention active, so that a later
 * sweep can try again.
 */
#include "halvora-types/log.h"
#include "halvora-core/expiry.h"

#include <fmt/format.h>

#include <algorithm>

#include "halvora-core/decision.h"
#include "halvora-core/overloaded.h"
#include "halvora-core/supervisor.h"

namespace halvora {
namespace {

// Paused counts as running, so heater and fan targets are still set back while the job is held.
bool running(const PrinterState& state) {
  return state.kind() == PrinterState::Kind::kPrinting ||
         state.kind() == PrinterState::Kind::kPaused;
}

}  // namespace

PrintAction expiry::restoring_action(const Adjustable& adjustable, double prior_value) {
  using A = PrintAction;
  const std::string reason(kRestoreReason);
  switch (adjustable.kind()) {
    case Adjustable::Kind::kFeedrate:
      return A::SetFeedrateFactor{prior_value, std::nullopt, reason, Actor::System{}};
    case Adjustable::Kind::kFlowrate:
      return A::SetFlowrateFactor{prior_value, std::nullopt, reason, Actor::System{}};
    case Adjustable::Kind::kToolTarget:
      return A::SetToolTargetC{adjustable.tool(), prior_value, std::nullopt, reason,
                               Actor::System{}};
    case Adjustable::Kind::kBedTarget:
      return A::SetBedTargetC{prior_value, std::nullopt, reason, Actor::System{}};
    case Adjustable::Kind::kFan:
      // The fan takes the return after the switch, so every path returns without a default case
      // that would keep a compiler from warning of a new kind.
      break;
  }
  return A::SetFanPercent{prior_value, std::nullopt, reason, Actor::System{}};
}

// Feedrate and flowrate are left out, so `restore` sets them back without reading the printer's
// state, and at a close-out too.
bool expiry::heats_or_cools(const Adjustable& adjustable) {
  return adjustable.kind() == Adjustable::Kind::kToolTarget ||
         adjustable.kind() == Adjustable::Kind::kBedTarget ||
         adjustable.kind() == Adjustable::Kind::kFan;
}

// Gives `RestoreFailed` its detail when policy turns a restore down. Each alternative of the
// reason needs a lambda here, or the visit does not compile.
std::string rejection_detail(const RejectionReason& reason) {
  using R = RejectionReason;
  return std::visit(
      Overloaded{
          [](const R::OutOfBounds& r) {
            return fmt::format("{} is outside the {} to {} allowed for {}", r.requested,
                               r.allowed.min, r.allowed.max, r.adjustable.to_string());
          },
          [](const R::ActorMayNotRequest& r) { return r.detail(); },
          [](const R::NoActivePrint&) {
            return std::string("there is no active print to act on");
          },
          [](const R::InvalidFromState& r) {
            return fmt::format("this is not valid from {}", r.state.debug());
          },
          [](const R::MinIntervalNotElapsed& r) {
            return fmt::format("the agent last acted {}s ago and its minimum interval is {}s",
                               r.since_last_s, r.interval_s);
          },
          [](const R::UnsupportedAdjustable& r) {
            return fmt::format("this printer has no {}", r.adjustable.to_string());
          },
          [](const R::InsufficientFilament& r) {
            return fmt::format("spool {} on tool {} holds {}g, and the print needs {}g and a {}g buffer",
                               r.spool_name, r.tool, r.remaining_g, r.required_g, r.buffer_g);
          },
          [](const R::UnverifiedSpool& r) {
            return fmt::format("spool {} on tool {} is unverified", r.spool_name, r.tool);
          },
          [](const R::AnalysisUnavailable& r) {
            return fmt::format("{} had no analysis after waiting {}s for one", r.file_name,
                               r.waited_s);
          },
          [](const R::SpoolRefused& r) { return r.detail; },
          [](const R::CurrentValueUnreported& r) {
            return fmt::format(
                "the printer does not report its current {0}, so a change of {0} with "
                "`duration_s` could not be set back when due; the same change without "
                "`duration_s` is a lasting one",
                r.adjustable.to_string());
          },
      },
      reason.variant());
}

CoreResult<void> Supervisor::sweep_expired() {
  auto due = stores_.action->due_interventions(clock_->now());
  // Only a failure to read the due list is returned; a single expiry that fails is logged and the
  // others go on.
  if (!due) return core_error(due);
  for (const auto& intervention : *due) {
    // A print whose lock a request holds (across its printer call) is passed
    // over, not waited for: the prints after it are restored now, and its
    // intervention, still due, on the next pass. A failed expiry is left due
    // for the next pass too.
    auto intervention_turn = intervention_turns_.try_acquire(intervention.print_id);
    if (!intervention_turn) continue;
    if (auto expired = expire_held(intervention, ExpiryCause::kDue); !expired) {
      log::warning("the intervention {} could not be expired, and is tried again: {}",
                   intervention.id.to_string(), expired.error().message());
    }
  }
  return {};
}

CoreResult<void> Supervisor::expire_all_active(const PrintId& print_id) {
  // Read before the turn is taken, so the list may be out of date by the loop. `expire_held`
  // checks each one against the store again, and a failed one does not keep the rest from being
  // tried.
  auto active = stores_.action->active_interventions(print_id);
  if (!active) return core_error(active);
  // Taken even when none is left: an expiry under way settles in the store
  // before it records its event, and the print must not end between the two.
  auto intervention_turn = intervention_turns_.acquire(print_id);
  for (const auto& intervention : *active) {
    (void)expire_held(intervention, ExpiryCause::kCloseOut);
  }
  return {};
}

CoreResult<InterventionOutcome> Supervisor::expire_intervention(const Intervention& intervention,
                                                                ExpiryCause cause) {
  // An outcome already in the caller's copy is answered without waiting for the turn. A copy that
  // says "still active" proves nothing and is checked again under it.
  if (!std::holds_alternative<InterventionOutcome::StillActive>(intervention.outcome.variant())) {
    return intervention.outcome;
  }
  auto intervention_turn = intervention_turns_.acquire(intervention.print_id);
  return expire_held(intervention, cause);
}

// The caller must hold the print's intervention turn. Without it two threads could both find the
// intervention active and both command its prior value.
CoreResult<InterventionOutcome> Supervisor::expire_held(const Intervention& intervention,
                                                        ExpiryCause cause) {
  // The caller's copy may be stale: the expiry thread, a start-up's
  // reconciliation, a close-out or a newer adjustment may have settled it
  // since. Only what the store holds now decides, so nothing is restored twice.
  auto active = stores_.action->active_interventions(intervention.print_id);
  if (!active) return core_error(active);
  const auto stored = std::ranges::find(*active, intervention.id, &Intervention::id);
  if (stored == active->end()) return stored_outcome(intervention);
  // Hands on the store's copy, not the caller's, so the prior value used is the one the store
  // holds now.
  return restore(*stored, cause);
}

CoreResult<InterventionOutcome> Supervisor::stored_outcome(const Intervention& intervention) {
  // Settling one no longer active changes nothing and gives the outcome it holds.
  auto settling = stores_.action->settle_intervention(intervention.id,
                                                      InterventionOutcome::RestoreUnavailable{});
  if (!settling) return core_error(settling);
  if (const auto* earlier = std::get_if<InterventionSettling::AlreadySettled>(&settling->result)) {
    return earlier->outcome;
  }
  return std::get<InterventionSettling::Settled>(settling->result).intervention.outcome;
}

CoreResult<InterventionOutcome> Supervisor::restore(const Intervention& intervention,
                                                    ExpiryCause cause) {
  const InterventionOutcome unavailable = InterventionOutcome::RestoreUnavailable{};
  // With no prior value there is nothing to set back. It is settled all the same, or each sweep
  // would find it due again.
  if (!intervention.prior_value) return settle(intervention, unavailable);

  auto stored = stores_.print->print(intervention.print_id);
  if (!stored) return core_error(stored);
  // Null when the store has no such print. The check for an ended print is then passed over, and
  // `bounds_for` and `decide` are given the null.
  const PrintRecord* print = *stored ? &**stored : nullptr;
  // Nothing is commanded for a print that is over, and no heater or fan
  // target goes to a printer that is not running a job: it would heat an
  // idle, unattended printer.
  if (print && print->ended_at) return settle(intervention, unavailable);
  if (expiry::heats_or_cools(intervention.adjustable)) {
    // At a close-out heater and fan targets are not set back, so the printer need not be read.
    if (cause == ExpiryCause::kCloseOut) return settle(intervention, unavailable);
    auto snapshot = read_snapshot();
    // An unreadable printer is an error and not an unavailable restore: the intervention stays
    // active for a later try, where `unavailable` would settle it for good.
    if (!snapshot) return core_error(snapshot);
    if (!running(snapshot->connection)) return settle(intervention, unavailable);
  }

  const Timestamp now = clock_->now();
  const PrintAction action = expiry::restoring_action(intervention.adjustable, *intervention.prior_value);
  const Actor system = Actor::System{};
  auto bounds = bounds_for(print, intervention.print_id);
  if (!bounds) return std::unexpected(bounds.error());
  // Judged without a printer state and without a last agent action, so the agent's minimum
  // interval has no earlier action to count from.
  const PolicyDecision decision = decide({.action = action,
                                          .actor = system,
                                          .bounds = bounds->allowed,
                                          .permissions = config_.permissions,
                                          .agent_min_interval_s = config_.agent_min_interval_s,
                                          .print = print,
                                          .state = nullptr,
                                          .now = now,
                                          .last_agent_action = std::nullopt});
  // Called for a rejected decision too; the rejection is turned into an outcome only afterwards.
  auto issued = issue_decided_action(intervention.print_id, ActionRequest{action, system, now},
                                     decision);
  if (!issued) return std::unexpected(issued.error());

  InterventionOutcome outcome = InterventionOutcome::Restored{};
  // A rejection and a refusal both settle the intervention, so neither is tried again. If policy
  // finds a prior value of 160 outside bounds of 50 to 150, the outcome is `RestoreFailed` with
  // "160 is outside the 50 to 150 allowed for" and the adjustable's name.
  if (decision.rejection) {
    outcome = InterventionOutcome::RestoreFailed{rejection_detail(*decision.rejection)};
  } else if (const auto* refusal = issued->execution.refusal()) {
    outcome = InterventionOutcome::RestoreFailed{refusal->message()};
  }
  return settle(intervention, outcome);
}

CoreResult<InterventionOutcome> Supervisor::settle(const Intervention& intervention,
                                                   const InterventionOutcome& outcome) {
  auto settling = stores_.action->settle_intervention(intervention.id, outcome);
  if (!settling) return core_error(settling);
  // The earlier settlement stands: its outcome is answered in place of the one given, and no
  // second expiry event is appended.
  if (const auto* earlier = std::get_if<InterventionSettling::AlreadySettled>(&settling->result)) {
    return earlier->outcome;
  }
  const auto& settled = std::get<InterventionSettling::Settled>(settling->result).intervention;
  // Made from the settled record the store gave back, so the event tells the outcome that is
  // stored.
  auto body = EventBody::of(
      InterventionExpiredPayload{intervention.id, intervention.adjustable, settled.outcome});
  if (!body) return std::unexpected(CoreError(body.error()));
  if (auto appended = append_system_event(intervention.print_id, std::move(*body)); !appended) {
    return std::unexpected(appended.error());
  }
  return settled.outcome;
}

}  // namespace halvora
