// History labels, safe names and UTC time-stamp texts shared across the
// harness library. Nothing here touches the file system or the clock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "codec/source.h"

namespace tessary {

inline constexpr std::size_t kLabelKeyMax = 64;
inline constexpr std::size_t kLabelValueMax = 256;

// Nothing, or the refusal of the first label that breaks the rules.
std::expected<void, std::string> validate_label(std::string_view key, std::string_view value);

// "KEY=VALUE" split at its first "=" and validated.
std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text);

// A run's labels, ordered by key; every pair satisfies `validate_label`.
class HistoryLabels {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  HistoryLabels() = default;
  // Validates the pairs in key order; the first refusal is the result.
  static std::expected<HistoryLabels, std::string> make(Map labels);

  // Adds `other`'s labels; its values replace this set's for equal keys.
  void extend(const HistoryLabels& other);

  const Map& labels() const { return labels_; }

  friend bool operator==(const HistoryLabels&, const HistoryLabels&) = default;

 private:
  explicit HistoryLabels(Map labels) : labels_(std::move(labels)) {}
  Map labels_;
};

// Each text read with `parse_label`, a later key replacing an earlier one.
std::expected<HistoryLabels, std::string> parse_labels(std::span<const std::string> texts);
// The comma form: pieces split at "," and trimmed; an empty piece is refused.
std::expected<HistoryLabels, std::string> parse_labels(std::string_view comma_separated);

// Reads a label object (JSON) or table (TOML); a bad label is refused in
// place, with the message of `HistoryLabels::make`.
codec::Read<HistoryLabels> read_history_labels(codec::Source& src);
// The labels as an object of string members in key order.
codec::Node to_json(const HistoryLabels& labels);

// Names made safe for files: never empty, and a slug is never "." or "..".
std::string project_slug(std::string_view path);
std::string sanitize_name(std::string_view name);
std::string session_name(std::string_view prompt);

struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The UTC calendar date and time of whole seconds since the epoch.
CivilTime civil_from_epoch(std::int64_t seconds);

// YYYY-MM-DDTHH:MM:SSZ
std::string format_rfc3339(std::int64_t seconds);
// YYYYMMDDTHHMMSSZ
std::string format_compact_utc(std::int64_t seconds);
// YYYY-MM-DDTHH:MM:SS.mmmZ; the seconds saturate at the largest signed 64-bit value.
std::string format_rfc3339_millis(unsigned __int128 milliseconds);

}  // namespace tessary
