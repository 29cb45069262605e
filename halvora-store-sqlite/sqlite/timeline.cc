// The filament-and-spool timeline of the whole printer, of one spool, or of one print.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {
namespace {

namespace values = sqlite::values;

struct Statement {
  std::string sql;
  std::vector<sqlite::Param> params;
  std::uint32_t limit = 0;
};

// Far below SQLite's limit on compound selects, and above the number of kinds
// this system records.
constexpr std::size_t kMostKinds = 64;

// The kinds asked for, each once: a kind named twice would only repeat a
// subquery, and too many distinct names would reach SQLite's limit.
StoreResult<std::vector<EventKind>> distinct_kinds(const TimelineQuery& query) {
  auto resolved = query.resolved_kinds();
  if (!resolved) return resolved;
  std::vector<EventKind> kinds;
  for (EventKind& kind : *resolved) {
    if (std::ranges::find(kinds, kind) != kinds.end()) continue;
    if (kinds.size() == kMostKinds) return std::unexpected(StoreError::constraint("timeline.kinds"));
    kinds.push_back(std::move(kind));
  }
  return kinds;
}

// Each kind's events come newest first from the index on kind and instant,
// and SQLite merges them in that order, reading no further than the page:
// about a page of rows in all, however many kinds are asked for, with no
// temporary table. Only the page's own events look for their image.
StoreResult<Statement> timeline_statement(sqlite::Connection& connection,
                                          const TimelineQuery& query) {
  auto limit = page_size(query.limit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto kinds = distinct_kinds(query);
  if (!kinds) return std::unexpected(std::move(kinds.error()));

  Statement statement{{}, {std::int64_t{*limit}}, *limit};
  auto& params = statement.params;
  std::string filter =
      SqliteStore::instant_bounds(params, "received_at", query.since, query.until);
  if (query.before) {
    auto instant = SqliteStore::instant_of(connection, *query.before);
    if (!instant) return std::unexpected(std::move(instant.error()));
    if (!*instant) {
      return std::unexpected(values::not_found(fmt::format("event {}", query.before->to_string())));
    }
    params.emplace_back(std::move(**instant));
    params.emplace_back(query.before->to_string());
    filter += fmt::format(" AND (received_at, id) < (?{}, ?{})", params.size() - 1, params.size());
  }
  if (query.spool_id) {
    // Any string value equal to the spool's id, at any depth of the body.
    params.emplace_back(query.spool_id->to_string());
    filter += fmt::format(
        " AND EXISTS (SELECT 1 FROM json_tree(payload) WHERE json_tree.type = 'text' AND "
        "json_tree.atom = ?{})",
        params.size());
  }
  if (query.print_id) {
    params.emplace_back(query.print_id->to_string());
    filter += fmt::format(" AND print_id = ?{}", params.size());
  }
  const std::size_t first_kind = params.size() + 1;
  for (const EventKind& kind : *kinds) params.emplace_back(kind.name());
  // The text depends only on which filters are given and on how many kinds:
  // made once per thread for each such shape rather than for every page.
  const std::uint32_t shape = static_cast<std::uint32_t>(kinds->size()) << 8 |
                              (query.since ? 1u : 0u) | (query.until ? 2u : 0u) |
                              (query.before ? 4u : 0u) | (query.spool_id ? 8u : 0u) |
                              (query.print_id ? 16u : 0u);
  thread_local std::unordered_map<std::uint32_t, std::string> texts;
  std::string& text = texts[shape];
  if (text.empty()) {
    std::string merged;
    for (std::size_t i = 0; i < kinds->size(); ++i) {
      if (!merged.empty()) merged += " UNION ALL ";
      merged += fmt::format(
          "SELECT id, print_id, source, received_at, payload, raw FROM events WHERE kind = ?{}{}",
          first_kind + i, filter);
    }
    merged += " ORDER BY received_at DESC, id DESC LIMIT ?1";
    text = fmt::format("{} ORDER BY e.received_at DESC, e.id DESC",
                       sqlite::rows::event_columns_of(fmt::format("({})", merged)));
  }
  statement.sql = text;
  return statement;
}

}  // namespace

StoreResult<std::vector<EventRecord>> SqliteStore::timeline(const TimelineQuery& query) {
  return on_connection(
      [&](sqlite::Connection& connection) -> StoreResult<std::vector<EventRecord>> {
        auto statement = timeline_statement(connection, query);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return read_events(connection, statement->sql, statement->params, statement->limit);
      });
}

StoreResult<TimelineTextPage> SqliteStore::timeline_text(const TimelineQuery& query) {
  return on_connection([&](sqlite::Connection& connection) -> StoreResult<TimelineTextPage> {
    auto statement = timeline_statement(connection, query);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // One more than the page tells whether another follows, from the same read.
    const std::uint32_t limit = statement->limit;
    if (limit > 0) statement->params.front() = std::int64_t{limit} + 1;
    auto select = connection.query_with(statement->sql, statement->params);
    if (!select) return std::unexpected(values::database_error(select.error()));
    auto events = sqlite::rows::all(*select, &sqlite::rows::event_text_from_row, limit + 1);
    if (!events) return std::unexpected(std::move(events.error()));
    TimelineTextPage page{std::move(*events)};
    if (page.events.size() > limit) {
      page.events.erase(page.events.begin() + limit, page.events.end());
      page.more = true;
    }
    return page;
  });
}

StoreResult<Spending> SqliteStore::turn_spending(Timestamp since) {
  return on_connection([&](sqlite::Connection& connection) -> StoreResult<Spending> {
    // The running sums at the last turn on the record, and at the last turn
    // before `since`: what lies between is their difference. Two seeks of
    // the table's key, however many turns are kept.
    static constexpr std::string_view kSums =
        "turns, cost_n, cost_sum, input_n, input_sum, output_n, output_sum, cache_read_n, "
        "cache_read_sum, cache_write_n, cache_write_sum";
    static const std::string& text = *new std::string(fmt::format(
        "SELECT * FROM (SELECT 1, {0} FROM turn_spending ORDER BY received_at DESC, event_id DESC "
        "LIMIT 1) UNION ALL SELECT * FROM (SELECT 0, {0} FROM turn_spending WHERE received_at < ?1 "
        "ORDER BY received_at DESC, event_id DESC LIMIT 1)",
        kSums));
    auto select = connection.query(text, since.to_fixed_string());
    if (!select) return std::unexpected(values::database_error(select.error()));
    std::array<std::int64_t, 11> last{}, before{};
    for (;;) {
      auto row = select->step();
      if (!row) return std::unexpected(values::database_error(row.error()));
      if (!*row) break;
      auto& sums = select->integer(0) == 1 ? last : before;
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = select->integer(static_cast<int>(i) + 1);
    }
    const auto between = [&](std::size_t i) { return last[i] - before[i]; };
    // A figure no turn of the span reported stays absent.
    const auto figure = [&](std::size_t reported, std::optional<std::uint64_t>& sum) {
      if (between(reported) > 0) sum = static_cast<std::uint64_t>(between(reported + 1));
    };
    Spending spent{.turns = static_cast<std::uint64_t>(between(0))};
    if (between(1) > 0) spent.cost_micros = between(2);
    figure(3, spent.input_tokens);
    figure(5, spent.output_tokens);
    figure(7, spent.cache_read_tokens);
    figure(9, spent.cache_write_tokens);
    return spent;
  });
}

}  // namespace halvora
