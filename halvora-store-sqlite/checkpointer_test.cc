#include "halvora-store-sqlite/checkpointer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-store-sqlite/schema.h"
#include "tessary-core/io/test_support.h"

namespace halvora::sqlite {
namespace {

// Writes `pages` pages of blobs in one transaction.
void write_pages(Connection& writer, int pages) {
  const std::vector<std::uint8_t> blob(4000, 7);
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
  auto insert = writer.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  for (int i = 0; i < pages; ++i) {
    ASSERT_TRUE(insert->bind(1, std::span<const std::uint8_t>(blob)));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(writer.execute("COMMIT"));
}

// Only a checkpoint writes to the database file itself in WAL mode: its size
// shows what was folded back.
TEST(Checkpointer, ALogPastItsThresholdIsFoldedBackOffTheWritersThread) {
  tessary::TempDir tmp;
  const auto file = tmp.root() / "db.sqlite3";
  auto writer = schema::connect(file);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->execute("CREATE TABLE t (b BLOB)"));
  auto own = schema::connect(file);
  ASSERT_TRUE(own);
  Checkpointer checkpointer(std::move(*own));
  checkpointer.watch(*writer);
  const auto before = std::filesystem::file_size(file);

  // Below the threshold nothing wakes the checkpointer.
  ASSERT_NO_FATAL_FAILURE(write_pages(*writer, Checkpointer::kPages / 2));
  EXPECT_EQ(checkpointer.checkpoints(), 0);
  EXPECT_EQ(std::filesystem::file_size(file), before);

  ASSERT_NO_FATAL_FAILURE(write_pages(*writer, Checkpointer::kPages));
  ASSERT_TRUE(test_support::eventually([&] { return checkpointer.checkpoints() >= 1; }));
  EXPECT_GE(std::filesystem::file_size(file),
            static_cast<std::uintmax_t>(Checkpointer::kPages) * 4096);

  // The rows are all there, read through the database file and the log alike.
  auto count = writer->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(count->integer(0), Checkpointer::kPages / 2 + Checkpointer::kPages);
}

}  // namespace
}  // namespace halvora::sqlite
