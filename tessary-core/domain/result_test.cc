/*
 * Feeds hand-written captures through `executed_result` and checks the cost estimate, answer,
 * session, work verdict and error sentence that come out. `ok_with` supplies a capture with fixed
 * times, and single tests then alter its exit code, error or cap flag. The last test covers
 * selector identities and how skipped, planned and invalid results turn into exit codes.
 */
#include "tessary-core/domain/result.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

Capture ok_with(std::string out, Status status = Status::kOk) {
  Capture capture;
  capture.status = status;
  // Exit 0 goes with ok and 1 with any other status; tests of runs that were stopped clear the
  // code themselves.
  capture.exit_code = status == Status::kOk ? std::optional(0) : std::optional(1);
  capture.stdout_text = std::move(out);
  capture.started_at = "2026-03-01T10:00:00.000Z";
  capture.finished_at = "2026-03-01T10:00:05.000Z";
  capture.duration_ms = 5000;
  return capture;
}

TEST(ExecutedResult, CodexCostEstimate) {
  const auto cost = [](std::string model, std::string usage) {
    Executed run{"codex", {}, OutputFormat::kJson, std::nullopt, std::move(model)};
    return executed_result(*by_id("codex"), run,
                           ok_with(R"({"type":"turn.completed","usage":)" + usage + "}"), nullptr,
                           1)
        .usage.cost_usd;
  };
  const std::string usage =
      R"({"input_tokens":1000000,"cached_input_tokens":400000,"output_tokens":100000})";
  // 400,000 cached tokens cost 0.05, the other 600,000 input tokens 0.75 and 100,000 output tokens
  // 1.00, which makes 1.80.
  EXPECT_NEAR(cost("gpt-5-codex", usage).value(), 1.8, 1e-9);
  // More cached tokens than input: the cached count is cut to 1,000,000, so input costs 0.125 and
  // output 1.00. Without that cap the uncached remainder would wrap to a huge number.
  EXPECT_NEAR(cost("gpt-5-codex",
                   R"({"input_tokens":1000000,"cached_input_tokens":2000000,"output_tokens":100000})")
                  .value(),
              1.125, 1e-9);
  // The same usage under another model name gets no estimate.
  EXPECT_EQ(cost("gpt-5", usage), std::nullopt);
}

// A cost JSON cannot hold, in the record that carries the answer, costs
// the run neither its answer nor its session: the figure alone is left out,
// and noted.
TEST(ExecutedResult, ACostThatIsNoNumberLeavesTheAnswerRead) {
  const HarnessSpec& claude = *by_id("claude-code");
  for (const OutputFormat format : {OutputFormat::kJson, OutputFormat::kStreamJson}) {
    // The first two are not JSON at all, and the third has JSON syntax but lies beyond the range
    // of a double. The same record holds the answer, so rejecting the whole line would lose it.
    for (const std::string cost : {"NaN", "Infinity", "1e400"}) {
      SCOPED_TRACE(cost);
      const Executed run{"claude", {}, format, std::nullopt, std::nullopt};
      const std::string out =
          R"({"type":"result","subtype":"success","is_error":false,"result":"the answer",)"
          R"("session_id":"s-1","usage":{"input_tokens":5,"output_tokens":7},"total_cost_usd":)" +
          cost + "}";
      const RunResult result = executed_result(claude, run, ok_with(out), nullptr, 1);
      EXPECT_EQ(result.text, "the answer");
      EXPECT_EQ(result.session_id, "s-1");
      EXPECT_EQ(result.usage.input_tokens, 5u);
      EXPECT_EQ(result.usage.cost_usd, std::nullopt);
      EXPECT_EQ(result.usage.unreadable, std::vector<std::string>{"a cost written " + cost});
      EXPECT_EQ(result.failure_kind, std::nullopt);
    }
  }
}

TEST(ExecutedResult, WorkVerdictAndTimeoutSentence) {
  const HarnessSpec& claude = *by_id("claude-code");
  const Executed run{"claude", {}, OutputFormat::kStreamJson, std::nullopt, std::nullopt};
  const std::string tool_call =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})";
  // The same tool call gives a verdict only for the failed run: nonzero with the call is done,
  // nonzero with empty output is none, and an ok run has no verdict.
  EXPECT_EQ(executed_result(claude, run, ok_with(tool_call, Status::kNonzero), nullptr, 1).work,
            RunWork::kDone);
  EXPECT_EQ(executed_result(claude, run, ok_with("", Status::kNonzero), nullptr, 1).work,
            RunWork::kNone);
  EXPECT_EQ(executed_result(claude, run, ok_with(tool_call), nullptr, 1).work, std::nullopt);

  Capture timed_out = ok_with("", Status::kTimeout);
  timed_out.exit_code.reset();
  timed_out.error = "`claude` exceeded the 1s timeout and was killed.";
  // An empty schema accepts any value, so the absent validity checked below comes from the timeout
  // status and not from the schema.
  const Schema schema = Schema::compile("{}").value();
  const RunResult result = executed_result(claude, run, timed_out, &schema, 1);
  // The job's own sentence is kept whole behind the prefix that names the harness.
  EXPECT_EQ(result.error,
            "harness `claude-code` hit its tessary deadline: `claude` exceeded the 1s timeout and "
            "was killed.");
  EXPECT_EQ(result.structured_valid, std::nullopt);
  EXPECT_EQ(result.failure_kind, std::nullopt);
}

// Output cut at the cap answers nothing, even what reads as an answer; the
// output itself is kept, with the sentence that says why it stopped.
TEST(ExecutedResult, OutputStoppedAtTheCapHasNoAnswer) {
  const Schema schema = Schema::compile(R"({"type":"object"})").value();
  for (const OutputFormat format : kOutputFormats) {
    SCOPED_TRACE(std::string(name(format)));
    const Executed run{"claude", {}, format, std::nullopt, std::nullopt};
    // Complete output that would read as an answer and satisfy the schema, so only the cap flag
    // can account for the missing text.
    Capture capped = ok_with(R"({"type":"result","result":"{}","structured_output":{}})",
                             Status::kNonzero);
    capped.exit_code.reset();
    capped.output_capped = true;
    capped.error = "`claude` was stopped after writing more than 64 bytes to its stdout";
    const RunResult result = executed_result(*by_id("claude-code"), run, capped, &schema, 1);
    EXPECT_EQ(result.text, std::nullopt);
    // The status is nonzero, so the schema check still runs, but on empty text; the result is
    // false rather than absent.
    EXPECT_EQ(result.structured_valid, false);
    EXPECT_EQ(result.structured_output, std::nullopt);
    // `capped` was passed by value, so the test's own copy still holds the output after the
    // function has moved from its parameter.
    EXPECT_EQ(result.stdout_text, capped.stdout_text);
    EXPECT_EQ(result.error, capped.error);
  }
}

TEST(ResultIdentity, VariantsAndExitCodes) {
  RunResult result;
  // The order matters for the last case: the result still holds the empty variant of the case
  // before it, which a selector without a colon must clear.
  for (const auto& [identity, variant] :
       std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"claude-code:work", "work"}, {"claude-code:", ""}, {"claude-code", std::nullopt}}) {
    apply_result_identity(result, identity);
    EXPECT_EQ(result.harness_id, identity);
    EXPECT_EQ(result.variant, variant);
  }
  // A skipped result has `found` false, so its exit code depends on `require_available` alone.
  RunResult skipped = skipped_result(*by_id("codex"), Executed{"codex"});
  EXPECT_EQ(exit_code(std::vector{skipped}, false), 0);
  EXPECT_EQ(exit_code(std::vector{skipped}, true), 1);
  // A planned run does not fail by its status, so the exit code of 1 comes from the invalid
  // structured answer.
  RunResult invalid = planned_result(*by_id("codex"), Executed{"codex"}, true);
  invalid.structured_valid = false;
  EXPECT_EQ(exit_code(std::vector{invalid}, false), 1);
  EXPECT_EQ(exit_code(std::vector<RunResult>{}, true), 0);
}

}  // namespace
}  // namespace tessary
