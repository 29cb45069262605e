/*
 * Checks which rules documents parse_rules accepts and the exact sentence it gives for a refused
 * one. Two helpers build a one-rule document and reduce a parse to a single string, so a case is
 * just a pair of texts. One test looks into the parsed rules; the other compares messages in full,
 * wording and column numbers included.
 */
#include "tessary-core/domain/mock.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// Collapses the parse to one string, "ok" or the error sentence, so accepted and refused documents
// go through the same comparison.
std::string outcome(std::string_view text) {
  auto rules = parse_rules(text);
  return rules ? "ok" : rules.error();
}

// The compact layout matters, since the reader's messages count columns. With the match
// {"tool":"x"}, 41 characters come before the action, which so starts at column 42.
std::string rule(std::string_view match, std::string_view action = R"({"deny":{"message":"no"}})") {
  return "{\"rules\":[{\"match\":" + std::string(match) + ",\"action\":" + std::string(action) +
         "}]}";
}

TEST(MockRulesTest, ReadsTheRulesInOrder) {
  auto rules = parse_rules(R"({"rules":[
    {"match":{"tool":"Bash","input":{"command":{"contains":"rm"}}},"action":{"deny":{"message":"no"}}},
    {"match":{"tool_regex":"^Write$"},"action":{"rewrite":{"input":{"path":"/tmp/x"}}}},
    {"match":{"event_contains":"Pre"},"action":{"stub":{"output":"done","exit_code":-3}}},
    {"match":{"tool":"Read"},"action":{"stub":{"output":"x"}}}
  ]})");
  ASSERT_TRUE(rules.has_value()) << rules.error();
  // Stops the test on a wrong count, because the lines below index up to rules[3].
  ASSERT_EQ(rules->rules.size(), 4u);
  EXPECT_EQ(rules->rules[0].action.name(), "deny");
  EXPECT_EQ(rules->rules[0].match.input.at("command").contains, "rm");
  EXPECT_EQ(rules->rules[1].action.name(), "rewrite");
  EXPECT_FALSE(rules->rules[1].action.message.has_value());
  EXPECT_EQ(rules->rules[2].action.exit_code, -3);
  // The fourth rule leaves out exit_code, so this is the field's default; the negative code above
  // is kept as written.
  EXPECT_EQ(rules->rules[3].action.exit_code, 0);
  EXPECT_EQ(outcome(R"({"rules":[]})"), "ok");
  // An empty "equals" is accepted, unlike the empty "contains" that the next test expects to be
  // refused.
  EXPECT_EQ(outcome(rule(R"({"input":{"x":{"equals":"","contains":"a"}}})")), "ok");
}

TEST(MockRulesTest, RefusesRulesThatCannotWork) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A message names one fault even where a rule has two. In the case with members b and a, b is
  // written first and has a broken pattern, yet a is reported for having no predicate. The
  // reader's columns point into the built text: the stub action starts at column 42 and its inner
  // object closes at 64, where "output" is found missing.
  const Case cases[] = {
      {rule("{}"),
       "rule 0: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
       "`event_regex`, or `input`"},
      {rule(R"({"input":{}})"),
       "rule 0: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
       "`event_regex`, or `input`"},
      // Empty criteria come before any pattern is compiled.
      {rule(R"({"tool":"","tool_regex":"("})"),
       "rule 0: empty `match.tool` is not allowed (it would match everything)"},
      {rule(R"({"event_regex":""})"),
       "rule 0: empty `match.event_regex` is not allowed (it would match everything)"},
      {rule(R"({"tool_regex":"(a"})"),
       "rule 0: invalid `match.tool_regex` regex: missing ): (a"},
      {rule(R"({"input":{"b":{"regex":"("},"a":{}}})"),
       "rule 0: `match.input.a` needs one of `equals`/`contains`/`regex`"},
      {rule(R"({"input":{"a":{"contains":""}}})"),
       "rule 0: empty `contains`/`regex` in `match.input.a` is not allowed (it would match "
       "everything)"},
      {rule(R"({"input":{"a":{"regex":"[z"}}})"),
       "rule 0: invalid `match.input.a.regex` regex: missing ]: [z"},
      {rule(R"({"tool":"x"})", R"({"rewrite":{"input":[1]}})"),
       "rule 0: `rewrite.input` must be a JSON object (the substituted tool arguments)"},
      {rule(R"({"tool":"x"})", R"({"rewrite":{"input":"a"}})"),
       "rule 0: `rewrite.input` must be a JSON object (the substituted tool arguments)"},
      {R"({"rules":[{"match":{"tool":"a"},"action":{"deny":{"message":"m"}}},)"
       R"({"match":{"tool":""},"action":{"deny":{"message":"m"}}}]})",
       "rule 1: empty `match.tool` is not allowed (it would match everything)"},
      // The reader's own refusals.
      {rule(R"({"tool":"x"})", R"({"stub":{"exit_code":1}})"),
       "missing field `output` at line 1 column 64"},
      {rule(R"({"tool":"x"})", R"("deny")"),
       "invalid type: unit variant, expected struct variant at line 1 column 47"},
      {rule(R"({"tool":"x"})", R"({"allow":{}})"),
       "unknown variant `allow`, expected one of `deny`, `rewrite`, `stub` at line 1 column 49"},
      {R"({"rules":[],"extra":1})", "unknown field `extra`, expected `rules` at line 1 column 19"},
      {rule(R"({"tool":"x","tool":"y"})"), "duplicate field `tool` at line 1 column 37"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.text), c.message) << c.text;
  }
}

}  // namespace
}  // namespace tessary
