#include "codec/text_source.h"

#include "codec/decimal.h"
#include "codec/utf8.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace codec {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The digits that begin the eight bytes at `d` (read little-endian), up to
// eight: their count, and their value in `value`. A byte is flagged when it
// is below '0' (the subtraction wraps or borrows) or above '9' (the
// addition reaches the high bit, or the subtraction does from 0xB0 up). A
// carry or borrow crosses only out of a flagged byte, so the lowest flag,
// the one used, is exact.
std::size_t leading_digits(const char* d, std::uint64_t& value) {
  std::uint64_t w;
  std::memcpy(&w, d, 8);
  const std::uint64_t flags = ((w + kOnes * 0x46) | (w - kOnes * '0')) & kHighs;
  const auto count = flags == 0 ? std::size_t{8} : static_cast<std::size_t>(std::countr_zero(flags)) >> 3;
  if (count == 0) {
    value = 0;
    return 0;
  }
  // The digits moved to the top bytes, zeros below them, read as eight
  // digits: pairs, then fours, then the whole.
  std::uint64_t v = (w - kOnes * '0') << (8 * (8 - count));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  value = v;
  return count;
}

// Whether the eight bytes at `d` can be read by `leading_digits`.
bool swar_digits(std::size_t i, std::size_t n) {
  return std::endian::native == std::endian::little && n - i >= 8;
}

// The high bit of each of the eight bytes (read little-endian) that ends a
// run of plain ASCII inside a string: a quote, a backslash, a control
// character or a byte of a longer sequence. Only the lowest set bit is
// exact (a borrow may flag bytes above it), which is the one wanted.
std::uint64_t special_in_string(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t low_or_high = (w - kOnes * 0x20) | w;
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | low_or_high) & kHighs;
}

// Just past the run of plain ASCII that starts at `i` (see special_in_string).
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  const char* d = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time. A signed compare below 0x20 also catches every
  // byte from 0x80 up, which are just as special.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                         _mm_cmplt_epi8(w, space));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special))) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, d + i, 8);
    if constexpr (std::endian::native == std::endian::little) {
      if (const std::uint64_t special = special_in_string(w)) {
        return i + (static_cast<std::size_t>(std::countr_zero(special)) >> 3);
      }
    } else if (special_in_string(w)) {
      return i;
    }
  }
  return i;
}

}  // namespace

int TextSource::skip_whitespace_run() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

Position TextSource::position_at(std::size_t index) const {
  // Positions are asked for in reading order, so count on from the last one.
  if (index < counted_) {
    counted_ = 0;
    counted_line_ = 1;
    counted_line_start_ = 0;
  }
  for (; counted_ < index; ++counted_) {
    if (text_[counted_] == '\n') {
      ++counted_line_;
      counted_line_start_ = counted_ + 1;
    }
  }
  return Position{counted_line_, index - counted_line_start_};
}

Refusal TextSource::error(std::string message) const {
  Refusal r{std::move(message), position_at(pos_), {}, std::nullopt};
  if (track_path_) r.path = path_;
  return r;
}

Refusal TextSource::peek_error(std::string message) const {
  Refusal r{std::move(message), position_at(std::min(text_.size(), pos_ + 1)), {}, std::nullopt};
  if (track_path_) r.path = path_;
  return r;
}

Refusal TextSource::unpositioned() const {
  Refusal r = error("");
  r.at.reset();
  return r;
}

Refusal TextSource::frame_of(const TaggedShape& shape) const {
  return shape.held_members_positioned ? error("") : unpositioned();
}

Refusal TextSource::key_refusal(std::string message) {
  Refusal r = error(std::move(message));
  r.at = position_at(key_end_);
  return r;
}

Refusal TextSource::mismatch(std::string_view expecting) {
  auto s = scalar(expecting);
  if (!s) return std::move(s.error());
  return unexpected(*s, expecting);
}

Status TextSource::finish() {
  if (skip_whitespace() != kEnd) return std::unexpected(peek_error("trailing characters"));
  return {};
}


Status TextSource::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

bool TextSource::hex4(unsigned& n) {
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(error("EOF while parsing a string"));
  }
  n = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = text_[pos_++];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return fail(error("invalid escape"));
    }
    n = n * 16 + d;
  }
  return true;
}

bool TextSource::unicode_escape() {
  unsigned n;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(scratch_, n);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) return fail(error("EOF while parsing a string"));
    if (text_[pos_++] != expected) return fail(error("unexpected end of hex escape"));
  }
  unsigned second;
  if (!hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
  append_utf8(scratch_, (((n - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
  return true;
}

bool TextSource::escape() {
  if (pos_ == text_.size()) return fail(error("EOF while parsing a string"));
  const char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': return unicode_escape();
    default: return fail(error("invalid escape"));
  }
  scratch_.push_back(plain);
  return true;
}

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Just past the well-formed UTF-8 sequence of two to four bytes that starts
// at `i` (its lead byte at least 0x80), or 0 when it is malformed: overlong
// forms, surrogates and code points past U+10FFFF included.
std::size_t sequence_end(const unsigned char* d, std::size_t i, std::size_t n) {
  const unsigned char lead = d[i];
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return i + 1 < n && continuation(d[i + 1]) ? i + 2 : 0;
  if (lead < 0xF0) {
    if (i + 2 >= n) return 0;
    const unsigned char second = d[i + 1];
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return second >= low && second <= high && continuation(d[i + 2]) ? i + 3 : 0;
  }
  if (lead > 0xF4 || i + 3 >= n) return 0;
  const unsigned char second = d[i + 1];
  const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
  return second >= low && second <= high && continuation(d[i + 2]) && continuation(d[i + 3]) ? i + 4 : 0;
}

}  // namespace

// Reads a string whose opening quote has been consumed.
bool TextSource::scan_string(std::string_view& out) {
  const auto* d = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t start = pos_;
  std::size_t i = pos_;
  bool escaped = false;
  while (true) {
    i = plain_run_end(text_, i);
    // Text in other scripts is mostly sequences back to back: they are
    // checked here without going back to the plain-run scan for each.
    while (i < n && d[i] >= 0x80) {
      const std::size_t end = sequence_end(d, i, n);
      if (end == 0) {
        pos_ = i + 1;
        return fail(error("invalid unicode code point"));
      }
      i = end;
    }
    if (i == n) {
      pos_ = n;
      return fail(error("EOF while parsing a string"));
    }
    const unsigned char c = d[i];
    if (c == '"') {
      pos_ = i + 1;
      if (!escaped) {
        out = text_.substr(start, i - start);
        return true;
      }
      scratch_.append(text_, start, i - start);
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) scratch_.clear();
      escaped = true;
      scratch_.append(text_, start, i - start);
      pos_ = i + 1;
      if (!escape()) return false;
      start = i = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++i;  // plain ASCII the eight-byte scan left over at the end of the text
  }
}

Read<std::string_view> TextSource::string_body() {
  std::string_view s;
  if (!scan_string(s)) return std::unexpected(take_fault());
  return s;
}

bool TextSource::float_value(std::size_t start, bool negative, std::uint64_t integer, bool whole,
                             double& value) {
  // The integer part has been read, its digits in `integer` when `whole`.
  // The fraction's and the exponent's digits are taken in the same pass that
  // checks them; a decimal of few enough digits and a small exponent is then
  // exact, the digits below 2^53 and one multiplication or division by an
  // exact power of ten rounded once, which gives the nearest double. Others
  // are read again by the library.
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  // Eight more digits keep within 64 bits below this.
  constexpr std::uint64_t kRoomForEight = (std::numeric_limits<std::uint64_t>::max() - 99999999) / 100000000;
  // Counted in locals: a store to `pos_` may alias the text's bytes.
  const char* d = text_.data();
  const std::size_t n = text_.size();
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  // Most decimals in documents: a short integer part, up to seven places
  // and no exponent, read in one step.
  if (whole && integer < kExact / 100000000 && peek() == '.' && swar_digits(pos_ + 1, n)) {
    std::uint64_t fraction;
    const std::size_t count = leading_digits(d + pos_ + 1, fraction);
    const std::size_t after = pos_ + 1 + count;
    if (count > 0 && count < 8 && d[after] != 'e' && d[after] != 'E') {
      value = static_cast<double>(integer * kScale[count] + fraction) / kPowers[count];
      if (negative) value = -value;
      pos_ = after;
      return true;
    }
  }
  std::uint64_t digits = integer;
  long places = 0;  // fraction digits in `digits`
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) {
      if (peek() == kEnd) return fail(peek_error("EOF while parsing a value"));
      return fail(peek_error("invalid number"));
    }
    std::size_t i = pos_;
    for (std::size_t count = 8; count == 8;) {
      std::uint64_t run = 0;
      if (swar_digits(i, n)) {
        count = leading_digits(d + i, run);
      } else {
        for (count = 0; count < 8 && i + count < n && is_digit(d[i + count]); ++count) {
          run = run * 10 + static_cast<unsigned>(d[i + count] - '0');
        }
      }
      if (whole && digits <= kRoomForEight) {
        digits = digits * kScale[count] + run;
        places += static_cast<long>(count);
      } else {
        whole = false;
      }
      i += count;
    }
    pos_ = i;
  }
  long exponent = 0;
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    const bool minus = peek() == '-';
    if (peek() == '+' || peek() == '-') ++pos_;
    if (peek() == kEnd) return fail(error("EOF while parsing a value"));
    if (!is_digit(peek())) {
      ++pos_;
      return fail(error("invalid number"));
    }
    // Capped far beyond any exponent a double can take, whatever the digits.
    constexpr long kCap = 100000000;
    std::size_t i = pos_;
    for (; i < n && is_digit(d[i]); ++i) exponent = std::min(exponent * 10 + (d[i] - '0'), kCap);
    pos_ = i;
    if (minus) exponent = -exponent;
  }
  const long scale = exponent - places;
  if (whole && digits < kExact && scale >= -22 && scale <= 22) {
    const auto exact = static_cast<double>(digits);
    value = scale < 0 ? exact / kPowers[-scale] : exact * kPowers[scale];
    if (negative) value = -value;
    return true;
  }
  // Other decimals whose digits fit 64 bits, from the digits already read,
  // without reading the text again.
  if (whole && digits != 0 && detail::nearest_double(digits, scale, value)) {
    if (negative) value = -value;
    return true;
  }
  const char* first = text_.data() + start + (negative ? 1 : 0);
  const char* last = text_.data() + pos_;
  value = 0;
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large has no float. Which one depends on
    // the place of the first significant digit as much as on the exponent
    // ("0.", 200,000 zeros, "1e200400" is 1e399), so the exponent is capped
    // only beyond anything the digits can offset.
    const std::string_view token(first, last - first);
    std::size_t significant = token.find_first_not_of("0.");
    const auto e_at = token.find_first_of("eE");
    const long cap = static_cast<long>(token.size()) + 1000;
    long magnitude_exponent = 0;
    if (e_at != std::string_view::npos) {
      std::string_view exponent_digits = token.substr(e_at + 1);
      const bool minus = !exponent_digits.empty() && exponent_digits.front() == '-';
      if (!exponent_digits.empty() && (exponent_digits.front() == '-' || exponent_digits.front() == '+')) {
        exponent_digits.remove_prefix(1);
      }
      for (char c : exponent_digits) magnitude_exponent = std::min(magnitude_exponent * 10 + (c - '0'), cap);
      if (minus) magnitude_exponent = -magnitude_exponent;
    }
    const auto point = token.find('.');
    const std::size_t integer_end = std::min({point, e_at, token.size()});
    long magnitude = significant < integer_end
                         ? static_cast<long>(integer_end - significant) - 1
                         : -static_cast<long>(significant - point);
    if (magnitude + magnitude_exponent > 0) return fail(error("number out of range"));
    value = 0;
  }
  if (negative) value = -value;
  return true;
}

bool TextSource::scan_number(Value& out) {
  const std::size_t start = pos_;
  const bool negative = peek() == '-';
  if (negative) ++pos_;
  if (peek() == kEnd) return fail(error("EOF while parsing a value"));
  if (!is_digit(peek())) {
    ++pos_;
    return fail(error("invalid number"));
  }
  std::uint64_t significand = 0;
  bool overflow = false;
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return fail(peek_error("invalid number"));
  } else {
    // Counted in locals: a store to `pos_` may alias the text's bytes.
    const char* d = text_.data();
    const std::size_t n = text_.size();
    std::size_t i = pos_;
    if (swar_digits(i, n)) {
      const std::size_t count = leading_digits(d + i, significand);
      i += count;
      // Eight digits may go on; fewer end here, the loops below reading no more.
    }
    // Nineteen digits always fit in 64 bits; only longer runs are checked.
    for (const std::size_t safe = std::min(n, pos_ + 19); i < safe && is_digit(d[i]); ++i) {
      significand = significand * 10 + static_cast<unsigned>(d[i] - '0');
    }
    for (; i < n && is_digit(d[i]); ++i) {
      const unsigned digit = static_cast<unsigned>(d[i] - '0');
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      significand = significand * 10 + digit;
    }
    pos_ = i;
  }
  const int c = peek();
  if (!overflow && c != '.' && c != 'e' && c != 'E') {
    if (!negative) {
      out.set(Kind::kUnsigned, significand);
      return true;
    }
    if (significand == 0) {
      out.set(Kind::kFloat, -0.0);
      return true;
    }
    if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      out.set(Kind::kSigned, static_cast<std::int64_t>(0 - significand));
      return true;
    }
  }
  // A fraction, an exponent, or an integer too long for 64 bits: a float.
  double value;
  if (!float_value(start, negative, significand, !overflow, value)) return false;
  out.set(Kind::kFloat, value);
  return true;
}

auto TextSource::number() -> Read<Scalar> {
  Value v;
  if (!scan_number(v)) return std::unexpected(take_fault());
  switch (v.kind()) {
    case Kind::kUnsigned: return Scalar(v.as_unsigned());
    case Kind::kSigned: return Scalar(v.as_signed());
    default: return Scalar(v.as_float());
  }
}

auto TextSource::scalar(std::string_view expecting) -> Read<Scalar> {
  switch (skip_whitespace()) {
    case kEnd: return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      ++pos_;
      if (auto i = ident("ull"); !i) return std::unexpected(std::move(i.error()));
      return Scalar(nullptr);
    case 't':
      ++pos_;
      if (auto i = ident("rue"); !i) return std::unexpected(std::move(i.error()));
      return Scalar(true);
    case 'f':
      ++pos_;
      if (auto i = ident("alse"); !i) return std::unexpected(std::move(i.error()));
      return Scalar(false);
    case '"': {
      ++pos_;
      auto s = string_body();
      if (!s) return std::unexpected(std::move(s.error()));
      return Scalar(*s);
    }
    case '[': return std::unexpected(error(invalid_type(found::sequence(), expecting)));
    case '{': return std::unexpected(error(invalid_type(found::map(), expecting)));
    default: break;
  }
  if (peek() == '-' || is_digit(peek())) return number();
  return std::unexpected(peek_error("expected value"));
}

Read<bool> TextSource::take_null() {
  if (skip_whitespace() != 'n') return false;
  ++pos_;
  if (auto i = ident("ull"); !i) return std::unexpected(std::move(i.error()));
  return true;
}

Refusal TextSource::separator_refusal(int c, char close) const {
  const bool object = close == '}';
  if (c == kEnd) return peek_error(object ? "EOF while parsing an object" : "EOF while parsing a list");
  return peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`");
}

Refusal TextSource::item_refusal(int c, char close) const {
  if (c == close) return peek_error("trailing comma");
  if (c == kEnd) return peek_error("EOF while parsing a value");
  return peek_error("key must be a string");
}

Read<std::string_view> TextSource::key() {
  ++pos_;  // the opening quote, seen by next_item
  return string_body();
}

Refusal TextSource::colon_refusal() const {
  if (peek() == kEnd) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

Status TextSource::end_seq() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a list"));
  if (c == ',') {
    ++pos_;
    if (skip_whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

Status TextSource::member(std::string_view name, FunctionRef<Status()> read) {
  if (!track_path_) return placed(read());
  return stepped(PathStep(std::in_place_index<0>, name), read);
}

Status TextSource::member(std::size_t index, FunctionRef<Status()> read) {
  if (!track_path_) return placed(read());
  return stepped(PathStep(std::in_place_index<1>, index), read);
}

Status TextSource::stepped(PathStep step, FunctionRef<Status()> read) {
  path_.push_back(std::move(step));
  auto done = read();
  if (done) path_.pop_back();
  return placed(std::move(done));
}

Status TextSource::placed(Status done) const {
  if (!done && !done.error().at && !done.error().toml) {
    // A refusal from members held below an inside tag points where the
    // enclosing record stands; at the top level it has no position.
    done.error().at = position_at(pos_);
  }
  return done;
}

template <class F>
Status TextSource::each_item(char close, F&& read) {
  if (auto e = enter(); !e) return e;
  bool first = true;
  while (true) {
    auto more = next_item(first, close);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto done = read(); !done) return done;
  }
  ++pos_;
  leave();
  return {};
}

template <class F>
Status TextSource::each_member(F&& read) {
  return each_item('}', [&]() -> Status {
    auto k = key();
    if (!k) return std::unexpected(std::move(k.error()));
    if (auto e = colon(); !e) return e;
    return read(*k);
  });
}

Read<Node> TextSource::node() {
  const int c = skip_whitespace();
  if (c == '[') {
    Node::Array elements;
    auto done = each_item(']', [&]() -> Status {
      auto element = node();
      if (!element) return std::unexpected(std::move(element.error()));
      elements.push_back(std::move(*element));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return Node(std::move(elements));
  }
  if (c == '{') {
    Node::Object members;
    auto done = each_member([&](std::string_view key) -> Status {
      std::string name(key);  // before the member's value reuses the scratch buffer
      auto element = node();
      if (!element) return std::unexpected(std::move(element.error()));
      members.emplace_back(std::move(name), std::move(*element));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return Node(std::move(members));
  }
  auto s = scalar("any valid JSON value");
  if (!s) return std::unexpected(std::move(s.error()));
  return std::visit([](auto v) { return Node(v); }, *s);
}

template <class T>
void TextSource::Pending<T>::grow() {
  const std::size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
  T* grown = reinterpret_cast<T*>(static_cast<char*>(::operator new(kLead + capacity * sizeof(T))) + kLead);
  if (size_ != 0) {
    std::memcpy(static_cast<void*>(grown), static_cast<const void*>(data_), size_ * sizeof(T));
  }
  if (data_ != nullptr) ::operator delete(reinterpret_cast<char*>(data_) - kLead);
  data_ = grown;
  capacity_ = capacity;
}

bool TextSource::build(Value& out) {
  const int c = skip_whitespace();
  if (c == '"') {
    ++pos_;
    std::string_view s;
    if (!scan_string(s)) return false;
    if (s.size() > Value::kShortMax) unseat();  // its bytes take a block of the arena
    out.set_string(s, &arena_);
    return true;
  }
  if (c == '-' || is_digit(c)) return scan_number(out);
  if (c == '[') return build_container<Value>(out);
  if (c == '{') return build_container<Member>(out);
  auto s = scalar("any valid JSON value");
  if (!s) return fail(std::move(s.error()));
  out = std::visit([](auto v) { return Value(v); }, *s);
  return true;
}

void TextSource::unseat() {
  if (open_ == nullptr) return;
  Building& b = *open_;
  const char* first = b.block + sizeof(detail::Block);
  if (b.object) {
    b.base = members_.size();
    members_.append(reinterpret_cast<const Member*>(first), b.count);
  } else {
    b.base = elements_.size();
    elements_.append(reinterpret_cast<const Value*>(first), b.count);
  }
  // The open block is forgotten: it held only values that own nothing on
  // the heap, since anything that does unseats it before it is made.
  b.block = nullptr;
  open_ = nullptr;
}

template <class T>
void TextSource::place(Building& b, T&& item) {
  if (b.block != nullptr) {
    if (b.count < b.room) {
      new (reinterpret_cast<T*>(b.block + sizeof(detail::Block)) + b.count++) T(std::move(item));
      return;
    }
    unseat();  // the chunk is full
  }
  pending<T>().push(std::move(item));
}

template <class T>
bool TextSource::build_container(Value& out) {
  constexpr bool kObject = std::is_same_v<T, Member>;
  unseat();  // an enclosing container's block would be in the way of this one's
  if (!descend()) return false;
  // Room for a few elements at least, so a chunk's last bytes are not tried.
  constexpr std::size_t kHeader = sizeof(detail::Block);
  Building b{.block = static_cast<char*>(arena_.open(kHeader + 4 * sizeof(T))), .object = kObject};
  b.room = (arena_.open_room() - kHeader) / sizeof(T);
  open_ = &b;
  auto& stack = pending<T>();
  bool sorted = true;
  bool first = true;
  while (true) {
    const int more = advance(first, kObject ? '}' : ']');
    if (more < 0) return false;
    if (more == 0) break;
    Value element;
    if constexpr (kObject) {
      ++pos_;  // the opening quote, seen by advance
      std::string_view key;
      if (!scan_string(key)) return false;
      if (key.size() > Value::kShortMax) unseat();
      Value name;  // before the member's value reuses the scratch buffer
      name.set_string(key, &arena_);
      if (!take_colon() || !build(element)) return false;
      // Text written by this system is in order already; only other text is sorted.
      if (sorted) {
        const Member* last = nullptr;
        if (b.block != nullptr) {
          if (b.count > 0) last = reinterpret_cast<const Member*>(b.block + kHeader) + b.count - 1;
        } else if (stack.size() > b.base) {
          last = stack.at(stack.size() - 1);
        }
        if (last != nullptr) sorted = name_before(last->name(), name.string_view());
      }
      place(b, Member(std::in_place, std::move(name), std::move(element)));
    } else {
      if (!build(element)) return false;
      place(b, std::move(element));
    }
  }
  ++pos_;
  leave();
  std::conditional_t<kObject, Value::Object, Value::Array> container;
  if (b.block != nullptr) {
    open_ = nullptr;
    if (b.count > 0) container.place(arena_.seal(kHeader + b.count * sizeof(T)), b.count);
  } else if (stack.size() - b.base > detail::kMaxElements) {
    return fail(error("too many elements in an array or object"));
  } else if (b.base == 0 && stack.worth_handing_over()) {
    // Mostly the outermost container: its elements stay where they were gathered.
    stack.hand_over(container);
  } else {
    container.adopt(stack.at(b.base), stack.size() - b.base, arena_);
    stack.forget(b.base);
  }
  if constexpr (kObject) {
    if (!sorted) container.settle();
  }
  out = Value(std::move(container));
  return true;
}

Read<Value> TextSource::value() {
  const std::size_t elements = elements_.size();
  const std::size_t members = members_.size();
  Value out;
  if (!build(out)) {
    open_ = nullptr;
    elements_.drop(elements);
    members_.drop(members);
    return std::unexpected(take_fault());
  }
  return out;
}

Status TextSource::record(const RecordShape& shape, FieldFn field) {
  const int c = skip_whitespace();
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a value"));
  const std::size_t count = shape.fields.size();
  if (c == '{') {
    if (auto e = enter(); !e) return e;
    FieldSet seen(count);
    bool first = true;
    while (true) {
      auto more = next_item(first, '}');
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto k = key();
      if (!k) return std::unexpected(std::move(k.error()));
      const auto index = shape.index_of(*k);
      if (!index) {
        if (!shape.skip_unknown) {
          return std::unexpected(error(shape.unknown(*k)));
        }
        if (auto e = colon(); !e) return e;
        if (auto skipped = value(); !skipped) return std::unexpected(std::move(skipped.error()));
        continue;
      }
      if (seen.contains(*index)) return std::unexpected(error(duplicate_field(shape.fields[*index].name)));
      seen.insert(*index);
      if (auto e = colon(); !e) return e;
      auto done = member(shape.fields[*index].name, [&] { return field(*index, *this); });
      if (!done) return done;
    }
    ++pos_;
    leave();
    if (auto missing = shape.first_missing(seen)) {
      return std::unexpected(error(std::move(*missing)));
    }
    return {};
  }
  if (c == '[') {
    if (auto e = enter(); !e) return e;
    bool first = true;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
      auto more = next_item(first, ']');
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        if (shape.fields[i].presence == Presence::kDefaulted) continue;
        ++pos_;
        return std::unexpected(error(invalid_length(i, with_elements(shape.expecting, count))));
      }
      auto done = member(used, [&] { return field(i, *this); });
      if (!done) return done;
      ++used;
    }
    if (auto e = end_seq(); !e) return e;
    leave();
    return {};
  }
  return std::unexpected(mismatch(shape.expecting));
}

Read<std::size_t> TextSource::choice(const ChoiceShape& shape, VariantFn content) {
  const int c = skip_whitespace();
  if (c == '"') {
    ++pos_;
    auto name = string_body();
    if (!name) return std::unexpected(std::move(name.error()));
    auto index = variant_named(shape.variants, *name);
    if (!index) return index;
    switch (shape.variants[*index].form) {
      case VariantForm::kUnit: return index;
      case VariantForm::kNewtype:
        return std::unexpected(error(invalid_type(found::unit_variant(), "newtype variant")));
      case VariantForm::kStruct:
        return std::unexpected(error(invalid_type(found::unit_variant(), "struct variant")));
    }
  }
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '{') return std::unexpected(peek_error("expected value"));
  if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
  if (const int key = skip_whitespace(); key != '"') {
    if (shape.names_are_keys && key != '}' && key != kEnd) {
      return std::unexpected(peek_error("key must be a string"));
    }
    return std::unexpected(mismatch("variant identifier"));
  }
  ++pos_;
  auto name = string_body();
  if (!name) return std::unexpected(std::move(name.error()));
  auto index = variant_named(shape.variants, *name);
  if (!index) return index;
  if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
  const Variant& variant = shape.variants[*index];
  auto done = member(variant.name, [&]() -> Status {
    switch (variant.form) {
      case VariantForm::kUnit: {
        auto null = take_null();
        if (!null) return std::unexpected(std::move(null.error()));
        if (!*null) return std::unexpected(mismatch("unit"));
        return {};
      }
      case VariantForm::kNewtype: return content(*index, 0, *this);
      case VariantForm::kStruct:
        return record(*variant.record, [&](std::size_t f, Source& v) {
          return content(*index, f, v);
        });
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  const int end = skip_whitespace();
  if (end == kEnd) return std::unexpected(error("EOF while parsing an object"));
  if (end != '}') return std::unexpected(error("expected value"));
  ++pos_;
  leave();
  return index;
}

Status TextSource::seq(ElementFn element) {
  if (skip_whitespace() != '[') return std::unexpected(mismatch("a sequence"));
  if (auto e = enter(); !e) return e;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    auto more = next_item(first, ']');
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto done = member(i, [&] { return element(i, *this); });
    if (!done) return done;
  }
  ++pos_;
  leave();
  return {};
}

Status TextSource::map(EntryFn entry) {
  if (skip_whitespace() != '{') return std::unexpected(mismatch("a map"));
  if (auto e = enter(); !e) return e;
  bool first = true;
  while (true) {
    auto more = next_item(first, '}');
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto k = key();
    if (!k) return std::unexpected(std::move(k.error()));
    const std::string name(*k);  // the value's read may reuse the scratch buffer
    key_end_ = pos_;
    if (auto e = colon(); !e) return e;
    auto done = member(name, [&] { return entry(name, *this); });
    if (!done) return done;
  }
  ++pos_;
  leave();
  return {};
}

Read<std::size_t> TextSource::identify(const TaggedShape& shape) {
  if (skip_whitespace() != '"') return std::unexpected(mismatch("variant identifier"));
  ++pos_;
  auto name = string_body();
  if (!name) return std::unexpected(std::move(name.error()));
  return variant_named(shape.variants, *name);
}

auto TextSource::capture(const TaggedShape& shape) -> Read<Capture> {
  const int c = skip_whitespace();
  if (c == kEnd) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c == '{') {
    if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
    std::optional<std::size_t> variant;
    Node rest = Node::object();
    bool first = true;
    while (true) {
      auto more = next_item(first, '}');
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto k = key();
      if (!k) return std::unexpected(std::move(k.error()));
      if (*k == shape.tag) {
        if (variant) return std::unexpected(error(duplicate_field(shape.tag)));
        if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
        auto index = identify(shape);
        if (!index) return std::unexpected(std::move(index.error()));
        variant = *index;
        continue;
      }
      std::string name(*k);
      if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
      auto element = node();
      if (!element) return std::unexpected(std::move(element.error()));
      rest.add(std::move(name), std::move(*element));
    }
    ++pos_;
    leave();
    if (!variant) return std::unexpected(error(missing_field(shape.tag)));
    return Capture{*variant, std::move(rest), frame_of(shape)};
  }
  if (c == '[') {
    if (auto e = enter(); !e) return std::unexpected(std::move(e.error()));
    bool first = true;
    auto more = next_item(first, ']');
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      ++pos_;
      return std::unexpected(error(missing_field(shape.tag)));
    }
    auto index = identify(shape);
    if (!index) return std::unexpected(std::move(index.error()));
    Node rest = Node::array();
    while (true) {
      auto next = next_item(first, ']');
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      auto element = node();
      if (!element) return std::unexpected(std::move(element.error()));
      rest.push(std::move(*element));
    }
    ++pos_;
    leave();
    return Capture{*index, std::move(rest), frame_of(shape)};
  }
  return std::unexpected(mismatch(shape.expecting));
}

namespace detail {
std::unique_ptr<Source> text_source(std::string_view text, bool track_path) {
  return std::make_unique<TextSource>(text, track_path);
}
Status finish_text(Source& source) { return static_cast<TextSource&>(source).finish(); }
}  // namespace detail

}  // namespace codec
