#include "codec/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
  // Up to 14 bytes are held inside the value; longer ones on the heap.
  for (std::size_t length : {0, 1, 13, 14, 15, 16, 64, 1000}) {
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
