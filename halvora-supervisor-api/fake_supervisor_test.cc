/*
 * Checks the fake supervisor mostly through the `SupervisorPort` pointer, as code that uses the
 * port would call it, and looks at the recorded state through the concrete pointer. The fixture's
 * clock moves on by one second at each reading, so times can be compared strictly without waiting.
 * Building a request reads that same clock, and so do a successful turn and the closing of an open
 * session.
 */
#include "halvora-supervisor-api/fake_supervisor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace halvora {
namespace {

using Op = FakeSupervisor::Operation;

// The smallest payload the tests need for an event body: a kind and an empty object.
struct PausedPayload {
  static constexpr std::string_view kKind = "print_paused";

  codec::Node to_json() const { return codec::Node::object(); }
};

class FakeSupervisorTest : public ::testing::Test {
 protected:
  // Each call mints a new event id and uses up one clock reading, so two requests are never equal
  // in time even though they name the same print.
  TurnRequest request() const {
    return TurnRequest{
        .print_id = print_,
        .event = EventRecord{.id = EventId::mint(),
                             .print_id = print_,
                             .source = "system",
                             .received_at = clock_(),
                             .image = std::nullopt,
                             .body = *EventBody::of(PausedPayload{}),
                             .raw = std::nullopt},
        .situation = TurnSituation{},
        .image_path = std::nullopt,
        .context_command = "halvora print-context --print-id " + print_.to_string(),
    };
  }

  // Each reading of the clock is one second after the last.
  FakeSupervisor::Clock clock_ = [seconds = std::make_shared<std::int64_t>(1'700'000'000)] {
    // The counter sits behind a shared pointer, so the copy of the clock given to the fake
    // advances the same count as the fixture's own. The increment comes after the value is taken:
    // the first reading is 1'700'000'000.
    return *Timestamp::from_unix_seconds((*seconds)++);
  };
  const PrintId print_ = *PrintId::from_str("01890a5d-ac96-774b-bcce-b302099a8057");
  // Members are initialised in declaration order, so `clock_` must stand above this one, and this
  // one above `port_`.
  std::shared_ptr<FakeSupervisor> fake_ = std::make_shared<FakeSupervisor>(clock_);
  // What the core holds.
  std::shared_ptr<SupervisorPort> port_ = fake_;
  std::shared_ptr<FakeTurnAccess> access_ =
      std::make_shared<FakeTurnAccess>(SocketAddress::v4({127, 0, 0, 1}, 8080));
};

TEST_F(FakeSupervisorTest, AnswersOneCallOfEveryOperation) {
  const AgentAssessment answer{"Spaghetti.", Confidence::kHigh, false,
                               "Paused.",    "It failed.",      true};
  fake_->answer_next(answer);

  auto outcome = port_->run_turn(request(), access_);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->assessment, answer);
  EXPECT_FALSE(outcome->continued);
  EXPECT_EQ(outcome->session.print_id, print_);
  EXPECT_EQ(outcome->session.session_name, "halvora-" + print_.to_string());
  EXPECT_EQ(outcome->session.harness_identity, FakeSupervisor::kHarnessIdentity);
  EXPECT_TRUE(outcome->session.is_open());

  ASSERT_EQ(fake_->passes().size(), 1u);
  // The pass carries the server address the access was built with, written as a URL, and the
  // credential numbered for the first issue.
  EXPECT_EQ(fake_->passes()[0].environment(), (std::vector<std::pair<std::string, std::string>>{
                                                  {"HALVORA_SERVER", "http://127.0.0.1:8080"},
                                                  {"HALVORA_CREDENTIAL", "turn-credential-1"}}));
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].print_id, print_);

  ASSERT_TRUE(port_->close_session(print_, "the print completed").has_value());
  auto closed = fake_->session(print_);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->is_open());
  EXPECT_EQ(closed->close_reason, "the print completed");
}

// With the clock starting at second 0, the first request reads 0 and its turn 1, the second
// request 2 and its turn 3, the close 4, the third request 5 and its turn 6. So the second session
// still has creation time 1 with last turn 3, and the third is created at 6, later than 3.
TEST_F(FakeSupervisorTest, ContinuesAnOpenSessionAndBeginsAfreshAfterClosing) {
  auto first = port_->run_turn(request(), access_);
  auto second = port_->run_turn(request(), access_);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_FALSE(first->continued);
  EXPECT_TRUE(second->continued);
  EXPECT_EQ(second->session.created_at, first->session.created_at);
  EXPECT_GT(second->session.last_turn_at, first->session.last_turn_at);

  ASSERT_TRUE(port_->close_session(print_, "closed out").has_value());
  auto third = port_->run_turn(request(), access_);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->continued);
  EXPECT_TRUE(third->session.is_open());
  EXPECT_GT(third->session.created_at, second->session.last_turn_at);
}

TEST_F(FakeSupervisorTest, FailsAsAsked) {
  fake_->fail_next(Op::kRunTurn, SupervisorError{SupervisorError::TooLong{}});
  fake_->fail_next(Op::kCloseSession, SupervisorError{SupervisorError::Unavailable{"gone"}});

  EXPECT_EQ(port_->run_turn(request(), access_).error(),
            SupervisorError{SupervisorError::TooLong{}});
  EXPECT_TRUE(fake_->passes().empty());
  EXPECT_EQ(port_->close_session(print_, "closed out").error().message(),
            "the harness is unavailable: gone");
  // The failed turn was recorded and the failed close was not, since only turns go into
  // `requests()`.
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(FakeSupervisorTest, ARevokedAccessKeepsTheTurnFromRunning) {
  access_->revoke();
  auto outcome = port_->run_turn(request(), access_);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(),
            "the harness is unavailable: the turn this run belongs to has already returned");
  // A refused pass ends the turn before the ledger is touched, so no session is left behind.
  EXPECT_FALSE(fake_->session(print_).has_value());
}

}  // namespace
}  // namespace halvora
