// The operator's safety envelope: the standing limits every action request is
// decided against. Read once, from the `safety` table of the server's TOML
// configuration, and checked before the server starts.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "codec/source.h"
#include "halvora-core/records/action.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-types/reported.h"

namespace halvora {

struct SafetyEnvelope {
  // The inclusive range each adjustable may be set within; one not named may
  // not be adjusted at all.
  std::map<Adjustable, Range> allowed;
  ActionPermissions actions;
  // The least number of seconds between two of the agent's counted actions.
  std::int64_t agent_min_interval_s = 0;

  // All three members required; other keys refused.
  static codec::Read<SafetyEnvelope> read(codec::Source& source);

  friend bool operator==(const SafetyEnvelope&, const SafetyEnvelope&) = default;
};

// Why an envelope that reads cannot be used.
struct EnvelopeError {
  std::string detail;

  const std::string& message() const { return detail; }

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// What the reader leaves open: some adjustable allowed, every range finite
// and admitting a value, an interval of no fewer than zero seconds. The first
// failure, in that order (ranges in the adjustables' order).
std::expected<void, EnvelopeError> check_envelope(const SafetyEnvelope& envelope);

}  // namespace halvora
