#include "halvora-server/tasks.h"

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
  supervisor_->release_turn(pending_->print.id);
}

void ClaimedTurn::run() {
  if (!pending_ || !supervisor_) return;
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  // From here the claim is the core's alone to release: released here as
  // well, after a throw, it would end a claim another alert took meanwhile.
  (void)supervisor_->run_supervision(std::move(pending));
}

void ClaimedTurn::give_up(std::string_view why) {
  if (!pending_ || !supervisor_) return;
  halvora::PendingTurn pending = std::move(*pending_);
  pending_.reset();
  const halvora::PrintId& print_id = pending.print.id;
  const std::string detail = fmt::format("this event was not supervised: {}", why);
  supervisor_->record_port_failure(print_id, pending.arrival.event.id,
                                   halvora::PortFailureSite::kSupervisionTurn, detail);
  for (const auto& further : pending.further) {
    supervisor_->record_port_failure(print_id, further.event.id,
                                     halvora::PortFailureSite::kSupervisionTurn, detail);
  }
  halvora::log::error("the {} of print {} was not supervised: {}",
                      pending.arrival.event.body.kind.name(), print_id.to_string(), why);
  supervisor_->release_turn(print_id);
}

std::thread make_thread(std::function<void()> work) { return std::thread(std::move(work)); }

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

TurnTasks::TurnTasks(ThreadMaker make)
    : state_(std::make_shared<State>()), make_(std::move(make)) {}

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
  // Held outside the thread's work, which a thread that never started destroys.
  auto held = std::make_shared<std::optional<ClaimedTurn>>(std::move(turn));
  auto work = [state = state_, held, ended]() mutable {
    std::optional<ClaimedTurn> turn = std::move(*held);
    held.reset();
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

bool TurnTasks::close_and_wait(std::chrono::nanoseconds bound) {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  return state_->ended.wait_for(lock, bound, [&] { return state_->running == 0; });
}

}  // namespace halvora_server
