// What the printer knows of one file: its facts and the filament its G-code
// feeds per tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "halvora-types/file_name.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// Filament of one tool.
struct ToolFilament {
  std::int64_t tool = 0;  // 0 is the first tool
  double length_mm = 0;
  std::optional<double> volume_cm3{};

  // Written only, never read back.
  codec::Node to_json() const;

  friend bool operator==(const ToolFilament&, const ToolFilament&) = default;
};

// The file's last print, known only when the printer reports both its time
// and its result.
struct LastPrint {
  Timestamp at;
  bool succeeded = false;

  friend bool operator==(const LastPrint&, const LastPrint&) = default;
};

// Built by the printer adapter and read by the core; it has no JSON form.
// The adapter refuses a file whose size or tallies are negative.
struct FileFacts {
  FileName name;
  std::string origin;  // "local" or "sdcard"
  std::optional<std::int64_t> size_bytes{};
  // The printer's analysis; absent until the printer has analysed the file.
  std::optional<std::vector<ToolFilament>> filament{};
  std::int64_t successes = 0;
  std::int64_t failures = 0;
  std::optional<LastPrint> last_print{};

  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

}  // namespace halvora
