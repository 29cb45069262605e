/*
 * Checks and gathers history labels, derives directory and session names from free text, and
 * writes epoch times as UTC text. Labels from KEY=VALUE strings go through parse_label and
 * collect_labels, those from JSON through read_history_labels, and both routes end in
 * HistoryLabels::make, which refuses the whole set on one bad pair. The name functions fall back
 * to a fixed word when nothing usable remains. The time formatters all rest on civil_from_epoch.
 */
#include "tessary-core/domain/history.h"

#include <fmt/format.h>

#include <limits>

#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

bool valid_label_key(std::string_view key) {
  // The empty test has to come first, because front() on an empty view is undefined.
  if (key.empty() || key.size() > kLabelKeyMax || !is_ascii_alnum(key.front())) return false;
  for (char c : key) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Covers the C0 range, DEL and the C1 range. It must be given code points: in UTF-8 the bytes 0x80
// to 0x9F also occur inside ordinary characters.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::expected<void, std::string> validate_label(std::string_view key, std::string_view value) {
  if (!valid_label_key(key)) {
    return std::unexpected(fmt::format(
        "invalid history label key `{}`: expected 1-{} ASCII letters, digits, `.`, `_`, or `-`, "
        "beginning with a letter or digit",
        key, kLabelKeyMax));
  }
  if (value.empty()) {
    return std::unexpected(fmt::format("invalid history label `{}`: value must not be empty", key));
  }
  // The limit counts code points, not bytes, so an accented letter stored in two bytes uses up
  // one.
  const std::u32string chars = code_points(value);
  if (chars.size() > kLabelValueMax) {
    return std::unexpected(fmt::format("invalid history label `{}`: value exceeds {} characters",
                                       key, kLabelValueMax));
  }
  for (char32_t c : chars) {
    if (is_control(c)) {
      return std::unexpected(fmt::format(
          "invalid history label `{}`: value must not contain control characters", key));
    }
  }
  return {};
}

std::expected<std::pair<std::string, std::string>, std::string> parse_label(std::string_view text) {
  // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c". Nothing is trimmed
  // here; "a =1" is refused because a space is not allowed in a key.
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    return std::unexpected(fmt::format("invalid history label `{}`: expected KEY=VALUE", text));
  }
  std::string key(text.substr(0, eq));
  std::string value(text.substr(eq + 1));
  if (auto valid = validate_label(key, value); !valid) return std::unexpected(valid.error());
  return std::pair{std::move(key), std::move(value)};
}

std::expected<HistoryLabels, std::string> HistoryLabels::make(Map labels) {
  for (const auto& [key, value] : labels) {
    if (auto valid = validate_label(key, value); !valid) return std::unexpected(valid.error());
  }
  return HistoryLabels(std::move(labels));
}

void HistoryLabels::extend(const HistoryLabels& other) {
  // On a shared key the value from other replaces the present one. Nothing is checked again here;
  // the pairs are taken as already validated.
  for (const auto& [key, value] : other.labels_) labels_.insert_or_assign(key, value);
}

namespace {

template <class Texts>
std::expected<HistoryLabels, std::string> collect_labels(const Texts& texts) {
  HistoryLabels::Map labels;
  for (const auto& text : texts) {
    auto label = parse_label(text);
    if (!label) return std::unexpected(label.error());
    // A later text for the same key wins: "a=1" then "a=2" leaves a=2.
    labels.insert_or_assign(std::move(label->first), std::move(label->second));
  }
  return HistoryLabels::make(std::move(labels));
}

}  // namespace

std::expected<HistoryLabels, std::string> parse_labels(std::span<const std::string> texts) {
  return collect_labels(texts);
}

std::expected<HistoryLabels, std::string> parse_labels(std::string_view comma_separated) {
  std::vector<std::string_view> pieces = split(comma_separated, ',');
  // Trimming lets "a=1, b=2" work. Since every comma separates, a value containing one can only be
  // passed through the overload that takes a list.
  for (auto& piece : pieces) piece = trim(piece);
  return collect_labels(pieces);
}

codec::Read<HistoryLabels> read_history_labels(codec::Source& src) {
  HistoryLabels::Map labels;
  auto read = src.map([&](std::string_view key, codec::Source& value) -> codec::Status {
    return codec::assign(labels[std::string(key)], value.string());
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Label rules are applied once the whole object has been read, and a broken rule is reported
  // through the source like any other read error.
  auto made = HistoryLabels::make(std::move(labels));
  if (!made) return std::unexpected(src.refusal(std::move(made.error())));
  return std::move(*made);
}

codec::Node to_json(const HistoryLabels& labels) {
  codec::Node node = codec::Node::object();
  for (const auto& [key, value] : labels.labels()) node.add(key, value);
  return node;
}

namespace {

// Keeps the characters `keep` accepts; every run of others between two kept
// characters becomes one "-".
template <class Keep>
std::string slug(std::string_view text, Keep keep) {
  std::string out;
  bool pending_dash = false;
  for (char c : text) {
    if (!keep(c)) {
      // A run before the first kept character leaves no dash, and one at the end is never written,
      // since a dash goes out only ahead of the next kept character: "/home//me/" becomes
      // "home-me".
      pending_dash = !out.empty();
      continue;
    }
    if (pending_dash) out.push_back('-');
    pending_dash = false;
    out.push_back(c);
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string project_slug(std::string_view path) {
  // A "-" in the path counts as a separator too, so "/a/b" and "/a-b" share the slug "a-b".
  std::string out = slug(path, [](char c) { return is_ascii_alnum(c) || c == '_' || c == '.'; });
  // The slug names a directory: "." or ".." would lead out of the store.
  return out.empty() || out == "." || out == ".." ? "project" : out;
}

std::string sanitize_name(std::string_view name) {
  std::string out = slug(name, is_ascii_alnum);
  for (char& c : out) c = ascii_lower(c);
  return out.empty() ? "session" : out;
}

std::string session_name(std::string_view prompt) {
  constexpr std::size_t kWords = 6;
  constexpr std::size_t kMaxBytes = 48;
  std::string out;
  std::size_t taken = 0;
  for (std::string_view word : split_whitespace(prompt)) {
    std::string kept;
    for (char c : word) {
      // Punctuation inside a word is dropped without a dash, unlike in slug: "Don't panic!" gives
      // "dont-panic".
      if (is_ascii_alnum(c)) kept.push_back(ascii_lower(c));
    }
    // A word with nothing left, such as "--", does not count towards the six.
    if (kept.empty()) continue;
    if (taken > 0) out.push_back('-');
    out += kept;
    if (++taken == kWords) break;
  }
  if (out.size() > kMaxBytes) {
    // The text is pure ASCII by now, so the cut cannot split a character, but it can land just
    // after a dash, which is then removed.
    out.resize(kMaxBytes);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out.empty() ? "session" : out;
}

CivilTime civil_from_epoch(std::int64_t seconds) {
  constexpr std::int64_t kDay = 86400;
  std::int64_t days = seconds / kDay;
  std::int64_t rest = seconds % kDay;
  // Division truncates towards zero, so times before 1970 are moved to the day below: -1 becomes
  // day -1 with 86399 seconds, the last second of 1969-12-31.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  // Days counted in 400-year eras from 0000-03-01.
  const std::int64_t z = days + 719468;
  // An era is 146097 days. The shift for negative z makes the division round down, keeping doe
  // within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, giving a year of the era from 0 to 399. For
  // 1970-01-01, z is 719468, era 4, doe 135080 and yoe 369.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year; five months from
  // March span 153 days. Continuing the example, doy 306 gives mp 10, so January, day 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 is 1970.
  return CivilTime{
      .year = yoe + era * 400 + (month <= 2 ? 1 : 0),
      .month = month,
      .day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1),
      .hour = static_cast<unsigned>(rest / 3600),
      .minute = static_cast<unsigned>(rest % 3600 / 60),
      .second = static_cast<unsigned>(rest % 60),
  };
}

std::string format_rfc3339(std::int64_t seconds) {
  const CivilTime t = civil_from_epoch(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string format_compact_utc(std::int64_t seconds) {
  const CivilTime t = civil_from_epoch(seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

std::string format_rfc3339_millis(unsigned __int128 milliseconds) {
  constexpr auto kMaxSeconds =
      static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  const unsigned __int128 whole = milliseconds / 1000;
  // Clamps before narrowing, since a larger count would not fit the signed 64-bit seconds; the
  // milliseconds still come from the unclamped input.
  const auto seconds = static_cast<std::int64_t>(whole < kMaxSeconds ? whole : kMaxSeconds);
  const auto millis = static_cast<unsigned>(milliseconds % 1000);
  std::string text = format_rfc3339(seconds);
  // Removes the "Z" so the fraction can go before it: 1500 gives "1970-01-01T00:00:01.500Z".
  text.pop_back();
  return fmt::format("{}.{:03}Z", text, millis);
}

}  // namespace tessary
