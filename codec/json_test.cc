#include "codec/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/source.h"

namespace codec {
namespace {

TEST(FormatF64, LaysOutShortestDigits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1000.0, "1000.0"},
      {215.0, "215.0"},
      {1.75, "1.75"},
      {812.5, "812.5"},
      {-3.25, "-3.25"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.25e20, "1.25e20"},
      {0.0001234, "0.0001234"},
      {-0.00001, "-0.00001"},
      {0.0000099, "9.9e-6"},
      {12345.678, "12345.678"},
      {-9007199254740991.0, "-9007199254740991.0"},
      {1.5e300, "1.5e300"},
      {-2.5e-300, "-2.5e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

// Across magnitudes, random bits and short decimals: the digits are the shortest that read
// back (std::to_chars's), laid out plain for 1e-5 <= |x| < 1e16.
TEST(FormatF64, WritesTheShortestDigitsThatReadBack) {
  std::mt19937_64 bits(20260301);
  std::vector<double> values;
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t b = bits();
    values.push_back(std::bit_cast<double>(b));
  }
  // Decimals of a few places, the common case written by a shorter road:
  // from one to sixteen digits, and their neighbours one unit in the last place away.
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t m = bits() % (std::uint64_t{1} << (1 + i % 53));
    const double x = static_cast<double>(m) / std::pow(10.0, i % 11);
    values.push_back(x);
    values.push_back(std::nextafter(x, 0.0));
    values.push_back(std::nextafter(x, 1e300));
  }
  // Every group of four digits, first in the digits and with a digit
  // before it, far from 1 where the general search finds them.
  for (int group = 0; group < 10000; ++group) {
    values.push_back(std::strtod((std::to_string(group) + "e40").c_str(), nullptr));
    values.push_back(std::strtod((std::to_string(70000 + group) + "e-40").c_str(), nullptr));
  }
  for (int e = -325; e <= 308; ++e) {
    for (double m : {1.0, 1.5, 9.999999999999998, 1.2345678901234567}) {
      values.push_back(m * std::pow(10.0, e));
      values.push_back(-m * std::pow(10.0, e));
    }
  }
  // The edges of every binade, those below the normal range included: each
  // power of ten the general search scales by is met, and so is the lower
  // bound nearer at the bottom of a binade.
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  for (std::uint64_t exponent = 0; exponent < 2047; ++exponent) {
    for (std::uint64_t fraction : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3},
                                   std::uint64_t{10}, std::uint64_t{20}, kFraction - 1, kFraction}) {
      values.push_back(std::bit_cast<double>(exponent << 52 | fraction));
    }
  }
  for (double x : values) {
    if (!std::isfinite(x) || x == 0) continue;
    const std::string text = format_f64(x);
    SCOPED_TRACE(text);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), x);
    char shortest[32];
    const char* end =
        std::to_chars(shortest, shortest + sizeof shortest, std::fabs(x), std::chars_format::scientific).ptr;
    std::string digits;
    for (const char* p = shortest; p < end && *p != 'e'; ++p) {
      if (*p != '.') digits += *p;
    }
    const bool plain = std::fabs(x) >= 1e-5 && std::fabs(x) < 1e16;
    ASSERT_EQ(text.find('e') == std::string::npos, plain);
    std::string written;
    for (char c : text.substr(0, plain ? std::string::npos : text.find('e'))) {
      if (c >= '0' && c <= '9' && !(written.empty() && c == '0')) written += c;
    }
    while (written.size() > digits.size() && written.back() == '0') written.pop_back();
    ASSERT_EQ(written, digits);
  }
}

// Decimals on either side of where the short road turns a value away at
// once: a product with its most places at or beyond 2^47 (2^47 / 10^8 is
// 1407374.88355328, 2^47 itself 140737488355328), values of 15, 16 and 17
// significant digits, some of up to eight places the road writes and some
// it leaves to the search, and below 1 up to twenty places after the point.
TEST(FormatF64, WritesDecimalsAtTheEdgeOfTheShortRoad) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {11258999.06842624, "11258999.06842624"},
      {11258999.06842623, "11258999.06842623"},
      {11258999.06842625, "11258999.06842625"},
      {11258999.0684262, "11258999.0684262"},
      {112589990684262.4, "112589990684262.4"},
      {11258999068426.24, "11258999068426.24"},
      {1234567.12345678, "1234567.12345678"},
      {12345678.12345678, "12345678.12345678"},
      {999999999999999.5, "999999999999999.5"},
      {99999999999999.98, "99999999999999.98"},
      {123456789012345.6, "123456789012345.6"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.123456789012345, "0.123456789012345"},
      {3.141592653589793, "3.141592653589793"},
      {1.00000001, "1.00000001"},
      {-1.00000001, "-1.00000001"},
      {0.00001234567891, "0.00001234567891"},
      {0.000010000000000000001, "0.00001"},
      {0.00001000000001, "0.00001000000001"},
      {1407374.88355328, "1407374.88355328"},
      {1407374.88355327, "1407374.88355327"},
      {1407374.8835533, "1407374.8835533"},
      {140737488355327.5, "140737488355327.5"},
      {140737488355328.0, "140737488355328.0"},
      {140737488355328.25, "140737488355328.25"},
      {14073748835532.8, "14073748835532.8"},
      {0.00012345678901234567, "0.00012345678901234567"},
      {-0.000099999999999999991, "-0.00009999999999999999"},
      {0.1234567890123456, "0.1234567890123456"},
      {1234567890123456.8, "1234567890123456.8"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(JsonString, EscapesQuotesBackslashesAndControlsOnly) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0é", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000é\"");
}

// A byte to escape at every place around the eight-byte steps of the scan,
// in strings short and long, written after what the output already holds.
TEST(JsonString, EscapesAtEveryOffsetOfTheScan) {
  const struct {
    char byte;
    std::string_view escaped;
  } specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const auto& special : specials) {
    for (std::size_t length : {1, 7, 8, 9, 15, 16, 17, 33}) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = special.byte;
        std::string out = "[";
        append_json_string(out, text);
        const std::string expected = "[\"" + std::string(at, 'x') + std::string(special.escaped) +
                                     std::string(length - at - 1, 'x') + "\"";
        ASSERT_EQ(out, expected) << length << " " << at;
        ASSERT_EQ(compact(Value(text)), expected.substr(1));
      }
    }
  }
}

// Texts of several megabytes, past the estimate when escapes swell them.
TEST(Writers, LargeTextsAreWrittenWhole) {
  const std::string plain(5 << 20, 'a');
  std::string controls(3 << 20, '\x01');
  Value value = Value::array({Value(plain), Value(controls), Value(1.5)});
  const std::string text = compact(value);
  ASSERT_EQ(text.size(), 2 + (plain.size() + 2) + 1 + (controls.size() * 6 + 2) + 1 + 3);
  EXPECT_EQ(text.substr(0, 4), "[\"aa");
  EXPECT_EQ(text.substr(plain.size() + 3, 14), ",\"\\u0001\\u0001");
  EXPECT_EQ(text.substr(text.size() - 12), "\\u0001\",1.5]");
  auto back = parse(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, value);
}

TEST(Writers, CompactAndPrettyKeepInsertionOrder) {
  Node record = Node::object();
  record.add("zeta", 1).add("alpha", Node::array().push(true).push(nullptr).push(-2));
  record.add("empty_list", Node::array()).add("empty_map", Node::object()).add("f", 2.5);
  EXPECT_EQ(compact(record),
            R"({"zeta":1,"alpha":[true,null,-2],"empty_list":[],"empty_map":{},"f":2.5})");
  EXPECT_EQ(pretty(record),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    -2\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"f\": 2.5\n"
            "}");
}

TEST(Writers, ValueFormSortsByteOrderRecursively) {
  Node record = Node::object();
  record.add("printed_at", 1).add("print_id", 2).add("file_name", Node::object().add("b", 1).add("a", 2));
  record.add("filament", "x").add("tool_target:2", 0).add("tool_target:10", 0).add("Z", 0);
  EXPECT_EQ(compact(to_value(record)),
            R"({"Z":0,"filament":"x","file_name":{"a":2,"b":1},"print_id":2,"printed_at":1,)"
            R"("tool_target:10":0,"tool_target:2":0})");
}

TEST(Values, IntegersKeepTheirKind) {
  EXPECT_EQ(Value(5).kind(), Kind::kUnsigned);
  EXPECT_EQ(Value(std::int64_t{-5}).kind(), Kind::kSigned);
  EXPECT_EQ(Value(5.0).kind(), Kind::kFloat);
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_EQ(compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// Integers are written two digits at a time after their length is worked
// out: every length, at both ends, either sign, in both trees.
TEST(Writers, IntegersOfEveryLengthWriteTheirDigits) {
  std::vector<std::uint64_t> magnitudes = {0, 1, 9, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t p = 10; p <= 1'000'000'000'000'000'000u; p *= 10) {
    magnitudes.insert(magnitudes.end(), {p - 1, p, p + 1, p * 5 + 3});
  }
  magnitudes.push_back(10'000'000'000'000'000'000u);
  for (std::uint64_t u : magnitudes) {
    EXPECT_EQ(compact(Value(u)), std::to_string(u));
    EXPECT_EQ(compact(Node(u)), std::to_string(u));
    if (u == 0 || u > std::uint64_t{1} << 63) continue;
    const auto i = static_cast<std::int64_t>(0 - u);
    EXPECT_EQ(compact(Value(i)), std::to_string(i));
    EXPECT_EQ(pretty(Node::array().push(Node(i))), "[\n  " + std::to_string(i) + "\n]");
  }
}

TEST(Values, NodeEmbedsValueAndConvertsBack) {
  const Value v = Value::object({{"b", Value::array({1, "x"})}, {"a", nullptr}});
  const Node n(v);
  EXPECT_EQ(compact(n), R"({"a":null,"b":[1,"x"]})");
  EXPECT_EQ(to_value(n), v);
}

TEST(Values, ObjectsHoldMembersInByteOrderWithOneOfEachName) {
  const struct {
    std::vector<std::pair<std::string, Value>> members;  // inserted in this order
    const char* text;
  } cases[] = {
      {{}, "{}"},
      {{{"a", 1}, {"b", 2}, {"c", 3}}, R"({"a":1,"b":2,"c":3})"},
      {{{"c", 3}, {"b", 2}, {"a", 1}}, R"({"a":1,"b":2,"c":3})"},
      {{{"b", 1}, {"a", 2}, {"b", 3}}, R"({"a":2,"b":3})"},
      {{{"a", 1}, {"a", 2}}, R"({"a":2})"},
      // Byte order: upper case before lower, a prefix before its extensions,
      // UTF-8 after ASCII, long names like short ones.
      {{{"é", 1}, {"z", 2}, {"Z", 3}, {"", 4}, {"ab", 5}, {"a", 6}},
       R"({"":4,"Z":3,"a":6,"ab":5,"z":2,"é":1})"},
      {{{"a_name_longer_than_fourteen", 1}, {"a_name_longer_than_fourteem", 2}},
       R"({"a_name_longer_than_fourteem":2,"a_name_longer_than_fourteen":1})"},
  };
  for (const auto& c : cases) {
    Value::Object assigned;
    Node node = Node::object();
    for (const auto& [name, value] : c.members) {
      assigned.insert_or_assign(name, value);
      node.add(name, Node(value));
    }
    EXPECT_EQ(compact(Value(assigned)), c.text);
    EXPECT_EQ(compact(to_value(node)), c.text);
    EXPECT_EQ(to_value(node), Value(assigned)) << c.text;
  }
}

TEST(Values, ObjectsLookUpInsertAndEraseByName) {
  Value v = Value::object({{"b", 2}, {"d", 4}});
  auto& object = v.as_object();
  EXPECT_FALSE(object.emplace("b", 20).second);
  EXPECT_TRUE(object.emplace("a", 1).second);
  EXPECT_FALSE(object.insert_or_assign("d", 40).second);
  object["c"] = "three";
  object["e"];
  EXPECT_EQ(compact(v), R"({"a":1,"b":2,"c":"three","d":40,"e":null})");
  EXPECT_EQ(object.at("c"), Value("three"));
  EXPECT_THROW((void)object.at("x"), std::out_of_range);
  EXPECT_EQ(object.erase("b"), 1u);
  EXPECT_EQ(object.erase("b"), 0u);
  EXPECT_EQ(object.find("b"), object.end());
  ASSERT_NE(v.find("e"), nullptr);
  EXPECT_TRUE(v.find("e")->is_null());
  EXPECT_EQ(v.find("0"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
  std::string names;
  for (const auto& [name, value] : object) names += std::string(name) + compact(value) + ";";
  EXPECT_EQ(names, R"(a1;c"three";d40;enull;)");
}

TEST(Values, StringsInsideAndOnTheHeapBehaveAlike) {
  // Up to 14 bytes are held inside the value; longer ones on the heap, their
  // length kept in the value (lengths of one, two and three bytes here).
  for (std::size_t length : {0, 1, 13, 14, 15, 16, 64, 255, 256, 1000, 65535, 65536, 70001}) {
    std::string text(length, 'x');
    if (length > 0) text[length / 2] = '\0';
    const Value original(text);
    EXPECT_EQ(original.as_string(), text) << length;
    Value copy = original;
    EXPECT_EQ(copy, original) << length;
    Value moved = std::move(copy);
    EXPECT_EQ(moved.as_string(), text) << length;
    EXPECT_TRUE(copy.is_null()) << length;  // NOLINT: moved-from values are null
    Value assigned = Value::array({1, 2});
    assigned = original;
    EXPECT_EQ(assigned, original) << length;
    assigned = Value(text + "y");
    EXPECT_NE(assigned, original) << length;
    std::string written = "\"";
    for (char c : text) written += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    EXPECT_EQ(compact(original), written + "\"") << length;
  }
}

TEST(Values, AskingForAnotherKindThrows) {
  EXPECT_THROW((void)Value(1).as_string(), std::bad_variant_access);
  EXPECT_THROW((void)Value("x").as_object(), std::bad_variant_access);
  EXPECT_THROW((void)Value().as_bool(), std::bad_variant_access);
}

}  // namespace
}  // namespace codec
