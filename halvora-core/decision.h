// The action policy's decision on one request: pure, total, and never
// reading anything beyond what it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "halvora-core/records/action.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/records/print.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-printer-api/state.h"
#include "halvora-types/reported.h"
#include "halvora-types/timestamp.h"

namespace halvora {

struct DecisionInputs {
  const PrintAction& action;
  const Actor& actor;
  const std::map<Adjustable, Range>& bounds;  // in force for the print
  const ActionPermissions& permissions;
  std::int64_t agent_min_interval_s = 0;
  const PrintRecord* print = nullptr;  // none when the store holds no record
  const PrinterState* state = nullptr;  // none when the printer could not be read
  Timestamp now;
  std::optional<Timestamp> last_agent_action{};
  // An acknowledgement's alert is one of this print's that arrived while the
  // print was open: recorded however the print has ended since, as it asks
  // nothing of the printer.
  bool alert_of_open_print = false;
};

// The first of these that fails refuses the request: an open print (or, for
// an acknowledgement, an alert that came while it was open), the
// actor's permission, the agent's minimum interval, the printer's state, a
// range in force for the adjustable, the value within it.
PolicyDecision decide(const DecisionInputs& in);

// Whether `kind` may be asked of a printer in `state`.
bool allowed_from(ActionKind kind, const PrinterState& state);

}  // namespace halvora
