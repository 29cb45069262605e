// A value written as an externally tagged variant: its bare name, or an
// object whose one member is the name, holding what goes with it. The
// policy's refusals travel so ("no_active_print", {"out_of_bounds": {...}}).
#pragma once

#include <string_view>

#include "codec/json.h"

namespace codec {

struct Tagged {
  std::string_view name;               // empty when the value is neither form
  const Value* details = nullptr;      // the member's value; null for a bare name
};

// Views into `value`, which must outlive the result; null reads as neither.
Tagged tagged(const Value* value);

}  // namespace codec
