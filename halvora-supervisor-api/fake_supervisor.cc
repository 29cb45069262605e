/*
 * Plays the supervising agent in memory: a turn takes a queued failure or gets a pass, runs the
 * agent hook, then updates the print's session and returns a scripted answer. Tests fill the
 * queues beforehand and read the recorded requests, passes and sessions afterwards. Each class
 * guards its changing state with its own mutex, and `run_turn` gives its lock up while it calls
 * the access and the hook.
 */
#include "halvora-supervisor-api/fake_supervisor.h"

#include <fmt/format.h>

namespace halvora {

void FakeTurnAccess::revoke() {
  std::lock_guard lock(mutex_);
  revoked_ = true;
}

std::vector<TurnSession> FakeTurnAccess::sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

std::expected<TurnPass, SupervisorError> FakeTurnAccess::issue(const TurnSession& session) {
  std::lock_guard lock(mutex_);
  if (revoked_) {
    return std::unexpected(SupervisorError{
        SupervisorError::Unavailable{"the turn this run belongs to has already returned"}});
  }
  sessions_.push_back(session);
  // The session is stored first, so numbering starts at 1. A refused call stores nothing and uses
  // up no number.
  return TurnPass::make(server_, fmt::format("turn-credential-{}", sessions_.size()));
}

void FakeSupervisor::answer_next(AgentAssessment assessment) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(assessment));
}

// Each operation has its own queue, so a failure meant for closing waits there however many turns
// run first.
void FakeSupervisor::fail_next(Operation operation, SupervisorError error) {
  std::lock_guard lock(mutex_);
  failures_[operation].push_back(std::move(error));
}

std::vector<TurnRequest> FakeSupervisor::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<TurnPass> FakeSupervisor::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}

std::optional<SupervisionSession> FakeSupervisor::session(const PrintId& print_id) const {
  std::lock_guard lock(mutex_);
  auto found = ledger_.find(print_id);
  if (found == ledger_.end()) return std::nullopt;
  return found->second;
}

// The caller must already hold `mutex_`, which is not recursive, so locking here would hang. A
// failure is removed as it is returned and hits one call only.
std::optional<SupervisorError> FakeSupervisor::take_failure(Operation operation) {
  auto queued = failures_.find(operation);
  if (queued == failures_.end() || queued->second.empty()) return std::nullopt;
  SupervisorError error = std::move(queued->second.front());
  queued->second.pop_front();
  return error;
}

// Also needs `mutex_` held. `run_turn` calls it last, so a turn that fails earlier leaves the
// scripted answer for the next one.
AgentAssessment FakeSupervisor::next_answer() {
  if (answers_.empty()) {
    return AgentAssessment{"The print looks fine.",
                           Confidence::kMedium,
                           true,
                           "Nothing.",
                           "Nothing needed doing.",
                           false};
  }
  AgentAssessment answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

SupervisorResult<TurnOutcome> FakeSupervisor::run_turn(TurnRequest request,
                                                       std::shared_ptr<TurnAccess> access) {
  const PrintId print_id = request.print_id;
  std::function<void(const TurnRequest&)> agent;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the failure check, which is why failed turns show up in `requests()`.
    requests_.push_back(request);
    if (auto failure = take_failure(Operation::kRunTurn)) return std::unexpected(*failure);
    agent = agent_;
  }
  // Asked outside the lock: the access belongs to the caller.
  auto session = TurnSession::make(fmt::format("halvora-{}", print_id.to_string()));
  if (!session) return std::unexpected(std::move(session.error()));
  auto pass = access->issue(*session);
  if (!pass) return std::unexpected(std::move(pass.error()));
  // Runs without the lock so that the hook can call back into this object, for example
  // `requests()`. The pass and the session change are not recorded yet, so `passes()` does not
  // show this turn's pass until the hook has returned.
  if (agent) agent(request);

  std::lock_guard lock(mutex_);
  passes_.push_back(std::move(*pass));
  const Timestamp now = clock_();
  auto found = ledger_.find(print_id);
  // Looked up after the hook has run, so a session the hook closed counts as closed. A closed or
  // absent one is replaced by a new session with both times set to now.
  const bool continued = found != ledger_.end() && found->second.is_open();
  if (!continued) {
    ledger_.insert_or_assign(print_id, SupervisionSession{print_id, session->name(),
                                                          std::string(kHarnessIdentity), now, now});
  }
  SupervisionSession& recorded = ledger_.at(print_id);
  recorded.last_turn_at = now;
  return TurnOutcome{recorded, next_answer(), continued, spent_};
}

void FakeSupervisor::spend_each_turn(TurnSpend spent) {
  std::lock_guard lock(mutex_);
  spent_ = std::move(spent);
}

TurnTool FakeSupervisor::turn_tool() const { return {.tool = std::string(kHarnessIdentity)}; }

void FakeSupervisor::while_turns_run(std::function<void(const TurnRequest&)> agent) {
  std::lock_guard lock(mutex_);
  agent_ = std::move(agent);
}

SupervisorResult<void> FakeSupervisor::close_session(PrintId print_id, std::string reason) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Operation::kCloseSession)) return std::unexpected(*failure);
  auto found = ledger_.find(print_id);
  // Closing an unknown or already closed session succeeds and changes nothing, so the first close
  // time and reason stay.
  if (found == ledger_.end() || !found->second.is_open()) return {};
  found->second.closed_at = clock_();
  found->second.close_reason = std::move(reason);
  return {};
}

}  // namespace halvora
