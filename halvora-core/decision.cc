/*
 * Turns one action request into an acceptance or the first refusal that applies, working only from
 * the values passed in. The decision is a chain of early returns, so the order of the checks
 * settles which reason the requester is given. The state rules sit in their own function, and the
 * kind of action and the printer's state together settle whether the agent's interval applies.
 */
#include "halvora-core/decision.h"

#include <cmath>

#include "halvora-core/clock.h"

namespace halvora {
namespace {

// Relies on the adjustment kinds standing together in the enum: a kind placed between these two
// would count as an adjustment too.
bool is_adjustment(ActionKind kind) {
  return kind >= ActionKind::kSetFeedrateFactor && kind <= ActionKind::kSetFanPercent;
}

}  // namespace

bool allowed_from(ActionKind kind, const PrinterState& state) {
  using K = PrinterState::Kind;
  const K now = state.kind();
  const bool running = now == K::kPrinting || now == K::kPaused;
  switch (kind) {
    case ActionKind::kPause:
      return now == K::kPrinting;
    case ActionKind::kResume:
      return now == K::kPaused;
    case ActionKind::kStartPrint:
      return now == K::kOperational;
    case ActionKind::kAcknowledgeFailure:
      return true;
    default:  // cancel and the five adjustments
      return running;
  }
}

PolicyDecision decide(const DecisionInputs& in) {
  using R = RejectionReason;
  const ActionKind kind = in.action.kind();
  const bool open = in.print && !in.print->ended_at;
  const bool acknowledges_its_alert =
      kind == ActionKind::kAcknowledgeFailure && in.alert_of_open_print;
  if (!open && !acknowledges_its_alert) return PolicyDecision::rejected(R::NoActivePrint{});

  const ActorClass actor_class = in.actor.actor_class();
  if (!may_request(in.permissions, actor_class, kind)) {
    return PolicyDecision::rejected(R::ActorMayNotRequest{actor_class, kind});
  }

  // A paused print's adjustments are how the agent answers a detector's
  // pause, so the interval does not hold them back.
  const bool paused = in.state && in.state->kind() == PrinterState::Kind::kPaused;
  const bool interval_applies = actor_class == ActorClass::kAgent &&
                                kind != ActionKind::kAcknowledgeFailure &&
                                !(is_adjustment(kind) && paused);
  if (interval_applies && in.last_agent_action) {
    // Each end loses its fraction before the subtraction: 10:00:00.900 to 10:00:05 counts as 5 and
    // passes an interval of 5. A last action later than now gives a negative count, which is
    // refused as well.
    const auto since = clock::seconds_between(*in.last_agent_action, in.now);
    if (since < in.agent_min_interval_s) {
      return PolicyDecision::rejected(R::MinIntervalNotElapsed{in.agent_min_interval_s, since});
    }
  }

  // With no state to judge by, this check is skipped, so a pause can still be accepted.
  if (in.state && !allowed_from(kind, *in.state)) {
    return PolicyDecision::rejected(R::InvalidFromState{*in.state});
  }

  const auto adjustment = in.action.adjustment();
  if (!adjustment) return PolicyDecision::accepted();
  auto range = in.bounds.find(adjustment->adjustable);
  if (range == in.bounds.end()) {
    return PolicyDecision::rejected(R::UnsupportedAdjustable{adjustment->adjustable});
  }
  const double value = adjustment->requested;
  // NaN compares false against both ends, so without the finite test it would pass as within the
  // range.
  if (!std::isfinite(value) || value < range->second.min || value > range->second.max) {
    return PolicyDecision::rejected(R::OutOfBounds{adjustment->adjustable, value, range->second});
  }
  return PolicyDecision::accepted();
}

}  // namespace halvora
