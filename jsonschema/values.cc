#include "jsonschema/values.h"

#include <cfloat>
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

bool arrays_equal(const Value::Array& a, const Value::Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!json_equal(a[i], b[i])) return false;
  }
  return true;
}

bool objects_equal(const Value::Object& a, const Value::Object& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || !json_equal(x->second, y->second)) return false;
  }
  return true;
}

constexpr std::size_t kDescribeLimit = 64;

}  // namespace

bool json_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kArray: return arrays_equal(a.as_array(), b.as_array());
    case Kind::kObject: return objects_equal(a.as_object(), b.as_object());
    default: return a == b;
  }
}

std::partial_ordering compare_numbers(const Value& a, const Value& b) {
  return exact(a) <=> exact(b);
}

bool is_integer(const Value& v, bool integral_floats) {
  if (is_integer_kind(v)) return true;
  return integral_floats && v.kind() == Kind::kFloat && std::trunc(v.as_float()) == v.as_float();
}

bool is_multiple_of(const Value& x, const Value& divisor) {
  if (is_integer_kind(x) && is_integer_kind(divisor)) {
    const std::uint64_t d = magnitude(divisor);
    return d != 0 && magnitude(x) % d == 0;
  }
  const double q = x.as_number() / divisor.as_number();
  if (!std::isfinite(q)) return false;
  // A quotient within rounding error of a whole number: 0.0075 / 0.0001 is 75.
  return std::fabs(q - std::round(q)) <= std::fmax(1.0, std::fabs(q)) * 8 * DBL_EPSILON;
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
