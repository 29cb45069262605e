/*
 * Brings stored prints and interventions into line with the printer at a start, and turns what was
 * concluded into events. Both entry points end in one routine that settles, accounts, adopts and
 * resumes, then expires, in that order, since the later steps rely on what the settling closed. A
 * start that cannot do this yet keeps its due interventions and open prints aside, and the late
 * entry point narrows the work to those. Failures come back as a `CoreError`; only a printer
 * failure during the accounting is turned into a notice instead.
 */
#include "halvora-server/loops/reconcile.h"

#include <algorithm>

#include "halvora-core/kinds.h"

namespace halvora_server {
namespace {

using halvora::CoreError;
using halvora::CoreResult;

// The visitor behind `StartupOutcome::to_json`. It has one overload for each alternative of the
// variant, so a new alternative does not compile until it is given its JSON here. An alternative
// without data becomes a bare string, the others an object with one key.
struct OutcomeJson {
  codec::Node operator()(const StartupOutcome::PrintAdopted&) const {
    return codec::Node("print_adopted");
  }
  codec::Node operator()(const StartupOutcome::SessionResumed& o) const {
    return codec::Node::object().add(
        "session_resumed", codec::Node::object().add("session_name", codec::Node(o.session_name)));
  }
  codec::Node operator()(const StartupOutcome::InterventionExpired& o) const {
    return codec::Node::object().add("intervention_expired",
                                     codec::Node::object()
                                         .add("adjustable", o.adjustable.to_json())
                                         .add("intervention_id", o.intervention_id.to_json())
                                         .add("outcome", o.outcome.to_json()));
  }
};

}  // namespace

codec::Node StartupOutcome::to_json() const { return std::visit(OutcomeJson{}, outcome); }

codec::Node StartupReconciliationPayload::to_json() const {
  return codec::Node::object().add("outcome", outcome.to_json()).add("print_id", print_id.to_json());
}

// Null when the accounting went through. Otherwise the pointer leads into `result`, so it holds
// only while this object lives and `result` is not reassigned.
const std::string* UnobservedAccounting::notice() const {
  const auto* skipped = std::get_if<Skipped>(&result);
  return skipped ? &skipped->message : nullptr;
}

CoreResult<std::vector<halvora::Intervention>> overdue(halvora::ActionStore& actions,
                                                       halvora::Timestamp now) {
  auto due = actions.due_interventions(now);
  if (!due) return halvora::core_error(due);
  return std::move(*due);
}

CoreResult<void> record(halvora::EventStore& events, const halvora::PrintId& print_id,
                        StartupOutcome outcome) {
  // The payload becomes a draft first; when that fails, nothing is appended and the draft's error
  // is handed back as a `CoreError`.
  auto draft = halvora::EventDraft::of(halvora::kinds::system_source(),
                                       StartupReconciliationPayload{print_id, std::move(outcome)},
                                       halvora::Timestamp::now(), print_id);
  if (!draft) return std::unexpected(CoreError(draft.error()));
  auto appended = events.append_event(*draft);
  if (!appended) return halvora::core_error(appended);
  return {};
}

namespace {

// `reconcile`, adopting only the `adoptable` prints when there are such.
CoreResult<Reconciliation> reconcile_adopting(std::vector<halvora::Intervention> overdue,
                                              const std::vector<halvora::PrintId>* adoptable,
                                              halvora::Supervisor& supervisor,
                                              const ReconcileStores& stores) {
  // Filled as the steps succeed. An error on the way returns without it, while events already
  // appended stay in the store.
  Reconciliation done;
  auto closed = supervisor.settle_with_printer();
  if (!closed) return std::unexpected(std::move(closed.error()));
  done.closed = std::move(*closed);

  // Of the errors here, only one caused by the printer lets the start go on, with the `Skipped`
  // message in place of the event ids. Any other cause ends the reconciliation.
  auto accounted = supervisor.account_unobserved_prints();
  if (accounted) {
    UnobservedAccounting::Accounted ids;
    for (const auto& event : *accounted) ids.events.push_back(event.id);
    done.unobserved.result = std::move(ids);
  } else if (const auto* printer = std::get_if<CoreError::Printer>(&accounted.error().cause)) {
    // Only the printer's list of printed files is read from the printer there.
    done.unobserved.result = UnobservedAccounting::Skipped{
        "the printer could not be read (" + printer->error.message() +
        "), so the prints it counted while nothing was watching were not accounted on this "
        "start; the next start that reaches it accounts them"};
  } else {
    return std::unexpected(std::move(accounted.error()));
  }

  // Read after the settling, so that a print it has just closed is no longer listed as open and is
  // not adopted.
  auto open = stores.prints->open_prints();
  if (!open) return halvora::core_error(open);
  for (const auto& print : *open) {
    // A null `adoptable` lets every open print through, while an empty list lets none through.
    // With only print A in the list and A and B open, B is passed over, its session included.
    if (adoptable && std::ranges::find(*adoptable, print.id) == adoptable->end()) continue;
    // The event comes before the id is added to `done`, so `adopted` names only prints whose
    // adoption is stored. The resumed and expired ids below follow the same order.
    if (auto recorded = record(*stores.events, print.id, {StartupOutcome::PrintAdopted{}});
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    done.adopted.push_back(print.id);
    auto session = stores.sessions->session(print.id);
    if (!session) return halvora::core_error(session);
    // A print without a session, or with one already closed, stays adopted but is not counted as
    // resumed.
    if (!*session || !(*session)->is_open()) continue;
    if (auto recorded = record(*stores.events, print.id,
                               {StartupOutcome::SessionResumed{(*session)->session_name}});
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    done.resumed.push_back(print.id);
  }

  for (auto& intervention : overdue) {
    // Closing that print out has dealt with it already.
    if (std::ranges::find(done.closed, intervention.print_id) != done.closed.end()) continue;
    // The expiry comes before the event because the event carries the outcome it returns.
    auto outcome = supervisor.expire_intervention(intervention);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto recorded = record(*stores.events, intervention.print_id,
                               {StartupOutcome::InterventionExpired{
                                   intervention.id, intervention.adjustable, *outcome}});
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    done.expired.push_back(intervention.id);
  }
  return done;
}

// Those of `interventions` the store still holds active.
CoreResult<std::vector<halvora::Intervention>> still_active(
    std::vector<halvora::Intervention> interventions, halvora::ActionStore& actions) {
  // The list may be older than the store's state, so each entry is looked up again among its
  // print's active interventions and matched by id. The order of those kept is unchanged.
  std::vector<halvora::Intervention> kept;
  for (auto& intervention : interventions) {
    auto active = actions.active_interventions(intervention.print_id);
    if (!active) return halvora::core_error(active);
    if (std::ranges::find(*active, intervention.id, &halvora::Intervention::id) == active->end()) {
      continue;
    }
    kept.push_back(std::move(intervention));
  }
  return kept;
}

}  // namespace

CoreResult<Reconciliation> reconcile(std::vector<halvora::Intervention> overdue,
                                     halvora::Supervisor& supervisor,
                                     const ReconcileStores& stores) {
  // Null stands for no restriction: at the start itself every print still open is adopted.
  return reconcile_adopting(std::move(overdue), nullptr, supervisor, stores);
}

CoreResult<LeftForLater> left_for_later(std::vector<halvora::Intervention> overdue,
                                        halvora::PrintStore& prints) {
  auto open = prints.open_prints();
  if (!open) return halvora::core_error(open);
  // Only the ids of the open prints are kept; `reconcile_late` uses them as its limit on adoption
  // and reads the prints afresh.
  LeftForLater left{.overdue = std::move(overdue), .open = {}};
  for (const auto& print : *open) left.open.push_back(print.id);
  return left;
}

CoreResult<Reconciliation> reconcile_late(LeftForLater left, halvora::Supervisor& supervisor,
                                          const ReconcileStores& stores) {
  // The expiry thread has run since the start, and settled what it could.
  auto due = still_active(std::move(left.overdue), *stores.actions);
  // Interventions are narrowed by their state in the store, prints by the list made at the start,
  // so a print opened since is left alone even though it is open.
  if (!due) return std::unexpected(std::move(due.error()));
  return reconcile_adopting(std::move(*due), &left.open, supervisor, stores);
}

}  // namespace halvora_server
