#include "tessary-core/domain/usage.h"

#include <algorithm>
#include <array>

#include "tessary-core/domain/history.h"

namespace tessary {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `at` is the end of `text` or starts a character (no continuation byte).
bool on_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

std::optional<unsigned> two_digits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size() || !on_boundary(text, at) || !on_boundary(text, at + 2)) {
    return std::nullopt;
  }
  if (!is_digit(text[at]) || !is_digit(text[at + 1])) return std::nullopt;
  return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

std::optional<std::int32_t> parse_offset(std::string_view zone) {
  if (zone == "Z" || zone == "z") return 0;
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  const std::int32_t sign = zone[0] == '+' ? 1 : -1;
  std::optional<unsigned> hours = two_digits(zone, 1);
  std::optional<unsigned> minutes;
  switch (zone.size()) {
    case 3: minutes = 0; break;
    case 5: minutes = two_digits(zone, 3); break;
    case 6: minutes = zone[3] == ':' ? two_digits(zone, 4) : std::nullopt; break;
    default: return std::nullopt;
  }
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return sign * static_cast<std::int32_t>(*hours * 3600 + *minutes * 60);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month <= 2 ? month + 9 : month - 3;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::string> normalize_timestamp(std::string_view t) {
  if (t.size() < 19) return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  std::int64_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!is_digit(t[i])) return std::nullopt;
    year = year * 10 + (t[i] - '0');
  }
  const auto month = two_digits(t, 5);
  const auto day = two_digits(t, 8);
  const auto hour = two_digits(t, 11);
  const auto minute = two_digits(t, 14);
  const auto second = two_digits(t, 17);
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }

  std::string_view zone = t.substr(19);
  if (zone.empty()) return std::nullopt;
  if (zone[0] == '.') {
    std::size_t digits = 1;
    while (digits < zone.size() && is_digit(zone[digits])) ++digits;
    if (digits == 1) return std::nullopt;
    zone.remove_prefix(digits);
  } else if (!on_boundary(t, 19)) {
    return std::nullopt;
  }
  const auto offset = parse_offset(zone);
  if (!offset) return std::nullopt;

  const std::int64_t days = days_from_civil(year, *month, *day);
  const CivilTime date = civil_from_epoch(days * 86400);
  if (date.year != year || date.month != *month || date.day != *day) return std::nullopt;
  const unsigned whole_second = *second == 60 ? 59 : *second;
  const std::int64_t instant = days * 86400 + *hour * 3600 + *minute * 60 + whole_second - *offset;
  return format_rfc3339(instant);
}

std::string without_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out.push_back(' ');
      continue;
    }
    // U+0080 to U+009F are written as 0xC2 0x80 to 0xC2 0x9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::expected<UtcInstant, std::string> UtcInstant::from_str(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kUtcZones = {
      "Z", "z", "+00", "-00", "+0000", "-0000", "+00:00", "-00:00"};
  std::string_view tail =
      text.size() < 20 || !on_boundary(text, 19) ? std::string_view() : text.substr(19);
  while (!tail.empty() && (is_digit(tail.front()) || tail.front() == '.')) tail.remove_prefix(1);
  const bool utc = std::find(kUtcZones.begin(), kUtcZones.end(), tail) != kUtcZones.end();
  if (utc) {
    if (auto canonical = normalize_timestamp(text)) return UtcInstant(std::move(*canonical));
  }
  return std::unexpected(without_control_chars(text));
}

}  // namespace tessary
