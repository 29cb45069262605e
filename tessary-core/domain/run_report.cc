/*
 * Judges the candidates of a fallback chain and sums up how the chain ended. Each call of
 * fallback_step files one result in the report, either as the answer or as a passed-over entry,
 * and failure_summary later renders those entries in the order they were tried.
 */
#include "tessary-core/domain/run_report.h"

#include <fmt/format.h>

namespace tessary {

bool fallback_step(const RunResult& result, bool multi_model, FallbackReport& report) {
  const auto reason = startup_failure_reason(result.status, result.failure_kind, multi_model,
                                             !shows_work_evidence(result));
  if (!reason) {
    report.answered_by = result.harness;
    report.answered_without_work = result.work == RunWork::kNone;
    return false;
  }
  report.fall_through.push_back({result.harness, result.error, *reason});
  return true;
}

int fallback_exit(std::span<const RunResult> results, bool chain_ended) {
  if (!chain_ended || results.empty()) return 1;
  const RunResult& last = results.back();
  // Checked before the status, so a result with a failure kind exits 1 even where its status alone
  // would give 0.
  if (last.structured_valid == false || last.failure_kind) return 1;
  switch (last.status) {
    case Status::kNonzero:
    case Status::kTimeout:
    case Status::kCancelled:
    case Status::kSpawnError: return 1;
    default: return 0;
  }
}

std::vector<std::string> failure_summary(std::span<const FallThrough> fall_through) {
  std::vector<std::string> out;
  out.reserve(fall_through.size());
  for (const FallThrough& entry : fall_through) {
    out.push_back(fmt::format("{} [{}]", entry.harness, name(entry.reason)));
  }
  return out;
}

}  // namespace tessary
