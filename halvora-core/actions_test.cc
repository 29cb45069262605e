#include "halvora-core/actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-core/memory_store_testing.h"
#include "halvora-core/road_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using Op = FakePrinter::Operation;
using Outcome = InterventionOutcome;

const Actor kAgent = Actor::Agent{"halvora-1"};
const Actor kOperator = Actor::Operator{};

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

using test_support::everyone_everything;

using test_support::feedrate;

PrintAction tool_target(std::int64_t tool, double c, std::optional<std::int64_t> duration) {
  return PrintAction::SetToolTargetC{tool, c, duration, "cooler", kOperator};
}

// The road over the in-memory store, which also shows what the road left
// settled.
class Road : public test_support::RoadTest {
 protected:
  Intervention stored(const InterventionId& id) const {
    for (const auto& i : store->interventions()) {
      if (i.id == id) return i;
    }
    throw std::runtime_error("no intervention " + id.to_string());
  }
};

using Kinds = std::vector<std::string>;

TEST_F(Road, ARefusedRequestIsRecordedAndLeavesThePrinterAlone) {
  request(PrintAction::Pause{"first", kAgent});
  printer->set_state(PrinterState::printing());
  clock->advance(2);
  const auto calls = printer->calls().size();

  auto outcome = request(PrintAction::Pause{"again", kAgent});
  EXPECT_EQ(outcome.execution.answer.index(), 0u);  // not commanded
  EXPECT_FALSE(outcome.intervention);
  EXPECT_EQ(outcome.record.decision,
            PolicyDecision::rejected(RejectionReason::MinIntervalNotElapsed{5, 2}));
  EXPECT_EQ(kinds(), (Kinds{"action_requested", "action_executed", "action_requested",
                            "action_rejected"}));
  EXPECT_EQ(printer->calls().size(), calls + 1);  // only the snapshot
  EXPECT_EQ(supervisor->last_agent_action(print), at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(store->actions().size(), 2u);
}

TEST_F(Road, APrinterRefusalIsRecordedAsAFailedExecution) {
  const PrinterError refusal{PrinterError::InvalidState{"Printer is busy"}};
  printer->fail_next(Op::kCancel, refusal);
  supervisor->note_detector_pause(print, EventId::mint(), Detection{1, false, true});

  auto outcome = request(PrintAction::Cancel{"spaghetti", kOperator});
  ASSERT_TRUE(outcome.execution.refusal());
  EXPECT_EQ(*outcome.execution.refusal(), refusal);
  EXPECT_EQ(outcome.record.outcome, ExecutionOutcome::failed(refusal.message()));
  EXPECT_EQ(kinds(), Kinds{"action_requested"});
  EXPECT_TRUE(supervisor->detector_paused(print));
}

TEST_F(Road, AnAdjustmentWithoutADurationOpensNothing) {
  auto outcome = request(feedrate(0.8, std::nullopt, kOperator));
  EXPECT_TRUE(outcome.execution.carried_out());
  EXPECT_FALSE(outcome.intervention);
  EXPECT_EQ(kinds(), (Kinds{"action_requested", "action_executed"}));
  auto executed = store->events().back().payload_as<ActionExecutedPayload>();
  ASSERT_TRUE(executed && *executed);
  EXPECT_EQ(**executed, (ActionExecutedPayload{outcome.record.id, std::nullopt}));
  EXPECT_TRUE(store->interventions().empty());
}

TEST_F(Road, AnAcceptedAcknowledgementNeedsNoPrinterAndDoesNotCount) {
  const auto calls = printer->calls().size();
  auto outcome = request(PrintAction::AcknowledgeFailure{
      EventId::mint(), AcknowledgementDisposition::kContinue, "false alarm", kAgent});
  EXPECT_TRUE(outcome.execution.carried_out());
  EXPECT_EQ(outcome.record.outcome, ExecutionOutcome::succeeded());
  EXPECT_EQ(printer->calls().size(), calls + 1);  // the snapshot only
  EXPECT_FALSE(supervisor->last_agent_action(print));
}

TEST_F(Road, AChainOfAdjustmentsSupersedesOnItsOwnAdjustableOnly) {
  auto first = request(tool_target(0, 200, 60));
  auto second = request(tool_target(0, 190, 60));
  auto other = request(tool_target(1, 180, 60));
  ASSERT_TRUE(first.intervention && second.intervention && other.intervention);

  EXPECT_EQ(first.intervention->prior_value, 210);
  EXPECT_EQ(second.intervention->prior_value, 210);  // from before the chain
  EXPECT_EQ(other.intervention->prior_value, 200);
  EXPECT_EQ(stored(first.intervention->id).outcome, Outcome(Outcome::Superseded{second.intervention->id}));
  EXPECT_EQ(stored(second.intervention->id).outcome, Outcome());
  EXPECT_EQ(stored(other.intervention->id).outcome, Outcome());
  EXPECT_EQ(printer->snapshot()->tools[0].target_c, Reported{190});

  auto executed = store->events().back().payload_as<ActionExecutedPayload>();
  ASSERT_TRUE(executed && *executed);
  EXPECT_EQ((*executed)->intervention_id, other.intervention->id);
}

TEST_F(Road, ADueInterventionRestoresItsPriorValue) {
  a_due_intervention_restores_its_prior_value();
  if (HasFatalFailure()) return;
  // Settled by the system's own restoring action.
  ASSERT_EQ(store->interventions().size(), 1u);
  const auto settled = store->interventions()[0];
  EXPECT_EQ(settled.outcome, Outcome(Outcome::Restored{}));
  EXPECT_TRUE(settled.restored_at);
  const auto restoring = store->actions().back();
  EXPECT_EQ(restoring.request.actor, Actor(Actor::System{}));
  EXPECT_EQ(restoring.request.action, expiry::restoring_action(Adjustable::feedrate(), 1.0));
  EXPECT_EQ(restoring.request.action.reason(), "the bounded intervention expired");
}

TEST_F(Road, ExpiryOutcomesWhenTheRestoreCannotHappen) {
  // No snapshot: nothing known to restore.
  printer->fail_next(Op::kSnapshot, PrinterError{PrinterError::Unreachable{"timed out"}});
  auto unknown = request(feedrate(0.8, 10, kOperator));
  ASSERT_TRUE(unknown.intervention);
  EXPECT_FALSE(unknown.intervention->prior_value);
  clock->advance(10);
  EXPECT_EQ(supervisor->expire_intervention(*unknown.intervention),
            Outcome(Outcome::RestoreUnavailable{}));

  // Bounds in force at expiry that exclude the prior value.
  auto narrowed = request(PrintAction::SetFlowrateFactor{1.2, 10, "more", kOperator});
  JobManifest narrow;
  narrow.allowed = {{Adjustable::flowrate(), {0.5, 0.9}}};
  ASSERT_TRUE(store->put_manifest(print, narrow));
  clock->advance(10);
  EXPECT_EQ(supervisor->expire_intervention(*narrowed.intervention),
            Outcome(Outcome::RestoreFailed{"1 is outside the 0.5 to 0.9 allowed for flowrate"}));

  // The printer refuses the restore.
  auto refused = request(feedrate(0.9, 10, kOperator));
  const PrinterError error{PrinterError::Unreachable{"connection reset"}};
  printer->fail_next(Op::kSetFeedrateFactor, error);
  clock->advance(10);
  EXPECT_EQ(supervisor->expire_intervention(*refused.intervention),
            Outcome(Outcome::RestoreFailed{error.message()}));
}

TEST_F(Road, ASystemNotAllowedToRestoreRecordsThePermissionText) {
  auto permissions = everyone_everything();
  std::erase(permissions[ActorClass::kSystem], ActionKind::kSetFeedrateFactor);
  supervisor.reset();
  build(permissions);
  auto outcome = request(feedrate(0.8, 10, kOperator));
  clock->advance(10);
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_EQ(stored(outcome.intervention->id).outcome,
            Outcome(Outcome::RestoreFailed{"System may not request SetFeedrateFactor"}));
}

TEST_F(Road, DueInterventionsExpireInTheirOrder) {
  auto later = request(PrintAction::SetFanPercent{50, 20, "quieter", kOperator});
  auto sooner = request(feedrate(0.8, 10, kOperator));
  clock->advance(30);
  ASSERT_TRUE(supervisor->sweep_expired());
  std::vector<std::string> restored;
  for (const auto& a : store->actions()) {
    if (a.request.actor == Actor(Actor::System{})) restored.emplace_back(name(a.request.action.kind()));
  }
  EXPECT_EQ(restored, (std::vector<std::string>{"set_feedrate_factor", "set_fan_percent"}));
  EXPECT_EQ(stored(later.intervention->id).outcome, Outcome(Outcome::Restored{}));
  EXPECT_EQ(stored(sooner.intervention->id).outcome, Outcome(Outcome::Restored{}));
}

// No heat to an idle printer: a heater or fan target is restored only on a
// printer running a job, nothing is commanded for an ended print, and a
// close-out still puts the factors back.
TEST_F(Road, RestoresNeverHeatAnIdlePrinter) {
  auto tool = request(tool_target(0, 230, 600));
  auto flow = request(PrintAction::SetFlowrateFactor{0.9, 600, "thin", kOperator});
  printer->set_state(PrinterState::operational());
  ASSERT_TRUE(supervisor->expire_all_active(print));
  EXPECT_EQ(stored(tool.intervention->id).outcome, Outcome(Outcome::RestoreUnavailable{}));
  EXPECT_EQ(stored(flow.intervention->id).outcome, Outcome(Outcome::Restored{}));
  EXPECT_EQ(count(Op::kSetToolTargetC), 1u);  // the adjustment itself only
  EXPECT_EQ(count(Op::kSetFlowrateFactor), 2u);

  printer->set_state(PrinterState::printing());
  auto bed = request(PrintAction::SetBedTargetC{80, 10, "adhesion", kOperator});
  printer->set_state(PrinterState::operational());
  clock->advance(10);
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_EQ(stored(bed.intervention->id).outcome, Outcome(Outcome::RestoreUnavailable{}));
  EXPECT_EQ(count(Op::kSetBedTargetC), 1u);

  printer->set_state(PrinterState::printing());
  auto feed = request(feedrate(0.8, 10, kOperator));
  ASSERT_TRUE(store->end_print(print, PrinterState::operational(), clock->now(), "done"));
  clock->advance(10);
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_EQ(stored(feed.intervention->id).outcome, Outcome(Outcome::RestoreUnavailable{}));
  EXPECT_EQ(count(Op::kSetFeedrateFactor), 1u);
}

TEST_F(Road, AnUnknownPrintEndsBeforeAnythingIsWritten) {
  auto outcome = supervisor->request_action(PrintId::mint(), PrintAction::Pause{"x", kOperator});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<CoreError::UnknownPrint>(outcome.error().cause));
  EXPECT_TRUE(store->actions().empty());
  EXPECT_TRUE(store->events().empty());
}

TEST_F(Road, ARequestForTheOlderOfTwoOpenPrintsIsStoredAgainstIt) {
  a_request_for_the_older_of_two_open_prints_is_stored_against_it();
}

TEST_F(Road, ConcurrentAgentRequestsPassTheIntervalOnce) {
  concurrent_agent_requests_pass_the_interval_once();
}

TEST_F(Road, ACancelReachesThePrinterWhenItsPositionCannotBeKept) {
  printer->set_job(JobSnapshot{.file_name = "benchy.gcode",
                               .state = PrinterState::printing(),
                               .file_position_bytes = 4096});
  store->fail_next("record_file_position", StoreError::database("disk I/O error"));
  auto outcome = request(PrintAction::Cancel{"spaghetti", kOperator});
  EXPECT_TRUE(outcome.execution.carried_out());
  EXPECT_EQ(count(Op::kCancel), 1u);
  EXPECT_EQ(kinds(), (Kinds{"action_requested", "action_executed"}));

  // With the store working the position is kept.
  printer->set_state(PrinterState::printing());
  printer->set_job(JobSnapshot{.file_name = "benchy.gcode",
                               .state = PrinterState::printing(),
                               .file_position_bytes = 8192});
  request(PrintAction::Cancel{"again", kOperator});
  EXPECT_EQ(store->positions().at(print).bytes, 8192);
}

TEST_F(Road, AStartOnAnIdlePrinterOpensItsPrintAndRecordsTheStart) {
  ASSERT_TRUE(store->end_print(print, PrinterState::operational(), clock->now(), "done"));
  printer->set_state(PrinterState::operational());
  printer->add_file(FileFacts{.name = *FileName::make("cube.gcode"), .origin = "local"});
  JobManifest manifest;
  manifest.file_name = "cube.gcode";
  manifest.allowed = {{Adjustable::feedrate(), {0.8, 2.0}}};
  auto outcome = request(
      PrintAction::StartPrint{*FileName::make("cube.gcode"), manifest, false, "go", kOperator});
  ASSERT_TRUE(outcome.execution.carried_out());
  const PrintId started = outcome.record.print_id;
  EXPECT_NE(started, print);
  EXPECT_EQ(store->kinds_of(started),
            (Kinds{"action_requested", "preflight_checked", "print_started", "action_executed"}));
  EXPECT_EQ(store->manifest(started).value(), manifest);
  const auto record = store->print(started).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->narrowings.size(), 1u);
  EXPECT_TRUE(supervisor->was_seen_running(started));
}

// --- Detector pauses. ---

class Pauses : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    printer->set_state(PrinterState::paused());
    alert = EventId::mint();
    supervisor->note_detector_pause(print, alert, verdict);
  }

  std::vector<EventRecord> port_failures(const PrintId& of) const {
    std::vector<EventRecord> found;
    for (const auto& e : store->events()) {
      if (e.print_id == of && e.body.kind.name() == PortFailurePayload::kKind) found.push_back(e);
    }
    return found;
  }

  Detection verdict{7, false, true};
  EventId alert;
};

TEST_F(Pauses, AdjustmentsPostponeTheResumeAndListTheirReasons) {
  request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower", kAgent});
  clock->advance(5);
  request(PrintAction::SetFanPercent{100, std::nullopt, "more cooling", kAgent});

  clock->advance(19);
  supervisor->resume_due_detector_pauses();
  EXPECT_EQ(count(Op::kResume), 0u);

  clock->advance(1);  // exactly 20 s after the second adjustment
  supervisor->resume_due_detector_pauses();
  EXPECT_EQ(count(Op::kResume), 1u);
  EXPECT_FALSE(supervisor->detector_paused(print));
  const auto resume = store->actions().back();
  EXPECT_EQ(resume.request.action.reason(),
            "the detector paused this print and the supervising agent adjusted it while paused "
            "(slower; more cooling); resuming so the adjustment takes effect");
  EXPECT_EQ(vision->cleared(), std::vector<Detection>{verdict});
}

TEST_F(Pauses, ANewAlertKeepsTheAdjustmentAndTakesTheNewVerdict) {
  request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower", kAgent});
  const Detection newer{7, true, true};
  supervisor->note_detector_pause(print, EventId::mint(), newer);
  clock->advance(20);
  supervisor->resume_due_detector_pauses();
  EXPECT_EQ(vision->cleared(), std::vector<Detection>{newer});
}

TEST_F(Pauses, OnlyTheAgentsAdjustmentOfAPausedPrintArmsTheResume) {
  request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "operator", kOperator});
  printer->set_state(PrinterState::printing());
  request(PrintAction::SetFeedrateFactor{0.9, std::nullopt, "agent printing", kAgent});
  clock->advance(60);
  supervisor->resume_due_detector_pauses();
  EXPECT_TRUE(supervisor->detector_paused(print));
  EXPECT_EQ(count(Op::kResume), 0u);
}

TEST_F(Pauses, WhatEndsOrKeepsThePause) {
  struct Case {
    std::string name;
    PrintAction action;
    bool kept;
  };
  const Case cases[] = {
      {"agent continue", PrintAction::AcknowledgeFailure{alert, AcknowledgementDisposition::kContinue, "ok", kAgent}, true},
      {"agent stop", PrintAction::AcknowledgeFailure{alert, AcknowledgementDisposition::kStop, "no", kAgent}, false},
      {"operator stop", PrintAction::AcknowledgeFailure{alert, AcknowledgementDisposition::kStop, "no", kOperator}, true},
      {"operator resume", PrintAction::Resume{"go on", kOperator}, false},
  };
  for (const auto& c : cases) {
    supervisor->note_detector_pause(print, alert, verdict);
    printer->set_state(PrinterState::paused());
    clock->advance(10);
    request(c.action);
    EXPECT_EQ(supervisor->detector_paused(print), c.kept) << c.name;
  }
}

TEST_F(Pauses, DuePausesResumeInPrintIdOrderAndAFailedAcknowledgementIsRecorded) {
  const auto second = store->open_print(std::nullopt, "second.gcode")->id;
  supervisor->note_detector_pause(second, EventId::mint(), verdict);
  request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "first", kAgent}, &second);
  clock->advance(5);
  request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "second", kAgent});
  vision->set_clearing_configured(false);
  clock->advance(20);
  supervisor->resume_due_detector_pauses();

  std::vector<PrintId> resumed;
  for (const auto& a : store->actions()) {
    if (a.request.action.kind() == ActionKind::kResume) resumed.push_back(a.print_id);
  }
  // One printer: the first resume leaves the second nothing to resume.
  const auto first = std::min(print, second);
  EXPECT_EQ(resumed, (std::vector<PrintId>{first, std::max(print, second)}));
  const auto failures = port_failures(first);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].source, "system");
}

// The agent holding the print itself withdraws the resume its adjustment armed.
TEST_F(Pauses, TheAgentsOwnPauseOrCancelStopsTheAutomaticResume) {
  request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower", kAgent});
  printer->set_state(PrinterState::printing());
  clock->advance(5);
  request(PrintAction::Pause{"let me look", kAgent});
  clock->advance(60);
  supervisor->resume_due_detector_pauses();
  EXPECT_EQ(count(Op::kResume), 0u);
  EXPECT_TRUE(supervisor->detector_paused(print));
  const auto withdrawn = port_failures(print);
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_NE(codec::compact(withdrawn[0].body.payload).find("the supervising agent paused the print itself"),
            std::string::npos);

  printer->set_state(PrinterState::paused());
  request(PrintAction::SetFeedrateFactor{0.9, std::nullopt, "again", kAgent});
  clock->advance(5);
  request(PrintAction::Cancel{"give up", kAgent});
  clock->advance(60);
  supervisor->resume_due_detector_pauses();
  EXPECT_EQ(count(Op::kResume), 0u);
  EXPECT_FALSE(supervisor->detector_paused(print));
}

}  // namespace
}  // namespace halvora
