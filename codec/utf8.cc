/*
 * Decodes, checks, encodes and trims UTF-8. `next_code_point` is the one decoder: validation,
 * skipping, lossy decoding and white-space tests are loops around it. They can rely on it to move
 * at least one byte forward even on malformed input, so they end.
 */
#include "codec/utf8.h"

namespace codec {

namespace {

// The length of the UTF-8 sequence `lead` begins; 0 for a byte none begins with.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 0;
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Moves on by one byte before any check, so each refusal below leaves `i` just past the lead
  // byte. Only a complete sequence moves it further.
  const std::size_t start = i++;
  const unsigned char lead = byte(start);
  const std::size_t length = sequence_length(lead);
  if (length == 0 || start + length > text.size()) return std::nullopt;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For C3 A9
  // this gives 3, and the next byte makes it 0xE9.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(start + k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(start + k) & 0x3F);
  }
  // Indexed by length. C0 80 decodes to 0, below the 0x80 that two bytes must reach, and is
  // refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i = start + length;
  return c;
}

std::size_t skip_characters(std::string_view text, std::size_t from, std::size_t n) {
  std::size_t i = from;
  for (; i < text.size() && n > 0; --n) next_code_point(text, i);
  return i;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!next_code_point(text, i)) return false;
  }
  return true;
}

// The caller passes a valid code point; surrogates and values past 0x10FFFF are not turned away
// here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string decode_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t start = at;
    if (next_code_point(bytes, at)) {
      text.append(bytes.substr(start, at - start));
    } else {
      // U+FFFD in UTF-8, added once for each byte skipped.
      text += "\xEF\xBF\xBD";
    }
  }
  return text;
}

namespace {

// The length of the white-space character that starts at `i`, or 0.
std::size_t space_at(std::string_view text, std::size_t i) {
  std::size_t next = i;
  const auto c = next_code_point(text, next);
  return c && is_unicode_space(*c) ? next - i : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Scans in from both ends, so a long text costs only its margins.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = space_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t length = 0;
    // No white-space character is longer than three bytes. The length must equal `k`, so that the
    // character ends exactly at `end`.
    for (std::size_t k = 1; k <= 3 && k <= end - begin; ++k) {
      if (space_at(text, end - k) == k) {
        length = k;
        break;
      }
    }
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

}  // namespace codec
