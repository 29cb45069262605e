#include "halvora-types/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvora {
namespace {

// Agrees with the maths library's round where a hand-written one goes wrong:
// halves both ways, the double just below a half (which x + 0.5 carries up),
// the first doubles that are all whole, and what is not a number.
TEST(RoundingTest, AgreesWithTheMathsLibrary) {
  const double kBelowHalf = std::nextafter(0.5, 0.0);
  const double cases[] = {0.0,         0.4,
                          0.5,         1.5,
                          2.5,         -0.5,
                          -2.5,        kBelowHalf,
                          -kBelowHalf, 4503599627370495.5,
                          -4503599627370495.5, 4503599627370496.0,
                          9007199254740993.0,  1e300,
                          -1e300,      0.0123 * 1e6,
                          999.9999995 * 1e6,   std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double x : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(nearest_whole(x), std::round(x));
  }
  EXPECT_TRUE(std::isnan(nearest_whole(std::numeric_limits<double>::quiet_NaN())));
  static_assert(nearest_whole(2.5) == 3.0 && nearest_whole(-2.5) == -3.0);
}

}  // namespace
}  // namespace halvora
