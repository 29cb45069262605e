// The shortest decimal of a double that reads back as it, found by the
// Schubfach method (Giulietti, "The Schubfach way to render doubles"): one
// multiplication of the double's bounds by a 126-bit power of ten, no loop
// and no big numbers. Where two decimals of that length read back, the one
// nearer the double wins, as std::to_chars chooses. Inline, for the writer
// spells a number in the same breath as it finds it.
#pragma once

#include <bit>
#include <cstdint>

namespace codec::detail {

// digits × 10^exponent: at most seventeen digits, which may end in zeros
// (the writer drops them as it spells the digits).
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

inline constexpr int kMinK = -324;
inline constexpr int kMaxK = 292;

// For k in [kMinK, kMaxK]: 10^-k = beta × 2^r with 2^125 <= beta < 2^126,
// and g = floor(beta) + 1, in two halves of 63 bits {g >> 63, g mod 2^63}.
extern const std::uint64_t kTenPowers[kMaxK - kMinK + 1][2];

// Below the normal range, the library's digits.
Decimal below_normal(double x);

// floor(log10(2^e)), floor(log10(3/4 × 2^e)) and floor(log2(10^e)), exact over
// the exponents met here.
inline int floor_log10_pow2(int e) { return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083) >> 41); }
inline int floor_log10_three_quarters_pow2(int e) {
  return static_cast<int>((static_cast<std::int64_t>(e) * 661971961083 - 274743187321) >> 41);
}
inline int floor_log2_pow10(int e) { return static_cast<int>((static_cast<std::int64_t>(e) * 913124641741) >> 38); }

inline std::uint64_t high64(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64);
}

// g × cp / 2^127, rounded to odd: exact but for a sticky lowest bit.
inline std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
  constexpr std::uint64_t kLow63 = (std::uint64_t{1} << 63) - 1;
  const std::uint64_t x1 = high64(g0, cp);
  const std::uint64_t y0 = g1 * cp;
  const std::uint64_t y1 = high64(g1, cp);
  const std::uint64_t z = (y0 >> 1) + x1;
  const std::uint64_t vbp = y1 + (z >> 63);
  return vbp | (((z & kLow63) + kLow63) >> 63);
}

inline constexpr std::uint64_t kLeastSignificand = std::uint64_t{1} << 52;
inline constexpr int kLeastExponent = -1074;

// The shortest decimal of c × 2^q.
inline Decimal to_decimal(int q, std::uint64_t c) {
  const std::uint64_t out = c & 1;
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  std::uint64_t cbl;
  int k;
  // The bounds are halfway to the neighbours, the lower one nearer at the
  // bottom of a binade (where the spacing halves).
  if (c != kLeastSignificand || q == kLeastExponent) {
    cbl = cb - 2;
    k = floor_log10_pow2(q);
  } else {
    cbl = cb - 1;
    k = floor_log10_three_quarters_pow2(q);
  }
  const int h = q + floor_log2_pow10(-k) + 2;
  const std::uint64_t g1 = kTenPowers[k - kMinK][0];
  const std::uint64_t g0 = kTenPowers[k - kMinK][1];
  const std::uint64_t vb = round_to_odd(g1, g0, cb << h);
  const std::uint64_t vbl = round_to_odd(g1, g0, cbl << h);
  const std::uint64_t vbr = round_to_odd(g1, g0, cbr << h);
  const std::uint64_t s = vb >> 2;
  if (s >= 100) {
    // One digit fewer, where a multiple of ten lies within the bounds.
    const std::uint64_t sp10 = 10 * high64(s, 0x199999999999999Aull);
    const std::uint64_t tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  const std::uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  if (uin != win) return {uin ? s : t, k};
  // Both within the bounds: the nearer, the even one on a tie.
  const auto cmp = static_cast<std::int64_t>(vb - ((s + t) << 1));
  return {cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t, k};
}

// For a finite x above zero.
inline Decimal shortest_decimal(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t fraction = bits & (kLeastSignificand - 1);
  const int biased = static_cast<int>(bits >> 52) & 0x7FF;
  if (biased == 0) return below_normal(x);
  const int mq = -kLeastExponent + 1 - biased;  // minus the exponent of c
  const std::uint64_t c = kLeastSignificand | fraction;
  // An integer below 2^53 is its own shortest decimal.
  if (mq > 0 && mq < 53) {
    const std::uint64_t f = c >> mq;
    if (f << mq == c) return {f, 0};
  }
  return to_decimal(-mq, c);
}

}  // namespace codec::detail
