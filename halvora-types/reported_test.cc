/*
 * Pins how ranges and reported figures are read, written and refused. Three small readers place
 * Range::read at the top of the input, inside a tagged record and under a TOML key, so the same
 * method is driven through different sources. Refusals are compared as whole strings, so rewording
 * one in the codec or in a shape's name fails here. The writing tests compare compact JSON, which
 * also fixes the key order.
 */
#include "halvora-types/reported.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "codec/toml.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

codec::Read<Range> read_range(codec::Source& source) { return Range::read(source); }

TEST(RangeTest, ReadsTheObjectInAnyOrderAndTheArray) {
  // Every spelling stands for the same pair: keys reversed, `5e1` and `150.0` as floats, and an
  // array taken by position.
  for (const char* text : {R"({"min":50,"max":150})", R"({"max":150.0,"min":5e1})", "[50,150]"}) {
    SCOPED_TRACE(text);
    auto range = codec::from_text(text, &read_range);
    ASSERT_TRUE(range.has_value()) << range.error().text();
    EXPECT_EQ(*range, (Range{50.0, 150.0}));
  }
}

// A reversed range is kept as given, not swapped or refused; its `contains` then holds for no
// value, since nothing is at least 10 and at most 5.
TEST(RangeTest, TakesBoundsInAnyOrderWithoutChecks) {
  auto range = codec::from_text(R"({"min":10,"max":5})", &read_range);
  ASSERT_TRUE(range.has_value()) << range.error().text();
  EXPECT_EQ(*range, (Range{10.0, 5.0}));
}

struct Refused {
  std::string text;
  std::string message;
};

TEST(RangeTest, RefusesFromJsonText) {
  // The column shows how far the text was read when the refusal came: 10 is the closing brace of
  // `{"min":50}`, 26 the end of the key `"step"`, with its value still unread. With both fields
  // absent, `min` is named, the first in the shape.
  const std::vector<Refused> cases = {
      {R"({"min":50})", "missing field `max` at line 1 column 10"},
      {"{}", "missing field `min` at line 1 column 2"},
      {R"({"min":50,"max":150,"step":1})",
       "unknown field `step`, expected `min` or `max` at line 1 column 26"},
      {R"({"min":50,"min":60,"max":150})", "duplicate field `min` at line 1 column 15"},
      {R"({"min":"50","max":150})",
       R"(invalid type: string "50", expected f64 at line 1 column 11)"},
      {R"({"min":null,"max":150})", "invalid type: null, expected f64 at line 1 column 11"},
      {"[50]", "invalid length 1, expected struct Range with 2 elements at line 1 column 4"},
      {"[50,150,200]", "trailing characters at line 1 column 9"},
      {"50", "invalid type: integer `50`, expected struct Range at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto range = codec::from_text(c.text, &read_range);
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error().text(), c.message);
  }
}

TEST(RangeTest, RefusesFromAParsedValue) {
  // A parsed value has no positions, so these messages end without line and column. The array of
  // three is now refused by its length; from text the same array stops at its third element as
  // trailing characters.
  const std::vector<Refused> cases = {
      {"[50,150,200]", "invalid length 3, expected fewer elements in array"},
      {R"({"min":true,"max":1})", "invalid type: boolean `true`, expected f64"},
      {R"("x")", R"(invalid type: string "x", expected struct Range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = codec::parse(c.text);
    ASSERT_TRUE(value.has_value());
    auto range = codec::from_value(*value, &read_range);
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error().text(), c.message);
  }
}

// A record tagged inside whose one variant holds a range, so the range is
// read from buffered content.
codec::Read<Range> read_tagged_window(codec::Source& source) {
  static constexpr codec::Field kFields[] = {{"range"}};
  // `static` is required: kVariants is constexpr and holds this shape's address, which is a
  // constant only for an object of static storage.
  static constexpr codec::RecordShape kWindow{"struct variant Shape::Window", kFields};
  static constexpr codec::Variant kVariants[] = {{"window", codec::VariantForm::kStruct, &kWindow}};
  static constexpr codec::TaggedShape kShape{"kind", "internally tagged enum Shape", kVariants};
  Range range;
  // One variant with one field leaves nothing to tell apart, so both indexes are ignored.
  auto chosen = source.tagged(kShape, [&](std::size_t, std::size_t, codec::Source& value) {
    return codec::assign(range, Range::read(value));
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return range;
}

TEST(RangeTest, ReadsFromBufferedContent) {
  // The range stands before the tag, so it has to be kept until `kind` says which variant reads
  // it.
  auto range =
      codec::from_text(R"({"range":{"max":2,"min":1},"kind":"window"})", &read_tagged_window);
  ASSERT_TRUE(range.has_value()) << range.error().text();
  EXPECT_EQ(*range, (Range{1, 2}));
  // Three elements get a wording of their own here, unlike the trailing characters reported for
  // plain text.
  EXPECT_EQ(
      codec::from_text(R"({"kind":"window","range":[1,2,3]})", &read_tagged_window).error().message,
      "invalid length 3, expected 2 elements in sequence");
}

// A TOML document whose one key `r` holds a range.
codec::Read<Range> read_toml_document(codec::Source& source) {
  static constexpr codec::Field kFields[] = {{"r"}};
  static constexpr codec::RecordShape kShape{"struct Document", kFields};
  Range range;
  auto done = source.record(kShape, [&](std::size_t, codec::Source& value) {
    return codec::assign(range, Range::read(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return range;
}

TEST(RangeTomlTest, ReadsTablesAndArrays) {
  // An inline table, a table header with its keys reversed and an array all give a range; TOML
  // integers are taken as floats.
  const std::vector<std::pair<std::string, Range>> cases = {
      {"r = { min = 50, max = 150.5 }", {50.0, 150.5}},
      {"[r]\nmax = 150\nmin = 50", {50.0, 150.0}},
      {"r = [50, 150]", {50.0, 150.0}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto range = codec::from_toml_text(text, &read_toml_document);
    ASSERT_TRUE(range.has_value()) << range.error().text();
    EXPECT_EQ(*range, expected);
  }
}

TEST(RangeTomlTest, TakesNonFiniteBounds) {
  auto range = codec::from_toml_text("r = { min = nan, max = inf }", &read_toml_document);
  ASSERT_TRUE(range.has_value()) << range.error().text();
  // NaN equals nothing, itself included, so comparing whole ranges would fail here.
  EXPECT_TRUE(std::isnan(range->min));
  EXPECT_EQ(range->max, std::numeric_limits<double>::infinity());
}

TEST(RangeTomlTest, RefusesOtherValuesAsInvalidTypes) {
  const std::vector<Refused> cases = {
      {"r = 5", "invalid type: integer `5`, expected struct Range"},
      {"r = \"x\"", R"(invalid type: string "x", expected struct Range)"},
      {"r = 1979-05-27T07:32:00Z", "invalid type: map, expected struct Range"},
      {"r = { min = 1 }", "missing field `max`"},
      {"r = [1]", "invalid length 1, expected struct Range with 2 elements"},
      // As JSON refuses it, not cut to its first two.
      {"r = [0, 100, 5]", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto range = codec::from_toml_text(c.text, &read_toml_document);
    ASSERT_FALSE(range.has_value());
    EXPECT_EQ(range.error().message, c.message);
    // Each text begins with `r = `, four columns, so the value starts at column 5. The position is
    // that of the whole range even when the fault is in one field or element.
    EXPECT_EQ(range.error().at, (codec::Position{1, 5}));
  }
}

TEST(RangeTest, WritesMinThenMax) {
  // Bounds go out in field order, not sorted, and a whole double keeps its `.0`.
  EXPECT_EQ(codec::compact((Range{150, 50}).to_json()), R"({"min":150.0,"max":50.0})");
  EXPECT_TRUE((Range{50, 150}).contains(50));
  EXPECT_TRUE((Range{50, 150}).contains(150));
  EXPECT_FALSE((Range{50, 150}).contains(150.5));
}

TEST(RangeSchemaTest, MatchesThePublishedText) {
  // Object keys come out sorted, whatever order Range::schema lists them in, while the `required`
  // array keeps its order. `$schema` and `title` are not set by Range::schema; they come with
  // schema_of.
  EXPECT_EQ(codec::compact(schema_of<Range>()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("additionalProperties":false,"description":"An inclusive pair of 64-bit floats.",)"
            R"("properties":{"max":{"description":"The highest value the range admits, )"
            R"(inclusive.","format":"double","type":"number"},"min":{"description":"The lowest )"
            R"(value the range admits, inclusive.","format":"double","type":"number"}},)"
            R"("required":["min","max"],"title":"Range","type":"object"})");
}

TEST(ReportedTest, WritesValueThenFlag) {
  auto written = (Reported{21.5, false}).to_json();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(codec::compact(*written), R"({"value":21.5,"out_of_range":false})");
  EXPECT_EQ(codec::compact(*(Reported{300, true}).to_json()),
            R"({"value":300.0,"out_of_range":true})");
}

TEST(ReportedTest, RefusesToWriteANonFiniteValue) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, spelled] : cases) {
    auto written = (Reported{value, false}).to_json();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "a non-finite reported value (" + spelled +
                  ") has no JSON number spelling, and emitting it as `null` would parse back as a "
                  "field the source did not report");
  }
}

}  // namespace
}  // namespace halvora
