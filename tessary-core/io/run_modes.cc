/*
 * Executes planned jobs in four ways: in waves, as forks of a first session, as a fallback chain,
 * or one by one through a callback. The first three hand jobs to run_jobs_supervised with a
 * procedure from procedure_for, which adds the schema retry when there is a schema. Jobs and
 * requests are parallel lists, so position i in one belongs to position i in the other. The runner
 * counts from zero within the batch it is given, and each mode supplies a lambda that maps this
 * index back to the right request.
 */
#include "tessary-core/io/run_modes.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "tessary-core/domain/retry.h"
#include "tessary-core/domain/usage.h"
#include "tessary-core/io/warnings.h"

namespace tessary {

RunResult result_of(const Plan& plan, const Job& job, Capture capture, const Schema* schema,
                    std::uint32_t attempts) {
  Executed run = plan.run;
  // job.argv starts with the program, which the result leaves out, so argv must not be empty. The
  // arguments come from the job rather than the plan because run_fork_batch may have rewritten
  // them.
  run.argv.assign(job.argv.begin() + 1, job.argv.end());
  return executed_result(*plan.spec, std::move(run), std::move(capture), schema, attempts);
}

RetryDecision schema_retry(std::function<const PlanRequest&(std::size_t)> request_of,
                           const Schema& schema, std::uint32_t limit) {
  // `schema` is held by reference and must outlive the returned callable, as must whatever
  // `request_of` refers to. The callable returns nothing when no further attempt is due, which
  // ends the job.
  return [request_of = std::move(request_of), &schema, limit](
             std::size_t index, std::uint32_t attempts,
             const Capture& capture) -> std::optional<Replacement> {
    const PlanRequest& request = request_of(index);
    auto plan = retry_decision(request, schema, attempts, limit, capture);
    if (!plan) return std::nullopt;
    // The plan's argv holds arguments only, so the program is put in front to give the same shape
    // as a job's argv.
    Replacement next{{request.program}, std::move(plan->stdin_text)};
    next.argv.insert(next.argv.end(), plan->argv.begin(), plan->argv.end());
    return next;
  };
}

namespace {

JobProcedure procedure_for(std::function<const PlanRequest&(std::size_t)> request_of,
                           const Schema* schema, std::uint32_t retry_limit) {
  if (schema == nullptr) return run_once();
  return run_with_retry(schema_retry(std::move(request_of), *schema, retry_limit));
}

}  // namespace

std::vector<Outcome> run_in_waves(std::span<const Job> jobs,
                                  std::span<const PlanRequest> requests, const Schema* schema,
                                  const std::vector<std::vector<std::size_t>>& waves,
                                  std::size_t limit, std::uint32_t retry_limit,
                                  const JobControls& controls) {
  // Outcomes arrive wave by wave but are returned in job order, so each is parked at its job's
  // position. With waves {0, 2} and {1}, the second batch's outcome 0 goes to slot 1.
  std::vector<std::optional<Outcome>> slots(jobs.size());
  for (const std::vector<std::size_t>& wave : waves) {
    std::vector<Job> batch;
    batch.reserve(wave.size());
    for (std::size_t position : wave) batch.push_back(jobs[position]);
    const JobProcedure procedure = procedure_for(
        [&](std::size_t i) -> const PlanRequest& { return requests[wave[i]]; }, schema,
        retry_limit);
    std::vector<Outcome> outcomes = run_jobs_supervised(batch, limit, controls, procedure);
    for (std::size_t i = 0; i < wave.size(); ++i) slots[wave[i]] = std::move(outcomes[i]);
  }
  std::vector<Outcome> out;
  out.reserve(slots.size());
  for (std::optional<Outcome>& slot : slots) {
    // A position that no wave lists leaves its slot empty. That breaks the caller's side of the
    // contract, and there is no outcome to return for it, so the process stops.
    if (!slot) {
      std::fputs("every job is scheduled into exactly one wave\n", stderr);
      std::abort();
    }
    out.push_back(std::move(*slot));
  }
  return out;
}

std::vector<Outcome> run_fork_batch(std::vector<Job>& jobs, std::vector<PlanRequest>& requests,
                                    const Schema* schema, std::uint32_t retry_limit,
                                    std::size_t limit, const JobControls& controls, bool& forked) {
  forked = false;
  if (jobs.empty()) return {};
  std::vector<Outcome> out = run_jobs_supervised(
      std::span<const Job>(jobs).first(1), 1, controls,
      procedure_for([&](std::size_t) -> const PlanRequest& { return requests[0]; }, schema,
                    retry_limit));
  if (jobs.size() == 1) return out;
  // The session id is read from the first job's captured output. The remaining jobs run whatever
  // the status of that first job, forked if an id was found and unchanged if not.
  const auto session = signals::extract_session(out.front().capture.stdout_text);
  if (!session) {
    warn(
        "the batch warm-up exposed no session id to fork; the fan-out runs "
        "independently (no cache reuse).");
  } else {
    forked = true;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
      // The request is changed along with the job because a schema retry builds its new command
      // from the request. Changing jobs[i] alone would let a retry start outside the forked
      // session.
      PlanRequest& request = requests[i];
      request.resume = *session;
      request.fork = true;
      request.system.reset();
      request.system_file.reset();
      HarnessPlan plan = HarnessPlan::build(request, schema, nullptr);
      jobs[i].argv = {request.program};
      jobs[i].argv.insert(jobs[i].argv.end(), plan.argv.begin(), plan.argv.end());
      jobs[i].stdin_text = std::move(plan.stdin_text);
    }
  }
  std::vector<Outcome> rest = run_jobs_supervised(
      std::span<const Job>(jobs).subspan(1), limit, controls,
      procedure_for([&](std::size_t i) -> const PlanRequest& { return requests[i + 1]; }, schema,
                    retry_limit));
  for (Outcome& outcome : rest) out.push_back(std::move(outcome));
  return out;
}

ChainRun run_fallback(std::vector<Plan> plans, std::span<const Job> jobs,
                      std::span<const PlanRequest> requests, const Schema* schema,
                      std::uint32_t retry_limit, bool multi_model, const JobControls& controls) {
  ChainRun chain;
  for (Plan& plan : plans) {
    RunResult result;
    // A result made beforehand takes the same fallback_step as one that ran, so it can end the
    // chain or let it go on. The step reads the result before it is moved into the list.
    if (plan.ready) {
      result = std::move(*plan.ready);
    } else {
      const std::size_t position = plan.job;
      std::vector<Outcome> outcomes = run_jobs_supervised(
          jobs.subspan(position, 1), 1, controls,
          procedure_for([&](std::size_t) -> const PlanRequest& { return requests[position]; },
                        schema, retry_limit));
      result = result_of(plan, jobs[position], std::move(outcomes.front().capture), schema,
                         outcomes.front().attempts);
    }
    const bool goes_on = fallback_step(result, multi_model, chain.report);
    chain.results.push_back(std::move(result));
    if (!goes_on) break;
  }
  return chain;
}

SequentialRun drive_plan_sequentially(std::vector<Plan> plans, std::span<const Job> jobs,
                                      bool fallback, bool multi_model, bool keeps_history,
                                      std::span<const std::string> selectors,
                                      const StreamOne& stream_one) {
  SequentialRun run;
  FallbackReport report;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Plan& plan = plans[i];
    std::optional<HistoryId> run_id;
    if (keeps_history) run_id = new_history_id();
    StreamedOne one;
    if (plan.ready) {
      one.result = std::move(*plan.ready);
    } else {
      one = stream_one(plan, jobs[plan.job], selectors[i], run_id);
    }
    const bool goes_on = fallback_step(one.result, multi_model, report);
    run.results.push_back(std::move(one.result));
    // One history entry is pushed per result, even for plans that were ready beforehand, because
    // record_streamed_history pairs the two lists by index.
    run.history.push_back({std::move(one.written), run_id});
    if (!fallback || !goes_on) break;
  }
  // The report is filled in either way but handed out only for a fallback run, so callers can tell
  // "no fallback asked for" from an empty report.
  if (fallback) run.fallback = std::move(report);
  return run;
}

}  // namespace tessary
