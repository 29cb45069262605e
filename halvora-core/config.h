// What the server hands the core at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "halvora-core/records/action.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/turn_record.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-types/ids.h"
#include "halvora-types/reported.h"

namespace halvora {

// What a filament shortfall does to a start.
enum class PreflightMode { kRefuse, kWarn, kOff };

struct SpoolPolicy {
  PreflightMode preflight = PreflightMode::kRefuse;
  double buffer_percent = 10.0;  // of the filament a file needs
  double buffer_min_g = 5.0;
  // How long a start with loaded spools waits for the printer's analysis.
  std::uint64_t analysis_wait_seconds = 300;

  friend bool operator==(const SpoolPolicy&, const SpoolPolicy&) = default;
};

struct CoreConfig {
  // The safety envelope's parts; every other member takes its default, which
  // the server then replaces with its own settings where it has one.
  CoreConfig(std::string context_command, std::map<Adjustable, Range> bounds,
             ActionPermissions permissions, std::int64_t agent_min_interval_s);

  std::map<Adjustable, Range> bounds;
  ActionPermissions permissions;
  std::int64_t agent_min_interval_s = 0;
  SpoolPolicy spools;
  // The command that prints a print's context; "{print_id}" is its only placeholder.
  std::string context_command;
  std::optional<std::string> camera_snapshot_url;
  std::chrono::milliseconds expiry_interval{250};
  // How long after the agent's latest adjustment a detector-paused print is resumed.
  std::chrono::seconds detector_pause_wait{20};
  std::chrono::seconds observation_interval{120};
  // How long every read of the printer may fail before it is recorded as unread.
  std::chrono::seconds printer_unread_after{300};
  std::uint32_t recent_events = 20;  // how many of a print's newest events its context carries
  // What the turns may spend in a day; unset, nothing.
  SpendingBound spending;

  // The command with every "{print_id}" replaced by the print's id.
  std::string context_command_for(const PrintId& print_id) const;
};

}  // namespace halvora
