// The run modes: parallel waves, fork batches, fallback chains and the
// sequential drive of streamed or controlled runs. Each turns the run's
// plans into results, one per plan it reached, in plan order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessary-core/domain/plan.h"
#include "tessary-core/domain/result.h"
#include "tessary-core/domain/run_report.h"
#include "tessary-core/io/run_history.h"
#include "tessary-core/io/runner.h"

namespace tessary {

// One planned harness: a result made before anything ran (skipped,
// unprovisioned, planned), or the job at `job` of the run's jobs, requests
// and harness plans.
struct Plan {
  const HarnessSpec* spec = nullptr;
  Executed run = {};
  std::optional<RunResult> ready = std::nullopt;
  std::size_t job = 0;
  std::optional<std::string> turn_prompt = std::nullopt;  // a job's, under control
};

// The result of a job plan from what its job yielded.
RunResult result_of(const Plan& plan, const Job& job, Capture capture, const Schema* schema,
                    std::uint32_t attempts);

// The structured-output retry of the job at a position, asking the request
// the caller keeps for it.
RetryDecision schema_retry(std::function<const PlanRequest&(std::size_t)> request_of,
                           const Schema& schema, std::uint32_t limit);

// Runs each wave's jobs on at most `limit` workers, a wave only after the
// one before it has ended; one outcome per job, in job order.
std::vector<Outcome> run_in_waves(std::span<const Job> jobs,
                                  std::span<const PlanRequest> requests, const Schema* schema,
                                  const std::vector<std::vector<std::size_t>>& waves,
                                  std::size_t limit, std::uint32_t retry_limit,
                                  const JobControls& controls);

// The first job alone, then every other as a fork of the session it
// exposed (without the system text, which that session holds). `forked`
// tells whether a session was found to fork.
std::vector<Outcome> run_fork_batch(std::vector<Job>& jobs, std::vector<PlanRequest>& requests,
                                    const Schema* schema, std::uint32_t retry_limit,
                                    std::size_t limit, const JobControls& controls, bool& forked);

struct ChainRun {
  std::vector<RunResult> results;
  FallbackReport report;
};

// The candidates one after another until one answers or fails after doing
// work; the candidates after it are not run and have no result.
ChainRun run_fallback(std::vector<Plan> plans, std::span<const Job> jobs,
                      std::span<const PlanRequest> requests, const Schema* schema,
                      std::uint32_t retry_limit, bool multi_model, const JobControls& controls);

// How a sequential drive runs one job plan: its result and the numbers of
// the events already written to the history while it ran.
struct StreamedOne {
  RunResult result;
  std::set<std::uint64_t> written;
};
using StreamOne = std::function<StreamedOne(const Plan& plan, const Job& job,
                                            std::string_view identity,
                                            const std::optional<HistoryId>& run_id)>;

struct SequentialRun {
  std::vector<RunResult> results;
  std::vector<StreamedHistory> history;
  std::optional<FallbackReport> fallback;
};

// Runs the plans one at a time through `stream_one`; with `fallback` the
// next plan runs only when the current one falls through, else only the
// first runs.
SequentialRun drive_plan_sequentially(std::vector<Plan> plans, std::span<const Job> jobs,
                                      bool fallback, bool multi_model, bool keeps_history,
                                      std::span<const std::string> selectors,
                                      const StreamOne& stream_one);

}  // namespace tessary
