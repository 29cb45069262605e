/*
 * Tests how a supervisor hands out turns, keeps notes per print, and runs and ends its background
 * expiry thread. `build` creates it over fakes and a store that counts its passes, which the tests
 * share so that they can read the count even once the supervisor is gone. To act in the middle of
 * a pass, a test gives `build` a future, waits for `first_pass_began`, does its work while the
 * pass is blocked, then fulfils the promise. The turn tests use an authority that counts opens and
 * revokes.
 */
#include "halvora-core/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

#include "halvora-core/core_testing.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;
using test_support::threads_named;

// The expiry thread's only store call: counts the passes and, when asked,
// holds one pass until released.
class PassCounter : public ActionStore {
 public:
  std::atomic<int> passes = 0;
  // Fulfilled by the held pass. Its future can be taken only once, so `first_pass_began` works
  // once per `Built`.
  std::promise<void> entered;
  // Invalid by default, and waiting on it would then be undefined; `build` sets `hold` only along
  // with a valid one.
  std::shared_future<void> release;
  std::atomic<bool> hold = false;
  // Set by the pass thread's own state as the thread ends, after its last
  // pass. Shared with that state: the thread may end after this store is gone.
  std::shared_ptr<std::atomic<bool>> thread_ended = std::make_shared<std::atomic<bool>>(false);

  // The `thread_local` is built on a thread's first call and destroyed as that thread exits, so
  // its destructor turns the thread's end into a flag a test can read.
  StoreResult<std::vector<Intervention>> due_interventions(Timestamp) override {
    struct ThreadState {
      std::shared_ptr<std::atomic<bool>> ended;
      ~ThreadState() {
        // The pointer is null from construction until the assignment that follows it.
        if (ended) *ended = true;
      }
    };
    thread_local ThreadState state;
    // The state is one per thread, not per store, so each pass points it at the store being
    // called.
    state.ended = thread_ended;
    // Counted before the hold, so a blocked pass already shows in `passes`.
    ++passes;
    // The exchange clears the flag as it reads it, so one pass blocks and later ones run through.
    // A second `set_value` on the same promise would throw.
    if (hold.exchange(false)) {
      entered.set_value();
      // `wait` returns once the state is ready, even if the promise was destroyed unfulfilled;
      // `get` would throw then.
      release.wait();
    }
    return std::vector<Intervention>{};
  }

  StoreResult<ActionRecord> record_action(PrintId, const ActionRequest&,
                                          const PolicyDecision&) override {
    // A call that strays into one of these overrides gets an error rather than a made-up success.
    return std::unexpected(StoreError::database("unused"));
  }
  StoreResult<ActionRecord> record_execution(ActionId, const ExecutionOutcome&) override {
    return std::unexpected(StoreError::database("unused"));
  }
  StoreResult<RequestedAction> record_requested_action(ActionId, PrintId, const ActionRequest&,
                                                       const PolicyDecision&,
                                                       std::span<const EventDraft>) override {
    return std::unexpected(StoreError::database("unused"));
  }
  StoreResult<ExecutedAction> record_executed_action(const ActionRecord&, const ExecutionOutcome&,
                                                     const std::optional<InterventionOpening>&,
                                                     std::span<const EventDraft>) override {
    return std::unexpected(StoreError::database("unused"));
  }
  StoreResult<Intervention> open_intervention(ActionId, Adjustable, std::optional<double>, double,
                                              Timestamp, Timestamp) override {
    return std::unexpected(StoreError::database("unused"));
  }
  StoreResult<InterventionSettling> settle_intervention(InterventionId,
                                                        const InterventionOutcome&) override {
    return std::unexpected(StoreError::database("unused"));
  }
  StoreResult<std::vector<Intervention>> active_interventions(PrintId) override {
    return std::vector<Intervention>{};
  }
};

struct Built {
  std::shared_ptr<PassCounter> actions = std::make_shared<PassCounter>();
  std::shared_ptr<Supervisor> supervisor;
};

// With `hold_first_pass`, the first pass waits for it once begun.
Built build(std::chrono::milliseconds interval = 250ms,
            std::shared_future<void> hold_first_pass = {}) {
  Built built;
  // Set before the supervisor exists, because its thread may begin the first pass before `create`
  // returns.
  if (hold_first_pass.valid()) {
    built.actions->release = std::move(hold_first_pass);
    built.actions->hold = true;
  }
  CoreConfig config("halvora context --print-id {print_id}", {}, {}, 0);
  config.expiry_interval = interval;
  Stores stores;
  stores.action = built.actions;
  built.supervisor =
      Supervisor::create(std::move(config), std::make_shared<FakePrinter>(), std::move(stores),
                         std::make_shared<FakeVision>(), std::make_shared<FakeSupervisor>(),
                         std::make_shared<ManualClock>(Timestamp()));
  return built;
}

// Counts how often its turns' revoke actions ran.
class CountingAuthority : public TurnAuthority {
 public:
  std::atomic<int> opened = 0;
  std::atomic<int> revoked = 0;

  OpenedTurn open(const PrintId&) override {
    ++opened;
    // The revoke action captures a bare `this`, so the authority must outlive each turn it opened.
    return OpenedTurn(std::make_shared<FakeTurnAccess>(), [this] { ++revoked; });
  }
};

TEST(OpenedTurn, RevokesExactlyOnceHoweverTheTurnEnds) {
  CountingAuthority authority;
  const auto print = PrintId::mint();
  {
    auto turn = authority.open(print);
    std::move(turn).revoke();
    EXPECT_EQ(authority.revoked, 1);
    EXPECT_FALSE(turn.access());
  }
  // The destructor of a turn already revoked by hand adds nothing: the count stays 1.
  EXPECT_EQ(authority.revoked, 1);

  { auto dropped = authority.open(print); }
  EXPECT_EQ(authority.revoked, 2);

  // Unwinding destroys the turn before the exception is caught, so the count has moved from 2 to 3
  // by the next check.
  EXPECT_THROW(
      {
        auto turn = authority.open(print);
        throw std::runtime_error("the turn failed");
      },
      std::runtime_error);
  EXPECT_EQ(authority.revoked, 3);

  {
    auto first = authority.open(print);
    auto moved = std::move(first);
    auto assigned = authority.open(print);
    // Of the two turns opened here, the one overwritten takes the count from 3 to 4. The other now
    // lives in `assigned` and makes it 5 at the end of the scope; the moved-from `first` and
    // `moved` add nothing.
    assigned = std::move(moved);  // the overwritten turn is revoked at once
    EXPECT_EQ(authority.revoked, 4);
  }
  EXPECT_EQ(authority.revoked, 5);
}

TEST(Supervisor, InstallsItsTurnAuthorityOnce) {
  auto built = build();
  auto first = std::make_shared<CountingAuthority>();
  auto second = std::make_shared<CountingAuthority>();
  EXPECT_TRUE(built.supervisor->install_turn_authority(first));
  // The first authority stays in place, and the turn opened below must reach it alone.
  EXPECT_FALSE(built.supervisor->install_turn_authority(second));

  { auto turn = built.supervisor->open_turn(PrintId::mint()); }
  EXPECT_EQ(first->opened, 1);
  EXPECT_EQ(first->revoked, 1);
  EXPECT_EQ(second->opened, 0);
}

TEST(Supervisor, ATurnWithoutAnAuthorityIsIssuedNoPass) {
  auto built = build();
  auto turn = built.supervisor->open_turn(PrintId::mint());
  auto pass = turn.access()->issue(*TurnSession::make("halvora-1"));
  // Stops the test if a pass was issued, since there would be no error to read.
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(),
            "the harness is unavailable: this supervisor issues its turns no credential");
  std::move(turn).revoke();
}

TEST(Supervisor, KeepsItsPerPrintRecords) {
  auto built = build();
  auto& supervisor = *built.supervisor;
  const auto print = PrintId::mint();
  EXPECT_FALSE(supervisor.was_seen_running(print));
  supervisor.note_seen_running(print);
  EXPECT_TRUE(supervisor.was_seen_running(print));

  EXPECT_FALSE(supervisor.last_agent_action(print));
  supervisor.note_agent_action(print, *Timestamp::from_unix_seconds(10));
  supervisor.note_agent_action(print, *Timestamp::from_unix_seconds(20));
  EXPECT_EQ(supervisor.last_agent_action(print), Timestamp::from_unix_seconds(20));
}

// Whether the first pass, held by `build`, began.
bool first_pass_began(Built& built) {
  // Bounded, so a pass that never starts fails the test instead of hanging it.
  return built.actions->entered.get_future().wait_for(10s) == std::future_status::ready;
}

TEST(ExpiryThread, RunsPassesWithItsSleepBetween) {
  auto built = build(1ms);
  // The thread goes on counting, so an exact 3 could be missed between two looks.
  EXPECT_TRUE(eventually([&] { return built.actions->passes >= 3; }));
}

// The interval is long: the thread must not sleep it out before it ends.
TEST(ExpiryThread, EndsOnceTheLastOwnerGoesEvenMidPass) {
  std::promise<void> release;
  auto built = build(std::chrono::hours(1), release.get_future().share());
  // Without this wait the reset below could come before the pass holds its reference, and the
  // supervisor would end on the test's thread.
  ASSERT_TRUE(first_pass_began(built));

  // The pass holds the only strong reference now; the supervisor's end runs
  // on the expiry thread itself.
  auto token = built.supervisor->expiry_thread_token();
  std::weak_ptr<Supervisor> weak = built.supervisor;
  built.supervisor.reset();
  EXPECT_FALSE(weak.expired());
  release.set_value();

  EXPECT_TRUE(eventually([&] { return weak.expired() && token.expired(); }));
  const int passes = built.actions->passes;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(built.actions->passes, passes);
}

// The stop waits for the pass under way and for the thread's own end (the
// state it holds as a thread, such as libcrypto's, freed) however the
// supervisor is held: nothing of it outlives the caller.
TEST(ExpiryThread, AStopWaitsForThePassUnderWayAndTheThreadsEnd) {
  std::promise<void> release;
  auto built = build(1ms, release.get_future().share());
  ASSERT_TRUE(first_pass_began(built));
  // Shows the name is found while the thread lives, which gives the 0 below its meaning.
  EXPECT_EQ(threads_named("halvora-expiry"), 1u);

  // Run on another thread because the stop blocks until the pass is released; called directly
  // here, it would never reach `set_value`. The release may come before or after the stop begins.
  auto stopped = std::async(std::launch::async, [&] { built.supervisor->stop_expiry(); });
  release.set_value();
  stopped.get();
  // Read at once, without polling: the thread's destructors must have run by the time the stop
  // returns.
  EXPECT_TRUE(*built.actions->thread_ended);
  EXPECT_EQ(threads_named("halvora-expiry"), 0u);
  built.supervisor->stop_expiry();  // a second stop has nothing left to wait for
  const int passes = built.actions->passes;
  built.supervisor.reset();
  EXPECT_EQ(built.actions->passes, passes);
}

TEST(ExpiryThread, AnIdleSupervisorEndsItWithoutWaitingOutTheInterval) {
  auto built = build(std::chrono::hours(1));
  // An exact count is fair here, as the second pass is an hour away.
  ASSERT_TRUE(eventually([&] { return built.actions->passes == 1; }));
  auto token = built.supervisor->expiry_thread_token();
  built.supervisor.reset();
  EXPECT_TRUE(eventually([&] { return token.expired(); }));
}

}  // namespace
}  // namespace halvora
