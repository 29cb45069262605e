/*
 * Runs the loop on its own thread against a real store and fake ports, and judges it by the
 * requests the fake agent received and the loop's own counters. Each test picks an interval for
 * what it must show: short to see several passes, an hour to see none. Teardown stops the loop
 * before closing the turn tasks, so no pass can spawn a turn after the close.
 */
#include "halvora-server/loops/observation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "halvora-core/core_testing.h"
#include "halvora-server/loops/intake_testing.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::test_support::eventually;
using test_support::Bed;

class Observation : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loop) loop->stop();
    EXPECT_TRUE(turns->close_and_wait(30s));
  }

  Bed bed;
  std::shared_ptr<TurnTasks> turns = std::make_shared<TurnTasks>();
  // Declared last, so destroyed first: its thread is joined while the bed still stands.
  std::unique_ptr<ObservationLoop> loop;
};

TEST_F(Observation, AnIdleActivePrintGetsATurnOneIntervalAfterStart) {
  // Read before the thread exists, so a late wake can only lengthen the measured span.
  const auto started = std::chrono::steady_clock::now();
  loop = ObservationLoop::start(bed.supervisor, 300ms, turns);
  ASSERT_TRUE(eventually([&] { return bed.agent->requests().size() >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(bed.agent->requests()[0].event.body.kind.name(), "periodic_observation");
}

TEST_F(Observation, APrintWhoseTurnHoldsItGetsNoOtherTurn) {
  auto opened = bed.scratch->open_print(std::nullopt, "benchy.gcode");
  ASSERT_TRUE(opened);
  // The print is claimed by an alert's turn that has not run yet.
  auto claimed = bed.supervisor->observe_active_prints();
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->turns.size(), 1u);
  std::optional<ClaimedTurn> held(std::in_place, bed.supervisor, std::move(claimed->turns[0]));

  loop = ObservationLoop::start(bed.supervisor, 20ms, turns);
  // Each pass is counted after it returns, so three full passes have met the held print.
  ASSERT_TRUE(eventually([&] { return loop->passes() >= 3; }));
  EXPECT_TRUE(bed.agent->requests().empty());

  // Given back, the print is supervised on the next pass.
  held.reset();
  ASSERT_TRUE(eventually([&] { return bed.agent->requests().size() >= 1; }));
}

TEST_F(Observation, TheLoopEndsOnceTheSupervisorIsGone) {
  loop = ObservationLoop::start(bed.supervisor, 20ms, turns);
  ASSERT_TRUE(eventually([&] { return loop->passes() >= 1; }));
  // The first pass spawned its turns before it was counted, so this wait cannot run ahead of them.
  ASSERT_TRUE(eventually([&] { return turns->running() == 0; }));
  halvora::test_support::let_go(bed.supervisor);
  EXPECT_TRUE(eventually([&] { return loop->ended(); }));
}

TEST_F(Observation, StoppingEndsTheSleepAtOnce) {
  loop = ObservationLoop::start(bed.supervisor, 1h, turns);
  const auto asked = std::chrono::steady_clock::now();
  loop->stop();
  EXPECT_TRUE(loop->ended());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(loop->passes(), 0u);
}

}  // namespace
}  // namespace halvora_server
