/*
 * Keeps a settable clock whose reads and moves share one mutex, so threads can read it while a
 * test moves it, and does timestamp arithmetic.
 */
#include "halvora-core/clock.h"

namespace halvora {

Timestamp ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(Timestamp at) {
  std::lock_guard lock(mutex_);
  now_ = at;
}

void ManualClock::advance(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  now_ = *now_.plus_seconds(seconds);
}

namespace clock {

std::expected<Timestamp, std::string> plus_seconds(Timestamp at, std::int64_t seconds) {
  auto later = at.plus_seconds(seconds);
  if (!later) return std::unexpected(std::move(later.error().detail));
  return *later;
}

std::int64_t seconds_between(Timestamp from, Timestamp to) {
  // Can be negative: from 11.1 to 10.9 gives 10 - 11 = -1.
  return to.unix_seconds() - from.unix_seconds();
}

}  // namespace clock
}  // namespace halvora
