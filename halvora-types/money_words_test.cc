#include "halvora-types/money_words.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvora {
namespace {

TEST(MoneyWordsTest, NeverRoundedNeverInExponentFormTwoPlacesAtLeast) {
  struct Case {
    double usd;
    std::string words;
  };
  const Case cases[] = {
      {0.0493, "US$0.0493"},
      {5, "US$5.00"},
      {5.1, "US$5.10"},
      {0.00012, "US$0.00012"},
      {0.00001, "US$0.00001"},
      {0, "US$0.00"},
      {-0.0, "US$0.00"},
      {1234.5678, "US$1234.5678"},
      {1e21, "US$1000000000000000000000.00"},
      {std::numeric_limits<double>::quiet_NaN(), "US$?"},
  };
  for (const Case& c : cases) EXPECT_EQ(money_words(c.usd), c.words) << c.usd;
}

}  // namespace
}  // namespace halvora
