#include "halvora-store-sqlite/query_watch.h"

#include <gtest/gtest.h>

#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

// Listing the prints by their files' names reads the whole table and sorts
// it; reading one print by its id searches the key. The watch tells the one
// from the other, by the plan and by what each run cost.
TEST(QueryWatchTest, TellsAScanAndASortFromASearch) {
  ScratchStore scratch;
  std::vector<PrintId> prints;
  for (int i = 0; i < 3; ++i) prints.push_back(scratch->open_print(std::nullopt, std::nullopt)->id);
  QueryWatch watch(*scratch.store());

  ASSERT_TRUE(scratch->on_connection([](sqlite::Connection& c) -> StoreResult<void> {
    auto q = c.query("SELECT id FROM prints ORDER BY file_name");
    EXPECT_TRUE(q);
    while (q && q->step().value_or(false)) {
    }
    return {};
  }));
  auto listed = watch.take();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].sql.find("FROM prints"), std::string::npos) << listed[0].sql;
  EXPECT_EQ(QueryWatch::unindexed(listed[0]).value_or(""), "SCAN prints") << listed[0].sql;
  EXPECT_GT(listed[0].scan_steps, 0);
  EXPECT_EQ(listed[0].sorts, 1);

  ASSERT_TRUE(scratch->print(prints[1]));
  auto found = watch.take();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(QueryWatch::unindexed(found[0]), std::nullopt) << testing::PrintToString(found[0].plan);
  EXPECT_EQ(found[0].scan_steps, 0);
  EXPECT_EQ(found[0].sorts, 0);
  EXPECT_GT(found[0].steps, 0);

  // Nothing run, nothing told; a sort with no subquery before it is one of the table.
  EXPECT_TRUE(watch.take().empty());
  EXPECT_EQ(QueryWatch::unindexed({.plan = {"SEARCH p USING INDEX x (a=?)", "USE TEMP B-TREE FOR ORDER BY"}}),
            "USE TEMP B-TREE FOR ORDER BY");
  EXPECT_EQ(QueryWatch::unindexed({.plan = {"CO-ROUTINE e", "SEARCH events USING INDEX x (a=?)", "SCAN e",
                                            "USE TEMP B-TREE FOR ORDER BY"}}),
            std::nullopt);
}

}  // namespace
}  // namespace halvora
