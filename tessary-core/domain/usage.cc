/*
 * Reads what coding tools print and turns it into usage figures, session ids, failure kinds and
 * messages, and it also normalizes timestamps to UTC. The output readers walk the JSON records
 * through `events::visit_output_values`, where a callback returning true ends the walk; walking
 * backward lets the latest record win. Phrase checks run on a lower-cased copy of the text, so the
 * phrase tables must be lower case. Status codes are looked for separately, in text from which the
 * numeric values of records are left out. `classify_harness_failure` searches both whole streams,
 * while `detect_harness_provider_failure` believes only records that report an error.
 */
#include "tessary-core/domain/usage.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "codec/utf8.h"
#include "tessary-core/domain/choice.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `at` is the end of `text` or starts a character (no continuation byte).
bool on_boundary(std::string_view text, std::size_t at) {
  // UTF-8 continuation bytes have the bit form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them
  // and for no other byte.
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

// Reads exactly two ASCII digits at `at`, so "07" gives 7. Text that ends too early gives none,
// which lets callers pass a position without checking the length first. Both ends must fall on
// character boundaries.
std::optional<unsigned> two_digits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size() || !on_boundary(text, at) || !on_boundary(text, at + 2)) {
    return std::nullopt;
  }
  if (!is_digit(text[at]) || !is_digit(text[at + 1])) return std::nullopt;
  return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// Gives the offset from UTC in seconds, positive to the east. Accepted forms are Z, +hh, +hhmm and
// +hh:mm: "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-0030" gives -1800.
std::optional<std::int32_t> parse_offset(std::string_view zone) {
  if (zone == "Z" || zone == "z") return 0;
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  const std::int32_t sign = zone[0] == '+' ? 1 : -1;
  // Read before the length is known to fit; `two_digits` returns none for a lone sign, and the
  // switch then refuses that size anyway.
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

// Counts days from 1970-01-01, negative before it. The year is taken to start in March, so a leap
// day is the last day of its year and shifts no later month. For 1970-01-01: y = 1969, era = 4,
// yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month <= 2 ? month + 9 : month - 3;
  // (153 * mp + 2) / 5 is the number of days before the month, counted from 1 March: 0 for March,
  // 31 for April (mp = 1), 61 for May (mp = 2).
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads a date, a time and a required zone, and rewrites the instant in UTC.
// "2024-03-01T00:30:00+01:00" becomes 23:30:00 on 2024-02-29. Fractions of a second are dropped,
// not rounded.
std::optional<std::string> normalize_timestamp(std::string_view t) {
  // The date and time up to the seconds take 19 bytes; the fixed positions read below rely on this
  // check.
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
  // A coarse check: day 31 passes for every month here, and the real length of the month is
  // checked after the conversion. Second 60 is let through for leap seconds.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }

  std::string_view zone = t.substr(19);
  // Without a zone the text names no definite instant, so it is refused rather than taken as UTC.
  if (zone.empty()) return std::nullopt;
  if (zone[0] == '.') {
    // Starts at 1 to count the dot itself, so a value still at 1 after the loop means a dot with
    // no digit behind it.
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
  // Converting back catches days that the month does not have: 2023-02-30 counts as the same day
  // as 2 March 2023, so the month no longer agrees.
  if (date.year != year || date.month != *month || date.day != *day) return std::nullopt;
  // A leap second is folded into the second before it, so 23:59:60 and 23:59:59 give the same
  // instant.
  const unsigned whole_second = *second == 60 ? 59 : *second;
  // The offset is subtracted because local time east of UTC runs ahead of it.
  const std::int64_t instant = days * 86400 + *hour * 3600 + *minute * 60 + whole_second - *offset;
  return format_rfc3339(instant);
}

// Puts one space in place of each control character, including tabs and line breaks. The two-byte
// controls also become a single space, so the result can be shorter than the input. Other bytes
// are copied as they are, malformed ones included.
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

// Accepts only times already written with a zero offset: "+01:00" is refused even though
// `normalize_timestamp` could convert it. The error is the given text itself with its control
// characters replaced by spaces.
std::expected<UtcInstant, std::string> UtcInstant::from_str(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kUtcZones = {
      "Z", "z", "+00", "-00", "+0000", "-0000", "+00:00", "-00:00"};
  // Takes what follows the seconds and strips digits and dots to leave the zone. This is looser
  // than a real fraction, but a tail such as ".5.5Z" is still refused by `normalize_timestamp`.
  // Fewer than 20 bytes leave no room for a zone, and the empty tail then matches nothing.
  std::string_view tail =
      text.size() < 20 || !on_boundary(text, 19) ? std::string_view() : text.substr(19);
  while (!tail.empty() && (is_digit(tail.front()) || tail.front() == '.')) tail.remove_prefix(1);
  const bool utc = std::find(kUtcZones.begin(), kUtcZones.end(), tail) != kUtcZones.end();
  if (utc) {
    if (auto canonical = normalize_timestamp(text)) return UtcInstant(std::move(*canonical));
  }
  return std::unexpected(without_control_chars(text));
}

namespace {

using codec::Value;

// Runs parallel to `kFailureVariants`: the same position must mean the same kind in both, because
// reading pairs the two tables.
constexpr std::array<FailureKind, 8> kFailureKinds = {FailureKind::kAuth,
                                                      FailureKind::kRateLimit,
                                                      FailureKind::kModelNotFound,
                                                      FailureKind::kQuota,
                                                      FailureKind::kSessionNotFound,
                                                      FailureKind::kToolDeferred,
                                                      FailureKind::kUntrustedDirectory,
                                                      FailureKind::kInputTooLarge};
constexpr std::array<codec::Variant, 8> kFailureVariants = {{
    {"auth"},
    {"rate_limit"},
    {"model_not_found"},
    {"quota"},
    {"session_not_found"},
    {"tool_deferred"},
    {"untrusted_directory"},
    {"input_too_large"},
}};

using codec::Presence;
// The position of a field here is the case number in `Usage::read`, so reordering the rows without
// the switch would store figures in the wrong members.
constexpr codec::Field kUsageFields[] = {
    {"input_tokens", Presence::kOptional},      {"output_tokens", Presence::kOptional},
    {"cache_read_tokens", Presence::kOptional}, {"cache_write_tokens", Presence::kOptional},
    {"cost_usd", Presence::kOptional},
};
constexpr codec::RecordShape kUsageShape{"struct Usage", kUsageFields, /*skip_unknown=*/true};

}  // namespace

// The `unreadable` notes are not written, so they do not survive writing a usage and reading it
// back.
codec::Node Usage::to_json() const {
  return codec::Node::object()
      .add("input_tokens", codec::or_null(input_tokens))
      .add("output_tokens", codec::or_null(output_tokens))
      .add("cache_read_tokens", codec::or_null(cache_read_tokens))
      .add("cache_write_tokens", codec::or_null(cache_write_tokens))
      .add("cost_usd", codec::or_null(cost_usd));
}

codec::Read<Usage> Usage::read(codec::Source& src) {
  Usage usage;
  const auto u64 = [](codec::Source& s) { return s.u64(); };
  auto done = src.record(kUsageShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case 0: return codec::optional(usage.input_tokens, value, u64);
      case 1: return codec::optional(usage.output_tokens, value, u64);
      case 2: return codec::optional(usage.cache_read_tokens, value, u64);
      case 3: return codec::optional(usage.cache_write_tokens, value, u64);
      default:
        return codec::optional(usage.cost_usd, value, [](codec::Source& s) { return s.f64(); });
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return usage;
}

// The numeric value of the enumerator is the index, with no range check. The enumerators must
// therefore be declared in table order, and a new kind needs a row in both tables.
std::string_view name(FailureKind kind) {
  return kFailureVariants[static_cast<std::size_t>(kind)].name;
}

codec::Node to_json(FailureKind kind) { return codec::Node(name(kind)); }

codec::Read<FailureKind> read_failure_kind(codec::Source& src) {
  return read_unit_choice(src, kFailureVariants, kFailureKinds);
}

// The match is exact and case-sensitive. `kOther` switches off the rules that apply just to Claude
// Code or Codex, while the general phrase tables still apply.
HarnessFamily harness_family(std::string_view base_id) {
  if (base_id == "claude-code") return HarnessFamily::kClaudeCode;
  if (base_id == "codex") return HarnessFamily::kCodex;
  return HarnessFamily::kOther;
}

namespace signals {
namespace {

using events::Order;

// --- Text in any letter case ----------------------------------------------

// The character at `at` and its length; a malformed byte is no character.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;  // 0 for a malformed byte
};

// The length is how far `next_code_point` moved. A malformed byte gives length 0, so a loop that
// advances by it must step over that byte itself or it would never end.
Decoded decode_at(std::string_view text, std::size_t at) {
  std::size_t next = at;
  const auto code = codec::next_code_point(text, next);
  if (!code) return {};
  return {*code, next - at};
}

// Unicode case and class tables of the C library.
locale_t unicode_locale() {
  // Created once, on first use, and kept for the life of the process. `newlocale` returns 0 when
  // the locale is not available; callers then treat non-ASCII characters as no letters and leave
  // their case alone.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

bool is_alphanumeric(char32_t code) {
  if (code < 0x80) return is_ascii_alnum(static_cast<char>(code));
  const locale_t locale = unicode_locale();
  return locale != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(code), locale);
}

// `text` lower-cased character by character; malformed bytes are kept.
std::string lowercase(std::string_view text) {
  std::string out;
  // Only a starting size: the result may differ in length, so a position found in lower-cased text
  // must not be used on the original. U+0130 takes two bytes and its lower case three.
  out.reserve(text.size());
  const locale_t locale = unicode_locale();
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++at;
      continue;
    }
    const Decoded decoded = decode_at(text, at);
    if (decoded.length == 0) {
      out += text[at++];
      continue;
    }
    if (decoded.code == 0x130) {
      out += "i\u0307";  // the one character whose lower case is two
    } else if (locale != static_cast<locale_t>(0)) {
      const auto lower = towlower_l(static_cast<wint_t>(decoded.code), locale);
      codec::append_utf8(out, static_cast<char32_t>(lower));
    } else {
      out.append(text.substr(at, decoded.length));
    }
    at += decoded.length;
  }
  return out;
}

// True when a letter or digit ends just before `at`.
bool alphanumeric_before(std::string_view text, std::size_t at) {
  // A UTF-8 character has at most four bytes, so up to four starting points are tried. After "é",
  // one byte back is a lone continuation byte and fails to decode, and two bytes back decodes with
  // length 2, ending exactly at `at`.
  for (std::size_t back = 1; back <= 4 && back <= at; ++back) {
    const Decoded decoded = decode_at(text, at - back);
    if (decoded.length == back) return is_alphanumeric(decoded.code);
    // A character that decodes but ends before `at` means that the bytes in between are malformed,
    // so no character ends here.
    if (decoded.length != 0) return false;
  }
  return false;
}

// False at the end of the text, which is what stops the word scan in `says_hit_your_limit`.
bool alphanumeric_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  const Decoded decoded = decode_at(text, at);
  return decoded.length != 0 && is_alphanumeric(decoded.code);
}

bool is_digit_at(std::string_view text, std::size_t at) {
  return at < text.size() && text[at] >= '0' && text[at] <= '9';
}

// True when the characters around [at, end) join it to a longer run of
// letters, digits or hyphens, or to a decimal number (12.429, 429.5).
bool joined(std::string_view text, std::size_t at, std::size_t end) {
  if (at > 0) {
    const char before = text[at - 1];
    if (before == '-' || alphanumeric_before(text, at)) return true;
    // In "12.429" the dot follows a digit, so 429 is part of a decimal. In "error.429" it follows
    // a letter, so the code stands alone.
    if (before == '.' && at >= 2 && is_digit_at(text, at - 2)) return true;
  }
  if (end < text.size()) {
    const char after = text[end];
    if (after == '-' || alphanumeric_at(text, end)) return true;
    // A full stop that ends a sentence, as in "got 429.", does not join, since no digit follows
    // it.
    if (after == '.' && is_digit_at(text, end + 1)) return true;
  }
  return false;
}

// True when the status code occurs in `lowered` as a number of its own.
bool has_status_code(std::string_view lowered, std::string_view code) {
  // A joined occurrence does not end the search: in "id 4291, status 429" the first hit is
  // rejected and the second one counts.
  for (std::size_t at = lowered.find(code); at != std::string_view::npos;
       at = lowered.find(code, at + 1)) {
    if (!joined(lowered, at, at + code.size())) return true;
  }
  return false;
}

// A plain substring search with no word borders, so "quota" is also found in "quotas". The phrases
// must be lower case to be found at all.
bool contains_any(std::string_view lowered, std::span<const std::string_view> phrases) {
  return std::ranges::any_of(phrases, [&](std::string_view phrase) {
    return lowered.find(phrase) != std::string_view::npos;
  });
}

// --- Phrase tables ----------------------------------------------------------

struct PhraseGroup {
  FailureKind kind;
  std::span<const std::string_view> phrases;
  std::span<const std::string_view> status_codes;
};

constexpr std::string_view kModelPhrases[] = {"model not found", "model_not_found",
                                              "unknown model",   "no such model",
                                              "invalid model",   "is not a valid model"};
constexpr std::string_view kRatePhrases[] = {"rate limit", "rate-limit", "ratelimit",
                                             "too many requests"};
constexpr std::string_view kRateCodes[] = {"429"};
constexpr std::string_view kQuotaPhrases[] = {"insufficient_quota", "quota", "credit balance",
                                              "out of credits", "billing"};
constexpr std::string_view kAuthPhrases[] = {
    "unauthorized", "authentication", "not authenticated", "invalid api key", "missing api key",
    "no api key", "credentials", "forbidden",
    // How the current tools say they are not signed in.
    "not logged in", "authentication_failed", "no auth type is selected"};
constexpr std::string_view kAuthCodes[] = {"401", "403"};

// The order decides when several groups match: a text with both "429" and "quota" is a rate limit,
// since that group is tried first.
constexpr PhraseGroup kFailureGroups[] = {
    {FailureKind::kModelNotFound, kModelPhrases, {}},
    {FailureKind::kRateLimit, kRatePhrases, kRateCodes},
    {FailureKind::kQuota, kQuotaPhrases, {}},
    {FailureKind::kAuth, kAuthPhrases, kAuthCodes},
};

// These are not part of `kFailureGroups`, so `match_failure` does not report a missing session;
// `classify_harness_failure` looks for them in a pass of its own.
constexpr std::string_view kSessionPhrases[] = {
    "no conversation found with session id", "no rollout found for thread id", "session not found",
    "no saved session found with title",
    // How the current tools say a session to resume does not exist.
    "no session, task, or name matched", "no saved session found with id"};

constexpr std::string_view kInputTooLargePhrases[] = {"input_too_large",
                                                      "input exceeds the maximum length"};

// Consulted just for the message of a Codex error that carries no "codexErrorInfo" text.
constexpr std::string_view kCodexLimitPhrases[] = {"hit your usage limit",
                                                   "reached your usage limit",
                                                   "usage limit reached", "usage limit exceeded"};

// Phrases are looked for in `lowered`; status codes only in `code_text`,
// so that a number a record carries (a duration of 429 ms) is never one.
std::optional<FailureKind> match_lowered(std::string_view lowered, std::string_view code_text) {
  // Phrases and codes of one group are both tried before the next group, so a status code of an
  // earlier group beats a phrase of a later one.
  for (const PhraseGroup& group : kFailureGroups) {
    if (contains_any(lowered, group.phrases)) return group.kind;
    for (std::string_view code : group.status_codes) {
      if (has_status_code(code_text, code)) return group.kind;
    }
  }
  return std::nullopt;
}

// For text that is not split into records: the whole of it may hold a status code.
std::optional<FailureKind> match_lowered(std::string_view lowered) {
  return match_lowered(lowered, lowered);
}

// Collects string values at any depth, leaving out member names and numbers. The line break after
// each string keeps neighbours apart, so "4" followed by "29" cannot read as 429.
void append_strings(const Value& value, std::string& out) {
  if (value.is_string()) {
    out += value.as_string();
    out += '\n';
  } else if (value.is_array()) {
    for (const Value& element : value.as_array()) append_strings(element, out);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) append_strings(member, out);
  }
}

// The text of an output where a status code may be read: the string values
// of the records that parse, and every line that is not a record.
std::string code_text(std::string_view output) {
  std::string out;
  const auto gather = [&](codec::Value& record) {
    append_strings(record, out);
    return false;
  };
  // Output that is one whole JSON document is not also read line by line, which would bring its
  // numbers back as text.
  if (auto whole = events::WholeDocument::read(output)) {
    if (whole->is_array()) {
      whole->visit_elements(events::Order::kForward, gather);
    } else {
      append_strings(whole->value(), out);
    }
    return out;
  }
  // Lines are read as the output readers read them, within the same budget;
  // a small JSON line that is no record (a number, an array) is no text either.
  constexpr std::size_t kSmallLine = std::size_t{1} << 20;
  const std::size_t budget = events::value_budget(output.size());
  std::size_t start = 0;
  // The `<=` gives a last line without a line break its turn, and empty output one pass. At the
  // end `start` becomes size + 1, which ends the loop.
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = output.substr(start, end - start);
    if (auto record = events::parse_line(line, budget)) {
      gather(*record);
    } else if (const std::string_view trimmed = trim(line);
               trimmed.empty() || trimmed.size() > kSmallLine || !codec::parse(trimmed)) {
      // Reached by blank lines, lines over 1 MiB, which are not parsed here, and lines that are
      // not JSON. "HTTP 429" is kept, while a line holding just 429 parses as a number and is
      // dropped.
      out += line;
      out += '\n';
    }
    start = end + 1;
  }
  return out;
}

// "hit your" as whole words, with "limit" as the first or second word after it.
bool says_hit_your_limit(std::string_view lowered) {
  constexpr std::string_view kPhrase = "hit your";
  for (std::size_t at = lowered.find(kPhrase); at != std::string_view::npos;
       at = lowered.find(kPhrase, at + 1)) {
    const std::size_t end = at + kPhrase.size();
    // Skips "hit yours" or "whit your"-like joins: both ends of the phrase must be word borders.
    if (alphanumeric_before(lowered, at) || alphanumeric_at(lowered, end)) continue;
    std::size_t cursor = end;
    // "hit your limit" and "hit your weekly limit" match, but "hit your 5 hour limit" does not,
    // since "limit" is the third word there.
    for (int word = 0; word < 2; ++word) {
      while (cursor < lowered.size() && !alphanumeric_at(lowered, cursor)) {
        const Decoded skipped = decode_at(lowered, cursor);
        // A malformed byte has length 0, so at least one byte is skipped to keep the scan moving.
        cursor += std::max<std::size_t>(skipped.length, 1);
      }
      const std::size_t start = cursor;
      while (alphanumeric_at(lowered, cursor)) cursor += decode_at(lowered, cursor).length;
      if (lowered.substr(start, cursor - start) == "limit") return true;
    }
  }
  return false;
}

// Applies to Claude Code alone, and not once the run has reported work: its output may then hold
// these phrases as ordinary text. `lowered` must already be lower case.
std::optional<FailureKind> quota_in_lowered(HarnessFamily family, std::string_view lowered,
                                            bool reports_work) {
  if (family != HarnessFamily::kClaudeCode || reports_work) return std::nullopt;
  if (says_hit_your_limit(lowered) ||
      lowered.find("weekly limit reached") != std::string_view::npos ||
      lowered.find("usage limit reached") != std::string_view::npos) {
    return FailureKind::kQuota;
  }
  return std::nullopt;
}

// --- Records ----------------------------------------------------------------

// How a figure that reads as no number was written: a token the lenient
// reading kept as text (NaN, 1e400) as it stood, anything else as JSON, a
// string with its quotes. It goes to the server's log: shortened, and
// nothing in it read as a line of its own.
std::string as_written(const Value& value) {
  constexpr std::size_t kShown = 40;
  if (value.is_string() && events::unholdable_number(value.as_string())) {
    return codec::escape_text(value.as_string(), kShown);
  }
  return codec::escape_text(codec::compact(value), kShown);
}

// A count: a non-negative whole number below 2^64, however it is written
// (1e13 is one). Anything else given for it is noted in `unreadable`.
std::optional<std::uint64_t> count_of(const Value* value, std::string_view what,
                                      std::vector<std::string>& unreadable) {
  // Absent and null both mean that no figure was given, so neither leaves a note.
  if (value == nullptr || value->is_null()) return std::nullopt;
  // Returned without passing through a double, which would round counts above 2^53.
  if (value->kind() == codec::Kind::kUnsigned) return value->as_unsigned();
  if (value->is_number()) {
    const double number = value->as_number();
    // The range is checked before the cast, since converting a double outside it is undefined
    // behaviour. The upper bound is strict because 2^64 itself does not fit. 1e13 passes and gives
    // 10000000000000, while 1.5 and -1 end up in `unreadable`.
    if (std::isfinite(number) && number >= 0 && number < 0x1p64 && number == std::floor(number)) {
      return static_cast<std::uint64_t>(number);
    }
  }
  unreadable.push_back(fmt::format("{} tokens written {}", what, as_written(*value)));
  return std::nullopt;
}

// An amount: any number, which the caller bounds, -0 read as the 0 it is
// (else it is kept, written and shown as "-0.0"). Anything else given for
// it is noted in `unreadable`.
std::optional<double> number_of(const Value* value, std::vector<std::string>& unreadable) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return value->as_number() == 0 ? 0.0 : value->as_number();
  unreadable.push_back(fmt::format("a cost written {}", as_written(*value)));
  return std::nullopt;
}

// `primary` when the object has it at all, else `fallback`.
const Value* member_or(const Value& object, std::string_view primary, std::string_view fallback) {
  // Presence decides, not the value: a `primary` that is null still hides `fallback`, and no
  // figure results.
  const Value* found = object.find(primary);
  return found != nullptr ? found : object.find(fallback);
}

// Tests whether figures are present, not whether they are positive, so a reported 0 counts.
bool any_readable_figure(const Usage& u) {
  return u.input_tokens || u.output_tokens || u.cache_read_tokens || u.cache_write_tokens ||
         u.cost_usd;
}

bool any_figure(const Usage& u) { return any_readable_figure(u) || !u.unreadable.empty(); }

void add_to(std::optional<std::uint64_t>& sum, std::optional<std::uint64_t> count) {
  // A missing count leaves the sum as it was, so a figure no record gave stays absent instead of
  // turning into 0.
  if (!count) return;
  const std::uint64_t before = sum.value_or(0);
  // Stops at the largest value instead of wrapping around. The comparison subtracts so that it
  // cannot overflow itself: with `before` 5 below the maximum, a count of 10 exceeds 5 and gives
  // the maximum.
  sum = *count > std::numeric_limits<std::uint64_t>::max() - before
            ? std::numeric_limits<std::uint64_t>::max()
            : before + *count;
}

// Adds up the figures of every "step_finish" record, for output that gives usage per step and no
// total: inputs of 100 and 40 give 140. An unreadable figure is noted and left out of its sum
// while the others still count.
std::optional<LabelledUsage> summed_steps(std::string_view stdout_text) {
  Usage sum;
  events::visit_output_values(stdout_text, Order::kForward, [&](const Value& record) {
    const Value* part = record.find("part");
    if (!events::string_is(record, {"type"}, "step_finish") || part == nullptr ||
        !part->is_object()) {
      return false;
    }
    std::vector<std::string>& unreadable = sum.unreadable;
    if (const Value* tokens = part->find("tokens"); tokens != nullptr && tokens->is_object()) {
      add_to(sum.input_tokens, count_of(tokens->find("input"), "input", unreadable));
      add_to(sum.output_tokens, count_of(tokens->find("output"), "output", unreadable));
      if (const Value* cache = tokens->find("cache"); cache != nullptr && cache->is_object()) {
        add_to(sum.cache_read_tokens, count_of(cache->find("read"), "cache read", unreadable));
        add_to(sum.cache_write_tokens, count_of(cache->find("write"), "cache write", unreadable));
      }
    }
    if (auto cost = number_of(part->find("cost"), unreadable)) {
      sum.cost_usd = sum.cost_usd.value_or(0) + *cost;
    }
    return false;
  });
  if (!any_figure(sum)) return std::nullopt;
  return LabelledUsage{sum, "json:summed-steps"};
}

// One sign is enough. "is_error" must be the boolean true, not a string, and "api_error_status"
// counts with any number but not as null.
bool is_error_record(const Value& record) {
  const Value* is_error = record.find("is_error");
  const Value* status = record.find("api_error_status");
  return (is_error != nullptr && *is_error == Value(true)) ||
         events::string_is(record, {"terminal_reason"}, "api_error") ||
         (status != nullptr && status->is_number());
}

std::optional<FailureKind> error_record_kind(HarnessFamily family, const Value& record) {
  const std::string text = codec::compact(record);
  const std::string lowered = lowercase(text);
  const bool work = record_reports_work(record);
  if (auto quota = quota_in_lowered(family, lowered, work)) return quota;
  const Value* status = record.find("api_error_status");
  // A bare 429 on a record without work is a quota failure for every family. With work reported,
  // the same status goes through the tables below, where 429 belongs to the rate limit group.
  if (!work && status != nullptr && *status == Value(429)) return FailureKind::kQuota;
  // The record's own status member is a status code; other numbers are not.
  std::string strings = status != nullptr && status->is_number() ? codec::compact(*status) + "\n"
                                                                  : std::string();
  // Phrases are searched in the whole record, member names included, but codes only in the status
  // and the string values, so a duration of 429 does not count.
  append_strings(record, strings);
  return match_lowered(lowered, lowercase(strings));
}

// The error object of a failed Codex turn, if the record is one.
const Value* codex_error(const Value& record) {
  if (events::string_is(record, {"type"}, "turn.failed")) {
    if (const Value* error = record.find("error")) return error;
  }
  if (events::string_is(record, {"method"}, "turn/completed") &&
      events::string_is(record, {"params", "turn", "status"}, "failed")) {
    if (const Value* error = events::member_at(record, {"params", "turn", "error"})) return error;
  }
  if (events::string_is(record, {"method"}, "error")) {
    // An error that Codex says it will retry is not yet a failure of the turn, so it is passed
    // over. A missing "willRetry" counts as no retry.
    const Value* retry = events::member_at(record, {"params", "willRetry"});
    if (retry == nullptr || *retry != Value(true))
      return events::member_at(record, {"params", "error"});
  }
  return nullptr;
}

std::optional<FailureKind> codex_error_kind(const Value& record) {
  const Value* error = codex_error(record);
  if (error == nullptr) return std::nullopt;
  // When this text is present it decides alone: any other value gives none, even if the message
  // speaks of a usage limit. The message is read just in its absence.
  if (const auto info = events::string_at(*error, {"codexErrorInfo"})) {
    if (*info == "usageLimitExceeded") return FailureKind::kQuota;
    return std::nullopt;
  }
  const auto message = events::string_at(*error, {"message"});
  if (message && contains_any(lowercase(*message), kCodexLimitPhrases)) {
    return FailureKind::kQuota;
  }
  return std::nullopt;
}

HarnessFailure on(std::string_view stream, FailureKind kind,
                  std::optional<std::string> detail = std::nullopt) {
  return HarnessFailure{std::string(stream), std::move(detail), kind};
}

}  // namespace

// Reads the totals that one record carries. Token counts come from its "usage" object and the cost
// from the record itself, so a record with a cost and no "usage" still gives a result. Figures
// that cannot be read also count as a result, so that their notes reach the caller.
std::optional<LabelledUsage> single_object_usage(const Value& value) {
  if (!value.is_object()) return std::nullopt;
  Usage usage;
  std::vector<std::string>& unreadable = usage.unreadable;
  if (const Value* figures = value.find("usage"); figures != nullptr && figures->is_object()) {
    usage.input_tokens = count_of(figures->find("input_tokens"), "input", unreadable);
    usage.output_tokens = count_of(figures->find("output_tokens"), "output", unreadable);
    // Two names for the same figure are accepted, the first taking precedence.
    usage.cache_read_tokens = count_of(
        member_or(*figures, "cache_read_input_tokens", "cached_input_tokens"), "cache read",
        unreadable);
    usage.cache_write_tokens =
        count_of(figures->find("cache_creation_input_tokens"), "cache write", unreadable);
  }
  usage.cost_usd = number_of(member_or(value, "total_cost_usd", "cost_usd"), unreadable);
  if (!any_figure(usage)) return std::nullopt;
  return LabelledUsage{usage, "json"};
}

std::optional<LabelledUsage> extract_usage(std::string_view stdout_text) {
  std::optional<LabelledUsage> last;
  // A later record whose every figure is unreadable hides no earlier one's.
  std::optional<LabelledUsage> unreadable_only;
  // Walking backward makes the last record with a readable figure win, and the walk stops there.
  // Figures are taken from that one record and not merged with earlier ones.
  events::visit_output_values(stdout_text, Order::kBackward, [&](const Value& record) {
    auto found = single_object_usage(record);
    if (!found) return false;
    if (any_readable_figure(found->usage)) {
      last = std::move(found);
      return true;
    }
    // Keeps the first one met, which is the latest in the output.
    if (!unreadable_only) unreadable_only = std::move(found);
    return false;
  });
  if (last) return last;
  if (unreadable_only) return unreadable_only;
  // Steps are summed only when no record carried totals of its own, not even unreadable ones.
  return summed_steps(stdout_text);
}

// Returns the first usable id in the output. Within a record the first of the three members
// present decides, so an empty "session_id" hides a "thread_id" beside it, and the search moves on
// to the next record.
std::optional<std::string> extract_session(std::string_view stdout_text) {
  std::optional<std::string> session;
  events::visit_output_values(stdout_text, Order::kForward, [&](const Value& record) {
    const Value* id = nullptr;
    for (std::string_view member : {"session_id", "sessionID", "thread_id"}) {
      id = record.find(member);
      if (id != nullptr) break;
    }
    if (id != nullptr && id->is_string() && !id->as_string().empty()) session = id->as_string();
    return session.has_value();
  });
  return session;
}

// A record shows work when a token count or the cost is above zero, or when "modelUsage" is an
// object with members. A usage whose figures are all 0 is no work, which leaves the quota rules in
// force.
bool record_reports_work(const Value& value) {
  if (auto found = single_object_usage(value)) {
    const Usage& u = found->usage;
    for (const auto& count :
         {u.input_tokens, u.output_tokens, u.cache_read_tokens, u.cache_write_tokens}) {
      if (count.value_or(0) > 0) return true;
    }
    if (u.cost_usd && *u.cost_usd > 0) return true;
  }
  const Value* model_usage = value.find("modelUsage");
  return model_usage != nullptr && model_usage->is_object() && !model_usage->as_object().empty();
}

std::optional<FailureKind> match_failure(std::string_view text) {
  return match_lowered(lowercase(text));
}

std::optional<FailureKind> harness_quota_failure(HarnessFamily family, std::string_view text,
                                                 bool reports_work) {
  // Checked here as well so that other families skip the cost of lower-casing the text.
  if (family != HarnessFamily::kClaudeCode) return std::nullopt;
  return quota_in_lowered(family, lowercase(text), reports_work);
}

// Finds the JSON object around "input_error_code" and returns it exactly as it was written. `text`
// must be the raw output, not the lower-cased copy.
std::optional<std::string> provider_error_data(std::string_view text) {
  constexpr std::size_t kMaxSpan = 512;
  const std::size_t key = text.find("\"input_error_code\"");
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t open = text.rfind('{', key);
  if (open == std::string_view::npos) return std::nullopt;
  // The first closing brace after the opening one is taken, so the object must be flat; with a
  // nested object after the key the span does not parse and the result is none.
  const std::size_t close = text.find('}', open);
  // The span includes both braces, so it holds at most 512 bytes.
  if (close == std::string_view::npos || close - open >= kMaxSpan) return std::nullopt;
  const std::string_view span = text.substr(open, close - open + 1);
  auto parsed = codec::parse(span);
  if (!parsed || !events::string_is(*parsed, {"input_error_code"}, "input_too_large")) {
    return std::nullopt;
  }
  return std::string(span);
}

// Works in passes, and the order of the passes ranks the kinds: quota, then untrusted directory or
// oversized input, then missing session, then the general groups. Within a pass stderr is tried
// before stdout. A quota phrase on stdout therefore beats a missing session on stderr.
std::optional<HarnessFailure> classify_harness_failure(HarnessFamily family,
                                                       std::string_view stdout_text,
                                                       std::string_view stderr_text) {
  // One record that reports work anywhere in stdout is enough, and it rules out the quota pass for
  // both streams.
  const bool work =
      events::visit_output_values(stdout_text, Order::kForward,
                                  [](const Value& record) { return record_reports_work(record); });
  const std::string lowered_err = lowercase(stderr_text);
  const std::string lowered_out = lowercase(stdout_text);
  const std::string codes_out = lowercase(code_text(stdout_text));
  // The last two members are references to the strings above, which must outlive the table. For
  // stderr the whole text serves as code text; for stdout it is the output of `code_text`.
  const struct {
    std::string_view name;
    std::string_view raw;
    const std::string& lowered;
    const std::string& codes;
  } streams[] = {{"stderr", stderr_text, lowered_err, lowered_err},
                 {"stdout", stdout_text, lowered_out, codes_out}};

  for (const auto& stream : streams) {
    if (auto quota = quota_in_lowered(family, stream.lowered, work)) return on(stream.name, *quota);
  }
  for (const auto& stream : streams) {
    if (stream.lowered.find("not inside a trusted directory") != std::string::npos) {
      return on(stream.name, FailureKind::kUntrustedDirectory);
    }
    if (contains_any(stream.lowered, kInputTooLargePhrases)) {
      // The raw stream is passed on so that the detail keeps its letter case; it stays empty when
      // no such object is found.
      return on(stream.name, FailureKind::kInputTooLarge, provider_error_data(stream.raw));
    }
  }
  for (const auto& stream : streams) {
    if (contains_any(stream.lowered, kSessionPhrases)) {
      return on(stream.name, FailureKind::kSessionNotFound);
    }
  }
  for (const auto& stream : streams) {
    if (auto kind = match_lowered(stream.lowered, stream.codes)) return on(stream.name, *kind);
  }
  return std::nullopt;
}

std::optional<HarnessFailure> detect_harness_provider_failure(HarnessFamily family,
                                                              std::string_view stdout_text) {
  std::optional<FailureKind> kind;
  // Goes from the last record backward to the first that gives a kind. An error record that
  // matches nothing does not end the search, so an earlier one may still decide. Phrases in lines
  // that are not records have no effect here.
  events::visit_output_values(stdout_text, Order::kBackward, [&](const Value& record) {
    if (is_error_record(record)) kind = error_record_kind(family, record);
    if (!kind && family == HarnessFamily::kCodex) kind = codex_error_kind(record);
    return kind.has_value();
  });
  if (!kind) return std::nullopt;
  return on("stdout", *kind);
}

std::optional<Deferral> detect_deferred_tool(std::string_view stdout_text) {
  std::optional<Deferral> deferral;
  events::visit_output_values(stdout_text, Order::kBackward, [&](const Value& record) {
    const bool marked = events::string_is(record, {"stop_reason"}, "tool_deferred") ||
                        events::string_is(record, {"terminal_reason"}, "tool_deferred");
    const Value* tool = record.find("deferred_tool_use");
    // A member that is no object is treated as if it were absent.
    if (tool != nullptr && !tool->is_object()) tool = nullptr;
    const Value* result = record.find("result");
    const bool no_result = result == nullptr || !result->is_string() || result->as_string().empty();
    // Either a marker or a pending tool is enough. Without a marker, a "deferred_tool_use" counts
    // just while the record has no result text; a record that already carries an answer is not a
    // deferral.
    if (!marked && (tool == nullptr || !no_result)) return false;
    const std::optional<std::string_view> name = tool != nullptr ? events::string_at(*tool, {"name"}) : std::nullopt;
    // A deferral without a usable tool name is still reported, just without the name.
    deferral = name && !name->empty() ? Deferral{std::string(*name)} : Deferral{};
    return true;
  });
  return deferral;
}

std::optional<std::string> failure_message(std::string_view stdout_text) {
  // Text made up of white space alone counts as nothing said, so the next source is tried.
  const auto said = [](std::optional<std::string_view> text) {
    return text && !codec::trim_unicode_space(*text).empty();
  };
  std::optional<std::string> message;
  // Takes the latest failed record that says something. Its sources are tried in order: "result",
  // the "error" object, an "error" string, and last the record's own "message".
  events::visit_output_values(stdout_text, Order::kBackward, [&](const Value& record) {
    const bool failed = is_error_record(record) || events::string_is(record, {"type"}, "error") ||
                        events::string_is(record, {"type"}, "turn.failed");
    if (!failed) return false;
    if (const auto result = events::string_at(record, {"result"}); said(result)) {
      message = std::string(*result);
    } else if (const Value* error = record.find("error"); error != nullptr && error->is_object()) {
      auto text = events::string_at(*error, {"data", "message"});
      if (!said(text)) text = events::string_at(*error, {"message"});
      const auto name = events::string_at(*error, {"name"});
      if (said(text)) {
        // With the name "APIError" and the text "overloaded" this gives "APIError: overloaded".
        message = said(name) ? fmt::format("{}: {}", *name, *text) : std::string(*text);
      }
    } else if (const auto error_text = events::string_at(record, {"error"}); said(error_text)) {
      message = std::string(*error_text);
    }
    // Also reached when "error" is an object without usable text, so the outer "message" can still
    // fill the gap.
    if (!message) {
      if (const auto text = events::string_at(record, {"message"}); said(text)) {
        message = std::string(*text);
      }
    }
    // A failed record that says nothing lets the search go on to earlier ones.
    return message.has_value();
  });
  return message;
}

}  // namespace signals
}  // namespace tessary
