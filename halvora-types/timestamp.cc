/*
 * Parses, shifts and prints instants held as whole seconds from the Unix epoch plus nanoseconds.
 * Text goes first to a reader for the fixed 30-character spelling and, if that declines, to the
 * general RFC 3339 reader, which alone gives the reason for a refusal. Both rest on the calendar
 * helpers, and printing runs those the other way. A leap second is stored as the second before it
 * with 1,000,000,000 or more nanoseconds, and code that touches the nanoseconds has to allow for
 * that. Printing relies on the seconds staying within the four-digit years.
 */
#include "halvora-types/timestamp.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>

#include "codec/refusal.h"

namespace halvora {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, so that a leap day falls at its end and January and February
  // belong to the year before. For 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306,
  // day_of_era 135,080; 4 * 146,097 + 135,080 - 719,468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are moved down first: year -1 gives era -1
  // and year_of_era 399, not era 0 and a negative remainder.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, on the same March-based year. Day 0 becomes 719,468: era 4,
// day_of_era 135,080, year_of_era 369, day_of_year 306, shifted_month 10, which maps to January,
// and so the year gains one: 369 + 1600 + 1 = 1970.
constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// `month` must be 1 to 12, as it indexes the table; both readers check it before calling.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The first and last whole seconds of the years 0000 to 9999.
constexpr std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kLastSecond = days_from_civil(9999, 12, 31) * kSecondsPerDay + 86'399;

constexpr bool representable(std::int64_t seconds) {
  return seconds >= kFirstSecond && seconds <= kLastSecond;
}

// Rounds down where `/` rounds toward zero: -1 over 86,400 gives -1, leaving second 86,399 of the
// day before.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// The whole seconds whose count of milliseconds fits in a signed 64-bit integer.
constexpr std::int64_t kMaxShift = 9'223'372'036'854'775;

enum class Fault { kTooShort, kInvalid, kOutOfRange, kTrailing };

struct Instant {
  std::int64_t seconds;
  std::uint32_t nanos;
};

std::string_view reason(Fault fault) {
  switch (fault) {
    case Fault::kTooShort: return "premature end of input";
    case Fault::kInvalid: return "input contains invalid characters";
    case Fault::kOutOfRange: return "input is out of range";
    case Fault::kTrailing: return "trailing input";
  }
  return {};
}

// A strict RFC 3339 reader: every field checked where it stands, the date's
// existence and the instant's range once the whole text is taken in.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  std::expected<Instant, Fault> read() {
    // 19 is the length of date, separator and time without fraction or offset. The check also
    // covers separator(), which looks at its character without asking whether one is left.
    if (text_.size() < 19) return std::unexpected(Fault::kTooShort);
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    std::uint32_t nanos = 0;
    // The steps run in text order, each moving `at_` past what it took; `&&` stops at the first
    // that fails, which has left its reason in `fault_`.
    const bool taken = number(4, year) && literal('-') && field(month, 1, 12) && literal('-') &&
                       field(day, 1, 31) && separator() && field(hour, 0, 23) && literal(':') &&
                       field(minute, 0, 59) && literal(':') && field(second, 0, 60) &&
                       fraction(nanos) && utc_offset(offset);
    if (!taken) return std::unexpected(fault_);
    if (at_ != text_.size()) return std::unexpected(Fault::kTrailing);
    if (day > days_in_month(year, static_cast<unsigned>(month))) {
      return std::unexpected(Fault::kOutOfRange);
    }
    // `23:59:60.5` is stored as second 59 with 1,500,000,000 nanoseconds. The sum stays below
    // 2,000,000,000, within 32 bits.
    const bool leap_second = second == 60;
    const std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
            kSecondsPerDay +
        hour * 3600 + minute * 60 + (leap_second ? 59 : second) - offset;
    // The offset can push a valid date out of the years: `0000-01-01T00:00:00+00:01` is a minute
    // before the first second.
    if (!representable(seconds)) return std::unexpected(Fault::kOutOfRange);
    return Instant{seconds, nanos + (leap_second ? kNanosPerSecond : 0)};
  }

 private:
  std::size_t left() const { return text_.size() - at_; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool fail(Fault fault) {
    fault_ = fault;
    return false;
  }

  // Exactly `width` digits.
  bool number(std::size_t width, std::int64_t& out) {
    if (left() < width) return fail(Fault::kTooShort);
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text_[at_ + i];
      if (!is_digit(c)) return fail(Fault::kInvalid);
      out = out * 10 + (c - '0');
    }
    at_ += width;
    return true;
  }

  // Two digits within [low, high].
  bool field(std::int64_t& out, std::int64_t low, std::int64_t high) {
    if (!number(2, out)) return false;
    if (out < low || out > high) return fail(Fault::kOutOfRange);
    return true;
  }

  bool literal(char c) {
    if (left() == 0) return fail(Fault::kTooShort);
    if (text_[at_] != c) return fail(Fault::kInvalid);
    ++at_;
    return true;
  }

  bool separator() {
    const char c = text_[at_];
    if (c != 'T' && c != 't' && c != ' ') return fail(Fault::kInvalid);
    ++at_;
    return true;
  }

  // `.` and one or more digits; digits after the ninth are dropped.
  bool fraction(std::uint32_t& nanos) {
    if (left() == 0 || text_[at_] != '.') return true;
    ++at_;
    if (left() == 0) return fail(Fault::kTooShort);
    if (!is_digit(text_[at_])) return fail(Fault::kInvalid);
    std::uint32_t scale = kNanosPerSecond;
    for (; left() > 0 && is_digit(text_[at_]); ++at_) {
      // `scale` is the worth of the last digit taken: the 5 of `.5` adds 500,000,000, the ninth
      // digit adds units, and later ones are passed over.
      if (scale == 1) continue;
      scale /= 10;
      nanos += static_cast<std::uint32_t>(text_[at_] - '0') * scale;
    }
    return true;
  }

  // `Z`, `z`, or a sign (`+`, `-`, U+2212) with hours and minutes; in seconds east of UTC.
  bool utc_offset(std::int64_t& offset) {
    if (left() == 0) return fail(Fault::kTooShort);
    const std::string_view rest = text_.substr(at_);
    if (rest[0] == 'Z' || rest[0] == 'z') {
      ++at_;
      return true;
    }
    constexpr std::string_view kMinusSign = "\u2212";
    bool negative = false;
    if (rest[0] == '+' || rest[0] == '-') {
      negative = rest[0] == '-';
      ++at_;
    } else if (rest.starts_with(kMinusSign)) {
      negative = true;
      // `at_` counts bytes, and U+2212 takes more than one, so it moves by the sign's size.
      at_ += kMinusSign.size();
    } else {
      return fail(Fault::kInvalid);
    }
    std::int64_t hours = 0;
    if (!number(2, hours) || !literal(':')) return false;
    if (left() < 2) return fail(Fault::kTooShort);
    const char tens = text_[at_], units = text_[at_ + 1];
    if (!is_digit(tens) || !is_digit(units)) return fail(Fault::kInvalid);
    // The range of the hours is judged only after the minutes are known to be digits: `+24:0x` is
    // refused for its characters, `+24:00` for its range.
    if (tens >= '6' || hours > 23) return fail(Fault::kOutOfRange);
    at_ += 2;
    const std::int64_t minutes = (tens - '0') * 10 + (units - '0');
    offset = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Fault fault_ = Fault::kInvalid;
};

// The spelling `to_fixed_string` writes, nine fraction digits and `Z`, read
// without the general reader: every stored instant is read here. Any other
// spelling, and any field out of range, is left to the general reader.
std::optional<Instant> fixed_instant(std::string_view text) {
  if (text.size() != 30 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != '.' || text[29] != 'Z') {
    return std::nullopt;
  }
  bool digits = true;
  const auto number = [&](std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      // A character below `0` wraps to a large unsigned number, so one comparison refuses both
      // sides. The loop does not stop at a bad digit; the value is thrown away later through
      // `digits`.
      const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
      digits &= digit <= 9;
      value = value * 10 + digit;
    }
    return value;
  };
  const std::uint32_t year = number(0, 4), month = number(5, 2), day = number(8, 2),
                      hour = number(11, 2), minute = number(14, 2), second = number(17, 2),
                      nanos = number(20, 9);
  // Order matters: the month is checked before days_in_month indexes by it. Declining is not
  // refusing: month 13 goes on to the general reader, which gives the reason.
  if (!digits || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  // In UTC every day of the four-digit years is representable.
  const bool leap_second = second == 60;
  const std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                               minute * 60 + (leap_second ? 59 : second);
  return Instant{seconds, nanos + (leap_second ? kNanosPerSecond : 0)};
}

}  // namespace

std::string TimestampError::message() const {
  return fmt::format("not an RFC 3339 instant: {}", detail);
}

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Rounding down keeps the nanoseconds from 0 to 999,999,999 before 1970 too: -1 becomes second
  // -1 with 999,999,999.
  const std::int64_t seconds = floor_div(nanos, kNanosPerSecond);
  return Timestamp(seconds, static_cast<std::uint32_t>(nanos - seconds * kNanosPerSecond));
}

std::expected<Timestamp, TimestampError> Timestamp::from_unix_seconds(std::int64_t seconds) {
  if (!representable(seconds)) {
    return std::unexpected(TimestampError{
        fmt::format("{} seconds from the Unix epoch is not a representable instant", seconds)});
  }
  return Timestamp(seconds, 0);
}

std::expected<Timestamp, TimestampError> Timestamp::from_unix(std::int64_t seconds,
                                                              std::uint32_t nanos) {
  std::int64_t whole = 0;
  // 5 seconds and 2,500,000,000 nanoseconds make 7 and 500,000,000. `nanos` can only add, so
  // overflow happens only at the top; the sum is then pinned to the largest value, which
  // from_unix_seconds refuses.
  if (__builtin_add_overflow(seconds, nanos / kNanosPerSecond, &whole)) {
    whole = std::numeric_limits<std::int64_t>::max();
  }
  auto start = from_unix_seconds(whole);
  if (!start) return start;
  return Timestamp(whole, nanos % kNanosPerSecond);
}

std::expected<Timestamp, TimestampError> Timestamp::from_str(std::string_view text) {
  if (const auto fixed = fixed_instant(text)) return Timestamp(fixed->seconds, fixed->nanos);
  auto read = Rfc3339Reader(text).read();
  if (!read) {
    return std::unexpected(
        TimestampError{fmt::format("{}: {}", codec::quote_literal(text), reason(read.error()))});
  }
  return Timestamp(read->seconds, read->nanos);
}

std::expected<Timestamp, TimestampError> Timestamp::plus_seconds(std::int64_t seconds) const {
  // Returns early to keep a leap second as it is; the path below would drop its extra
  // 1,000,000,000 nanoseconds.
  if (seconds == 0) return *this;
  const auto refuse = [&] {
    return std::unexpected(TimestampError{
        fmt::format("{} seconds after {} is not a representable instant", seconds, to_string())});
  };
  // Also keeps the addition below from overflowing, the stored seconds being small beside 64 bits.
  if (seconds < -kMaxShift || seconds > kMaxShift) return refuse();
  // A leap second lies between the second before it and the one after it:
  // moving forward counts from the former, moving back from the latter.
  const bool leap_second = nanos_ >= kNanosPerSecond;
  // For `23:59:60.5`, one second forward is `00:00:00.5` of the next day and one back is
  // `23:59:59.5`.
  const std::int64_t from = leap_second && seconds < 0 ? seconds_ + 1 : seconds_;
  const std::int64_t to = from + seconds;
  if (!representable(to)) return refuse();
  return Timestamp(to, nanos_ % kNanosPerSecond);
}

std::expected<Timestamp, TimestampError> Timestamp::just_before() const {
  if (nanos_ > 0) return Timestamp(seconds_, nanos_ - 1);
  if (!representable(seconds_ - 1)) {
    return std::unexpected(TimestampError{fmt::format("no instant before {} is representable", to_string())});
  }
  return Timestamp(seconds_ - 1, kNanosPerSecond - 1);
}

std::string Timestamp::to_string() const { return format(false); }

std::string Timestamp::to_fixed_string() const { return format(true); }

std::string Timestamp::format(bool fixed) const {
  const std::int64_t days = floor_div(seconds_, kSecondsPerDay);
  const std::int64_t second_of_day = seconds_ - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  const bool leap_second = nanos_ >= kNanosPerSecond;
  const std::uint32_t fraction = nanos_ % kNanosPerSecond;
  // Written digit by digit: answers write thousands of these at a time.
  char text[32];
  // `p` is the next free place; the longest text, 19 characters, a point, nine digits and `Z`,
  // takes 30 of the 32.
  char* p = text;
  const auto digits = [&p](std::uint64_t value, int width) {
    // Fills from the right and drops digits beyond `width`, hence the year has to stay within 0 to
    // 9999.
    for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    p += width;
  };
  const auto put = [&p](char c) { *p++ = c; };
  digits(static_cast<std::uint64_t>(date.year), 4);
  put('-');
  digits(date.month, 2);
  put('-');
  digits(date.day, 2);
  put('T');
  digits(static_cast<std::uint64_t>(second_of_day / 3600), 2);
  put(':');
  digits(static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  put(':');
  // A leap second is stored as second 59, so its 60 is put back here.
  digits(leap_second ? 60 : static_cast<std::uint64_t>(second_of_day % 60), 2);
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250,000,000 gives `.250`, 1,500,000
  // gives `.001500`, and 1 needs all nine.
  if (fixed || fraction % 1'000 != 0) {
    put('.');
    digits(fraction, 9);
  } else if (fraction % 1'000'000 != 0) {
    put('.');
    digits(fraction / 1'000, 6);
  } else if (fraction != 0) {
    put('.');
    digits(fraction / 1'000'000, 3);
  }
  put('Z');
  return std::string(text, p);
}

codec::Read<Timestamp> Timestamp::read(codec::Source& source) {
  return source.parsed([](const std::string& text) { return from_str(text); });
}

}  // namespace halvora
