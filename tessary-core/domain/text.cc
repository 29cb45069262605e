/*
 * Provides UTF-8 and splitting helpers, with decoding, validation and the white-space table left
 * to the codec library. The functions that return string views point into the caller's text, which
 * must outlive them.
 */
#include "tessary-core/domain/text.h"

#include "codec/utf8.h"

namespace tessary {
namespace {

// Decodes the well-formed sequence at `i` into `out` and returns its length, or 0.
std::size_t decode(std::string_view text, std::size_t i, char32_t& out) {
  // Works on a copy of the index, so the caller advances by the returned length itself.
  std::size_t next = i;
  const auto cp = codec::next_code_point(text, next);
  if (!cp) return 0;
  out = *cp;
  return next - i;
}

}  // namespace

bool valid_utf8(std::string_view text) { return codec::valid_utf8(text); }

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t length = decode(text, i, cp);
    if (length == 0) {
      // Going through unsigned char keeps byte 0xFF as U+00FF instead of sign-extending it. A
      // length of one ensures that the loop moves on.
      cp = static_cast<unsigned char>(text[i]);
      length = 1;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool is_unicode_space(char32_t c) { return codec::is_unicode_space(c); }

namespace {

// The length of the white-space character starting at `i`, or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  const std::size_t length = decode(text, i, cp);
  return length != 0 && is_unicode_space(cp) ? length : 0;
}

}  // namespace

std::string_view trim(std::string_view text) { return codec::trim_unicode_space(text); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = space_at(text, i);
    if (length == 0) {
      // A step of one byte is enough inside a word: a continuation byte cannot start a well-formed
      // sequence, so it is not mistaken for white space.
      ++i;
      continue;
    }
    // The test drops the empty words between adjacent spaces and before a leading one.
    if (i > start) words.push_back(text.substr(start, i - start));
    i += length;
    start = i;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  // The rest is added even when empty, so `"a,,b,"` gives four pieces and an empty text gives one.
  pieces.push_back(text.substr(start));
  return pieces;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string join(std::span<const std::string> texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

}  // namespace tessary
