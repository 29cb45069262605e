// How much filament each tool has fed by the time the printer has read a
// G-code file up to a byte position, worked out from the file as it streams.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-printer-api/file.h"

namespace halvora::octoprint {

// Per-tool E positions and net extrusion of a G-code program.
class Extrusion {
 public:
  // One line, without its line feed.
  void line(std::string_view text);

  std::int64_t tool() const { return tool_; }
  // Net length fed per tool (retractions subtract), by ascending tool.
  const std::map<std::int64_t, double>& totals() const { return totals_; }

 private:
  struct Word {
    char letter;
    std::string text;
  };

  void move(std::string_view e_text);
  // G92: sets the current tool's E position, from the words after G92.
  void reset(const std::vector<Word>& words, std::size_t first);
  bool relative() const { return relative_extrusion_ || relative_moves_; }

  std::int64_t tool_ = 0;
  std::map<std::int64_t, double> positions_;
  std::map<std::int64_t, double> totals_;
  bool relative_extrusion_ = false;  // M83 / M82
  bool relative_moves_ = false;      // G91 / G90
  std::vector<Word> words_;          // reused from line to line
};

// Splits streamed bytes into lines and interprets those whose line feed lies
// within the first `position` bytes; the line the position cuts is dropped.
class ExtrudedTo {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  // A position of 0 reads nothing.
  explicit ExtrudedTo(std::uint64_t position) : remaining_(position) {}

  // The next piece of the file; true once no more bytes are needed.
  bool take(std::string_view piece);
  // The file ended without a stop: its last line, without a line feed, counts.
  void end();

  // One entry per tool that extruded, by ascending tool, without volume.
  std::vector<ToolFilament> fed() const;

 private:
  void clear_line() {
    line_.clear();
    overlong_ = false;
    finishing_ = false;
  }

  std::string line_;
  Extrusion extrusion_;
  std::uint64_t remaining_;
  bool overlong_ = false;   // the line has passed kMaxLine bytes and is ignored
  bool finishing_ = false;  // the position fell at the end of a piece, inside a line
};

}  // namespace halvora::octoprint
