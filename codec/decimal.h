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

// ---- reading: digits × 10^exponent to the nearest double ----------------

inline constexpr int kMinFive = -342;
inline constexpr int kMaxFive = 308;

// 5^q for q in [kMinFive, kMaxFive], its 128 leading bits {high, low} (see
// decimal.cc for the rounding of each).
extern const std::uint64_t kFivePowers[kMaxFive - kMinFive + 1][2];

// The double nearest `digits` × 10^`exponent` (digits not zero, at most
// nineteen of them), by Eisel and Lemire's method: the digits, normalized,
// times a 128-bit 5^exponent gives the significand with enough bits to
// round it, but for products whose low bits leave the rounding in doubt,
// which are left to the library (false). Also false for a result of zero or
// infinity, whose refusal the library's read decides.
inline bool nearest_double(std::uint64_t digits, long exponent, double& out) {
  if (exponent < kMinFive || exponent > kMaxFive) return false;
  const int q = static_cast<int>(exponent);
  const int lz = std::countl_zero(digits);
  const std::uint64_t w = digits << lz;
  const std::uint64_t* power = kFivePowers[q - kMinFive];
  unsigned __int128 product = static_cast<unsigned __int128>(w) * power[0];
  auto high = static_cast<std::uint64_t>(product >> 64);
  auto low = static_cast<std::uint64_t>(product);
  // 55 bits are needed (the significand's 53, one to round and one that may
  // be the product's top); where the rest are all ones, the low half of the
  // power may carry into them.
  constexpr std::uint64_t kBelowSignificand = ~std::uint64_t{0} >> 55;
  if ((high & kBelowSignificand) == kBelowSignificand) {
    const auto second = static_cast<std::uint64_t>((static_cast<unsigned __int128>(w) * power[1]) >> 64);
    low += second;
    high += low < second;
    if (low == ~std::uint64_t{0} && (q < -27 || q > 55)) return false;
  }
  const int top = static_cast<int>(high >> 63);
  const int shift = top + 64 - 52 - 3;
  std::uint64_t significand = high >> shift;
  // floor(q × log2(10)) + 63, the binary exponent, biased.
  int binary = (((152170 + 65536) * q) >> 16) + 63 + top - lz + 1023;
  if (binary <= 0) {
    // Below the normal range: the significand shifted into place, rounded.
    if (-binary + 1 >= 64) return false;
    significand >>= -binary + 1;
    significand += significand & 1;
    significand >>= 1;
    if (significand == 0) return false;
    // Rounding up to 2^52 makes it the least normal double.
    const std::uint64_t bits = significand | (std::uint64_t{significand >= kLeastSignificand} << 52);
    out = std::bit_cast<double>(bits);
    return true;
  }
  // Exactly halfway between two doubles (possible only for small exponents,
  // where the product is exact): to the even one.
  if (low <= 1 && q >= -4 && q <= 23 && (significand & 3) == 1 && (significand << shift) == high) {
    significand &= ~std::uint64_t{1};
  }
  significand += significand & 1;
  significand >>= 1;
  if (significand >= (kLeastSignificand << 1)) {
    significand = kLeastSignificand;
    ++binary;
  }
  if (binary >= 0x7FF) return false;
  out = std::bit_cast<double>((significand & (kLeastSignificand - 1)) | (static_cast<std::uint64_t>(binary) << 52));
  return true;
}

}  // namespace codec::detail
