// Why a fallback run passes over a failed candidate and tries the next one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessary-core/domain/report.h"
#include "tessary-core/domain/usage.h"

namespace tessary {

enum class FallThroughReason {
  kNotInstalled,
  kSpawnError,
  kAuth,
  kQuota,
  kSessionNotFound,
  kUntrustedDirectory,
  kInputTooLarge,
  kModelNotFound,
  kRateLimit,
};

// "not-installed", "spawn-error", ..., "rate-limit".
std::string_view name(FallThroughReason reason);

// The reason to try the next candidate, or none when this one ends the chain.
// A candidate that shows any work evidence always ends it.
std::optional<FallThroughReason> startup_failure_reason(Status status,
                                                        std::optional<FailureKind> kind,
                                                        bool multi_model, bool lacks_evidence);

}  // namespace tessary
