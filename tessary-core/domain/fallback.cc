/*
 * Decides whether a failed candidate lets the run move on to the next one, and gives each such
 * reason its printable text. startup_failure_reason checks for evidence of work first, then picks
 * by status, and passes only ok and nonzero endings to classified, which weighs the failure kind.
 * An empty result means the chain stops.
 */
#include "tessary-core/domain/fallback.h"

#include <array>

namespace tessary {
namespace {

// Indexed by the enum's numeric value, so the order must follow FallThroughReason: kRateLimit is 8
// and picks the ninth text.
constexpr std::array<std::string_view, 9> kNames = {
    "not-installed",   "spawn-error",       "auth",
    "quota",           "session-not-found", "untrusted-directory",
    "input-too-large", "model-not-found",   "rate-limit"};

// The reason a failure kind gives a candidate that ended ok or nonzero.
std::optional<FallThroughReason> classified(Status status, FailureKind kind, bool multi_model) {
  const bool nonzero = status == Status::kNonzero;
  switch (kind) {
    // Auth and quota count even when the status is ok; the kinds below need a nonzero exit.
    case FailureKind::kAuth: return FallThroughReason::kAuth;
    case FailureKind::kQuota: return FallThroughReason::kQuota;
    case FailureKind::kRateLimit:
      if (nonzero) return FallThroughReason::kRateLimit;
      break;
    case FailureKind::kModelNotFound:
      if (nonzero && multi_model) return FallThroughReason::kModelNotFound;
      break;
    case FailureKind::kSessionNotFound:
      if (nonzero) return FallThroughReason::kSessionNotFound;
      break;
    case FailureKind::kUntrustedDirectory:
      if (nonzero) return FallThroughReason::kUntrustedDirectory;
      break;
    case FailureKind::kInputTooLarge:
      if (nonzero) return FallThroughReason::kInputTooLarge;
      break;
    case FailureKind::kToolDeferred: break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(FallThroughReason reason) { return kNames[static_cast<std::size_t>(reason)]; }

std::optional<FallThroughReason> startup_failure_reason(Status status,
                                                        std::optional<FailureKind> kind,
                                                        bool multi_model, bool lacks_evidence) {
  if (!lacks_evidence) return std::nullopt;
  switch (status) {
    case Status::kSpawnError: return FallThroughReason::kSpawnError;
    case Status::kSkipped:
      // Comparing an empty optional with kAuth is false, so a skip without a kind reports
      // not-installed.
      return kind == FailureKind::kAuth ? FallThroughReason::kAuth
                                        : FallThroughReason::kNotInstalled;
    case Status::kOk:
    case Status::kNonzero:
      if (!kind) return std::nullopt;
      return classified(status, *kind, multi_model);
    default: return std::nullopt;
  }
}

}  // namespace tessary
