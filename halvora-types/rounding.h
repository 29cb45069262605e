// Rounding to a whole number, halves away from zero, as std::round does, in
// the program itself: the command otherwise loads the maths library at every
// start for this alone.
#pragma once

#include <cstdint>

namespace halvora {

// The whole number nearest `x`, a half rounded away from zero; infinities and
// NaN as they are.
constexpr double nearest_whole(double x) {
  // From 2^52 on every double is whole.
  constexpr double kAllWhole = 4503599627370496.0;
  if (!(x > -kAllWhole && x < kAllWhole)) return x;
  const double cut = static_cast<double>(static_cast<std::int64_t>(x));  // toward zero
  const double rest = x - cut;  // exact: the fraction of a double is one
  if (rest >= 0.5) return cut + 1;
  if (rest <= -0.5) return cut - 1;
  return cut;
}

}  // namespace halvora
