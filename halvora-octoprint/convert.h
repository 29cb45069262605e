// The adapter's one conversion of a floating-point figure to a whole number.
#pragma once

#include <cstdint>

namespace halvora::octoprint::convert {

// Rounded half away from zero; 0 for a value that is not finite or whose
// rounding lies outside the signed 64-bit range.
std::int64_t whole(double x);

}  // namespace halvora::octoprint::convert
