// The action store: every action with its request and decision, at most one
// execution each, and the bounded interventions accepted adjustments open.
#include <fmt/format.h>

#include <cmath>

#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {
namespace {

using sqlite::Connection;
namespace values = sqlite::values;

// An intervention is open exactly while its outcome column holds this text.
const std::string& still_active_text() {
  // The text is the JSON form of a default-constructed outcome, built once on first use. Inserts,
  // updates and list queries below compare it as plain text, so they must all bind this one
  // string. The string is deliberately left allocated, which keeps it valid for code still running
  // during static destruction.
  static const std::string& kText = *new std::string(*values::json_text(InterventionOutcome()));
  return kText;
}

// No matching row is a success holding an empty optional; an error means the lookup itself failed.
// Callers that need the row go through require_intervention.
StoreResult<std::optional<Intervention>> intervention_by_id(Connection& connection,
                                                            InterventionId id) {
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE id = ?1", sqlite::rows::kInterventionColumns));
  return sqlite::rows::first_row(connection, kSql, &sqlite::rows::intervention_from_row,
                                 id.to_string());
}

// Turns an absent row into a not_found error that names the id, so callers have a single failure
// path.
StoreResult<Intervention> require_intervention(Connection& connection, InterventionId id) {
  auto found = intervention_by_id(connection, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(values::not_found(fmt::format("intervention {}", id.to_string())));
  }
  // Two dereferences: the first opens the result, the second the optional inside it, both checked
  // above.
  return std::move(**found);
}

// Runs a list query with exactly two text parameters, first bound to ?1 and second to ?2. Order
// comes from the ORDER BY in sql, and a row that cannot be read fails the whole list rather than
// being skipped.
StoreResult<std::vector<Intervention>> interventions_where(Connection& connection,
                                                           std::string_view sql,
                                                           const std::string& first,
                                                           const std::string& second) {
  return sqlite::rows::all_rows(connection, sql, &sqlite::rows::intervention_from_row, first,
                                second);
}

}  // namespace

// Mints the action's id itself and returns the record built in memory rather than reading it back.
// JSON encoding happens before the connection is taken, so a value that cannot be encoded fails
// without touching the database.
StoreResult<ActionRecord> SqliteStore::record_action(PrintId print_id,
                                                     const ActionRequest& request,
                                                     const PolicyDecision& decision) {
  auto action = values::json_text(request.action);
  auto actor = values::json_text(request.actor);
  auto decision_text = values::json_text(decision);
  if (auto failed = values::first_failure(action, actor, decision_text)) {
    return std::unexpected(std::move(*failed));
  }
  // The two trailing empty fields mark an action that has no execution yet.
  ActionRecord record{ActionId::mint(), print_id, request, decision, std::nullopt, std::nullopt};
  return on_connection([&](Connection& connection) -> StoreResult<ActionRecord> {
    // The print lookup and the insert share one transaction, so the print that was checked is the
    // one the row refers to. Commit is reached after both have succeeded.
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(values::database_error(tx.error()));
    // Filed under the print the request was made for, which must exist.
    if (auto known = sqlite::rows::require_print(connection, print_id); !known) {
      return std::unexpected(std::move(known.error()));
    }
    auto inserted = connection.run(
        "INSERT INTO actions (id, print_id, action, actor, requested_at, decision) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        record.id.to_string(), print_id.to_string(), *action, *actor,
        request.requested_at.to_fixed_string(), *decision_text);
    if (!inserted) return std::unexpected(values::database_error(inserted.error()));
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(values::database_error(committed.error()));
    }
    return record;
  });
}

// Adds the execution row for an existing action, stamped with the store's own clock, then reads
// the joined record back because the caller supplied just an id.
StoreResult<ActionRecord> SqliteStore::record_execution(ActionId id,
                                                        const ExecutionOutcome& outcome) {
  auto outcome_text = values::json_text(outcome);
  if (!outcome_text) return std::unexpected(std::move(outcome_text.error()));
  const std::string action_id = id.to_string();
  auto inserted = on_connection([&](Connection& connection) -> StoreResult<void> {
    auto ran = connection.run(
        "INSERT INTO executions (action_id, executed_at, outcome) VALUES (?1, ?2, ?3)",
        action_id, Timestamp::now().to_fixed_string(), *outcome_text);
    if (!ran) {
      // The refusal names the column and its parent row. A second execution of one action and an
      // execution of an unknown action both come back as a constraint on executions.action_id.
      return std::unexpected(refusal(connection, ran.error(),
                                     {{"executions.action_id", ParentTable::kActions, action_id}}));
    }
    return {};
  });
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE a.id = ?1", sqlite::rows::kActionColumns));
  // The read is a second visit to the connection, after the insert has already taken effect. An
  // error from here on therefore does not mean the execution went unrecorded.
  auto found = on_connection([&](Connection& connection) {
    return sqlite::rows::first_row(connection, kSql, &sqlite::rows::action_from_row, action_id);
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(values::not_found(fmt::format("action {}", action_id)));
  return std::move(**found);
}

// Unlike record_action, the caller chooses the id, and the action is written in the same
// transaction as its events, so neither is committed without the other.
StoreResult<RequestedAction> SqliteStore::record_requested_action(
    ActionId id, PrintId print_id, const ActionRequest& request, const PolicyDecision& decision,
    std::span<const EventDraft> events) {
  auto action = values::json_text(request.action);
  auto actor = values::json_text(request.actor);
  auto decision_text = values::json_text(decision);
  if (auto failed = values::first_failure(action, actor, decision_text)) {
    return std::unexpected(std::move(*failed));
  }
  // The last, empty member receives the stored events when append_and_commit runs below.
  RequestedAction written{{id, print_id, request, decision, std::nullopt, std::nullopt}, {}};
  return on_connection([&](Connection& connection) -> StoreResult<RequestedAction> {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(values::database_error(tx.error()));
    const std::string print_text = print_id.to_string();
    // There is no print lookup beforehand: a missing print shows up as a failed insert, which is
    // translated below.
    auto inserted = connection.run(
        "INSERT INTO actions (id, print_id, action, actor, requested_at, decision) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id.to_string(), print_text, *action, *actor, request.requested_at.to_fixed_string(),
        *decision_text);
    if (!inserted) {
      // Filed under the print the request was made for, which must exist.
      auto refused = refusal(connection, inserted.error(),
                             {{"actions.print_id", ParentTable::kPrints, print_text}});
      // A missing print is reported as the same kind of error wherever an action is filed, instead
      // of as a bare constraint. Other refusals pass through unchanged.
      if (refused == StoreError::constraint("actions.print_id")) {
        return std::unexpected(sqlite::rows::no_print(print_id));
      }
      return std::unexpected(std::move(refused));
    }
    // This call also commits, so any further write belonging to the action has to come before it.
    if (auto done = append_and_commit(connection, *tx, events, written.events); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // The variable belongs to the enclosing method and is captured by reference, so without the
    // move it would be copied into the result.
    return std::move(written);
  });
}

namespace {

// SQLite would keep a NaN as NULL: an intervention's figures are refused by name.
StoreResult<void> finite_figures(std::optional<double> prior_value, double applied_value) {
  // Infinities are refused along with NaN. The applied value is tested first, so when both figures
  // are bad the error names interventions.applied_value.
  if (!std::isfinite(applied_value)) {
    return std::unexpected(StoreError::constraint("interventions.applied_value"));
  }
  // An absent prior value is allowed and is stored as NULL; the check concerns a value that is
  // present but not finite.
  if (prior_value && !std::isfinite(*prior_value)) {
    return std::unexpected(StoreError::constraint("interventions.prior_value"));
  }
  return {};
}

}  // namespace

// Writes the execution, the optional intervention, the superseding of earlier ones and the events
// in one transaction. If any step fails, the method returns before the commit. Figures and the
// outcome text are checked before the transaction begins.
StoreResult<ExecutedAction> SqliteStore::record_executed_action(
    const ActionRecord& action, const ExecutionOutcome& outcome,
    const std::optional<InterventionOpening>& opening, std::span<const EventDraft> events) {
  if (opening) {
    if (auto figures = finite_figures(opening->prior_value, opening->applied_value); !figures) {
      return std::unexpected(std::move(figures.error()));
    }
  }
  auto outcome_text = values::json_text(outcome);
  if (!outcome_text) return std::unexpected(std::move(outcome_text.error()));
  const std::string action_id = action.id.to_string();
  // Taken once and used for both the row and the returned record, so the two agree without a
  // read-back.
  const Timestamp executed_at = Timestamp::now();
  // Starts from the caller's copy of the action. Its request and decision are returned as passed
  // in and are not compared with the stored row.
  ExecutedAction written{action, std::nullopt, {}};
  written.record.executed_at = executed_at;
  written.record.outcome = outcome;
  return on_connection([&](Connection& connection) -> StoreResult<ExecutedAction> {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(values::database_error(tx.error()));
    // The execution goes in first, so a repeated execution stops here and cannot open a second
    // intervention.
    auto ran = connection.run(
        "INSERT INTO executions (action_id, executed_at, outcome) VALUES (?1, ?2, ?3)", action_id,
        executed_at.to_fixed_string(), *outcome_text);
    if (!ran) {
      return std::unexpected(refusal(connection, ran.error(),
                                     {{"executions.action_id", ParentTable::kActions, action_id}}));
    }
    if (opening) {
      // The intervention belongs to the print its action was recorded against.
      Intervention intervention = opening->opened_for(action);
      auto inserted = connection.run(
          "INSERT INTO interventions (id, print_id, action_id, adjustable, prior_value, "
          "applied_value, applied_at, expires_at, restored_at, outcome) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9)",
          intervention.id.to_string(), intervention.print_id.to_string(), action_id,
          intervention.adjustable.to_string(), intervention.prior_value,
          intervention.applied_value, intervention.applied_at.to_fixed_string(),
          intervention.expires_at.to_fixed_string(), still_active_text());
      if (!inserted) return std::unexpected(values::database_error(inserted.error()));
      if (!opening->supersedes.empty()) {
        // Every superseded intervention gets the same outcome text, naming the new one, so it is
        // encoded once ahead of the loop.
        auto superseded = values::json_text(InterventionOutcome(
            InterventionOutcome::Superseded{opening->id}));
        if (!superseded) return std::unexpected(std::move(superseded.error()));
        for (const InterventionId& earlier : opening->supersedes) {
          // Compare and set: one the expiry settled meanwhile keeps its outcome.
          auto changed = connection.run(
              "UPDATE interventions SET outcome = ?2 WHERE id = ?1 AND outcome = ?3",
              earlier.to_string(), *superseded, still_active_text());
          // The count of changed rows is not examined: an id that is already settled, or that
          // matches no row, changes nothing and does not fail the method.
          if (!changed) return std::unexpected(values::database_error(changed.error()));
        }
      }
      // Moved last, since the insert above still reads its fields. Without an opening the returned
      // intervention stays empty.
      written.intervention = std::move(intervention);
    }
    if (auto done = append_and_commit(connection, *tx, events, written.events); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return std::move(written);
  });
}

// Opens an intervention outside record_executed_action, with no execution or events written
// alongside. The print id is not a parameter; the insert copies it from the action's row.
StoreResult<Intervention> SqliteStore::open_intervention(ActionId action_id,
                                                         Adjustable adjustable,
                                                         std::optional<double> prior_value,
                                                         double applied_value,
                                                         Timestamp applied_at,
                                                         Timestamp expires_at) {
  if (auto figures = finite_figures(prior_value, applied_value); !figures) {
    return std::unexpected(std::move(figures.error()));
  }
  const InterventionId id = InterventionId::mint();
  return on_connection([&](Connection& connection) -> StoreResult<Intervention> {
    // The intervention belongs to the print its action was recorded against.
    auto inserted = connection.run(
        "INSERT INTO interventions (id, print_id, action_id, adjustable, prior_value, "
        "applied_value, applied_at, expires_at, restored_at, outcome) "
        "SELECT ?1, a.print_id, a.id, ?2, ?3, ?4, ?5, ?6, NULL, ?7 FROM actions a WHERE a.id = ?8",
        id.to_string(), adjustable.to_string(), prior_value, applied_value,
        applied_at.to_fixed_string(), expires_at.to_fixed_string(), still_active_text(),
        action_id.to_string());
    if (!inserted) return std::unexpected(values::database_error(inserted.error()));
    // The insert selects from actions, so an unknown action id yields zero rows and no database
    // error. The zero count is what reveals it.
    if (*inserted == 0) return std::unexpected(StoreError::constraint("interventions.action_id"));
    return require_intervention(connection, id);
  });
}

// An unknown id is an error, while losing to an earlier settle is an ordinary result carrying the
// outcome that stands. Settling with the still-active outcome rewrites the same text, so it
// reports Settled yet leaves the intervention open.
StoreResult<InterventionSettling> SqliteStore::settle_intervention(
    InterventionId id, const InterventionOutcome& outcome) {
  auto outcome_text = values::json_text(outcome);
  if (!outcome_text) return std::unexpected(std::move(outcome_text.error()));
  const bool restored = std::holds_alternative<InterventionOutcome::Restored>(outcome.variant());
  return on_connection([&](Connection& connection) -> StoreResult<InterventionSettling> {
    auto before = require_intervention(connection, id);
    if (!before) return std::unexpected(std::move(before.error()));
    // A shortcut for the common case. It does not decide a race, because another settle may land
    // between this read and the update.
    if (before->outcome != InterventionOutcome()) {
      return InterventionSettling{InterventionSettling::AlreadySettled{before->outcome}};
    }
    // An empty optional is bound as NULL, so restored_at gets a time for a restore and for no
    // other outcome.
    const std::optional<std::string> restored_at =
        restored ? std::optional(Timestamp::now().to_fixed_string()) : std::nullopt;
    // Compare and set: of two settles, only the first to update moves it.
    auto changed = connection.run(
        "UPDATE interventions SET outcome = ?2, restored_at = ?3 WHERE id = ?1 AND outcome = ?4",
        id.to_string(), *outcome_text, restored_at, still_active_text());
    if (!changed) return std::unexpected(values::database_error(changed.error()));
    // Read again in both cases: the winner returns the row as stored, the loser needs the outcome
    // that beat it.
    auto after = require_intervention(connection, id);
    if (!after) return std::unexpected(std::move(after.error()));
    // Say two callers both read the row as open. The first update changes 1 row and reports
    // Settled; the second finds different text, changes 0 rows and reports the first caller's
    // outcome.
    if (*changed == 0) {
      return InterventionSettling{InterventionSettling::AlreadySettled{after->outcome}};
    }
    return InterventionSettling{InterventionSettling::Settled{std::move(*after)}};
  });
}

StoreResult<std::vector<Intervention>> SqliteStore::due_interventions(Timestamp now) {
  static const std::string& kSql = *new std::string(
      fmt::format("{} WHERE outcome = ?1 AND expires_at <= ?2 ORDER BY expires_at ASC, id ASC",
                  sqlite::rows::kInterventionColumns));
  return on_connection([&](Connection& connection) {
    return interventions_where(connection, kSql, still_active_text(), now.to_fixed_string());
  });
}

// Expiry plays no part here: an intervention past its time stays listed until something settles
// it. The id breaks ties, so equal applied_at values still give a stable order.
StoreResult<std::vector<Intervention>> SqliteStore::active_interventions(PrintId print_id) {
  static const std::string& kSql = *new std::string(
      fmt::format("{} WHERE print_id = ?1 AND outcome = ?2 ORDER BY applied_at ASC, id ASC",
                  sqlite::rows::kInterventionColumns));
  return on_connection([&](Connection& connection) {
    return interventions_where(connection, kSql, print_id.to_string(), still_active_text());
  });
}

}  // namespace halvora
