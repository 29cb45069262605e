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
  // Keeps a second reference to each access so a test can count the turns opened. The callback
  // captures its own shared_ptr, so the access is still alive whenever it is called.
  OpenedTurn open(const PrintId&) override {
    auto access = std::make_shared<FakeTurnAccess>(SocketAddress::v4({127, 0, 0, 1}, 8321));
    accesses.push_back(access);
    return OpenedTurn(access, [access] { access->revoke(); });
  }

  std::vector<std::shared_ptr<FakeTurnAccess>> accesses;
};

// Wires a real Supervisor and a real store to a TessarySupervisor whose tool is the FakeClaude
// script; printer, vision and clock are fakes. A test sets the script's answer, sends alerts
// through receive_event, runs the turn it gets back with run_supervision, and then compares the
// script's log, the ledger on disk and the store.
class CoreTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path assets = scratch.dir() / "assets";
    // state_dir is the scratch store's own directory, which is why the tests read the ledger from
    // scratch.dir(). The agent's PATH is the one from before the fake put its directory in front;
    // the script still finds `cat` and `env` there.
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
    // Installed before any alert arrives, so that each turn opened in a test goes through the
    // recording authority.
    supervisor->install_turn_authority(authority);
    printer->set_state(PrinterState::printing());
    // The same file name as in the alert's correlation, so that the alert and the running job
    // speak of one print.
    printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
  }
  void TearDown() override { test_support::let_go(supervisor); }

  // Stamped with the manual clock's present time, so alerts made after an advance carry a later
  // time. The raw post is empty unless a test fills it.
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

  // Members are destroyed in reverse order: the supervisor and the port go first, and the fake,
  // whose destructor restores PATH, goes last. Moving it down would take the script away while
  // they still exist.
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
  // The assessment travels as the structured output; "done" is only the result's text.
  fake.answer(test_support::claude_result("done", codec::to_value(answer.to_json())));

  auto received = supervisor->receive_event(alert());
  ASSERT_TRUE(received) << received.error().message();
  ASSERT_TRUE(received->turn);
  // Copied out before the turn is moved into run_supervision, as the ledger and the store are
  // asked for it afterwards.
  const PrintId print = received->turn->print.id;
  auto ran = supervisor->run_supervision(std::move(*received->turn));
  ASSERT_TRUE(ran) << ran.error().message();

  EXPECT_EQ(fake.calls(), 1);
  ASSERT_EQ(authority->accesses.size(), 1u);
  // The script saves its environment, so this shows that the credential reached the tool's
  // process. Calls are numbered from 1.
  EXPECT_EQ(fake.env(1)["HALVORA_CREDENTIAL"], "turn-credential-1");

  auto ledger = PrintLedger::read(scratch.dir(), print);
  ASSERT_TRUE(ledger) << ledger.error().message;
  ASSERT_EQ(ledger->sessions().size(), 1u);
  EXPECT_EQ(ledger->sessions()[0].session_name, "print-" + print.to_string());
  ASSERT_EQ(ledger->turns().size(), 1u);
  EXPECT_FALSE(ledger->turns()[0].failure);

  auto stored = scratch->session(print);
  // The first test is for a failed read, the second for a print without a session.
  ASSERT_TRUE(stored && *stored);
  // The point of the test: the name the core stored equals the one the port wrote to its ledger.
  EXPECT_EQ((*stored)->session_name, ledger->sessions()[0].session_name);
  EXPECT_EQ((*stored)->harness_identity, "claude-code");

  auto events = scratch->history(HistoryQuery{.print_id = print});
  ASSERT_TRUE(events);
  std::vector<std::string> kinds;
  for (const EventRecord& event : *events) kinds.push_back(event.body.kind.name());
  EXPECT_EQ(std::ranges::count(kinds, "agent_assessment"), 1) << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::ranges::count(kinds, "supervision_session_opened"), 1);
}

// Twenty alerts queue up while the print is claimed: the next turn is given
// the newest sixteen, the newest as its event, and is told that four older
// ones were left out; its prompt shows the first 4 KiB of each post's
// Base64, while the timeline keeps every alert and every post whole.
TEST_F(CoreTurn, TheNextTurnIsGivenTheNewestSixteenAlertsAndTheHeadOfEachPost) {
  const AgentAssessment answer{"The print looks fine.", Confidence::kHigh, true,
                               "Ran `halvora status`.", "Nothing needed doing.", false};
  // The answer stays in place until replaced, so it serves both turns of this test.
  fake.answer(test_support::claude_result("done", codec::to_value(answer.to_json())));
  // This alert claims the print. Its turn is held back while the twenty others arrive, which is
  // why none of them is given a turn of its own.
  auto received = supervisor->receive_event(alert());
  ASSERT_TRUE(received && received->turn);
  const PrintId print = received->turn->print.id;

  // 2 MiB, or 2097152 bytes. The values cycle through 0 to 250, a period that does not divide 4096
  // or any other power of two, so a piece cut from the wrong place is unlikely to match.
  std::vector<std::uint8_t> bytes(std::size_t{2} << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  const RawBytes post(bytes);
  const std::string text = post.to_string();
  std::vector<EventId> queued;
  for (int i = 0; i < 20; ++i) {
    clock->advance(1);
    NormalizedAlert later = alert();
    // The newest, and one of those that arrived while busy, are large posts.
    if (i == 10 || i == 19) later.raw = post;
    auto handed = supervisor->receive_event(later);
    ASSERT_TRUE(handed) << handed.error().message();
    EXPECT_FALSE(handed->turn);
    queued.push_back(handed->event.id);
  }
  // One call runs both turns: the one held back and then the one for the alerts that queued up,
  // hence two calls of the script.
  auto ran = supervisor->run_supervision(std::move(*received->turn));
  ASSERT_TRUE(ran) << ran.error().message();

  ASSERT_EQ(fake.calls(), 2);
  // Joins standard input and arguments, so the checks hold whichever way the prompt reaches the
  // tool.
  std::string prompt = fake.input(2);
  for (const std::string& arg : fake.args(2)) prompt += arg;
  // Of the twenty queued, 20 - 16 = 4 are left out, so indexes 0 to 3 must be missing and 4 to 19
  // present.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(prompt.find(queued[i].to_string()) != std::string::npos, i >= 4) << i;
  }
  EXPECT_NE(prompt.find("\"arrivals_left_out\": 4\n"), std::string::npos);
  // The closing quote right after 4096 characters proves the cut is exact; a longer head would not
  // match. These characters stand for the first 3072 bytes of the post.
  const std::string head = "\"raw\": \"" + text.substr(0, 4096) + "\",\n";
  // Counts how often a text occurs in the prompt.
  const auto shown = [&](std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = prompt.find(what); at != std::string::npos; at = prompt.find(what, at + 1)) ++n;
    return n;
  };
  // Two, because the large posts at 10 and 19 are both among the sixteen shown.
  EXPECT_EQ(shown(head), 2u);
  // The size given is that of the post's bytes, not of its Base64, which would be 2796204
  // characters.
  EXPECT_EQ(shown("\"raw_whole_bytes\": 2097152"), 2u);
  // The two heads take 8192 characters of these 65536, whereas a single whole post would exceed
  // the limit many times over.
  EXPECT_LT(prompt.size(), std::size_t{64} << 10);

  auto events = scratch->history(HistoryQuery{.print_id = print});
  ASSERT_TRUE(events);
  std::size_t alerts = 0;
  for (const EventRecord& event : *events) {
    if (event.body.kind.name() != "failure_alert") continue;
    ++alerts;
    // Leaving most of a post out of the prompt must not shorten what is stored.
    if (event.id == queued[19] || event.id == queued[10]) {
      ASSERT_TRUE(event.raw);
      EXPECT_EQ(event.raw->to_string(), text);
    }
  }
  // The alert that opened the first turn and the twenty queued ones, including the four the prompt
  // left out.
  EXPECT_EQ(alerts, 21u);
}

}  // namespace
}  // namespace halvora
