#include "codec/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(JsonString, EscapesQuotesBackslashesAndControlsOnly) {
  std::string out;
  append_json_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\0é", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000é\"");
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

TEST(Values, NodeEmbedsValueAndConvertsBack) {
  const Value v = Value::object({{"b", Value::array({1, "x"})}, {"a", nullptr}});
  const Node n(v);
  EXPECT_EQ(compact(n), R"({"a":null,"b":[1,"x"]})");
  EXPECT_EQ(to_value(n), v);
}

}  // namespace
}  // namespace codec
