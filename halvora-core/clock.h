// The core's only time source, and the two pieces of time arithmetic its
// rules use.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "halvora-types/timestamp.h"

namespace halvora {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() = 0;
};

// The system's real-time clock, in UTC.
class SystemClock : public Clock {
 public:
  Timestamp now() override { return Timestamp::now(); }
};

// A clock that moves only when told to; for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Timestamp start) : now_(start) {}

  Timestamp now() override;
  void set(Timestamp at);
  // Whole seconds on (back when negative); the fraction kept.
  void advance(std::int64_t seconds);

 private:
  std::mutex mutex_;
  Timestamp now_;
};

namespace clock {

// `seconds` after `at`, or "{} seconds after {} is not a representable instant".
std::expected<Timestamp, std::string> plus_seconds(Timestamp at, std::int64_t seconds);

// Whole Unix seconds of `to` minus those of `from`, each cut down to its
// second first: 10.9 s to 11.1 s counts 1, 10.1 s to 10.9 s counts 0.
std::int64_t seconds_between(Timestamp from, Timestamp to);

}  // namespace clock
}  // namespace halvora
