/*
 * Exercises the validator from the outside: schemas and instances are written as JSON text,
 * compiled, and the outcome is compared with exact error texts, refusals or verdicts. Small
 * helpers parse the text, compile schemas that must be accepted and render errors to strings,
 * while tests of refusals call the compile step directly. Many tests walk a table of cases in one
 * loop, so an expected text pins wording, location and order together. The later tests aim at
 * evaluation limits: self-reference, depth, and schemas whose references multiply the ways to one
 * place.
 */
#include "jsonschema/validator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "codec/source.h"

namespace jsonschema {
namespace {

using codec::Value;

// Uses EXPECT because gtest's ASSERT macros return from the function and so need a void one. Text
// that does not parse fails the test, yet the caller still gets a default Value and runs on.
Value json(std::string_view text) {
  auto value = codec::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Value();
}

// For schemas that must compile. By default it passes no registry and draft 2020-12 as the
// fallback.
Validator compiled(std::string_view schema, const Options& options = {}) {
  auto validator = Validator::compile(json(schema), options);
  // gtest evaluates the streamed operands only when the expectation fails, so error() is not
  // called on a result that holds a validator.
  EXPECT_TRUE(validator.has_value()) << schema << ": " << validator.error();
  return std::move(*validator);
}

// Rendering through Error::text() lets one vector comparison check instance location, message,
// schema location and the order of the errors at once.
std::vector<std::string> texts(const std::vector<Error>& errors) {
  std::vector<std::string> out;
  for (const Error& e : errors) out.push_back(e.text());
  return out;
}

// A value nested `depth` levels deep in one-element arrays.
Value nested_arrays(int depth) {
  // The innermost array is empty and `depth` more are wrapped around it, so a depth of 100 gives
  // 101 arrays in all.
  Value v = Value::array({});
  for (int i = 0; i < depth; ++i) {
    // The value built so far is moved into the new array, so no pass copies the whole nest.
    Value::Array outer;
    outer.push_back(std::move(v));
    v = Value(std::move(outer));
  }
  return v;
}

// `levels` definitions, each applying `keyword` to two references to the
// next, the last being `leaf`: 2^levels ways down to the leaf.
std::string chained(std::string_view keyword, int levels, std::string_view leaf) {
  // With two levels, l0 refers twice to l1 and l1 twice to l2, the leaf, which is thus reached in
  // 4 ways. The text grows only linearly with the levels while the ways double at each.
  std::string defs;
  for (int i = 0; i < levels; ++i) {
    // Doubled braces are fmt's escape for literal ones. Each definition ends in a comma, which is
    // valid JSON only because the leaf definition follows them all.
    defs += fmt::format(R"("l{}": {{"{}": [{{"$ref": "#/$defs/l{}"}}, {{"$ref": "#/$defs/l{}"}}]}},)",
                        i, keyword, i + 1, i + 1);
  }
  // Entering through a root `$ref` puts `/$ref` at the front of schema locations below it, as in
  // `#/$ref/anyOf`. The text must keep starting with its opening brace, since another test inserts
  // a member right after it.
  return fmt::format(R"({{"$defs": {{{} "l{}": {}}}, "$ref": "#/$defs/l0"}})", defs, levels, leaf);
}

// Stops before the limit itself, so callers compare with starts_with and the tests do not depend
// on that number.
constexpr std::string_view kTooCostly = "the schema is too costly: evaluating it takes more than ";

// Named properties and the instance's members are paired by one walk in name
// order: names that sort apart at their first byte, share a prefix, or differ
// in case or beyond ASCII are each told apart.
TEST(Validate, PairsPropertiesWithMembersByName) {
  const Validator v = compiled(R"({
    "properties": {"A": {"type": "integer"}, "ab": {"type": "integer"}, "abc": {"type": "integer"},
                   "b": {"type": "integer"}, "é": {"type": "integer"}},
    "patternProperties": {"^x": {"type": "string"}},
    "additionalProperties": false
  })");
  // Members are written out of order on purpose, as the errors must come out sorted. "a" and "B"
  // differ from the properties "A" and "b" only in case, and "abcd" only extends "abc", so all
  // three count as additional. "x1" and "xy" match `^x` and are therefore not additional, and "ab"
  // is valid and leaves no error.
  EXPECT_EQ(texts(v.validate(json(R"({"é": "1", "abc": "2", "a": 3, "B": 4, "x1": "s",
                                      "ab": 5, "A": "6", "abcd": 7, "xy": 8})"))),
            (std::vector<std::string>{
                // The keywords in name order, each over the members in name order.
                "#/B: 4 is not allowed (schema #/additionalProperties)",
                "#/a: 3 is not allowed (schema #/additionalProperties)",
                "#/abcd: 7 is not allowed (schema #/additionalProperties)",
                R"(#/xy: 8 is not of type "string" (schema #/patternProperties/^x/type))",
                R"(#/A: "6" is not of type "integer" (schema #/properties/A/type))",
                R"(#/abc: "2" is not of type "integer" (schema #/properties/abc/type))",
                R"(#/é: "1" is not of type "integer" (schema #/properties/é/type))",
            }));
  EXPECT_TRUE(v.is_valid(json(R"({"ab": 1, "x": "y", "b": 2})")));
  // "aa" sorts between the properties "A" and "ab", and "c" below between "b" and "é": an
  // unmatched member must be noticed in the middle of the walk too.
  EXPECT_FALSE(v.is_valid(json(R"({"ab": 1, "aa": 2})")));
  EXPECT_FALSE(v.is_valid(json(R"({"ab": 1, "c": 2})")));
}

// Keywords report in name order, not as written: additionalProperties, properties, required. The
// same holds further down, where items comes before uniqueItems. The missing "id" is reported at
// the object itself, since an absent member has no location of its own.
TEST(Validate, ReportsEveryErrorWithItsLocations) {
  const Validator v = compiled(R"({
    "type": "object",
    "properties": {
      "name": {"type": "string", "minLength": 2},
      "tags": {"type": "array", "items": {"type": "string"}, "uniqueItems": true},
      "id": {"type": "integer"}
    },
    "required": ["name", "id"],
    "additionalProperties": false
  })");
  const auto errors = v.validate(json(R"({"name": "x", "tags": ["a", 1, "a"], "extra": true})"));
  EXPECT_EQ(
      texts(errors),
      (std::vector<std::string>{
          R"(#/extra: true is not allowed (schema #/additionalProperties))",
          R"(#/name: "x" is shorter than 2 characters (schema #/properties/name/minLength))",
          R"(#/tags/1: 1 is not of type "string" (schema #/properties/tags/items/type))",
          R"(#/tags: the array's items 0 and 2 are equal (schema #/properties/tags/uniqueItems))",
          R"(#: the required property "id" is missing (schema #/required))",
      }));
  // The comparison above does not stop the test when it fails, so this guards the indexing below.
  ASSERT_FALSE(errors.empty());
  // The fields hold bare JSON Pointers; the leading "#" is added by text().
  EXPECT_EQ(errors[0].instance_location, "/extra");
  EXPECT_EQ(errors[0].schema_location, "/additionalProperties");
  EXPECT_FALSE(v.is_valid(json(R"({"name": "x"})")));
  EXPECT_TRUE(v.is_valid(json(R"({"name": "xy", "id": 1})")));
}

TEST(Validate, NamesEachKeywordInItsMessage) {
  struct Case {
    std::string_view schema;
    std::string_view instance;
    std::string_view error;
  };
  // Each instance breaks exactly one keyword. Some locations are easy to get wrong: an excess over
  // maxContains is reported at contains, a bad property name at the object holding it, and a
  // failure behind a `$ref` at the path through the reference rather than under `$defs`. A schema
  // that is just `false` has the empty pointer, shown as "#".
  const Case cases[] = {
      {R"({"type": ["string", "null"]})", "1",
       R"(#: 1 is not of type "string" or "null" (schema #/type))"},
      {R"({"enum": [1, "a"]})", "2", R"(#: 2 is not one of [1,"a"] (schema #/enum))"},
      {R"({"const": {"a": 1}})", "{}",
       R"(#: {} is not equal to the constant {"a":1} (schema #/const))"},
      {R"({"multipleOf": 3})", "7", "#: 7 is not a multiple of 3 (schema #/multipleOf)"},
      {R"({"maximum": 3})", "3.5", "#: 3.5 is greater than the maximum 3 (schema #/maximum)"},
      {R"({"exclusiveMinimum": 3})", "3",
       "#: 3 is not greater than the exclusive minimum 3 (schema #/exclusiveMinimum)"},
      {R"({"pattern": "^a"})", R"("ba")",
       R"(#: "ba" does not match the pattern "^a" (schema #/pattern))"},
      {R"({"maxItems": 1})", "[1, 2]", "#: the array has 2 items, more than 1 (schema #/maxItems)"},
      {R"({"minProperties": 1})", "{}",
       "#: the object has 0 properties, fewer than 1 (schema #/minProperties)"},
      {R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})",
       R"(#: the property "b" is required when "a" is present (schema #/dependentRequired))"},
      {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "1",
       "#: 1 is not valid against any of the schemas in anyOf (schema #/anyOf)"},
      {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1",
       "#: 1 is valid against more than one of the schemas in oneOf (0 and 1) (schema #/oneOf)"},
      {R"({"not": {"type": "integer"}})", "1",
       "#: 1 must not be valid against the schema in not (schema #/not)"},
      {R"({"contains": {"type": "string"}})", "[1]",
       "#: the array contains no item valid against contains (schema #/contains)"},
      {R"({"contains": {"type": "string"}, "maxContains": 1})", R"(["a", "b"])",
       "#: the array contains 2 items valid against contains, more than maxContains 1 "
       "(schema #/contains)"},
      {R"({"prefixItems": [true], "unevaluatedItems": false})", "[1, 2]",
       "#/1: 2 is not allowed (schema #/unevaluatedItems)"},
      {R"({"$defs": {"n": {"type": "integer"}}, "properties": {"a": {"$ref": "#/$defs/n"}}})",
       R"({"a": "x"})", R"(#/a: "x" is not of type "integer" (schema #/properties/a/$ref/type))"},
      {R"({"propertyNames": {"maxLength": 2}})", R"({"abc": 1})",
       R"(#: "abc" is longer than 2 characters (schema #/propertyNames/maxLength))"},
      {"false", "null", "#: null is not allowed (schema #)"},
  };
  for (const Case& c : cases) {
    // Comparing with a one-element vector also fails when a case yields extra errors.
    EXPECT_EQ(texts(compiled(c.schema).validate(json(c.instance))),
              std::vector<std::string>{std::string(c.error)})
        << c.schema;
  }
}

TEST(Validate, UniqueItemsReportsTheFirstEqualPairInOrder) {
  struct Case {
    std::string_view instance;
    std::string_view error;  // empty when the items are unique
  };
  // Equality is that of JSON values: 1 equals 1.0, and member order in objects is irrelevant, but
  // 1, "1" and true all differ. In the case with five items, 0 and 3 are reported although the
  // equal pair 1 and 2 is complete earlier in the array.
  const Case cases[] = {
      {"[]", ""},
      {R"([1, "1", true, null, [1], {"a": 1}])", ""},
      {"[1, 2, 1.0]", "the array's items 0 and 2 are equal"},
      // The earliest item with a later equal wins, then its nearest equal.
      {R"([3, "b", "b", 3, 3])", "the array's items 0 and 3 are equal"},
      {R"([{"a": 1, "b": [2]}, {"b": [2.0], "a": 1}])", "the array's items 0 and 1 are equal"},
      {R"([{"a": 1}, {"a": 1, "b": 2}, [1, 2], [1], [1, 2.5]])", ""},
      {"[false, 0, true, 1]", ""},
      // 2^53 and 2^53 + 1 differ, though a double holds only the first.
      {"[9007199254740993, 9007199254740992.0]", ""},
      {"[9007199254740992, 9007199254740992.0]", "the array's items 0 and 1 are equal"},
  };
  const Validator v = compiled(R"({"uniqueItems": true})");
  for (const Case& c : cases) {
    const auto errors = v.validate(json(c.instance));
    if (c.error.empty()) {
      // front() is reached only when the expectation fails, which means there is at least one
      // error.
      EXPECT_TRUE(errors.empty()) << c.instance << ": " << texts(errors).front();
      continue;
    }
    // A wrong count ends the whole test, not just this case, because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u) << c.instance;
    EXPECT_EQ(errors[0].message, c.error) << c.instance;
  }
}

TEST(Compile, RefusesWhatCannotBeCompiled) {
  struct Case {
    std::string_view schema;
    std::string_view refusal;
  };
  // The cases fail at different stages: choosing the draft, checking against the meta-schema,
  // resolving references and compiling patterns. An empty `required` is refused under draft 4,
  // whose meta-schema demands at least one item. The raw strings with an `x` delimiter allow a
  // pattern ending in a parenthesis and a quote, which would otherwise close the literal.
  const Case cases[] = {
      {R"({"$schema": "http://example.com/schema"})",
       R"($schema "http://example.com/schema" names no known draft or meta-schema)"},
      {R"({"$schema": 7})", "$schema is not a string"},
      {R"({"type": 5})",
       "the schema does not satisfy the draft 2020-12 meta-schema: "
       "#/type: 5 is not valid against any of the schemas in anyOf "
       "(schema #/allOf/3/$ref/properties/type/anyOf)"},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "required": []})",
       "the schema does not satisfy the draft 4 meta-schema: "
       "#/required: the array has 0 items, fewer than 1 (schema #/properties/required/$ref/minItems)"},
      {R"({"$ref": "http://example.com/other.json"})",
       R"(the reference "http://example.com/other.json" cannot be resolved: no schema is known as "http://example.com/other.json")"},
      {R"({"$ref": "#/$defs/missing"})",
       R"(the reference "#/$defs/missing" cannot be resolved: nothing is found at the member "$defs")"},
      {R"({"$ref": "#nowhere"})",
       R"(the reference "#nowhere" cannot be resolved: "" has no anchor "nowhere")"},
      {R"x({"pattern": "a(?=b)"})x",
       R"x(the pattern "a(?=b)" cannot be compiled: invalid perl operator: (?=)x"},
      {R"x({"patternProperties": {"(a)\\1": true}})x",
       R"x(the pattern "(a)\\1" cannot be compiled: invalid escape sequence: \1)x"},
  };
  for (const Case& c : cases) {
    // Calls compile directly because compiled() counts a refusal as a test failure.
    const auto validator = Validator::compile(json(c.schema));
    // error() may be read only when there is no value, so this has to stop the test.
    ASSERT_FALSE(validator.has_value()) << c.schema;
    EXPECT_EQ(validator.error(), c.refusal);
  }
}

TEST(Compile, TakesTheDraftFromSchema) {
  struct Case {
    std::string_view schema;
    Draft draft;
  };
  // The identifiers are written with no, one and two trailing "#" characters, none of which may
  // change the draft found.
  const Case cases[] = {
      {"{}", Draft::k2020_12},
      {"true", Draft::k2020_12},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#"})", Draft::k4},
      {R"({"$schema": "http://json-schema.org/draft-06/schema"})", Draft::k6},
      {R"({"$schema": "http://json-schema.org/draft-07/schema##"})", Draft::k7},
      {R"({"$schema": "https://json-schema.org/draft/2019-09/schema"})", Draft::k2019_09},
      {R"({"$schema": "https://json-schema.org/draft/2020-12/schema#"})", Draft::k2020_12},
  };
  for (const Case& c : cases) EXPECT_EQ(compiled(c.schema).draft(), c.draft) << c.schema;
  // The option matters here only because the schema has no `$schema` of its own.
  EXPECT_EQ(compiled("{}", {.default_draft = Draft::k6}).draft(), Draft::k6);
}

TEST(Compile, ReadsTheKeywordsOfItsDraft) {
  const auto tuple = json(R"([1, "x"])");
  // Draft 2020-12 knows prefixItems; draft 7 does not, and ignores it.
  EXPECT_FALSE(compiled(R"({"prefixItems": [{"type": "string"}]})").is_valid(tuple));
  // The same tuple now passes: its first item, 1, is no string, but without prefixItems the schema
  // constrains nothing.
  EXPECT_TRUE(compiled(R"({"$schema": "http://json-schema.org/draft-07/schema#",
                           "prefixItems": [{"type": "string"}]})")
                  .is_valid(tuple));
}

TEST(Compile, ReachesOnlyTheRegistry) {
  const std::string_view schema = R"({"$ref": "http://localhost:1234/integer.json"})";
  // Without a registry the reference is refused outright; the identical schema compiles below once
  // the document is registered, so the registry alone makes the difference.
  EXPECT_FALSE(Validator::compile(json(schema)).has_value());
  Registry registry;
  registry.add("http://localhost:1234/integer.json", json(R"({"type": "integer"})"));
  const Validator v = compiled(schema, {.registry = &registry});
  EXPECT_TRUE(v.is_valid(json("1")));
  EXPECT_FALSE(v.is_valid(json(R"("1")")));
}

TEST(Compile, RefusesAMetaSchemaRequiringAnUnknownVocabulary) {
  Registry registry;
  // The vocabulary marked true and unknown is enough for refusal, even though the schema using
  // this meta-schema contains no keyword but `$schema`. The core vocabulary beside it must not be
  // the one named.
  registry.add("http://example.com/meta", json(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                    "http://example.com/vocab/unknown": true}
  })"));
  const auto v = Validator::compile(json(R"({"$schema": "http://example.com/meta"})"),
                                    {.registry = &registry});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(
      v.error(),
      R"(the meta-schema "http://example.com/meta" requires the unsupported vocabulary "http://example.com/vocab/unknown")");
}

TEST(Compile, IgnoresKeywordsOfTheWrongKind) {
  // A meta-schema that checks nothing lets such keywords through.
  Registry registry;
  // This document has no asserting keyword, so any schema naming it as its meta-schema passes the
  // check and reaches compilation with its malformed keywords intact.
  registry.add("http://example.com/lax",
               json(R"({"$schema": "https://json-schema.org/draft/2020-12/schema"})"));
  const Validator v =
      compiled(R"({"$schema": "http://example.com/lax", "properties": 5, "maxLength": "x",
    "pattern": 5, "$ref": 5, "enum": {}, "required": [1], "contains": true, "minContains": -1,
    "maxContains": 1e300, "dependentRequired": {"a": "b"}})",
               {.registry = &registry});
  // Each instance would trip some of the keywords if they took effect: the string meets maxLength
  // and pattern, the array the contains bounds, the object properties, required and
  // dependentRequired.
  for (std::string_view instance : {R"("abc")", "[1, 2]", R"({"a": 1})"}) {
    EXPECT_TRUE(v.validate(json(instance)).empty()) << instance;
  }
}

TEST(Compile, RefusesASchemaNestedTooDeeply) {
  // Each pass wraps the schema in one more `not`. The result is well formed at every level, so
  // only its depth of 400 can be the reason for refusal.
  Value schema = Value(true);
  for (int i = 0; i < 400; ++i) {
    Value::Object outer;
    outer.emplace("not", std::move(schema));
    schema = Value(std::move(outer));
  }
  const auto v = Validator::compile(std::move(schema));
  ASSERT_FALSE(v.has_value());
  // Looks for a fragment of the message, leaving the actual limit out of the test.
  EXPECT_NE(v.error().find("deeper than"), std::string::npos) << v.error();
}

// Such schemas compile; the loop shows up only in validation, which must end with an error instead
// of recursing forever. The first schema refers straight to itself, the second goes from a to b
// and back through allOf.
TEST(Validate, StopsASchemaThatRefersToItselfInPlace) {
  const std::string_view schemas[] = {
      R"({"$ref": "#"})",
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"allOf": [{"$ref": "#/$defs/a"}]}}, "$ref": "#/$defs/a"})",
  };
  for (std::string_view schema : schemas) {
    const Validator v = compiled(schema);
    EXPECT_FALSE(v.is_valid(json("1")));
    const auto errors = v.validate(json("1"));
    ASSERT_EQ(errors.size(), 1u) << schema;
    EXPECT_EQ(errors[0].message,
              "the schema refers back to itself without going deeper into the instance");
  }
}

// Here the self-reference is legitimate, since each turn descends one array deeper. 101 nested
// arrays pass, while 601 already exceed 1000 levels, so an array level costs more than one level
// of evaluation.
TEST(Validate, BoundsTheDepthOfEvaluation) {
  const Validator v = compiled(R"({"items": {"$ref": "#"}})");
  EXPECT_TRUE(v.is_valid(nested_arrays(100)));
  const Value deep = nested_arrays(600);
  EXPECT_FALSE(v.is_valid(deep));
  const auto errors = v.validate(deep);
  // The limit is reported once, not again for each enclosing array.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "evaluation nests deeper than 1000 levels");
}

TEST(Validate, EvaluatesAReferenceOnceWhereverItIsReachedFrom) {
  struct Case {
    std::string_view keyword;
    std::string_view instance;
    bool valid;
    std::string_view error;  // of validate(), when invalid
  };
  // With 30 levels there are 2^30 ways to the leaf, about a billion, so these cases finish only if
  // a repeated reference at one place is not evaluated anew. For oneOf and the instance 1, both
  // branches of the last level are valid, which is one too many; the level above then sees two
  // failures, and so does every level up to the root, whose message is therefore "not valid
  // against any".
  const Case cases[] = {
      {"anyOf", "1", true, ""},
      {"anyOf", R"("x")", false,
       R"(#: "x" is not valid against any of the schemas in anyOf (schema #/$ref/anyOf))"},
      {"oneOf", "1", false,
       "#: 1 is not valid against any of the schemas in oneOf (schema #/$ref/oneOf)"},
      {"allOf", "1", true, ""},
      {"allOf", R"("x")", false, ""},  // every way reports the error: too costly
  };
  for (const Case& c : cases) {
    const Validator v = compiled(chained(c.keyword, 30, R"({"type": "integer"})"));
    const Value instance = json(c.instance);
    // Stopping at the first error gives a plain verdict even for the failing allOf, whose full
    // list of errors would be too long to collect.
    EXPECT_EQ(v.is_valid(instance), c.valid) << c.keyword << " " << c.instance;
    const auto errors = v.validate(instance);
    if (c.valid) {
      EXPECT_TRUE(errors.empty()) << c.keyword << " " << c.instance;
      continue;
    }
    ASSERT_EQ(errors.size(), 1u) << c.keyword << " " << c.instance;
    // An invalid case with no expected text stands for the too-costly error.
    if (c.error.empty()) {
      EXPECT_TRUE(errors[0].message.starts_with(kTooCostly)) << errors[0].text();
    } else {
      EXPECT_EQ(errors[0].text(), c.error);
    }
  }
}

TEST(Validate, ChecksEachMemberNameOnItsOwn) {
  // Each name is a value made for its check, often at the address of the one
  // before: a verdict remembered for one must not pass for the next. Enough
  // names that the validation remembers verdicts by the time the last is met.
  const Validator v = compiled(
      R"({"$defs": {"short": {"maxLength": 4}}, "propertyNames": {"$ref": "#/$defs/short"}})");
  Value::Object members;
  // The names run from "n0" to "n999", at most four characters, so all of them satisfy maxLength.
  for (int i = 0; i < 1000; ++i) members.emplace(fmt::format("n{}", i), Value(i));
  // Eight characters long, and it sorts after every name starting with "n", so it is checked last,
  // when a stale verdict from a short name could do harm.
  members.emplace("too long", Value(0));
  const Value instance(std::move(members));
  EXPECT_FALSE(v.is_valid(instance));
  EXPECT_EQ(texts(v.validate(instance)),
            std::vector<std::string>{
                R"(#: "too long" is longer than 4 characters (schema #/propertyNames/$ref/maxLength))"});
}

TEST(Validate, KeepsApartWhatADynamicReferenceMeansInEachScope) {
  // One list schema whose items each extension defines; the list is reached
  // at the same array through both, and must be judged once for each.
  const Validator v = compiled(R"({
    "$id": "http://example.com/root",
    "oneOf": [{"$ref": "strings"}, {"$ref": "numbers"}],
    "$defs": {
      "list": {"$id": "list", "type": "array", "items": {"$dynamicRef": "#item"},
               "$defs": {"item": {"$dynamicAnchor": "item"}}},
      "strings": {"$id": "strings", "$ref": "list",
                  "$defs": {"item": {"$dynamicAnchor": "item", "type": "string"}}},
      "numbers": {"$id": "numbers", "$ref": "list",
                  "$defs": {"item": {"$dynamicAnchor": "item", "type": "number"}}}
    }
  })");
  // Long enough that verdicts are remembered before the second way is taken.
  const Value strings(Value::Array(600, Value("a")));
  // 599 strings and a final number: the strings way fails at the last item and the numbers way at
  // the first, so oneOf has no match.
  Value::Array mixed(600, Value("a"));
  mixed.back() = Value(1);
  // Only the strings way may succeed. If its verdict on the list were reused for the numbers way,
  // both would count as valid and oneOf would fail.
  EXPECT_TRUE(v.is_valid(strings));
  EXPECT_TRUE(v.validate(strings).empty());
  // The reverse case: the strings way is tried first and fails, and that failure must not carry
  // over to the numbers way.
  EXPECT_TRUE(v.is_valid(Value(Value::Array(600, Value(1)))));
  EXPECT_FALSE(v.is_valid(Value(std::move(mixed))));
}

TEST(Compile, RefusesASchemaTooCostlyToCheckAgainstItsMetaSchema) {
  Registry registry;
  // The schema checked below has no title, so the leaf fails along every one of the 2^30 ways and
  // collecting the errors exceeds the bound.
  std::string meta = chained("allOf", 30, R"({"required": ["title"]})");
  // Position 1 is just behind the opening brace, and the trailing comma separates the new member
  // from `$defs`.
  meta.insert(1, R"("$schema": "https://json-schema.org/draft/2020-12/schema", )");
  registry.add("http://example.com/costly", json(meta));
  const auto v = Validator::compile(json(R"({"$schema": "http://example.com/costly"})"),
                                    {.registry = &registry});
  ASSERT_FALSE(v.has_value());
  // The refusal must speak of cost, not claim that the schema fails its meta-schema.
  EXPECT_TRUE(v.error().starts_with("the schema is too costly to check against its meta-schema: "
                                    "evaluating it takes more than "))
      << v.error();
}

}  // namespace
}  // namespace jsonschema
