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

// One turn record as it is read: where it was written, its body, and the
// instant the list orders it by (stored text).
struct TurnRow {
  EventId id;
  std::optional<PrintId> print_id;
  Timestamp received_at;
  EventText::Body body;
  std::string order;
};

StoreResult<TurnRow> turn_row(const sqlite::Statement& row) {
  auto id = values::parsed<EventId>(row, 0);
  auto print_id = values::parsed_option<PrintId>(row, 1);
  auto received_at = values::parsed<Timestamp>(row, 2);
  auto body = values::read_text_column<EventText::Body>(row, 3, &EventText::body_from_text);
  auto order = values::text(row, 4);
  if (auto failed = values::first_failure(id, print_id, received_at, body, order)) {
    return std::unexpected(std::move(*failed));
  }
  return TurnRow{*id, *print_id, *received_at, std::move(*body), std::move(*order)};
}

// The filters of a read, each parameter numbered after the limit (?1).
class Filter {
 public:
  Filter& print(const std::optional<PrintId>& print_id) {
    if (print_id) add("print_id =", print_id->to_string());
    return *this;
  }
  Filter& at_or_after(std::string_view column, const std::optional<Timestamp>& since) {
    if (since) add(std::string(column) + " >=", since->to_fixed_string());
    return *this;
  }
  Filter& at_or_before(std::string_view column, const std::optional<Timestamp>& until) {
    if (until) add(std::string(column) + " <=", until->to_fixed_string());
    return *this;
  }
  Filter& equal(std::string_view column, std::string value) {
    add(std::string(column) + " =", std::move(value));
    return *this;
  }

  // The rows of `kind` the filters keep, ordered newest first by `order`,
  // `limit` of them (-1 for all).
  StoreResult<std::vector<TurnRow>> rows(sqlite::Connection& connection, std::string_view kind,
                                         std::string_view order, std::int64_t limit) const {
    const std::string sql = fmt::format(
        "SELECT id, print_id, received_at, payload, {0} FROM events WHERE kind = '{1}'{2} "
        "ORDER BY {0} DESC, id DESC LIMIT ?1",
        order, kind, text_);
    std::vector<sqlite::Param> params{limit};
    params.insert(params.end(), params_.begin(), params_.end());
    auto select = connection.query_with(sql, params);
    if (!select) return std::unexpected(values::database_error(select.error()));
    return sqlite::rows::all(*select, &turn_row);
  }

 private:
  void add(std::string test, std::string value) {
    params_.emplace_back(std::move(value));
    text_ += fmt::format(" AND {} ?{}", test, params_.size() + 1);
  }

  std::string text_;
  std::vector<sqlite::Param> params_;
};

// What ties a turn's end to its start: both carry the start's members.
using TurnKey = std::tuple<std::string, std::string, std::string>;
TurnKey key_of(const std::optional<PrintId>& print_id, const std::optional<EventId>& trigger,
               const Timestamp& started_at) {
  return {print_id ? print_id->to_string() : "", trigger ? trigger->to_string() : "",
          started_at.to_fixed_string()};
}

// The turns started and not ended among the newest starts the query finds.
// A turn's end is written after its start, so the ends that could close
// them are those written since the oldest of them.
StoreResult<std::vector<TurnListing>> running_turns(sqlite::Connection& connection,
                                                    const TurnQuery& query, std::uint32_t limit) {
  auto starts = Filter()
                    .print(query.print_id)
                    .at_or_after("received_at", query.since)
                    .rows(connection, TurnStartedPayload::kKind, "received_at", limit);
  if (!starts) return std::unexpected(std::move(starts.error()));
  if (starts->empty()) return std::vector<TurnListing>();
  auto ends = Filter()
                  .print(query.print_id)
                  .at_or_after("received_at", starts->back().received_at)
                  .rows(connection, TurnEndedPayload::kKind, "received_at", -1);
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

// A page of the turns ended, by when they ended (`turn_end`), and the
// `until` of the next. `until` takes its instant in, so the next page ends
// just before the oldest turn listed; a page therefore never parts the turns
// that ended at one instant: those at its edge go to the next page whole, or
// all on this one when they alone fill it.
StoreResult<std::vector<TurnRow>> ended_turns(sqlite::Connection& connection,
                                              const TurnQuery& query, std::uint32_t limit,
                                              std::optional<Timestamp>& next_until) {
  if (limit == 0) return std::vector<TurnRow>();
  Filter filter;
  filter.print(query.print_id)
      .at_or_after("turn_end", query.since)
      .at_or_before("turn_end", query.until);
  // One more than the page tells whether another follows, from the same read.
  auto rows = filter.rows(connection, TurnEndedPayload::kKind, "turn_end", std::int64_t{limit} + 1);
  if (!rows || rows->size() <= limit) return rows;
  const std::string edge = (*rows)[limit].order;
  std::size_t kept = limit;
  while (kept > 0 && (*rows)[kept - 1].order == edge) --kept;
  if (kept > 0) {
    rows->erase(rows->begin() + static_cast<std::ptrdiff_t>(kept), rows->end());
  } else {
    rows = filter.equal("turn_end", edge).rows(connection, TurnEndedPayload::kKind, "turn_end", -1);
    if (!rows) return rows;
  }
  // A record whose end does not read is ordered by its text; the next page
  // then ends before the instant it was written.
  const TurnRow& oldest = rows->back();
  auto end = Timestamp::from_str(oldest.order);
  if (auto before = (end ? *end : oldest.received_at).just_before()) next_until = *before;
  return rows;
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
    auto ends = ended_turns(connection, query, *limit, page.next_until);
    if (!ends) return std::unexpected(std::move(ends.error()));
    page.ended.reserve(ends->size());
    for (TurnRow& end : *ends) {
      auto turn = codec::from_text(end.body.payload, &TurnEndedPayload::read);
      std::expected<TurnEndedPayload, std::string> record =
          turn ? std::expected<TurnEndedPayload, std::string>(std::move(*turn))
               : std::unexpected(turn.error().text());
      page.ended.push_back(TurnListing{end.print_id, end.id, end.received_at, std::move(record)});
    }
    return page;
  });
}

}  // namespace halvora
