// The observation loop: one interval after start, and one interval after
// each pass, the core looks at the active prints; the loop starts a turn for
// each idle print the pass claimed. It holds the supervisor only weakly and
// ends when the supervisor is gone or the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "halvora-core/supervisor.h"
#include "halvora-server/loops/tasks.h"

namespace halvora_server {

class ObservationLoop {
 public:
  // The loop's thread comes from `make`, which throws when it cannot start one.
  static std::unique_ptr<ObservationLoop> start(std::weak_ptr<halvora::Supervisor> supervisor,
                                                std::chrono::nanoseconds interval,
                                                std::shared_ptr<TurnTasks> turns,
                                                const ThreadMaker& make = make_thread);
  ~ObservationLoop();
  ObservationLoop(const ObservationLoop&) = delete;
  ObservationLoop& operator=(const ObservationLoop&) = delete;

  // Asks the loop to end without waiting for it: a pass under way runs to
  // its end, and the turns it claimed are given back rather than started.
  void raise_stop();
  // `raise_stop`, then waits for the loop's thread.
  void stop();
  // Passes ended so far.
  std::uint64_t passes() const;
  // Whether the loop has ended, stopped or finding the supervisor gone.
  bool ended() const;

 private:
  ObservationLoop(std::weak_ptr<halvora::Supervisor> supervisor,
                  std::chrono::nanoseconds interval, std::shared_ptr<TurnTasks> turns)
      : supervisor_(std::move(supervisor)), interval_(interval), turns_(std::move(turns)) {}

  void run();
  void pass(const std::shared_ptr<halvora::Supervisor>& supervisor);

  std::weak_ptr<halvora::Supervisor> supervisor_;
  std::chrono::nanoseconds interval_;
  std::shared_ptr<TurnTasks> turns_;

  StopFlag stop_;
  std::atomic<bool> ended_ = false;
  std::atomic<std::uint64_t> passes_ = 0;
  std::thread thread_;
};

}  // namespace halvora_server
