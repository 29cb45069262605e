// Refusals of the readers, and the sentences they are built from. These texts
// reach operators and agents word for word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace codec {

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1

  friend bool operator==(const Position&, const Position&) = default;
};

// Where a TOML refusal points: the framed source line and the width of the
// caret row. A long line is shown cut around the fault (see `excerpt`), so the
// caret stands at `caret_column` of what is shown.
struct TomlFrame {
  std::string line_text;
  std::size_t width = 1;
  std::size_t caret_column = 1;

  friend bool operator==(const TomlFrame&, const TomlFrame&) = default;
};

// One step of a member path: a member's name, or an element's index.
using PathStep = std::variant<std::string, std::size_t>;
using MemberPath = std::vector<PathStep>;

// Names joined by ".", indices in brackets: `a.b[3]` is the fourth element of
// `b`, while `a.b.3` names a member called "3".
std::string path_text(const MemberPath& path);

struct Refusal {
  std::string message;
  // Set for refusals met while reading text; a parsed value gives none.
  std::optional<Position> at;
  // Member names and element indices leading to the refused member, kept when
  // the reader tracks paths (request bodies).
  MemberPath path;
  // Set for refusals met while reading TOML.
  std::optional<TomlFrame> toml;

  // JSON: "{message} at line {L} column {C}", or the message alone.
  // TOML: "TOML parse error at line {L}, column {C}", the framed line, the message.
  std::string text() const;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <class T>
using Read = std::expected<T, Refusal>;
using Status = std::expected<void, Refusal>;

inline std::unexpected<Refusal> refuse(std::string message) {
  return std::unexpected(Refusal{std::move(message), {}, {}, {}});
}

// Texts from outside keep this many characters in a refusal, then "…": a
// refused 25 MB value must not make a 25 MB sentence.
inline constexpr std::size_t kExcerptCharacters = 200;
inline constexpr std::string_view kEllipsis = "\u2026";

// `text`, cut to its first kExcerptCharacters characters followed by "…" when
// it is longer. A malformed byte counts as a character.
std::string excerpt(std::string_view text);

// A text given to the system, quoted for a message: between double quotes, `"`
// and `\` escaped, \t \r \n \0 for those four, other non-printable characters
// as \u{hex}; cut as `excerpt` cuts it, the "…" inside the quotes.
std::string quote_literal(std::string_view text);

// A text from outside shown as it stands: its first `characters` characters,
// non-printable ones and `\` escaped as `quote_literal` escapes them, then
// "…" when it was cut. So a backslash and an `n` that came from outside
// read `\\n`, never as the escape of a line feed.
std::string escape_text(std::string_view text, std::size_t characters);
// `escape_text` appended to `out`, for a line built around it.
void append_escaped_text(std::string& out, std::string_view text, std::size_t characters);

// Like `escape_text`, but `\` stands for itself: for a text whose parts from
// outside were escaped where it was written (a line of the log, a server's
// sentence), which escaping them again would double.
std::string escape_controls(std::string_view text, std::size_t characters);
void append_escaped_controls(std::string& out, std::string_view text, std::size_t characters);

// Words from outside (a system's or a peer's sentence) quoted in a line of
// bounded length, escaped as `escape_text` escapes them: whole when their
// escaped form takes at most `characters` characters; else cut at a
// `boundary`, never inside a word (an address with its port stays whole or
// goes), keeping the cause after the last ": " whole when it takes at most
// two thirds of the room, "…" standing where words were left out.
std::string quoted_words(std::string_view text, std::size_t characters, char boundary = ' ');

// A path from outside in a line of bounded length, escaped as `escape_text`
// escapes it: whole when it takes at most `characters` characters; else its
// first component and as many of its last as fit, "…" standing for those
// between ("/var/…/halvora/config.toml"); else the end of its last.
std::string path_excerpt(std::string_view path, std::size_t characters);

// What a reader met, as the first slot of the type and value templates.
namespace found {
inline std::string null() { return "null"; }
std::string boolean(bool b);
std::string unsigned_integer(std::uint64_t u);
std::string signed_integer(std::int64_t i);
std::string floating(double d);
std::string string(std::string_view s);
inline std::string sequence() { return "sequence"; }
inline std::string map() { return "map"; }
inline std::string unit_variant() { return "unit variant"; }
}  // namespace found

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string name_list(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// "struct X with 2 elements", "3 elements in sequence" and their singulars.
std::string with_elements(std::string_view expectation, std::size_t count);
std::string elements_in_sequence(std::size_t count);
// An array of `length` elements with more than the record it is read as.
std::string too_many_elements(std::size_t length);

}  // namespace codec
