// Row readers: one row of a store query back into its record, column by
// column; the first column that does not read fails the row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-core/store.h"
#include "halvora-store-sqlite/db.h"
#include "halvora-store-sqlite/values.h"

namespace halvora::sqlite::rows {

// The columns of each reader's base statement, in order.
// A print's outcome is its settlement's, written with its `print_ended` at the
// close-out: one record of it, which the prints settled before this column
// was read have too.
inline constexpr std::string_view kPrintColumns =
    "SELECT id, provider_print_id, file_name, state, opened_at, ended_at, end_reason, "
    "narrowings, job_started_at, job_print_time_s, "
    "(SELECT outcome FROM print_settlements WHERE print_id = prints.id) FROM prints";
inline constexpr std::string_view kSessionColumns =
    "SELECT print_id, session_name, harness_identity, created_at, last_turn_at, closed_at, "
    "close_reason FROM sessions";
inline constexpr std::string_view kImageColumns =
    "SELECT id, print_id, event_id, source_url, fetched_at, content_type, byte_len, sha256, "
    "relative_path FROM images";

template <class R>
using Reader = StoreResult<R> (*)(const Statement&);

// The record of the statement's next row, or none when it has run out.
template <class R>
StoreResult<std::optional<R>> next(Statement& statement, Reader<R> reader) {
  auto row = statement.step();
  if (!row) return std::unexpected(StoreError::database(std::move(row.error().text)));
  if (!*row) return std::optional<R>();
  auto record = reader(statement);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<R>(std::move(*record));
}

// Every remaining row's record, in the order SQLite gives them; room is made
// for `expected` records up front.
template <class R>
StoreResult<std::vector<R>> all(Statement& statement, Reader<R> reader, std::size_t expected = 0) {
  std::vector<R> records;
  records.reserve(expected);
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(StoreError::database(std::move(row.error().text)));
    if (!*row) return records;
    auto record = reader(statement);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
}

// The first row's record of `sql` run with `args`, or none without a row.
template <class R>
StoreResult<std::optional<R>> first_row(Connection& connection, std::string_view sql,
                                        Reader<R> reader, const auto&... args) {
  auto select = connection.query(sql, args...);
  if (!select) return std::unexpected(values::database_error(select.error()));
  return next(*select, reader);
}

// Every row's record of `sql` run with `args`.
template <class R>
StoreResult<std::vector<R>> all_rows(Connection& connection, std::string_view sql,
                                     Reader<R> reader, const auto&... args) {
  auto select = connection.query(sql, args...);
  if (!select) return std::unexpected(values::database_error(select.error()));
  return all(*select, reader);
}

// NotFound, naming the print.
StoreError no_print(PrintId id);
// Nothing when the print is stored, else no_print(id).
StoreResult<void> require_print(Connection& connection, PrintId id);

// The events base: every event read ends in the id and digest of the
// event's earliest image (earliest fetch, then smallest id), NULL without one.
// An event without images costs one probe of the index on event, with no
// sorting; an event with several still reads as one row. `source` is the
// events table or a subquery giving its columns, named `e` here.
std::string event_columns_of(std::string_view source);
// The base over the events table itself, built on first use: a command that
// never reads the store builds no SQL.
const std::string& event_columns();

inline constexpr std::string_view kActionColumns =
    "SELECT a.id, a.print_id, a.action, a.actor, a.requested_at, a.decision, x.executed_at, "
    "x.outcome FROM actions a LEFT JOIN executions x ON x.action_id = a.id";
inline constexpr std::string_view kInterventionColumns =
    "SELECT id, print_id, action_id, adjustable, prior_value, applied_value, applied_at, "
    "expires_at, restored_at, outcome FROM interventions";

inline constexpr std::string_view kSpoolColumns =
    "SELECT id, name, material, color, diameter_mm, density_g_cm3, initial_g, remaining_g, "
    "tare_g, loaded_on_tool, trust, registered_at, updated_at, retired_at FROM spools";
inline constexpr std::string_view kChargeColumns =
    "SELECT charge_key, tool, print_id, spool_id, length_mm, grams, charged_at, event_id "
    "FROM charges";
inline constexpr std::string_view kTallyColumns =
    "SELECT file_name, origin, generation, successes, failures, observed_at FROM file_tallies";

StoreResult<SpoolRecord> spool_from_row(const Statement& row);
StoreResult<ChargeRecord> charge_from_row(const Statement& row);
StoreResult<FileTally> tally_from_row(const Statement& row);
// settled_at, outcome.
StoreResult<PrintSettlement> settlement_from_row(const Statement& row);
// bytes, size_bytes, observed_at.
StoreResult<FilePosition> position_from_row(const Statement& row);
// One column holding a pending charge's JSON text.
StoreResult<PendingCharge> pending_from_row(const Statement& row);

StoreResult<EventRecord> event_from_row(const Statement& row);
// The same columns, the payload kept as its stored text.
StoreResult<EventText> event_text_from_row(const Statement& row);
StoreResult<ActionRecord> action_from_row(const Statement& row);
StoreResult<Intervention> intervention_from_row(const Statement& row);
StoreResult<PrintRecord> print_from_row(const Statement& row);
StoreResult<SupervisionSession> session_from_row(const Statement& row);
StoreResult<ImageRecord> image_from_row(const Statement& row);

}  // namespace halvora::sqlite::rows
