// The supervision turns the webhook intake and the observation loop start:
// each runs on a thread of its own, and a turn that is never run gives its
// print's claim back, so no print stays claimed by a turn that went nowhere.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "halvora-core/supervisor.h"

namespace halvora_server {

// A claimed print's pending turn with the supervisor that claimed it.
class ClaimedTurn {
 public:
  ClaimedTurn(std::shared_ptr<halvora::Supervisor> supervisor, halvora::PendingTurn pending)
      : supervisor_(std::move(supervisor)), pending_(std::move(pending)) {}
  // Unrun: the claim is released; once the supervisor's turns are stopped,
  // it is declined.
  ~ClaimedTurn();
  ClaimedTurn(ClaimedTurn&& other) noexcept
      : supervisor_(std::move(other.supervisor_)), pending_(std::exchange(other.pending_, std::nullopt)) {}
  ClaimedTurn& operator=(ClaimedTurn&& other) = delete;
  ClaimedTurn(const ClaimedTurn&) = delete;
  ClaimedTurn& operator=(const ClaimedTurn&) = delete;

  const halvora::PrintId& print_id() const { return pending_->print.id; }
  // Runs the print's supervision once; its failure is the core's to record.
  // The claim goes to the core with the turn, and the core releases it
  // however its loop is left, an exception included.
  void run();
  // Gives the claim back without a turn, recording its arrivals as not
  // supervised because the server stopped.
  void decline();
  // Not to be run: each event it was to answer is recorded as not
  // supervised, `why`, in a "port_failure" of the turn and one line on
  // standard error; then the claim is released.
  void give_up(std::string_view why);

 private:
  std::shared_ptr<halvora::Supervisor> supervisor_;
  std::optional<halvora::PendingTurn> pending_;
};

// A count that waiters watch: the posts whose handling has ended.
class Completions {
 public:
  std::uint64_t value() const;
  void add_one();
  // Waits until the count reaches `at_least` or `wait` has passed; gives the count.
  std::uint64_t wait_for(std::uint64_t at_least, std::chrono::nanoseconds wait) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t value_ = 0;
};

// Starts `work` on a thread of its own; throws std::system_error, as
// std::thread does, when no thread can be started (a process or memory
// limit). The server's threads are started through one, which tests replace
// with one that refuses.
using ThreadMaker = std::function<std::thread(std::function<void()> work)>;
std::thread make_thread(std::function<void()> work);

// What a loop on a thread of its own sleeps on between passes: once raised,
// it wakes the sleeper at once and every later sleep returns at once.
class StopFlag {
 public:
  void raise();
  bool raised() const;
  // Sleeps `interval`, or less when the flag is raised meanwhile; whether it is.
  bool sleep_for(std::chrono::nanoseconds interval);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool raised_ = false;
};

// How many supervision turns run at once. The server supervises one printer,
// which runs one job, so one turn at a time is all it needs; more would only
// let agents act on the same machine side by side.
inline constexpr std::size_t kTurnsAtOnce = 1;

// The turns running now, and those waiting for one of the places. A waiting
// turn keeps its print claimed, so the alerts that arrive for the print
// meanwhile queue in its inbox for that turn. Once closed it takes no more:
// a turn handed to it then, or still waiting, is declined, which records it
// as not supervised and releases its claim.
class TurnTasks {
 public:
  explicit TurnTasks(std::size_t at_once = kTurnsAtOnce, ThreadMaker make = make_thread);
  explicit TurnTasks(ThreadMaker make) : TurnTasks(kTurnsAtOnce, std::move(make)) {}

  // Runs the turn on a thread of its own once a place is free, then calls
  // `ended`; after `close` only calls `ended`. False when the turn was not
  // started: declined, or given up because no thread could be started for
  // it (`ClaimedTurn::give_up`), and the server carries on.
  bool spawn(ClaimedTurn turn, std::function<void()> ended = {});
  std::size_t running() const;
  // Turns waiting for a place.
  std::size_t waiting() const;
  // Takes no further turn, declining those still waiting.
  void close();
  // Waits until `deadline` for the turns running to end; true when they all did.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
  // Both, waiting at most `bound`.
  bool close_and_wait(std::chrono::nanoseconds bound);

 private:
  struct State;
  std::shared_ptr<State> state_;
  ThreadMaker make_;
};

}  // namespace halvora_server
