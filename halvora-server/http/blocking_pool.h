// The threads every request's blocking work runs on. The most recently idle
// thread takes the next task: requests that come apart find the thread that
// served the last one, its caches and its CPU still warm, where a pool that
// wakes its longest-idle thread hands each to a cold one.
//
// A burst starts threads as its tasks find none idle; once it is over, those
// beyond the few kept end, so that a small host does not hold the stacks and
// allocator arenas of the largest burst it ever saw.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace halvora_server {

class BlockingPool {
 public:
  using Task = std::move_only_function<void()>;

  // How threads beyond the kept ones end.
  struct Retiring {
    // How long such a thread waits for a task before it ends; zero keeps
    // every thread to the end.
    std::chrono::milliseconds after{0};
    // Runs on the last of them, before it ends, once only the kept threads
    // are left, or on a kept thread once all have been idle that long after
    // a burst that started none: the moment to give back what it left behind.
    std::function<void()> quiet;
  };

  // Starts `threads` threads, kept to the end; when a task finds none idle,
  // another is started, up to `most` in all (never fewer than `threads`).
  BlockingPool(std::size_t threads, std::size_t most, Retiring retiring);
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

  // Replaces what runs when the pool falls quiet.
  void when_quiet(std::function<void()> quiet);

  // How many threads wait for a task.
  std::size_t idle() const;
  // How many threads there are, those ending included.
  std::size_t threads() const;

 private:
  struct Worker {
    std::condition_variable wake;
    Task task;  // handed over by `post`, while the worker is idle
  };
  // Shared with the threads, which are detached: a thread that ended its
  // last task may still be letting go of the lock when `join` returns.
  struct State {
    mutable std::mutex mutex;
    std::vector<Worker*> idle;  // the most recently idle last
    std::deque<Task> waiting;   // only while no worker is idle
    bool joining = false;
    std::size_t kept = 0;
    std::size_t most = 0;
    std::size_t threads = 0;  // started and not yet ended
    std::size_t leaving = 0;  // of them, ending
    std::size_t starting = 0;  // of them, not yet looking for a task
    bool worked = false;  // a task ran since the quiet last ran
    Retiring retiring;
    std::condition_variable all_ended;
  };
  static void run(std::shared_ptr<State> state);
  // Under the state's mutex; false when no thread could be started.
  static bool add_thread(const std::shared_ptr<State>& state);
  // Under the state's mutex, held by `lock`: the threads run what is
  // waiting, then end; returns once they all have.
  void end_threads(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<State> state_;
  std::once_flag joined_;
};

}  // namespace halvora_server
