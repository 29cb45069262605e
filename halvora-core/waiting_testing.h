// What the tests and the benchmark of a print that waits for a person share:
// an authority that issues each turn's agent a pass, and the agent's
// escalation.
#pragma once

#include <memory>

#include "halvora-core/turn_access.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-supervisor-api/fake_supervisor.h"

namespace halvora::test_support {

// Issues each turn's agent a pass, as the server's authority does.
class PassingAuthority : public TurnAuthority {
 public:
  OpenedTurn open(const PrintId&) override {
    auto access = std::make_shared<FakeTurnAccess>();
    return OpenedTurn(access, [access] { access->revoke(); });
  }
};

// An assessment that asks for a person and would not let the print carry on.
inline AgentAssessment escalation() {
  return AgentAssessment{.summary = "loose strands beside the part",
                         .confidence = Confidence::kHigh,
                         .should_continue = false,
                         .did = "paused it",
                         .why = "spaghetti",
                         .escalating = true};
}

}  // namespace halvora::test_support
