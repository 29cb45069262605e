/*
 * Records filament spools, charges against them, pending charges, print settlements and file
 * tallies in SQLite, together with the events that announce them. Ledger's methods work on one
 * shared connection, and the functions under "Rules" combine them into whole operations.
 * apply_changes, settle and account all pass through `apply`, which fixes the order of charges,
 * pending charges and spool changes. Nothing here begins or commits a transaction, and an error
 * returns at once with earlier rows already written, so undoing them rests with the caller.
 */
#include "halvora-store-sqlite/ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "halvora-core/kinds.h"
#include "halvora-core/trust_marks.h"
#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"

namespace halvora::sqlite::ledger {
namespace {

using Table = SqliteStore::ParentTable;

StoreError no_spool(SpoolId id) { return values::not_found(fmt::format("spool {}", id.to_string())); }

// Runs a query whose first column is a yes or no. A failed query is carried into `row` as an
// error, so failures of preparing and of stepping leave through the same return; a result without
// any row reads as false.
StoreResult<bool> exists(Connection& connection, std::string_view sql, const std::string& key) {
  auto select = connection.query(sql, key);
  auto row = select ? select->step() : Result<bool>(std::unexpected(select.error()));
  if (!row) return std::unexpected(values::database_error(row.error()));
  return *row && select->integer(0) != 0;
}

// Drops the integer of a successful run, which no caller here needs, and turns a failure into a
// store error.
StoreResult<void> ran(const Result<int>& result) {
  if (!result) return std::unexpected(values::database_error(result.error()));
  return {};
}

// What a spool change makes of a spool: a refusal, no change, or the new
// record and whether the change's event is appended.
struct Changed {
  // The complete record to write, not only the fields that differ.
  SpoolRecord spool;
  // `changed` starts this at true and turns it off only for Clear.
  bool announce = false;
};

// Computes the outcome on a copy and writes nothing; `apply` does the writing. An error means
// refused, an empty optional means there is nothing to write, and a value is the row to store.
StoreResult<std::optional<Changed>> changed(const SpoolRecord& spool, const SpoolChange& change,
                                            Timestamp at) {
  const bool mark = std::holds_alternative<SpoolChange::Mark>(change.detail);
  // A retired spool still takes marks: what happened to it stays on record.
  if (spool.retired_at && !mark) return std::unexpected(StoreError::constraint("spools.retired_at"));
  Changed next{spool, true};
  // Set ahead of the visit for all kinds of change; where a branch returns an empty optional, this
  // copy is dropped and the stored time stays as it was.
  next.spool.updated_at = at;
  return std::visit(
      [&](const auto& detail) -> StoreResult<std::optional<Changed>> {
        using C = std::decay_t<decltype(detail)>;
        // Whether another spool is already on the tool is not looked up here; the database
        // constraint refuses it when write_spool runs.
        if constexpr (std::is_same_v<C, SpoolChange::Load>) {
          next.spool.loaded_on_tool = detail.tool;
        } else if constexpr (std::is_same_v<C, SpoolChange::Unload>) {
          // Unloading a spool that is on no tool still counts as a change, so it is written and
          // announced.
          next.spool.loaded_on_tool.reset();
        } else if constexpr (std::is_same_v<C, SpoolChange::Adjust>) {
          next.spool.remaining_g = detail.remaining_g;
          // Replaces the whole trust value, whatever marks it held before.
          next.spool.trust = SpoolTrust::verified();
        } else if constexpr (std::is_same_v<C, SpoolChange::Mark>) {
          next.spool.trust = marked(spool.trust, UnverifiedMark{detail.reason, at});
          // A mark that leaves the trust equal to what it was writes no row and appends no event,
          // so repeating it adds nothing to the record.
          if (next.spool.trust == spool.trust) return std::optional<Changed>();
        } else if constexpr (std::is_same_v<C, SpoolChange::Clear>) {
          auto [trust, removed] = cleared(spool.trust, detail.kinds);
          // None of the given kinds was on the spool, so there is nothing to write.
          if (removed.empty()) return std::optional<Changed>();
          next.spool.trust = std::move(trust);
          // The row is written, but `apply` does not append the mutation's event.
          next.announce = false;
        } else {
          // Reached by whatever alternative is not named above, so a new kind of SpoolChange needs
          // its own branch or it would retire the spool.
          next.spool.retired_at = at;
        }
        return std::optional<Changed>(std::move(next));
      },
      change.detail);
}

// What one run of `apply` wrote.
struct Written {
  std::vector<SpoolId> spools;  // touched, each once, in the order first touched
  std::vector<EventRecord> events;
  std::vector<ChargeRecord> charges;
  std::vector<PendingCharge> pending;

  void touch(SpoolId id) {
    // A linear search that keeps the first position: touching A, B and A again leaves A, B.
    if (std::ranges::find(spools, id) == spools.end()) spools.push_back(id);
  }
};

// Charges, then pending charges, then spool changes, whatever the order given.
StoreResult<Written> apply(Ledger& ledger, std::vector<SpoolMutation> mutations,
                           std::vector<Charge> charges, std::vector<Pend> pends) {
  // An early return on error discards this summary, but not the rows already written on the
  // connection.
  Written written;
  for (Charge& charge : charges) {
    // Taken before the key is moved into the record below; the lookups in both tables use this
    // text.
    const std::string key = charge.charge_key.canonical();
    auto stored = ledger.charge(key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      // Already on the books: the same charge given again writes nothing.
      if ((*stored)->spool_id) written.touch(*(*stored)->spool_id);
      // The stored record is returned, not the one given, even if their grams differ. The spool is
      // touched above so that apply_changes still returns it.
      written.charges.push_back(std::move(**stored));
      continue;
    }
    // A charge without a spool skips this block and is still recorded. One without grams leaves
    // the weight alone but still writes the row. updated_at only moves forward: a spool updated at
    // 10:05 and charged at 10:00 keeps 10:05. A retired spool is not refused here.
    if (charge.spool_id) {
      auto spool = ledger.spool(*charge.spool_id);
      if (!spool) return std::unexpected(std::move(spool.error()));
      if (!*spool) return std::unexpected(no_spool(*charge.spool_id));
      written.touch((*spool)->id);
      // No floor: a spool that fed more than it held shows it.
      if (charge.grams) (*spool)->remaining_g -= *charge.grams;
      // Two finite numbers can still overflow when subtracted: -1.7e308 less 1e308 is minus
      // infinity. Checking the inputs beforehand is therefore not enough.
      if (!std::isfinite((*spool)->remaining_g)) {
        return std::unexpected(StoreError::constraint("spools.remaining_g"));
      }
      (*spool)->updated_at = std::max((*spool)->updated_at, charge.charged_at);
      if (auto done = ledger.write_spool(Ledger::SpoolRow::kUpdate, **spool); !done) {
        return std::unexpected(std::move(done.error()));
      }
    }
    // A charge replaces the pending entry under the same key. With the checks in the loop below,
    // this keeps `apply` from putting one key in both tables.
    auto pending = ledger.is_pending(key);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) {
      if (auto removed = ledger.remove_pending(key); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
    // Appended before the charge is inserted, because the charge row stores the event's id.
    auto event = ledger.append(charge.event);
    if (!event) return std::unexpected(std::move(event.error()));
    ChargeRecord record{std::move(charge.charge_key), charge.tool,     charge.print_id,
                        charge.spool_id,              charge.length_mm, charge.grams,
                        charge.charged_at,            event->id};
    if (auto inserted = ledger.insert_charge(record); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    // Moved only now, since the insert above still needed the record and its event id.
    written.events.push_back(std::move(*event));
    written.charges.push_back(std::move(record));
  }

  for (Pend& pend : pends) {
    const std::string key = pend.pending.charge_key.canonical();
    auto pending = ledger.is_pending(key);
    if (!pending) return std::unexpected(std::move(pending.error()));
    // Already waiting under this key: the first entry stands, and no second event is appended.
    if (*pending) continue;
    // The charges of this same call are in the table by now, so a key given both as a charge and
    // as pending ends up charged only.
    auto charged = ledger.charge(key);
    if (!charged) return std::unexpected(std::move(charged.error()));
    if (*charged) continue;
    auto event = ledger.append(pend.event);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto inserted = ledger.insert_pending(pend.pending, *event); !inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
    written.events.push_back(std::move(*event));
    written.pending.push_back(std::move(pend.pending));
  }

  for (SpoolMutation& mutation : mutations) {
    // Read afresh for each mutation, so it builds on the charges and on earlier mutations of the
    // same spool. With 500 g left, a charge of 20 g gives 480; an Adjust to 450 in the same call
    // then ends at 450, not 430.
    auto spool = ledger.spool(mutation.spool_id);
    if (!spool) return std::unexpected(std::move(spool.error()));
    if (!*spool) return std::unexpected(no_spool(mutation.spool_id));
    // Touched before the outcome is known, so a change that makes no difference still has its
    // spool returned.
    written.touch(mutation.spool_id);
    auto next = changed(**spool, mutation.change, mutation.at);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) continue;
    if (auto done = ledger.write_spool(Ledger::SpoolRow::kUpdate, (*next)->spool); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // The spool row is already written at this point; only the event is left out.
    if (!(*next)->announce) continue;
    auto event = ledger.append(mutation.event);
    if (!event) return std::unexpected(std::move(event.error()));
    written.events.push_back(std::move(*event));
  }
  return written;
}

// Refuses NaN and both infinities, naming the column. SQLite would store a NaN as NULL, so it has
// to be caught before it is bound.
std::optional<StoreError> unless_finite(double value, std::string_view column) {
  if (std::isfinite(value)) return std::nullopt;
  return StoreError::constraint(std::string(column));
}
// An absent value passes; only a number that is present can be refused.
std::optional<StoreError> unless_finite(const std::optional<double>& value,
                                        std::string_view column) {
  return value ? unless_finite(*value, column) : std::nullopt;
}

using ChargeOrder = std::tuple<std::int64_t, std::uint32_t, Timestamp, std::string>;

// Tuples compare from left to right: tool, then segment, then time, with the key's text as the
// last tie-break. Keys that are not of the Print kind count as segment 0. So (tool 0, segment 2)
// comes after (tool 0, segment 1) and before (tool 1, segment 0).
ChargeOrder order_of(const ChargeRecord& charge) {
  const auto* print = std::get_if<ChargeKey::Print>(&charge.charge_key.detail);
  return {charge.tool, print ? print->segment : 0, charge.charged_at,
          charge.charge_key.canonical()};
}

}  // namespace

// Sorts pairs of order and index, then moves the charges into place. Each order is built once and
// not at every comparison, which matters because it holds a freshly made string. Charges for tools
// 2, 0, 1 give the indexes 1, 2, 0.
void sort_charges(std::vector<ChargeRecord>& charges) {
  if (charges.size() < 2) return;
  std::vector<std::pair<ChargeOrder, std::size_t>> order;
  order.reserve(charges.size());
  for (std::size_t i = 0; i < charges.size(); ++i) order.emplace_back(order_of(charges[i]), i);
  // Stable, so charges of equal order stay as given. The lambda returns a reference to avoid
  // copying the tuple at each comparison.
  std::ranges::stable_sort(order, {}, [](const auto& entry) -> const ChargeOrder& {
    return entry.first;
  });
  std::vector<ChargeRecord> sorted;
  sorted.reserve(charges.size());
  // Each index occurs once in `order`, so no charge is moved from twice.
  for (const auto& entry : order) sorted.push_back(std::move(charges[entry.second]));
  charges = std::move(sorted);
}

// Needs only a connection, so a settlement can be read without a Ledger; Ledger::settlement
// forwards here. `settle` takes an empty result to mean the print is not settled yet.
StoreResult<std::optional<PrintSettlement>> settlement_on(Connection& connection,
                                                          PrintId print_id) {
  return rows::first_row(connection,
                         "SELECT settled_at, outcome FROM print_settlements WHERE print_id = ?1",
                         &rows::settlement_from_row, print_id.to_string());
}

// --- Ledger ------------------------------------------------------------------

StoreResult<bool> Ledger::is_pending(const std::string& key) {
  return exists(connection_, "SELECT EXISTS(SELECT 1 FROM pending_charges WHERE charge_key = ?1)",
                key);
}

StoreResult<void> Ledger::require_print(PrintId id) { return rows::require_print(connection_, id); }

StoreResult<std::optional<ChargeRecord>> Ledger::charge(const std::string& key) {
  // Built on the first call and deliberately not freed, so no destructor runs at exit while
  // another static might still use it. The queries in the next two methods are kept the same way.
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE charge_key = ?1", rows::kChargeColumns));
  return rows::first_row(connection_, kSql, &rows::charge_from_row, key);
}

StoreResult<std::optional<SpoolRecord>> Ledger::spool(SpoolId id) {
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE id = ?1", rows::kSpoolColumns));
  return rows::first_row(connection_, kSql, &rows::spool_from_row, id.to_string());
}

// A tally is identified by file name and origin together, so one name from two origins has two
// tallies.
StoreResult<std::optional<FileTally>> Ledger::tally(const std::string& file_name,
                                                    const std::string& origin) {
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE file_name = ?1 AND origin = ?2", rows::kTallyColumns));
  return rows::first_row(connection_, kSql, &rows::tally_from_row, file_name, origin);
}

StoreResult<void> Ledger::insert_charge(const ChargeRecord& charge) {
  // An absent id stays an empty optional through transform, and the branches below test for that.
  const auto print_id = charge.print_id.transform([](PrintId id) { return id.to_string(); });
  const auto spool_id = charge.spool_id.transform([](SpoolId id) { return id.to_string(); });
  auto inserted = connection_.run(
      "INSERT INTO charges (charge_key, print_id, tool, spool_id, length_mm, grams, event_id, "
      "charged_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      charge.charge_key.canonical(), print_id, charge.tool, spool_id, charge.length_mm,
      charge.grams, charge.event_id.to_string(), charge.charged_at.to_fixed_string());
  if (inserted) return {};
  // A refused insert is explained by the parents it refers to. Only ids that the charge carries
  // are passed on, each with its column and table, so an absent print or spool is not put forward
  // as the missing one.
  if (print_id && spool_id) {
    return std::unexpected(SqliteStore::refusal(connection_, inserted.error(),
                                                {{"charges.print_id", Table::kPrints, *print_id},
                                                 {"charges.spool_id", Table::kSpools, *spool_id}}));
  }
  if (print_id) {
    return std::unexpected(SqliteStore::refusal(
        connection_, inserted.error(), {{"charges.print_id", Table::kPrints, *print_id}}));
  }
  if (spool_id) {
    return std::unexpected(SqliteStore::refusal(
        connection_, inserted.error(), {{"charges.spool_id", Table::kSpools, *spool_id}}));
  }
  return std::unexpected(SqliteStore::refusal(connection_, inserted.error(), {}));
}

StoreResult<void> Ledger::insert_pending(const PendingCharge& pending, const EventRecord& event) {
  // The whole pending charge is kept as JSON beside the columns that repeat its key, print, tool
  // and time. Failing to produce the JSON returns before anything is inserted.
  auto text = values::json_text(pending);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string print_id = pending.print_id.to_string();
  auto inserted = connection_.run(
      "INSERT INTO pending_charges (charge_key, print_id, tool, pending, event_id, pended_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      pending.charge_key.canonical(), print_id, pending.tool, *text, event.id.to_string(),
      pending.pended_at.to_fixed_string());
  if (inserted) return {};
  return std::unexpected(SqliteStore::refusal(
      connection_, inserted.error(), {{"pending_charges.print_id", Table::kPrints, print_id}}));
}

StoreResult<void> Ledger::remove_pending(const std::string& key) {
  // A key that matches no row is no SQL error, so `apply` asks is_pending first.
  return ran(connection_.run("DELETE FROM pending_charges WHERE charge_key = ?1", key));
}

// settled_at is the event's received_at, the same time that `settle` hands back to its caller.
StoreResult<void> Ledger::insert_settlement(PrintId print_id, PrintOutcome outcome,
                                            const EventRecord& event) {
  const std::string id = print_id.to_string();
  auto inserted = connection_.run(
      "INSERT INTO print_settlements (print_id, outcome, event_id, settled_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      id, name(outcome), event.id.to_string(), event.received_at.to_fixed_string());
  if (inserted) return {};
  return std::unexpected(SqliteStore::refusal(
      connection_, inserted.error(), {{"print_settlements.print_id", Table::kPrints, id}}));
}

// Inserts, or overwrites the row for the same file and origin without comparing generations. The
// rule that a generation does not go back is kept by `account`, which checks before calling this.
StoreResult<void> Ledger::put_tally(const FileTally& tally) {
  return ran(connection_.run(
      "INSERT INTO file_tallies (file_name, origin, generation, successes, failures, observed_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(file_name, origin) DO UPDATE SET "
      "generation = excluded.generation, successes = excluded.successes, "
      "failures = excluded.failures, observed_at = excluded.observed_at",
      tally.file_name, tally.origin, std::int64_t{tally.generation}, tally.successes,
      tally.failures, tally.observed_at.to_fixed_string()));
}

// Keeps the latest observation per print. With one from 12:00:05 stored, one from 12:00:03 changes
// nothing and still succeeds, while one of equal time overwrites. The comparison is made in SQL on
// the stored values, so it relies on to_fixed_string giving text that sorts by time.
StoreResult<void> Ledger::put_position(PrintId print_id, const FilePosition& position) {
  return ran(connection_.run(
      "INSERT INTO print_positions (print_id, bytes, size_bytes, observed_at) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(print_id) DO UPDATE SET bytes = excluded.bytes, "
      "size_bytes = excluded.size_bytes, observed_at = excluded.observed_at "
      "WHERE excluded.observed_at >= print_positions.observed_at",
      print_id.to_string(), position.bytes, position.size_bytes,
      position.observed_at.to_fixed_string()));
}

StoreResult<EventRecord> Ledger::append(const EventDraft& draft) {
  return SqliteStore::append_on(connection_, draft);
}

StoreResult<std::optional<PrintSettlement>> Ledger::settlement(PrintId print_id) {
  return settlement_on(connection_, print_id);
}

// Writes all columns of the row in either mode, so an update needs a complete, freshly read
// record; stale fields would overwrite newer ones.
StoreResult<void> Ledger::write_spool(SpoolRow how, const SpoolRecord& spool) {
  auto trust = values::json_text(spool.trust);
  if (!trust) return std::unexpected(std::move(trust.error()));
  // Both statements share one list of bound values, so a parameter number must mean the same in
  // each: ?1 is the id and ?8 is remaining_g. A new column has to be added to both statements and
  // to the list, in the same position.
  const std::string_view sql =
      how == SpoolRow::kInsert
          ? "INSERT INTO spools (id, name, material, color, diameter_mm, density_g_cm3, "
            "initial_g, remaining_g, tare_g, loaded_on_tool, trust, registered_at, updated_at, "
            "retired_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"
          : "UPDATE spools SET name = ?2, material = ?3, color = ?4, diameter_mm = ?5, "
            "density_g_cm3 = ?6, initial_g = ?7, remaining_g = ?8, tare_g = ?9, "
            "loaded_on_tool = ?10, trust = ?11, registered_at = ?12, updated_at = ?13, "
            "retired_at = ?14 WHERE id = ?1";
  auto written = connection_.run(
      sql, spool.id.to_string(), spool.name, spool.material, spool.color, spool.diameter_mm,
      spool.density_g_cm3, spool.initial_g, spool.remaining_g, spool.tare_g, spool.loaded_on_tool,
      *trust, spool.registered_at.to_fixed_string(), spool.updated_at.to_fixed_string(),
      spool.retired_at.transform([](Timestamp t) { return t.to_fixed_string(); }));
  // An UPDATE that matches no id is no SQL error either; `apply` reads the spool first and reports
  // a missing one itself.
  if (written) return {};
  // The one constraint a spool row meets in practice: one live spool per tool.
  if (written.error().is_constraint()) {
    return std::unexpected(StoreError::constraint("spools.loaded_on_tool"));
  }
  return std::unexpected(values::database_error(written.error()));
}

// --- Rules -------------------------------------------------------------------

StoreResult<RegisteredSpool> register_spool(Ledger& ledger, const NewSpool& spool,
                                            EventSource source, const Actor& actor,
                                            std::string reason) {
  // The id is minted here, so calling this twice with the same input makes two spools.
  // registered_at also serves as the first updated_at, and the spool starts out not retired.
  SpoolRecord record{SpoolId::mint(),     spool.name,          spool.material,
                     spool.color,         spool.diameter_mm,   spool.density_g_cm3,
                     spool.initial_g,     spool.remaining_g,   spool.tare_g,
                     spool.loaded_on_tool, spool.trust,        spool.registered_at,
                     spool.registered_at, std::nullopt};
  // Inserted before the event is appended, so a spool refused for its tool returns without an
  // event.
  if (auto written = ledger.write_spool(Ledger::SpoolRow::kInsert, record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The payload takes a copy of the record, because the record itself is returned at the end.
  auto body = EventBody::of(SpoolRegisteredPayload{record, actor, std::move(reason)});
  if (!body) {
    return std::unexpected(StoreError::database(fmt::format(
        "an event payload could not be written as JSON: {}", body.error().message())));
  }
  auto event = ledger.append(
      EventDraft{std::move(source), std::move(*body), std::nullopt, spool.registered_at});
  if (!event) return std::unexpected(std::move(event.error()));
  return RegisteredSpool{std::move(record), std::move(*event)};
}

StoreResult<SpoolWrite> apply_changes(Ledger& ledger, std::vector<SpoolMutation> mutations,
                                      std::vector<Charge> charges, std::vector<Pend> pends,
                                      const std::vector<EventDraft>& events) {
  std::vector<EventRecord> announced;
  // The caller's own events go in ahead of those from `apply`, and the result lists them in that
  // same order.
  for (const EventDraft& draft : events) {
    auto event = ledger.append(draft);
    if (!event) return std::unexpected(std::move(event.error()));
    announced.push_back(std::move(*event));
  }
  auto written = apply(ledger, std::move(mutations), std::move(charges), std::move(pends));
  if (!written) return std::unexpected(std::move(written.error()));
  std::ranges::move(written->events, std::back_inserter(announced));
  SpoolWrite result{{}, std::move(announced), std::move(written->charges),
                    std::move(written->pending)};
  // Read again once everything is written, so each spool appears once in its final state, however
  // many charges and changes it took, in the order first touched.
  for (SpoolId id : written->spools) {
    auto spool = ledger.spool(id);
    if (!spool) return std::unexpected(std::move(spool.error()));
    if (!*spool) return std::unexpected(no_spool(id));
    result.spools.push_back(std::move(**spool));
  }
  return result;
}

StoreResult<Settlement> settle(Ledger& ledger, PrintId print_id, PrintOutcome outcome,
                               const EventDraft& settlement_event, std::vector<Charge> charges,
                               std::vector<Pend> pends, std::vector<SpoolMutation> mutations) {
  // An unknown print is refused before anything is written.
  if (auto known = ledger.require_print(print_id); !known) {
    return std::unexpected(std::move(known.error()));
  }
  // Looked up before `apply` runs, so settling a print again takes no grams from a spool a second
  // time; the caller gets the earlier settlement back.
  auto earlier = ledger.settlement(print_id);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // A print is settled once; what a second settlement brings is dropped.
  if (*earlier) return Settlement{Settlement::AlreadySettled{**earlier}};
  auto written = apply(ledger, std::move(mutations), std::move(charges), std::move(pends));
  if (!written) return std::unexpected(std::move(written.error()));
  // Comes after the events of the charges and changes, and is last in the returned list too. The
  // settlement row needs its id, so it is appended before that insert.
  auto event = ledger.append(settlement_event);
  if (!event) return std::unexpected(std::move(event.error()));
  if (auto inserted = ledger.insert_settlement(print_id, outcome, *event); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  // Copied out first, because the next line moves the event away.
  const Timestamp settled_at = event->received_at;
  written->events.push_back(std::move(*event));
  return Settlement{Settlement::Settled{std::move(written->events), settled_at}};
}

StoreResult<std::vector<EventRecord>> account(Ledger& ledger, const std::vector<FileTally>& tallies,
                                              std::vector<Charge> charges,
                                              std::vector<SpoolMutation> mutations,
                                              std::vector<EventDraft> events) {
  // Accounting has no pending charges to give, hence the empty list. Its charges and changes come
  // first, then the given events, then the tallies.
  auto written = apply(ledger, std::move(mutations), std::move(charges), {});
  if (!written) return std::unexpected(std::move(written.error()));
  for (const EventDraft& draft : events) {
    auto event = ledger.append(draft);
    if (!event) return std::unexpected(std::move(event.error()));
    written->events.push_back(std::move(*event));
  }
  for (const FileTally& tally : tallies) {
    auto stored = ledger.tally(tally.file_name, tally.origin);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A generation never goes back: the accounting read an older count.
    if (*stored && tally.generation < (*stored)->generation) {
      return std::unexpected(StoreError::constraint("file_tallies.generation"));
    }
    if (auto put = ledger.put_tally(tally); !put) return std::unexpected(std::move(put.error()));
  }
  // The events are a member of `written`, which a plain return would copy, so the move is spelled
  // out.
  return std::move(written->events);
}

// Names the first offending column in the order listed, with tare_g last. register_spool does not
// call this itself, so the check has to come before it.
std::optional<StoreError> non_finite(const NewSpool& spool) {
  for (auto [value, column] : {std::pair{spool.diameter_mm, "spools.diameter_mm"},
                               std::pair{spool.density_g_cm3, "spools.density_g_cm3"},
                               std::pair{spool.initial_g, "spools.initial_g"},
                               std::pair{spool.remaining_g, "spools.remaining_g"}}) {
    if (auto refused = unless_finite(value, column)) return refused;
  }
  return unless_finite(spool.tare_g, "spools.tare_g");
}

// Tests charges, then pending charges, then changes, and stops at the first bad number. It sees
// only the values given; a sum that overflows later is caught in `apply`.
std::optional<StoreError> non_finite(const std::vector<SpoolMutation>& mutations,
                                     const std::vector<Charge>& charges,
                                     const std::vector<Pend>& pends) {
  for (const Charge& charge : charges) {
    if (auto refused = unless_finite(charge.length_mm, "charges.length_mm")) return refused;
    if (auto refused = unless_finite(charge.grams, "charges.grams")) return refused;
  }
  for (const Pend& pend : pends) {
    if (auto refused = unless_finite(pend.pending.length_mm, "pending_charges.length_mm")) {
      return refused;
    }
    if (auto refused =
            unless_finite(pend.pending.analysed_length_mm, "pending_charges.analysed_length_mm")) {
      return refused;
    }
  }
  for (const SpoolMutation& mutation : mutations) {
    // Adjust is the one change that sets a weight in `changed`, so the other kinds have no number
    // to test.
    const auto* adjust = std::get_if<SpoolChange::Adjust>(&mutation.change.detail);
    if (adjust) {
      if (auto refused = unless_finite(adjust->remaining_g, "spools.remaining_g")) return refused;
    }
  }
  return std::nullopt;
}

}  // namespace halvora::sqlite::ledger
