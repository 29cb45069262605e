#include "halvora-server/loops/room.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-types/log_testing.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::test_support::eventually;

constexpr std::uint64_t kMiB = 1 << 20;

// A file system of 1 GiB whose free space the test sets, and what the
// listeners were told, in order.
struct Disk {
  std::atomic<std::uint64_t> free{512 * kMiB};
  std::atomic<int> looks{0};
  std::mutex mutex;
  std::vector<bool> told;

  std::unique_ptr<Room> start(bool full_at_start = false) {
    auto room = Room::start("/state", Room::Options{.interval = 1ms,
                                                    .look = [this] {
                                                      ++looks;
                                                      return std::optional<Space>(
                                                          Space{free.load(), 1024 * kMiB});
                                                    },
                                                    .full_at_start = full_at_start});
    room->listen([this](bool full) {
      std::lock_guard lock(mutex);
      told.push_back(full);
    });
    return room;
  }
  // Until the room has looked `n` more times.
  bool looked(int n) {
    const int from = looks.load();
    return eventually([&] { return looks.load() >= from + n; });
  }
  std::vector<bool> heard() {
    std::lock_guard lock(mutex);
    return told;
  }
};

std::size_t lines_with(const halvora::log::CapturedLog& log, std::string_view words) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(words) != std::string::npos;
  return n;
}

TEST(Room, AFileSystemThatFillsAndEmptiesIsSaidOnceEachWay) {
  halvora::log::CapturedLog log;
  Disk disk;
  auto room = disk.start();
  disk.free = 100 * 1024;
  ASSERT_TRUE(eventually([&] { return disk.heard() == std::vector<bool>{true}; }));
  EXPECT_TRUE(room->full());
  disk.free = 512 * kMiB;
  ASSERT_TRUE(eventually([&] { return disk.heard() == std::vector<bool>{true, false}; }));
  EXPECT_FALSE(room->full());
  room->stop();
  EXPECT_EQ(lines_with(log, "warning: the file system of the state directory /state is full"), 1u);
  EXPECT_EQ(lines_with(log, "notice: there is room again"), 1u);
  for (const auto& line : log.lines()) EXPECT_LE(line.size() + 9, 200u) << line;
}

// A write refused while the file system still shows some room: full at
// once, and until it has gained room since.
TEST(Room, ARefusedWriteIsFullAtOnceUntilRoomIsGained) {
  Disk disk;
  disk.free = 2 * kMiB;
  auto room = disk.start();
  room->refused();
  EXPECT_TRUE(room->full());
  ASSERT_TRUE(eventually([&] { return disk.heard() == std::vector<bool>{true}; }));
  // Looked at again and again with the same room: still full.
  ASSERT_TRUE(disk.looked(3));
  EXPECT_TRUE(room->full());
  EXPECT_EQ(disk.heard(), std::vector<bool>{true});
  disk.free = 20 * kMiB;
  ASSERT_TRUE(eventually([&] { return disk.heard() == std::vector<bool>{true, false}; }));
}

TEST(Room, BelowTheMarginItWarnsOnceAndAgainAfterRisingAboveIt) {
  halvora::log::CapturedLog log;
  Disk disk;
  disk.free = 50 * kMiB;  // below 64 MiB of 1 GiB
  auto room = disk.start();
  ASSERT_TRUE(eventually([&] { return lines_with(log, "has 50 MiB left") == 1; }));
  disk.free = 40 * kMiB;
  ASSERT_TRUE(disk.looked(3));
  disk.free = 200 * kMiB;
  ASSERT_TRUE(disk.looked(3));
  disk.free = 30 * kMiB;
  ASSERT_TRUE(eventually([&] { return lines_with(log, "has 30 MiB left") == 1; }));
  room->stop();
  EXPECT_EQ(lines_with(log, "MiB left"), 2u);
  EXPECT_TRUE(disk.heard().empty());
}

TEST(Room, MarginIsATenthOfASmallFileSystem) {
  EXPECT_EQ(room_margin(16 * kMiB), 16 * kMiB / 10);
  EXPECT_EQ(room_margin(64 * 1024 * kMiB), 64 * kMiB);
}

// The start said it was full: the log hears nothing more of it, but those
// listening hear of the room when it comes.
TEST(Room, AFullStartIsSaidByTheStartAlone) {
  halvora::log::CapturedLog log;
  Disk disk;
  disk.free = 0;
  auto room = disk.start(true);
  EXPECT_TRUE(room->full());
  disk.free = 512 * kMiB;
  ASSERT_TRUE(eventually([&] { return disk.heard() == std::vector<bool>{false}; }));
  room->stop();
  EXPECT_EQ(lines_with(log, "state directory"), 0u);
}

}  // namespace
}  // namespace halvora_server
