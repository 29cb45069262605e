#include "halvora-core/records/policy.h"

#include <fmt/format.h>

#include <cmath>

namespace halvora {
namespace {

enum Member { kAllowed, kActions, kAgentMinInterval };
constexpr codec::Field kFields[] = {{"allowed"}, {"actions"}, {"agent_min_interval_s"}};
constexpr codec::RecordShape kShape{"struct SafetyEnvelope", kFields};

// A bound as a person reads it: 250, 0.5, NaN, inf.
std::string bound_text(double v) {
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

bool admits_a_value(const Range& range) {
  return std::isfinite(range.min) && std::isfinite(range.max) && range.min <= range.max;
}

}  // namespace

codec::Read<SafetyEnvelope> SafetyEnvelope::read(codec::Source& source) {
  SafetyEnvelope envelope;
  auto done = source.record(kShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
    switch (field) {
      case kAllowed:
        return codec::assign(envelope.allowed, read_adjustable_map(value, &Range::read));
      case kActions: return codec::assign(envelope.actions, read_action_permissions(value));
      default: return codec::assign(envelope.agent_min_interval_s, value.i64());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return envelope;
}

std::expected<void, EnvelopeError> check_envelope(const SafetyEnvelope& envelope) {
  if (envelope.allowed.empty()) {
    return std::unexpected(
        EnvelopeError{"it allows no adjustable at all, so no adjustment could ever be accepted"});
  }
  for (const auto& [adjustable, range] : envelope.allowed) {
    if (admits_a_value(range)) continue;
    return std::unexpected(EnvelopeError{
        fmt::format("the range allowed for {} runs from {} to {}, which admits no value",
                    adjustable.to_string(), bound_text(range.min), bound_text(range.max))});
  }
  if (envelope.agent_min_interval_s < 0) {
    return std::unexpected(EnvelopeError{
        fmt::format("the agent's minimum interval is {}s, and an interval is a count of seconds",
                    envelope.agent_min_interval_s)});
  }
  return {};
}

}  // namespace halvora
