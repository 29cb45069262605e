/*
 * Works out the net filament length per tool by interpreting G-code while it streams in.
 * ExtrudedTo cuts the pieces into lines and counts down the bytes left to the wanted position;
 * each whole line goes to Extrusion, which splits it into words and updates modes, current tool,
 * positions and totals. A caller feeds take() until it returns true, calls end() only if the file
 * ran out first, and then reads fed().
 */
#include "halvora-octoprint/gcode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace halvora::octoprint {
namespace {

constexpr double kMaxE = 10'000'000.0;  // mm; anything beyond is a corrupt line

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A command number: digits only, one leading "+", fitting 32 bits.
std::optional<std::uint32_t> command_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value stays far from overflowing however long the
    // text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// An E figure within the plausible magnitude.
std::optional<double> e_value(std::string_view text) {
  std::string_view digits = text;
  // std::from_chars accepts no leading "+", so one is removed here. It stays before a "-", so
  // "+-5" is refused rather than read as -5.
  if (digits.starts_with('+') && digits.size() > 1 && digits[1] != '-') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Written as a negation so that NaN, for which the comparison is false, is refused as well.
  if (!(std::fabs(value) <= kMaxE)) return std::nullopt;
  return value;
}

}  // namespace

void Extrusion::line(std::string_view text) {
  words_.clear();
  bool in_comment = false;
  bool space_pending = false;
  for (char c : text) {
    if (in_comment) {
      if (c == ')') in_comment = false;
      continue;
    }
    if (c == '(') {
      in_comment = true;
    } else if (c == ';' || c == '*') {
      break;
    } else if (is_letter(c)) {
      words_.push_back(Word{static_cast<char>(c & ~0x20), {}});
      space_pending = false;
    } else if (is_space(c)) {
      space_pending = true;
    } else {
      if (!words_.empty()) {
        std::string& word = words_.back().text;
        // Blanks inside a word shrink to one space, so "E2 5" fails as a number instead of reading
        // as 25. In "E 2" the word is still empty and the blank is dropped.
        if (space_pending && !word.empty()) word.push_back(' ');
        word.push_back(c);
      }
      space_pending = false;
    }
  }
  std::size_t first = 0;
  if (!words_.empty() && words_[0].letter == 'N') first = 1;
  if (first >= words_.size()) return;
  const auto number = command_number(words_[first].text);
  if (!number) return;

  switch (words_[first].letter) {
    case 'G':
      switch (*number) {
        case 0:
        case 1:
        case 2:
        case 3:
          for (std::size_t i = first + 1; i < words_.size(); ++i) {
            if (words_[i].letter == 'E') {
              move(words_[i].text);
              break;
            }
          }
          return;
        case 90:
          // Kept apart from the M82/M83 flag: after M83, a G90 leaves extrusion relative.
          relative_moves_ = false;
          return;
        case 91:
          relative_moves_ = true;
          return;
        case 92:
          reset(words_, first + 1);
          return;
        default:
          return;
      }
    case 'M':
      if (*number == 82) relative_extrusion_ = false;
      if (*number == 83) relative_extrusion_ = true;
      return;
    case 'T':
      tool_ = *number;
      return;
    default:
      return;
  }
}

void Extrusion::move(std::string_view e_text) {
  const auto x = e_value(e_text);
  if (!x) return;
  double& position = positions_[tool_];
  // With the position at 5, an absolute E3 gives -2, a retraction. The position advances in
  // relative mode too, so M83, E1, M82, E4 feeds 1 and then 3.
  const double delta = relative() ? *x : *x - position;
  position += delta;
  totals_[tool_] += delta;
}

// A bare G92 sets zero, while other words without an E, or an unreadable E, change nothing. Totals
// are not touched.
void Extrusion::reset(const std::vector<Word>& words, std::size_t first) {
  double x = 0;
  if (first < words.size()) {
    const auto e = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(first), words.end(),
                                [](const Word& w) { return w.letter == 'E'; });
    if (e == words.end()) return;
    const auto value = e_value(e->text);
    if (!value) return;
    x = *value;
  }
  positions_[tool_] = x;
}

bool ExtrudedTo::take(std::string_view piece) {
  // The position fell at the end of an earlier piece, inside a line. One more byte, even a line
  // feed, lies past the position, so the line was cut and is dropped.
  if (finishing_) {
    if (piece.empty()) return false;
    clear_line();
    return true;
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, piece.size()));
  for (std::size_t i = 0; i < n; ++i) {
    const char c = piece[i];
    if (c == '\n') {
      if (!overlong_) extrusion_.line(line_);
      clear_line();
    } else if (line_.size() >= kMaxLine) {
      overlong_ = true;
    } else {
      line_.push_back(c);
    }
  }
  remaining_ -= n;
  if (remaining_ > 0) return false;
  if (line_.empty() && !overlong_) return true;
  // Bytes beyond the position exist in this piece, which proves that the line was cut.
  if (piece.size() > n) {
    clear_line();
    return true;
  }
  // Not decided yet: another piece drops the line, but end() counts it.
  finishing_ = true;
  return false;
}

void ExtrudedTo::end() {
  if (!overlong_) extrusion_.line(line_);
  clear_line();
}

std::vector<ToolFilament> ExtrudedTo::fed() const {
  std::vector<ToolFilament> fed;
  fed.reserve(extrusion_.totals().size());
  for (const auto& [tool, total] : extrusion_.totals()) {
    fed.push_back(ToolFilament{.tool = tool, .length_mm = total});
  }
  return fed;
}

}  // namespace halvora::octoprint
