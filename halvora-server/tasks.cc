#include "halvora-server/tasks.h"

#include <deque>
#include <exception>
#include <thread>
#include <utility>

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
    (void)supervisor_->run_supervision(std::move(pending));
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
  struct Waiting {
    ClaimedTurn turn;
    std::function<void()> ended;
  };

  explicit State(std::size_t at_once) : at_once(at_once == 0 ? 1 : at_once) {}

  const std::size_t at_once;
  mutable std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
  std::deque<Waiting> waiting;
  bool closed = false;
};

namespace {

// Runs one turn and tells `ended`; nothing it throws leaves here.
void run_one(std::optional<ClaimedTurn>& turn, std::function<void()>& ended) {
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
}

}  // namespace

TurnTasks::TurnTasks(std::size_t at_once) : state_(std::make_shared<State>(at_once)) {}

bool TurnTasks::spawn(ClaimedTurn turn, std::function<void()> ended) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      // Dropped here, before `ended` counts it: its claim is released first.
      { ClaimedTurn dropped(std::move(turn)); }
      if (ended) ended();
      return false;
    }
    if (state_->running >= state_->at_once) {
      state_->waiting.push_back(State::Waiting{std::move(turn), std::move(ended)});
      return true;
    }
    ++state_->running;
  }
  std::thread([state = state_, turn = std::optional<ClaimedTurn>(std::move(turn)),
               ended = std::move(ended)]() mutable {
    // The place goes on to the turns that waited for it, oldest first.
    for (;;) {
      run_one(turn, ended);
      std::lock_guard lock(state->mutex);
      if (state->closed || state->waiting.empty()) {
        --state->running;
        state->ended.notify_all();
        return;
      }
      turn.emplace(std::move(state->waiting.front().turn));
      ended = std::move(state->waiting.front().ended);
      state->waiting.pop_front();
    }
  }).detach();
  return true;
}

std::size_t TurnTasks::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t TurnTasks::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

bool TurnTasks::close_and_wait(std::chrono::nanoseconds bound) {
  std::deque<State::Waiting> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->waiting);
  }
  // Each waiting turn's claim is released before its `ended` is told.
  for (auto& waiting : dropped) {
    { ClaimedTurn released(std::move(waiting.turn)); }
    if (waiting.ended) {
      try {
        waiting.ended();
      } catch (...) {
      }
    }
  }
  dropped.clear();
  std::unique_lock lock(state_->mutex);
  return state_->ended.wait_for(lock, bound, [&] { return state_->running == 0; });
}

}  // namespace halvora_server
