#include "halvora-store-sqlite/checkpointer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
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

// A database of one table of blobs in a fresh directory, and its checkpointer.
struct Blobs {
  Blobs() {
    auto setup = schema::connect(file);
    EXPECT_TRUE(setup && setup->execute("CREATE TABLE t (b BLOB)"));
    auto own = schema::connect(file);
    EXPECT_TRUE(own);
    checkpointer.emplace(std::move(*own));
  }
  // A connection whose commits wake the checkpointer.
  Connection writer() {
    auto connection = schema::connect(file);
    EXPECT_TRUE(connection);
    checkpointer->watch(*connection);
    return std::move(*connection);
  }

  tessary::TempDir tmp;
  const std::filesystem::path file = tmp.root() / "db.sqlite3";
  std::optional<Checkpointer> checkpointer;
};

// Only a checkpoint writes to the database file itself in WAL mode: its size
// shows what was folded back.
TEST(Checkpointer, ALogPastItsThresholdIsFoldedBackOffTheWritersThread) {
  Blobs blobs;
  const auto& file = blobs.file;
  Checkpointer& checkpointer = *blobs.checkpointer;
  Connection writer = blobs.writer();
  const auto before = std::filesystem::file_size(file);

  // Below the threshold nothing wakes the checkpointer.
  ASSERT_NO_FATAL_FAILURE(write_pages(writer, Checkpointer::kPages / 2));
  EXPECT_EQ(checkpointer.checkpoints(), 0);
  EXPECT_EQ(std::filesystem::file_size(file), before);

  ASSERT_NO_FATAL_FAILURE(write_pages(writer, Checkpointer::kPages));
  ASSERT_TRUE(test_support::eventually([&] { return checkpointer.checkpoints() >= 1; }));
  EXPECT_GE(std::filesystem::file_size(file),
            static_cast<std::uintmax_t>(Checkpointer::kPages) * 4096);

  // The rows are all there, read through the database file and the log alike.
  auto count = writer.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(count->integer(0), Checkpointer::kPages / 2 + Checkpointer::kPages);
}

// Writers that never pause: a fold that only copied what it found would never
// catch up with them, and the log would grow for as long as they write. The
// log's file is as long as the furthest it ever reached; once it starts over
// from the beginning, it stays near the threshold, or a threshold further on
// for each fold that gave up waiting for the writers, which a loaded machine
// can make them do. Sharing processors with other tests, the folds fell so
// far behind that the log reached the length a passive copy alone leaves, so
// the suite runs alone.
TEST(CheckpointerPace, UnderWritersThatNeverPauseTheLogStartsOver) {
  Blobs blobs;

  constexpr int kWriters = 2;
  constexpr int kPagesEach = 4 * Checkpointer::kPages;
  constexpr int kPagesPerCommit = 20;
  std::vector<Connection> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(blobs.writer());
  std::vector<std::thread> threads;
  for (Connection& writer : writers) {
    threads.emplace_back([&writer] {
      for (int i = 0; i < kPagesEach / kPagesPerCommit; ++i) write_pages(writer, kPagesPerCommit);
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_GE(blobs.checkpointer->checkpoints(), 1);
  const auto log = std::filesystem::file_size(blobs.file.string() + "-wal");
  EXPECT_LT(log, static_cast<std::uintmax_t>(kWriters * kPagesEach / 2) * 4096)
      << "the log grew to " << log / 4096 << " pages of the " << kWriters * kPagesEach
      << " written";
}

}  // namespace
}  // namespace halvora::sqlite
