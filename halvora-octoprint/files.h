// OctoPrint's file documents: one file's entry and the recursive listing,
// read into the file facts the printer port reports.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-printer-api/file.h"
#include "halvora-types/file_name.h"

namespace halvora::octoprint {

// Per-tool filament of an analysis, from its free-named members: "tool" and a
// 32-bit number, a usable length, a volume only when usable. Never fails;
// what it cannot use it leaves out. By ascending tool, stably.
std::vector<ToolFilament> filament_of(const codec::Value::Object& filament);

// Where OctoPrint says a file can be downloaded.
struct DownloadLink {
  // A path to request from the configured endpoint; otherwise a link this
  // port does not follow, kept as given.
  bool local = false;
  std::string text;

  // The path of an absolute link is local, whatever host it names: the file
  // is only ever fetched from the configured server.
  static DownloadLink from(std::string text);

  friend bool operator==(const DownloadLink&, const DownloadLink&) = default;
};

enum class Origin { kLocal, kSdcard };

struct LastPrintPayload {
  std::optional<double> date;  // seconds since the Unix epoch
  std::optional<bool> success;
};

struct PrintsPayload {
  std::optional<std::int64_t> success;
  std::optional<std::int64_t> failure;
  std::optional<LastPrintPayload> last;
};

struct FilePayload {
  FileName name;
  Origin origin = Origin::kLocal;
  bool folder = false;
  std::optional<std::int64_t> size;
  // Present when the analysis names a filament object.
  std::optional<codec::Value::Object> filament;
  std::optional<PrintsPayload> prints;
  std::optional<DownloadLink> download;
  std::vector<FilePayload> children;

  static codec::Read<FilePayload> read(codec::Source& source);

  // The facts of a file entry, or why they cannot be given.
  std::expected<FileFacts, std::string> facts() &&;
};

struct ListingPayload {
  std::vector<FilePayload> files;

  static codec::Read<ListingPayload> read(codec::Source& source);

  // The facts of every file at the root that carries print tallies, by origin
  // then name; the first refusal of a file's facts ends the walk. A file in
  // a folder is left out: its facts and download would be asked for at the
  // root, where another file of its name may lie.
  std::expected<std::vector<FileFacts>, std::string> printed() &&;
};

}  // namespace halvora::octoprint
