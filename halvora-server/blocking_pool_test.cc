#include "halvora-server/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-server/gate_testing.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::test_support::eventually;
using test_support::Gate;

// With every thread busy, tasks wait their turn; join runs them all.
TEST(BlockingPool, JoinRunsEveryTaskPostedEvenThoseThatWaited) {
  Gate gate;
  std::atomic<int> ran = 0;
  BlockingPool pool(2);
  for (int i = 0; i < 2; ++i) {
    pool.post([&] {
      gate.wait();
      ++ran;
    });
  }
  ASSERT_TRUE(gate.wait_for_waiters(2));
  for (int i = 0; i < 5; ++i) pool.post([&] { ++ran; });
  EXPECT_EQ(pool.idle(), 0u);
  gate.open();
  pool.join();
  EXPECT_EQ(ran, 7);
  pool.join();  // a second join is harmless
}

// Tasks that come one after another, each once the last is done, are all
// served by the thread that served the first.
TEST(BlockingPool, TheMostRecentlyIdleThreadTakesTheNextTask) {
  constexpr std::size_t kThreads = 8;
  BlockingPool pool(kThreads);
  ASSERT_TRUE(eventually([&] { return pool.idle() == kThreads; }));
  std::set<std::thread::id> served;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    pool.post([&] { ran.set_value(std::this_thread::get_id()); });
    served.insert(ran.get_future().get());
    ASSERT_TRUE(eventually([&] { return pool.idle() == kThreads; }));
  }
  EXPECT_EQ(served.size(), 1u);
}

TEST(BlockingPool, ATaskThatThrowsLeavesItsThreadServing) {
  BlockingPool pool(1);
  pool.post([] { throw std::runtime_error("the disk is full"); });
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// A pool allowed to grow starts a thread for a task that finds none idle,
// up to its bound; beyond it, tasks wait for the first thread to come free.
TEST(BlockingPool, GrowsUpToItsBoundWhenEveryThreadIsBusy) {
  Gate gate;
  std::atomic<int> ran = 0;
  BlockingPool pool(1, 3);
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      gate.wait();
      ++ran;
    });
  }
  EXPECT_TRUE(gate.wait_for_waiters(3));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.idle(), 0u);
  gate.open();
  pool.join();
  EXPECT_EQ(ran, 4);
}

}  // namespace
}  // namespace halvora_server
