// What the supervisor remembers of a print the failure detector paused, so
// that the agent's adjustments of the paused print can be followed by a
// resume once they have had time to take hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"
#include "halvora-vision-api/alert.h"

namespace halvora {

struct DetectorPause {
  struct Adjusted {
    std::string first_reason;
    std::vector<std::string> later_reasons;  // in the order carried out
    Timestamp resume_at;  // the detector-pause wait after the latest adjustment

    // The first reason, then the later ones.
    std::vector<std::string_view> reasons() const;

    friend bool operator==(const Adjusted&, const Adjusted&) = default;
  };

  std::optional<Adjusted> adjusted;
  Detection detector_verdict;  // of the latest alert that reported the pause
  EventId event_id;            // of the event that recorded that alert

  friend bool operator==(const DetectorPause&, const DetectorPause&) = default;
};

}  // namespace halvora
