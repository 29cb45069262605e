/*
 * Checks how a plan's prompt, arguments and standard input change with the schema, a retry, the
 * delivery and extra arguments, using two harnesses that differ in how they take system text.
 */
#include "tessary-core/domain/plan.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tessary {
namespace {

// A minimal valid request: build dereferences spec, so it must be set, and the id doubles as the
// program name.
PlanRequest request_for(std::string_view id) {
  PlanRequest request;
  request.spec = by_id(id);
  request.program = std::string(id);
  request.prompt = "check the print";
  request.output_format = request.spec->default_format;
  return request;
}

TEST(HarnessPlan, SchemaInstructionAndRetry) {
  const Schema schema = Schema::compile(R"({"type":"object"})").value();
  const RetryRecord retry{"not json", {"no JSON value could be extracted from the response"}};

  PlanRequest qwen = request_for("qwen");
  const HarnessPlan first = HarnessPlan::build(qwen, &schema, nullptr);
  EXPECT_TRUE(first.prompt.starts_with("check the print You must respond with a single JSON"));
  EXPECT_TRUE(first.prompt.ends_with("JSON Schema: " + schema.text()));

  PlanRequest claude = request_for("claude-code");
  claude.native_schema = true;
  // With the native option the prompt stays untouched.
  EXPECT_EQ(HarnessPlan::build(claude, &schema, nullptr).prompt, "check the print");
  const HarnessPlan again = HarnessPlan::build(claude, &schema, &retry);
  EXPECT_EQ(again.prompt, "check the print " +
                              retry_instruction(schema.text(), retry.previous_response,
                                                retry.errors));
  // The schema option is still passed on a retry, although the retry text quotes the schema too.
  EXPECT_NE(std::ranges::find(again.argv, "--json-schema"), again.argv.end());
  // Without a schema the retry record has no effect.
  EXPECT_EQ(HarnessPlan::build(qwen, nullptr, &retry).prompt, "check the print");
}

TEST(HarnessPlan, DeliveryOfThePromptAndSystemText) {
  PlanRequest qwen = request_for("qwen");  // its system text rides in front of the prompt
  qwen.system = "be brief";
  qwen.delivery = Delivery::kStdin;
  const HarnessPlan piped = HarnessPlan::build(qwen, nullptr, nullptr);
  EXPECT_EQ(piped.stdin_text, "be brief\n\ncheck the print");
  // A piped prompt must not appear among the arguments as well.
  EXPECT_EQ(std::ranges::find(piped.argv, "check the print"), piped.argv.end());

  qwen.delivery = Delivery::kControl;
  const HarnessPlan controlled = HarnessPlan::build(qwen, nullptr, nullptr);
  // For this delivery the folded text is in the plan's prompt, and standard input stays unset.
  EXPECT_EQ(controlled.prompt, "be brief\n\ncheck the print");
  EXPECT_EQ(controlled.stdin_text, std::nullopt);

  PlanRequest claude = request_for("claude-code");
  claude.extra_args = {"--tools", "Read"};
  const HarnessPlan inline_plan = HarnessPlan::build(claude, nullptr, nullptr);
  EXPECT_EQ(inline_plan.argv.front(), "-p");  // the program is not part of the arguments
  // The last two arguments are the extra ones, in the order given.
  EXPECT_EQ(std::vector<std::string>(inline_plan.argv.end() - 2, inline_plan.argv.end()),
            (std::vector<std::string>{"--tools", "Read"}));
}

}  // namespace
}  // namespace tessary
