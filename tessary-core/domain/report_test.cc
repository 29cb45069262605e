/*
 * Checks the work verdict, the strict instant format and the JSON forms of the report enums. The
 * verdict cases form one table: small builders make a result from a status, exit code and failure
 * kind, then add events or usage as evidence. One loop passes each result through
 * `with_work_evidence` and compares the verdict and the presence of the failure fields.
 */
#include "tessary-core/domain/report.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessary {
namespace {

struct EvidenceCase {
  std::string_view name;
  RunResult result;
  std::optional<RunWork> work;
  // Expected presence of both `failure_kind` and `failure_source` afterwards; it is false too for
  // cases that start without a failure.
  bool keeps_failure;
};

RunResult with(Status status, std::optional<std::int32_t> exit_code = std::nullopt,
               std::optional<FailureKind> kind = std::nullopt) {
  RunResult result;
  result.status = status;
  result.exit_code = exit_code;
  result.failure_kind = kind;
  // The source is set only along with a kind, so one flag can describe both fields in the loop.
  if (kind) result.failure_source = "stdout";
  // Starting from a verdict shows that the function clears it where none belongs; starting empty,
  // the cases that expect none would pass even if the field were left alone.
  result.work = RunWork::kDone;  // always overwritten
  return result;
}

RunResult with_events(RunResult result) {
  result.events = std::vector<ActionEvent>{ActionEvent{.kind = "tool_call"}};
  return result;
}

RunResult with_usage(RunResult result, Usage usage) {
  result.usage = usage;
  return result;
}

TEST(WorkEvidenceTest, SetsTheVerdictAndDropsDisprovedFailures) {
  const auto deferred = FailureKind::kToolDeferred;
  const auto rate_limit = FailureKind::kRateLimit;
  // The last five cases carry a failure. Status ok, exit 0, a rate limit and an event drop it;
  // exit 1, missing evidence, a nonzero status or a deferred tool each keep it, and a kept failure
  // leaves no verdict.
  const std::vector<EvidenceCase> cases = {
      {"nonzero without evidence", with(Status::kNonzero, 1), RunWork::kNone, false},
      {"nonzero with an event", with_events(with(Status::kNonzero, 1)), RunWork::kDone, false},
      {"nonzero with output tokens", with_usage(with(Status::kNonzero, 1), {.output_tokens = 1}),
       RunWork::kDone, false},
      {"nonzero with zero tokens",
       with_usage(with(Status::kNonzero, 1), {.input_tokens = 0, .cache_write_tokens = 0}),
       RunWork::kNone, false},
      {"nonzero with a cost", with_usage(with(Status::kNonzero, 1), {.cost_usd = 0.01}),
       RunWork::kDone, false},
      {"nonzero with a zero cost", with_usage(with(Status::kNonzero, 1), {.cost_usd = 0.0}),
       RunWork::kNone, false},
      {"nonzero with a NaN cost", with_usage(with(Status::kNonzero, 1), {.cost_usd = std::nan("")}),
       RunWork::kNone, false},
      {"empty event list",
       [] {
         // `emplace` makes the list present but empty, which must count the same as no list at
         // all.
         RunResult r = with(Status::kCancelled);
         r.events.emplace();
         return r;
       }(),
       RunWork::kNone, false},
      {"timeout with evidence", with_events(with(Status::kTimeout)), RunWork::kDone, false},
      {"ok", with_events(with(Status::kOk, 0)), std::nullopt, false},
      {"spawn-error", with_events(with(Status::kSpawnError)), std::nullopt, false},
      {"skipped", with(Status::kSkipped), std::nullopt, false},
      {"planned", with(Status::kPlanned), std::nullopt, false},
      {"ok exit 0 with evidence disproves a failure", with_events(with(Status::kOk, 0, rate_limit)),
       std::nullopt, false},
      {"ok exit 1 keeps the failure", with_events(with(Status::kOk, 1, rate_limit)), std::nullopt,
       true},
      {"ok without evidence keeps the failure", with(Status::kOk, 0, rate_limit), std::nullopt,
       true},
      {"nonzero keeps a failure", with_events(with(Status::kNonzero, 1, rate_limit)), std::nullopt,
       true},
      {"a deferred tool is never disproved", with_events(with(Status::kOk, 0, deferred)),
       std::nullopt, true},
  };
  for (const EvidenceCase& c : cases) {
    const RunResult result = with_work_evidence(c.result);
    EXPECT_EQ(result.work, c.work) << c.name;
    EXPECT_EQ(result.failure_kind.has_value(), c.keeps_failure) << c.name;
    EXPECT_EQ(result.failure_source.has_value(), c.keeps_failure) << c.name;
  }
}

// 2024 is a leap year, so its 29 February is accepted while that of 2023 is not. The other refused
// texts have hour 24, missing or extra fraction digits, a numeric offset, lower-case letters or a
// space in place of `T`.
TEST(RunInstantTest, ExactMillisecondUtcText) {
  EXPECT_TRUE(RunInstant::from_str("2024-02-29T12:00:00.000Z"));
  EXPECT_EQ(RunInstant::from_str("2025-01-31T23:59:59.123Z")->text(), "2025-01-31T23:59:59.123Z");
  for (std::string_view text :
       {"2023-02-29T12:00:00.000Z", "2024-01-01T24:00:00.000Z", "2024-01-01T00:00:00Z",
        "2024-01-01T00:00:00.000+00:00", "2024-01-01t00:00:00.000Z", "2024-01-01T00:00:00.000z",
        "2024-01-01 00:00:00.000Z", "2024-01-01T00:00:00.0000Z"}) {
    EXPECT_FALSE(RunInstant::from_str(text)) << text;
  }
}

TEST(VocabularyTest, JsonForms) {
  EXPECT_EQ(to_json(Status::kSpawnError), codec::Value("spawn-error"));
  EXPECT_EQ(to_json(std::optional<RunWork>()), codec::Value());
  EXPECT_EQ(to_json(std::optional<RunWork>(RunWork::kNone)), codec::Value("none"));
  EXPECT_EQ(display_name(Status::kSpawnError), "SpawnError");

  // A choice without data may also be written as an object with one key whose value is null.
  EXPECT_EQ(*codec::from_text<Status>(R"({"spawn-error":null})", read_status), Status::kSpawnError);
  // The display form "Ok" is not a JSON name, so it is refused. The message lists the names in
  // table order, which makes that order part of the expected text.
  EXPECT_EQ(codec::from_text<Status>(R"("Ok")", read_status).error().message,
            "unknown variant `Ok`, expected one of `ok`, `nonzero`, `timeout`, `cancelled`, "
            "`spawn-error`, `skipped`, `planned`");
  EXPECT_EQ(*codec::from_text<RunWork>(R"("done")", read_run_work), RunWork::kDone);
  EXPECT_EQ(codec::from_text<RunWork>(R"("some")", read_run_work).error().message,
            "unknown variant `some`, expected `done` or `none`");
}

}  // namespace
}  // namespace tessary
