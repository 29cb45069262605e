#include "halvora-store-sqlite/checkpointer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-store-sqlite/schema.h"
#include "tessary-core/io/test_support.h"

namespace halvora::sqlite {
namespace {

// Writes `pages` pages of blobs in one transaction, calling `begun` once it
// holds the writers' lock.
void write_pages(Connection& writer, int pages, const std::function<void()>& begun = {}) {
  const std::vector<std::uint8_t> blob(4000, 7);
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE"));
  if (begun) begun();
  auto insert = writer.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  for (int i = 0; i < pages; ++i) {
    ASSERT_TRUE(insert->bind(1, std::span<const std::uint8_t>(blob)));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(writer.execute("COMMIT"));
}

// A database of one table of blobs in a fresh directory, and its checkpointer,
// which runs `pause` wherever its thread gives the processor up.
struct Blobs {
  explicit Blobs(std::function<void(Checkpointer&)> pause = {}) {
    auto setup = schema::connect(file);
    EXPECT_TRUE(setup && setup->execute("CREATE TABLE t (b BLOB)"));
    auto own = schema::connect(file);
    EXPECT_TRUE(own);
    std::function<void()> paused;
    if (pause) paused = [this, pause] { pause(*checkpointer); };
    checkpointer.emplace(std::move(*own), std::move(paused));
  }
  Blobs(const Blobs&) = delete;
  Blobs& operator=(const Blobs&) = delete;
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

// The log's length in pages: as long as the furthest it ever reached.
std::uintmax_t log_pages(const Blobs& blobs) {
  return std::filesystem::file_size(blobs.file.string() + "-wal") / 4096;
}

// Two writers that never pause, and what they have done so far.
struct Writers {
  static constexpr int kCount = 2;
  static constexpr int kPagesEach = 4 * Checkpointer::kPages;
  static constexpr int kPagesPerCommit = 20;

  // Writes all their pages, and says so. With `show_naps` each waits for the
  // writers' lock in short naps, each one noted.
  void write(Blobs& blobs, bool show_naps = false) {
    std::vector<Connection> writers;
    for (int i = 0; i < kCount; ++i) {
      writers.push_back(blobs.writer());
      if (show_naps) sqlite3_busy_handler(writers.back().handle(), &Writers::nap, this);
    }
    const auto begun = [this] { note([&] { ++transactions; }); };
    std::vector<std::thread> threads;
    for (Connection& writer : writers) {
      threads.emplace_back([&writer, &begun] {
        for (int i = 0; i < kPagesEach / kPagesPerCommit; ++i) {
          write_pages(writer, kPagesPerCommit, begun);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    note([&] { through = true; });
  }

  static int nap(void* self, int) {
    auto& writers = *static_cast<Writers*>(self);
    writers.note([&] { ++writers.napping; });
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    writers.note([&] { --writers.napping; });
    return 1;
  }

  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  int transactions = 0;  // begun, by either writer
  int napping = 0;  // both at once: the lock is another's, the checkpointer's
  bool through = false;
};

// The log may reach a bound past the threshold, and a threshold further on
// for each fold that gave up waiting for the writers, but not half of what
// they wrote.
void expect_started_over(const Blobs& blobs) {
  constexpr int kWritten = Writers::kCount * Writers::kPagesEach;
  EXPECT_GE(blobs.checkpointer->checkpoints(), 1);
  const auto log = log_pages(blobs);
  EXPECT_LT(log, static_cast<std::uintmax_t>(kWritten / 2))
      << "the log grew to " << log << " pages of the " << kWritten << " written";
}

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
// catch up with them, and the log would grow for as long as they write. Once
// it starts over from the beginning, it stays near the threshold.
TEST(CheckpointerPace, UnderWritersThatNeverPauseTheLogStartsOver) {
  Blobs blobs;
  Writers writers;
  writers.write(blobs);
  expect_started_over(blobs);
}

// A scheduler slower than any machine's: the checkpointer's thread is given
// its turns only once the writers wait, for the fold or for a lock it holds,
// or are through.
struct SlowTurns {
  const char* name;
  // Each turn comes only once a writer has begun a transaction since the
  // last: its tries for the writers' lock find them taken.
  bool while_a_writer_holds_the_lock;
};

class CheckpointerSlowTurns : public testing::TestWithParam<SlowTurns> {};

TEST_P(CheckpointerSlowTurns, TheLogStillStartsOver) {
  Writers writers;
  Blobs blobs([&](Checkpointer& checkpointer) {
    std::unique_lock lock(writers.mutex);
    const int seen = writers.transactions;
    while (!writers.changed.wait_for(lock, std::chrono::microseconds(100), [&] {
      return writers.through || writers.napping == Writers::kCount ||
             (GetParam().while_a_writer_holds_the_lock && writers.transactions > seen);
    })) {
      if (checkpointer.held() > 0) return;
    }
  });
  writers.write(blobs, true);
  expect_started_over(blobs);
}

INSTANTIATE_TEST_SUITE_P(
    Pace, CheckpointerSlowTurns,
    testing::Values(SlowTurns{"TurnsComeOnlyOnceTheWritersWait", false},
                    SlowTurns{"LockTriesComeOnlyWhileAWriterHoldsIt", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader on the old log keeps the fold from starting it over: each fold
// gives up, and the commits it held go on, on the reader's own thread too.
TEST(Checkpointer, AReaderOnTheOldLogHoldsCommitsNoLongerThanAFold) {
  Blobs blobs;
  Connection writer = blobs.writer();
  ASSERT_NO_FATAL_FAILURE(write_pages(writer, 1));
  auto reader = schema::connect(blobs.file);
  ASSERT_TRUE(reader && reader->execute("BEGIN"));
  auto count = reader->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);

  constexpr int kWritten = 2 * Checkpointer::kMostPages;
  for (int i = 0; i < kWritten / 20; ++i) ASSERT_NO_FATAL_FAILURE(write_pages(writer, 20));
  EXPECT_GE(blobs.checkpointer->checkpoints(), 2);
  EXPECT_EQ(blobs.checkpointer->held(), 0);
  EXPECT_GT(log_pages(blobs), static_cast<std::uintmax_t>(kWritten));
  count->reset();
  EXPECT_TRUE(reader->execute("COMMIT"));
}

}  // namespace
}  // namespace halvora::sqlite
