// What happened while no server ran: before the server takes webhooks,
// observes prints or answers requests, it settles the open prints with the
// printer, accounts the prints run unwatched, adopts what stays open and
// expires the interventions that fell due, writing what it concluded about
// each print as a "startup_reconciliation" event.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "halvora-core/error.h"
#include "halvora-core/records/intervention.h"
#include "halvora-core/store.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-types/ids.h"

namespace halvora_server {

struct StartupOutcome {
  struct PrintAdopted {};
  struct SessionResumed {
    std::string session_name;
  };
  struct InterventionExpired {
    halvora::InterventionId intervention_id;
    halvora::Adjustable adjustable;
    halvora::InterventionOutcome outcome;
  };

  std::variant<PrintAdopted, SessionResumed, InterventionExpired> outcome;

  // "print_adopted", or an object whose one key names the variant.
  codec::Node to_json() const;
};

struct StartupReconciliationPayload {
  static constexpr std::string_view kKind = "startup_reconciliation";

  halvora::PrintId print_id;
  StartupOutcome outcome;

  // Members in name order: `outcome` before `print_id`.
  codec::Node to_json() const;
};

struct UnobservedAccounting {
  struct Accounted {
    std::vector<halvora::EventId> events;
  };
  struct Skipped {
    std::string message;
  };
  std::variant<Accounted, Skipped> result = Accounted{};

  // The notice the `server` command shows, when the accounting was skipped.
  const std::string* notice() const;
};

struct Reconciliation {
  UnobservedAccounting unobserved;
  std::vector<halvora::PrintId> closed;
  std::vector<halvora::PrintId> adopted;
  std::vector<halvora::PrintId> resumed;
  std::vector<halvora::InterventionId> expired;
};

struct ReconcileStores {
  std::shared_ptr<halvora::PrintStore> prints;
  std::shared_ptr<halvora::SessionStore> sessions;
  std::shared_ptr<halvora::EventStore> events;
  std::shared_ptr<halvora::ActionStore> actions;
};

// The interventions due at `now`, read before the supervisor's expiry thread runs.
halvora::CoreResult<std::vector<halvora::Intervention>> overdue(halvora::ActionStore& actions,
                                                                halvora::Timestamp now);

halvora::CoreResult<Reconciliation> reconcile(std::vector<halvora::Intervention> overdue,
                                              halvora::Supervisor& supervisor,
                                              const ReconcileStores& stores);

// What a start whose printer did not answer leaves for the moment it does:
// the interventions then due and the prints then open.
struct LeftForLater {
  std::vector<halvora::Intervention> overdue;
  std::vector<halvora::PrintId> open;
};
halvora::CoreResult<LeftForLater> left_for_later(std::vector<halvora::Intervention> overdue,
                                                 halvora::PrintStore& prints);

// `reconcile` once that printer answers, the server serving meanwhile: an
// intervention it has settled since, and a print it has opened since, are
// its own work and not recorded again.
halvora::CoreResult<Reconciliation> reconcile_late(LeftForLater left,
                                                   halvora::Supervisor& supervisor,
                                                   const ReconcileStores& stores);

// Appends one "startup_reconciliation" event for the print.
halvora::CoreResult<void> record(halvora::EventStore& events, const halvora::PrintId& print_id,
                                 StartupOutcome outcome);

}  // namespace halvora_server
