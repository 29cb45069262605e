// The supervisor port over the agent harness: one supervision turn starts the
// configured agent tool through `tessary::run_supervised`, in a named session
// that belongs to the print, and reads the agent's answer back as an
// assessment; a session the tool cannot go on with is closed and the turn
// runs once more in the print's next one. The print's ledger remembers the
// sessions and the turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-supervisor-api/port.h"
#include "halvora-tessary/config.h"
#include "halvora-tessary/ledger.h"
#include "halvora-tessary/prompt.h"
#include "tessary-core/io/run.h"

namespace halvora {

// What a caller may watch of the turns' runs; all absent unless attached.
struct TurnSeam {
  // Shown each run request before its run starts.
  std::function<void(const tessary::RunRequest&)> on_request = nullptr;
  // Handed to the harness library as it is.
  std::shared_ptr<tessary::ProcessSupervisor> processes = nullptr;
  // Shown each outcome of a run the library completed without an error.
  std::function<void(const tessary::RunOutcome&)> on_outcome = nullptr;
};

// What a turn keeps of a run's outcome once it has been checked.
struct TurnReport {
  tessary::RunResult result;
  tessary::SessionReport session;
  std::string asked_session;

  // The run answered once, about the session asked for, from the configured
  // tool; anything else is `Unavailable` with the reason. The result is
  // taken over, not copied: its output may be as large as the tool's cap.
  static SupervisorResult<TurnReport> of(tessary::RunOutcome outcome,
                                         std::string_view asked_session,
                                         const HarnessIdentity& configured);
};

// What the run's result tells of the model, the tool's session and the usage.
TurnSpend spend_of(const tessary::RunResult& result);

// Cuts an agent's answer after `limit` characters, then " …"; a malformed
// byte counts as one character.
std::string cut_answer(std::string_view text, std::size_t limit = 2000);

// The names of the server's variables a turn's tool inherits, each a name
// or, ending in `*`, the start of names: the locale (`LANG`, `LC_*`, `TZ`),
// `PATH`, `HOME`, those the tool's sign-in reads and those the configuration
// passes. The turn's own assignments (its credential, the server's address,
// the sign-in directory) come on top; every other variable of the server's
// stays out of the turn.
std::vector<std::string> turn_inherited_environment(std::string_view tool,
                                                    const std::vector<std::string>& passed);

// Bytes kept of each of a turn's output streams: far beyond any answer, and
// small enough that an agent writing without end leaves a host of 1 GB its
// memory. Past it the turn is ended.
inline constexpr std::uint64_t kTurnOutputCap = std::uint64_t{16} << 20;

// Why a turn the server's stop ended has no answer.
inline constexpr std::string_view kServerStopped =
    "the server stopped during this turn, so its agent and everything the agent started were "
    "ended before it answered";

// Why a turn the server ended in, by a crash or a kill, has no answer.
inline constexpr std::string_view kServerEnded =
    "the server ended during this turn, and its agent with it, before the agent answered";

// The turns a server ended in, closed at the next start.
struct InterruptedTurn {
  PrintId print_id;
  EventId event_id;  // the event the turn was taken for
  Timestamp began_at;
};
struct InterruptedTurns {
  std::vector<InterruptedTurn> closed;
  // Ledgers that could not be read or written, each in a sentence.
  std::vector<std::string> problems;
};

class TessarySupervisor final : public SupervisorPort {
 public:
  // Reads the skill and the prompt template once; what changes in them later
  // takes effect at the next start.
  static SupervisorResult<std::shared_ptr<TessarySupervisor>> open(SupervisorConfig config);
  static SupervisorResult<std::shared_ptr<TessarySupervisor>> observed(SupervisorConfig config,
                                                                      TurnSeam seam);

  // The turn's prompt for the request, in the session named.
  SupervisorResult<std::string> prompt_for(const TurnRequest& request,
                                           std::string_view session_name) const;

  // Blocks the calling thread for the whole run.
  SupervisorResult<TurnOutcome> run_turn(TurnRequest request,
                                         std::shared_ptr<TurnAccess> access) override;
  SupervisorResult<void> close_session(PrintId print_id, std::string reason) override;
  TurnTool turn_tool() const override;
  std::optional<std::string> refusal() const override { return config_.refusal; }

  // Ends the runs under way, and each later one before its agent starts:
  // every agent's process group is terminated, and the turn fails with
  // `kServerStopped`. For the server's stop; there is no undoing it.
  void stop_turns() { stopped_->store(true); }
  // For the start, before any turn runs: each turn a ledger holds as under
  // way, which the last server ended in, is recorded there as failed with
  // `kServerEnded`.
  InterruptedTurns close_interrupted_turns() const;

  const SupervisorConfig& config() const { return config_; }
  const std::string& skill_prose() const { return prose_; }
  const PromptTemplate& prompt_template() const { return template_; }

  // The run request of a turn, as `run_turn` builds it; `image` is the
  // turn's picture and `inputs` the directory its launch makes the tool's
  // input files in, both of which its sandbox shows, as it does `entries`,
  // held open until the turn ends.
  tessary::RunRequest run_request(std::string_view session_name, std::string prompt,
                                  const TurnPass& pass,
                                  const std::optional<std::filesystem::path>& image = std::nullopt,
                                  const std::optional<std::filesystem::path>& inputs = std::nullopt,
                                  const HeldEntries& entries = HeldEntries{}) const;

  TessarySupervisor(SupervisorConfig config, std::string prose, PromptTemplate prompt,
                    TurnSeam seam)
      : config_(std::move(config)),
        prose_(std::move(prose)),
        template_(std::move(prompt)),
        seam_(std::move(seam)) {}

 private:
  struct Driven;
  Driven drive(const PrintId& print_id, std::string_view session_name, std::string prompt,
               TurnAccess& access,
               const std::optional<std::filesystem::path>& image) const;
  // Records the checked run's session and turn, and reads its assessment.
  // A turn its control groups ended is recorded with that as its failure.
  SupervisorResult<TurnOutcome> record(PrintLedger& ledger, const TurnReport& report,
                                       const std::optional<std::string>& out_of_bounds) const;

  SupervisorConfig config_;
  std::string prose_;
  PromptTemplate template_;
  TurnSeam seam_;
  // Every run's cancel flag.
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace halvora
