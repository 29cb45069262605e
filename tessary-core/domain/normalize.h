// The agent's final answer in a tool's captured output, and where it was found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/json.h"
#include "tessary-core/domain/report.h"

namespace tessary {

struct Extracted {
  std::string text;
  std::string source;  // "raw", "json:result", "content-blocks:text", ...

  friend bool operator==(const Extracted&, const Extracted&) = default;
};

namespace normalize {

// The final answer in `output` as the tool wrote it in `format`; none when the
// output holds no answer.
std::optional<Extracted> extract(std::string_view output, OutputFormat format);

// The answer string of one value with its key label: a non-blank string
// ("string"), or the first non-blank string member of an object among
// result, text, message, output, content and response (the member's name).
std::optional<std::pair<std::string, std::string_view>> json_text(const codec::Value& value);

// The text blocks of the last message that has any, one per line, with the
// source "content-blocks:text".
std::optional<Extracted> extract_content_block_text(std::string_view output);

}  // namespace normalize
}  // namespace tessary
