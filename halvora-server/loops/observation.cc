#include "halvora-server/loops/observation.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace halvora_server {

std::unique_ptr<ObservationLoop> ObservationLoop::start(
    std::weak_ptr<halvora::Supervisor> supervisor, std::chrono::nanoseconds interval,
    std::shared_ptr<TurnTasks> turns, const ThreadMaker& make) {
  std::unique_ptr<ObservationLoop> loop(
      new ObservationLoop(std::move(supervisor), interval, std::move(turns)));
  loop->thread_ = make([raw = loop.get()] { raw->run(); });
  return loop;
}

ObservationLoop::~ObservationLoop() { stop(); }

void ObservationLoop::raise_stop() { stop_.raise(); }

void ObservationLoop::stop() {
  raise_stop();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t ObservationLoop::passes() const { return passes_; }

bool ObservationLoop::ended() const { return ended_; }

void ObservationLoop::run() {
  // The sleep starts afresh after each pass: a long pass is not made up for.
  while (!stop_.sleep_for(interval_)) {
    auto supervisor = supervisor_.lock();
    if (!supervisor) break;
    pass(supervisor);
    ++passes_;
  }
  ended_ = true;
}

void ObservationLoop::pass(const std::shared_ptr<halvora::Supervisor>& supervisor) {
  std::vector<ClaimedTurn> claimed;
  try {
    auto observed = supervisor->observe_active_prints();
    // A failed pass, and each print's failure, are the core's to record.
    if (!observed) return;
    claimed.reserve(observed->turns.size());
    for (auto& turn : observed->turns) claimed.emplace_back(supervisor, std::move(turn));
  } catch (...) {
    return;
  }
  // Stopped meanwhile: the claimed turns are dropped here, which gives
  // their prints back.
  if (stop_.raised()) return;
  for (auto& turn : claimed) turns_->spawn(std::move(turn));
}

}  // namespace halvora_server
