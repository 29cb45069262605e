/*
 * Hands tasks to threads that each sleep on a condition variable of their own. `post` gives a task
 * straight to the worker at the back of the idle list, or queues it when that list is empty; `run`
 * is the loop each thread follows, taking queued tasks before it lists itself as idle. One mutex
 * guards the lists, the queue and the hand-over slots, and is let go while a task runs.
 */
#include "halvora-server/blocking_pool.h"

#include <algorithm>
#include <exception>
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

}  // namespace

BlockingPool::BlockingPool(std::size_t threads, std::size_t most) {
  const std::size_t count = std::max<std::size_t>(threads, 1);
  // With `most` left at 0 this is the thread count itself, so the pool does not grow.
  most_ = std::max(count, most);
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) add_thread();
}

void BlockingPool::add_thread() {
  workers_.push_back(std::make_unique<Worker>());
  threads_.emplace_back([this, worker = workers_.back().get()] { run(*worker); });
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post(Task task) {
  std::unique_lock lock(mutex_);
  if (idle_.empty()) {
    waiting_.push_back(std::move(task));
    // The new thread takes the waiting task first; a thread cannot be made
    // once joining has begun, as `join` is going through the list.
    if (!joining_ && threads_.size() < most_) add_thread();
    return;
  }
  Worker* worker = idle_.back();
  idle_.pop_back();
  worker->task = std::move(task);
  lock.unlock();
  worker->wake.notify_one();
}

std::size_t BlockingPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void BlockingPool::run(Worker& self) {
  std::unique_lock lock(mutex_);
  while (true) {
    Task task;
    if (!waiting_.empty()) {
      task = std::move(waiting_.front());
      waiting_.pop_front();
    } else if (joining_) {
      return;
    } else {
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.task != nullptr || joining_; });
      // Woken by `joining_` with no task: it leaves the idle list itself, as `post` did not take
      // it off, then loops to drain the queue or return.
      if (self.task == nullptr) {
        std::erase(idle_, &self);
        continue;
      }
      task = std::exchange(self.task, nullptr);
    }
    lock.unlock();
    run_task(task);
    lock.lock();
  }
}

void BlockingPool::join() {
  std::call_once(joined_, [this] {
    {
      std::lock_guard lock(mutex_);
      joining_ = true;
      for (Worker* worker : idle_) worker->wake.notify_one();
    }
    for (auto& thread : threads_) thread.join();
  });
}

}  // namespace halvora_server
