/*
 * Pins down how instance values are compared, measured and printed, mostly with inputs where plain
 * double arithmetic or byte counting would give a wrong answer. Equality and ordering are tested
 * separately and then against each other, since sorting finds duplicates only if the two agree.
 * The remaining tests cover integer detection, divisibility, text length and shortened output.
 * Each test builds its own values and shares no state with the others.
 */
#include "jsonschema/values.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace jsonschema::detail {
namespace {

using codec::Value;

TEST(JsonEqual, ComparesNumbersByValue) {
  EXPECT_TRUE(json_equal(Value(1), Value(1.0)));
  EXPECT_TRUE(json_equal(Value::object({{"a", 1}}), Value::object({{"a", 1.0}})));
  EXPECT_TRUE(
      json_equal(Value::array({Value(-2), Value("x")}), Value::array({Value(-2.0), Value("x")})));
  // C++ would treat true as 1 and false as 0, but JSON keeps booleans and numbers apart.
  EXPECT_FALSE(json_equal(Value(1), Value(true)));
  EXPECT_FALSE(json_equal(Value(0), Value(false)));
  EXPECT_FALSE(json_equal(Value::object({{"a", 1}}), Value::object({{"b", 1}})));
  EXPECT_FALSE(json_equal(Value::array({Value(1)}), Value::array({Value(1), Value(1)})));
}

TEST(JsonOrder, IsEquivalentExactlyWhenJsonEqual) {
  const Value values[] = {
      Value(),
      Value(false),
      Value(true),
      Value(-1),
      Value(0),
      Value(0.0),
      Value(-0.0),
      Value(1.5),
      Value(UINT64_MAX),
      Value(""),
      Value("a"),
      Value::array({}),
      Value::array({Value(1)}),
      Value::array({Value(1.0)}),
      Value::array({Value(1), Value(2)}),
      Value::object({}),
      Value::object({{"a", 1}}),
      Value::object({{"a", 1}, {"b", 1}}),
      Value::object({{"b", 1}}),
  };
  // Each value meets each other and itself, 19 by 19 or 361 pairs. `0 <=> json_order(b, a)`
  // reverses that result, so swapping the operands must turn less into greater.
  for (const Value& a : values) {
    for (const Value& b : values) {
      const auto ab = json_order(a, b);
      EXPECT_EQ(ab == 0, json_equal(a, b)) << codec::compact(a) << " " << codec::compact(b);
      EXPECT_EQ(ab, 0 <=> json_order(b, a)) << codec::compact(a) << " " << codec::compact(b);
    }
  }
}

TEST(CompareNumbers, IsExactForLargeIntegers) {
  // Converted to double, UINT64_MAX (2^64 - 1) rounds up to 2^64 and the two would look equal. In
  // the same way 2^53 + 1 below would round to 2^53.
  EXPECT_EQ(compare_numbers(Value(UINT64_MAX), Value(18446744073709551616.0)),
            std::partial_ordering::less);
  EXPECT_EQ(compare_numbers(Value(std::uint64_t{9007199254740993}), Value(9007199254740992.0)),
            std::partial_ordering::greater);
  EXPECT_EQ(compare_numbers(Value(INT64_MIN), Value(UINT64_MAX)), std::partial_ordering::less);
}

TEST(IsInteger, CountsIntegralFloatsFromDraft6) {
  EXPECT_TRUE(is_integer(Value(-3), false));
  EXPECT_FALSE(is_integer(Value(1.0), false));
  EXPECT_TRUE(is_integer(Value(1.0), true));
  EXPECT_FALSE(is_integer(Value(1.5), true));
}

TEST(IsMultipleOf, DecidesExactlyOnTheWrittenValues) {
  struct Case {
    Value x;
    Value divisor;
    bool multiple;
  };
  // A quotient in doubles fails many of these rows: 1e308 / 0.123456789 and 1e308 / 0.5 both
  // overflow to infinity, yet only the second is a multiple. Decimals count as written, so 0.0075
  // is 75 times 0.0001, and a zero divisor gives false.
  const Case cases[] = {
      {Value(10), Value(5), true},
      {Value(-7), Value(2), false},
      {Value(3), Value(0), false},
      {Value(0), Value(7), true},
      {Value(0.0075), Value(0.0001), true},
      {Value(0.00751), Value(0.0001), false},
      {Value(4.5), Value(1.5), true},
      {Value(0.3), Value(0.1), true},
      {Value(1e308), Value(0.123456789), false},
      {Value(1e308), Value(0.5), true},
      {Value(std::uint64_t{12391239123}), Value(1e-8), true},
      {Value(UINT64_MAX), Value(1e-300), true},
      {Value(1e-300), Value(1e-5), false},
      // Integral floats too large for a double's quotient to tell.
      {Value(1e20), Value(3), false},
      {Value(1e20), Value(std::uint64_t{1} << 20), true},
      {Value(281474976710656.5), Value(1), false},  // 2^48 + 0.5
      {Value(std::uint64_t{9007199254740993}), Value(2.0), false},  // 2^53 + 1
      {Value(std::uint64_t{9007199254740994}), Value(2.0), true},
      {Value(INT64_MIN), Value(std::uint64_t{1} << 63), true},
      {Value(UINT64_MAX), Value(UINT64_MAX - 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_multiple_of(c.x, c.divisor), c.multiple)
        << codec::compact(c.x) << " multipleOf " << codec::compact(c.divisor);
  }
}

TEST(CodePoints, CountsCharactersNotBytes) {
  EXPECT_EQ(code_points(""), 0u);
  // One, two and four bytes: seven bytes, three code points.
  EXPECT_EQ(code_points("h\xc3\xa9\xf0\x9f\x98\x80"), 3u);
}

TEST(Describe, CutsLongValuesAtACharacter) {
  EXPECT_EQ(describe(Value::object({{"a", 1}})), R"({"a":1})");
  const std::string long_text = describe(Value(std::string(100, 'x')));
  // The 64 bytes include the three dots, so 61 are left for the JSON text and its opening quote.
  EXPECT_EQ(long_text.size(), 64u);
  EXPECT_TRUE(long_text.ends_with("xxx..."));
  std::string accents;
  // 80 bytes of two-byte characters, long enough to be cut; a split one would leave a lone \xc3
  // before the dots.
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";
  const std::string cut = describe(Value(accents));
  EXPECT_TRUE(cut.ends_with("\xc3\xa9..."));
}

}  // namespace
}  // namespace jsonschema::detail
