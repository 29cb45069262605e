// Laying one JSON document over another without losing what the first held:
// how a hook is merged into a settings file that belongs to the user.
#pragma once

#include "codec/json.h"

namespace tessary {

// Objects merge member by member; arrays keep the base and gain the overlay's
// elements they do not already hold; anything else is the overlay.
codec::Value deep_merge(const codec::Value& base, const codec::Value& overlay);

}  // namespace tessary
