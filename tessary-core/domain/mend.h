// JSON that a tool or its agent wrote and the codec's reader refuses, though
// the rest of it reads: values nested deeper than the reader goes, and the
// escaped half of a UTF-16 pair without its other half (JavaScript's
// JSON.stringify writes one for a string cut inside a pair). One such
// value must not cost the whole answer, nor the usage and the session the
// same document carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

struct Mended {
  std::string text;
  // What was changed and where, in words, one sentence a kind.
  std::vector<std::string> notes;
};

// The text with each value nested deeper than the reader reads made `null`
// and each lone surrogate escape made U+FFFD (`\ufffd`); none when it holds
// neither. In one pass, however deep the nesting; the text's syntax is
// otherwise left to the reader.
std::optional<Mended> mend_json(std::string_view text);

}  // namespace tessary
