/*
 * Checks the text form of adjustables, their order, their JSON and TOML reading, and the published
 * schemas. The first tests call from_str and to_string directly; the later ones go through the
 * codec with small reader and writer functions defined between the tests. Expected messages and
 * JSON are compared as whole strings, so a change of wording, member order or number format shows
 * up here.
 */
#include "halvora-printer-api/adjustable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "codec/toml.h"
#include "halvora-types/reported.h"

namespace halvora {
namespace {

// Only canonical texts belong in this list, since each must come back unchanged. The last two are
// the ends of the 64-bit range, which exercise the overflow bounds of both signs.
TEST(AdjustableTest, TextsRoundTrip) {
  for (const char* text :
       {"feedrate", "flowrate", "tool_target:0", "tool_target:-1", "tool_target:12", "bed_target",
        "fan", "tool_target:9223372036854775807", "tool_target:-9223372036854775808"}) {
    SCOPED_TRACE(text);
    auto adjustable = Adjustable::from_str(text);
    // The message after the macro is evaluated only when the assertion fails, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(adjustable.has_value()) << adjustable.error().message();
    EXPECT_EQ(adjustable->to_string(), text);
  }
}

// These spellings are accepted but not kept: the number alone is stored, and writing it drops the
// plus sign and the zeros.
TEST(AdjustableTest, ToolNumberMayCarryAPlusSignAndLeadingZeros) {
  EXPECT_EQ(Adjustable::from_str("tool_target:+3"), Adjustable::tool_target(3));
  EXPECT_EQ(Adjustable::from_str("tool_target:003"), Adjustable::tool_target(3));
  EXPECT_EQ(Adjustable::from_str("tool_target:-01"), Adjustable::tool_target(-1));
  EXPECT_EQ(Adjustable::tool_target(3).to_string(), "tool_target:3");
}

TEST(AdjustableTest, Refusals) {
  // Pairs of input and expected detail. The detail quotes the input as a literal, which is why the
  // line break in one case appears as a backslash and an n. Names are matched by exact bytes, so a
  // capital letter or a leading space is enough to be refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tool_target:",
       R"("tool_target:" carries no tool number: cannot parse integer from empty string)"},
      {"tool_target:-", R"("tool_target:-" carries no tool number: invalid digit found in string)"},
      {"tool_target:+", R"("tool_target:+" carries no tool number: invalid digit found in string)"},
      {"tool_target:1 ",
       R"("tool_target:1 " carries no tool number: invalid digit found in string)"},
      {"tool_target: 1",
       R"("tool_target: 1" carries no tool number: invalid digit found in string)"},
      {"tool_target:+-1",
       R"("tool_target:+-1" carries no tool number: invalid digit found in string)"},
      {"tool_target:9223372036854775808",
       R"("tool_target:9223372036854775808" carries no tool number: number too large to fit in target type)"},
      {"tool_target:-9223372036854775809",
       R"("tool_target:-9223372036854775809" carries no tool number: number too small to fit in target type)"},
      // Found scanning left to right: the overflow comes before the letter.
      {"tool_target:99999999999999999999x",
       R"("tool_target:99999999999999999999x" carries no tool number: number too large to fit in target type)"},
      {"fanx", R"("fanx" names no adjustable)"},
      {"Fan", R"("Fan" names no adjustable)"},
      {" fan", R"(" fan" names no adjustable)"},
      {"tool_target", R"("tool_target" names no adjustable)"},
      {"tool_target\n1", R"("tool_target\n1" names no adjustable)"},
      {"", R"("" names no adjustable)"},
  };
  for (const auto& [text, detail] : cases) {
    SCOPED_TRACE(text);
    auto adjustable = Adjustable::from_str(text);
    ASSERT_FALSE(adjustable.has_value());
    EXPECT_EQ(adjustable.error().message(), "not an adjustable: " + detail);
  }
}

TEST(AdjustableTest, OrdersByKindThenToolNumber) {
  // Tool 2 stands before tool 10, which holds for numbers but would fail if the texts were
  // compared. The tools also stand between flowrate and bed_target, following the order of the
  // Kind enumerators.
  const std::vector<Adjustable> ascending = {
      Adjustable::feedrate(),     Adjustable::flowrate(),      Adjustable::tool_target(-1),
      Adjustable::tool_target(2), Adjustable::tool_target(10), Adjustable::bed_target(),
      Adjustable::fan(),
  };
  // Starts at 1 because each value is compared with the one before it; a failure prints the later
  // value of the pair.
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(ascending[i - 1], ascending[i]) << ascending[i].to_string();
  }
}

codec::Read<Adjustable> read_adjustable(codec::Source& source) { return Adjustable::read(source); }

TEST(AdjustableJsonTest, ReadsAStringOnly) {
  auto adjustable = codec::from_text(R"("tool_target:2")", &read_adjustable);
  ASSERT_TRUE(adjustable.has_value()) << adjustable.error().text();
  EXPECT_EQ(*adjustable, Adjustable::tool_target(2));
  EXPECT_EQ(codec::compact(adjustable->to_json()), R"("tool_target:2")");
  // A bare number is refused for its type before from_str sees anything, so the message is the
  // codec's and points at the start of the value.
  EXPECT_EQ(codec::from_text("2", &read_adjustable).error().text(),
            "invalid type: integer `2`, expected a string at line 1 column 1");
  // Here the string is read whole and then refused by from_str. Column 6 is the closing quote of
  // the six characters of "fanx" with its quotes.
  EXPECT_EQ(codec::from_text(R"("fanx")", &read_adjustable).error().text(),
            R"(not an adjustable: "fanx" names no adjustable at line 1 column 6)");
}

using Ranges = std::map<Adjustable, Range>;

// The value type of the map is deduced from the signature of Range::read, so no template argument
// is written.
codec::Read<Ranges> read_ranges(codec::Source& source) {
  return read_adjustable_map(source, &Range::read);
}

codec::Node write_ranges(const Ranges& ranges) {
  return write_adjustable_map(ranges, [](const Range& r) { return r.to_json(); });
}

// Compact text follows the map, by kind and then by tool number. Converted to a value, names sort
// by bytes: fan before feedrate, tool_target:10 before tool_target:2, and max before min inside
// each range.
TEST(AdjustableMapTest, WritesTextInMapOrderAndValuesInNameOrder) {
  const Ranges ranges = {
      {Adjustable::fan(), {0, 100}},
      {Adjustable::tool_target(10), {180, 260}},
      {Adjustable::tool_target(2), {180, 250}},
      {Adjustable::feedrate(), {50, 150}},
  };
  const codec::Node node = write_ranges(ranges);
  EXPECT_EQ(codec::compact(node),
            R"({"feedrate":{"min":50.0,"max":150.0},"tool_target:2":{"min":180.0,"max":250.0},)"
            R"("tool_target:10":{"min":180.0,"max":260.0},"fan":{"min":0.0,"max":100.0}})");
  EXPECT_EQ(
      codec::compact(codec::to_value(node)),
      R"({"fan":{"max":100.0,"min":0.0},"feedrate":{"max":150.0,"min":50.0},)"
      R"("tool_target:10":{"max":260.0,"min":180.0},"tool_target:2":{"max":250.0,"min":180.0}})");
}

TEST(AdjustableMapTest, ReadsEveryNameThroughTheParser) {
  // A range may be written as a pair or as an object with min and max. The first and last names
  // both parse to tool 1, so the last pair replaces the first and two entries remain.
  auto ranges = codec::from_text(
      R"({"tool_target:1":[1,2],"fan":{"min":0,"max":100},"tool_target:01":[3,4]})", &read_ranges);
  ASSERT_TRUE(ranges.has_value()) << ranges.error().text();
  EXPECT_EQ(*ranges, (Ranges{{Adjustable::tool_target(1), {3, 4}}, {Adjustable::fan(), {0, 100}}}));
}

// One bad name refuses the whole map, even though the fan entry before it is valid.
TEST(AdjustableMapTest, RefusesAName) {
  EXPECT_EQ(codec::from_text(R"({"fan":[0,100],"heater":[0,1]})", &read_ranges).error().message,
            R"(not an adjustable: "heater" names no adjustable)");
  // Reading the same text as a body also yields the path of the refused member, so the error can
  // be traced to its name.
  auto body = codec::from_body(R"({"fan":[0,100],"heater":[0,1]})", &read_ranges);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().path, codec::MemberPath{"heater"});
}

// A TOML document whose table `allowed` maps adjustables to ranges.
codec::Read<Ranges> read_toml_allowed(codec::Source& source) {
  static constexpr codec::Field kFields[] = {{"allowed"}};
  static constexpr codec::RecordShape kShape{"struct Safety", kFields};
  Ranges ranges;
  // The field index is ignored because the shape has a single field. The ranges are filled through
  // the captured reference and returned only if the record as a whole was read.
  auto done = source.record(kShape, [&](std::size_t, codec::Source& value) {
    return codec::assign(ranges, read_ranges(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return ranges;
}

TEST(AdjustableMapTest, ReadsATomlTable) {
  // The tool name is quoted because a bare TOML key may not contain a colon.
  auto ranges = codec::from_toml_text(
      "[allowed]\nfeedrate = { min = 50, max = 150 }\n\"tool_target:0\" = [180, 260]\n",
      &read_toml_allowed);
  ASSERT_TRUE(ranges.has_value()) << ranges.error().text();
  EXPECT_EQ(*ranges, (Ranges{{Adjustable::feedrate(), {50, 150}},
                             {Adjustable::tool_target(0), {180, 260}}}));
  auto refused = codec::from_toml_text("[allowed]\nheater = [0, 1]\n", &read_toml_allowed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, R"(not an adjustable: "heater" names no adjustable)");
  ASSERT_TRUE(refused.error().at.has_value());
  EXPECT_EQ(refused.error().at->line, 2u);
}

// Members appear in byte order here because a schema is a codec value, not in the order in which
// the code lists them.
TEST(AdjustableSchemaTest, MatchesThePublishedText) {
  EXPECT_EQ(codec::compact(Adjustable::schema()),
            R"({"description":"One thing an adjustment may change.",)"
            R"("pattern":"^(feedrate|flowrate|bed_target|fan|tool_target:-?[0-9]+)$",)"
            R"("title":"Adjustable","type":"string"})");
  // The reference is only a sample value schema; it must turn up unchanged under the pattern.
  EXPECT_EQ(
      codec::compact(adjustable_map_schema(codec::Value::object({{"$ref", "#/$defs/Range"}}))),
      R"({"additionalProperties":false,"patternProperties":)"
      R"({"^(feedrate|flowrate|bed_target|fan|tool_target:-?[0-9]+)$":)"
      R"({"$ref":"#/$defs/Range"}},"type":"object"})");
}

}  // namespace
}  // namespace halvora
