// Setting adjusted values back once their bounded intervention falls due.
#pragma once

#include <string>

#include "halvora-core/records/action.h"
#include "halvora-core/records/policy.h"
#include "halvora-printer-api/adjustable.h"

namespace halvora {

// Why an intervention is being expired.
enum class ExpiryCause {
  kDue,       // its time has come, on a print that may still be running
  kCloseOut,  // its print is being closed out: the printer is going idle
};

namespace expiry {

inline constexpr std::string_view kRestoreReason = "the bounded intervention expired";

// The system's set action that puts `prior_value` back.
PrintAction restoring_action(const Adjustable& adjustable, double prior_value);

// Heater targets and the fan: values a restore must not set on an idle printer.
bool heats_or_cools(const Adjustable& adjustable);

}  // namespace expiry

// The one-line text of a refusal: "{} is outside the {} to {} allowed for {}", ...
std::string rejection_detail(const RejectionReason& reason);

}  // namespace halvora
