// The shortest decimal of a double that reads back as it, found by the
// Schubfach method (Giulietti, "The Schubfach way to render doubles"): one
// multiplication of the double's bounds by a 126-bit power of ten, no loop
// and no big numbers. Where two decimals of that length read back, the one
// nearer the double wins, as std::to_chars chooses.
#pragma once

#include <cstdint>

namespace codec::detail {

// digits × 10^exponent: at most seventeen digits, which may end in zeros
// (the writer drops them as it spells the digits).
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

// For a finite x above zero.
Decimal shortest_decimal(double x);

}  // namespace codec::detail
