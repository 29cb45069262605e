// The seam between the core, which decides when a supervision turn runs and
// records what it produced, and the adapter that runs the turn through an
// agent tool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "halvora-supervisor-api/access.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-supervisor-api/session.h"
#include "halvora-supervisor-api/spend.h"
#include "halvora-types/event.h"
#include "halvora-types/ids.h"

namespace halvora {

// The situation when a turn began, as the agent's prompt shows it.
struct TurnSituation {
  // The printer's state under its plain JSON name, when the core read the
  // printer and the state has one.
  std::optional<std::string> printer_state{};
  // Both absent when the turn's triggering arrival carries no detection.
  std::optional<bool> detector_warned{};
  std::optional<bool> detector_paused_the_print{};
  // This print's events that arrived while it was claimed, in arrival order,
  // each outside post cut to what a prompt shows; and how many older ones
  // the print's queue left out, which only the timeline holds.
  std::vector<EventRecord> arrived_while_busy{};
  std::size_t arrivals_left_out = 0;

  // Every member written, an absent one as null: the agent sees what is unknown.
  codec::Node to_json() const;
  std::string to_pretty() const { return codec::pretty(to_json()); }

  friend bool operator==(const TurnSituation&, const TurnSituation&) = default;
};

// Everything one turn is given; the adapter renders it into the prompt.
struct TurnRequest {
  PrintId print_id;
  EventRecord event;  // the event that triggered the turn
  TurnSituation situation;
  // On the server's host; absent when the event came with no image.
  std::optional<std::filesystem::path> image_path{};
  // The full command line that prints what the supervisor knows of the print.
  std::string context_command;
};

struct TurnOutcome {
  // As recorded after the turn: its `last_turn_at` is the turn's time.
  SupervisionSession session;
  AgentAssessment assessment;  // already checked
  // False when a new conversation was begun under the session's name.
  bool continued = false;
  // What the tool reported of the run.
  TurnSpend spent{};

  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

template <class T>
using SupervisorResult = std::expected<T, SupervisorError>;

// Shared between threads: turns on different prints run at once, and a
// session may be closed on one print while a turn runs on another. The core
// never runs two turns on one print at a time.
class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;

  // Runs one turn; the adapter asks `access` for the turn's pass once it knows
  // the session's name, and may ask again when it starts over afresh.
  virtual SupervisorResult<TurnOutcome> run_turn(TurnRequest request,
                                                 std::shared_ptr<TurnAccess> access) = 0;
  virtual SupervisorResult<void> close_session(PrintId print_id, std::string reason) = 0;
  // The tool the turns run on, for their records; an adapter that cannot
  // tell gives an empty name.
  virtual TurnTool turn_tool() const { return {}; }
  // Why no turn can start at all (a setting the server lacks), in a
  // sentence; none when turns start.
  virtual std::optional<std::string> refusal() const { return std::nullopt; }
};

}  // namespace halvora
