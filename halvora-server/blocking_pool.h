// The threads every request's blocking work runs on. The most recently idle
// thread takes the next task: requests that come apart find the thread that
// served the last one, its caches and its CPU still warm, where a pool that
// wakes its longest-idle thread hands each to a cold one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halvora_server {

class BlockingPool {
 public:
  using Task = std::move_only_function<void()>;

  // Starts `threads` threads; when a task finds none idle, another is
  // started, up to `most` in all (never fewer than `threads`).
  explicit BlockingPool(std::size_t threads, std::size_t most = 0);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on an idle thread, on a new one while there may be more, or
  // on the first to come free.
  void post(Task task);
  // Runs every task posted so far to its end, then ends the threads. Nothing
  // is posted after it. Safe to call more than once.
  void join();

  // How many threads wait for a task.
  std::size_t idle() const;

 private:
  struct Worker {
    std::condition_variable wake;
    Task task;  // handed over by `post`, while the worker is idle
  };
  void run(Worker& self);
  void add_thread();  // under `mutex_`

  mutable std::mutex mutex_;
  std::vector<Worker*> idle_;  // the most recently idle last
  std::deque<Task> waiting_;   // only while no worker is idle
  bool joining_ = false;
  std::size_t most_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::once_flag joined_;
};

}  // namespace halvora_server
