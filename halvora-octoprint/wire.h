// OctoPrint's printer and job documents, read into the printer port's
// snapshots. What the printer reports is carried over as read: implausible
// figures are flagged, unreadable heater entries left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-types/timestamp.h"

namespace halvora::octoprint {

// Tool entries numbered this high or higher are passed over: the tools list
// runs densely from tool 0, and no printer has that many tools.
inline constexpr std::uint64_t kToolLimit = 256;

struct StatePayload {
  std::optional<std::string> text;
  // Free-named flags; only those holding the literal `true` count.
  std::map<std::string, bool, std::less<>> flags;
};

struct PrinterPayload {
  std::optional<StatePayload> state;
  // Heater entries, kept unread until the snapshot: an unreadable one is
  // left out rather than refusing the document.
  codec::Value::Object temperature;

  static codec::Read<PrinterPayload> read(codec::Source& source);

  PrinterSnapshot snapshot(Timestamp observed_at) &&;
};

// One heater entry: an object or an array of actual, target and offset.
std::optional<HeaterSnapshot> heater_of(const codec::Value* entry);

struct FileBody {
  std::optional<std::string> name;
  std::optional<std::string> origin;
  std::optional<std::int64_t> size;
};

struct JobBody {
  std::optional<FileBody> file;
  std::optional<double> estimated_print_time;
  std::optional<codec::Value::Object> filament;
};

struct ProgressBody {
  std::optional<double> completion;  // percent
  std::optional<std::int64_t> filepos;
  std::optional<std::int64_t> print_time;
  std::optional<std::int64_t> print_time_left;
};

struct JobPayload {
  std::optional<JobBody> job;
  std::optional<ProgressBody> progress;
  std::optional<std::string> state;
  std::optional<std::string> error;

  static codec::Read<JobPayload> read(codec::Source& source);

  JobSnapshot snapshot() &&;
};

// The state a job document's state text names, compared exactly.
PrinterState job_state_of(std::string_view text);

}  // namespace halvora::octoprint
