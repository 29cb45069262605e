// A length of time as a person reads it at a glance, one rule for every
// place that tells one: whole minutes, rounded half up; "under a minute"
// below 60 s; hours and minutes from an hour on.
#pragma once

#include <cstdint>
#include <string>

namespace halvora {

// "under a minute", "1 minute", "6 minutes", "1 h", "1 h 5 min".
std::string duration_words(std::int64_t seconds);

// How long, as a sentence says it: "less than a minute", "6 minutes".
std::string span_words(std::int64_t seconds);

// When, after a start: "within a minute", "after 6 minutes".
std::string after_words(std::int64_t seconds);

}  // namespace halvora
