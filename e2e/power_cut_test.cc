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

std::expected<void, std::string> run(std::vector<std::string> argv) {
  const std::string shown = fmt::format("{}", fmt::join(argv, " "));
  auto child = Child::start(ChildOptions{.argv = std::move(argv)});
  if (!child) return std::unexpected(child.error());
  const auto status = child->wait(60s);
  if (status != 0) {
    return std::unexpected(fmt::format("`{}` ended with {}: {}", shown,
                                       status ? std::to_string(*status) : "no status",
                                       child->stderr_text()));
  }
  return {};
}

// An ext4 file system in a file of `dir`, mounted through a loop device at
// `dir/mnt`; unmounted (lazily when it must be) and its image removed however
// the test ends.
class LoopMount {
 public:
  explicit LoopMount(const fs::path& dir) : image_(dir / "state.img"), point_(dir / "mnt") {}
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  ~LoopMount() {
    (void)unmount();
    if (mounted_) (void)run({"/usr/bin/umount", "--lazy", point_.string()});
    std::error_code ignored;
    fs::remove(image_, ignored);
  }

  std::expected<void, std::string> make() {
    {
      std::ofstream(image_).close();
      std::error_code error;
      fs::resize_file(image_, 64 << 20, error);
      if (error) return std::unexpected("the image could not be sized: " + error.message());
    }
    fs::create_directories(point_);
    // Its tables written now rather than by a kernel thread while the server starts.
    if (auto made = run({"/usr/sbin/mkfs.ext4", "-q", "-F", "-E",
                         "lazy_itable_init=0,lazy_journal_init=0", image_.string()});
        !made) {
      return made;
    }
    return mount();
  }

  // Without barriers: the guest's syncs still wait until their writes reach
  // the loop device, which is all the cut spares, and not for the host's disk.
  std::expected<void, std::string> mount() {
    auto mounted =
        run({"/usr/bin/mount", "-o", "loop,barrier=0", image_.string(), point_.string()});
    if (mounted) mounted_ = true;
    return mounted;
  }

  std::expected<void, std::string> unmount() {
    if (!mounted_) return {};
    auto done = run({"/usr/bin/umount", point_.string()});
    if (done) mounted_ = false;
    return done;
  }

  // What a power cut does to the file system: writes not yet on the disk are dropped.
  std::expected<void, std::string> cut() const {
    const int fd = ::open(point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("{}: {}", point_.string(), std::strerror(errno)));
    __u32 flags = kNoLogFlush;
    const int done = ::ioctl(fd, kExt4Shutdown, &flags);
    const int error = errno;
    ::close(fd);
    if (done != 0) return std::unexpected(fmt::format("the shutdown ioctl: {}", std::strerror(error)));
    return {};
  }

  const fs::path& point() const { return point_; }

 private:
  fs::path image_;
  fs::path point_;
  bool mounted_ = false;
};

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
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an ext4 image needs root";
  for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/mount", "/usr/bin/umount"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed here";
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "this machine has no loop devices (/dev/loop-control)";
  }

  TempDir dir;
  // Declared before the system, so that the server ends before the unmount.
  LoopMount disk(dir.path());
  auto made = disk.make();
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
  const auto cut = disk.cut();
  stop = true;
  for (auto& client : clients) client.join();
  ASSERT_TRUE(enough) << "the clients were answered " << answered.size() << " times before the cut: "
                      << system.server->child.stderr_text();
  ASSERT_TRUE(cut) << cut.error();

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
