/*
 * Holds the three wordings to tables of seconds and expected words, with the values chosen on both
 * sides of each change in rounding or unit.
 */
#include "halvora-types/duration_words.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(DurationWordsTest, WholeMinutesRoundedHalfUpUnderAMinuteBelowSixtySecondsHoursFromAnHour) {
  struct Case {
    std::int64_t seconds;
    std::string words;
  };
  // 89 and 90 lie on either side of the half minute, 3569 and 3570 on either side of the rounded
  // hour. 7199 rounds to 120 minutes and drops the minutes part; 90061 is 1501 minutes, or 25 h 1
  // min, as hours are not gathered into days.
  const Case cases[] = {
      {-5, "under a minute"},  {0, "under a minute"},   {59, "under a minute"},
      {60, "1 minute"},        {89, "1 minute"},        {90, "2 minutes"},
      {140, "2 minutes"},      {338, "6 minutes"},      {329, "5 minutes"},
      {3569, "59 minutes"},    {3570, "1 h"},           {3600, "1 h"},
      {3900, "1 h 5 min"},     {7199, "2 h"},           {90061, "25 h 1 min"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(duration_words(c.seconds), c.words) << c.seconds << " s";
  }
}

// The sentence forms keep the minute's rounding and say the first minute as
// a sentence does.
TEST(DurationWordsTest, SpansAndAftersSayTheFirstMinuteInWords) {
  struct Case {
    std::int64_t seconds;
    std::string span;
    std::string after;
  };
  const Case cases[] = {
      {0, "less than a minute", "within a minute"},
      {59, "less than a minute", "within a minute"},
      {60, "1 minute", "after 1 minute"},
      {338, "6 minutes", "after 6 minutes"},
      {3900, "1 h 5 min", "after 1 h 5 min"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(span_words(c.seconds), c.span) << c.seconds << " s";
    EXPECT_EQ(after_words(c.seconds), c.after) << c.seconds << " s";
  }
}

}  // namespace
}  // namespace halvora
