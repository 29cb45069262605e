// The core's turn loop over this port, with the real store and a stand-in
// agent tool: what the core records of a turn and what the ledger keeps
// agree.
#include <algorithm>

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-tessary/fake_agent_testing.h"
#include "halvora-tessary/supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// Hands out one turn access per turn, as the server's credentials do.
class Authority : public TurnAuthority {
 public:
  OpenedTurn open(const PrintId&) override {
    auto access = std::make_shared<FakeTurnAccess>(SocketAddress::v4({127, 0, 0, 1}, 8321));
    accesses.push_back(access);
    return OpenedTurn(access, [access] { access->revoke(); });
  }

  std::vector<std::shared_ptr<FakeTurnAccess>> accesses;
};

class CoreTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path assets = scratch.dir() / "assets";
    SupervisorConfig settings{
        .state_dir = scratch.dir(),
        .skill_path = dirs.file("skill/SKILL.md", "Watch the print.\n"),
        .prompt_template_path = dirs.file("turn-prompt.md", builtin_turn_prompt()),
        .assessment_schema_path = dirs.file("assessment-schema.json", assessment_schema_document()),
        .harness = *HarnessIdentity::make("claude-code"),
        .working_dir = dirs.root() / "skill",
        .environment = {*EnvAssignment::make("PATH=" + fake.old_path())},
        .agent_commands = {*AgentCommand::make("halvora status")},
        .turn_timeout_s = 60,
    };
    auto opened = TessarySupervisor::open(std::move(settings));
    ASSERT_TRUE(opened) << opened.error().message();
    port = *opened;

    CoreConfig config("halvora context --print-id {print_id}", {{Adjustable::feedrate(), {0.5, 1.5}}},
                      test_support::everyone_everything(), 0);
    config.expiry_interval = std::chrono::hours(1);
    supervisor = Supervisor::create(std::move(config), printer, scratch.stores(), vision, port, clock);
    supervisor->install_turn_authority(authority);
    printer->set_state(PrinterState::printing());
    printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
  }
  void TearDown() override { test_support::let_go(supervisor); }

  NormalizedAlert alert() const {
    return NormalizedAlert{
        .source = "obico",
        .body = EventBody{*EventKind::from_str("failure_alert"), codec::to_value(codec::Node::object())},
        .raw = RawBytes(),
        .image = std::nullopt,
        .correlation = Correlation{.file_name = "benchy.gcode",
                                   .started_at = std::nullopt,
                                   .ended_at = std::nullopt,
                                   .provider_print_id = 41},
        .detection = std::nullopt,
        .received_at = clock->now(),
        .filament_change = false};
  }

  test_support::FakeClaude fake;
  tessary::TempDir dirs;
  ScratchStore scratch;
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(*Timestamp::from_str("2026-03-01T10:00:00Z"));
  std::shared_ptr<Authority> authority = std::make_shared<Authority>();
  std::shared_ptr<TessarySupervisor> port;
  std::shared_ptr<Supervisor> supervisor;
};

TEST_F(CoreTurn, AnAlertGivesOneTurnWhoseSessionTheStoreAndTheLedgerBothHold) {
  const AgentAssessment answer{"The print looks fine.", Confidence::kHigh, true,
                               "Ran `halvora status`.", "Nothing needed doing.", false};
  fake.answer(test_support::claude_result("done", codec::to_value(answer.to_json())));

  auto received = supervisor->receive_event(alert());
  ASSERT_TRUE(received) << received.error().message();
  ASSERT_TRUE(received->turn);
  const PrintId print = received->turn->print.id;
  auto ran = supervisor->run_supervision(std::move(*received->turn));
  ASSERT_TRUE(ran) << ran.error().message();

  EXPECT_EQ(fake.calls(), 1);
  ASSERT_EQ(authority->accesses.size(), 1u);
  EXPECT_EQ(fake.env(1)["HALVORA_CREDENTIAL"], "turn-credential-1");

  auto ledger = PrintLedger::read(scratch.dir(), print);
  ASSERT_TRUE(ledger) << ledger.error().message;
  ASSERT_EQ(ledger->sessions().size(), 1u);
  EXPECT_EQ(ledger->sessions()[0].session_name, "print-" + print.to_string());
  ASSERT_EQ(ledger->turns().size(), 1u);
  EXPECT_FALSE(ledger->turns()[0].failure);

  auto stored = scratch->session(print);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->session_name, ledger->sessions()[0].session_name);
  EXPECT_EQ((*stored)->harness_identity, "claude-code");

  auto events = scratch->history(HistoryQuery{.print_id = print});
  ASSERT_TRUE(events);
  std::vector<std::string> kinds;
  for (const EventRecord& event : *events) kinds.push_back(event.body.kind.name());
  EXPECT_EQ(std::ranges::count(kinds, "agent_assessment"), 1) << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::ranges::count(kinds, "supervision_session_opened"), 1);
}

}  // namespace
}  // namespace halvora
