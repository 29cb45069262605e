/*
 * Pins how a job manifest is written and read by two routes: straight from text, and through a
 * parsed value. The routes share one reader but meet members in different orders and treat
 * repeated keys differently, so the tables hold a second expectation where the results part. The
 * last test covers what a refusal carries besides its message: a position for text, and the path
 * of the member for a request body.
 */
#include "halvora-core/records/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {
namespace {

// Parses the whole text first and only then reads the record, so a syntax error comes from `parse`
// and a wrong member from `JobManifest::read`; both end up in the same result type.
codec::Read<JobManifest> read_value(std::string_view text) {
  auto value = codec::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return codec::from_value(*value, &JobManifest::read);
}

std::string outcome(const codec::Read<JobManifest>& read) {
  if (read) return "ok: " + codec::compact(read->to_json());
  return read.error().message;
}

// The two orders differ most visibly in the tools. The record's map puts `tool_target:2` before
// `tool_target:10`, by number, and `fan` last; a value sorts the names as text, so `fan` leads and
// `tool_target:10` precedes `tool_target:2`, since `1` sorts before `2`.
TEST(JobManifestTest, WritesTextInDeclarationOrderAndValuesInNameOrder) {
  const JobManifest manifest{
      "benchy.gcode",
      "PLA",
      0.4,
      "0.2mm",
      {{Adjustable::fan(), {0, 100}},
       {Adjustable::tool_target(10), {180, 260}},
       {Adjustable::tool_target(2), {190, 250}},
       {Adjustable::feedrate(), {50, 150}}},
      {{"slicer", "PrusaSlicer"}, {"layers", "120"}},
  };
  const std::string text =
      R"({"file_name":"benchy.gcode","material":"PLA","nozzle_diameter_mm":0.4,)"
      R"("slicer_profile":"0.2mm","allowed":{"feedrate":{"min":50.0,"max":150.0},)"
      R"("tool_target:2":{"min":190.0,"max":250.0},"tool_target:10":{"min":180.0,"max":260.0},)"
      R"("fan":{"min":0.0,"max":100.0}},"metadata":{"layers":"120","slicer":"PrusaSlicer"}})";
  const std::string value =
      R"({"allowed":{"fan":{"max":100.0,"min":0.0},"feedrate":{"max":150.0,"min":50.0},)"
      R"("tool_target:10":{"max":260.0,"min":180.0},"tool_target:2":{"max":250.0,"min":190.0}},)"
      R"("file_name":"benchy.gcode","material":"PLA","metadata":{"layers":"120",)"
      R"("slicer":"PrusaSlicer"},"nozzle_diameter_mm":0.4,"slicer_profile":"0.2mm"})";
  EXPECT_EQ(codec::compact(manifest.to_json()), text);
  EXPECT_EQ(codec::compact(codec::to_value(manifest.to_json())), value);
  // Members are matched by name, so the text in either order must give back an equal manifest.
  EXPECT_EQ(codec::from_text(text, &JobManifest::read), manifest);
  EXPECT_EQ(read_value(value), manifest);
}

TEST(JobManifestTest, ReadsStrictlyAndHoldsWhatItReads) {
  const std::string kEmpty =
      R"({"file_name":"","material":"","nozzle_diameter_mm":0.0,"slicer_profile":"",)"
      R"("allowed":{},"metadata":{}})";
  const std::string kMembers =
      "expected one of `file_name`, `material`, `nozzle_diameter_mm`, `slicer_profile`, "
      "`allowed`, `metadata`";
  // A third column is filled only where the routes disagree. With `material` given twice, text is
  // refused at the second one, while the parsed value holds a single `material` and the reader
  // complains of the missing `file_name`. With a seventh array element, text sees trailing
  // characters where the value knows its length.
  const struct {
    std::string text;
    std::string from_text;
    std::string from_value = {};  // "" = as from text
  } cases[] = {
      {R"({"metadata":{},"allowed":{},"slicer_profile":"","nozzle_diameter_mm":0,)"
       R"("material":"","file_name":""})",
       "ok: " + kEmpty},
      {R"({"file_name":"a","material":"m","nozzle_diameter_mm":-1,"slicer_profile":"p",)"
       R"("allowed":{"fan":{"min":100,"max":0}},"metadata":{"k":"v","k":"w"}})",
       R"(ok: {"file_name":"a","material":"m","nozzle_diameter_mm":-1.0,"slicer_profile":"p",)"
       R"("allowed":{"fan":{"min":100.0,"max":0.0}},"metadata":{"k":"w"}})"},
      {R"({"file_name":"","material":"","nozzle_diameter_mm":"0.4"})",
       R"(invalid type: string "0.4", expected f64)"},
      {R"({"file_name":"","material":"","nozzle_diameter_mm":0,"slicer_profile":"",)"
       R"("allowed":{}})",
       "missing field `metadata`"},
      {R"({})", "missing field `file_name`"},
      {R"({"Material":""})", "unknown field `Material`, " + kMembers},
      {R"({"material":"a","material":"b"})", "duplicate field `material`",
       "missing field `file_name`"},
      // Document order from text, name order from a value.
      {R"({"file_name":1,"bogus":2})", "invalid type: integer `1`, expected a string",
       "unknown field `bogus`, " + kMembers},
      {R"({"allowed":{"heater":{"min":0,"max":1}}})",
       R"(not an adjustable: "heater" names no adjustable)"},
      {R"({"allowed":[]})", "invalid type: sequence, expected a map"},
      {R"({"metadata":{"layers":120}})", "invalid type: integer `120`, expected a string"},
      {R"({"metadata":"none"})", R"(invalid type: string "none", expected a map)"},
      {R"("benchy")", R"(invalid type: string "benchy", expected struct JobManifest)"},
      {R"(null)", "invalid type: null, expected struct JobManifest"},
      {R"(["a","m",0.4,"p",{},{}])",
       R"(ok: {"file_name":"a","material":"m","nozzle_diameter_mm":0.4,"slicer_profile":"p",)"
       R"("allowed":{},"metadata":{}})"},
      {R"(["a","m",0.4,"p",{}])", "invalid length 5, expected struct JobManifest with 6 elements"},
      {R"(["a","m",0.4,"p",{},{},7])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text takes both routes, and an empty third column means that the same outcome is
    // expected of the second.
    EXPECT_EQ(outcome(codec::from_text(c.text, &JobManifest::read)), c.from_text);
    EXPECT_EQ(outcome(read_value(c.text)), c.from_value.empty() ? c.from_text : c.from_value);
  }
}

TEST(JobManifestTest, TextRefusalsCarryThePositionAndBodiesThePath) {
  const std::string stored =
      R"({"file_name":"a","material":"m","nozzle_diameter_mm":0.4,"slicer_profile":"p",)"
      R"("allowed":{},"metadata":{}})";
  EXPECT_EQ(codec::from_text(stored + "\n x", &JobManifest::read).error().text(),
            "trailing characters at line 2 column 2");
  // The other five members are missing too, but the number under `layers` is met first, so the
  // error is about that member and its path leads from `metadata` to `layers`.
  auto body = codec::from_body(R"({"metadata":{"layers":1}})", &JobManifest::read);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().path, (codec::MemberPath{"metadata", "layers"}));
}

}  // namespace
}  // namespace halvora
