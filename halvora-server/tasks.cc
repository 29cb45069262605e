#include "halvora-server/tasks.h"

#include <exception>
#include <thread>
#include <utility>

#include "halvora-types/log.h"

namespace halvora_server {

ClaimedTurn::~ClaimedTurn() {
  if (!pending_ || !supervisor_) return;
  supervisor_->release_turn(pending_->print.id);
}

void ClaimedTurn::run() {
  if (!pending_ || !supervisor_) return;
  const halvora::PrintId print_id = pending_->print.id;
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  try {
    if (auto ran = supervisor_->run_supervision(std::move(pending)); !ran) {
      halvora::log::error("the supervision of print {} stopped: {}", print_id.to_string(), ran.error().message());
    }
  } catch (...) {
    // The core gives the claim back on every path it returns by; past a
    // throw the print would stay claimed.
    supervisor_->release_turn(print_id);
  }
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
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      // Dropped here, before `ended` counts it: its claim is released first.
      { ClaimedTurn dropped(std::move(turn)); }
      if (ended) ended();
      return false;
    }
    ++state_->running;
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

bool TurnTasks::close_and_wait(std::chrono::nanoseconds bound) {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  return state_->ended.wait_for(lock, bound, [&] { return state_->running == 0; });
}

}  // namespace halvora_server
