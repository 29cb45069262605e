/*
 * Checks appending, history paging and the audit walk through the store's public calls, and the
 * cost of the queries that history runs. Each test starts from a scratch store with one open
 * print, made by the fixture, whose helpers append events with empty payloads and read history
 * back as ids. Instants are chosen by the tests and not taken from a clock, so the expected order
 * is fixed. Where the public calls cannot set or show a state, such as an image's fetch time or a
 * stored column, a test runs SQL on the store's own connection.
 */
#include <gtest/gtest.h>

#include "halvora-store-sqlite/query_watch.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

using sqlite::Connection;

// Dereferences without a check, so the text must be a valid timestamp.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Second `n` of a fixed hour, with a nanosecond part that a coarser clock would lose.
Timestamp second(int n) { return *at("2024-05-01T10:00:00.000000001Z").plus_seconds(n); }

// Holds the store and the open print that the helpers use by default.
class EventStoreTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test works with an unset
  // print.
  void SetUp() override {
    auto opened = scratch->open_print(std::nullopt, std::nullopt);
    ASSERT_TRUE(opened);
    print = opened->id;
  }

  // A refused append first records its message, then value() throws and ends the test, since later
  // steps need the record.
  EventRecord append(std::string_view kind, Timestamp when, std::optional<PrintId> p) {
    auto event = scratch->append_event(draft_of(kind, codec::Value::object({}), when, p));
    EXPECT_TRUE(event) << event.error().message();
    return event.value();
  }
  EventRecord append(std::string_view kind, Timestamp when) { return append(kind, when, print); }

  // Sets the print itself, so a query may leave it out. A failed read is recorded as a failure and
  // gives an empty list, so an expected empty list cannot hide an error.
  std::vector<EventId> history_ids(HistoryQuery query) {
    query.print_id = print;
    auto events = scratch->history(query);
    EXPECT_TRUE(events) << events.error().message();
    std::vector<EventId> ids;
    for (const auto& e : events.value_or(std::vector<EventRecord>{})) ids.push_back(e.id);
    return ids;
  }

  ScratchStore scratch;
  PrintId print;
};

TEST_F(EventStoreTest, AnEventReadsBackExactlyWithItsEarliestImage) {
  // The instant uses all nine decimal places, so a store that rounds to micro- or milliseconds
  // fails the comparison below.
  EventDraft draft = draft_of("failure_alert", codec::Value::object({{"score", 0.75}}),
                              at("2024-05-01T10:00:00.123456789Z"), print, "obico");
  // A zero byte and 0xff, which is never valid in UTF-8, show that raw is kept as bytes and not as
  // text.
  draft.raw = RawBytes({0x7b, 0x00, 0xff, 0x7d});
  auto appended = scratch->append_event(draft);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->image, std::nullopt);

  auto read = scratch->history({.print_id = print});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front(), *appended);

  // The image put second is the one moved back to the start of 2024. Order of insertion and order
  // of fetching thus disagree, and only a read that goes by fetched_at picks the right one.
  const std::uint8_t later[] = {1}, earlier[] = {2};
  auto second_image = scratch->put_image(print, appended->id, std::nullopt, "image/jpeg", later);
  auto first_image = scratch->put_image(print, appended->id, std::nullopt, "image/jpeg", earlier);
  ASSERT_TRUE(first_image && second_image);
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    EXPECT_TRUE(c.run("UPDATE images SET fetched_at = '2024-01-01T00:00:00.000000000Z' WHERE id = ?1",
                      first_image->id.to_string()));
    return {};
  }));
  read = scratch->history({.print_id = print});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->front().image, (ImageRef{first_image->id, first_image->sha256}));

  // Of images fetched at one instant, the smallest id; the event still reads once.
  const std::uint8_t tied[] = {3};
  auto third_image = scratch->put_image(print, appended->id, std::nullopt, "image/jpeg", tied);
  ASSERT_TRUE(third_image);
  // Worked out from the ids' text and not assumed from the order of the puts, so the test holds
  // whichever id is smaller.
  const ImageRecord& smaller = third_image->id.to_string() < first_image->id.to_string()
                                   ? *third_image
                                   : *first_image;
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    EXPECT_TRUE(c.run("UPDATE images SET fetched_at = '2024-01-01T00:00:00.000000000Z' WHERE id = ?1",
                      third_image->id.to_string()));
    return {};
  }));
  read = scratch->history({.print_id = print});
  ASSERT_TRUE(read);
  // Two images now tie for the earliest, and a join that matched both would return the event
  // twice.
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().image, (ImageRef{smaller.id, smaller.sha256}));
  // The timeline must choose the same image and also give the event once.
  auto page = scratch->timeline({.kinds = {*EventKind::from_str("failure_alert")}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().image, (ImageRef{smaller.id, smaller.sha256}));
}

TEST_F(EventStoreTest, TheBodyIsStoredWholeWithItsKindBeside) {
  auto event = scratch->append_event(
      draft_of("print_started", codec::Value::object({{"loaded", codec::Value::array({})}}),
               second(0), print));
  ASSERT_TRUE(event);
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    // Reads the columns directly, because history returns the parsed body and would not show how
    // it is stored.
    auto row = c.query("SELECT kind, payload, raw IS NULL FROM events WHERE id = ?1",
                       event->id.to_string());
    EXPECT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->text(0), "print_started");
    // The payload column holds kind and payload together, so the body can be rebuilt from it
    // without the kind column.
    EXPECT_EQ(row->text(1), R"({"kind":"print_started","payload":{"loaded":[]}})");
    EXPECT_EQ(row->integer(2), 1);
    return {};
  }));
}

TEST_F(EventStoreTest, EventsOfNoPrintOrOfAnUnknownOne) {
  // An event without a print is accepted, but belongs to no print's history or audit trail.
  const EventRecord loose = append("server_started", second(0), std::nullopt);
  EXPECT_EQ(loose.print_id, std::nullopt);
  EXPECT_TRUE(history_ids({}).empty());
  EXPECT_TRUE(scratch->audit_page(print, std::nullopt, 0)->events.empty());

  // A freshly minted id names no opened print, so the foreign key refuses the row.
  auto refused = scratch->append_event(
      draft_of("note", codec::Value::object({}), second(1), PrintId::mint()));
  EXPECT_EQ(refused, std::unexpected(StoreError::constraint("events.print_id")));
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    // The one row is the loose event; the refused one left nothing.
    auto count = c.query("SELECT count(*) FROM events");
    EXPECT_TRUE(count && count->step().value_or(false));
    EXPECT_EQ(count->integer(0), 1);
    return {};
  }));
}

// A batch goes in whole, in its order, or not at all: a refused draft leaves
// none of the others behind.
TEST_F(EventStoreTest, ABatchIsAppendedWholeInItsOrderOrNotAtAll) {
  // All three drafts share one instant, and the middle one's print decides the outcome. An unknown
  // print there fails after the first draft has been inserted, so the test sees that row rolled
  // back.
  const auto batch = [&](std::optional<PrintId> middle) {
    return std::vector<EventDraft>{draft_of("first", codec::Value::object({}), second(0), print),
                                   draft_of("second", codec::Value::object({}), second(0), middle),
                                   draft_of("third", codec::Value::object({}), second(0), print)};
  };
  auto refused = scratch->append_events(batch(PrintId::mint()));
  EXPECT_EQ(refused, std::unexpected(StoreError::constraint("events.print_id")));
  EXPECT_TRUE(history_ids({}).empty());

  // Without a print, the middle draft is valid and the whole batch goes in.
  auto drafts = batch(std::nullopt);
  // Raw bytes on the first draft alone show that each record keeps its own draft's values.
  drafts[0].raw = RawBytes({0x7b, 0x7d});
  auto appended = scratch->append_events(drafts);
  ASSERT_TRUE(appended) << appended.error().message();
  ASSERT_EQ(appended->size(), 3u);
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*appended)[i].body, drafts[i].body);
    EXPECT_EQ((*appended)[i].print_id, drafts[i].print_id);
    EXPECT_EQ((*appended)[i].raw, drafts[i].raw);
  }
  // Of one instant, they read back in the order they were given.
  auto page = scratch->audit_page(print, std::nullopt, 0);
  ASSERT_TRUE(page);
  // Two and not three, since the middle event belongs to no print.
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0], (*appended)[0]);
  EXPECT_EQ(page->events[1], (*appended)[2]);
  // Ids rise in the order they are minted, even within one instant. That is what lets a sort by
  // instant and id give back the order of the batch.
  EXPECT_LT((*appended)[0].id, (*appended)[1].id);
  EXPECT_LT((*appended)[1].id, (*appended)[2].id);

  // An empty batch succeeds with no records.
  EXPECT_EQ(scratch->append_events({}), std::vector<EventRecord>{});
}

TEST_F(EventStoreTest, HistoryPagesNewestFirstWithinItsBounds) {
  std::vector<EventId> appended;
  // 150 events are more than the default page of 100 and fewer than the largest of 1000, so both
  // limits show.
  for (int i = 0; i < 150; ++i) appended.push_back(append(i % 2 ? "odd" : "even", second(i)).id);
  const std::vector<EventId> newest_first(appended.rbegin(), appended.rend());

  EXPECT_EQ(history_ids({}), std::vector<EventId>(newest_first.begin(), newest_first.begin() + 100));
  EXPECT_EQ(history_ids({.limit = 1000, .print_id = print}), newest_first);
  // Zero is taken as a page of no events, not as a request for the default.
  EXPECT_TRUE(history_ids({.limit = 0, .print_id = print}).empty());
  EXPECT_EQ(scratch->history({.limit = 1001, .print_id = print}),
            std::unexpected(StoreError::limit(1001, 1000)));

  // Kinds and both bounds, each bound inclusive.
  auto kind = [](std::string_view name) { return *EventKind::from_str(name); };
  // Seconds 3 to 7 hold the odd events 3, 5 and 7. Both ends are in the result, and the kind that
  // no event has adds nothing and causes no error.
  EXPECT_EQ(history_ids({.kinds = {kind("odd"), kind("nothing_of_this_kind")},
                         .print_id = print,
                         .since = second(3),
                         .until = second(7)}),
            (std::vector<EventId>{appended[7], appended[5], appended[3]}));
  // Equal bounds still match the event at that very instant.
  EXPECT_EQ(history_ids({.print_id = print, .since = second(4), .until = second(4)}),
            std::vector<EventId>{appended[4]});
}

// The reads an open page makes of a print's history, its newest page, an
// older page and its polls for what is new, each reach their rows through an
// index and cost a print of 10,000 events what they cost a print of ten.
TEST_F(EventStoreTest, HistoryReadsCostTheSameHoweverLongThePrint) {
  auto long_print = scratch->open_print(std::nullopt, std::nullopt);
  // Another print's after both in the indexes, so that a read of either
  // stops at a neighbour's entry, not at the end of the index.
  auto later_print = scratch->open_print(std::nullopt, std::nullopt);
  ASSERT_TRUE(long_print && later_print);
  // The short print's events on both sides of the long one's, one a second.
  std::vector<EventDraft> drafts;
  // The second is taken from the number of drafts so far, so time runs on across the prints: 0 to
  // 4 for the short print, 5 to 10004 for the long one, 10005 to 10009 for the short one again,
  // and 10010 for the last.
  const auto add = [&](const PrintId& p, int count) {
    for (int i = 0; i < count; ++i) {
      const int n = static_cast<int>(drafts.size());
      drafts.push_back(draft_of(n % 3 ? "periodic_observation" : "agent_assessment",
                                codec::Value::object({{"n", std::int64_t{n}}}), second(n), p));
    }
  };
  add(print, 5);
  add(long_print->id, 10'000);
  add(print, 5);
  add(later_print->id, 1);
  ASSERT_TRUE(scratch->append_events(drafts));

  // One kind of read, run against both prints. The cursors are positions in a newest-first list,
  // so the same shape fits either print.
  struct Shape {
    std::string_view name;
    std::optional<std::uint32_t> limit;
    // Of the print's newest events, the one a cursor names.
    std::optional<std::size_t> before;
    std::optional<std::size_t> after;
  };
  // Each shape returns as many rows from ten events as from 10,000, or the step counts could not
  // be compared. The older page starts after the third newest, which leaves the short print seven
  // events for a page of five.
  const Shape shapes[] = {
      {"the newest page", 5, std::nullopt, std::nullopt},
      {"an older page", 5, 2, std::nullopt},
      {"a poll with nothing new", std::nullopt, std::nullopt, 0},
      {"a poll with three new", std::nullopt, std::nullopt, 3},
  };
  QueryWatch watch(*scratch.store());
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<std::vector<QueryWatch::Run>> runs;
    for (const PrintId& p : {print, long_print->id}) {
      // This read just finds ids for the cursors. Its runs are taken from the watch and dropped,
      // so they do not count towards the read being measured.
      auto newest = scratch->history({.limit = 10, .print_id = p});
      ASSERT_TRUE(newest);
      std::vector<EventId> ids;
      for (const EventRecord& e : *newest) ids.push_back(e.id);
      (void)watch.take();
      HistoryQuery query{.limit = shape.limit, .print_id = p};
      if (shape.before) query.before = ids[*shape.before];
      if (shape.after) query.after = ids[*shape.after];
      ASSERT_TRUE(scratch->history(query));
      runs.push_back(watch.take());
    }
    // The runs are compared in pairs, so both prints must have caused the same number of
    // statements, cursor lookups included.
    ASSERT_EQ(runs[0].size(), runs[1].size());
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      const QueryWatch::Run& shorter = runs[0][i];
      const QueryWatch::Run& longer = runs[1][i];
      SCOPED_TRACE(longer.sql);
      EXPECT_EQ(QueryWatch::unindexed(longer), std::nullopt);
      // No sort means that the rows leave the index already in order. A sort would have to read
      // all of a print's events before giving the first.
      EXPECT_EQ(longer.sorts, 0);
      EXPECT_EQ(longer.scan_steps, 0);
      // Equal step counts are the real claim: the work does not grow with the length of the print.
      EXPECT_EQ(longer.steps, shorter.steps);
    }
  }
}

TEST_F(EventStoreTest, EventsOfOneInstantOrderByIdBothWays) {
  const EventId a = append("note", second(0)).id;
  const EventId b = append("note", second(0)).id;
  // The expectations below rest on the first event having the smaller id, so the test stops here
  // if it does not.
  ASSERT_LT(a, b);
  EXPECT_EQ(history_ids({}), (std::vector<EventId>{b, a}));
  auto page = scratch->audit_page(print, std::nullopt, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0].id, a);
  EXPECT_EQ(page->events[1].id, b);
}

TEST_F(EventStoreTest, AuditPagesWalkOldestFirstWithoutGapsOrRepeats) {
  std::vector<EventId> appended;
  for (int i = 0; i < 5; ++i) appended.push_back(append("note", second(i)).id);
  auto ids = [](const AuditPage& page) {
    std::vector<EventId> ids;
    for (const auto& e : page.events) ids.push_back(e.id);
    return ids;
  };

  auto first = scratch->audit_page(print, std::nullopt, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), (std::vector<EventId>{appended[0], appended[1]}));
  // The cursor is the last event of the page itself, and the next page starts strictly after it.
  EXPECT_EQ(first->next, appended[1]);
  // One arriving between pages falls in order, not on an earlier page.
  appended.push_back(append("note", second(5)).id);
  auto second_page = scratch->audit_page(print, first->next, 2);
  ASSERT_TRUE(second_page);
  EXPECT_EQ(ids(*second_page), (std::vector<EventId>{appended[2], appended[3]}));
  auto last = scratch->audit_page(print, second_page->next, 2);
  ASSERT_TRUE(last);
  // Exactly a page left: no cursor.
  EXPECT_EQ(ids(*last), (std::vector<EventId>{appended[4], appended[5]}));
  // The read asks for one event more than the page and finds none, so a full last page is not
  // followed by an empty one.
  EXPECT_EQ(last->next, std::nullopt);

  EXPECT_EQ(scratch->audit_page(print, std::nullopt, 1001),
            std::unexpected(StoreError::limit(1001, 1000)));
  // A cursor that names no event is an error; an empty page would look like the end of the trail.
  const EventId unknown = EventId::mint();
  EXPECT_EQ(scratch->audit_page(print, unknown, 2),
            std::unexpected(StoreError::not_found("event " + unknown.to_string())));
}

}  // namespace
}  // namespace halvora
