// Small UTF-8 helpers for checks on text given to the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace codec {

// The next code point of UTF-8 text at `i`, which it moves past; none for a
// malformed sequence (overlong forms and surrogates included), of which it
// skips the first byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i);

bool valid_utf8(std::string_view text);

// The byte offset `n` characters past `from` in `text`, or its end; a
// malformed byte counts as a character.
std::size_t skip_characters(std::string_view text, std::size_t from, std::size_t n);

void append_utf8(std::string& out, char32_t code_point);

// `bytes` with every malformed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace codec
