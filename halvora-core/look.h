// The agent's look at a print during its turn: what arrived while it waited,
// a fresh camera frame, and what the printer reports.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-types/event.h"

namespace halvora {

// Who looks. A turn's look takes the print's queued arrivals: they are
// delivered to that turn and start no later one. The operator's look only
// reads them, so the turn still gets them.
enum class Looker { kTurn, kOperator };

struct Look {
  EventRecord event;                // the "camera_look" event, with the frame as its image
  std::vector<EventRecord> arrived;  // in the order queued
  std::optional<ImageRef> frame;
  std::optional<std::filesystem::path> image_path;
  std::optional<PrinterSnapshot> printer;
  std::optional<JobSnapshot> job;
  bool detector_paused = false;  // noted, and the printer reports paused
  // The camera was asked for a frame and gave none: why, in its words.
  std::optional<std::string> camera_failure{};

  // Members in this order; empty and absent ones left out but `detector_paused`.
  std::expected<codec::Node, WriteError> to_json() const;
};

}  // namespace halvora
