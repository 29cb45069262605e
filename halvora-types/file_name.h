// Printer file names: a single name the printer's file interface can be asked
// for, never a path, so a name that could reach another directory or drive is
// refused before it goes anywhere.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"

namespace halvora {

// In the order they are tested.
enum class FileNameRefusal {
  kEmpty,
  kNulByte,
  kLeadingSeparator,
  kSeparator,
  kDotSegment,
  kDrivePrefix
};

// "it is empty", "it contains a NUL byte", ...
std::string_view reason_text(FileNameRefusal refusal);

// The first refusal that applies, or none when `text` is a file name.
std::optional<FileNameRefusal> refusal_for(std::string_view text);

struct FileNameError {
  std::string text;
  FileNameRefusal refusal;

  // "{quoted text} is no file name: {reason}"
  std::string message() const;

  friend bool operator==(const FileNameError&, const FileNameError&) = default;
};

class FileName {
 public:
  static constexpr std::string_view kSchemaName = "FileName";

  // Holds `text` exactly as given: nothing is trimmed, folded or repaired.
  static std::expected<FileName, FileNameError> make(std::string text);

  const std::string& text() const { return text_; }

  codec::Node to_json() const { return codec::Node(text_); }
  static codec::Read<FileName> read(codec::Source& source);
  static codec::Value schema(codec::SchemaBuilder& builder);

  friend auto operator<=>(const FileName&, const FileName&) = default;

 private:
  explicit FileName(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace halvora
