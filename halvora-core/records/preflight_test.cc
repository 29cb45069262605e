/*
 * Pins down the JSON of a preflight check and of its tool lines, in both directions, down to the
 * exact wording of each refusal. Small builders make the records. The write tests compare two
 * texts of each record, one in writing order and one with the members sorted by name, and the
 * round-trip test feeds both back in. `stored` parses a text and then reads the record from the
 * parsed value, and `outcome` flattens the result into one string, so accepted and refused inputs
 * can share a table.
 */
#include "halvora-core/records/preflight.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/record_testing.h"

namespace halvora {
namespace {

using namespace halvora::test_support;

// The two ids differ only in their last digit, so a print id written where the spool id belongs
// still changes the expected text.
constexpr std::string_view kPrint = "01900000-0000-7000-8000-000000000001";
constexpr std::string_view kSpool = "01900000-0000-7000-8000-000000000002";

// Dereferences the parse result without a check, so the text passed must be a valid RFC 3339
// instant.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// The inner braces pick the reason's variant and the outer ones pair it with its `since`; the
// print id in it is `kPrint`, which the expected texts repeat.
UnverifiedMark uncharged_mark() {
  return {{UnverifiedReason::UnchargedPrint{*PrintId::from_str(kPrint)}},
          at("2025-03-01T12:00:00Z")};
}

// Sets every optional member and one mark, so a writer or reader that drops a member fails the
// comparison. The fractions are exact in binary, and the whole number 10 shows that grams are
// written with a decimal point, as `10.0`.
PreflightTool full_line() {
  return {1,
          *SpoolId::from_str(kSpool),
          "Galaxy Black",
          120.5,
          10,
          80.25,
          {uncharged_mark()},
          PreflightVerdict::kUnverifiedSpool};
}

// The check's verdict is fixed at passed whatever lines are given, since the record does not
// derive it from them.
Preflight check(std::vector<PreflightTool> tools) {
  return {"cube.gcode", std::move(tools), PreflightVerdict::kPassed,
          at("2025-03-01T12:30:00.250Z")};
}

// Read as a stored event payload is: its text parsed, then read from the value.
template <class T>
codec::Read<T> stored(std::string_view text) {
  // A text that is not JSON at all ends up as the same kind of failed read as a refused member, so
  // callers handle one error path.
  auto value = codec::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return codec::from_value(*value, &T::read);
}

// A record that was read is written out again, so an expected text shows what reading normalized:
// `"required_g":12` comes back as `12.0`. The `ok: ` prefix keeps a success from matching a
// refusal. Only the bare message is compared, without the fuller `text()` of the error.
template <class T>
std::string outcome(const codec::Read<T>& read) {
  if (read) return "ok: " + text_of(*read);
  return read.error().message;
}

TEST(PreflightToolTest, WritesOnlyWhatIsPresent) {
  const std::string s(kSpool);
  const std::string p(kPrint);
  // Differs from the full line only in its marks, to show that an empty list drops the member
  // while the verdict stays `unverified_spool`; the writer does not tie the two together.
  PreflightTool no_marks = full_line();
  no_marks.marks.clear();
  // The infinite figure is present, so its member is written, as null; the figures that were never
  // set get no member at all.
  PreflightTool non_finite{3,  {}, {}, std::numeric_limits<double>::infinity(),
                           {}, {}, {}, PreflightVerdict::kNoAnalysis};
  // `text` holds the members in declaration order and `value` the same members sorted by name. The
  // sorting reaches nested objects too: within the mark's reason, `print_id` moves ahead of
  // `reason`.
  const struct {
    PreflightTool line;
    std::string text;
    std::string value;
  } cases[] = {
      {{0, {}, {}, {}, {}, {}, {}, PreflightVerdict::kUnchecked},
       R"({"tool":0,"verdict":"unchecked"})",
       R"({"tool":0,"verdict":"unchecked"})"},
      {full_line(),
       R"({"tool":1,"spool_id":")" + s +
           R"(","spool_name":"Galaxy Black","required_g":120.5,)"
           R"("buffer_g":10.0,"remaining_g":80.25,"marks":[{"reason":{"reason":"uncharged_print",)"
           R"("print_id":")" +
           p + R"("},"since":"2025-03-01T12:00:00Z"}],"verdict":"unverified_spool"})",
       R"({"buffer_g":10.0,"marks":[{"reason":{"print_id":")" + p +
           R"(","reason":)"
           R"("uncharged_print"},"since":"2025-03-01T12:00:00Z"}],"remaining_g":80.25,)"
           R"("required_g":120.5,"spool_id":")" +
           s +
           R"(","spool_name":"Galaxy Black","tool":1,)"
           R"("verdict":"unverified_spool"})"},
      {no_marks,
       R"({"tool":1,"spool_id":")" + s +
           R"(","spool_name":"Galaxy Black","required_g":120.5,)"
           R"("buffer_g":10.0,"remaining_g":80.25,"verdict":"unverified_spool"})",
       R"({"buffer_g":10.0,"remaining_g":80.25,"required_g":120.5,"spool_id":")" + s +
           R"(","spool_name":"Galaxy Black","tool":1,"verdict":"unverified_spool"})"},
      {non_finite, R"({"tool":3,"required_g":null,"verdict":"no_analysis"})",
       R"({"required_g":null,"tool":3,"verdict":"no_analysis"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(c.line), c.text);
    EXPECT_EQ(value_text_of(c.line), c.value);
  }
}

TEST(PreflightTest, WritesEveryMemberAndAnEmptyListOfLines) {
  // An empty `tools` is written as `[]`, unlike a line's empty `marks`, because reading a check
  // requires the member.
  EXPECT_EQ(text_of(check({})), R"({"file_name":"cube.gcode","tools":[],"verdict":"passed",)"
                                R"("checked_at":"2025-03-01T12:30:00.250Z"})");
  // A warned line under a passed check is written as it stands, which shows that writing does not
  // reconcile the two verdicts.
  EXPECT_EQ(value_text_of(check({{0, {}, {}, {}, {}, {}, {}, PreflightVerdict::kWarned}})),
            R"({"checked_at":"2025-03-01T12:30:00.250Z","file_name":"cube.gcode",)"
            R"("tools":[{"tool":0,"verdict":"warned"}],"verdict":"passed"})");
}

TEST(PreflightTest, ReadsBackAsStoredInAPayload) {
  // The values go to the edges on purpose: a negative tool, an empty file name, a negative buffer
  // and 1e300 grams are all kept, as reading sets no ranges. The empty spool name and the 0.0
  // grams must come back as present values, not as absent ones.
  const std::vector<Preflight> checks = {
      check({}),
      check({full_line(), {-2, {}, {}, {}, {}, {}, {}, PreflightVerdict::kOverridden}}),
      {"",
       {{0, {}, "", 0.0, -1.5, 1e300, {}, PreflightVerdict::kInsufficient}},
       PreflightVerdict::kUnchecked,
       at("2025-03-01T12:30:00Z")},
  };
  // Each record is read from both member orders, so reading must not depend on the order in which
  // a store keeps them.
  for (const auto& c : checks) {
    SCOPED_TRACE(text_of(c));
    EXPECT_EQ(stored<Preflight>(value_text_of(c)), c);
    EXPECT_EQ(stored<Preflight>(text_of(c)), c);
  }
  // A figure that is not finite comes back absent.
  PreflightTool line{3,  {}, {}, std::numeric_limits<double>::quiet_NaN(),
                     {}, {}, {}, PreflightVerdict::kNoAnalysis};
  // The text holds `"required_g":null`, so the record read back differs from the one written, and
  // a NaN would not equal itself anyway. Hence only the one member is compared.
  auto read = stored<PreflightTool>(value_text_of(line));
  // Stops the test here on a refusal, since the next check dereferences the result.
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->required_g, std::nullopt);
}

TEST(PreflightTest, EveryVerdictByNameAndAsAUnitObject) {
  // Lists every enumerator beside its stored name; a new verdict needs a row here and a place in
  // the refusal text `kVerdicts` below.
  const std::vector<std::pair<std::string, PreflightVerdict>> verdicts = {
      {"passed", PreflightVerdict::kPassed},
      {"unchecked", PreflightVerdict::kUnchecked},
      {"insufficient", PreflightVerdict::kInsufficient},
      {"unverified_spool", PreflightVerdict::kUnverifiedSpool},
      {"no_analysis", PreflightVerdict::kNoAnalysis},
      {"overridden", PreflightVerdict::kOverridden},
      {"warned", PreflightVerdict::kWarned},
  };
  for (const auto& [name, verdict] : verdicts) {
    EXPECT_EQ(codec::compact(to_json(verdict)), "\"" + name + "\"");
    // The verdict is read as a member of the smallest valid line, first as a bare string such as
    // `"warned"`, then as `{"warned":null}`.
    EXPECT_EQ(stored<PreflightTool>(R"({"tool":0,"verdict":")" + name + R"("})")->verdict, verdict);
    EXPECT_EQ(stored<PreflightTool>(R"({"tool":0,"verdict":{")" + name + R"(":null}})")->verdict,
              verdict);
  }
}

TEST(PreflightToolTest, ReadsAndRefusesInTheReadersWords) {
  // Both lists follow declaration order, not the alphabet, so reordering or adding a verdict or
  // member changes these messages.
  const std::string kVerdicts =
      "expected one of `passed`, `unchecked`, `insufficient`, `unverified_spool`, "
      "`no_analysis`, `overridden`, `warned`";
  const std::string kMembers =
      "expected one of `tool`, `spool_id`, `spool_name`, `required_g`, `buffer_g`, "
      "`remaining_g`, `marks`, `verdict`";
  // The shared result of several inputs: swapped members, an empty `marks`, explicit nulls and the
  // array form all read as the same line.
  const std::string bare = R"(ok: {"tool":0,"verdict":"passed"})";
  // A line may also be an array, by position in declaration order. Six elements are refused as
  // length 7: the missing `marks` at index 6 is let go as empty, and `verdict` at index 7 is the
  // first that must be there. `[0]` fails at once at index 1, since an optional member may be null
  // there but not left out. For `tool`, 9223372036854775808 is one past the largest 64-bit signed
  // integer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"verdict":"passed","tool":0})", bare},
      {R"({"tool":0,"marks":[],"verdict":"passed"})", bare},
      {R"({"tool":0,"spool_id":null,"spool_name":null,"required_g":null,"buffer_g":null,)"
       R"("remaining_g":null,"verdict":"passed"})",
       bare},
      {R"({"tool":0,"required_g":12,"verdict":"passed"})",
       R"(ok: {"tool":0,"required_g":12.0,"verdict":"passed"})"},
      {R"([0,null,null,null,null,null,[],"passed"])", bare},
      {R"({"tool":0,"verdict":"passed","bogus":1})", "unknown field `bogus`, " + kMembers},
      // Unknown members are met while the members are taken; missing ones after.
      {R"({"tool":0,"zzz":1})", "unknown field `zzz`, " + kMembers},
      {R"({"tool":0})", "missing field `verdict`"},
      {R"({})", "missing field `tool`"},
      // Of two faults, the member whose name comes first in byte order.
      {R"({"tool":"x","buffer_g":"y","verdict":"passed"})",
       R"(invalid type: string "y", expected f64)"},
      {R"({"tool":3.0,"verdict":"passed"})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"tool":9223372036854775808,"verdict":"passed"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"tool":0,"required_g":"12","verdict":"passed"})",
       R"(invalid type: string "12", expected f64)"},
      {R"({"tool":0,"spool_name":5,"verdict":"passed"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"tool":0,"marks":null,"verdict":"passed"})", "invalid type: null, expected a sequence"},
      {R"({"tool":0,"marks":[{"reason":{"reason":"tally_reset","file_name":"a","origin":"b"}}],)"
       R"("verdict":"passed"})",
       "missing field `since`"},
      {R"({"tool":0,"spool_id":"X","verdict":"passed"})",
       "SpoolId is not valid: expected the lowercase hyphenated spelling of 36 characters, "
       R"(found 1 characters in "X")"},
      {R"({"tool":0,"verdict":"Warned"})", "unknown variant `Warned`, " + kVerdicts},
      {R"({"tool":0,"verdict":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"tool":0,"verdict":{}})", "invalid value: map, expected map with a single key"},
      {R"({"tool":0,"verdict":{"warned":null,"passed":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"tool":0,"verdict":{"warned":1}})", "invalid type: integer `1`, expected unit"},
      {R"([0,null,null,null,null,null])",
       "invalid length 7, expected struct PreflightTool with 8 elements"},
      {R"([0])", "invalid length 1, expected struct PreflightTool with 8 elements"},
      {R"([0,null,null,null,null,null,[],"passed",1])",
       "invalid length 9, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct PreflightTool)"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(stored<PreflightTool>(text)), expected) << text;
  }
}

TEST(PreflightTest, ReadsAndRefusesInTheReadersWords) {
  const std::string kMembers = "expected one of `file_name`, `tools`, `verdict`, `checked_at`";
  // The array case gives its time as 13:00 at +01:00, which is the same instant as 12:00Z and is
  // written back in UTC.
  const std::string ok =
      R"(ok: {"file_name":"a","tools":[],"verdict":"passed","checked_at":"2025-03-01T12:00:00Z"})";
  // Missing members are reported in declaration order, so `{"file_name":"a"}` names `tools`
  // although `checked_at` sorts first. Members present are met in sorted order, so `by` is refused
  // as unknown before the bad `checked_at` is looked at. For `yesterday` the detail is taken from
  // `Timestamp` itself, so its wording is not fixed here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(["a",[],"passed","2025-03-01T13:00:00+01:00"])", ok},
      {R"(["a",[],"passed","2025-03-01T12:00:00Z",5])",
       "invalid length 5, expected fewer elements in array"},
      {R"(["a",[],"passed"])", "invalid length 3, expected struct Preflight with 4 elements"},
      {R"({"file_name":"a"})", "missing field `tools`"},
      {R"({"file_name":"a","tools":[],"verdict":"passed","checked_at":"x","by":1})",
       "unknown field `by`, " + kMembers},
      {R"({"file_name":5,"tools":[],"verdict":"passed","checked_at":"2025-03-01T12:00:00Z"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"file_name":"a","tools":{},"verdict":"passed","checked_at":"2025-03-01T12:00:00Z"})",
       "invalid type: map, expected a sequence"},
      {R"({"file_name":"a","tools":[5],"verdict":"passed","checked_at":"2025-03-01T12:00:00Z"})",
       "invalid type: integer `5`, expected struct PreflightTool"},
      {R"({"file_name":"a","tools":[],"verdict":"passed","checked_at":"yesterday"})",
       "not an RFC 3339 instant: " + Timestamp::from_str("yesterday").error().detail},
      {R"(5)", "invalid type: integer `5`, expected struct Preflight"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(stored<Preflight>(text)), expected) << text;
  }
}

}  // namespace
}  // namespace halvora
