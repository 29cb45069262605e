// The event store: the audit trail, appended once and never changed.
#include <algorithm>

#include <fmt/format.h>

#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {

namespace values = sqlite::values;

// Mints the id, writes one row and returns the record built from the draft, without reading the
// row back. It opens no transaction, so it serves both a lone append and each step of a batch; in
// a batch the caller must commit.
StoreResult<EventRecord> SqliteStore::append_on(sqlite::Connection& connection,
                                                const EventDraft& draft) {
  // The empty slot is the image: a newly minted event can have none yet. Images are attached
  // later, by event id, and show up when the event is read.
  EventRecord record{EventId::mint(), draft.print_id, draft.source, draft.received_at,
                     std::nullopt,    draft.body,     draft.raw};
  // transform keeps an absent print id absent, so an event of no print is stored with NULL there
  // and not with an empty text.
  const auto print_id = draft.print_id.transform([](PrintId id) { return id.to_string(); });
  const auto raw = draft.raw.transform([](const RawBytes& raw) { return raw.bytes(); });
  // The kind goes into its own column although the body's text holds it too, so that history can
  // filter on e.kind without parsing payloads.
  auto ran = connection.run(
      "INSERT INTO events (id, print_id, source, received_at, kind, payload, raw) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      record.id.to_string(), print_id, record.source, record.received_at.to_fixed_string(),
      record.body.kind.name(), record.body.to_text(), raw);
  if (!ran) {
    // An event without a print has no parent row that could be missing, so no column is offered to
    // explain the refusal. With a print, the error can name events.print_id and the id that was
    // not found.
    if (!print_id) return std::unexpected(refusal(connection, ran.error(), {}));
    return std::unexpected(
        refusal(connection, ran.error(), {{"events.print_id", ParentTable::kPrints, *print_id}}));
  }
  return record;
}

// Appends the drafts in order and commits once at the end. The first failure returns before the
// commit, so the rows already written go when the caller's transaction ends. By then appended may
// hold records of those rows, so a caller must drop it on error.
StoreResult<void> SqliteStore::append_and_commit(sqlite::Connection& connection,
                                                  sqlite::Transaction& tx,
                                                  std::span<const EventDraft> drafts,
                                                  std::vector<EventRecord>& appended) {
  // Counts what the vector already holds, since records are added to it and not put in place of
  // its contents.
  appended.reserve(appended.size() + drafts.size());
  for (const EventDraft& draft : drafts) {
    auto record = append_on(connection, draft);
    if (!record) return std::unexpected(std::move(record.error()));
    appended.push_back(std::move(*record));
  }
  if (auto committed = tx.commit(); !committed) {
    return std::unexpected(values::database_error(committed.error()));
  }
  return {};
}

// One INSERT is atomic in SQLite by itself, so no transaction is opened here, unlike in
// append_events.
StoreResult<EventRecord> SqliteStore::append_event(const EventDraft& draft) {
  return on_connection([&](sqlite::Connection& connection) { return append_on(connection, draft); });
}

StoreResult<std::vector<EventRecord>> SqliteStore::append_events(
    std::span<const EventDraft> drafts) {
  using Appended = StoreResult<std::vector<EventRecord>>;
  // The transaction lives in this callback, so an early return ends it uncommitted on the same
  // connection. An empty batch still begins and commits, and gives an empty vector.
  return on_connection([&](sqlite::Connection& connection) -> Appended {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(values::database_error(tx.error()));
    std::vector<EventRecord> appended;
    if (auto done = append_and_commit(connection, *tx, drafts, appended); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return appended;
  });
}

// Runs a finished statement and reads its rows as events. The statement must select the columns
// that event_from_row expects, and params must stand in placeholder order, the first being ?1.
StoreResult<std::vector<EventRecord>> SqliteStore::read_events(
    sqlite::Connection& connection, std::string_view sql, std::span<const sqlite::Param> params,
    std::size_t expected) {
  auto select = connection.query_with(sql, params);
  if (!select) return std::unexpected(values::database_error(select.error()));
  return sqlite::rows::all(*select, &sqlite::rows::event_from_row, expected);
}

// Tells three results apart: an error when the query fails, an empty optional when no event has
// the id, and otherwise the stored text. The text is kept unparsed so that it can be bound again
// and compare equal to the column.
StoreResult<std::optional<std::string>> SqliteStore::instant_of(sqlite::Connection& connection,
                                                                EventId id) {
  auto select = connection.query("SELECT received_at FROM events WHERE id = ?1", id.to_string());
  if (!select) return std::unexpected(values::database_error(select.error()));
  auto row = select->step();
  if (!row) return std::unexpected(values::database_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto instant = values::text(*select, 0);
  if (!instant) return std::unexpected(std::move(instant.error()));
  return std::optional<std::string>(std::move(*instant));
}

// Each bound is pushed before its text is formatted, so params.size() is the number of its
// placeholder. With the print id alone in params and both bounds given, the result is " AND
// e.received_at >= ?2 AND e.received_at <= ?3". Column is pasted into the SQL as it stands, so it
// must be a name written in code.
std::string SqliteStore::instant_bounds(std::vector<sqlite::Param>& params,
                                        std::string_view column, std::optional<Timestamp> since,
                                        std::optional<Timestamp> until) {
  std::string filter;
  if (since) {
    params.emplace_back(since->to_fixed_string());
    filter += fmt::format(" AND {} >= ?{}", column, params.size());
  }
  if (until) {
    params.emplace_back(until->to_fixed_string());
    filter += fmt::format(" AND {} <= ?{}", column, params.size());
  }
  return filter;
}

namespace {

// A history cursor's instant and row id, when it is one of the print's events.
struct Cursor {
  // The stored text, with the event's id the place of a before cursor.
  std::string received_at;
  // The place of an after cursor, in order of writing.
  std::int64_t row = 0;
};

// Asks for id and print together, so an event of another print is reported as not found, just like
// an unknown id.
StoreResult<Cursor> cursor_of(sqlite::Connection& connection, const EventId& id,
                              const PrintId& print_id) {
  auto select = connection.query(
      "SELECT received_at, rowid FROM events WHERE id = ?1 AND print_id = ?2", id.to_string(),
      print_id.to_string());
  if (!select) return std::unexpected(values::database_error(select.error()));
  auto row = select->step();
  if (!row) return std::unexpected(values::database_error(row.error()));
  if (!*row) return std::unexpected(values::not_found(fmt::format("event {}", id.to_string())));
  auto instant = values::text(*select, 0);
  if (!instant) return std::unexpected(std::move(instant.error()));
  auto rowid = values::integer(*select, 1);
  if (!rowid) return std::unexpected(std::move(rowid.error()));
  return Cursor{std::move(*instant), *rowid};
}

}  // namespace

StoreResult<std::vector<EventRecord>> SqliteStore::history(const HistoryQuery& query) {
  // Checked before a connection is taken, so a limit out of range costs no query.
  auto limit = page_size(query.limit);
  if (!limit) return std::unexpected(std::move(limit.error()));

  return on_connection([&](sqlite::Connection& connection)
                           -> StoreResult<std::vector<EventRecord>> {
    std::vector<sqlite::Param> params{query.print_id.to_string()};
    std::string sql = fmt::format("{} WHERE e.print_id = ?1", sqlite::rows::event_columns());
    // No kinds means no filter. Two kinds after the print id become "e.kind IN (?2, ?3)".
    if (!query.kinds.empty()) {
      std::string placeholders;
      for (const EventKind& kind : query.kinds) {
        params.emplace_back(kind.name());
        if (!placeholders.empty()) placeholders += ", ";
        placeholders += fmt::format("?{}", params.size());
      }
      sql += fmt::format(" AND e.kind IN ({})", placeholders);
    }
    sql += instant_bounds(params, "e.received_at", query.since, query.until);
    // Compares instant and id as a pair, in step with the ORDER BY below. With the instant alone,
    // events sharing the cursor's instant would be skipped or repeated at a page edge.
    if (query.before) {
      auto cursor = cursor_of(connection, *query.before, query.print_id);
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      params.emplace_back(std::move(cursor->received_at));
      params.emplace_back(query.before->to_string());
      sql += fmt::format(" AND (e.received_at, e.id) < (?{}, ?{})", params.size() - 1,
                         params.size());
    }
    if (query.after) {
      // The row id is the order of writing: the store writes one transaction
      // at a time, so no event can later appear before one already read.
      auto cursor = cursor_of(connection, *query.after, query.print_id);
      if (!cursor) return std::unexpected(std::move(cursor.error()));
      params.emplace_back(cursor->row);
      sql += fmt::format(" AND e.rowid > ?{}", params.size());
    }
    params.emplace_back(std::int64_t{*limit});
    // A poll reads upwards from its cursor so that LIMIT keeps the events next after it. With rows
    // 11 to 15 new and a limit of 2, it takes 11 and 12, and a poll from 12 goes on at 13; reading
    // downwards would lose 11 to 13.
    sql += query.after ? " ORDER BY e.rowid ASC" : " ORDER BY e.received_at DESC, e.id DESC";
    sql += fmt::format(" LIMIT ?{}", params.size());
    auto events = read_events(connection, sql, params, *limit);
    // Turns a poll's rows round, so the latest written comes first.
    if (events && query.after) std::ranges::reverse(*events);
    return events;
  });
}

StoreResult<AuditPage> SqliteStore::audit_page(PrintId print_id, std::optional<EventId> after,
                                               std::uint32_t limit) {
  // Zero asks for the default page here, whereas history takes a limit of zero literally.
  auto size = page_size(limit == 0 ? std::nullopt : std::optional(limit));
  if (!size) return std::unexpected(std::move(size.error()));

  return on_connection([&](sqlite::Connection& connection) -> StoreResult<AuditPage> {
    std::vector<sqlite::Param> params{print_id.to_string()};
    std::string sql = fmt::format("{} WHERE e.print_id = ?1", sqlite::rows::event_columns());
    if (after) {
      auto instant = instant_of(connection, *after);
      if (!instant) return std::unexpected(std::move(instant.error()));
      if (!*instant) {
        return std::unexpected(values::not_found(fmt::format("event {}", after->to_string())));
      }
      params.emplace_back(std::move(**instant));
      params.emplace_back(after->to_string());
      sql += " AND (e.received_at, e.id) > (?2, ?3)";
    }
    // One more than the page tells whether another page follows.
    params.emplace_back(std::int64_t{*size} + 1);
    // The number follows from the cursor: ?2 without one, ?4 with one.
    sql += fmt::format(" ORDER BY e.received_at ASC, e.id ASC LIMIT ?{}", params.size());
    auto events = read_events(connection, sql, params, *size + 1);
    if (!events) return std::unexpected(std::move(events.error()));
    AuditPage page{std::move(*events)};
    // With a size of 2 and three rows read, the third is dropped and next names the second, from
    // which the following page starts. Otherwise next stays empty and the walk is over.
    if (page.events.size() > *size) {
      page.events.erase(page.events.begin() + *size, page.events.end());
      page.next = page.events.back().id;
    }
    return page;
  });
}

}  // namespace halvora
