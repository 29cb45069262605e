/*
 * Tests the print store against a scratch database: opening, listing, paging, ending and
 * annotating prints, and what each write answers for an unknown print. The fixture gives each test
 * its own store, so tests share no rows. Where the store's methods cannot set up or show a state,
 * such as chosen opening instants, thousands of old rows or the raw text of a column, the tests
 * run SQL directly on the store's connection. Most then compare a returned record with one read
 * back, which checks that what a write reports is what it stored.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "halvora-store-sqlite/query_watch.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

using sqlite::Connection;

// A column's stored text, read past the store's readers.
std::optional<std::string> stored(SqliteStore& store, std::string_view sql, std::string id) {
  std::optional<std::string> text;
  EXPECT_TRUE(store.on_connection([&](Connection& c) -> StoreResult<void> {
    auto q = c.query(sql, id);
    EXPECT_TRUE(q && q->step().value_or(false));
    // A NULL column leaves `text` empty, so callers can tell NULL from an empty string.
    if (!q->is_null(0)) text = std::string(q->text(0));
    return {};
  }));
  return text;
}

// The result is dereferenced unchecked, so the text has to be a valid timestamp literal.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

class PrintStoreTest : public ::testing::Test {
 protected:
  // Opens a print and marks the test failed if that does not work. The placeholder record lets the
  // test body carry on with a value instead of reading an absent one.
  PrintRecord open(std::optional<std::int64_t> provider = std::nullopt,
                   std::optional<std::string> file = std::nullopt) {
    auto print = scratch->open_print(provider, std::move(file));
    EXPECT_TRUE(print) << print.error().message();
    return print.value_or(PrintRecord{PrintId(), {}, {}, PrinterState::printing(), Timestamp()});
  }

  ScratchStore scratch;
};

TEST_F(PrintStoreTest, AnOpenedPrintIsStoredAsItIsGiven) {
  // The opening instant comes from the store's own clock reading, so the test can only bracket it
  // between two readings of its own.
  const auto before = Timestamp::now();
  const PrintRecord print = open();
  EXPECT_LE(before, print.opened_at);
  EXPECT_LE(print.opened_at, Timestamp::now());
  EXPECT_EQ(print.state, PrinterState::printing());
  EXPECT_EQ(scratch->print(print.id), print);

  const std::string id = print.id.to_string();
  // The state column holds JSON, so the quotes are part of the stored text.
  EXPECT_EQ(stored(*scratch.store(), "SELECT state FROM prints WHERE id = ?1", id), R"("printing")");
  EXPECT_EQ(stored(*scratch.store(), "SELECT narrowings FROM prints WHERE id = ?1", id), "[]");
  EXPECT_EQ(stored(*scratch.store(), "SELECT provider_print_id FROM prints WHERE id = ?1", id),
            std::nullopt);
  EXPECT_EQ(stored(*scratch.store(), "SELECT opened_at FROM prints WHERE id = ?1", id),
            print.opened_at.to_fixed_string());

  const PrintRecord named = open(42, "benchy.gcode");
  EXPECT_EQ(scratch->print(named.id), named);
  // An id no print has is a successful read of nothing, not an error.
  EXPECT_EQ(scratch->print(PrintId::mint()).value(), std::nullopt);
}

TEST_F(PrintStoreTest, ListsRunNewestOpenedFirstAndOpenOnesOnly) {
  const PrintRecord a = open();
  const PrintRecord b = open();
  const PrintRecord c = open();
  // Two prints opened in the same instant are told apart by id.
  ASSERT_TRUE(scratch->on_connection([&](Connection& conn) -> StoreResult<void> {
    // With no WHERE clause all three prints get the same instant, leaving the id as the only thing
    // that orders them. The expected c, b, a therefore also relies on later minted ids sorting
    // higher.
    EXPECT_TRUE(conn.run("UPDATE prints SET opened_at = ?1", a.opened_at.to_fixed_string()));
    return {};
  }));
  ASSERT_TRUE(scratch->end_print(b.id, PrinterState::operational(), Timestamp::now(), "done"));

  auto all = scratch->prints();
  ASSERT_TRUE(all);
  std::vector<PrintId> ids;
  for (const auto& p : *all) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<PrintId>{c.id, b.id, a.id}));

  // b has ended, so it drops out here although the full list above still has it.
  auto open_ones = scratch->open_prints();
  ASSERT_TRUE(open_ones);
  ids.clear();
  for (const auto& p : *open_ones) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<PrintId>{c.id, a.id}));
}

// Six prints, two of them opened in the same instant: whatever the page's
// length, walking the pages by the `until` each gives lists every print once,
// newest first, and no page ends inside the shared instant.
TEST_F(PrintStoreTest, PagesWalkNewestFirstWithoutGapsOrRepeats) {
  // Oldest first, the reverse of the listing. The half second after 12:00:00 checks that instants
  // with and without a fraction sort correctly as stored text.
  const char* const kOpened[] = {"2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z",
                                 "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z",
                                 "2024-05-01T12:00:00.5Z", "2024-05-01T13:00:00Z"};
  std::vector<PrintRecord> prints;
  for (const char* opened : kOpened) {
    PrintRecord print = open();
    print.opened_at = at(opened);
    ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
      EXPECT_TRUE(c.run("UPDATE prints SET opened_at = ?2 WHERE id = ?1", print.id.to_string(),
                        print.opened_at.to_fixed_string()));
      return {};
    }));
    prints.push_back(print);
  }
  // The unpaged list is the reference for the walks below, since the order within the shared
  // instant depends on the minted ids.
  const auto every = scratch->prints();
  ASSERT_TRUE(every);
  std::vector<PrintId> newest_first;
  for (const auto& p : *every) newest_first.push_back(p.id);
  ASSERT_EQ(newest_first.size(), prints.size());

  struct Walk {
    std::uint32_t limit;
    std::vector<std::size_t> sizes;  // of each page
  };
  // Newest first the prints are 13:00, 12:00:00.5, the 12:00 pair, 11:00 and 10:00. With limit 1
  // the third page takes both of the pair, giving 1, 1, 2, 1, 1. With limit 3 the cut would split
  // the pair, so the page grows to 4 and leaves 2. With limits 2 and 5 the cuts fall between
  // instants and no page grows.
  const Walk walks[] = {
      {1, {1, 1, 2, 1, 1}}, {2, {2, 2, 2}}, {3, {4, 2}}, {5, {5, 1}}, {6, {6}}, {1000, {6}},
  };
  for (const Walk& walk : walks) {
    SCOPED_TRACE(walk.limit);
    std::vector<PrintId> listed;
    std::vector<std::size_t> sizes;
    std::optional<Timestamp> until;
    // The bound on the number of pages ends the loop even if `more` never turned false; the
    // comparisons after it would then fail instead of the test hanging.
    for (bool more = true; more && sizes.size() <= prints.size();) {
      auto page = scratch->print_page(until, walk.limit);
      ASSERT_TRUE(page) << page.error().message();
      ASSERT_FALSE(page->prints.empty());
      for (const auto& p : page->prints) listed.push_back(p.id);
      sizes.push_back(page->prints.size());
      more = page->more;
      // The last print's instant is enough to continue from, because the page holds every print of
      // that instant.
      until = page->prints.back().opened_at;
    }
    EXPECT_EQ(listed, newest_first);
    EXPECT_EQ(sizes, walk.sizes);
  }

  // No room on the page: it is empty and says that prints follow; none
  // before the first: empty, with none to follow.
  auto none = scratch->print_page(std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->prints.empty());
  EXPECT_TRUE(none->more);
  // `until` is exclusive, so the oldest print's own instant leaves nothing to list.
  auto before_all = scratch->print_page(at(kOpened[0]), 10);
  ASSERT_TRUE(before_all);
  EXPECT_TRUE(before_all->prints.empty());
  EXPECT_FALSE(before_all->more);
}

// A page of the list and the open prints each cost the same with a
// few prints on the record as with thousands more, older and ended.
TEST_F(PrintStoreTest, APageAndTheOpenPrintsCostTheSameHoweverManyPrintsAreRecorded) {
  // With distinct instants, seven of the twelve are older than the fifth newest, and a page of
  // five asks for six rows. Both pages are thus already full, and older rows added later cannot
  // change how many they read.
  for (int i = 0; i < 12; ++i) open();
  const PrintRecord middle = *std::next(scratch->prints()->begin(), 4);
  // Makes the same three reads each time and returns what the watch recorded, so that the two
  // lists can be compared entry by entry.
  const auto runs = [&] {
    QueryWatch watch(*scratch.store());
    EXPECT_TRUE(scratch->print_page(std::nullopt, 5));
    EXPECT_TRUE(scratch->print_page(middle.opened_at, 5));
    EXPECT_TRUE(scratch->open_prints());
    return watch.take();
  };
  const std::vector<QueryWatch::Run> few = runs();
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    // All 5000 rows are from 2020 and ended, so they belong neither on the two pages nor among the
    // open prints. Each gets its own instant in the fixed nine-digit form: i = 61 becomes
    // 2020-01-01T00:00:01.000000061Z.
    EXPECT_TRUE(c.run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO prints (id, state, opened_at, ended_at, narrowings) "
        "SELECT printf('old-%05d', i), '\"operational\"', "
        "printf('2020-01-01T00:00:%02d.%09dZ', i % 60, i), '2020-02-01T00:00:00.000000000Z', '[]' "
        "FROM n"));
    return {};
  }));
  const std::vector<QueryWatch::Run> many = runs();
  // Equal lengths are required first, as the loop indexes both lists together.
  ASSERT_EQ(few.size(), many.size());
  for (std::size_t i = 0; i < few.size(); ++i) {
    SCOPED_TRACE(many[i].sql);
    // No sorts means the rows come out of an index already in order; a sort would have to go
    // through all matching rows before the first could be returned.
    EXPECT_EQ(many[i].sorts, 0);
    EXPECT_EQ(many[i].steps, few[i].steps);
  }
}

TEST_F(PrintStoreTest, AProviderIdIsAttachedOnceAndFindsTheLatestPrint) {
  const PrintRecord first = open();
  auto attached = scratch->attach_obico_print(first.id, 7);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->provider_print_id, 7);
  EXPECT_EQ(scratch->attach_obico_print(first.id, 7), attached);  // the same again: no change
  EXPECT_EQ(scratch->attach_obico_print(first.id, 8),
            std::unexpected(StoreError::constraint("prints.provider_print_id")));
  EXPECT_EQ(scratch->print(first.id)->value().provider_print_id, 7);

  // Opening a second print with a provider id already in use is allowed, and looking that id up
  // then finds the newer print.
  const PrintRecord second = open(7);
  EXPECT_EQ(scratch->print_by_provider_id(7)->value().id, second.id);
  EXPECT_EQ(scratch->print_by_provider_id(9).value(), std::nullopt);

  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(scratch->attach_obico_print(unknown, 7),
            std::unexpected(StoreError::not_found("print " + unknown.to_string())));
}

TEST_F(PrintStoreTest, ASightingKeepsTheLongestPrintTimeAndTheLatestStart) {
  const PrintRecord print = open();
  // Four sightings in turn give none, 30, 20 and none. The print time stays empty at first,
  // becomes 30 and remains 30 through the shorter and the absent one, while the start follows each
  // call.
  ASSERT_TRUE(scratch->record_job_sighting(print.id, at("2024-05-01T10:00:00Z"), std::nullopt));
  EXPECT_EQ(scratch->print(print.id)->value().job_print_time_s, std::nullopt);
  ASSERT_TRUE(scratch->record_job_sighting(print.id, at("2024-05-01T10:00:01Z"), 30));
  ASSERT_TRUE(scratch->record_job_sighting(print.id, at("2024-05-01T10:00:02Z"), 20));
  auto last = scratch->record_job_sighting(print.id, at("2024-05-01T10:00:03.5Z"), std::nullopt);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->job_print_time_s, 30);
  EXPECT_EQ(last->job_started_at, at("2024-05-01T10:00:03.5Z"));
  EXPECT_EQ(scratch->print(print.id), last);

  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(scratch->record_job_sighting(unknown, at("2024-05-01T10:00:00Z"), 1),
            std::unexpected(StoreError::not_found("print " + unknown.to_string())));
}

TEST_F(PrintStoreTest, EndingTwiceKeepsTheLastEnd) {
  const PrintRecord print = open();
  auto ended = scratch->end_print(print.id, PrinterState::error(), at("2024-05-01T10:00:00Z"),
                                  "the printer reported an error");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, PrinterState::error());
  // The first end already takes the print off the open list; the second only rewrites how it
  // ended.
  EXPECT_TRUE(scratch->open_prints()->empty());

  // An unknown state carries free text, so this also checks that the text survives being stored.
  ended = scratch->end_print(print.id, PrinterState::unknown("Offline after error"),
                             at("2024-05-01T11:00:00Z"), "cancelled");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, PrinterState::unknown("Offline after error"));
  EXPECT_EQ(ended->ended_at, at("2024-05-01T11:00:00Z"));
  EXPECT_EQ(ended->end_reason, "cancelled");
  EXPECT_EQ(scratch->print(print.id), ended);

  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(scratch->end_print(unknown, PrinterState::operational(), Timestamp::now(), "x"),
            std::unexpected(StoreError::not_found("print " + unknown.to_string())));
}

TEST_F(PrintStoreTest, NarrowingsAccumulateInCallOrder) {
  const PrintRecord print = open();
  const ManifestNarrowing fan{Adjustable::fan(), {0, 120}, {0, 100}};
  const ManifestNarrowing tool{Adjustable::tool_target(1), {180, 300}, {180, 260}};
  ASSERT_TRUE(scratch->record_narrowing(print.id, fan));
  // The second call returns both entries, which shows that it appended to the stored list instead
  // of replacing it.
  auto second = scratch->record_narrowing(print.id, tool);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->narrowings, (std::vector<ManifestNarrowing>{fan, tool}));
  EXPECT_EQ(scratch->print(print.id), second);

  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(scratch->record_narrowing(unknown, fan),
            std::unexpected(StoreError::not_found("print " + unknown.to_string())));
}

TEST_F(PrintStoreTest, AManifestIsReplacedWholeAndBelongsToAKnownPrint) {
  const PrintRecord print = open();
  EXPECT_EQ(scratch->manifest(print.id).value(), std::nullopt);
  JobManifest manifest{"benchy.gcode", "PLA", 0.4, "0.2mm", {{Adjustable::fan(), {0, 80}}}, {}};
  ASSERT_TRUE(scratch->put_manifest(print.id, manifest));
  // The second manifest changes one field and fills another that was empty, so the read below
  // would differ if either part of the first had been kept.
  manifest.material = "PETG";
  manifest.metadata = {{"slicer", "x"}};
  ASSERT_TRUE(scratch->put_manifest(print.id, manifest));
  EXPECT_EQ(scratch->manifest(print.id), manifest);

  // The missing print shows up through the foreign key, so the answer is a constraint error,
  // unlike the not-found error of the methods that change a print.
  EXPECT_EQ(scratch->put_manifest(PrintId::mint(), manifest),
            std::unexpected(StoreError::constraint("manifests.print_id")));
}

TEST_F(PrintStoreTest, ARowThatNoLongerReadsFailsTheRead) {
  const PrintRecord print = open();
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    // The text is valid JSON with a field the reader does not know, so the row is written without
    // complaint and only reading it back fails.
    EXPECT_TRUE(c.run(R"(UPDATE prints SET narrowings = '[{"adjustable":"fan","extra":1}]')"));
    return {};
  }));
  auto read = scratch->print(print.id);
  ASSERT_FALSE(read);
  // Only the start of the message is compared, leaving whatever follows the field name open.
  EXPECT_TRUE(read.error().message().starts_with(
      "the database failed: column 7 holding text does not read: unknown field `extra`"))
      << read.error().message();
}

}  // namespace
}  // namespace halvora
