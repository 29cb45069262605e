// A power cut under the running server: its state directory on an ext4 image
// of its own, loop-mounted, and cut by ext4's shutdown ioctl without a log
// flush, which drops every write not yet synced as a power cut does. What the
// server answered before the cut must be there when it starts again.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/types.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;
using codec::Value;

// ext4's shutdown ioctl and its flag that drops the journal's unwritten part.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, __u32);
constexpr __u32 kNoLogFlush = 0x2;

// What a power cut does to the file system at `point`: writes not yet on the
// disk are dropped.
std::expected<void, std::string> cut(const fs::path& point) {
  const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", point.string(), std::strerror(errno)));
  __u32 flags = kNoLogFlush;
  const int done = ::ioctl(fd, kExt4Shutdown, &flags);
  const int error = errno;
  ::close(fd);
  if (done != 0) return std::unexpected(fmt::format("the shutdown ioctl: {}", std::strerror(error)));
  return {};
}

// The rows of one column of the database, read beside the running server.
std::set<std::string> column(const fs::path& database, const char* sql) {
  std::set<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        values.emplace(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return values;
}

std::string missing(const std::set<std::string>& wanted, const std::set<std::string>& there) {
  std::vector<std::string> lost;
  for (const std::string& id : wanted) {
    if (!there.contains(id)) lost.push_back(id);
  }
  return fmt::format("{} of {} missing: {}", lost.size(), wanted.size(), fmt::join(lost, ", "));
}

// Several operators adjust the feed rate of the running print until the cut;
// after it the server is killed, the file system mounted again and the server
// started on it.
TEST(PowerCutTest, EveryAnsweredActionAndItsExecutionSurviveIt) {
  if (auto why = LoopMount::unavailable()) GTEST_SKIP() << *why;

  TempDir dir;
  // Declared before the system, so that the server ends before the unmount.
  LoopMount disk(dir.path());
  // Without barriers: the guest's syncs still wait until their writes reach
  // the loop device, which is all the cut spares, and not for the host's disk.
  auto made = disk.make(64 << 20, {}, "loop,barrier=0");
  ASSERT_TRUE(made) << made.error();
  auto started = System::start(
      SystemOptions{.adjust = [&](ServerSettings& s) { s.state_dir = disk.point() / "state"; }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  const fs::path database = system.settings.state_dir / "halvora.sqlite3";

  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string target = fmt::format("/v1/prints/{}/actions/set_feedrate_factor", *print);

  constexpr int kClients = 4;
  std::mutex mutex;
  std::set<std::string> answered;
  // Set under `mutex` just before the cut: a real cut leaves no answer after
  // it, and an answer that crosses the shutdown ioctl may be a success the
  // kernel gave while it was aborting the journal.
  bool cutting = false;
  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        const double factor = 0.8 + ((c * 7 + n) % 40) * 0.01;
        auto done = system.api(
            "POST", target,
            Value::object({{"reason", "a steady hand"}, {"actor", "operator"}, {"factor", factor}}));
        if (!done || done->status != 200) continue;
        const Value answer = done->json();
        const Value* id = answer.find("record");
        id = id ? id->find("id") : nullptr;
        std::lock_guard lock(mutex);
        if (id && id->is_string() && !cutting) answered.emplace(id->as_string());
      }
    });
  }
  // Enough answers that the log has grown past what a lucky sync would save.
  const bool enough = eventually(
      [&] {
        std::lock_guard lock(mutex);
        return answered.size() >= 40;
      },
      60s);
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(mutex);
    cutting = true;
  }
  const auto cut_off = cut(disk.point());
  stop = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(enough) << "the clients were answered " << answered.size() << " times before the cut: "
                      << system.server->child.stderr_text();
  ASSERT_TRUE(cut_off) << cut_off.error();

  auto restarted = system.restart(SIGKILL, [&] {
    auto unmounted = disk.unmount();
    ASSERT_TRUE(unmounted) << unmounted.error();
    auto mounted = disk.mount();
    ASSERT_TRUE(mounted) << mounted.error();
  });
  ASSERT_TRUE(restarted) << restarted.error();

  EXPECT_TRUE(column(database, "SELECT id FROM prints").contains(*print))
      << "the print adopted before the cut is gone";
  const auto actions = column(database, "SELECT id FROM actions");
  const auto executions = column(database, "SELECT action_id FROM executions");
  std::lock_guard lock(mutex);
  EXPECT_TRUE(std::ranges::includes(actions, answered)) << "actions " << missing(answered, actions);
  EXPECT_TRUE(std::ranges::includes(executions, answered))
      << "executions " << missing(answered, executions);
}

}  // namespace
}  // namespace halvora::e2e
