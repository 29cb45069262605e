// An in-memory supervising agent and turn access for tests. Each turn runs in
// its print's session, asks the turn's access for a pass as the adapter does,
// and answers with the next scripted assessment; tests read what the turns
// were given and may make any operation fail.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "halvora-supervisor-api/port.h"

namespace halvora {

// Issues passes, numbered credentials for one server, until it is revoked, as
// the server's access for one turn does.
class FakeTurnAccess : public TurnAccess {
 public:
  explicit FakeTurnAccess(std::optional<SocketAddress> server = std::nullopt)
      : server_(std::move(server)) {}

  // From now on every issue is refused.
  void revoke();
  // The sessions passes were issued for, in order.
  std::vector<TurnSession> sessions() const;

  std::expected<TurnPass, SupervisorError> issue(const TurnSession& session) override;

 private:
  mutable std::mutex mutex_;
  std::optional<SocketAddress> server_;
  bool revoked_ = false;
  std::vector<TurnSession> sessions_;
};

class FakeSupervisor : public SupervisorPort {
 public:
  enum class Operation { kRunTurn, kCloseSession };
  using Clock = std::function<Timestamp()>;

  static constexpr std::string_view kHarnessIdentity = "fake-agent";

  explicit FakeSupervisor(Clock clock = &Timestamp::now) : clock_(std::move(clock)) {}

  // The answers of the next turns, in order; a turn with none scripted
  // answers that the print may carry on.
  void answer_next(AgentAssessment assessment);
  // The next call of `operation` fails with `error` instead of acting.
  void fail_next(Operation operation, SupervisorError error);
  // What each answered turn reports it spent, from now on.
  void spend_each_turn(TurnSpend spent);
  // What the agent does during each turn once it has its pass, as a real
  // agent calls back into the server while its turn runs.
  void while_turns_run(std::function<void(const TurnRequest&)> agent);

  // Every turn asked, failed ones included.
  std::vector<TurnRequest> requests() const;
  // The passes the turns were issued, in order.
  std::vector<TurnPass> passes() const;
  // The print's session in the ledger, open or closed.
  std::optional<SupervisionSession> session(const PrintId& print_id) const;

  SupervisorResult<TurnOutcome> run_turn(TurnRequest request,
                                         std::shared_ptr<TurnAccess> access) override;
  SupervisorResult<void> close_session(PrintId print_id, std::string reason) override;
  // The fake agent's name, and no model.
  TurnTool turn_tool() const override;

 private:
  // Under the lock: the call's queued failure, if any.
  std::optional<SupervisorError> take_failure(Operation operation);
  AgentAssessment next_answer();

  Clock clock_;
  mutable std::mutex mutex_;
  std::function<void(const TurnRequest&)> agent_;
  std::deque<AgentAssessment> answers_;
  std::map<Operation, std::deque<SupervisorError>> failures_;
  std::vector<TurnRequest> requests_;
  std::vector<TurnPass> passes_;
  std::map<PrintId, SupervisionSession> ledger_;
  TurnSpend spent_;
};

}  // namespace halvora
