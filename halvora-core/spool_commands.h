// The operator's and the agent's spool commands: what one answers, and the
// small rules the commands share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-core/records/policy.h"
#include "halvora-core/records/spool.h"
#include "halvora-core/store.h"
#include "halvora-types/event.h"

namespace halvora {

struct SpoolCommandOutcome {
  // The spool after the command; for a refusal, the spool as stored, if any.
  std::optional<SpoolRecord> spool;
  std::vector<EventRecord> events;  // as the store appended them
  PolicyDecision decision;
};

namespace filament {
// The density of a common material in grams per cubic centimetre, matched
// without regard to ASCII case or surrounding white space.
std::optional<double> density_for(std::string_view material);
}  // namespace filament

namespace spools {
// A figure as refusals write it: a plain decimal without exponent, in the
// fewest digits that read back as the same number ("1.75", "2", "1000").
std::string figure(double value);
}  // namespace spools

}  // namespace halvora
