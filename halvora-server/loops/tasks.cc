#include "halvora-server/loops/tasks.h"

#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "halvora-core/kinds.h"
#include "halvora-types/log.h"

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
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  // From here the claim is the core's alone to release: released here as
  // well, after a throw, it would end a claim another alert took meanwhile.
  const halvora::PrintId print_id = pending.print.id;
  if (auto ran = supervisor_->run_supervision(std::move(pending)); !ran) {
    // One turn ends unrecorded; the print's next alert or look starts another.
    halvora::log::warning(
        "a supervision turn of print {} ended before its record was written ({}); the print's "
        "next alert or look is supervised{}",
        print_id.to_string(), ran.error().message(),
        ran.error().is_full() ? " once the state directory has room again" : " as ever");
  }
}

void ClaimedTurn::decline() {
  if (!pending_ || !supervisor_) return;
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  supervisor_->decline_turn(std::move(pending), std::string(halvora::kTurnsStopped));
}

void ClaimedTurn::give_up(std::string_view why) {
  if (!pending_ || !supervisor_) return;
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  // Declined, the turn is a failed one, which the core tells the log of.
  supervisor_->decline_turn(std::move(pending),
                            fmt::format("this event was not supervised: {}", why));
}

std::thread make_thread(std::function<void()> work) { return std::thread(std::move(work)); }

void StopFlag::raise() {
  {
    std::lock_guard lock(mutex_);
    raised_ = true;
  }
  wake_.notify_all();
}

bool StopFlag::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

bool StopFlag::sleep_for(std::chrono::nanoseconds interval) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, interval, [&] { return raised_; });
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

TurnTasks::TurnTasks(std::size_t at_once, ThreadMaker make)
    : state_(std::make_shared<State>(at_once)), make_(std::move(make)) {}

bool TurnTasks::spawn(ClaimedTurn turn, std::function<void()> ended) {
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    closed = state_->closed;
    if (!closed) {
      if (state_->running >= state_->at_once) {
        state_->waiting.push_back(State::Waiting{std::move(turn), std::move(ended)});
        return true;
      }
      ++state_->running;
    }
  }
  if (closed) {
    // Declined before `ended` counts it: its claim is released first.
    turn.decline();
    if (ended) ended();
    return false;
  }
  // Held outside the thread's work, which a thread that never started destroys.
  auto held = std::make_shared<std::optional<ClaimedTurn>>(std::move(turn));
  auto work = [state = state_, held, ended]() mutable {
    std::optional<ClaimedTurn> turn = std::move(*held);
    held.reset();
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
  };
  try {
    make_(std::move(work)).detach();
  } catch (const std::system_error& e) {
    if (*held) {
      (*held)->give_up(fmt::format(
          "no thread could be started for its supervision turn ({}); raise the limit on processes "
          "or memory of the service's user",
          e.what()));
    }
    held->reset();
    {
      std::lock_guard lock(state_->mutex);
      --state_->running;
      state_->ended.notify_all();
    }
    if (ended) ended();
    return false;
  }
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

void TurnTasks::close() {
  std::deque<State::Waiting> declined;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    declined.swap(state_->waiting);
  }
  // Each waiting turn's claim is given back before its `ended` is told.
  for (auto& waiting : declined) {
    try {
      waiting.turn.decline();
    } catch (...) {
    }
    if (waiting.ended) {
      try {
        waiting.ended();
      } catch (...) {
      }
    }
  }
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
