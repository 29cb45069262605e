// The escaping of outside text as it was first written: a pass that finds
// the cut, then each character decoded and appended one at a time. Kept as
// the reference the writer's faster road is compared with, in its tests for
// what it writes and in its benchmark for what it costs. Its table of
// escapes is a copy, not shared with the writer's: a fault in a shared one
// would reach both sides and every comparison would still pass.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/refusal.h"
#include "codec/utf8.h"

namespace codec::escaping_baseline {

inline bool printable(char32_t cp) {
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

// `backslash`: whether `\` is doubled (always when `quoting`).
inline std::string escaped(std::string_view text, std::size_t characters, bool quoting,
                           bool backslash = true) {
  std::string out;
  const std::size_t cut = skip_characters(text, 0, characters);
  const bool cut_short = cut < text.size();
  text = text.substr(0, cut);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(text, i).value_or(static_cast<unsigned char>(text[at]));
    switch (cp) {
      case '"': out += quoting ? "\\\"" : "\""; continue;
      case '\\': out += quoting || backslash ? "\\\\" : "\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (printable(cp)) {
      append_utf8(out, cp);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }
  if (cut_short) out += kEllipsis;
  return out;
}

}  // namespace codec::escaping_baseline
