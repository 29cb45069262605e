/*
 * Pins down schema compilation, the search for a JSON value in agent output, the combined check
 * and the exact wording of the retry prompt. Most tests are tables whose expected values are
 * written as JSON text and parsed by the helpers, so comparisons are made between values and not
 * between spellings. Messages are compared in full, which means that a change of wording in the
 * reader or the validator shows up here as well.
 */
#include "tessary-core/domain/structured.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/source.h"

namespace tessary {
namespace {

using codec::Value;

Value json(std::string_view text) {
  // Text that does not parse fails the test but still returns a default value, so the remaining
  // cases of a table run.
  auto value = codec::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Value();
}

std::optional<Value> maybe_json(std::optional<std::string_view> text) {
  // Keeps "nothing found" apart from a JSON value, so a table can expect either.
  if (!text) return std::nullopt;
  return json(*text);
}

Schema compiled(std::string_view text) {
  auto schema = Schema::compile(text);
  // The streamed `schema.error()` is evaluated only when the expectation fails, which is the one
  // case where an error exists.
  EXPECT_TRUE(schema.has_value()) << text << ": " << schema.error();
  return std::move(*schema);
}

TEST(SchemaCompile, WritesTheDocumentBackCompactly) {
  const Schema schema = compiled(R"({ "type" : "object",
    "required": ["b"], "properties": {"b": {"type": "string", "description": "caf\u00e9 \"x\""}} })");
  EXPECT_EQ(
      schema.text(),
      R"({"properties":{"b":{"description":"café \"x\"","type":"string"}},"required":["b"],"type":"object"})");
  EXPECT_EQ(schema.document(), json(schema.text()));
}

TEST(SchemaCompile, RefusesWithTheReadersMessage) {
  // The first two texts fail in the JSON reader; in `{"type": }` the closing brace, where a value
  // was expected, is column 10. The other three are valid JSON and are refused when the validator
  // is compiled: an unknown `$schema`, a type name the meta-schema does not allow, and a pattern
  // with lookbehind.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type": })", "schema is not valid JSON: expected value at line 1 column 10"},
      {"", "schema is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"$schema": "http://example.com/my-schema"})",
       R"(not a valid JSON Schema: $schema "http://example.com/my-schema" names no known draft or meta-schema)"},
      {R"({"type": "text"})",
       "not a valid JSON Schema: the schema does not satisfy the draft 2020-12 meta-schema: "
       "#/type: \"text\" is not valid against any of the schemas in anyOf "
       "(schema #/allOf/3/$ref/properties/type/anyOf)"},
      {R"({"pattern": "(?<=a)b"})",
       R"(not a valid JSON Schema: the pattern "(?<=a)b" cannot be compiled: invalid perl operator: (?<)"},
  };
  for (const auto& [text, message] : cases) {
    const auto schema = Schema::compile(text);
    // An ASSERT, because `error()` may be read only when there is no value.
    ASSERT_FALSE(schema.has_value()) << text;
    EXPECT_EQ(schema.error(), message);
  }
}

TEST(SchemaCompile, TakesTheDraftFromSchema) {
  // A boolean schema has no place for `$schema` and gets the default draft. The draft-07 address
  // ends in `#` and the draft-04 one does not, and both are recognised.
  const std::pair<std::string_view, jsonschema::Draft> cases[] = {
      {R"({"type": "object"})", jsonschema::Draft::k2020_12},
      {"true", jsonschema::Draft::k2020_12},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#"})", jsonschema::Draft::k7},
      {R"({"$schema": "http://json-schema.org/draft-04/schema"})", jsonschema::Draft::k4},
      {R"({"$schema": "https://json-schema.org/draft/2019-09/schema"})",
       jsonschema::Draft::k2019_09},
  };
  for (const auto& [text, draft] : cases) {
    EXPECT_EQ(compiled(text).validator().draft(), draft) << text;
  }
}

struct Extraction {
  std::string_view text;
  std::optional<std::string_view> value;  // as JSON; none when nothing is found
};

TEST(ExtractJson, FindsTheValueOfAResponse) {
  // A scalar counts when it is the whole text, as in `42`, but not inside prose. The no-break
  // space and the ideographic space are trimmed like ASCII ones. An unclosed fence, a fence
  // without a line feed and a block without a value all fall back to the first bracket of the
  // text. In the last case that bracket opens `{not json}`, so the later object is not reached.
  const Extraction cases[] = {
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
      {"42", "42"},
      {R"( "done" )", R"("done")"},
      {"\u00a0{\"a\": 1}\u3000", R"({"a": 1})"},
      {"The answer is 42.", std::nullopt},
      {"Here it is:\n```json\n{\"a\": 1}\n```\nAnything else?", R"({"a": 1})"},
      {"Here it is:\n```\n{\"a\": 1}\n```\nAnything else?", R"({"a": 1})"},
      {"```\nresult: {\"a\": 1}\n```", R"({"a": 1})"},
      {"Start ```json\n{\"a\": 1} and no closing fence", R"({"a": 1})"},
      {"```json {\"a\": 1}```", R"({"a": 1})"},
      {"{\"a\": 1} then ```\nno value here\n```", R"({"a": 1})"},
      {"[1] and then {\"a\": 2}", "[1]"},
      {"{not json} but {\"a\": 1}", std::nullopt},
  };
  for (const Extraction& c : cases) EXPECT_EQ(extract_json(c.text), maybe_json(c.value)) << c.text;
}

TEST(FirstJsonValue, ReadsOneValueAtTheFirstBracket) {
  // Reading stops where the first value closes, so surplus braces are ignored. A broken first
  // value gives none even though `{"b": 2}` follows, and the scalar in front of a bracket is
  // skipped.
  const Extraction cases[] = {
      {"no brackets at all", std::nullopt},      {"see [1, 2] here", "[1, 2]"},
      {R"({"a": 1}}} trailing)", R"({"a": 1})"}, {R"({"a": [1, } {"b": 2})", std::nullopt},
      {"42 {\"a\": 1}", R"({"a": 1})"},
  };
  for (const Extraction& c : cases)
    EXPECT_EQ(first_json_value(c.text), maybe_json(c.value)) << c.text;
}

TEST(ExtractValue, PrefersTheToolsOwnStructuredOutput) {
  struct Case {
    bool native;
    std::string_view raw_output;
    std::optional<std::string_view> value;
  };
  const std::string_view response = R"({"from": "response"})";
  // Any non-null member is taken, even a plain string. Two JSON lines are not one value and an
  // array has no members, so both fall back to the response. Without `native` the raw output is
  // not consulted.
  const Case cases[] = {
      {true, R"(  {"result": "x", "structured_output": {"from": "tool"}}  )",
       R"({"from": "tool"})"},
      {true, R"({"structured_output": "text"})", R"("text")"},
      {true, R"({"structured_output": null})", response},
      {true, R"({"result": "x"})", response},
      {true, "{\"structured_output\": {\"a\": 1}}\n{\"type\": \"result\"}", response},
      {true, R"(["structured_output"])", response},
      {false, R"({"structured_output": {"from": "tool"}})", response},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_value(c.native, response, c.raw_output), maybe_json(c.value)) << c.raw_output;
  }
}

TEST(Check, ReportsEveryViolationAndKeepsTheValue) {
  const Schema schema = compiled(R"({"type": "object", "required": ["verdict"],
    "properties": {"confidence": {"type": "number", "maximum": 1}, "notes": {"type": "string"}}})");
  const Check found = check(schema, false, R"({"confidence": 2, "notes": 3})", "");
  // The order is the validator's: the two property errors come before the missing required member.
  // The offending value is still returned.
  EXPECT_EQ(
      found.errors,
      (std::vector<std::string>{
          "#/confidence: 2 is greater than the maximum 1 (schema #/properties/confidence/maximum)",
          R"(#/notes: 3 is not of type "string" (schema #/properties/notes/type))",
          R"(#: the required property "verdict" is missing (schema #/required))",
      }));
  EXPECT_EQ(found.value, json(R"({"confidence": 2, "notes": 3})"));

  const Check good = check(schema, false, "```json\n{\"verdict\": \"ok\"}\n```", "");
  EXPECT_TRUE(good.errors.empty());
  EXPECT_EQ(good.value, json(R"({"verdict": "ok"})"));
}

TEST(Check, ReportsAResponseWithoutAValue) {
  // The empty schema accepts any value, so the error can come only from extraction. `native` is
  // true with unreadable raw output, which makes both routes fail.
  const Schema schema = compiled("{}");
  for (std::string_view response : {"", "   ", "I could not do it.", "{broken"}) {
    const Check found = check(schema, true, response, "not json");
    EXPECT_EQ(found.errors, std::vector<std::string>{std::string(kNoJsonValue)}) << response;
    EXPECT_EQ(found.value, std::nullopt);
  }
}

// Runs of blanks, line feeds and tabs shrink to one space and the ends are trimmed. An empty
// response leaves two spaces before the dashes, and an empty error list is worded as a missing
// value.
TEST(RetryInstruction, QuotesTheResponseOnOneLine) {
  const std::vector<std::string> errors{"#: first", "#/a: second"};
  EXPECT_EQ(
      retry_instruction(R"({"type":"object"})", "  Here is\n\n my   answer:\t{\"a\": 1}\n", errors),
      "Your previous response did not conform to the required JSON Schema. Previous response: "
      "Here is my answer: {\"a\": 1} -- Validation errors: #: first; #/a: second. Respond again "
      "with ONLY a single JSON value that strictly conforms to this JSON Schema (no prose, no code "
      "fences): {\"type\":\"object\"}");
  EXPECT_EQ(
      retry_instruction("{}", "", {}),
      "Your previous response did not conform to the required JSON Schema. Previous response:  "
      "-- Validation errors: (no JSON value could be extracted from the response). Respond again "
      "with ONLY a single JSON value that strictly conforms to this JSON Schema (no prose, no code "
      "fences): {}");
}

}  // namespace
}  // namespace tessary
