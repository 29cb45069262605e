#include "halvora-octoprint/convert.h"

#include <cmath>

#include "halvora-types/rounding.h"

namespace halvora::octoprint::convert {

std::int64_t whole(double x) {
  if (!std::isfinite(x)) return 0;
  const double rounded = halvora::nearest_whole(x);
  // 2^63 is exactly representable; every double below it converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  if (rounded < -kLimit || rounded >= kLimit) return 0;
  return static_cast<std::int64_t>(rounded);
}

}  // namespace halvora::octoprint::convert
