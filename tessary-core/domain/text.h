// Small text helpers shared by the harness library's readers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// The Unicode scalar values of `text`; a malformed byte stands for itself.
std::u32string code_points(std::string_view text);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The texts with `separator` between each two.
std::string join(std::span<const std::string> texts, std::string_view separator);

// The pieces of `text` between every `separator`, empty pieces included.
std::vector<std::string_view> split(std::string_view text, char separator);

bool is_ascii_alnum(char c);

}  // namespace tessary
