// Whether a structured answer that failed its schema is asked for again.
#pragma once

#include <cstdint>
#include <optional>

#include "tessary-core/domain/plan.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/domain/structured.h"

namespace tessary {

// The plan of one more attempt, or none: never after a time-out, a
// cancellation, a failed start, a run stopped at its output cap or a
// deferred tool call, never once the answer conforms, and at most `limit`
// retries.
std::optional<HarnessPlan> retry_decision(const PlanRequest& request, const Schema& schema,
                                          std::uint32_t runs, std::uint32_t limit,
                                          const Capture& capture);

}  // namespace tessary
