/*
 * Pins down the JSON form of an assessment, the cutting of its texts, the wording of each refusal
 * and the schema text. The reading tests go through `read_value`, which parses text and then
 * decodes it, so they cover both steps together. Messages and schemas are compared as exact
 * strings, so a change to a field name, a description or the order of the fields must be made here
 * as well.
 */
#include "halvora-supervisor-api/assessment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

// A syntax error and a decoding error come back through the same result, so a caller sees one
// error text whichever step failed.
codec::Read<AgentAssessment> read_value(std::string_view text) {
  auto value = codec::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return codec::from_value(*value, &AgentAssessment::read);
}

constexpr std::string_view kAnswer =
    R"({"summary":"Layer shift at 12 mm.","confidence":"medium","should_continue":false,)"
    R"("did":"Paused the print.","why":"The shift grows.","escalating":true})";

TEST(AgentAssessmentTest, ReadsBackWhatItWrites) {
  auto assessment = read_value(kAnswer);
  ASSERT_TRUE(assessment.has_value()) << assessment.error().text();
  EXPECT_EQ(*assessment, (AgentAssessment{"Layer shift at 12 mm.", Confidence::kMedium, false,
                                          "Paused the print.", "The shift grows.", true}));
  // `to_json` adds the fields in declaration order, but the expected text has them sorted by name:
  // going through `codec::Value` orders the keys. A new field therefore belongs at its
  // alphabetical place in this string.
  const codec::Value written = codec::to_value(assessment->to_json());
  EXPECT_EQ(
      codec::compact(written),
      R"({"confidence":"medium","did":"Paused the print.","escalating":true,)"
      R"("should_continue":false,"summary":"Layer shift at 12 mm.","why":"The shift grows."})");
  // The sorted value starts with `confidence` rather than `summary`, so this also shows that an
  // object is read by field name and not by position.
  auto reread = codec::from_value(written, &AgentAssessment::read);
  ASSERT_TRUE(reread.has_value()) << reread.error().text();
  EXPECT_EQ(*reread, *assessment);
}

// A text past the bound keeps its start and says that it was cut and how
// long it was, in characters: a character is never split, and a record
// never passes for the agent's whole text.
TEST(AgentAssessmentTest, ATextPastTheBoundIsCutAtACharacterAndSaysSo) {
  // The single placeholder takes the full character count. The 4 is written out and must match the
  // limit passed to `cut_assessment_text` in the loop below. `fmt::runtime` is needed where it is
  // used, because the format is not a compile-time constant.
  const std::string note = "\u2026[cut: the agent wrote {} characters, of which the first 4 are kept]";
  struct Case {
    std::string name;
    std::string text;
    std::string kept;  // the whole result
  };
  const std::vector<Case> cases = {
      {"within the bound", "abcd", "abcd"},
      {"one past", "abcde", "abcd" + fmt::format(fmt::runtime(note), 5)},
      {"characters of several bytes", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9" + fmt::format(fmt::runtime(note), 6)},
      {"a malformed byte counts as one", "ab\xff\xfe\xfd", "ab\xff\xfe" + fmt::format(fmt::runtime(note), 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_assessment_text(c.text, 4), c.kept);
  }
  // An assessment is cut in each of its texts, to the stated bound.
  const std::string long_text(kAssessmentTextMost + 1, 'x');
  // One character over the limit, the smallest length that is cut. All three texts are too long at
  // once, so a text left out of the loop in `bounded` would show up here.
  const AgentAssessment cut =
      bounded(AgentAssessment{long_text, Confidence::kHigh, false, long_text, long_text, true});
  for (const std::string* text : {&cut.summary, &cut.did, &cut.why}) {
    EXPECT_TRUE(text->starts_with(std::string(kAssessmentTextMost, 'x'))) << *text;
    EXPECT_TRUE(text->ends_with(fmt::format("[cut: the agent wrote {} characters, of which the first "
                                            "{} are kept]",
                                            kAssessmentTextMost + 1, kAssessmentTextMost)))
        << text->substr(kAssessmentTextMost);
  }
  // Short texts must come through unchanged, with no note added, and so must the fields that are
  // not texts.
  EXPECT_EQ(bounded(AgentAssessment{"short", Confidence::kHigh, false, "did", "why", true}),
            (AgentAssessment{"short", Confidence::kHigh, false, "did", "why", true}));
}

// The array form has no names, so each element is matched by its position in `kFields`. `{"high":
// null}` is the map spelling of a variant, with the name as its only key. Empty strings count as
// present: a text must be given, but it may say nothing.
TEST(AgentAssessmentTest, TakesEmptyTextsAndTheArrayForm) {
  auto assessment = read_value(R"(["", {"high": null}, true, "", "", false])");
  ASSERT_TRUE(assessment.has_value()) << assessment.error().text();
  EXPECT_EQ(*assessment, (AgentAssessment{"", Confidence::kHigh, true, "", "", false}));
}

// One input and the full error text it must produce.
struct Refused {
  std::string text;
  std::string message;
};

// When several fields are absent, the message names the first in `kFields` order:
// `{"escalating":false}` lacks five and reports `summary`. Variant names are case-sensitive, so
// "Medium" is refused. An array that is too short and one that is too long have different
// messages, here for 3 and 7 elements against the 6 expected.
TEST(AgentAssessmentTest, Refusals) {
  const std::vector<Refused> cases = {
      {R"({"summary":"s","confidence":"low","should_continue":true,"did":"d","why":"w",)"
       R"("escalating":false,"note":"n"})",
       "unknown field `note`, expected one of `summary`, `confidence`, `should_continue`, `did`, "
       "`why`, `escalating`"},
      {R"({"summary":"s","confidence":"low","should_continue":true,"did":"d","escalating":false})",
       "missing field `why`"},
      {R"({"escalating":false})", "missing field `summary`"},
      {R"({"summary":"s","confidence":"Medium","should_continue":true,"did":"d","why":"w",)"
       R"("escalating":false})",
       "unknown variant `Medium`, expected one of `low`, `medium`, `high`"},
      {R"({"summary":"s","confidence":"low","should_continue":"yes","did":"d","why":"w",)"
       R"("escalating":false})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"summary":1,"confidence":"low","should_continue":true,"did":"d","why":"w",)"
       R"("escalating":false})",
       "invalid type: integer `1`, expected a string"},
      {R"({"summary":"s","confidence":5,"should_continue":true,"did":"d","why":"w",)"
       R"("escalating":false})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"summary":"s","confidence":{"low":null,"high":null},"should_continue":true,)"
       R"("did":"d","why":"w","escalating":false})",
       "invalid value: map, expected map with a single key"},
      {R"("fine")", R"(invalid type: string "fine", expected struct AgentAssessment)"},
      {R"(["s","low",true])", "invalid length 3, expected struct AgentAssessment with 6 elements"},
      {R"(["s","low",true,"d","w",false,1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto assessment = read_value(c.text);
    // Must stop the test rather than just record a failure, since `error()` may not be called on a
    // result that holds a value.
    ASSERT_FALSE(assessment.has_value());
    EXPECT_EQ(assessment.error().text(), c.message);
  }
}

// The expected text has the `Confidence` definition once under `$defs`, and the property refers to
// it while carrying its own shorter description. Keys are sorted at every level, whereas
// `required` and `oneOf` are arrays and keep the order the schema code gives them.
TEST(AgentAssessmentSchemaTest, MatchesThePublishedText) {
  const codec::Value schema = schema_of<AgentAssessment>();
  EXPECT_EQ(
      codec::compact(schema),
      R"({"$defs":{"Confidence":{"description":"How sure the agent is.\n\nA closed vocabulary )"
      R"(rather than a number, because a number invites a\nprecision the agent does not have.",)"
      R"("oneOf":[{"const":"low","description":"Not sure.","type":"string"},)"
      R"({"const":"medium","description":"Fairly sure.","type":"string"},)"
      R"({"const":"high","description":"Sure.","type":"string"}]}},)"
      R"("$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
      R"("description":"The agent's written record of one supervision turn.\n\nThis is )"
      R"(deliberately not how the agent acts: acting is a\n`PrintAction` that policy rules on.",)"
      R"("properties":{"confidence":{"$ref":"#/$defs/Confidence","description":"How sure the )"
      R"(agent is."},"did":{"description":"What the agent did.","type":"string"},)"
      R"("escalating":{"description":"Whether the agent is escalating to a person.",)"
      R"("type":"boolean"},"should_continue":{"description":"Whether the print should carry )"
      R"(on.","type":"boolean"},"summary":{"description":"One line saying what is happening.",)"
      R"("type":"string"},"why":{"description":"Why it did it.","type":"string"}},)"
      R"("required":["summary","confidence","should_continue","did","why","escalating"],)"
      R"("title":"AgentAssessment","type":"object"})");
  // Sizes are of the decoded text, where each line break is one byte and not the two of its `\n`
  // escape. For `Confidence` that is 22 + 2 + 68 + 1 + 34 = 127.
  EXPECT_EQ(schema.find("description")->as_string().size(), 145u);
  EXPECT_EQ(schema.find("$defs")->find("Confidence")->find("description")->as_string().size(),
            127u);
}

TEST(AgentAssessmentSchemaTest, DocumentIsPrettyWithoutTheDialect) {
  const std::string document = assessment_schema_document();
  EXPECT_EQ(document.find("$schema"), std::string::npos);
  // `$defs` comes first because `$` sorts before letters. The line also fixes the indentation at
  // two spaces a level.
  EXPECT_TRUE(document.starts_with("{\n  \"$defs\": {\n    \"Confidence\": {\n"));
  auto read = codec::parse(document);
  ASSERT_TRUE(read.has_value());
  // Parsing the document back and comparing values shows that nothing but `$schema` was lost,
  // without spelling out the pretty layout a second time.
  codec::Value expected = schema_of<AgentAssessment>();
  expected.as_object().erase("$schema");
  EXPECT_EQ(*read, expected);
}

}  // namespace
}  // namespace halvora
