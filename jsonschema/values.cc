#include "jsonschema/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace jsonschema::detail {

namespace {

using codec::Kind;
using codec::Value;

// Wide enough to hold every 64-bit integer and every double exactly.
long double exact(const Value& v) {
  switch (v.kind()) {
    case Kind::kUnsigned: return static_cast<long double>(v.as_unsigned());
    case Kind::kSigned: return static_cast<long double>(v.as_signed());
    default: return static_cast<long double>(v.as_float());
  }
}

bool is_integer_kind(const Value& v) {
  return v.kind() == Kind::kUnsigned || v.kind() == Kind::kSigned;
}

std::uint64_t magnitude(const Value& v) {
  if (v.kind() == Kind::kUnsigned) return v.as_unsigned();
  return 0 - static_cast<std::uint64_t>(v.as_signed());
}

// Ranks the kinds for json_order; the three number kinds rank as one.
int rank(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return 0;
    case Kind::kBool: return 1;
    case Kind::kUnsigned:
    case Kind::kSigned:
    case Kind::kFloat: return 2;
    case Kind::kString: return 3;
    case Kind::kArray: return 4;
    case Kind::kObject: return 5;
  }
  return 0;
}

constexpr std::size_t kDescribeLimit = 64;

// The magnitude of a number as digits * 10^exponent: integers exactly, floats
// by the shortest digits that read back as them, which are the digits of the
// JSON text they came from (0.0075 is 75e-4, not the nearest binary fraction).
struct Decimal {
  std::uint64_t digits = 0;
  int exponent = 0;
};

Decimal decimal(const Value& v) {
  if (is_integer_kind(v)) return {magnitude(v), 0};
  const double x = std::fabs(v.as_float());
  if (x == 0 || !std::isfinite(x)) return {};
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific).ptr;
  Decimal out;
  int fraction_digits = 0;
  bool after_point = false;
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    out.digits = out.digits * 10 + static_cast<std::uint64_t>(*p - '0');
    if (after_point) ++fraction_digits;
  }
  int exponent = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), end, exponent);
  out.exponent = exponent - fraction_digits;
  return out;
}

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

// 10^e modulo m, by squaring.
std::uint64_t pow10_mod(long e, std::uint64_t m) {
  std::uint64_t result = 1 % m;
  std::uint64_t base = 10 % m;
  for (; e > 0; e >>= 1) {
    if (e & 1) result = mul_mod(result, base, m);
    base = mul_mod(base, base, m);
  }
  return result;
}

std::uint64_t pow10(int e) {
  std::uint64_t p = 1;
  while (e-- > 0) p *= 10;
  return p;
}

}  // namespace

std::weak_ordering json_order(const Value& a, const Value& b) {
  if (const auto by_rank = rank(a) <=> rank(b); by_rank != 0) return by_rank;
  switch (a.kind()) {
    case Kind::kNull: return std::weak_ordering::equivalent;
    case Kind::kBool: return a.as_bool() <=> b.as_bool();
    case Kind::kString: return a.as_string() <=> b.as_string();
    case Kind::kArray:
      return std::lexicographical_compare_three_way(a.as_array().begin(), a.as_array().end(),
                                                    b.as_array().begin(), b.as_array().end(),
                                                    json_order);
    case Kind::kObject:
      // Members are held in name order, so equal objects line up member by member.
      return std::lexicographical_compare_three_way(
          a.as_object().begin(), a.as_object().end(), b.as_object().begin(), b.as_object().end(),
          [](const auto& x, const auto& y) -> std::weak_ordering {
            if (const auto by_name = x.name() <=> y.name(); by_name != 0) return by_name;
            return json_order(x.value(), y.value());
          });
    default: {
      // JSON numbers are never NaN, so the order is total.
      const auto by_value = compare_numbers(a, b);
      if (by_value == std::partial_ordering::less) return std::weak_ordering::less;
      if (by_value == std::partial_ordering::greater) return std::weak_ordering::greater;
      return std::weak_ordering::equivalent;
    }
  }
}

bool json_equal(const Value& a, const Value& b) { return json_order(a, b) == 0; }

std::partial_ordering compare_numbers(const Value& a, const Value& b) {
  return exact(a) <=> exact(b);
}

bool is_integer(const Value& v, bool integral_floats) {
  if (is_integer_kind(v)) return true;
  return integral_floats && v.kind() == Kind::kFloat && std::trunc(v.as_float()) == v.as_float();
}

bool is_multiple_of(const Value& x, const Value& divisor) {
  const Decimal n = decimal(x);
  const Decimal d = decimal(divisor);
  if (d.digits == 0) return false;
  if (n.digits == 0) return true;
  // n / d = (n.digits / d.digits) * 10^shift, a whole number exactly when
  // d.digits divides n.digits * 10^shift.
  const long shift = static_cast<long>(n.exponent) - d.exponent;
  if (shift >= 0) return mul_mod(n.digits % d.digits, pow10_mod(shift, d.digits), d.digits) == 0;
  // 10^20 exceeds every 64-bit numerator, so no larger power divides it.
  if (shift < -19) return false;
  const unsigned __int128 divisor_digits =
      static_cast<unsigned __int128>(d.digits) * pow10(static_cast<int>(-shift));
  return n.digits % divisor_digits == 0;
}

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string describe(const Value& v) {
  std::string text = codec::compact(v);
  if (text.size() <= kDescribeLimit) return text;
  std::size_t cut = kDescribeLimit - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

}  // namespace jsonschema::detail
