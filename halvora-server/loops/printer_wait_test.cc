#include "halvora-server/loops/printer_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-types/log.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::test_support::eventually;

class PrinterWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halvora::log::install([this](halvora::log::Level, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(message);
    });
  }
  void TearDown() override { halvora::log::install(nullptr); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Read again each interval until the printer answers, told at most once
// each `tell_every`, then what start-up left runs once.
TEST_F(PrinterWaitTest, ReadsUntilThePrinterAnswersThenRunsWhatWasLeftOnce) {
  std::atomic<int> reads = 0;
  std::atomic<int> ran = 0;
  auto wait = PrinterWait::start(
      [&]() -> std::optional<std::string> {
        if (++reads < 8) return "nothing answers";
        return std::nullopt;
      },
      [&] { ++ran; }, {.interval = 5ms, .tell_every = 1h});
  ASSERT_TRUE(eventually([&] { return wait->answered(); }));
  EXPECT_EQ(reads.load(), 8);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reads.load(), 8) << "a printer that answered is not read again";
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(lines().empty()) << "the start's warning said it; the next line is a while on";
}

TEST_F(PrinterWaitTest, TellsThatThePrinterStillCannotBeReadAtMostEachPeriod) {
  // Counted against the time the test saw pass, however late its thread woke.
  const auto began = std::chrono::steady_clock::now();
  auto wait = PrinterWait::start([] { return std::optional<std::string>("nothing answers"); },
                                 [] {}, {.interval = 5ms, .tell_every = 40ms});
  EXPECT_TRUE(eventually([&] { return lines().size() >= 2; }));
  wait->stop();
  const auto elapsed = std::chrono::steady_clock::now() - began;
  const auto told = lines();
  EXPECT_LE(static_cast<long>(told.size()), elapsed / 40ms);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(),
            "the printer still cannot be read (nothing answers); reading it again every 5 ms");
  EXPECT_FALSE(wait->answered());
}

// Not whole seconds, the interval is told in milliseconds, not rounded.
TEST(IntervalText, WholeSecondsOrMilliseconds) {
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {5ms, "5 ms"}, {999ms, "999 ms"}, {1000ms, "1 s"}, {10'000ms, "10 s"}, {1500ms, "1500 ms"}};
  for (const auto& [interval, text] : cases) EXPECT_EQ(interval_text(interval), text);
}

// What runs once the printer answers touches the store; its failure is told
// and the server, whose thread this is, stays up.
TEST_F(PrinterWaitTest, AFailureOfWhatRunsOnceThePrinterAnswersIsToldNotFatal) {
  auto wait = PrinterWait::start([] { return std::optional<std::string>(); },
                                 [] { throw std::runtime_error("database is locked"); },
                                 {.interval = 1ms, .tell_every = 1h});
  ASSERT_TRUE(eventually([&] { return wait->answered(); }));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "the printer answered, and what start-up left for that moment failed "
                         "(database is locked); the server serves on without it: restart the "
                         "service, whose start does it again"});
}

// The same wait for another moment (room again on a full disk): the start's
// warning is all that is said while it waits, and a failure names that moment.
TEST_F(PrinterWaitTest, AWaitForAnotherMomentSaysNothingMeanwhileAndNamesItsMoment) {
  std::atomic<int> reads = 0;
  auto wait = PrinterWait::start(
      [&]() -> std::optional<std::string> {
        if (++reads < 20) return "full";
        return std::nullopt;
      },
      [] { throw std::runtime_error("database is locked"); },
      {.interval = 1ms, .tell_every = std::nullopt, .moment = "there was room again"});
  ASSERT_TRUE(eventually([&] { return wait->answered(); }));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "there was room again, and what start-up left for that moment failed "
                         "(database is locked); the server serves on without it: restart the "
                         "service, whose start does it again"});
}

TEST_F(PrinterWaitTest, AStopEndsTheWaitAtOnceAndNothingRuns) {
  std::atomic<int> ran = 0;
  auto wait = PrinterWait::start([] { return std::optional<std::string>("down"); }, [&] { ++ran; },
                                 {.interval = 1h});
  const auto began = std::chrono::steady_clock::now();
  wait->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace halvora_server
