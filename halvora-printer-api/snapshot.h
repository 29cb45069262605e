// The printer and its current job at one instant. Written only, never read
// back; a reported figure that is not finite makes the whole snapshot unwritable.
//
// Members that may be absent carry `{}` initialisers, so designated
// initialisers may leave them out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "halvora-printer-api/file.h"
#include "halvora-printer-api/state.h"
#include "halvora-types/reported.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// One heater, in degrees Celsius; a figure the printer did not report is absent.
struct HeaterSnapshot {
  std::optional<Reported> actual_c{};
  std::optional<Reported> target_c{};
  std::optional<Reported> offset_c{};

  std::expected<codec::Node, WriteError> to_json() const;

  friend bool operator==(const HeaterSnapshot&, const HeaterSnapshot&) = default;
};

struct PrinterSnapshot {
  PrinterState connection = PrinterState::offline();
  // The printer's own words for it ("Pausing"), when it gave them: a printer
  // still pausing is `paused` above, and only these tell it is on its way.
  std::optional<std::string> state_text{};
  // Tool n at position n; a tool missing below the highest reported one is an
  // empty heater.
  std::vector<HeaterSnapshot> tools{};
  std::optional<HeaterSnapshot> bed{};
  std::optional<HeaterSnapshot> chamber{};
  std::optional<Reported> feedrate_factor{};  // a ratio: 1 is 100 percent
  std::optional<Reported> flowrate_factor{};  // a ratio
  std::optional<Reported> fan_percent{};
  Timestamp observed_at;  // stamped after the printer answered

  std::expected<codec::Node, WriteError> to_json() const;

  friend bool operator==(const PrinterSnapshot&, const PrinterSnapshot&) = default;
};

// The printer's current job; when it reports none, only `state` is set.
struct JobSnapshot {
  // As the printer names it; not necessarily a valid `FileName`.
  std::optional<std::string> file_name{};
  std::optional<std::string> file_origin{};  // "local" or "sdcard"
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> estimated_print_time_s{};
  std::optional<Reported> completion{};  // the fraction done, 0 to 1
  std::optional<std::int64_t> print_time_s{};
  std::optional<std::int64_t> print_time_left_s{};
  PrinterState state = PrinterState::offline();
  // The printer's own words for the job's state ("Resuming"), when it gave them.
  std::optional<std::string> state_text{};
  std::optional<std::string> error{};
  std::optional<std::int64_t> file_position_bytes{};
  // What the printer's analysis expects the job to use, per tool.
  std::vector<ToolFilament> filament{};

  std::expected<codec::Node, WriteError> to_json() const;

  friend bool operator==(const JobSnapshot&, const JobSnapshot&) = default;
};

}  // namespace halvora
