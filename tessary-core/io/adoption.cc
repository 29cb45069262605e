#include "tessary-core/io/adoption.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessary-core/io/adoption_watch.h"
#include "tessary-core/io/keeper.h"

namespace tessary {
namespace {

using Clock = adoption::Watch::Clock;
using namespace std::chrono_literals;

// How often the children are looked at while a run may leave some behind.
constexpr auto kScanEvery = 50ms;
// How long the look goes on after the last supervised child was finished or
// an inherited process was reaped: a process's children are the kernel's to
// hand over when it ends, and ending it may hand over more.
constexpr auto kScanAfter = 1s;
constexpr auto kGrace = 100ms;

}  // namespace

namespace adoption {

Watch::Watch() : list_children_(children_of_this_process) {}

Watch::Watch(ChildLister list_children, AdoptedObserver on_adopted)
    : on_adopted_(std::move(on_adopted)), list_children_(std::move(list_children)) {}

std::expected<void, IoError> Watch::enable(AdoptedObserver on_adopted) {
  std::unique_lock lock(mutex_);
  if (enabled_.load()) return {};
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return std::unexpected(IoError::of(last_error()));
  }
  for (const pid_t child : list_children_()) own_[child] = 0;
  on_adopted_ = std::move(on_adopted);
  enabled_.store(true);
  lock.unlock();
  std::thread([this] { run(); }).detach();
  return {};
}

void Watch::begin_start() {
  std::lock_guard lock(mutex_);
  ++starting_;
}

void Watch::end_start(pid_t pid, bool supervised) {
  {
    std::lock_guard lock(mutex_);
    --starting_;
    if (pid <= 0) return;
    std::uint64_t serial = 0;
    if (supervised) {
      serial = ++last_serial_;
      running_.insert(serial);
    }
    own_[pid] = serial;
    registered_[pid] = scans_;
  }
  wake_.notify_all();
}

void Watch::finished(pid_t pid) {
  {
    std::lock_guard lock(mutex_);
    const auto found = own_.find(pid);
    if (found == own_.end()) return;
    running_.erase(found->second);
    // Its run is over, but a scan under way may have listed it before it was
    // reaped: it stays this process's own until a scan begun after now finds
    // it gone, as a detached child does.
    found->second = 0;
    registered_[pid] = scans_;
    look_until_ = Clock::now() + kScanAfter;
  }
  wake_.notify_all();
}

bool Watch::active() const {
  return !running_.empty() || !adoptees_.empty() || Clock::now() < look_until_;
}

void Watch::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return active(); });
    }
    scan();
    std::this_thread::sleep_for(kScanEvery);
  }
}

void Watch::scan() {
  std::uint64_t scan = 0;
  {
    std::lock_guard lock(mutex_);
    scan = ++scans_;
  }
  const std::vector<pid_t> children = list_children_();
  std::vector<Adoptee> adopted;
  {
    std::lock_guard lock(mutex_);
    const std::unordered_set<pid_t> present(children.begin(), children.end());
    // A child of this process's own that is no longer listed was reaped by
    // whoever started it: its pid may come back as another process.
    std::erase_if(registered_, [&](const auto& entry) {
      if (entry.second >= scan || present.contains(entry.first)) return false;
      if (own_[entry.first] == 0) own_.erase(entry.first);
      return true;
    });
    for (const pid_t child : children) {
      if (own_.contains(child) || adopted_pid(child)) continue;
      // It may be the child being started, whose pid is not known yet.
      if (starting_ > 0) continue;
      const pid_t group = ::getpgid(child);
      adopted.push_back(Adoptee{child, group == child ? -child : child,
                                std::vector<std::uint64_t>(running_.begin(), running_.end()),
                                std::nullopt});
    }
  }
  // The keeper is told outside the lock: a send may wait on it. Only this
  // thread ends adoptees, so each is watched before it can be signalled.
  for (const Adoptee& adoptee : adopted) keeper::watch(adoptee.target);
  {
    std::lock_guard lock(mutex_);
    for (Adoptee& adoptee : adopted) adoptees_.push_back(adoptee);
  }
  if (on_adopted_) {
    for (const Adoptee& adoptee : adopted) on_adopted_(adoptee.pid);
  }
  end_adoptees();
}

bool Watch::adopted_pid(pid_t pid) const {
  return std::ranges::any_of(adoptees_, [&](const Adoptee& a) { return a.pid == pid; });
}

void Watch::end_adoptees() {
  std::vector<pid_t> gone;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    std::erase_if(adoptees_, [&](Adoptee& adoptee) {
      int status = 0;
      const pid_t waited = ::waitpid(adoptee.pid, &status, WNOHANG);
      if (waited == adoptee.pid || (waited < 0 && errno == ECHILD)) {
        gone.push_back(adoptee.target);
        look_until_ = now + kScanAfter;
        return true;
      }
      const bool runs = std::ranges::any_of(
          adoptee.turns, [&](std::uint64_t turn) { return running_.contains(turn); });
      if (runs) return false;
      if (!adoptee.terminated) {
        ::kill(adoptee.target, SIGTERM);
        adoptee.terminated = now;
      } else if (now - *adoptee.terminated >= kGrace) {
        ::kill(adoptee.target, SIGKILL);
      }
      return false;
    });
  }
  for (const pid_t target : gone) keeper::forget(target);
}

}  // namespace adoption

namespace {

using adoption::Watch;

Watch& watch() {
  static Watch* const the = new Watch();  // the thread outlives every static
  return *the;
}

}  // namespace

std::expected<void, IoError> adopt_orphans(AdoptedObserver on_adopted) {
  return watch().enable(std::move(on_adopted));
}

namespace adoption {

Starting::Starting() : counted_(watch().enabled()) {
  if (counted_) watch().begin_start();
}

Starting::~Starting() {
  if (counted_) watch().end_start(-1, false);
}

void Starting::started(pid_t pid, bool supervised) {
  if (!counted_) return;
  counted_ = false;
  watch().end_start(pid, supervised);
}

void finished(pid_t pid) {
  if (watch().enabled()) watch().finished(pid);
}

}  // namespace adoption
}  // namespace tessary
