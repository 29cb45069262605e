// Instants in UTC to the nanosecond, written and read as RFC 3339 text.
//
// Instants stay within the years 0000 to 9999, the years the four-digit text
// form can carry, so every instant the system writes reads back; arithmetic or
// conversion that would leave them fails instead.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {

struct TimestampError {
  std::string detail;

  // "not an RFC 3339 instant: {detail}"
  std::string message() const;

  friend bool operator==(const TimestampError&, const TimestampError&) = default;
};

class Timestamp {
 public:
  // The Unix epoch.
  Timestamp() = default;

  // The system's real-time clock.
  static Timestamp now();
  // Whole seconds since the Unix epoch, with a fraction of zero.
  static std::expected<Timestamp, TimestampError> from_unix_seconds(std::int64_t seconds);
  // As from_unix_seconds, `nanos` later; whole seconds in `nanos` carry over.
  static std::expected<Timestamp, TimestampError> from_unix(std::int64_t seconds,
                                                            std::uint32_t nanos);
  // RFC 3339 with any offset; the instant is kept in UTC.
  static std::expected<Timestamp, TimestampError> from_str(std::string_view text);

  // Whole seconds since the Unix epoch, the fraction cut off; a leap second
  // counts as the second before it.
  std::int64_t unix_seconds() const { return seconds_; }

  // `seconds` later (earlier when negative), the fraction kept.
  std::expected<Timestamp, TimestampError> plus_seconds(std::int64_t seconds) const;
  // A nanosecond earlier; a leap second that may end just before a whole
  // second is passed over.
  std::expected<Timestamp, TimestampError> just_before() const;

  // RFC 3339 with `Z` and 0, 3, 6 or 9 fraction digits, as few as the instant needs.
  std::string to_string() const;
  // RFC 3339 with `Z` and exactly nine fraction digits: texts of this form order
  // as their instants.
  std::string to_fixed_string() const;

  codec::Node to_json() const { return codec::Node(to_string()); }
  static codec::Read<Timestamp> read(codec::Source& source);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  Timestamp(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  std::string format(bool fixed) const;

  // Seconds since the Unix epoch; a leap second counts as the second before it
  // and carries 1e9 or more nanoseconds, so the order stays that of instants.
  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace halvora
