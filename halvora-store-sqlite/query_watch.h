// What a store's statements did while a test watched them: each one's text,
// what running it cost SQLite and how SQLite planned it, so that a test can
// hold a read to its index and show that its cost does not grow with the
// table it reads.
//
//   QueryWatch watch(*scratch.store());
//   scratch->history(query);
//   for (const QueryWatch::Run& run : watch.take()) EXPECT_EQ(QueryWatch::unindexed(run), std::nullopt);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvora-store-sqlite/sqlite.h"

namespace halvora {

class QueryWatch {
 public:
  struct Run {
    std::string sql{};           // as prepared, its parameters unbound
    std::int64_t steps = 0;      // the virtual machine's, a measure of work done
    std::int64_t sorts = 0;      // sorts it made
    std::int64_t scan_steps = 0; // rows stepped through in full scans of tables
    std::vector<std::string> plan{};  // EXPLAIN QUERY PLAN's lines
  };

  // Watches every connection idle in `store`'s pool, where a test's calls on
  // one thread run. The store outlives the watch, and closes none of those
  // connections meanwhile.
  explicit QueryWatch(SqliteStore& store);
  ~QueryWatch();
  QueryWatch(const QueryWatch&) = delete;
  QueryWatch& operator=(const QueryWatch&) = delete;

  // The statements run since the watch began or since the last take, in order,
  // each with its plan.
  std::vector<Run> take();

  // The plan's line that reads a table without an index, or that sorts what
  // no subquery bounded first (a subquery's page sorted again is a sort of
  // that page alone); none when every table is searched through an index.
  static std::optional<std::string> unindexed(const Run& run);

 private:
  struct State;
  // SQLite's trace callback: a run begun, or a run ended.
  static int traced(unsigned type, void* state, void* statement, void* text);

  SqliteStore& store_;
  std::unique_ptr<State> state_;
};

}  // namespace halvora
