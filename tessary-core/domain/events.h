// One tool call seen in an agent tool's output. How calls are found and
// timed belongs to the output readers; this is the record they fill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/json.h"

namespace tessary {

enum class ToolCallStatus { kCompleted, kFailed, kTimeout, kInterrupted };

enum class TimingSource { kProviderMeasured, kStdoutObserved };

struct ActionEvent {
  std::string kind = {};
  std::optional<std::string> name = std::nullopt;
  std::optional<codec::Value> input = std::nullopt;
  std::optional<std::string> output = std::nullopt;
  std::uint64_t index = 0;
  std::optional<std::string> tool_call_id = std::nullopt;
  std::optional<std::string> started_at = std::nullopt;
  std::optional<std::string> finished_at = std::nullopt;
  std::optional<std::uint64_t> duration_ms = std::nullopt;
  std::optional<ToolCallStatus> status = std::nullopt;
  std::optional<TimingSource> timing_source = std::nullopt;

  friend bool operator==(const ActionEvent&, const ActionEvent&) = default;
};

}  // namespace tessary
