// The list of turns: the turns ended, newest first, a page of them, and the
// turns under way, each record read here into its typed value.
#include <fmt/format.h>

#include <set>
#include <tuple>

#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {
namespace {

namespace values = sqlite::values;

// One turn record as it is read: where it was written, and its body.
struct TurnRow {
  EventId id;
  std::optional<PrintId> print_id;
  Timestamp received_at;
  EventText::Body body;
};

StoreResult<TurnRow> turn_row(const sqlite::Statement& row) {
  auto id = values::parsed<EventId>(row, 0);
  auto print_id = values::parsed_option<PrintId>(row, 1);
  auto received_at = values::parsed<Timestamp>(row, 2);
  auto body = values::read_text_column<EventText::Body>(row, 3, &EventText::body_from_text);
  if (auto failed = values::first_failure(id, print_id, received_at, body)) {
    return std::unexpected(std::move(*failed));
  }
  return TurnRow{*id, *print_id, *received_at, std::move(*body)};
}

// The turn rows of one kind that `filter` keeps, newest first, `limit` of them.
StoreResult<std::vector<TurnRow>> turn_rows(sqlite::Connection& connection, std::string_view kind,
                                            std::string_view filter,
                                            std::vector<sqlite::Param> params,
                                            std::int64_t limit) {
  params.insert(params.begin(), {std::string(kind), limit});
  const std::string sql = fmt::format(
      "SELECT id, print_id, received_at, payload FROM events WHERE kind = ?1{} "
      "ORDER BY received_at DESC, id DESC LIMIT ?2",
      filter);
  auto select = connection.query_with(sql, params);
  if (!select) return std::unexpected(values::database_error(select.error()));
  return sqlite::rows::all(*select, &turn_row);
}

// What ties a turn's end to its start: both carry the start's members.
using TurnKey = std::tuple<std::string, std::string, std::string>;
TurnKey key_of(const std::optional<PrintId>& print_id, const std::optional<EventId>& trigger,
               const Timestamp& started_at) {
  return {print_id ? print_id->to_string() : "", trigger ? trigger->to_string() : "",
          started_at.to_fixed_string()};
}

// The print filter, its parameter numbered after the two every read takes.
std::string print_filter(std::vector<sqlite::Param>& params, const std::optional<PrintId>& print_id) {
  if (!print_id) return "";
  params.emplace_back(print_id->to_string());
  return fmt::format(" AND print_id = ?{}", params.size() + 2);
}

// The turns started and not ended among the newest starts the query finds.
// A turn's end is written after its start, so the ends that could close
// them are those written since the oldest of them.
StoreResult<std::vector<TurnListing>> running_turns(sqlite::Connection& connection,
                                                    const TurnQuery& query, std::uint32_t limit) {
  std::vector<sqlite::Param> params;
  std::string filter = print_filter(params, query.print_id);
  if (query.since) {
    params.emplace_back(query.since->to_fixed_string());
    filter += fmt::format(" AND received_at >= ?{}", params.size() + 2);
  }
  auto starts = turn_rows(connection, TurnStartedPayload::kKind, filter, params, limit);
  if (!starts) return std::unexpected(std::move(starts.error()));
  if (starts->empty()) return std::vector<TurnListing>();

  std::vector<sqlite::Param> since_oldest;
  std::string closing = print_filter(since_oldest, query.print_id);
  since_oldest.emplace_back(starts->back().received_at.to_fixed_string());
  closing += fmt::format(" AND received_at >= ?{}", since_oldest.size() + 2);
  auto ends = turn_rows(connection, TurnEndedPayload::kKind, closing, since_oldest, -1);
  if (!ends) return std::unexpected(std::move(ends.error()));
  std::set<TurnKey> closed;
  for (const TurnRow& end : *ends) {
    auto turn = codec::from_text(end.body.payload, &TurnEndedPayload::read);
    if (turn) closed.insert(key_of(end.print_id, turn->trigger_event_id, turn->started_at));
  }

  std::vector<TurnListing> running;
  for (TurnRow& start : *starts) {
    auto started = codec::from_text(start.body.payload, &TurnStartedPayload::read);
    if (!started) continue;
    if (closed.contains(key_of(start.print_id, started->trigger_event_id, started->started_at))) {
      continue;
    }
    running.push_back(TurnListing{
        start.print_id, start.id, start.received_at,
        TurnEndedPayload::of(*started, std::nullopt, TurnEnding::kAnswered, std::nullopt)});
  }
  return running;
}

}  // namespace

StoreResult<TurnPage> SqliteStore::turns(const TurnQuery& query) {
  auto limit = page_size(query.limit);
  if (!limit) return std::unexpected(std::move(limit.error()));
  return on_connection([&](sqlite::Connection& connection) -> StoreResult<TurnPage> {
    TurnPage page;
    if (!query.until) {
      auto running = running_turns(connection, query, *limit);
      if (!running) return std::unexpected(std::move(running.error()));
      page.running = std::move(*running);
    }
    std::vector<sqlite::Param> params;
    std::string filter = print_filter(params, query.print_id);
    if (query.since) {
      params.emplace_back(query.since->to_fixed_string());
      filter += fmt::format(" AND received_at >= ?{}", params.size() + 2);
    }
    if (query.until) {
      params.emplace_back(query.until->to_fixed_string());
      filter += fmt::format(" AND received_at <= ?{}", params.size() + 2);
    }
    // One more than the page tells whether another follows, from the same read.
    auto ends = turn_rows(connection, TurnEndedPayload::kKind, filter, params,
                          std::int64_t{*limit} + 1);
    if (!ends) return std::unexpected(std::move(ends.error()));
    const bool more = ends->size() > *limit;
    if (more) ends->erase(ends->begin() + *limit, ends->end());
    page.ended.reserve(ends->size());
    for (TurnRow& end : *ends) {
      auto turn = codec::from_text(end.body.payload, &TurnEndedPayload::read);
      std::expected<TurnEndedPayload, std::string> record =
          turn ? std::expected<TurnEndedPayload, std::string>(std::move(*turn))
               : std::unexpected(turn.error().text());
      page.ended.push_back(TurnListing{end.print_id, end.id, end.received_at, std::move(record)});
    }
    // `until` takes its instant in, so the next page ends just before the
    // oldest turn listed.
    if (more && !page.ended.empty()) {
      if (auto next = page.ended.back().recorded_at.just_before()) page.next_until = *next;
    }
    return page;
  });
}

}  // namespace halvora
