#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-core/stored_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-core/waiting_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-types/log_testing.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

constexpr std::string_view kCamera = "http://cam.local/snapshot";

TurnSpend costing(double cost) {
  return TurnSpend{.usage = TurnUsage{.input_tokens = 900, .output_tokens = 100, .cost_usd = cost}};
}

// A supervisor over the real store, whose agent pauses the print and
// escalates on every turn unless a test says otherwise.
class Waits : public ::testing::Test {
 public:
  void SetUp() override {
    printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
    printer->set_state(PrinterState::printing());
    vision->add_image(*WebAddress::make(std::string(kCamera)),
                      FetchedImage{{0xff, 0xd8, 0xff}, "image/jpeg"});
    build();
  }
  void TearDown() override { test_support::let_go(supervisor); }

  void build(SpendingBound spending = {}) {
    if (supervisor) test_support::let_go(supervisor);
    // The feed rate alone may be adjusted: a request carried out.
    CoreConfig config("halvora context --print-id {print_id}", {{Adjustable::feedrate(), {0.5, 1.5}}},
                      test_support::everyone_everything(), 0);
    config.expiry_interval = std::chrono::hours(1);
    config.camera_snapshot_url = std::string(kCamera);
    config.spending = spending;
    agent = std::make_shared<FakeSupervisor>([this] { return clock->now(); });
    agent->while_turns_run([this](const TurnRequest& request) {
      if (!pauses) return;
      (void)supervisor->request_action(request.print_id,
                                       PrintAction::Pause{"strands", Actor::Agent{"s"}});
      if (after_pause) after_pause();
    });
    supervisor = Supervisor::create(std::move(config), printer, real.stores(), vision, agent, clock);
    supervisor->install_turn_authority(std::make_shared<test_support::PassingAuthority>());
  }

  // Answers every coming turn with `assessment`.
  void answer(const AgentAssessment& assessment, int turns = 8) {
    for (int i = 0; i < turns; ++i) agent->answer_next(assessment);
  }

  NormalizedAlert alert() {
    return NormalizedAlert{
        .source = "obico",
        .body = EventBody{*EventKind::from_str("obico_failure_alert"),
                          codec::to_value(codec::Node::object())},
        .raw = RawBytes(),
        .image = std::nullopt,
        .correlation = Correlation{.file_name = "benchy.gcode"},
        .detection = std::nullopt,
        .received_at = clock->now(),
        .filament_change = false};
  }

  // Records an alert and runs the turns it claims; its event.
  EventRecord alert_turn() {
    auto received = supervisor->receive_event(alert());
    EXPECT_TRUE(received) << received.error().message();
    if (received->turn) {
      print = received->turn->print.id;
      EXPECT_TRUE(supervisor->run_supervision(std::move(*received->turn)));
    }
    return received->event;
  }

  // One pass of the periodic observation, running the turns it claims; how many.
  std::size_t look() {
    clock->advance(2);
    auto observed = supervisor->observe_active_prints();
    EXPECT_TRUE(observed) << observed.error().message();
    for (auto& turn : observed->turns) EXPECT_TRUE(supervisor->run_supervision(std::move(turn)));
    return observed->turns.size();
  }

  std::vector<EventRecord> of_kind(std::string_view kind, std::optional<PrintId> of = {}) {
    std::vector<EventRecord> found;
    if (!of) {
      auto all = real->timeline(TimelineQuery{.kinds = {*EventKind::from_str(kind)}});
      EXPECT_TRUE(all);
      for (auto it = all->rbegin(); it != all->rend(); ++it) found.push_back(*it);
      return found;
    }
    for (const EventRecord& event : real.events(*of)) {
      if (event.body.kind.name() == kind) found.push_back(event);
    }
    return found;
  }

  std::string member(const EventRecord& event, std::string_view name) {
    const codec::Value* found = event.body.payload.find(name);
    if (!found) return "";
    return found->is_string() ? std::string(found->as_string()) : codec::compact(*found);
  }

  // Brings the print into a wait; the assessment's event.
  EventRecord wait() {
    answer(test_support::escalation(), 1);
    alert_turn();
    auto assessed = of_kind("agent_assessment", print);
    EXPECT_EQ(assessed.size(), 1u) << testing::PrintToString(real.kinds_of(print));
    EXPECT_EQ(of_kind("print_waiting", print).size(), 1u);
    return assessed.back();
  }

  test_support::StoredBundle real;
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-03-01T10:00:00Z"));
  std::shared_ptr<FakeSupervisor> agent;
  std::shared_ptr<Supervisor> supervisor;
  bool pauses = true;
  // What the printer does once the agent's pause is carried out.
  std::function<void()> after_pause;
  PrintId print;
};

// The escalation on a paused print is the last turn: each look after it is
// recorded with its picture and starts none; the wait is what the print's
// records and its context say.
TEST_F(Waits, AfterAnEscalationOnAPausedPrintLooksAreRecordedWithTheirPictureAndStartNoTurn) {
  const EventRecord assessed = wait();
  const EventRecord waiting = of_kind("print_waiting", print).at(0);
  const PrintWaitingPayload expected{.since = assessed.received_at,
                                     .assessment_event_id = assessed.id,
                                     .summary = "loose strands beside the part",
                                     .confidence = Confidence::kHigh};
  EXPECT_EQ(PrintWaitingPayload::from_value(waiting.body.payload), expected);

  log::CapturedLog log;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(look(), 0u);
  EXPECT_EQ(agent->requests().size(), 1u);
  const auto looks = of_kind("periodic_observation", print);
  ASSERT_EQ(looks.size(), 5u);
  for (const EventRecord& observed : looks) EXPECT_TRUE(observed.image) << "each look keeps its picture";
  EXPECT_EQ(of_kind("print_waiting", print).size(), 1u);
  EXPECT_TRUE(of_kind("port_failure", print).empty());
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();

  EXPECT_EQ(supervisor->waiting_for_person(print), expected);
  auto context = supervisor->context(print);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->waiting_for_person, expected);
  auto written = context->to_json();
  ASSERT_TRUE(written);
  const codec::Value document = codec::to_value(*written);
  const codec::Value* carried = document.find("print")->find("waiting_for_person");
  ASSERT_TRUE(carried);
  EXPECT_EQ(PrintWaitingPayload::from_value(*carried), expected);
}

// Read from the timeline, a wait outlasts the server that recorded it.
TEST_F(Waits, AWaitOutlastsARestart) {
  wait();
  build();
  EXPECT_TRUE(supervisor->waiting_for_person(print));
  EXPECT_EQ(look(), 0u);
  EXPECT_EQ(agent->requests().size(), 0u);
}

// An escalation while the print carries on changes nothing, nor does an
// answer that lets it carry on.
TEST_F(Waits, AnEscalationOnAPrintThatCarriesOnLeavesItsLooksAlone) {
  pauses = false;
  answer(test_support::escalation());
  alert_turn();
  EXPECT_TRUE(of_kind("print_waiting", print).empty());
  EXPECT_EQ(look(), 1u);
  EXPECT_EQ(agent->requests().size(), 2u);
  EXPECT_FALSE(supervisor->waiting_for_person(print));
}

struct EndCase {
  std::string name;
  // Ends the wait; whether a turn started with it.
  std::function<bool(Waits&)> answer;
  std::string ended;  // the end's payload, its `since` and `waited_s` left out
  bool turn_after = true;  // whether a look after it starts a turn
};

class WaitEnds : public Waits, public ::testing::WithParamInterface<EndCase> {};

// Each answer ends the wait once, saying what ended it; looks then start
// turns again, and an agent's own action is no answer.
TEST_P(WaitEnds, OnceWithItsCause) {
  const EndCase& c = GetParam();
  wait();
  clock->advance(60);
  EXPECT_EQ(look(), 0u);
  // The agent's own request, in a turn's name, ends nothing.
  ASSERT_TRUE(supervisor->request_action(
      print, PrintAction::SetFanPercent{50, std::nullopt, "cool", Actor::Agent{"s"}}));
  EXPECT_TRUE(of_kind("print_wait_ended", print).empty());

  answer(AgentAssessment{.summary = "fine",
                         .confidence = Confidence::kMedium,
                         .should_continue = true,
                         .did = "looked",
                         .why = "all well",
                         .escalating = false});
  pauses = false;
  const bool turned = c.answer(*this);
  const auto ended = of_kind("print_wait_ended", print);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(member(ended[0], "since"), "2026-03-01T10:00:00Z");
  EXPECT_GE(std::stoll(member(ended[0], "waited_s")), 62);
  codec::Node rest = codec::Node::object();
  for (const auto& m : ended[0].body.payload.as_object()) {
    if (m.name() != "since" && m.name() != "waited_s") rest.add(std::string(m.name()), codec::Node(m.value()));
  }
  std::string expected = c.ended;
  if (auto pos = expected.find("<alert>"); pos != std::string::npos) {
    expected.replace(pos, 7, of_kind("obico_failure_alert", print).back().id.to_string());
  }
  EXPECT_EQ(codec::compact(codec::to_value(rest)), expected);
  EXPECT_FALSE(supervisor->waiting_for_person(print));
  if (!turned && c.turn_after) {
    EXPECT_EQ(look(), 1u) << "the next look has its turn";
  }
  EXPECT_EQ(of_kind("print_wait_ended", print).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitEnds,
    ::testing::Values(
        EndCase{"resume",
                [](Waits& t) {
                  EXPECT_TRUE(t.supervisor->request_action(
                      t.print, PrintAction::Resume{"looked", Actor::Operator{}}));
                  return false;
                },
                R"({"cause":"operator","request":"resume"})"},
        EndCase{"cancel",
                [](Waits& t) {
                  EXPECT_TRUE(t.supervisor->request_action(
                      t.print, PrintAction::Cancel{"stop it", Actor::Operator{}}));
                  return true;
                },
                R"({"cause":"operator","request":"cancel"})", false},
        EndCase{"failure_alert",
                [](Waits& t) {
                  const std::size_t before = t.agent->requests().size();
                  t.alert_turn();
                  EXPECT_EQ(t.agent->requests().size(), before + 1) << "the alert has its turn at once";
                  return true;
                },
                R"({"alert_event_id":"<alert>","cause":"failure_alert"})"},
        EndCase{"resumed_at_the_printer",
                [](Waits& t) {
                  t.printer->set_state(PrinterState::printing());
                  const std::size_t before = t.agent->requests().size();
                  EXPECT_EQ(t.look(), 1u) << "the look that finds it resumed has its turn";
                  EXPECT_EQ(t.agent->requests().size(), before + 1);
                  return true;
                },
                R"({"cause":"printer","job_state":"printing","reason":"the printer reports the job printing"})"},
        EndCase{"ended_at_the_printer",
                [](Waits& t) {
                  t.printer->set_job(JobSnapshot{.state = PrinterState::operational()});
                  t.printer->set_state(PrinterState::operational());
                  EXPECT_EQ(t.look(), 0u);
                  return true;
                },
                R"({"cause":"printer","job_state":"operational","reason":"the printer reports the job operational"})",
                false}),
    [](const auto& info) { return info.param.name; });

struct UnreportedCase {
  std::string name;
  // What the printer does once the agent's pause is carried out.
  std::function<void(Waits&)> after_pause;
  // What it does before the next look: a pause that completes, or not.
  std::function<void(Waits&)> then;
  // The wait's end at that look, by its `reason`; none when it still waits.
  std::optional<std::string> ended;
  std::size_t turns = 1;  // that the look starts, when it ends the wait
};

class UnreportedPause : public Waits, public ::testing::WithParamInterface<UnreportedCase> {};

// A printer reports a pause only once its buffered moves and pause script
// are done: the agent's carried-out pause starts the wait whatever the job
// reads when the assessment comes. The looks that find it paused keep the
// wait; a pause that never completes ends it with the printer as its cause
// and words for what happened, and that look has its turn.
TEST_P(UnreportedPause, StartsTheWaitAtTheAssessment) {
  const UnreportedCase& c = GetParam();
  after_pause = [&] { c.after_pause(*this); };
  const EventRecord assessed = wait();
  EXPECT_EQ(member(of_kind("print_waiting", print).at(0), "assessment_event_id"),
            assessed.id.to_string());
  after_pause = nullptr;
  answer(test_support::escalation());
  c.then(*this);
  EXPECT_EQ(look(), c.ended ? c.turns : 0u);
  const auto ended = of_kind("print_wait_ended", print);
  if (!c.ended) {
    EXPECT_EQ(look(), 0u);
    EXPECT_TRUE(ended.empty());
    EXPECT_EQ(agent->requests().size(), 1u);
    return;
  }
  ASSERT_EQ(ended.size(), 1u) << testing::PrintToString(real.kinds_of(print));
  EXPECT_EQ(member(ended[0], "cause"), "printer");
  EXPECT_EQ(member(ended[0], "reason"), *c.ended);
}

void still_printing(Waits& t) { t.printer->set_state(PrinterState::printing()); }
void unread(Waits& t) {
  t.printer->fail_next(FakePrinter::Operation::kJob,
                       PrinterError{PrinterError::Unreachable{"timed out"}});
}
void completes(Waits& t) { t.printer->set_state(PrinterState::paused()); }

INSTANTIATE_TEST_SUITE_P(
    Waits, UnreportedPause,
    ::testing::Values(
        UnreportedCase{"printing_then_paused", still_printing, completes, std::nullopt},
        UnreportedCase{"unread_then_paused", unread, completes, std::nullopt},
        UnreportedCase{"printing_on", still_printing, [](Waits&) {},
                       "the pause never completed: the printer went on printing"},
        UnreportedCase{"unread_then_printing_on", unread, still_printing,
                       "the pause never completed: the printer went on printing"},
        UnreportedCase{"printing_then_error", still_printing,
                       [](Waits& t) {
                         t.printer->set_job(
                             JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::error()});
                         t.printer->set_state(PrinterState::error());
                       },
                       "the pause never completed: the printer reports the job error", 0},
        UnreportedCase{"printing_then_paused_and_printing_again", still_printing,
                       [](Waits& t) {
                         completes(t);
                         EXPECT_EQ(t.look(), 0u);
                         still_printing(t);
                       },
                       "the printer reports the job printing"}),
    [](const auto& info) { return info.param.name; });

// The agent's pause refused leaves nothing to wait on while the print goes on.
TEST_F(Waits, AnEscalationWhoseAgentsPauseWasRefusedOnAPrintingPrintStartsNoWait) {
  printer->fail_next(FakePrinter::Operation::kPause,
                     PrinterError{PrinterError::InvalidState{"Printer is not printing"}});
  answer(test_support::escalation(), 1);
  alert_turn();
  EXPECT_TRUE(of_kind("print_waiting", print).empty());
}

// A pause the agent undid in the same turn leaves nothing to wait on.
TEST_F(Waits, AnEscalationAfterTheAgentsPauseAndResumeStartsNoWait) {
  after_pause = [this] {
    EXPECT_TRUE(supervisor->request_action(print, PrintAction::Resume{"false alarm", Actor::Agent{"s"}}));
  };
  answer(test_support::escalation(), 1);
  alert_turn();
  ASSERT_EQ(std::ranges::count(printer->calls(), FakePrinter::Operation::kResume), 1);
  EXPECT_TRUE(of_kind("print_waiting", print).empty());
}

struct MissedCase {
  std::string name;
  AgentAssessment assessment;
  // What happens between the assessment and the look that finds the print paused.
  std::function<void(Waits&)> between;
  bool waits = true;
};

class MissedWait : public Waits, public ::testing::WithParamInterface<MissedCase> {};

// A look that finds the print paused after an escalation no person has
// answered records the wait, with that assessment, and starts no turn; an
// acknowledgement of the alert is no answer.
TEST_P(MissedWait, BegunByTheLookThatFindsThePrintPaused) {
  const MissedCase& c = GetParam();
  pauses = false;
  answer(c.assessment, 1);
  alert_turn();
  ASSERT_TRUE(of_kind("print_waiting", print).empty()) << "the print went on printing";
  const EventRecord assessed = of_kind("agent_assessment", print).back();
  c.between(*this);
  printer->set_state(PrinterState::paused());
  answer(test_support::escalation());

  EXPECT_EQ(look(), c.waits ? 0u : 1u);
  const auto waiting = of_kind("print_waiting", print);
  if (!c.waits) {
    EXPECT_TRUE(waiting.empty() || member(waiting[0], "assessment_event_id") != assessed.id.to_string());
    return;
  }
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(member(waiting[0], "assessment_event_id"), assessed.id.to_string());
  EXPECT_EQ(member(waiting[0], "since"), assessed.received_at.to_string());
  EXPECT_EQ(look(), 0u);
  EXPECT_EQ(agent->requests().size(), 1u);
  EXPECT_EQ(of_kind("print_waiting", print).size(), 1u);
}

AgentAssessment all_well() {
  return AgentAssessment{.summary = "fine",
                         .confidence = Confidence::kMedium,
                         .should_continue = true,
                         .did = "looked",
                         .why = "all well",
                         .escalating = false};
}

INSTANTIATE_TEST_SUITE_P(
    Waits, MissedWait,
    ::testing::Values(
        MissedCase{"unanswered", test_support::escalation(), [](Waits&) {}},
        MissedCase{"acknowledged",
                   test_support::escalation(),
                   [](Waits& t) {
                     const EventId alert = t.of_kind("obico_failure_alert", t.print).back().id;
                     EXPECT_TRUE(t.supervisor->request_action(
                         t.print, PrintAction::AcknowledgeFailure{
                                      alert, AcknowledgementDisposition::kContinue, "seen",
                                      Actor::Operator{}}));
                   }},
        MissedCase{"agent_adjusted",
                   test_support::escalation(),
                   [](Waits& t) {
                     EXPECT_TRUE(t.supervisor->request_action(
                         t.print, PrintAction::SetFeedrateFactor{0.9, std::nullopt, "slower",
                                                             Actor::Agent{"s"}}));
                   }},
        MissedCase{"answered_by_a_person",
                   test_support::escalation(),
                   [](Waits& t) {
                     ASSERT_TRUE(t.supervisor->request_action(
                         t.print, PrintAction::Pause{"let me see", Actor::Operator{}}));
                     t.printer->set_state(PrinterState::paused());
                     auto resumed = t.supervisor->request_action(
                         t.print, PrintAction::Resume{"all well", Actor::Operator{}});
                     ASSERT_TRUE(resumed);
                     EXPECT_TRUE(resumed->execution.carried_out());
                   },
                   false},
        // Only a resume or a cancel answers: a person's pause or adjustment
        // leaves the escalation unanswered.
        MissedCase{"paused_by_a_person",
                   test_support::escalation(),
                   [](Waits& t) {
                     auto paused = t.supervisor->request_action(
                         t.print, PrintAction::Pause{"let me see", Actor::Operator{}});
                     ASSERT_TRUE(paused);
                     EXPECT_TRUE(paused->execution.carried_out());
                   }},
        MissedCase{"adjusted_by_a_person",
                   test_support::escalation(),
                   [](Waits& t) {
                     auto adjusted = t.supervisor->request_action(
                         t.print, PrintAction::SetFeedrateFactor{0.9, std::nullopt, "slower",
                                                             Actor::Operator{}});
                     ASSERT_TRUE(adjusted);
                     EXPECT_TRUE(adjusted->execution.carried_out());
                   }},
        MissedCase{"looked_at_by_a_person",
                   test_support::escalation(),
                   [](Waits& t) {
                     EXPECT_TRUE(t.supervisor->take_look(t.print, {}, 0s, Looker::kOperator));
                   }},
        // A person's request that did not reach the printer left it as it was.
        MissedCase{"a_persons_request_refused_by_the_policy",
                   test_support::escalation(),
                   [](Waits& t) {
                     EXPECT_TRUE(t.supervisor->request_action(
                         t.print, PrintAction::Resume{"go on", Actor::Operator{}}));
                   }},
        MissedCase{"a_persons_request_refused_by_the_printer",
                   test_support::escalation(),
                   [](Waits& t) {
                     t.printer->fail_next(FakePrinter::Operation::kSetFeedrateFactor,
                                          PrinterError{PrinterError::InvalidState{"busy"}});
                     EXPECT_TRUE(t.supervisor->request_action(
                         t.print, PrintAction::SetFeedrateFactor{0.9, std::nullopt, "slower",
                                                             Actor::Operator{}}));
                   }},
        MissedCase{"not_escalated", all_well(), [](Waits&) {}, false}),
    [](const auto& info) { return info.param.name; });

// An acknowledgement of the alert reaches no printer and answers nothing the
// print waits for: whatever its disposition, the wait and its looks go on.
TEST_F(Waits, AnAcknowledgementAloneKeepsTheWait) {
  wait();
  const EventId alert = of_kind("obico_failure_alert", print).back().id;
  for (const AcknowledgementDisposition disposition :
       {AcknowledgementDisposition::kContinue, AcknowledgementDisposition::kWatch,
        AcknowledgementDisposition::kStop}) {
    SCOPED_TRACE(std::string(name(disposition)));
    // The printer's commands: reads and file look-ups left out.
    const auto commands = [&] {
      using Op = FakePrinter::Operation;
      return std::ranges::count_if(printer->calls(), [](Op op) {
        return op != Op::kSnapshot && op != Op::kJob && op != Op::kFileFacts &&
               op != Op::kPrintedFiles && op != Op::kExtrudedTo;
      });
    };
    const auto sent = commands();
    auto outcome = supervisor->request_action(
        print, PrintAction::AcknowledgeFailure{alert, disposition, "seen", Actor::Operator{}});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(outcome->record.decision.is_accepted());
    EXPECT_EQ(commands(), sent) << "nothing was sent to the printer";
    EXPECT_EQ(look(), 0u);
  }
  EXPECT_TRUE(of_kind("print_wait_ended", print).empty());
  EXPECT_TRUE(supervisor->waiting_for_person(print));
  EXPECT_EQ(agent->requests().size(), 1u);
}

struct EndedCase {
  std::string name;
  // Ends the print, the operator's cancel first when `cancelled`; then gives
  // the alert the acknowledgement names.
  bool cancelled = true;
  std::function<EventId(Waits&, const EventId& its_alert)> alert;
  bool accepted = true;
};

void PrintTo(const EndedCase& c, std::ostream* out) { *out << c.name; }

class AcknowledgedAfterTheEnd : public Waits, public ::testing::WithParamInterface<EndedCase> {};

// An acknowledgement asks nothing of the printer: naming an alert of this
// print that came while it was open, it is recorded however the print ended
// since (a cancel that took no time, or the printer on its own), and says
// so. Any other alert, and every other action, finds no print to act on.
TEST_P(AcknowledgedAfterTheEnd, IsRecordedForItsOwnAlertAlone) {
  const EndedCase& c = GetParam();
  wait();
  const EventId its_alert = of_kind("obico_failure_alert", print).back().id;
  if (c.cancelled) {
    auto cancelled = supervisor->request_action(print, PrintAction::Cancel{"spaghetti", Actor::Operator{}});
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    ASSERT_TRUE(cancelled->execution.carried_out());
  }
  clock->advance(1);
  printer->set_job(JobSnapshot{.state = PrinterState::operational()});
  printer->set_state(PrinterState::operational());
  const EventId named = c.alert(*this, its_alert);

  auto acknowledged = supervisor->request_action(
      print, PrintAction::AcknowledgeFailure{named, AcknowledgementDisposition::kStop, "spaghetti",
                                             Actor::Operator{}});
  ASSERT_TRUE(acknowledged) << acknowledged.error().message();
  const auto ended = real->print(print);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->ended_at) << "the request found the print over at the printer";
  if (!c.accepted) {
    ASSERT_TRUE(acknowledged->record.decision.rejection);
    EXPECT_EQ(rejection_detail(*acknowledged->record.decision.rejection),
              "there is no active print to act on");
    EXPECT_FALSE(acknowledged->print_ended);
    return;
  }
  EXPECT_TRUE(acknowledged->record.decision.is_accepted());
  EXPECT_TRUE(acknowledged->execution.carried_out());
  ASSERT_TRUE(acknowledged->print_ended);
  EXPECT_NE(acknowledged->print_ended->find("had already ended at the printer"), std::string::npos)
      << *acknowledged->print_ended;
  EXPECT_TRUE(of_kind("action_rejected", print).empty());
  EXPECT_EQ(of_kind("action_executed", print).back().body.payload.find("action_id")->as_string(),
            acknowledged->record.id.to_string());

  // Nothing else is asked of an ended print.
  for (const PrintAction& other :
       {PrintAction(PrintAction::Cancel{"again", Actor::Operator{}}),
        PrintAction(PrintAction::Resume{"go on", Actor::Operator{}}),
        PrintAction(PrintAction::Pause{"hold", Actor::Operator{}}),
        PrintAction(PrintAction::SetFeedrateFactor{0.9, std::nullopt, "slower", Actor::Operator{}})}) {
    SCOPED_TRACE(std::string(name(other.kind())));
    auto refused = supervisor->request_action(print, other);
    ASSERT_TRUE(refused) << refused.error().message();
    ASSERT_TRUE(refused->record.decision.rejection);
    EXPECT_EQ(rejection_detail(*refused->record.decision.rejection),
              "there is no active print to act on");
  }
}

// An alert as the store records it, at the clock's reading.
EventDraft alert_draft(Waits& t, std::optional<PrintId> of) {
  return EventDraft{
      .source = "obico",
      .body = EventBody{*EventKind::from_str("obico_failure_alert"), codec::to_value(codec::Node::object())},
      .raw = RawBytes(),
      .received_at = t.clock->now(),
      .print_id = std::move(of)};
}

// An alert recorded straight into the store.
EventId stored_alert(Waits& t, std::optional<PrintId> of) {
  auto appended = t.real->append_event(alert_draft(t, std::move(of)));
  EXPECT_TRUE(appended) << appended.error().message();
  return appended->id;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AcknowledgedAfterTheEnd,
    ::testing::Values(
        EndedCase{"its_alert_after_a_cancel_that_took_no_time", true,
                  [](Waits&, const EventId& its) { return its; }},
        EndedCase{"its_alert_after_the_printer_ended_it", false,
                  [](Waits&, const EventId& its) { return its; }},
        // Read page by page: more alerts came after it than one page holds.
        EndedCase{"its_first_alert_of_many", true,
                  [](Waits& t, const EventId& its) {
                    std::vector<EventDraft> later(kLargestPageSize, alert_draft(t, t.print));
                    EXPECT_TRUE(t.real->append_events(later));
                    return its;
                  }},
        EndedCase{"an_alert_of_another_print", true,
                  [](Waits& t, const EventId&) {
                    auto other = t.real->open_print_as(PrintId::mint(), "other.gcode");
                    EXPECT_TRUE(other);
                    return stored_alert(t, other->id);
                  },
                  false},
        EndedCase{"an_alert_of_no_print", true,
                  [](Waits& t, const EventId&) { return stored_alert(t, std::nullopt); }, false},
        EndedCase{"its_alert_that_came_after_its_end", true,
                  [](Waits& t, const EventId&) {
                    EXPECT_TRUE(t.supervisor->still_the_job(t.print));
                    t.clock->advance(5);
                    return stored_alert(t, t.print);
                  },
                  false},
        EndedCase{"an_event_that_is_no_alert", true,
                  [](Waits& t, const EventId&) {
                    return t.of_kind("agent_assessment", t.print).back().id;
                  },
                  false},
        EndedCase{"an_unknown_event", false, [](Waits&, const EventId&) { return EventId::mint(); },
                  false}),
    [](const auto& info) { return info.param.name; });

struct NoAnswerCase {
  std::string name;
  std::function<void(Waits&)> request;
};

void PrintTo(const NoAnswerCase& c, std::ostream* out) { *out << c.name; }

class NoAnswer : public Waits, public ::testing::WithParamInterface<NoAnswerCase> {};

// A person looks, or changes something, before deciding: only a resume or a
// cancel answers. The print goes on waiting, and no look starts a turn.
TEST_P(NoAnswer, KeepsTheWaitAndItsLooksStartNoTurn) {
  wait();
  clock->advance(60);
  GetParam().request(*this);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(look(), 0u);
  EXPECT_TRUE(of_kind("print_wait_ended", print).empty())
      << testing::PrintToString(real.kinds_of(print));
  EXPECT_TRUE(supervisor->waiting_for_person(print));
  EXPECT_EQ(agent->requests().size(), 1u);

  // A restart reads the wait back from the records.
  build();
  EXPECT_TRUE(supervisor->waiting_for_person(print));
  EXPECT_EQ(look(), 0u);
  EXPECT_EQ(agent->requests().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, NoAnswer,
    ::testing::Values(
        NoAnswerCase{"look",
                     [](Waits& t) {
                       auto looked = t.supervisor->take_look(t.print, {}, 0s, Looker::kOperator);
                       ASSERT_TRUE(looked) << looked.error().message();
                       EXPECT_TRUE(looked->frame) << "the look shows its picture";
                     }},
        NoAnswerCase{"adjustment",
                     [](Waits& t) {
                       auto adjusted = t.supervisor->request_action(
                           t.print, PrintAction::SetFeedrateFactor{0.9, std::nullopt, "slower",
                                                               Actor::Operator{}});
                       ASSERT_TRUE(adjusted) << adjusted.error().message();
                       EXPECT_TRUE(adjusted->execution.carried_out());
                     }},
        NoAnswerCase{"pause",
                     [](Waits& t) {
                       // Still printing: the agent's pause has not shown yet.
                       t.printer->set_state(PrinterState::printing());
                       t.printer->set_job(JobSnapshot{.file_name = "benchy.gcode",
                                                      .state = PrinterState::printing()});
                       auto paused = t.supervisor->request_action(
                           t.print, PrintAction::Pause{"hold it", Actor::Operator{}});
                       ASSERT_TRUE(paused) << paused.error().message();
                       EXPECT_TRUE(paused->execution.carried_out());
                       t.printer->set_state(PrinterState::paused());
                       t.printer->set_job(JobSnapshot{.file_name = "benchy.gcode",
                                                      .state = PrinterState::paused()});
                     }}),
    [](const auto& info) { return info.param.name; });

// A person's resume that the policy or the printer refuses leaves the print
// paused: it is still waited on, and reminded.
TEST_F(Waits, AResumeThatIsRefusedKeepsTheWait) {
  wait();
  printer->fail_next(FakePrinter::Operation::kResume,
                     PrinterError{PrinterError::InvalidState{"Printer is pausing"}});
  auto outcome =
      supervisor->request_action(print, PrintAction::Resume{"looked", Actor::Operator{}});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(supervisor->waiting_for_person(print));
  EXPECT_TRUE(of_kind("print_wait_ended", print).empty());

  auto accepted =
      supervisor->request_action(print, PrintAction::Resume{"looked again", Actor::Operator{}});
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_FALSE(supervisor->waiting_for_person(print));
  EXPECT_EQ(of_kind("print_wait_ended", print).size(), 1u);
}

// A notice that is no failure alert leaves the wait, and starts no turn.
TEST_F(Waits, ANoticeOtherThanAFailureAlertStartsNoTurnDuringAWait) {
  wait();
  NormalizedAlert notice = alert();
  notice.body.kind = *EventKind::from_str("obico_printer_notification");
  auto received = supervisor->receive_event(notice);
  ASSERT_TRUE(received);
  EXPECT_FALSE(received->turn);
  EXPECT_TRUE(supervisor->waiting_for_person(print));
}

// A notice queued while the escalating turn runs is taken once the wait has
// begun: it is recorded and starts no turn, as one that came during the
// wait, unless it is a failure alert, which ends the wait and has its turn.
class QueuedDuringTheEscalation : public Waits, public ::testing::WithParamInterface<bool> {};

TEST_P(QueuedDuringTheEscalation, IsTakenAsANoticeDuringTheWait) {
  const bool a_failure_alert = GetParam();
  NormalizedAlert notice = alert();
  if (!a_failure_alert) notice.body.kind = *EventKind::from_str("obico_printer_notification");
  bool sent = false;
  agent->while_turns_run([&](const TurnRequest& request) {
    if (std::exchange(sent, true)) return;
    (void)supervisor->request_action(request.print_id,
                                     PrintAction::Pause{"strands", Actor::Agent{"s"}});
    auto queued = supervisor->receive_event(notice);
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_FALSE(queued->turn) << "the turn under way holds the print";
  });
  answer(test_support::escalation(), 1);
  const EventRecord first = alert_turn();

  const auto notices = of_kind(notice.body.kind.name(), print);
  ASSERT_FALSE(notices.empty());
  const EventRecord& queued = notices.back();
  EXPECT_NE(queued.id, first.id);
  EXPECT_EQ(of_kind("print_waiting", print).size(), 1u);
  EXPECT_TRUE(of_kind("port_failure", print).empty());
  if (!a_failure_alert) {
    EXPECT_EQ(agent->requests().size(), 1u) << "no paid turn for a notice during the wait";
    EXPECT_TRUE(supervisor->waiting_for_person(print));
    EXPECT_TRUE(of_kind("print_wait_ended", print).empty());
    return;
  }
  EXPECT_EQ(agent->requests().size(), 2u);
  EXPECT_FALSE(supervisor->waiting_for_person(print));
  const auto ended = of_kind("print_wait_ended", print);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(member(ended[0], "cause"), "failure_alert");
  EXPECT_EQ(member(ended[0], "alert_event_id"), queued.id.to_string());
}

INSTANTIATE_TEST_SUITE_P(Waits, QueuedDuringTheEscalation, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "FailureAlert" : "OtherNotice";
                         });

// --- The spending bound. --------------------------------------------------------

class Bound : public Waits, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Waits::SetUp();
    build(SpendingBound{.max_cost_usd_per_day = 0.01, .alerts_past_the_bound = GetParam()});
    pauses = false;
    agent->spend_each_turn(costing(0.006));
  }
};

// Reaching the bound is one event with its figures; while it holds, looks
// are observations alone (no failure, no line in the log) and a held-back
// alert is recorded as such with its reason; its freeing is one event.
TEST_P(Bound, IsAStateRecordedWhenItChanges) {
  const bool alerts_past = GetParam();
  alert_turn();
  EXPECT_TRUE(of_kind("spending_bound_reached").empty());  // $0.006: below

  log::CapturedLog log;
  EXPECT_EQ(look(), 1u);  // its turn brings the day to $0.012
  // Told as the turn that crossed it ends, not at the next look.
  EXPECT_EQ(of_kind("spending_bound_reached").size(), 1u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(look(), 0u);
  EXPECT_EQ(agent->requests().size(), 2u);
  const auto reached = of_kind("spending_bound_reached");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_FALSE(reached[0].print_id) << "the bound concerns the printer";
  EXPECT_EQ(member(reached[0], "spent"),
            R"({"cost_usd":0.012,"input_tokens":1800,"output_tokens":200,"tokens":2000,"turns":2})");
  EXPECT_EQ(member(reached[0], "bound"),
            fmt::format(R"({{"alerts_past_the_bound":{},"max_cost_usd_per_day":0.01}})", alerts_past));
  EXPECT_TRUE(member(reached[0], "reason").starts_with("the supervision turns of the last 24 hours cost US$0.012"));
  EXPECT_TRUE(of_kind("port_failure", print).empty());
  EXPECT_EQ(of_kind("periodic_observation", print).size(), 11u);
  ASSERT_EQ(log.lines().size(), 1u) << "one line when it is reached, none for each look";
  EXPECT_TRUE(log.lines()[0].starts_with("notice: the spending bound holds")) << log.lines()[0];

  const EventRecord held = alert_turn();
  EXPECT_EQ(agent->requests().size(), alerts_past ? 3u : 2u);
  const auto not_supervised = of_kind("alert_not_supervised", print);
  ASSERT_EQ(not_supervised.size(), alerts_past ? 0u : 1u);
  if (!alerts_past) {
    EXPECT_EQ(member(not_supervised[0], "alert_event_id"), held.id.to_string());
    EXPECT_TRUE(member(not_supervised[0], "reason")
                    .ends_with(", and `supervisor.alerts_past_the_bound` is false"));
  }
  EXPECT_TRUE(of_kind("port_failure", print).empty());

  // A day later the window frees, with no print to look at as well.
  printer->set_job(JobSnapshot{.state = PrinterState::operational()});
  printer->set_state(PrinterState::operational());
  clock->advance(24 * 60 * 60);
  for (int i = 0; i < 3; ++i) look();
  EXPECT_EQ(of_kind("spending_bound_reached").size(), 1u);
  const auto freed = of_kind("spending_bound_freed");
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(member(freed[0], "spent"), R"({"turns":0})");
}

// The bound's state outlasts a restart: reached before, it is not told again.
TEST_P(Bound, IsNotToldAgainAfterARestart) {
  alert_turn();
  EXPECT_EQ(look(), 1u);
  EXPECT_EQ(look(), 0u);
  build(SpendingBound{.max_cost_usd_per_day = 0.01, .alerts_past_the_bound = GetParam()});
  EXPECT_EQ(look(), 0u);
  EXPECT_EQ(of_kind("spending_bound_reached").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Waits, Bound, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "alerts_past" : "alerts_held"; });

}  // namespace
}  // namespace halvora
