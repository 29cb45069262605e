// The filament store: reads of the ledger, and its writes, each one
// immediate transaction that commits every row and event of a step or none.
#include <fmt/format.h>

#include "halvora-store-sqlite/ledger.h"
#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {
namespace {

using sqlite::Connection;
using sqlite::ledger::Ledger;
namespace values = sqlite::values;

// Runs `step` on the ledger of a fresh "BEGIN IMMEDIATE" transaction; commits
// what it gives, rolls back when it fails or the commit does.
template <class Step>
auto in_ledger(SqliteStore& store, Step&& step) -> std::invoke_result_t<Step&, Ledger&> {
  // The return type is spelled out because the returns differ in type: some give std::unexpected,
  // others the step's own result.
  return store.on_connection([&](Connection& connection) -> std::invoke_result_t<Step&, Ledger&> {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(values::database_error(tx.error()));
    // Built on the connection that holds the transaction, so whatever the step does through the
    // ledger is part of it.
    Ledger ledger(connection);
    auto result = step(ledger);
    // Leaves before the commit, and the transaction is rolled back as tx goes out of scope. A step
    // must therefore report failure in its result; one that returned success after a failed write
    // would have its partial work committed.
    if (!result) return result;
    // A failed commit replaces the step's result, so a caller never gets records that were not
    // kept.
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(values::database_error(committed.error()));
    }
    return result;
  });
}

// Runs one statement on the store's connection and gives its rows through reader, with args bound
// in order from ?1. It opens no transaction, so it suits reads that need a single statement.
template <class R>
StoreResult<std::vector<R>> read_all(SqliteStore& store, std::string_view sql,
                                     sqlite::rows::Reader<R> reader, const auto&... args) {
  return store.on_connection([&](Connection& connection) {
    return sqlite::rows::all_rows(connection, sql, reader, args...);
  });
}

}  // namespace

// --- Reads -------------------------------------------------------------------

StoreResult<std::optional<PrintSettlement>> SqliteStore::print_settlement(PrintId print_id) {
  return on_connection([&](Connection& connection) {
    return sqlite::ledger::settlement_on(connection, print_id);
  });
}

StoreResult<std::vector<ChargeRecord>> SqliteStore::charges(PrintId print_id) {
  // Built on the first call and never freed, so no destructor runs at exit while another thread
  // may still be reading it. The other static statements here follow the same pattern.
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE print_id = ?1", sqlite::rows::kChargeColumns));
  auto charges = read_all(*this, kSql, &sqlite::rows::charge_from_row, print_id.to_string());
  // The statement has no ORDER BY, so the order of the charges comes from this sort alone.
  if (charges) sqlite::ledger::sort_charges(*charges);
  return charges;
}

StoreResult<std::vector<PendingCharge>> SqliteStore::pending_charges(
    std::optional<std::int64_t> tool) {
  // Tests whether a tool was given and not its number, so tool 0 is a filter like any other. Both
  // statements sort by the time of pending and then by charge_key, which keeps charges pended at
  // one instant in a fixed order.
  if (tool) {
    return read_all(*this,
                    "SELECT pending FROM pending_charges WHERE tool = ?1 "
                    "ORDER BY pended_at ASC, charge_key ASC",
                    &sqlite::rows::pending_from_row, *tool);
  }
  return read_all(*this,
                  "SELECT pending FROM pending_charges ORDER BY pended_at ASC, charge_key ASC",
                  &sqlite::rows::pending_from_row);
}

StoreResult<std::optional<SpoolRecord>> SqliteStore::spool(SpoolId id) {
  // A single read, so the ledger is built straight on the connection without a transaction.
  return on_connection([&](Connection& connection) { return Ledger(connection).spool(id); });
}

StoreResult<std::vector<SpoolRecord>> SqliteStore::spools(bool include_retired) {
  // Both statements list the latest registered first, with the id settling ties, so leaving out
  // retired spools does not change the order of the rest.
  static const std::string& kLive = *new std::string(
      fmt::format("{} WHERE retired_at IS NULL ORDER BY registered_at DESC, id DESC",
                  sqlite::rows::kSpoolColumns));
  static const std::string& kAll = *new std::string(
      fmt::format("{} ORDER BY registered_at DESC, id DESC", sqlite::rows::kSpoolColumns));
  return read_all(*this, include_retired ? kAll : kLive, &sqlite::rows::spool_from_row);
}

StoreResult<std::vector<SpoolRecord>> SqliteStore::loaded_spools() {
  // Retirement is checked as well as the tool, so a retired spool that still names a tool is not
  // listed as loaded.
  static const std::string& kSql = *new std::string(fmt::format(
      "{} WHERE loaded_on_tool IS NOT NULL AND retired_at IS NULL ORDER BY loaded_on_tool ASC",
      sqlite::rows::kSpoolColumns));
  return read_all(*this, kSql, &sqlite::rows::spool_from_row);
}

// Looks in the positions table alone and does not ask whether the print exists, unlike
// record_file_position.
StoreResult<std::optional<FilePosition>> SqliteStore::file_position(PrintId print_id) {
  return on_connection([&](Connection& connection) {
    return sqlite::rows::first_row(
        connection, "SELECT bytes, size_bytes, observed_at FROM print_positions WHERE print_id = ?1",
        &sqlite::rows::position_from_row, print_id.to_string());
  });
}

StoreResult<std::vector<FileTally>> SqliteStore::file_tallies() {
  // One file name can have tallies of several origins, so the origin is the second sort key.
  static const std::string& kSql = *new std::string(
      fmt::format("{} ORDER BY file_name ASC, origin ASC", sqlite::rows::kTallyColumns));
  return read_all(*this, kSql, &sqlite::rows::tally_from_row);
}

// --- Writes ------------------------------------------------------------------

StoreResult<RegisteredSpool> SqliteStore::register_spool(const NewSpool& spool,
                                                         const Actor& actor, std::string reason,
                                                         EventSource source) {
  // Comes before in_ledger, so a refused spool opens no transaction and does not take SQLite's
  // write lock. The other writes that take amounts check them at the same point.
  if (auto refused = sqlite::ledger::non_finite(spool)) return std::unexpected(std::move(*refused));
  return in_ledger(*this, [&](Ledger& ledger) {
    return sqlite::ledger::register_spool(ledger, spool, std::move(source), actor,
                                          std::move(reason));
  });
}

StoreResult<SpoolWrite> SqliteStore::apply_spool_changes(std::vector<SpoolMutation> mutations,
                                                         std::vector<Charge> charges,
                                                         std::vector<Pend> pends,
                                                         std::vector<EventDraft> events) {
  if (auto refused = sqlite::ledger::non_finite(mutations, charges, pends)) {
    return std::unexpected(std::move(*refused));
  }
  // The vectors are moved out of the captures, which works because in_ledger calls its step once.
  // If it were ever made to retry, the second run would find them empty.
  return in_ledger(*this, [&](Ledger& ledger) {
    return sqlite::ledger::apply_changes(ledger, std::move(mutations), std::move(charges),
                                         std::move(pends), events);
  });
}

StoreResult<Settlement> SqliteStore::settle_print(PrintId print_id, PrintOutcome outcome,
                                                  const EventDraft& settlement_event,
                                                  std::vector<Charge> charges,
                                                  std::vector<Pend> pends,
                                                  std::vector<SpoolMutation> mutations) {
  if (auto refused = sqlite::ledger::non_finite(mutations, charges, pends)) {
    return std::unexpected(std::move(*refused));
  }
  // The settlement event, charges, pends and spool changes share one transaction, so a failure in
  // any of them leaves the print as it was, and the call can be made again.
  return in_ledger(*this, [&](Ledger& ledger) {
    return sqlite::ledger::settle(ledger, print_id, outcome, settlement_event, std::move(charges),
                                  std::move(pends), std::move(mutations));
  });
}

StoreResult<std::vector<EventRecord>> SqliteStore::account_tallies(
    std::vector<FileTally> tallies, std::vector<Charge> charges,
    std::vector<SpoolMutation> mutations, std::vector<EventDraft> events) {
  // This call takes no pends, so an empty list stands in their place.
  if (auto refused = sqlite::ledger::non_finite(mutations, charges, {})) {
    return std::unexpected(std::move(*refused));
  }
  // Tallies and the charges drawn from them commit together. If they were split, a failure in
  // between could leave a tally moved on without its charge, or a charge without its tally.
  return in_ledger(*this, [&](Ledger& ledger) {
    return sqlite::ledger::account(ledger, tallies, std::move(charges), std::move(mutations),
                                   std::move(events));
  });
}

StoreResult<void> SqliteStore::record_file_position(PrintId print_id,
                                                    const FilePosition& position) {
  return in_ledger(*this, [&](Ledger& ledger) -> StoreResult<void> {
    // The check and the write share one immediate transaction, so no other writer can remove the
    // print between them. An unknown print returns its error from here, before a position is
    // written.
    if (auto known = ledger.require_print(print_id); !known) return known;
    // A position only moves forward in time; an older reading changes nothing.
    return ledger.put_position(print_id, position);
  });
}

}  // namespace halvora
