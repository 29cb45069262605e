#include "halvora-server/http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-server/http/gate_testing.h"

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

// After a burst, the threads it started end once idle, the kept ones stay,
// and what runs on quiet runs once, when only the kept are left; the next
// burst starts threads again.
TEST(BlockingPool, ThreadsABurstStartedEndOnceIdleAndTheQuietRunsOnce) {
  std::atomic<int> quiet = 0;
  BlockingPool pool(2, 8, {.after = 50ms, .quiet = [&] { ++quiet; }});
  for (int burst = 1; burst <= 2; ++burst) {
    Gate gate;
    std::atomic<int> ran = 0;
    for (int i = 0; i < 6; ++i) {
      pool.post([&] {
        gate.wait();
        ++ran;
      });
    }
    ASSERT_TRUE(gate.wait_for_waiters(6));
    EXPECT_EQ(pool.threads(), 6u);
    gate.open();
    ASSERT_TRUE(eventually([&] { return quiet == burst; }));
    EXPECT_EQ(ran, 6);
    EXPECT_TRUE(eventually([&] { return pool.threads() == 2u; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pool.threads(), 2u) << "the kept threads end too";
    EXPECT_EQ(quiet, burst) << "quiet ran more than once for one burst";
  }
  // The kept threads still serve.
  std::promise<void> served;
  pool.post([&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(10s), std::future_status::ready);
}

// A burst the kept threads served alone (clients asking in turn, never more
// at once than there are threads) is given back too: the quiet runs once
// they have all been idle that long, once per burst, and not before any work.
TEST(BlockingPool, TheQuietRunsAfterABurstThatStartedNoThread) {
  std::atomic<int> quiet = 0;
  BlockingPool pool(2, 2, {.after = 50ms, .quiet = [&] { ++quiet; }});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(quiet, 0) << "quiet ran with nothing done";
  for (int burst = 1; burst <= 2; ++burst) {
    std::atomic<int> ran = 0;
    for (int i = 0; i < 20; ++i) {
      pool.post([&] { ++ran; });
    }
    ASSERT_TRUE(eventually([&] { return quiet == burst; }));
    EXPECT_EQ(ran, 20);
    EXPECT_EQ(pool.threads(), 2u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(quiet, burst) << "quiet ran more than once for one burst";
  }
}

// A task posted while the extra threads time out is never lost to one that
// ends: a steady trickle keeps being served, and join still runs all.
TEST(BlockingPool, TasksPostedWhileThreadsEndAreAllRun) {
  std::atomic<int> ran = 0;
  BlockingPool pool(1, 16, {.after = 1ms, .quiet = {}});
  for (int i = 0; i < 2000; ++i) {
    pool.post([&] { ++ran; });
    if (i % 50 == 0) std::this_thread::sleep_for(2ms);
  }
  pool.join();
  EXPECT_EQ(ran, 2000);
  EXPECT_EQ(pool.threads(), 0u);
}

// A join while the quiet runs waits for it, so that nothing it touches is
// gone under it.
TEST(BlockingPool, JoinWaitsForTheQuietUnderWay) {
  Gate held;
  std::atomic<bool> quiet_ended = false;
  auto pool = std::make_unique<BlockingPool>(1, 2, BlockingPool::Retiring{
      .after = 10ms, .quiet = [&] {
        held.wait();
        quiet_ended = true;
      }});
  Gate gate;
  for (int i = 0; i < 2; ++i) pool->post([&] { gate.wait(); });
  ASSERT_TRUE(gate.wait_for_waiters(2));
  gate.open();
  ASSERT_TRUE(held.wait_for_waiters(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    held.open();
  });
  pool->join();
  EXPECT_TRUE(quiet_ended);
  opener.join();
}

}  // namespace
}  // namespace halvora_server
