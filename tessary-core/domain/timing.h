// When each tool call of a run started and finished, and where the run's time
// went, replayed from the arrival instants of its standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/report.h"

namespace tessary {

// Where a run's time went, as one timing pass saw it.
struct TimingSummary {
  std::optional<std::uint64_t> model_ms;  // only with a provider turn start
  bool provider_turn_seen = false;
  std::uint64_t tool_ms = 0;
  std::optional<std::uint64_t> time_to_first_token_ms;
  bool complete = false;  // the provider's markers account for the whole run
  std::optional<std::uint64_t> observed_tool_ms;  // tool_ms, once some call started

  friend bool operator==(const TimingSummary&, const TimingSummary&) = default;
};

namespace events {

// An instant of the run: milliseconds since its start, and the time text.
using Mark = std::pair<std::uint64_t, std::string>;

// What the output said about one call id.
struct Boundary {
  std::string id = {};
  std::optional<Mark> started = std::nullopt;
  std::optional<Mark> finished = std::nullopt;
  std::optional<ToolCallStatus> status = std::nullopt;

  friend bool operator==(const Boundary&, const Boundary&) = default;
};

// The boundaries of a run in order of first mention, found by id.
class Boundaries {
 public:
  // The boundary of `id`, created empty when there is none yet.
  Boundary& boundary(std::string_view id);
  const Boundary* find(std::string_view id) const;
  const std::vector<Boundary>& all() const { return list_; }

 private:
  std::vector<Boundary> list_;
  std::unordered_map<std::string, std::size_t> by_id_;
};

// The outcome a Codex tool item reports about itself, if any.
std::optional<ToolCallStatus> codex_tool_status(const codec::Value& item);

// True when `value` marks the end of a provider turn for `kind`.
bool is_provider_finish(const codec::Value& value, NativeTrace kind);

// Sets the timing fields of the tool-call events from the observations of
// `text` and returns the run's summary. `observed_only` marks the events'
// timing as taken from arrival instants alone.
TimingSummary apply_timing(std::vector<ActionEvent>& events, std::string_view text,
                           std::span<const OutputObservation> observations, Status status,
                           std::optional<std::uint64_t> duration_ms, NativeTrace kind,
                           bool observed_only);

}  // namespace events
}  // namespace tessary
