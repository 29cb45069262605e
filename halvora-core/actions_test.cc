/*
 * Sends print actions through a supervisor that works on a fake printer, an in-memory store and a
 * manual clock, then checks the answer, the stored records and events, and the calls the printer
 * saw. Road is the base fixture here; the ones derived from it swap the printer, shorten the
 * expiry interval or start from a detector pause. What SetUp builds depends on members set
 * beforehand, so those choices come before the base SetUp runs. Some tests hand over to a shared
 * scenario called by name. Time moves by clock->advance, so deadlines are exact.
 */
#include "halvora-core/actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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

// Dereferences the parse result without a check, so the text must be a valid timestamp.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

using test_support::everyone_everything;

using test_support::feedrate;
using test_support::tool_target;

// The road over the in-memory store, which also shows what the road left
// settled.
class Road : public test_support::RoadTest {
 protected:
  // Reads the intervention back from the store, because the copy in a request's outcome stays as
  // it was when opened and a later settlement shows up here alone. An unknown id throws, which
  // ends the test as failed.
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
  // The first pause changed the fake's state. Putting it back to printing leaves the interval as
  // what the second pause runs into.
  printer->set_state(PrinterState::printing());
  clock->advance(2);
  // Counted after the first pause, so the difference below belongs to the second request.
  const auto calls = printer->calls().size();

  auto outcome = request(PrintAction::Pause{"again", kAgent});
  EXPECT_EQ(outcome.execution.answer.index(), 0u);  // not commanded
  EXPECT_FALSE(outcome.intervention);
  // The first pause was carried out and 2 seconds have passed, short of the 5 required between
  // agent actions, hence the 5 and 2.
  EXPECT_EQ(outcome.record.decision,
            PolicyDecision::rejected(RejectionReason::MinIntervalNotElapsed{5, 2}));
  EXPECT_EQ(kinds(), (Kinds{"action_requested", "action_executed", "action_requested",
                            "action_rejected"}));
  EXPECT_EQ(printer->calls().size(), calls + 2);  // only the job and the snapshot
  // Still the time of the first pause, not 10:00:02: a refused request does not restart the
  // interval.
  EXPECT_EQ(supervisor->last_agent_action(print), at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(store->actions().size(), 2u);
}

TEST_F(Road, APrinterRefusalIsRecordedAsAFailedExecution) {
  const PrinterError refusal{PrinterError::InvalidState{"Printer is busy"}};
  printer->fail_next(Op::kCancel, refusal);
  // Marks the print as paused by the detector beforehand, so the last check can show that a cancel
  // the printer refused leaves that mark in place.
  supervisor->note_detector_pause(print, EventId::mint(), Detection{1, false, true});

  auto outcome = request(PrintAction::Cancel{"spaghetti", kOperator});
  ASSERT_TRUE(outcome.execution.refusal());
  EXPECT_EQ(*outcome.execution.refusal(), refusal);
  EXPECT_EQ(outcome.record.outcome, ExecutionOutcome::failed(refusal.message()));
  // No action_executed event follows. The failure is told by the record's outcome instead.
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
  // The event names its action, and holds no intervention id because none was opened.
  EXPECT_EQ(**executed, (ActionExecutedPayload{outcome.record.id, std::nullopt}));
  EXPECT_TRUE(store->interventions().empty());
}

TEST_F(Road, AnAcceptedAcknowledgementNeedsNoPrinterAndDoesNotCount) {
  const auto calls = printer->calls().size();
  auto outcome = request(PrintAction::AcknowledgeFailure{
      EventId::mint(), AcknowledgementDisposition::kContinue, "false alarm", kAgent});
  EXPECT_TRUE(outcome.execution.carried_out());
  EXPECT_EQ(outcome.record.outcome, ExecutionOutcome::succeeded());
  EXPECT_EQ(printer->calls().size(), calls + 2);  // the job and the snapshot only
  // The actor is the agent and the request was accepted, yet no agent action is noted, so an
  // acknowledgement does not start the interval for the agent's next request.
  EXPECT_FALSE(supervisor->last_agent_action(print));
}

// Tool 0 goes from 210 to 200 to 190. The second intervention takes over 210 as its prior value
// rather than the 200 it found, so restoring it undoes the whole chain. Tool 1 is another
// adjustable and keeps its own prior value of 200.
TEST_F(Road, AChainOfAdjustmentsSupersedesOnItsOwnAdjustableOnly) {
  auto first = request(tool_target(0, 200, 60));
  auto second = request(tool_target(0, 190, 60));
  auto other = request(tool_target(1, 180, 60));
  ASSERT_TRUE(first.intervention && second.intervention && other.intervention);

  EXPECT_EQ(first.intervention->prior_value, 210);
  EXPECT_EQ(second.intervention->prior_value, 210);  // from before the chain
  EXPECT_EQ(other.intervention->prior_value, 200);
  EXPECT_EQ(stored(first.intervention->id).outcome, Outcome(Outcome::Superseded{second.intervention->id}));
  // A default Outcome is that of an intervention still open.
  EXPECT_EQ(stored(second.intervention->id).outcome, Outcome());
  EXPECT_EQ(stored(other.intervention->id).outcome, Outcome());
  EXPECT_EQ(printer->snapshot()->tools[0].target_c, Reported{190});

  auto executed = store->events().back().payload_as<ActionExecutedPayload>();
  ASSERT_TRUE(executed && *executed);
  EXPECT_EQ((*executed)->intervention_id, other.intervention->id);
}

TEST_F(Road, ADueInterventionRestoresItsPriorValue) {
  a_due_intervention_restores_its_prior_value();
  // A fatal failure inside the scenario returns from the scenario alone, so this test has to stop
  // itself before it reads what the scenario should have left.
  if (HasFatalFailure()) return;
  // Settled by the system's own restoring action.
  ASSERT_EQ(store->interventions().size(), 1u);
  const auto settled = store->interventions()[0];
  EXPECT_EQ(settled.outcome, Outcome(Outcome::Restored{}));
  EXPECT_TRUE(settled.restored_at);
  const auto restoring = store->actions().back();
  EXPECT_EQ(restoring.request.actor, Actor(Actor::System{}));
  // The restore is an ordinary stored action that sets the feedrate back to its prior 1.0, with
  // the system as its actor.
  EXPECT_EQ(restoring.request.action, expiry::restoring_action(Adjustable::feedrate(), 1.0));
  EXPECT_EQ(restoring.request.action.reason(), "the bounded intervention expired");
}

TEST_F(Road, ABoundedChangeOfAValueThePrinterDoesNotReportIsRefused) {
  a_bounded_change_of_a_value_the_printer_does_not_report_is_refused();
}

TEST_F(Road, ExpiryOutcomesWhenTheRestoreCannotHappen) {
  // One stored without a prior value, as earlier builds opened them when
  // the printer did not report it: nothing known to restore.
  auto lasting = request(feedrate(0.8, std::nullopt, kOperator));
  const Timestamp now = clock->now();
  // Opened straight in the store, since the supervisor refuses a bounded change of a value the
  // printer does not report. The lasting request above merely supplies an action id for it to
  // belong to.
  auto unknown = store->open_intervention(lasting.record.id, Adjustable::feedrate(), std::nullopt,
                                          0.8, now, *clock::plus_seconds(now, 10));
  ASSERT_TRUE(unknown);
  clock->advance(10);
  EXPECT_EQ(supervisor->expire_intervention(*unknown), Outcome(Outcome::RestoreUnavailable{}));

  // Bounds in force at expiry that exclude the prior value.
  auto narrowed = request(PrintAction::SetFlowrateFactor{1.2, 10, "more", kOperator});
  JobManifest narrow;
  narrow.allowed = {{Adjustable::flowrate(), {0.5, 0.9}}};
  // Put in place after the change was made, so the bounds read at expiry decide: the prior
  // flowrate of 1 now lies above 0.9 and cannot be restored.
  ASSERT_TRUE(store->put_manifest(print, narrow));
  clock->advance(10);
  EXPECT_EQ(supervisor->expire_intervention(*narrowed.intervention),
            Outcome(Outcome::RestoreFailed{"1 is outside the 0.5 to 0.9 allowed for flowrate"}));

  // The printer refuses the restore.
  auto refused = request(feedrate(0.9, 10, kOperator));
  const PrinterError error{PrinterError::Unreachable{"connection reset"}};
  // Set after the request, so that the change itself goes through and the restore is what meets
  // the error.
  printer->fail_next(Op::kSetFeedrateFactor, error);
  clock->advance(10);
  EXPECT_EQ(supervisor->expire_intervention(*refused.intervention),
            Outcome(Outcome::RestoreFailed{error.message()}));
}

TEST_F(Road, ASystemNotAllowedToRestoreRecordsThePermissionText) {
  auto permissions = everyone_everything();
  // The operator keeps this permission, so the change can be made; the system's restore of it is
  // what gets refused.
  std::erase(permissions[ActorClass::kSystem], ActionKind::kSetFeedrateFactor);
  test_support::let_go(supervisor);
  build(permissions);
  auto outcome = request(feedrate(0.8, 10, kOperator));
  // The deadline is reached exactly, 10 seconds on, and that already counts as due.
  clock->advance(10);
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_EQ(stored(outcome.intervention->id).outcome,
            Outcome(Outcome::RestoreFailed{"System may not request SetFeedrateFactor"}));
}

TEST_F(Road, DueInterventionsExpireInTheirOrder) {
  auto later = request(PrintAction::SetFanPercent{50, 20, "quieter", kOperator});
  auto sooner = request(feedrate(0.8, 10, kOperator));
  // Both are overdue by now, at 20 and 10 seconds. The one asked for last has the earlier
  // deadline, so the order below tells deadline order from request order.
  clock->advance(30);
  ASSERT_TRUE(supervisor->sweep_expired());
  std::vector<std::string> restored;
  for (const auto& a : store->actions()) {
    // The two requests came from the operator, so actions by the system are the restores, in the
    // order they were made.
    if (a.request.actor == Actor(Actor::System{})) restored.emplace_back(name(a.request.action.kind()));
  }
  EXPECT_EQ(restored, (std::vector<std::string>{"set_feedrate_factor", "set_fan_percent"}));
  EXPECT_EQ(stored(later.intervention->id).outcome, Outcome(Outcome::Restored{}));
  EXPECT_EQ(stored(sooner.intervention->id).outcome, Outcome(Outcome::Restored{}));
}

TEST_F(Road, RestoresNeverHeatAnIdlePrinter) { restores_never_heat_an_idle_printer(); }

TEST_F(Road, AnUnknownPrintEndsBeforeAnythingIsWritten) {
  // No print was opened under this id. The call ends in an error, not in an outcome with a
  // rejected decision, and that is why nothing is on record.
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
  // Fails the next write of a position, which is the one the first cancel makes. The cancel must
  // go through regardless, and the second cancel then finds the store working.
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

// "Stop it": the cancel, then the alert acknowledged with `stop`, which
// reaches the server while the printer is still cancelling. It is the
// print's; the print ends once the printer says the cancel is done.
TEST_F(Road, AnAcknowledgementWhileThePrinterCancelsIsTheCancelledPrints) {
  const EventId alert = EventId::mint();
  ASSERT_TRUE(request(PrintAction::Cancel{"spaghetti", kOperator}).execution.carried_out());
  // The rest depends on the fake staying in cancelling after it accepts a cancel, rather than
  // going idle at once.
  ASSERT_EQ(printer->job()->state, PrinterState::cancelling());

  auto acknowledged = request(PrintAction::AcknowledgeFailure{
      alert, AcknowledgementDisposition::kStop, "spaghetti", kOperator});
  EXPECT_TRUE(acknowledged.record.decision.is_accepted());
  EXPECT_TRUE(acknowledged.execution.carried_out());
  EXPECT_EQ(kinds(), (Kinds{"action_requested", "action_executed", "action_requested",
                            "action_executed"}));
  EXPECT_FALSE(ports.print->print(print)->value().ended_at) << "still cancelling";

  printer->set_state(PrinterState::operational());
  // Changing the fake's state does not end the print by itself. This listing is what takes in the
  // printer's new state and closes it.
  ASSERT_TRUE(supervisor->list_and_adopt_prints(std::nullopt, 10));
  const auto ended = ports.print->print(print)->value();
  EXPECT_TRUE(ended.ended_at);
  EXPECT_EQ(ended.state, PrinterState::operational());
}

// A printer idle again as soon as it takes a cancel, as OctoPrint is with a
// job it stops at once.
class CancelsAtOnce : public FakePrinter {
 public:
  // A refused cancel leaves the state as it was; an accepted one moves past cancelling before the
  // caller gets its answer.
  PrinterResult<void> cancel() override {
    auto done = FakePrinter::cancel();
    if (done) set_state(PrinterState::operational());
    return done;
  }
};

class CancelAtOnceRoad : public Road {
 protected:
  void SetUp() override {
    printer = std::make_shared<CancelsAtOnce>();
    Road::SetUp();
  }
};

// The print is over when the cancel's answer comes, not at the next reading:
// whoever asked reads it cancelled, as a stop's acknowledgement would find it.
TEST_F(CancelAtOnceRoad, ACancelThePrinterFinishedAtOnceEndsThePrintBeforeItsAnswer) {
  ASSERT_TRUE(request(PrintAction::Cancel{"spaghetti", kOperator}).execution.carried_out());
  // No listing comes between the cancel and this read, so the end was recorded by the request
  // itself.
  const auto ended = ports.print->print(print)->value();
  EXPECT_TRUE(ended.ended_at);
  EXPECT_EQ(ended.state, PrinterState::operational());
}

TEST_F(Road, AStartOnAnIdlePrinterOpensItsPrintAndRecordsTheStart) {
  // Ends the fixture's open print and, with the next line, idles the printer, so that the start
  // has a free printer.
  ASSERT_TRUE(store->end_print(print, PrinterState::operational(), clock->now(), "done"));
  printer->set_state(PrinterState::operational());
  printer->add_file(FileFacts{.name = *FileName::make("cube.gcode"), .origin = "local"});
  JobManifest manifest;
  manifest.file_name = "cube.gcode";
  // The upper end of 2.0 lies beyond the configured range, which gives the single narrowing
  // checked below.
  manifest.allowed = {{Adjustable::feedrate(), {0.8, 2.0}}};
  // The ended print's id is on the record: the start names a new one.
  const PrintId fresh = PrintId::mint();
  auto requested = supervisor->request_action(
      fresh, PrintAction::StartPrint{*FileName::make("cube.gcode"), manifest, false, "go", kOperator});
  // The message is evaluated on failure alone, so reading error() here does not touch a successful
  // result.
  ASSERT_TRUE(requested) << requested.error().message();
  const ActionOutcome& outcome = *requested;
  ASSERT_TRUE(outcome.execution.carried_out());
  const PrintId started = outcome.record.print_id;
  EXPECT_EQ(started, fresh);
  // The order matters: the preflight is recorded before the print starts, and action_executed
  // closes the sequence.
  EXPECT_EQ(store->kinds_of(started),
            (Kinds{"action_requested", "preflight_checked", "print_started", "action_executed"}));
  EXPECT_EQ(store->manifest(started).value(), manifest);
  const auto record = store->print(started).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->narrowings.size(), 1u);
  EXPECT_TRUE(supervisor->was_seen_running(started));
}

// A printer whose flowrate command hangs until the test lets it go, as a
// slow printer's does until its time-out.
class SlowPrinter : public FakePrinter {
 public:
  PrinterResult<void> set_flowrate_factor(double factor) override {
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      changed_.notify_all();
      // Waiting releases the mutex, so the test can still call entered_within and let_go while a
      // command hangs here. Once let_go_ is set it stays set, and later commands pass straight
      // through.
      changed_.wait(lock, [&] { return let_go_; });
    }
    return FakePrinter::set_flowrate_factor(factor);
  }
  // False when no command arrived within the bound, so a request that never reaches the printer
  // fails the test instead of hanging it.
  bool entered_within(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return entered_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  // Guards both flags. The two waits share one condition variable for different conditions, so
  // notifying must wake all waiters.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool let_go_ = false;
};

class SlowRoad : public Road {
 protected:
  void SetUp() override {
    printer = slow;
    Road::SetUp();
  }

  // The same printer under its own type, which gives tests entered_within and let_go. It exists
  // before SetUp hands it to the base.
  std::shared_ptr<SlowPrinter> slow = std::make_shared<SlowPrinter>();
};

// A request holds its print's intervention lock across its printer call:
// an expiry pass passes that print over, restores the others, and comes back
// to it on the next pass.
TEST_F(SlowRoad, AnExpiryPassDoesNotWaitForAPrintBusyWithThePrinter) {
  const auto other = store->open_print(std::nullopt, "benchy.gcode")->id;
  // Due after 5 seconds, before the other print's 10. The pass meets the busy print first and must
  // skip it, not stop there.
  const auto busy_due = request(feedrate(0.8, 5, kOperator));
  const auto other_due = request(PrintAction::SetFanPercent{50, 10, "quieter", kOperator}, &other);
  clock->advance(10);
  std::thread busy([&] {
    (void)supervisor->request_action(
        print, PrintAction::SetFlowrateFactor{0.9, std::nullopt, "thin", kOperator});
  });
  ASSERT_TRUE(slow->entered_within(std::chrono::seconds(10)));
  // Run on a thread of its own, so a pass that does block shows up as a time-out after 5 seconds.
  auto pass = std::async(std::launch::async, [&] { return supervisor->sweep_expired(); });
  const bool passed = pass.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Read before the printer is let go, while the busy print still holds its lock.
  const Outcome busy_then = stored(busy_due.intervention->id).outcome;
  // Letting go and joining come before the assertions. A failed one returns from the test, where a
  // thread still joinable would end the process and the future's destructor would wait for a
  // blocked pass.
  slow->let_go();
  busy.join();
  ASSERT_TRUE(passed) << "the pass waited for the busy print";
  ASSERT_TRUE(pass.get());
  EXPECT_EQ(stored(other_due.intervention->id).outcome, Outcome(Outcome::Restored{}));
  EXPECT_EQ(busy_then, Outcome());

  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_EQ(stored(busy_due.intervention->id).outcome, Outcome(Outcome::Restored{}));
}

class RunningExpiry : public Road {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so that expiry passes follow one another closely while the test
    // runs.
    expiry_interval = std::chrono::milliseconds(1);
    Road::SetUp();
  }
};

// Callers holding an old copy race the expiry thread: one restore, one event.
TEST_F(RunningExpiry, AnOverdueInterventionIsRestoredOnce) {
  an_overdue_intervention_is_restored_once();
}

// --- Detector pauses. ---

class Pauses : public Road {
 protected:
  void SetUp() override {
    Road::SetUp();
    // Comes after the base SetUp, which prepares the print and supervisor that the pause is noted
    // on.
    pause_by_detector();
  }
};

TEST_F(Pauses, AdjustmentsPostponeTheResumeAndListTheirReasons) {
  adjustments_postpone_the_resume_and_list_their_reasons();
}

TEST_F(Pauses, ANewAlertKeepsTheAdjustmentAndTakesTheNewVerdict) {
  a_new_alert_keeps_the_adjustment_and_takes_the_new_verdict();
}

TEST_F(Pauses, OnlyTheAgentsAdjustmentOfAPausedPrintArmsTheResume) {
  only_the_agents_adjustment_of_a_paused_print_arms_the_resume();
}

TEST_F(Pauses, WhatEndsOrKeepsThePause) { what_ends_or_keeps_the_pause(); }

TEST_F(Pauses, DuePausesResumeInPrintIdOrderAndAFailedAcknowledgementIsRecorded) {
  due_pauses_resume_in_print_id_order_and_a_failed_acknowledgement_is_recorded();
}

// The agent holding the print itself withdraws the resume its adjustment armed.
TEST_F(Pauses, TheAgentsOwnPauseOrCancelStopsTheAutomaticResume) {
  the_agents_own_pause_or_cancel_stops_the_automatic_resume();
}

}  // namespace
}  // namespace halvora
