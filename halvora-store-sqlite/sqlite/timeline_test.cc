/*
 * Checks how the store answers for its event timeline, for the same page as text, and for what
 * turns spent, against a scratch database. Tests first append events at instants counted in
 * seconds from one fixed base, keep the ids they get back, then query and compare those ids in
 * order, newest first. Where the port has an answer of its own, the test calls both that and the
 * SQLite override and requires them to agree. The fixture's store is new for each test, so the
 * counts expected are of the events that test appended.
 */
#include <gtest/gtest.h>

#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

// An instant `n` seconds after a fixed base, so order and bounds read as small numbers and no test
// depends on the clock.
Timestamp second(int n) { return *Timestamp::from_str("2024-05-01T10:00:00Z")->plus_seconds(n); }

EventKind kind(std::string_view name) { return *EventKind::from_str(name); }

class TimelineTest : public ::testing::Test {
 protected:
  // A failed append marks the test failed, and `value()` then throws, so no caller goes on with an
  // id that was not made. The event belongs to no print.
  EventId append(std::string_view k, Timestamp when, codec::Value payload = codec::Value::object({})) {
    auto event = scratch->append_event(draft_of(k, std::move(payload), when, std::nullopt));
    EXPECT_TRUE(event) << event.error().message();
    return event.value().id;
  }

  // On an error the list is empty, but the failure is already recorded, so a test that expects an
  // empty page cannot pass by way of an error.
  std::vector<EventId> ids(const TimelineQuery& query) {
    auto events = scratch->timeline(query);
    EXPECT_TRUE(events) << events.error().message();
    std::vector<EventId> ids;
    if (events) for (const auto& e : *events) ids.push_back(e.id);
    return ids;
  }

  ScratchStore scratch;
};

TEST_F(TimelineTest, ThePrinterWideTimelineHoldsOnlyTimelineKinds) {
  std::vector<EventId> listed;
  // 110 listed events, more than the page of 100 a query without a limit gets, with an
  // `action_requested` between them at the odd seconds. Were that kind let in, it would take up
  // places on the page.
  for (int i = 0; i < 110; ++i) {
    listed.push_back(append(i % 2 ? "spool_loaded" : "filament_consumed", second(2 * i)));
    append("action_requested", second(2 * i + 1));
  }
  // From `listed[109]` down to `listed[10]`; the ten oldest fall off the page.
  const std::vector<EventId> newest(listed.rbegin(), listed.rbegin() + 100);
  EXPECT_EQ(ids({}), newest);
  // Odd indexes are the `spool_loaded` ones. If the repeated kind made a second subquery, UNION
  // ALL would give `listed[109]` twice and fill the page of two with it.
  EXPECT_EQ(ids({.kinds = {kind("spool_loaded"), kind("spool_loaded")}, .limit = 2}),
            (std::vector<EventId>{listed[109], listed[107]}));  // a kind named twice, once
  // Zero is a valid limit that gives an empty page, while one past the maximum of 1000 is refused
  // rather than lowered to it.
  EXPECT_EQ(ids({.limit = 0}), std::vector<EventId>{});
  EXPECT_EQ(scratch->timeline({.limit = 1001}), std::unexpected(StoreError::limit(1001, 1000)));
}

TEST_F(TimelineTest, OnePrintsTimelineLeavesOutEveryOtherEvent) {
  const PrintId own = scratch->open_print(std::nullopt, "benchy.gcode").value().id;
  const PrintId other = scratch->open_print(std::nullopt, "cube.gcode").value().id;
  const auto on = [&](const std::optional<PrintId>& print, int at) {
    auto event = scratch->append_event(
        draft_of("print_started", codec::Value::object({}), second(at), print));
    EXPECT_TRUE(event) << event.error().message();
    return event.value().id;
  };
  const EventId first = on(own, 0);
  on(other, 1);
  on(std::nullopt, 2);
  const EventId last = on(own, 3);
  EXPECT_EQ(ids({.print_id = own}), (std::vector<EventId>{last, first}));
  // The limit applies after the print filter: the newest event of this print, not of the printer.
  EXPECT_EQ(ids({.print_id = own, .limit = 1}), std::vector<EventId>{last});
  // Without a print filter, events of both prints and the one tied to no print are all listed.
  EXPECT_EQ(ids({}).size(), 4u);
}

TEST_F(TimelineTest, AnyRecordedKindCanBeNamed) {
  const EventId requested = append("action_requested", second(1));
  const EventId malformed = append("malformed_external_event", second(2));
  append("spool_loaded", second(3));
  EXPECT_EQ(ids({.kinds = {kind("malformed_external_event"), kind("action_requested")}}),
            (std::vector<EventId>{malformed, requested}));
  // Repeats of known names are no more than the names themselves.
  std::vector<EventKind> many(timeline_kinds().begin(), timeline_kinds().end());
  for (int i = 0; i < 100; ++i) many.push_back(kind("action_requested"));
  // The list holds over 100 entries, yet repeats are skipped before the count is held against 64.
  // The two found are the `spool_loaded` and the `action_requested`; `malformed_external_event` is
  // not among the timeline kinds.
  EXPECT_EQ(ids({.kinds = many}).size(), 2u);
  // Past what one read may union, the store refuses rather than SQLite.
  std::vector<EventKind> distinct;
  // One more than the 64 distinct kinds a query may name. The refusal comes while kinds are
  // collected, so it does not matter that no event has these names.
  for (int i = 0; i < 65; ++i) distinct.push_back(kind("kind_" + std::to_string(i)));
  EXPECT_EQ(scratch->timeline({.kinds = distinct}), std::unexpected(StoreError::constraint("timeline.kinds")));
}

TEST_F(TimelineTest, PagesGoBackFromTheirCursor) {
  const EventId oldest = append("spool_loaded", second(0));
  const EventId middle = append("spool_loaded", second(1));
  const EventId other = append("print_started", second(2));
  const EventId newest = append("spool_loaded", second(3));
  const TimelineQuery loads{.kinds = {kind("spool_loaded")}, .limit = 2};

  EXPECT_EQ(ids(loads), (std::vector<EventId>{newest, middle}));
  TimelineQuery next = loads;
  next.before = middle;
  // The cursor itself is left out: `before` is strict, unlike `since` and `until`.
  EXPECT_EQ(ids(next), std::vector<EventId>{oldest});
  // A cursor of a kind not asked for still marks a place.
  next.before = other;
  EXPECT_EQ(ids(next), (std::vector<EventId>{middle, oldest}));

  // An id never recorded has no instant to page from, which is an error and not an empty page.
  next.before = EventId::mint();
  EXPECT_EQ(scratch->timeline(next),
            std::unexpected(StoreError::not_found("event " + next.before->to_string())));

  // Both bounds are inclusive.
  EXPECT_EQ(ids({.since = second(1), .until = second(2)}), (std::vector<EventId>{other, middle}));
}

TEST_F(TimelineTest, EventsOfOneInstantGoByIdDescending) {
  const EventId a = append("spool_retired", second(0));
  const EventId b = append("spool_retired", second(0));
  // The expected order rests on ids growing as they are minted, so the test stops here if they do
  // not.
  ASSERT_LT(a, b);
  EXPECT_EQ(ids({}), (std::vector<EventId>{b, a}));
  // The cursor compares instant and id together. By instant alone, `a` would be neither before `b`
  // nor on any later page.
  EXPECT_EQ(ids({.before = b}), std::vector<EventId>{a});
}

TEST_F(TimelineTest, ASpoolsTimelineHoldsEveryEventNamingItsIdAsAValue) {
  const SpoolId spool = SpoolId::mint();
  const std::string id = spool.to_string();
  using codec::Value;
  const EventId nested = append(
      "print_started", second(0),
      Value::object({{"loaded", Value::array({Value::object({{"tool", 0}, {"spool_id", id}})})}}));
  const EventId direct = append("spool_loaded", second(1), Value::object({{"spool_id", id}}));
  // Three events that must not match: another spool's id, this id inside a longer string, and this
  // id as a member's name rather than a value.
  append("spool_loaded", second(2), Value::object({{"spool_id", SpoolId::mint().to_string()}}));
  append("spool_loaded", second(3), Value::object({{"note", "spool " + id + " was here"}}));
  append("spool_loaded", second(4), Value::object({{id, true}}));

  EXPECT_EQ(ids({.spool_id = spool}), (std::vector<EventId>{direct, nested}));
  EXPECT_EQ(ids({.kinds = {kind("print_started")}, .spool_id = spool}),
            std::vector<EventId>{nested});
}

// The page for writing out is the timeline's page, its payloads as text, and
// says whether another follows; this store's one read and the port's own
// answer (the page, then one event before its last) agree on every query.
TEST_F(TimelineTest, TheTextPageIsTheTimelinesPageAndSaysWhetherMoreFollow) {
  using codec::Value;
  // Quotes, a backslash, a control character, non-ASCII text, a fraction, null and a negative
  // number: payloads where text passed through could differ from the value written out anew.
  const Value awkward = Value::object({{"note", "\"quoted\" \\ line\n\x01 \u00e9t\u00e9 \u2603"},
                                       {"n", 2.5},
                                       {"list", Value::array({nullptr, true, -3})}});
  const EventId oldest = append("spool_loaded", second(0), awkward);
  const EventId middle = append("filament_consumed", second(1), Value::object({{"length_mm", 1}}));
  append("action_requested", second(2));
  const EventId newest = append("spool_loaded", second(3), Value::array({}));
  const TimelineQuery loads{.kinds = {kind("spool_loaded")}};

  // `more` is tried on both sides of the edge: three events match, so a limit of 2 leaves one over
  // and a limit of 3 leaves none. With `until` at second 2, the `action_requested` there must
  // neither be listed nor counted.
  const struct {
    TimelineQuery query;
    std::vector<EventId> page;
    bool more;
  } cases[] = {
      {{}, {newest, middle, oldest}, false},
      {{.limit = 2}, {newest, middle}, true},
      {{.limit = 3}, {newest, middle, oldest}, false},
      {{.until = second(2), .limit = 1}, {middle}, true},
      {{.before = middle, .limit = 1}, {oldest}, false},
      {{.limit = 0}, {}, false},
      {{.kinds = loads.kinds, .limit = 1}, {newest}, true},
      {{.kinds = loads.kinds, .limit = 2}, {newest, oldest}, false},
      {{.since = second(1), .limit = 1}, {newest}, true},
  };
  for (const auto& c : cases) {
    auto records = scratch->timeline(c.query);
    ASSERT_TRUE(records) << records.error().message();
    auto one_read = scratch->timeline_text(c.query);
    // The qualified name bypasses the override and runs the port's own version on the same data.
    auto two_reads = scratch->TimelineStore::timeline_text(c.query);
    for (const auto* page : {&one_read, &two_reads}) {
      ASSERT_TRUE(*page) << (*page).error().message();
      std::vector<EventId> ids;
      for (std::size_t i = 0; i < (*page)->events.size(); ++i) {
        const EventText& event = (*page)->events[i];
        ids.push_back(event.id);
        std::string text;
        event.append_compact(text);
        EXPECT_EQ(text, (*records)[i].to_compact());
      }
      EXPECT_EQ(ids, c.page);
      EXPECT_EQ((*page)->more, c.more);
    }
  }

  const TimelineQuery unknown{.before = EventId::mint()};
  EXPECT_EQ(scratch->timeline_text(unknown),
            std::unexpected(StoreError::not_found("event " + unknown.before->to_string())));
  EXPECT_EQ(scratch->timeline_text({.limit = 1001}),
            std::unexpected(StoreError::limit(1001, 1000)));
  auto outside = scratch->timeline_text({.kinds = {kind("action_requested")}});
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(outside->events.size(), 1u);
}

// What the turns spent, summed where they are kept, is what reading their
// records one by one sums: only ended turns since the instant, a figure no
// turn reported absent, an unreported kind of tokens counted as none, a cost
// no turn can have not counted, costs summed exactly, and a turn recorded out
// of order (a clock set back) counted where its instant puts it.
TEST_F(TimelineTest, TurnSpendingSumsTheEndedTurnsSinceAnInstantAsTheirRecordsSay) {
  // Recorded at the instant it ended, so `at` is also what `since` is compared with. The ASSERT
  // leaves only this lambda, not the test.
  const auto ended = [&](int at, std::optional<TurnUsage> usage) {
    TurnEndedPayload turn{.trigger = "look",
                          .tool = "claude-code",
                          .started_at = second(at - 1),
                          .ended_at = second(at),
                          .outcome = TurnEnding::kAnswered,
                          .usage = std::move(usage)};
    auto event = scratch->append_event(*EventDraft::of("system", turn, second(at), std::nullopt));
    ASSERT_TRUE(event) << event.error().message();
  };
  const auto both = [&](Timestamp since) {
    auto summed = scratch->turn_spending(since);
    auto read = scratch->TimelineStore::turn_spending(since);
    EXPECT_TRUE(summed && read);
    EXPECT_EQ(*summed, *read);
    return *summed;
  };
  EXPECT_EQ(both(second(0)), Spending{});
  ended(1, TurnUsage{.input_tokens = 1000, .output_tokens = 5, .cost_usd = 2.0});  // before `since`
  ended(10, std::nullopt);
  // A turn without usage still counts as a turn, but its figures stay absent rather than zero.
  EXPECT_EQ(both(second(10)), (Spending{.turns = 1}));
  ended(11, TurnUsage{.input_tokens = 100, .cache_read_tokens = 20});
  ended(12, TurnUsage{.output_tokens = 3, .cache_write_tokens = 4, .cost_usd = 0.25});
  // Another kind with the same members spends nothing.
  append("turn_started", second(13),
         codec::Value::object({{"usage", codec::Value::object({{"cost_usd", 9.0}})}}));
  // The turn at second 1 is the last before `since`, so its sums are taken off: 1100 - 1000 input
  // tokens, and 2'250'000 - 2'000'000 millionths of a dollar.
  EXPECT_EQ(both(second(10)), (Spending{.turns = 3,
                                        .input_tokens = 100,
                                        .output_tokens = 3,
                                        .cache_read_tokens = 20,
                                        .cache_write_tokens = 4,
                                        .cost_micros = 250'000}));
  EXPECT_EQ(both(second(0)), (Spending{.turns = 4,
                                       .input_tokens = 1100,
                                       .output_tokens = 8,
                                       .cache_read_tokens = 20,
                                       .cache_write_tokens = 4,
                                       .cost_micros = 2'250'000}));
  EXPECT_EQ(both(second(14)), Spending{}) << "nothing ended since";

  // Recorded last, ended between the others: counted from its instant on.
  ended(5, TurnUsage{.output_tokens = 1, .cost_usd = 0.5});
  // Seconds 5 and 12 give 0.5 + 0.25. From second 6 on, the late record falls before `since`, so
  // it must also be part of the running sums of the turns after it, or the difference would be
  // wrong.
  EXPECT_EQ(both(second(5)).cost_micros, 750'000);
  EXPECT_EQ(both(second(6)).cost_micros, 250'000);
  EXPECT_EQ(both(second(0)).turns, 5u);

  // Figures no turn has are no report: a day's sum stays finite and the bound
  // can be reached by what the turns did spend.
  ended(20, TurnUsage{.output_tokens = 2, .cost_usd = 1e308});
  ended(21, TurnUsage{.cost_usd = -1.0});
  ended(22, TurnUsage{.input_tokens = 2'000'000'000'000, .cost_usd = 1000.5});
  // The three turns count, but their costs and the two million million input tokens do not; only
  // the 2 output tokens remain.
  EXPECT_EQ(both(second(20)), (Spending{.turns = 3, .output_tokens = 2}));

  // A thousand turns of $0.0853 cost $85.3, not $85.29999999999.
  std::vector<EventDraft> drafts;
  // All share one instant, so only their ids order the running sums, and the last of them must
  // hold the whole total: 1000 × 85'300 = 85'300'000.
  for (int i = 0; i < 1000; ++i) {
    const TurnEndedPayload turn{.trigger = "look",
                                .tool = "claude-code",
                                .started_at = second(99),
                                .ended_at = second(100),
                                .usage = TurnUsage{.cost_usd = 0.0853}};
    drafts.push_back(*EventDraft::of("system", turn, second(100), std::nullopt));
  }
  ASSERT_TRUE(scratch->append_events(drafts));
  const Spending many = both(second(100));
  EXPECT_EQ(many.turns, 1000u);
  EXPECT_EQ(many.cost_micros, 85'300'000);
  // Token figures no turn reported are left out of the JSON, not written as zero.
  EXPECT_EQ(codec::compact(many.to_json()), R"({"cost_usd":85.3,"turns":1000})");
}

}  // namespace
}  // namespace halvora
