#include <fmt/format.h>
#include <gtest/gtest.h>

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
    auto event = scratch->append_event(*EventDraft::of("system", payload, when, print));
    EXPECT_TRUE(event) << event.error().message();
    return event.value().id;
  }
  EventId record_raw(const std::optional<PrintId>& print, std::string_view kind,
                     codec::Value payload, Timestamp when) {
    auto event = scratch->append_event(draft_of(kind, std::move(payload), when, print));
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
    auto page = scratch->turns(query);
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

}  // namespace
}  // namespace halvora
