#include "codec/refusal.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include <cmath>

#include "codec/json.h"
#include "codec/utf8.h"

namespace codec {

std::string path_text(const MemberPath& path) {
  std::string out;
  for (const PathStep& step : path) {
    if (const auto* index = std::get_if<std::size_t>(&step)) {
      out += '[' + std::to_string(*index) + ']';
      continue;
    }
    if (!out.empty()) out += '.';
    out += std::get<std::string>(step);
  }
  return out;
}

std::string Refusal::text() const {
  if (toml) {
    const std::string number = std::to_string(at ? at->line : 0);
    const std::string gutter(number.size() + 1, ' ');
    const std::size_t column = at ? at->column : 1;
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n",
                       number, column, gutter, number, toml->line_text, gutter,
                       std::string(toml->caret_column - 1, ' '), std::string(toml->width, '^'),
                       message);
  }
  if (at) return fmt::format("{} at line {} column {}", message, at->line, at->column);
  return message;
}

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  switch (cp) {
    case 0xAD: case 0x61C: case 0x180E: case 0x2028: case 0x2029: case 0xFEFF: return false;
    default: break;
  }
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  return cp <= 0x10FFFF;
}

}  // namespace

std::string excerpt(std::string_view text) {
  const std::size_t cut = skip_characters(text, 0, kExcerptCharacters);
  if (cut == text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + std::string(kEllipsis);
}

namespace {

// What is escaped besides the characters that are not printable: nothing,
// for text whose outside parts were escaped where it was written (a line
// of the log, a server's sentence); `\`, for text from outside, so that a
// backslash and an `n` it sent never read as the escape of a line feed;
// `\` and `"`, for text between double quotes.
enum class Escaping { kControls, kText, kQuoting };

// The bytes of an 8-byte word that need attention, each as its high bit: a
// byte that is not printable ASCII, and `\` and `"` as the mode escapes
// them. Each byte is weighed in its own low seven bits, so no sum carries
// into the next one.
template <Escaping kMode>
std::uint64_t attention(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t low = word & ~kHigh;
  const std::uint64_t printable_or_more = low + 0x60 * kOnes;  // at least 0x20
  const std::uint64_t del = low + kOnes;                       // 0x7F
  std::uint64_t bytes = word | del | ~printable_or_more;
  if constexpr (kMode != Escaping::kControls) {
    bytes |= ~((low ^ '\\' * kOnes) + 0x7F * kOnes);  // not other than `\`
  }
  if constexpr (kMode == Escaping::kQuoting) bytes |= ~((low ^ '"' * kOnes) + 0x7F * kOnes);
  return bytes & kHigh;
}

template <Escaping kMode>
bool plain_byte(unsigned char byte) {
  if (byte < 0x20 || byte >= 0x7F) return false;
  if (kMode != Escaping::kControls && byte == '\\') return false;
  return kMode != Escaping::kQuoting || byte != '"';
}

// Whether any of 16 bytes needs attention. Signed, a byte from 0x80 up is
// below 0x20 too. GCC's 16-byte vectors are one SSE2 or NEON register, so a
// long plain line costs little more than the copy it needs anyway.
template <Escaping kMode>
bool block_needs_attention(const char* at) {
  using Block = signed char __attribute__((vector_size(16)));
  Block block;
  std::memcpy(&block, at, sizeof block);
  Block bytes = (block < 0x20) | (block == 0x7F);
  if constexpr (kMode != Escaping::kControls) bytes |= (block == '\\');
  if constexpr (kMode == Escaping::kQuoting) bytes |= (block == '"');
  std::uint64_t halves[2];
  std::memcpy(halves, &bytes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Past the bytes of `text` from `i` to `end` that stand for themselves.
template <Escaping kMode>
std::size_t past_plain_ascii(std::string_view text, std::size_t i, std::size_t end) {
  while (end - i >= 32 && !block_needs_attention<kMode>(text.data() + i) &&
         !block_needs_attention<kMode>(text.data() + i + 16)) {
    i += 32;
  }
  while (end - i >= 16 && !block_needs_attention<kMode>(text.data() + i)) i += 16;
  for (; end - i >= 8; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (const std::uint64_t bytes = attention<kMode>(word); bytes != 0) {
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(bytes)
                                                                 : std::countl_zero(bytes);
      return i + static_cast<std::size_t>(bit) / 8;
    }
  }
  while (i < end && plain_byte<kMode>(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

void append_escape(std::string& out, char32_t cp) {
  char digits[8];
  char* end = digits + sizeof digits;
  char* at = end;
  do {
    *--at = "0123456789abcdef"[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  out.append(at, end);
  out += '}';
}

// The first `characters` characters of `text` with every non-printable one
// escaped (and `\` and `"` as the mode says), then "…" when it was cut.
// Every line either program logs passes here, so what needs no escaping is
// copied in runs, and each character is decoded once, while it is counted.
template <Escaping kMode>
void append_escaped(std::string& out, std::string_view text, std::size_t characters) {
  const std::size_t size = text.size();
  // Room for a text that needs no escaping, without taking 25 MB for a text
  // cut to 200 characters (a character takes at most four bytes).
  out.reserve(out.size() + std::min(size, characters > size / 4 ? size : characters * 4) +
              kEllipsis.size() + 1);
  std::size_t left = characters;
  std::size_t run = 0;  // where the bytes not yet copied start
  std::size_t i = 0;
  while (i < size) {
    if (left == 0) break;
    // ASCII plain bytes are one character each: no decoding.
    const std::size_t ascii_end = i + std::min(left, size - i);
    const std::size_t from = i;
    i = past_plain_ascii<kMode>(text, i, ascii_end);
    left -= i - from;
    if (i == size || left == 0) break;
    const std::size_t at = i;
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    char32_t cp = byte;
    if (byte >= 0x80) {
      const std::optional<char32_t> decoded = next_code_point(text, i);
      // A well-formed printable character is copied with its run.
      if (decoded && printable(*decoded)) {
        --left;
        continue;
      }
      // A malformed byte stands for itself.
      cp = decoded.value_or(byte);
    } else {
      ++i;
    }
    --left;
    out.append(text, run, at - run);
    run = i;
    switch (cp) {
      case '"': out += kMode == Escaping::kQuoting ? "\\\"" : "\""; continue;
      case '\\': out += kMode == Escaping::kControls ? "\\" : "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // A printable code point here is a malformed byte of U+00A0..U+00FF.
    if (printable(cp)) {
      append_utf8(out, cp);
    } else {
      append_escape(out, cp);
    }
  }
  out.append(text, run, i - run);
  if (i < size) out += kEllipsis;
}

std::string escaped(std::string_view text, std::size_t characters) {
  std::string out;
  append_escaped<Escaping::kText>(out, text, characters);
  return out;
}

}  // namespace

std::string quote_literal(std::string_view text) {
  std::string quoted = "\"";
  append_escaped<Escaping::kQuoting>(quoted, text, kExcerptCharacters);
  quoted += '"';
  return quoted;
}

std::string escape_text(std::string_view text, std::size_t characters) { return escaped(text, characters); }

void append_escaped_text(std::string& out, std::string_view text, std::size_t characters) {
  append_escaped<Escaping::kText>(out, text, characters);
}

std::string escape_controls(std::string_view text, std::size_t characters) {
  std::string out;
  append_escaped<Escaping::kControls>(out, text, characters);
  return out;
}

void append_escaped_controls(std::string& out, std::string_view text, std::size_t characters) {
  append_escaped<Escaping::kControls>(out, text, characters);
}

namespace {
std::size_t characters_in(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i = skip_characters(text, i, 1);
  return count;
}
}  // namespace

namespace {
// `path_excerpt`, measured escaped; its parts escaped only when `escape` is set.
std::string path_cut(std::string_view path, std::size_t characters, bool escape) {
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  const auto width = [](std::string_view text) { return characters_in(escaped(text, kWhole)); };
  const auto as_shown = [&](std::string_view text) {
    return escape ? escaped(text, kWhole) : std::string(text);
  };
  if (width(path) <= characters) return as_shown(path);
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t slash = path.find('/', from);
    parts.push_back(path.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  const bool absolute = path.starts_with('/');
  const std::size_t first = absolute ? 1 : 0;
  std::string head(absolute ? "/" : "");
  head.append(parts[std::min(first, parts.size() - 1)]);
  // The last components that fit beside the first and "/…".
  std::size_t kept = parts.size();
  std::size_t tail_width = 0;
  while (kept > first + 1) {
    const std::size_t more = 1 + width(parts[kept - 1]);
    if (width(head) + 2 + tail_width + more > characters) break;
    tail_width += more;
    --kept;
  }
  if (kept < parts.size()) {
    std::string out = as_shown(head);
    out.append("/").append(kEllipsis);
    for (std::size_t i = kept; i < parts.size(); ++i) out.append("/").append(as_shown(parts[i]));
    return out;
  }
  if (characters == 0) return {};
  // Not even one component fits beside the first: the end of the last.
  std::string_view last = parts.back();
  while (!last.empty() && width(last) > characters - 1) last.remove_prefix(skip_characters(last, 0, 1));
  return std::string(kEllipsis) + as_shown(last);
}
}  // namespace

std::string path_excerpt(std::string_view path, std::size_t characters) {
  return path_cut(path, characters, true);
}


std::string quoted_words(std::string_view text, std::size_t characters, char boundary) {
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  std::string whole = escaped(text, kWhole);
  if (characters_in(whole) <= characters) return whole;
  if (characters == 0) return {};
  std::string_view head = text;
  std::string tail;
  if (const std::size_t at = text.rfind(": "); at != std::string_view::npos && at > 0) {
    std::string cause = escaped(text.substr(at), kWhole);
    if (characters_in(cause) * 3 <= characters * 2) {
      tail = std::move(cause);
      head = text.substr(0, at);
    }
  }
  // An address just before the cause goes with it: a port cut off, or the
  // host left out, tells the operator nothing they can act on.
  bool address_kept = false;
  if (!tail.empty() && boundary == ' ') {
    const std::size_t space = head.rfind(' ');
    const std::string_view word = space == std::string_view::npos ? head : head.substr(space + 1);
    const std::size_t colon = word.rfind(':');
    const bool port = colon != std::string_view::npos && colon + 1 < word.size() &&
                      word.substr(colon + 1).find_first_not_of("0123456789") == std::string_view::npos;
    std::string with = " ";
    append_escaped<Escaping::kText>(with, word, kWhole);
    with += tail;
    if (space != std::string_view::npos && (port || word.find("://") != std::string_view::npos) &&
        characters_in(with) + 1 <= characters) {
      tail = std::move(with);
      head = head.substr(0, space);
      address_kept = true;
    }
  }
  const std::size_t room = characters - characters_in(tail) - 1;
  // A path among the words is cut first, so that the words around it (the
  // verb of "… could not be made") stay.
  std::string with_path_cut;
  if (boundary == ' ' && characters_in(escaped(head, kWhole)) > room) {
    const std::size_t over = characters_in(escaped(head, kWhole)) - room;
    std::string_view longest;
    for (std::size_t from = 0; from <= head.size();) {
      const std::size_t next = std::min(head.find(' ', from), head.size());
      const std::string_view word = head.substr(from, next - from);
      if (word.find('/') != std::string_view::npos && word.size() > longest.size()) longest = word;
      from = next + 1;
    }
    const std::size_t width = characters_in(escaped(longest, kWhole));
    constexpr std::size_t kPathLeast = 16;
    if (!longest.empty() && width >= over + kPathLeast) {
      const std::size_t at = static_cast<std::size_t>(longest.data() - head.data());
      with_path_cut = std::string(head.substr(0, at)) + path_cut(longest, width - over, false) +
                      std::string(head.substr(at + longest.size()));
      head = with_path_cut;
    }
  }
  std::size_t end = 0;
  for (std::size_t from = 0;;) {
    const std::size_t next = head.find(boundary, from);
    const std::size_t candidate = next == std::string_view::npos ? head.size() : next;
    if (candidate > 0 && characters_in(escaped(head.substr(0, candidate), kWhole)) > room) break;
    end = candidate;
    if (next == std::string_view::npos) break;
    from = next + 1;
  }
  // A first word longer than the room is cut where the room ends.
  if (end == 0) return address_kept ? std::string(kEllipsis) + tail : escape_text(head, room) + tail;
  // Whole once its path was cut: that "…" says what was left out.
  if (end == head.size() && !with_path_cut.empty()) return escaped(head, kWhole) + tail;
  return escaped(head.substr(0, end), kWhole) + std::string(kEllipsis) + tail;
}

namespace found {
std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string unsigned_integer(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string signed_integer(std::int64_t i) { return fmt::format("integer `{}`", i); }
std::string floating(double d) {
  if (std::isnan(d)) return "floating point `NaN`";
  if (std::isinf(d)) return d > 0 ? "floating point `inf`" : "floating point `-inf`";
  return fmt::format("floating point `{}`", format_f64(d));
}
std::string string(std::string_view s) { return "string " + quote_literal(s); }
}  // namespace found

std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) {
    return fmt::format("unknown variant `{}`, there are no variants", excerpt(name));
  }
  return fmt::format("unknown variant `{}`, expected {}", excerpt(name), name_list(variants));
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", excerpt(name));
  return fmt::format("unknown field `{}`, expected {}", excerpt(name), name_list(fields));
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", excerpt(name));
}

std::string with_elements(std::string_view expectation, std::size_t count) {
  return fmt::format("{} with {} element{}", expectation, count, count == 1 ? "" : "s");
}
std::string elements_in_sequence(std::size_t count) {
  return fmt::format("{} element{} in sequence", count, count == 1 ? "" : "s");
}
std::string too_many_elements(std::size_t length) {
  return invalid_length(length, "fewer elements in array");
}

}  // namespace codec
