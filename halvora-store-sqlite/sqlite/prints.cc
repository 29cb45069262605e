// The print store: the prints the system tracks and their manifests.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

using sqlite::Connection;
using sqlite::Transaction;
namespace values = sqlite::values;

// Ids break ties between prints opened in the same instant, so the order is total. print_page
// depends on that: within one instant, `id < ?2` is exactly what comes after a given print. The
// leading space lets the text be appended straight to a condition.
constexpr std::string_view kNewestFirst = " ORDER BY opened_at DESC, id DESC";

// `where` is spliced into the SQL text, so it has to be a fixed condition on ?1, with the changing
// part passed as `value`. When several prints match, the newest opened one is returned. That
// matters for provider ids, since insert_print does not keep two prints from carrying the same
// one.
StoreResult<std::optional<PrintRecord>> print_where(Connection& connection,
                                                    std::string_view where,
                                                    const sqlite::Param& value) {
  const std::string sql = fmt::format("{} WHERE {}{} LIMIT 1", sqlite::rows::kPrintColumns,
                                      where, kNewestFirst);
  return sqlite::rows::first_row(connection, sql, &sqlite::rows::print_from_row, value);
}

// Reads the print inside an immediate transaction, lets `change` write what
// it decides, and commits; a failed step leaves nothing written.
template <class Change>
StoreResult<PrintRecord> change_print(Connection& connection, PrintId id, Change&& change) {
  auto tx = Transaction::begin(connection);
  if (!tx) return std::unexpected(values::database_error(tx.error()));
  auto found = print_where(connection, "id = ?1", id.to_string());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(sqlite::rows::no_print(id));
  // The record `change` returns goes to the caller without being read again, so `change` has to
  // alter both the row and the record it was given. It must write through the same connection to
  // be part of this transaction.
  auto changed = change(std::move(**found));
  if (!changed) return changed;
  // A failed commit drops the changed record and returns the error, so a caller never holds a
  // record whose write did not go through.
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(values::database_error(committed.error()));
  }
  return changed;
}

}  // namespace

StoreResult<std::optional<PrintRecord>> SqliteStore::read_print(std::string_view where,
                                                                const sqlite::Param& value) {
  return on_connection(
      [&](Connection& connection) { return print_where(connection, where, value); });
}

// Turns an absent print into a not-found error, where read_print gives an empty optional. The
// methods that update a row directly call this afterwards to return the record as it is now
// stored.
StoreResult<PrintRecord> SqliteStore::require_print(PrintId id) {
  auto found = read_print("id = ?1", id.to_string());
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(sqlite::rows::no_print(id));
  return std::move(**found);
}

// Binds no values, so `sql` has to be a complete statement that ends with the order wanted.
StoreResult<std::vector<PrintRecord>> SqliteStore::read_prints(std::string_view sql) {
  return on_connection([&](Connection& connection) {
    return sqlite::rows::all_rows(connection, sql, &sqlite::rows::print_from_row);
  });
}

StoreResult<PrintRecord> SqliteStore::open_print(std::optional<std::int64_t> provider_print_id,
                                                 std::optional<std::string> file_name) {
  return insert_print(
      {PrintId::mint(), provider_print_id, std::move(file_name), PrinterState::printing(), Timestamp::now()});
}

// The caller picks the id here, so it may already be taken; insert_print then answers with a
// constraint error and the existing print stays as it was. No provider id is set, and
// attach_obico_print can add one later.
StoreResult<PrintRecord> SqliteStore::open_print_as(PrintId id, std::optional<std::string> file_name) {
  return insert_print({id, std::nullopt, std::move(file_name), PrinterState::printing(), Timestamp::now()});
}

// Writes a print that is still open: the end columns are always NULL and the narrowings an empty
// list, whatever `print` holds in those fields. Since `print` itself is handed back, callers pass
// it without an end or narrowings so that the result matches the row.
StoreResult<PrintRecord> SqliteStore::insert_print(PrintRecord print) {
  auto state = values::json_text(print.state);
  if (!state) return std::unexpected(std::move(state.error()));
  return on_connection([&](Connection& connection) -> StoreResult<PrintRecord> {
    auto inserted = connection.run(
        "INSERT INTO prints (id, provider_print_id, file_name, state, opened_at, ended_at, "
        "end_reason, narrowings) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6) "
        "ON CONFLICT (id) DO NOTHING",
        print.id.to_string(), print.provider_print_id, print.file_name, *state,
        print.opened_at.to_fixed_string(), "[]");
    if (!inserted) return std::unexpected(values::database_error(inserted.error()));
    // DO NOTHING makes a duplicate id succeed with zero rows inserted, so the count is the only
    // sign that nothing was written.
    if (*inserted == 0) return std::unexpected(StoreError::constraint("prints.id"));
    return print;
  });
}

StoreResult<std::optional<PrintRecord>> SqliteStore::print(PrintId id) {
  return read_print("id = ?1", id.to_string());
}

StoreResult<std::vector<PrintRecord>> SqliteStore::open_prints() {
  // Built on the first call and deliberately never destroyed, so no destructor runs at exit while
  // another thread might still be using the text.
  static const std::string& kSql = *new std::string(
      fmt::format("{} WHERE ended_at IS NULL{}", sqlite::rows::kPrintColumns, kNewestFirst));
  return read_prints(kSql);
}

StoreResult<std::vector<PrintRecord>> SqliteStore::prints() {
  static const std::string& kSql =
      *new std::string(fmt::format("{}{}", sqlite::rows::kPrintColumns, kNewestFirst));
  return read_prints(kSql);
}

// `until` is exclusive: the next page starts strictly before the last instant of the page before
// it. An instant alone cannot say where among equal instants a page stopped, so a page never ends
// inside one; it grows past `limit` instead. With limit 1 and two prints opened at 12:00:00, the
// page holds both.
StoreResult<PrintPage> SqliteStore::print_page(std::optional<Timestamp> until,
                                               std::uint32_t limit) {
  // Each a walk down the index on the opening instant from where the page
  // starts, as long as the page is.
  static const std::string& kNewest =
      *new std::string(fmt::format("{}{} LIMIT ?1", sqlite::rows::kPrintColumns, kNewestFirst));
  static const std::string& kUntil = *new std::string(fmt::format(
      "{} WHERE opened_at < ?2{} LIMIT ?1", sqlite::rows::kPrintColumns, kNewestFirst));
  static const std::string& kSameInstant = *new std::string(fmt::format(
      "{} WHERE opened_at = ?1 AND id < ?2{}", sqlite::rows::kPrintColumns, kNewestFirst));
  static constexpr std::string_view kOlder = "SELECT 1 FROM prints WHERE opened_at < ?1 LIMIT 1";
  return on_connection([&](Connection& connection) -> StoreResult<PrintPage> {
    // One more than the page tells whether another follows, from the same read.
    const std::int64_t asked = std::int64_t{limit} + 1;
    // Both statements take the row count as ?1; only kUntil has a ?2 for the instant.
    auto select = until ? connection.query(kUntil, asked, until->to_fixed_string())
                        : connection.query(kNewest, asked);
    if (!select) return std::unexpected(values::database_error(select.error()));
    auto rows = sqlite::rows::all(*select, &sqlite::rows::print_from_row, limit + 1);
    if (!rows) return std::unexpected(std::move(rows.error()));
    PrintPage page{std::move(*rows)};
    // No extra row came back, so the page reaches the oldest print and `more` is left as it was
    // built.
    if (page.prints.size() <= limit) return page;
    page.more = true;
    // Index `limit` is the extra print and `limit - 1` the last one that fits; equal instants mean
    // the cut falls between prints opened together. The `limit > 0` test keeps the index from
    // wrapping. With limit 0 the one row read is popped, leaving an empty page that says more
    // follow.
    const bool splits_an_instant =
        limit > 0 && page.prints[limit].opened_at == page.prints[limit - 1].opened_at;
    page.prints.pop_back();
    if (!splits_an_instant) return page;
    // The rest of the last instant's prints join the page, which then ends
    // where the instant does.
    const PrintRecord last = page.prints.back();
    const std::string instant = last.opened_at.to_fixed_string();
    // The extra print was popped, but it has the same instant and a lower id than `last`, so this
    // query brings it back along with any others, in the same order.
    auto rest = sqlite::rows::all_rows(connection, kSameInstant, &sqlite::rows::print_from_row,
                                       instant, last.id.to_string());
    if (!rest) return std::unexpected(std::move(rest.error()));
    std::ranges::move(*rest, std::back_inserter(page.prints));
    // The extra print that proved more follow is now on the page itself, so the question has to be
    // asked again for strictly older prints. If the shared instant is the oldest on record, `more`
    // becomes false.
    auto older = connection.query(kOlder, instant);
    if (!older) return std::unexpected(values::database_error(older.error()));
    auto row = older->step();
    if (!row) return std::unexpected(values::database_error(row.error()));
    page.more = *row;
    return page;
  });
}

StoreResult<PrintRecord> SqliteStore::attach_obico_print(PrintId id,
                                                         std::int64_t provider_print_id) {
  // The check and the update share one transaction, so no other writer can set the id between
  // them. Attaching the id already held succeeds without a write, which makes a repeated call
  // harmless; a different id is a constraint error.
  return on_connection([&](Connection& connection) {
    return change_print(connection, id, [&](PrintRecord print) -> StoreResult<PrintRecord> {
      if (print.provider_print_id) {
        // Set once: a print is one job of the provider's, never another.
        if (*print.provider_print_id == provider_print_id) return print;
        return std::unexpected(StoreError::constraint("prints.provider_print_id"));
      }
      auto updated = connection.run("UPDATE prints SET provider_print_id = ?2 WHERE id = ?1",
                                    id.to_string(), provider_print_id);
      if (!updated) return std::unexpected(values::database_error(updated.error()));
      print.provider_print_id = provider_print_id;
      return print;
    });
  });
}

// The start is overwritten by each call, even with an earlier instant, while the print time never
// shrinks. SQLite's two-argument MAX is NULL if either side is NULL, hence the fallbacks: stored
// 30 with 20 gives 30, stored 30 with none gives 30, none with 30 gives 30, and none with none
// stays NULL.
StoreResult<PrintRecord> SqliteStore::record_job_sighting(
    PrintId id, Timestamp job_started_at, std::optional<std::int64_t> print_time_s) {
  auto updated = on_connection([&](Connection& connection) -> StoreResult<void> {
    // The print time only grows; a sighting without one keeps the stored one.
    auto ran = connection.run(
        "UPDATE prints SET job_started_at = ?2, job_print_time_s = "
        "COALESCE(MAX(job_print_time_s, ?3), job_print_time_s, ?3) WHERE id = ?1",
        id.to_string(), job_started_at.to_fixed_string(), print_time_s);
    if (!ran) return std::unexpected(values::database_error(ran.error()));
    return {};
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  // An unknown id makes the update above match no row, which is not an error there; this read is
  // what reports it as not found.
  return require_print(id);
}

// Several prints may carry the same provider id; the newest opened one is the answer.
StoreResult<std::optional<PrintRecord>> SqliteStore::print_by_provider_id(
    std::int64_t provider_print_id) {
  return read_print("provider_print_id = ?1", provider_print_id);
}

// Does not look at whether the print has already ended: a second call replaces the state, the end
// and the reason of the first.
StoreResult<PrintRecord> SqliteStore::end_print(PrintId id, const PrinterState& state,
                                                Timestamp ended_at, std::string reason) {
  auto state_text = values::json_text(state);
  if (!state_text) return std::unexpected(std::move(state_text.error()));
  auto changed = on_connection([&](Connection& connection) -> StoreResult<int> {
    auto ran = connection.run(
        "UPDATE prints SET state = ?2, ended_at = ?3, end_reason = ?4 WHERE id = ?1",
        id.to_string(), *state_text, ended_at.to_fixed_string(), reason);
    if (!ran) return std::unexpected(values::database_error(ran.error()));
    return *ran;
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The update is keyed by id alone, so zero changed rows can only mean that the print does not
  // exist.
  if (*changed == 0) return std::unexpected(sqlite::rows::no_print(id));
  return require_print(id);
}

StoreResult<PrintRecord> SqliteStore::record_narrowing(PrintId id,
                                                       const ManifestNarrowing& narrowing) {
  return on_connection([&](Connection& connection) {
    return change_print(connection, id, [&](PrintRecord print) -> StoreResult<PrintRecord> {
      // The column holds the whole list as one JSON text, so adding an entry means reading,
      // appending and rewriting it. Doing so inside change_print's transaction keeps two
      // concurrent calls from overwriting each other's entry, and appending at the end keeps call
      // order.
      print.narrowings.push_back(narrowing);
      auto text = values::node_text(list_to_json(print.narrowings));
      if (!text) return std::unexpected(std::move(text.error()));
      auto updated =
          connection.run("UPDATE prints SET narrowings = ?2 WHERE id = ?1", id.to_string(), *text);
      if (!updated) return std::unexpected(values::database_error(updated.error()));
      return print;
    });
  });
}

StoreResult<void> SqliteStore::put_manifest(PrintId id, const JobManifest& manifest) {
  auto text = values::json_text(manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  return on_connection([&](Connection& connection) -> StoreResult<void> {
    auto ran = connection.run(
        "INSERT INTO manifests (print_id, manifest) VALUES (?1, ?2) "
        "ON CONFLICT(print_id) DO UPDATE SET manifest = excluded.manifest",
        id.to_string(), *text);
    if (!ran) {
      // A manifest needs its print to exist. The column, parent table and id are passed along so
      // that the failure can be reported as a constraint on manifests.print_id rather than as a
      // plain database error.
      return std::unexpected(refusal(connection, ran.error(),
                                     {{"manifests.print_id", ParentTable::kPrints, id.to_string()}}));
    }
    return {};
  });
}

// An empty result covers both a print without a manifest and an id that no print has. Stored text
// that no longer reads as a manifest is an error, not an empty result.
StoreResult<std::optional<JobManifest>> SqliteStore::manifest(PrintId id) {
  return on_connection([&](Connection& connection) -> StoreResult<std::optional<JobManifest>> {
    auto select =
        connection.query("SELECT manifest FROM manifests WHERE print_id = ?1", id.to_string());
    if (!select) return std::unexpected(values::database_error(select.error()));
    auto row = select->step();
    if (!row) return std::unexpected(values::database_error(row.error()));
    if (!*row) return std::optional<JobManifest>();
    auto manifest = values::from_json<JobManifest>(*select, 0);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    return std::optional<JobManifest>(std::move(*manifest));
  });
}

}  // namespace halvora
