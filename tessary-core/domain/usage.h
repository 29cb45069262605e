// Token usage and failure kinds of an agent-tool run, and the canonical UTC
// time-stamp text that run instants are checked against.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// Token and cost usage; every figure is optional.
struct Usage {
  std::optional<std::uint64_t> input_tokens = std::nullopt;
  std::optional<std::uint64_t> output_tokens = std::nullopt;
  std::optional<std::uint64_t> cache_read_tokens = std::nullopt;
  std::optional<std::uint64_t> cache_write_tokens = std::nullopt;
  std::optional<double> cost_usd = std::nullopt;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// The classified cause of a failed agent-tool run, in declared order.
enum class FailureKind {
  kAuth,
  kRateLimit,
  kModelNotFound,
  kQuota,
  kSessionNotFound,
  kToolDeferred,
  kUntrustedDirectory,
  kInputTooLarge,
};

// An RFC 3339 time stamp as the canonical UTC text of its whole second
// (YYYY-MM-DDTHH:MM:SSZ), or none when it is no real instant with a zone.
std::optional<std::string> normalize_timestamp(std::string_view text);

// A zone ("Z", "+HH", "+HHMM", "+HH:MM", or with "-") as seconds east of UTC.
std::optional<std::int32_t> parse_offset(std::string_view zone);

// Days from 1970-01-01 to the date (negative before it).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The number written by two ASCII digits at `at`, both on character boundaries.
std::optional<unsigned> two_digits(std::string_view text, std::size_t at);

// `text` with every control character replaced by a space.
std::string without_control_chars(std::string_view text);

// A time stamp written in UTC, held as its canonical text.
class UtcInstant {
 public:
  // Refuses a text in any zone but UTC, or no real instant; the refusal
  // carries the text with its control characters blanked.
  static std::expected<UtcInstant, std::string> from_str(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;

 private:
  explicit UtcInstant(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tessary
