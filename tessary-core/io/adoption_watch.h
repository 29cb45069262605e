// The bookkeeping behind `adopt_orphans`: which children are this process's
// own, which runs are under way, and what was inherited. The list of children
// is a parameter so that a test can order a scan against a child's end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessary-core/io/adoption.h"
#include "tessary-core/io/posix.h"

namespace tessary::adoption {

using ChildLister = std::function<std::vector<pid_t>()>;

class Watch {
 public:
  using Clock = std::chrono::steady_clock;

  // This process's children, as /proc lists them.
  Watch();
  // One that is never enabled: scans run only when `scan` is called.
  Watch(ChildLister list_children, AdoptedObserver on_adopted);
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  bool enabled() const { return enabled_.load(); }
  std::expected<void, IoError> enable(AdoptedObserver on_adopted);

  void begin_start();
  void end_start(pid_t pid, bool supervised);
  void finished(pid_t pid);

  // One look at the children: adopts those that are not this process's own,
  // then reaps and ends adoptees as `end_adoptees` does.
  void scan();

 private:
  struct Adoptee {
    pid_t pid;
    pid_t target;                      // as `kill` takes it
    std::vector<std::uint64_t> turns;  // the supervised children running when it appeared
    std::optional<Clock::time_point> terminated;
  };

  bool active() const;
  [[noreturn]] void run();
  bool adopted_pid(pid_t pid) const;
  // Reaps those that exited and ends those whose runs have all finished.
  void end_adoptees();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> enabled_{false};
  AdoptedObserver on_adopted_;
  ChildLister list_children_;
  int starting_ = 0;
  std::uint64_t last_serial_ = 0;
  std::uint64_t scans_ = 0;
  std::unordered_map<pid_t, std::uint64_t> own_;  // a child's run serial, 0 for none
  std::unordered_map<pid_t, std::uint64_t> registered_;  // the scan under way at its start
  std::unordered_set<std::uint64_t> running_;
  std::vector<Adoptee> adoptees_;
  Clock::time_point look_until_{};
};

}  // namespace tessary::adoption
