/*
 * Exercises TurnLocks, a set of locks keyed by print id, with real threads: one holder at a time,
 * turns in order of arrival, tries that fail without waiting, and the checks on lock order that
 * are tested only when NDEBUG is unset. The threaded tests take the key first, start threads that
 * block in acquire, and poll waiting(key) until those are queued. Only then do they release the
 * guard, so the outcome does not depend on how fast the threads start.
 */
#include "halvora-core/turn_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "halvora-core/core_testing.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(TurnLocks, ThreeWaitersTakeTheLockOneAfterTheOther) {
  TurnLocks locks(LockOrder::kPrintTurn);
  const auto key = PrintId::mint();
  auto guard = locks.acquire(key);

  std::atomic<int> inside = 0;
  std::atomic<int> most_inside = 0;
  std::atomic<int> finished = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      auto held = locks.acquire(key);
      const int now = ++inside;
      int seen = most_inside.load();
      // Raises the maximum without a lock: a failed exchange reloads `seen`, so the loop ends once
      // a value at least as high is stored. Were two waiters inside at once, one would get now ==
      // 2 and the final check for 1 would fail.
      while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(5ms);
      --inside;
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return locks.waiting(key) == 3; }));
  EXPECT_EQ(finished, 0);

  guard.release();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(locks.waiting(key), 0u);
}

// Under many requests for one print, a late waiter must not pass an early
// one again and again: the lock goes in the order of arrival.
TEST(TurnLocks, WaitersTakeTheLockInTheOrderTheyCame) {
  TurnLocks locks(LockOrder::kPrintTurn);
  const auto key = PrintId::mint();
  auto guard = locks.acquire(key);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto held = locks.acquire(key);
      // `held` is declared before `lock` and so released after it: the next waiter cannot append
      // before this one has.
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Each thread is seen queued before the next starts, which fixes the arrival order as 0 to 4;
    // without this wait the scheduler would choose it.
    ASSERT_TRUE(eventually([&] { return locks.waiting(key) == static_cast<std::size_t>(i + 1); }));
  }
  EXPECT_FALSE(locks.try_acquire(key)) << "a waiter comes before a try";

  guard.release();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TurnLocks, TryAcquireOnAHeldKeyFailsAndLeavesTheWaiters) {
  TurnLocks locks(LockOrder::kPrintTurn);
  const auto key = PrintId::mint();
  auto guard = locks.acquire(key);
  std::thread waiter([&] { auto held = locks.acquire(key); });
  ASSERT_TRUE(eventually([&] { return locks.waiting(key) == 1; }));

  EXPECT_FALSE(locks.try_acquire(key));
  EXPECT_EQ(locks.waiting(key), 1u);

  guard.release();
  waiter.join();
  EXPECT_TRUE(locks.try_acquire(key));
}

TEST(TurnLocks, KeysAreIndependentAndEntriesStay) {
  TurnLocks locks(LockOrder::kPrintTurn);
  const auto a = PrintId::mint();
  const auto b = PrintId::mint();
  EXPECT_FALSE(locks.has_entry(a));
  {
    auto held_a = locks.acquire(a);
    auto held_b = locks.try_acquire(b);
    EXPECT_TRUE(held_b);
  }
  EXPECT_TRUE(locks.has_entry(a));
  EXPECT_TRUE(locks.has_entry(b));
  EXPECT_EQ(locks.waiting(a), 0u);
  EXPECT_TRUE(locks.try_acquire(a));
}

TEST(TurnLocks, AMovedGuardReleasesOnce) {
  TurnLocks locks(LockOrder::kPrintTurn);
  const auto key = PrintId::mint();
  std::optional<TurnGuard> outer;
  {
    auto guard = locks.acquire(key);
    outer.emplace(std::move(guard));
  }
  // The moved-from guard is destroyed by now. Had its destructor released the key, this try would
  // succeed.
  EXPECT_FALSE(locks.try_acquire(key));
  outer.reset();
  EXPECT_TRUE(locks.try_acquire(key));
}

#ifndef NDEBUG
using TurnLocksDeathTest = ::testing::Test;

TEST(TurnLocksDeathTest, WaitingForALockTheThreadHoldsFailsInsteadOfHanging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TurnLocks locks(LockOrder::kPrintTurn);
  const auto key = PrintId::mint();
  EXPECT_DEATH(
      {
        auto first = locks.acquire(key);
        auto second = locks.acquire(key);
      },
      "waits for a lock it holds");
}

TEST(TurnLocksDeathTest, WaitingAgainstTheOrderFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TurnLocks print_turns(LockOrder::kPrintTurn);
  TurnLocks filament(LockOrder::kFilament);
  const auto key = PrintId::mint();
  EXPECT_DEATH(
      {
        auto later = filament.acquire(key);
        auto earlier = print_turns.acquire(key);
      },
      "later one in the order");
  // Trying against the order is how the one exception is taken.
  auto later = filament.acquire(key);
  // With kFilament held, acquire here would die as above. A try never waits, so it cannot close a
  // cycle of waiting threads.
  EXPECT_TRUE(print_turns.try_acquire(key));
}
#endif

}  // namespace
}  // namespace halvora
