#include "halvora-server/tasks.h"

#include <exception>
#include <thread>
#include <utility>

namespace halvora_server {

ClaimedTurn::~ClaimedTurn() {
  if (!pending_ || !supervisor_) return;
  const halvora::PrintId print_id = pending_->print.id;
  // Dropped by the stop, what it held is recorded rather than lost.
  if (supervisor_->turns_stopped()) {
    try {
      decline();
      return;
    } catch (...) {
    }
  }
  supervisor_->release_turn(print_id);
}

void ClaimedTurn::run() {
  if (!pending_ || !supervisor_) return;
  const halvora::PrintId print_id = pending_->print.id;
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  try {
    (void)supervisor_->run_supervision(std::move(pending));
  } catch (...) {
    // The core gives the claim back on every path it returns by; past a
    // throw the print would stay claimed.
    supervisor_->release_turn(print_id);
  }
}

void ClaimedTurn::decline() {
  if (!pending_ || !supervisor_) return;
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  supervisor_->decline_turn(std::move(pending), std::string(halvora::kTurnsStopped));
}

std::uint64_t Completions::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void Completions::add_one() {
  {
    std::lock_guard lock(mutex_);
    ++value_;
  }
  changed_.notify_all();
}

std::uint64_t Completions::wait_for(std::uint64_t at_least, std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return value_ >= at_least; });
  return value_;
}

struct TurnTasks::State {
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  bool closed = false;
};

TurnTasks::TurnTasks() : state_(std::make_shared<State>()) {}

bool TurnTasks::spawn(ClaimedTurn turn, std::function<void()> ended) {
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    closed = state_->closed;
    if (!closed) ++state_->running;
  }
  if (closed) {
    // Declined before `ended` counts it: its claim is released first.
    turn.decline();
    if (ended) ended();
    return false;
  }
  std::thread([state = state_, turn = std::optional<ClaimedTurn>(std::move(turn)),
               ended = std::move(ended)]() mutable {
    try {
      turn->run();
    } catch (...) {
    }
    // Everything the turn held, the supervisor included, goes before anyone
    // waiting learns that it ended.
    turn.reset();
    if (ended) {
      try {
        ended();
      } catch (...) {
      }
      ended = nullptr;
    }
    std::lock_guard lock(state->mutex);
    --state->running;
    state->ended.notify_all();
  }).detach();
  return true;
}

std::size_t TurnTasks::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void TurnTasks::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
}

bool TurnTasks::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_until(lock, deadline, [&] { return state_->running == 0; });
}

bool TurnTasks::close_and_wait(std::chrono::nanoseconds bound) {
  close();
  return wait_until(std::chrono::steady_clock::now() + bound);
}

}  // namespace halvora_server
