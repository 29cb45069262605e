// Streamed and controlled candidates of a run: each tool-call event goes to
// the history and to the caller's observer as its line arrives, and a
// controlled candidate's live turn is bound to the run's control handle.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessary-core/io/control.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/run.h"
#include "tessary-core/io/run_modes.h"

namespace tessary {

// Runs one job plan with its output streamed; answers its result and the
// numbers of the events already in the history.
StreamedOne stream_one_harness(const Plan& plan, const Job& job, std::string_view identity,
                               const std::optional<HistoryWriter>& history,
                               const std::optional<HistoryId>& run_id,
                               const ControlledTurn* turn, const EventObserver& observer,
                               const JobControls& controls);

// What a controlled run binds each candidate's turn with.
struct ControlledRun {
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::pair<std::string, std::string>> session;  // harness, its session id
  std::shared_ptr<ControlHandle> handle;
  PermissionMode mode = PermissionMode::kDefault;

  // Binds the backend of `mechanism` for the candidate `selector`.
  void bind(ControlMechanism mechanism, const HarnessSpec& spec, std::string_view selector,
            std::string_view prompt) const;
};

// One plan's turn against its tool's own HTTP server (mechanism
// opencode-http or crush-http), the run's control handle bound to it for the
// turn. Never fails: a server that cannot be brought up is the result's error.
// A cancel of the run interrupts the turn; once cancelled, no turn starts.
RunResult http_controlled_result(const ControlledRun& controlled, ControlMechanism mechanism,
                                 const Plan& plan, const Job& job, std::string_view selector,
                                 const Environment& env, const JobControls& controls);

// Each plan's turn in order; plans that are already results pass through.
std::vector<RunResult> run_http_controlled(const ControlledRun& controlled,
                                           ControlMechanism mechanism, std::vector<Plan> plans,
                                           std::span<const Job> jobs,
                                           std::span<const std::string> selectors,
                                           const Environment& env, const JobControls& controls);

// Whether turns of this mechanism run on the tool's own HTTP server.
bool drives_over_http(ControlMechanism mechanism);

// Takes a dialogue's session id and answer into the result. A dialogue that
// produced no answer leaves no final text (its protocol lines are no
// answer), and one the tool refused before any turn makes the result a
// failure with the tool's own message.
void apply_dialogue_signals(RunResult& result, const ControlHandle& handle);

}  // namespace tessary
