#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "halvora-core/turn_record.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

Timestamp turn_second(int n) { return *Timestamp::from_str("2024-05-01T10:00:00Z")->plus_seconds(n); }

EventId trigger_number(int n) {
  return *EventId::from_str(fmt::format("01900000-0000-7000-8000-{:012}", n));
}

class TurnsTest : public ::testing::Test {
 protected:
  EventId record(const std::optional<PrintId>& print, const auto& payload, Timestamp when) {
    auto event = db->append_event(*EventDraft::of("system", payload, when, print));
    EXPECT_TRUE(event) << event.error().message();
    return event.value().id;
  }
  EventId record_raw(const std::optional<PrintId>& print, std::string_view kind,
                     codec::Value payload, Timestamp when) {
    auto event = db->append_event(draft_of(kind, std::move(payload), when, print));
    EXPECT_TRUE(event) << event.error().message();
    return event.value().id;
  }
  static TurnStartedPayload start(int n, Timestamp at) {
    return {.trigger_event_id = trigger_number(n), .trigger = "look", .tool = "claude-code", .started_at = at};
  }
  // A turn started at `from` and ended at `to`, each recorded as it happened.
  EventId turn(const PrintId& print, int n, int from, int to, std::optional<TurnUsage> usage = {}) {
    record(print, start(n, turn_second(from)), turn_second(from));
    TurnEndedPayload ended = TurnEndedPayload::of(start(n, turn_second(from)), turn_second(to),
                                                  TurnEnding::kAnswered, std::nullopt);
    ended.usage = usage;
    return record(print, ended, turn_second(to));
  }

  TurnPage page(const TurnQuery& query) {
    auto page = db->turns(query);
    EXPECT_TRUE(page) << page.error().message();
    return page ? std::move(*page) : TurnPage{};
  }
  // Each ended turn's trigger number, newest first; 0 for a record that does not read.
  static std::vector<int> ended(const TurnPage& page) {
    std::vector<int> numbers;
    for (const TurnListing& turn : page.ended) {
      if (!turn.record) {
        numbers.push_back(0);
        continue;
      }
      numbers.push_back(std::stoi(turn.record->trigger_event_id->to_string().substr(24)));
    }
    return numbers;
  }
  static std::vector<int> running(const TurnPage& page) {
    std::vector<int> numbers;
    for (const TurnListing& turn : page.running) {
      numbers.push_back(std::stoi(turn.record->trigger_event_id->to_string().substr(24)));
    }
    return numbers;
  }

  ScratchStore scratch;
  SqliteStore* db = scratch.store().get();
  const PrintId own = scratch->open_print(std::nullopt, "benchy.gcode").value().id;
  const PrintId other = scratch->open_print(std::nullopt, "cube.gcode").value().id;
};

TEST_F(TurnsTest, TheTurnsUnderWayAndEndedComeAsRecordsWithTheirUsage) {
  turn(own, 1, 0, 30, TurnUsage{.input_tokens = 1200, .cost_usd = 0.0123});
  turn(other, 2, 40, 70);
  // A start no end closed, older than the ends after it: still under way.
  record(other, start(3, turn_second(80)), turn_second(80));
  turn(own, 4, 90, 120);
  record(own, start(5, turn_second(130)), turn_second(130));
  // A record no build of this server wrote; the list says so in its place.
  const EventId unread = record_raw(own, "turn_ended", codec::Value::object({{"n", 1}}), turn_second(140));

  const TurnPage all = page({});
  EXPECT_EQ(running(all), (std::vector<int>{5, 3}));
  EXPECT_EQ(all.running[0].print_id, own);
  EXPECT_EQ(all.running[0].record->ended_at, std::nullopt);
  EXPECT_EQ(ended(all), (std::vector<int>{0, 4, 2, 1}));
  EXPECT_EQ(all.ended[0].event_id, unread);
  EXPECT_EQ(all.ended[0].recorded_at, turn_second(140));
  EXPECT_NE(all.ended[0].record.error().find("trigger"), std::string::npos) << all.ended[0].record.error();
  EXPECT_EQ(all.ended[3].record->usage, (TurnUsage{.input_tokens = 1200, .cost_usd = 0.0123}));
  EXPECT_EQ(all.ended[3].record->ended_at, turn_second(30));
  EXPECT_EQ(all.next_until, std::nullopt);

  const struct {
    TurnQuery query;
    std::vector<int> running, ended;
  } cases[] = {
      {{.print_id = own}, {5}, {0, 4, 1}},
      {{.print_id = other}, {3}, {2}},
      // A list that ends before the present has nothing under way.
      {{.until = turn_second(125)}, {}, {4, 2, 1}},
      {{.since = turn_second(70), .until = turn_second(120)}, {}, {4, 2}},
      {{.since = turn_second(100)}, {5}, {0, 4}},
  };
  for (const auto& c : cases) {
    const TurnPage listed = page(c.query);
    EXPECT_EQ(running(listed), c.running);
    EXPECT_EQ(ended(listed), c.ended);
  }
  EXPECT_EQ(scratch->turns({.limit = 1001}), std::unexpected(StoreError::limit(1001, 1000)));
}

TEST_F(TurnsTest, PagesFollowedByTheirNextUntilListEachTurnOnce) {
  for (int n = 1; n <= 7; ++n) turn(n % 2 ? own : other, n, 10 * n, 10 * n + 5);
  std::vector<int> listed;
  TurnQuery query{.limit = 3};
  for (int pages = 0;; ++pages) {
    ASSERT_LT(pages, 10) << "the pages do not end";
    const TurnPage next = page(query);
    for (int n : ended(next)) listed.push_back(n);
    if (!next.next_until) break;
    query.until = next.next_until;
  }
  EXPECT_EQ(listed, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));
}

// A turn's end is recorded a little after it happened, and an interrupted
// turn's record only at the next start: the list goes by when each ended,
// and a bound equal to a turn's end takes it in, whole seconds too.
TEST_F(TurnsTest, TheListGoesByWhenEachTurnEndedBothBoundsIncluded) {
  const Timestamp whole = turn_second(100);
  const Timestamp tenth = *Timestamp::from_str("2024-05-01T10:01:40.1Z");
  const Timestamp recorded = *Timestamp::from_str("2024-05-01T10:01:40.2Z");
  // Ended at a whole second, recorded after the next one ended.
  record(own, start(1, turn_second(90)), turn_second(90));
  record(own, start(2, turn_second(95)), turn_second(95));
  record(own,
         TurnEndedPayload::of(start(2, turn_second(95)), tenth, TurnEnding::kAnswered, std::nullopt),
         tenth);
  record(own, TurnEndedPayload::of(start(1, turn_second(90)), whole, TurnEnding::kAnswered, std::nullopt),
         recorded);
  // Interrupted: no end, so it goes by when it was closed.
  record(own, start(3, turn_second(20)), turn_second(20));
  record(own,
         TurnEndedPayload::of(start(3, turn_second(20)), std::nullopt, TurnEnding::kInterrupted, "ended"),
         turn_second(50));

  const struct {
    TurnQuery query;
    std::vector<int> ended;
  } cases[] = {
      {{}, {2, 1, 3}},
      {{.until = whole}, {1, 3}},
      {{.since = whole}, {2, 1}},
      {{.since = whole, .until = whole}, {1}},
      {{.since = tenth, .until = tenth}, {2}},
      {{.until = *whole.just_before()}, {3}},
      {{.since = turn_second(50), .until = turn_second(50)}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "since " << (c.query.since ? c.query.since->to_string() : "-")
                                    << " until " << (c.query.until ? c.query.until->to_string() : "-"));
    EXPECT_EQ(ended(page(c.query)), c.ended);
  }
}

// Turns that ended at one instant, at a page's edge: each is listed once,
// on one page, whatever the page's size.
TEST_F(TurnsTest, TurnsEndingAtOneInstantAreNeverPartedByAPage) {
  const struct {
    std::vector<int> ends;  // each turn's end, in seconds, newest first
    std::uint32_t limit;
    std::vector<std::size_t> pages;  // how many turns each page lists
  } cases[] = {
      {{50, 40, 40, 40, 30, 30, 10}, 2, {1, 3, 2, 1}},
      {{50, 40, 40, 40, 30, 30, 10}, 3, {1, 3, 3}},
      {{50, 40, 40, 40, 30, 30, 10}, 4, {4, 3}},
      {{40, 40, 40, 40, 30}, 2, {4, 1}},
      {{40, 40, 40}, 3, {3}},
  };
  int number = 0;
  for (const auto& c : cases) {
    ScratchStore fresh;
    db = fresh.store().get();
    const PrintId print = db->open_print(std::nullopt, "benchy.gcode").value().id;
    std::vector<int> made;
    // Recorded oldest first, each end written a moment after it happened.
    for (auto end = c.ends.rbegin(); end != c.ends.rend(); ++end) {
      ++number;
      record(print, start(number, turn_second(*end - 5)), turn_second(*end - 5));
      record(print,
             TurnEndedPayload::of(start(number, turn_second(*end - 5)), turn_second(*end),
                                  TurnEnding::kAnswered, std::nullopt),
             *turn_second(*end).plus_seconds(1));
      made.insert(made.begin(), number);
    }
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.ends.size() << " turns");
    std::vector<int> listed;
    std::vector<std::size_t> sizes;
    TurnQuery query{.until = turn_second(1000), .limit = c.limit};
    for (;;) {
      ASSERT_LT(sizes.size(), 10u) << "the pages do not end";
      const TurnPage next = page(query);
      const std::vector<int> numbers = ended(next);
      listed.insert(listed.end(), numbers.begin(), numbers.end());
      sizes.push_back(numbers.size());
      if (!next.next_until) break;
      query.until = next.next_until;
    }
    // Turns of one instant come newest recorded first, as their ids go.
    std::vector<int> sorted = listed;
    std::ranges::sort(sorted);
    std::vector<int> all = made;
    std::ranges::sort(all);
    EXPECT_EQ(sorted, all) << testing::PrintToString(listed);
    EXPECT_EQ(sizes, c.pages);
  }
}

}  // namespace
}  // namespace halvora
