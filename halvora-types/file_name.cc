/*
 * Refuses or admits a text as a single path-free name. The refusal test runs first and its result
 * decides everything else: construction either wraps the text or returns it with the refusal, and
 * reading from a codec source goes through the same construction. The schema states the same
 * limits as patterns, so a rule changed in the tests must be changed there too.
 */
#include "halvora-types/file_name.h"

#include <fmt/format.h>

#include "codec/refusal.h"

namespace halvora {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view reason_text(FileNameRefusal refusal) {
  switch (refusal) {
    case FileNameRefusal::kEmpty: return "it is empty";
    case FileNameRefusal::kNulByte: return "it contains a NUL byte";
    case FileNameRefusal::kLeadingSeparator: return "it begins with a path separator";
    case FileNameRefusal::kSeparator: return "it contains a path separator";
    case FileNameRefusal::kDotSegment: return "it carries a `.` or `..` segment";
    case FileNameRefusal::kDrivePrefix: return "it carries a drive prefix";
  }
  return {};
}

// Order decides the reason given: "C:/a" is refused for its separator, not its drive prefix. The
// empty test must stay first, since front() needs a character.
std::optional<FileNameRefusal> refusal_for(std::string_view text) {
  if (text.empty()) return FileNameRefusal::kEmpty;
  if (text.find('\0') != std::string_view::npos) return FileNameRefusal::kNulByte;
  if (is_separator(text.front())) return FileNameRefusal::kLeadingSeparator;
  if (text.find_first_of("/\\") != std::string_view::npos) return FileNameRefusal::kSeparator;
  // With separators refused above, the only segment is the whole text.
  if (text == "." || text == "..") return FileNameRefusal::kDotSegment;
  // Only the start counts, so "c:" is refused while "1:part" and "part:C:" pass. The size test
  // guards text[1].
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    return FileNameRefusal::kDrivePrefix;
  }
  return std::nullopt;
}

std::string FileNameError::message() const {
  return fmt::format("{} is no file name: {}", codec::quote_literal(text), reason_text(refusal));
}

std::expected<FileName, FileNameError> FileName::make(std::string text) {
  if (auto refusal = refusal_for(text)) {
    // The refusal is a plain enum value, so moving the text into the error leaves it valid.
    return std::unexpected(FileNameError{std::move(text), *refusal});
  }
  return FileName(std::move(text));
}

codec::Read<FileName> FileName::read(codec::Source& source) {
  return source.parsed([](std::string text) { return make(std::move(text)); });
}

// The pattern holds a real NUL, so it is built with an explicit length of 10; without that it
// would end at the NUL.
codec::Value FileName::schema(codec::SchemaBuilder&) {
  // One or more characters, none of which is `/`, `\` or NUL.
  static const std::string& kPattern = *new std::string("^[^/\\\\\0]+$", 10);
  return codec::Value::object({
      {"description",
       "A file name a printer's own file API can be asked for: no path separator, no NUL byte, "
       "no `.` or `..` segment, no drive prefix, and not empty."},
      {"minLength", 1},
      {"not", codec::Value::object({{"pattern", "^([.]{1,2}$|[A-Za-z]:)"}})},
      {"pattern", kPattern},
      {"title", "FileName"},
      {"type", "string"},
  });
}

}  // namespace halvora
