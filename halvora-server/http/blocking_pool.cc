#include "halvora-server/http/blocking_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "halvora-types/log.h"

namespace halvora_server {
namespace {

void run_task(BlockingPool::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    halvora::log::error("a request's work failed on the pool: {}", e.what());
  } catch (...) {
    halvora::log::error("a request's work failed on the pool");
  }
  task = nullptr;  // what it holds goes before the thread is idle again
}

void run_quiet(const std::function<void()>& quiet) {
  if (!quiet) return;
  try {
    quiet();
  } catch (const std::exception& e) {
    halvora::log::warning("the request pool's clean-up after a burst failed: {}", e.what());
  }
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads, std::size_t most)
    : BlockingPool(threads, most, Retiring{}) {}

BlockingPool::BlockingPool(std::size_t threads, std::size_t most, Retiring retiring)
    : state_(std::make_shared<State>()) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  state_->kept = count;
  state_->most = std::max(count, most);
  state_->retiring = std::move(retiring);
  std::unique_lock lock(state_->mutex);
  for (std::size_t i = 0; i < count; ++i) {
    if (add_thread(state_)) continue;
    // Those started end again before the failure reaches the caller.
    end_threads(lock);
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "a thread of the request pool could not be started");
  }
}

bool BlockingPool::add_thread(const std::shared_ptr<State>& state) {
  ++state->threads;
  ++state->starting;
  try {
    std::thread(&BlockingPool::run, state).detach();
    return true;
  } catch (const std::system_error&) {
    --state->threads;
    --state->starting;
    return false;
  }
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(Task task) {
  std::unique_lock lock(state_->mutex);
  if (state_->idle.empty()) {
    state_->waiting.push_back(std::move(task));
    // A thread starting takes a waiting task first, so another is started
    // only for the tasks beyond them. One that cannot be started leaves its
    // task to the first thread to come free.
    if (!state_->joining && state_->waiting.size() > state_->starting &&
        state_->threads - state_->leaving < state_->most) {
      (void)add_thread(state_);
    }
    return;
  }
  Worker* worker = state_->idle.back();
  state_->idle.pop_back();
  worker->task = std::move(task);
  lock.unlock();
  worker->wake.notify_one();
}

void BlockingPool::when_quiet(std::function<void()> quiet) {
  std::lock_guard lock(state_->mutex);
  state_->retiring.quiet = std::move(quiet);
}

std::size_t BlockingPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::run(std::shared_ptr<State> state) {
  Worker self;
  std::unique_lock lock(state->mutex);
  --state->starting;
  std::function<void()> quiet;
  bool retiring = false;
  while (true) {
    Task task;
    if (!state->waiting.empty()) {
      task = std::move(state->waiting.front());
      state->waiting.pop_front();
    } else if (state->joining) {
      break;
    } else {
      state->idle.push_back(&self);
      const auto woken = [&] { return self.task != nullptr || state->joining; };
      // A kept thread waits out the same time after work, so that a burst
      // that never needed more threads than the kept (a few clients asking
      // in turn) is given back all the same.
      const bool may_end = state->retiring.after.count() > 0 &&
                           (state->threads - state->leaving > state->kept || state->worked);
      const bool done = may_end ? !self.wake.wait_for(lock, state->retiring.after, woken)
                                : (self.wake.wait(lock, woken), false);
      if (self.task == nullptr) {
        std::erase(state->idle, &self);
        // Another may have ended meanwhile, leaving this one among the kept.
        if (done && state->threads - state->leaving > state->kept) {
          retiring = true;
          break;
        }
        // Only the kept are left, and all of them idle: the burst is over.
        if (done && state->worked && state->waiting.empty() && !state->joining &&
            state->idle.size() + 1 == state->threads - state->starting) {
          state->worked = false;
          quiet = state->retiring.quiet;
          lock.unlock();
          run_quiet(quiet);
          quiet = nullptr;
          lock.lock();
        }
        continue;
      }
      task = std::exchange(self.task, nullptr);
    }
    state->worked = true;
    lock.unlock();
    run_task(task);
    lock.lock();
  }
  if (retiring) {
    ++state->leaving;
    if (state->threads - state->leaving == state->kept && !state->joining) {
      quiet = state->retiring.quiet;
      state->worked = false;
    }
    if (quiet) {
      lock.unlock();
      run_quiet(quiet);
      lock.lock();
    }
    --state->leaving;
  }
  if (--state->threads == 0) state->all_ended.notify_all();
}

void BlockingPool::join() {
  std::call_once(joined_, [this] {
    std::unique_lock lock(state_->mutex);
    end_threads(lock);
  });
}

void BlockingPool::end_threads(std::unique_lock<std::mutex>& lock) {
  state_->joining = true;
  for (Worker* worker : state_->idle) worker->wake.notify_one();
  state_->all_ended.wait(lock, [&] { return state_->threads == 0; });
}

}  // namespace halvora_server
