/*
 * Repairs JSON text in a single forward scan, tracking only whether it is inside a string and how
 * many containers are open. Inside strings it looks for surrogate escapes without their partner;
 * outside them it looks for containers opened past the depth limit. Unchanged stretches are copied
 * lazily between replacements, and positions in the notes refer to the original text. If nothing
 * was replaced, the caller gets no result.
 */
#include "tessary-core/domain/mend.h"

#include <fmt/format.h>

#include "codec/text_source.h"

namespace tessary {
namespace {

constexpr std::size_t kDeepest = codec::TextSource::kMaxDepth;

// The code unit of the four hex digits at `at`, if there are four.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned n = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    n = n * 16 + digit;
  }
  return n;
}

bool leading(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool trailing(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Where in the text a change was made, as the reader's refusals say it.
class Places {
 public:
  // Counts the lines up to `at`, which only moves forward.
  std::string at(std::string_view text, std::size_t at) {
    for (; counted_ < at; ++counted_) {
      if (text[counted_] == '\n') {
        ++line_;
        line_start_ = counted_ + 1;
      }
    }
    return fmt::format("line {} column {}", line_, at - line_start_ + 1);
  }

 private:
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Just past the container opened at `at`, strings and their escapes
// skipped whole; npos when it never closes.
std::size_t container_end(std::string_view text, std::size_t at) {
  // Must start on an opening bracket, so open is at least 1 before a closer lowers it. Either
  // closer ends either opener: mismatched pairs are not judged here.
  std::size_t open = 0;
  bool in_string = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++open;
    } else if ((c == ']' || c == '}') && --open == 0) {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

struct Tally {
  std::size_t count = 0;
  std::string first;  // where the first one was
};

}  // namespace

std::optional<Mended> mend_json(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  Tally deep, lone;
  Places places;
  // Ranges must come in ascending order without overlap, since `copied` marks how much of the
  // original is already accounted for.
  const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    out.append(text.substr(copied, from - copied));
    out += with;
    copied = to;
  };
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\' && at + 1 < text.size() && text[at + 1] == 'u') {
        const auto unit = hex4(text, at + 2);
        if (!unit) {
          ++at;
          continue;
        }
        // A pair stays as it is; either half alone is replaced.
        if (leading(*unit) && at + 12 <= text.size() && text.substr(at + 6, 2) == "\\u") {
          if (const auto next = hex4(text, at + 8); next && trailing(*next)) {
            at += 11;
            continue;
          }
        }
        if (leading(*unit) || trailing(*unit)) {
          if (lone.count++ == 0) {
            lone.first = fmt::format("\\u{} at {}", text.substr(at + 2, 4), places.at(text, at));
          }
          replace(at, at + 6, "\\ufffd");
        }
        // With the loop's own step this passes the six characters of one escape; the 11 above does
        // the same for a pair's twelve.
        at += 5;
      } else if (c == '\\') {
        ++at;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth < kDeepest) {
        ++depth;
        continue;
      }
      // Jumping past the whole container keeps the scan linear however deep it goes. Lone halves
      // inside it are not counted either, as they vanish with it.
      const std::size_t end = container_end(text, at);
      if (end == std::string_view::npos) break;  // the reader refuses it whole, as it should
      if (deep.count++ == 0) deep.first = places.at(text, at);
      replace(at, end, "null");
      at = end - 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (deep.count == 0 && lone.count == 0) return std::nullopt;
  out.append(text.substr(copied));
  Mended mended{std::move(out), {}};
  if (deep.count == 1) {
    mended.notes.push_back(fmt::format("a value nested deeper than {} levels (at {}) was read as null",
                                       kDeepest, deep.first));
  } else if (deep.count > 1) {
    mended.notes.push_back(fmt::format(
        "{} values nested deeper than {} levels (the first at {}) were read as null", deep.count,
        kDeepest, deep.first));
  }
  if (lone.count == 1) {
    mended.notes.push_back(fmt::format(
        "a lone surrogate escape ({}), half of a character, was read as U+FFFD", lone.first));
  } else if (lone.count > 1) {
    mended.notes.push_back(fmt::format(
        "{} lone surrogate escapes (the first {}), halves of characters, were read as U+FFFD",
        lone.count, lone.first));
  }
  return mended;
}

}  // namespace tessary
