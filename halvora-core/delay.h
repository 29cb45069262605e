// A wait timed by a short-lived thread of its own, so the wait can be handed
// to whatever the caller blocks on, and the clock the core reads stays apart
// from the time a wait takes.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace halvora {

// Blocks for `duration`, timed by one thread named "halvora-delay"; the
// system's error when that thread cannot be started.
std::expected<void, std::string> delay(std::chrono::milliseconds duration);

}  // namespace halvora
