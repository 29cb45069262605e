/*
 * Tests how far a sequential drive goes and when a schema retry is granted, without starting a
 * process. The drive runs through a callback that notes each harness it is asked for and returns a
 * canned status, so the order and number of calls can be compared directly. The retry cases call
 * retry_decision with hand-made captures.
 */
#include "tessary-core/io/run_modes.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tessary-core/domain/retry.h"

namespace tessary {
namespace {

Plan job_plan(std::string_view id, std::size_t job) {
  return Plan{by_id(id), Executed{std::string(id)}, std::nullopt, job};
}

// Stands in for a streamed run: the named harnesses answer, the others fail
// to start.
StreamOne answering(std::vector<std::string> answer, std::vector<std::string>& ran) {
  // `ran` is captured by reference and must outlive the callable; the list of answering ids is
  // moved in. An id outside that list gets kSpawnError, which lets the chain fall through to the
  // next plan.
  return [answer = std::move(answer), &ran](const Plan& plan, const Job&, std::string_view identity,
                                            const std::optional<HistoryId>&) {
    ran.emplace_back(identity);
    RunResult result;
    result.harness = std::string(plan.spec->id);
    result.status = std::ranges::find(answer, plan.spec->id) != answer.end() ? Status::kOk
                                                                              : Status::kSpawnError;
    return StreamedOne{result, {}};
  };
}

TEST(DrivePlanSequentially, FallbackDecidesHowFarItGoes) {
  const std::vector<Job> jobs(3, Job{.argv = {"x"}});
  const std::vector<std::string> ids = {"codex", "claude-code", "qwen"};
  // A function rather than a shared list, because each drive consumes the plans it is given.
  const auto plans = [] {
    std::vector<Plan> out;
    out.push_back(job_plan("codex", 0));
    out.push_back(job_plan("claude-code", 1));
    out.push_back(job_plan("qwen", 2));
    return out;
  };
  std::vector<std::string> ran;
  // Without fallback only the first plan runs, although it fails and two others are waiting. No
  // history is kept here, so its entry has no id.
  SequentialRun single = drive_plan_sequentially(plans(), jobs, false, false, false, ids,
                                                 answering({}, ran));
  EXPECT_EQ(ran, std::vector<std::string>{"codex"});
  EXPECT_EQ(single.fallback, std::nullopt);
  EXPECT_FALSE(single.history.at(0).run_id);

  ran.clear();
  // codex fails to start and claude-code answers, so qwen is never asked. Both plans that were
  // reached get an id of their own.
  SequentialRun chain = drive_plan_sequentially(plans(), jobs, true, false, true, ids,
                                                answering({"claude-code"}, ran));
  EXPECT_EQ(ran, (std::vector<std::string>{"codex", "claude-code"}));
  EXPECT_EQ(chain.fallback->answered_by, "claude-code");
  ASSERT_EQ(chain.history.size(), 2u);
  EXPECT_TRUE(chain.history[0].run_id && chain.history[1].run_id);
  EXPECT_NE(chain.history[0].run_id, chain.history[1].run_id);

  ran.clear();
  // When nobody answers, all three results are kept, all three count as fallen through, and
  // `answered_by` stays empty.
  SequentialRun none = drive_plan_sequentially(plans(), jobs, true, false, false, ids,
                                               answering({}, ran));
  EXPECT_EQ(none.results.size(), 3u);
  EXPECT_EQ(none.fallback->fall_through.size(), 3u);
  EXPECT_FALSE(none.fallback->answered_by);
}

TEST(RetryDecision, LimitCountsRetries) {
  const Schema schema = Schema::compile(R"({"type":"object"})").value();
  PlanRequest request;
  request.spec = by_id("qwen");
  request.program = "qwen";
  request.prompt = "p";
  Capture prose;
  prose.stdout_text = "no json here";
  // `runs` counts finished runs including the first. With a limit of 2, one or two runs leave a
  // retry to spend, while three runs mean both are used; a limit of 0 never retries.
  for (const auto& [runs, limit, retried] :
       std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>>{
           {1, 0, false}, {1, 2, true}, {2, 2, true}, {3, 2, false}}) {
    EXPECT_EQ(retry_decision(request, schema, runs, limit, prose).has_value(), retried)
        << runs << " of " << limit;
  }
  // From here each capture differs from the retried one in a single respect or two: output that
  // satisfies the schema, a timeout, or a capped output with a nonzero status. Each of them rules
  // out a retry that the count would allow.
  Capture answered = prose;
  answered.stdout_text = "{}";
  EXPECT_FALSE(retry_decision(request, schema, 1, 2, answered));
  Capture timed_out = prose;
  timed_out.status = Status::kTimeout;
  EXPECT_FALSE(retry_decision(request, schema, 1, 2, timed_out));
  Capture capped = prose;
  capped.status = Status::kNonzero;
  capped.output_capped = true;
  EXPECT_FALSE(retry_decision(request, schema, 1, 2, capped));
  const auto again = retry_decision(request, schema, 1, 2, prose);
  ASSERT_TRUE(again);
  // The retry prompt quotes the rejected output, so the harness can see what it answered before.
  EXPECT_NE(again->prompt.find("no json here"), std::string::npos);
}

}  // namespace
}  // namespace tessary
