/*
 * Checks whole-second differences, addition with its refusal, and the manual clock, on fixed
 * timestamps.
 */
#include "halvora-core/clock.h"

#include <gtest/gtest.h>

#include <string_view>

namespace halvora {
namespace {

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

TEST(SecondsBetween, CountsWholeSecondsCutDownFirst) {
  struct Case {
    std::string_view from, to;
    std::int64_t seconds;
  };
  // The last case crosses the epoch: half a second before it is cut down to second -1, not to 0,
  // so the difference is 0 - (-1) = 1. Cutting towards zero would give 0.
  const Case cases[] = {
      {"2026-01-01T00:00:10.9Z", "2026-01-01T00:00:11.1Z", 1},
      {"2026-01-01T00:00:10.1Z", "2026-01-01T00:00:10.9Z", 0},
      {"2026-01-01T00:00:10Z", "2026-01-01T00:01:10Z", 60},
      {"2026-01-01T00:00:11.1Z", "2026-01-01T00:00:10.9Z", -1},
      {"1969-12-31T23:59:59.5Z", "1970-01-01T00:00:00.5Z", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clock::seconds_between(at(c.from), at(c.to)), c.seconds) << c.from << " " << c.to;
  }
}

TEST(PlusSeconds, GivesTheLaterInstantOrTheRefusal) {
  // 90 seconds carry into the minutes, and the half second is kept.
  EXPECT_EQ(clock::plus_seconds(at("2026-01-01T00:00:00.5Z"), 90), at("2026-01-01T00:01:30.5Z"));
  // One second past the last second of year 9999 cannot be represented, so the refusal's text
  // comes back.
  EXPECT_EQ(clock::plus_seconds(at("9999-12-31T23:59:59Z"), 1),
            std::unexpected(std::string(
                "1 seconds after 9999-12-31T23:59:59Z is not a representable instant")));
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(at("2026-01-01T00:00:00Z"));
  EXPECT_EQ(clock.now(), at("2026-01-01T00:00:00Z"));
  clock.advance(5);
  EXPECT_EQ(clock.now(), at("2026-01-01T00:00:05Z"));
  clock.set(at("2026-02-01T00:00:00Z"));
  EXPECT_EQ(clock.now(), at("2026-02-01T00:00:00Z"));
}

}  // namespace
}  // namespace halvora
