/*
 * Checks startup_failure_reason against a full table of failure kinds and statuses, then pins two
 * rules the table leaves out: the effect of multi_model and the veto by work evidence. The tests
 * go through one helper that turns the result into text.
 */
#include "tessary-core/domain/fallback.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using FK = FailureKind;

// Writes an empty result as "-", so table cells can be plain strings. The defaults describe a
// single-model run without evidence of work.
std::string reason(Status status, std::optional<FailureKind> kind, bool multi_model = false,
                   bool lacks_evidence = true) {
  auto found = startup_failure_reason(status, kind, multi_model, lacks_evidence);
  return found ? std::string(name(*found)) : "-";
}

TEST(FallThroughTest, TheReasonTable) {
  // Rows: no kind, then each kind; columns: ok, nonzero, timeout, cancelled,
  // spawn-error, skipped, planned.
  const std::vector<std::pair<std::optional<FailureKind>, std::vector<std::string_view>>> table = {
      {std::nullopt, {"-", "-", "-", "-", "spawn-error", "not-installed", "-"}},
      {FK::kAuth, {"auth", "auth", "-", "-", "spawn-error", "auth", "-"}},
      {FK::kRateLimit, {"-", "rate-limit", "-", "-", "spawn-error", "not-installed", "-"}},
      {FK::kModelNotFound, {"-", "-", "-", "-", "spawn-error", "not-installed", "-"}},
      {FK::kQuota, {"quota", "quota", "-", "-", "spawn-error", "not-installed", "-"}},
      {FK::kSessionNotFound,
       {"-", "session-not-found", "-", "-", "spawn-error", "not-installed", "-"}},
      {FK::kToolDeferred, {"-", "-", "-", "-", "spawn-error", "not-installed", "-"}},
      {FK::kUntrustedDirectory,
       {"-", "untrusted-directory", "-", "-", "spawn-error", "not-installed", "-"}},
      {FK::kInputTooLarge, {"-", "input-too-large", "-", "-", "spawn-error", "not-installed", "-"}},
  };
  // Must keep the column order of the table, because row[i] is matched to statuses[i] by position
  // alone.
  const std::vector<Status> statuses = {Status::kOk,        Status::kNonzero,    Status::kTimeout,
                                        Status::kCancelled, Status::kSpawnError, Status::kSkipped,
                                        Status::kPlanned};
  for (const auto& [kind, row] : table) {
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      // A failure prints the status and the kind's number, with -1 for the row without a kind.
      EXPECT_EQ(reason(statuses[i], kind), row[i])
          << name(statuses[i]) << " " << (kind ? static_cast<int>(*kind) : -1);
    }
  }
}

TEST(FallThroughTest, ModelNotFoundFallsThroughOnlyInAMultiModelRun) {
  // The table runs with multi_model false, so this is the only check of the true case.
  EXPECT_EQ(reason(Status::kNonzero, FK::kModelNotFound, /*multi_model=*/true), "model-not-found");
  EXPECT_EQ(reason(Status::kNonzero, FK::kModelNotFound, /*multi_model=*/false), "-");
}

TEST(FallThroughTest, EvidenceOfWorkAlwaysEndsTheChain) {
  // Without the evidence these two calls would give "spawn-error" and "auth".
  EXPECT_EQ(reason(Status::kSpawnError, std::nullopt, false, /*lacks_evidence=*/false), "-");
  EXPECT_EQ(reason(Status::kNonzero, FK::kAuth, false, /*lacks_evidence=*/false), "-");
}

}  // namespace
}  // namespace tessary
