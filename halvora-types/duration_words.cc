/*
 * Puts a number of seconds into words. The two sentence forms replace only the wording below 60 s
 * and leave the rest to `duration_words`, so the rounding is decided in one place.
 */
#include "halvora-types/duration_words.h"

#include <fmt/format.h>

namespace halvora {

std::string duration_words(std::int64_t seconds) {
  if (seconds < 60) return "under a minute";
  // Rounding comes before the choice of unit: 3570 s is 59 min 30 s, which becomes 60 minutes and
  // so reads "1 h".
  const std::int64_t minutes = seconds / 60 + (seconds % 60 >= 30 ? 1 : 0);
  if (minutes < 60) return fmt::format("{} minute{}", minutes, minutes == 1 ? "" : "s");
  if (minutes % 60 == 0) return fmt::format("{} h", minutes / 60);
  return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

std::string span_words(std::int64_t seconds) {
  return seconds < 60 ? std::string("less than a minute") : duration_words(seconds);
}

std::string after_words(std::int64_t seconds) {
  return seconds < 60 ? std::string("within a minute") : "after " + duration_words(seconds);
}

}  // namespace halvora
