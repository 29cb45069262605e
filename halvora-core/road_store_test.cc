// The action road against the real store, with faults placed in front of it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-core/road_testing.h"
#include "halvora-core/stored_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-store-sqlite/rows.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-types/log.h"
#include "halvora-types/log_testing.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using Op = FakePrinter::Operation;
using Kinds = std::vector<std::string>;

const Actor kOperator = Actor::Operator{};

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Linux limits a thread's name to 15 characters and a closing null, hence the 16 bytes;
// "halvora-expiry" has 14 and fits uncut. If the name cannot be read, the answer is false.
bool on_thread_named(std::string_view name) {
  char own[16] = {};
  return pthread_getname_np(pthread_self(), own, sizeof own) == 0 && name == own;
}

using test_support::feedrate;

// The road over the real store.
class StoredRoad : public test_support::RoadTest {
 protected:
  // The inherited scenarios get their stores from this override, which is what puts them on the
  // real ones.
  Stores stores() override { return real.stores(); }
  // A due read counts whether it succeeds or fails, so a failing pass does not hide that the
  // thread is running.
  bool expiry_started() const override { return real.due_reads() > 0; }
  Kinds kinds_of(const PrintId& of) const override { return real.kinds_of(of); }
  std::vector<EventRecord> events_of(const PrintId& of) const override { return real.events(of); }
  std::vector<ActionRecord> actions() const override {
    // Built once, on the first call. The order by rowid is the order of insertion as long as no
    // rows are deleted, so tests can rely on positions in the list.
    static const std::string kSql = std::string(sqlite::rows::kActionColumns) + " ORDER BY a.rowid";
    return every_row(kSql, &sqlite::rows::action_from_row);
  }
  std::vector<Intervention> interventions() const override {
    static const std::string kSql = std::string(sqlite::rows::kInterventionColumns) + " ORDER BY rowid";
    return every_row(kSql, &sqlite::rows::intervention_from_row);
  }
  // The expiry thread ends before the store and the process go.
  void TearDown() override { test_support::let_go(supervisor); }

  // Throws when the rows cannot be read, since an empty list would look like a store without rows,
  // and GoogleTest's ASSERT macros cannot be used in a function that returns a value. GoogleTest
  // reports the exception as a failure of the test.
  template <class R>
  std::vector<R> every_row(const std::string& sql, sqlite::rows::Reader<R> reader) const {
    auto rows = real->on_connection(
        [&](sqlite::Connection& c) { return sqlite::rows::all_rows(c, sql, reader); });
    if (!rows) throw std::runtime_error(rows.error().message());
    return std::move(*rows);
  }

  // A member of a derived class is destroyed before those of its base, so nothing inherited may
  // still be using the store by then; TearDown lets go of the supervisor before that point.
  test_support::StoredBundle real;
};

class StoredRunningExpiry : public StoredRoad {
 protected:
  // The interval has to be in place before the base SetUp runs; set afterwards, it would come too
  // late for what is built there. At 1 ms a test need only advance the clock and wait for a pass.
  void SetUp() override {
    expiry_interval = std::chrono::milliseconds(1);
    StoredRoad::SetUp();
  }
};

class StoredPauses : public StoredRoad {
 protected:
  // The base comes first here, the other way round from the fixture above, because
  // pause_by_detector() works on what the base has set up.
  void SetUp() override {
    StoredRoad::SetUp();
    pause_by_detector();
  }
};

TEST_F(StoredRoad, EachOutcomeWritesItsEventsInOrder) {
  struct Case {
    std::string name;
    PrintAction action;
    std::optional<Op> printer_refuses;
    Kinds kinds;
    bool accepted;
    bool intervention;
  };
  // `accepted` is the policy's decision alone. When the printer refuses, it is therefore still
  // true, but no action_executed event follows. Only the last row has a duration, and so only that
  // one opens an intervention.
  const Case cases[] = {
      {"refused by the policy", feedrate(3.0, std::nullopt, kOperator), std::nullopt,
       {"action_requested", "action_rejected"}, false, false},
      {"accepted", feedrate(0.8, std::nullopt, kOperator), std::nullopt,
       {"action_requested", "action_executed"}, true, false},
      {"refused by the printer", feedrate(0.8, std::nullopt, kOperator), Op::kSetFeedrateFactor,
       {"action_requested"}, true, false},
      {"with a duration", feedrate(0.8, 60, kOperator), std::nullopt,
       {"action_requested", "action_executed"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A print of its own for each case lets the event list be compared whole, without events of
    // the case before.
    const auto own = real->open_print(std::nullopt, "benchy.gcode")->id;
    if (c.printer_refuses) {
      printer->fail_next(*c.printer_refuses, PrinterError{PrinterError::InvalidState{"busy"}});
    }
    const auto outcome = request(c.action, &own);
    EXPECT_EQ(outcome.record.decision.is_accepted(), c.accepted);
    EXPECT_EQ(outcome.record.print_id, own);
    ASSERT_EQ(kinds_of(own), c.kinds);

    const auto stored = real.events(own);
    const auto requested = stored.front().payload_as<ActionRequestedPayload>();
    ASSERT_TRUE(requested && *requested);
    EXPECT_EQ(**requested, (ActionRequestedPayload{outcome.record.id, c.action, c.action.actor()}));
    if (c.printer_refuses) {
      // No event tells of the printer's refusal, so the action's outcome is where its message has
      // to be found.
      EXPECT_EQ(outcome.record.outcome, ExecutionOutcome::failed(outcome.execution.refusal()->message()));
    }

    EXPECT_EQ(outcome.intervention.has_value(), c.intervention);
    const auto opened = active(own);
    ASSERT_EQ(opened.size(), c.intervention ? 1u : 0u);
    if (c.intervention) {
      EXPECT_EQ(opened[0].id, outcome.intervention->id);
      EXPECT_EQ(opened[0].action_id, outcome.record.id);
      // The duration is in seconds: 60 of them from 10:00:00 end at 10:01:00.
      EXPECT_EQ(opened[0].expires_at, at("2026-03-01T10:01:00Z"));
      // The executed event names the intervention that it opened, which ties the timeline to the
      // stored row.
      const auto executed = stored.back().payload_as<ActionExecutedPayload>();
      ASSERT_TRUE(executed && *executed);
      EXPECT_EQ(**executed, (ActionExecutedPayload{outcome.record.id, opened[0].id}));
    }
  }
}

// The body of this scenario, as of the other one-line tests, is inherited from the base fixture;
// the test only picks the fixture it runs on.
TEST_F(StoredRoad, ConcurrentAgentRequestsPassTheIntervalOnce) {
  concurrent_agent_requests_pass_the_interval_once();
}

TEST_F(StoredRoad, ADueInterventionRestoresItsPriorValue) {
  a_due_intervention_restores_its_prior_value();
}

TEST_F(StoredRoad, RestoresNeverHeatAnIdlePrinter) { restores_never_heat_an_idle_printer(); }

TEST_F(StoredRunningExpiry, AnOverdueInterventionIsRestoredOnce) {
  an_overdue_intervention_is_restored_once();
}

// The expiry thread settles an intervention in the store and then records
// its event; a close-out that comes between the two waits for the event, so
// the print is not closed over a restore its timeline does not yet show.
TEST_F(StoredRunningExpiry, ACloseOutWaitsForTheExpiryUnderWay) {
  const auto outcome = request(feedrate(0.8, 10, Actor::Operator{}));
  ASSERT_TRUE(outcome.intervention);
  std::promise<void> between;
  std::atomic<bool> held = false;
  // The rule returns no error on any path and serves as a hook on the calling thread. The order of
  // the conditions matters: exchange() is reached only by the expiry thread's append, so other
  // calls do not use up the single hold. A second hold would call set_value() again, which throws
  // on a promise already fulfilled.
  real.failing().fail_when([&](std::string_view op) -> std::optional<StoreError> {
    if (op != "append_event" || !on_thread_named("halvora-expiry") ||
        held.exchange(true)) {
      return std::nullopt;
    }
    between.set_value();
    // Keeps the expiry thread between its two writes long enough for the close-out to begin.
    std::this_thread::sleep_for(300ms);
    return std::nullopt;
  });
  clock->advance(10);
  // The close-out may start only once the thread is held; the limit of 10 s turns a hold that
  // never comes into a failure instead of a hang.
  ASSERT_EQ(between.get_future().wait_for(10s), std::future_status::ready);

  printer->set_state(PrinterState::operational());
  printer->set_job(JobSnapshot{.state = PrinterState::operational()});
  auto closed = supervisor->settle_with_printer();
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(*closed, (std::vector<PrintId>{print}));
  // Counted right after the close-out with no further wait: the event has to be there by then, and
  // once only.
  EXPECT_EQ(std::ranges::count(kinds(), "intervention_expired"), 1);
  EXPECT_EQ(outcome_of(outcome.intervention->id), InterventionOutcome(InterventionOutcome::Restored{}));
}

TEST_F(StoredRoad, ABoundedChangeOfAValueThePrinterDoesNotReportIsRefused) {
  a_bounded_change_of_a_value_the_printer_does_not_report_is_refused();
}

TEST_F(StoredPauses, AdjustmentsPostponeTheResumeAndListTheirReasons) {
  adjustments_postpone_the_resume_and_list_their_reasons();
}

TEST_F(StoredPauses, ANewAlertKeepsTheAdjustmentAndTakesTheNewVerdict) {
  a_new_alert_keeps_the_adjustment_and_takes_the_new_verdict();
}

TEST_F(StoredPauses, OnlyTheAgentsAdjustmentOfAPausedPrintArmsTheResume) {
  only_the_agents_adjustment_of_a_paused_print_arms_the_resume();
}

TEST_F(StoredPauses, WhatEndsOrKeepsThePause) { what_ends_or_keeps_the_pause(); }

TEST_F(StoredPauses, DuePausesResumeInPrintIdOrderAndAFailedAcknowledgementIsRecorded) {
  due_pauses_resume_in_print_id_order_and_a_failed_acknowledgement_is_recorded();
}

TEST_F(StoredPauses, TheAgentsOwnPauseOrCancelStopsTheAutomaticResume) {
  the_agents_own_pause_or_cancel_stops_the_automatic_resume();
}

TEST_F(StoredRoad, ARequestForTheOlderOfTwoOpenPrintsIsStoredAgainstIt) {
  a_request_for_the_older_of_two_open_prints_is_stored_against_it();
}

TEST_F(StoredRoad, AFailedStoreWriteEndsTheRequestWithTheStoresError) {
  // No duration is given, so no intervention is opened and these three writes are the ones to fail
  // in turn.
  for (const std::string operation : {"record_action", "append_event", "record_execution"}) {
    SCOPED_TRACE(operation);
    const auto own = real->open_print(std::nullopt, "benchy.gcode")->id;
    const auto error = StoreError::database("disk I/O error");
    real.failing().fail_next(operation, error);
    const auto outcome = supervisor->request_action(own, feedrate(0.8, std::nullopt, kOperator));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError(error));
  }
}

// A restore that cannot read the printer is dropped from its pass, tried again
// on the next, and said in the log.
TEST_F(StoredRoad, ARestoreThatCannotReadThePrinterIsLogged) {
  const log::CapturedLog captured;
  const auto outcome =
      request(PrintAction::SetFanPercent{50, 60, "cool the layer", Actor::Operator{}});
  ASSERT_TRUE(outcome.intervention);
  clock->advance(60);
  // Armed after the request, so the request's own calls cannot use it up. It covers one snapshot
  // only, which lets the second sweep read the printer.
  printer->fail_next(Op::kSnapshot, PrinterError{PrinterError::Unreachable{"timed out"}});
  // The pass itself succeeds although one restore in it failed; the intervention stays active and
  // due, so the next sweep finds it without the clock moving.
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_EQ(active(print).size(), 1u);
  const std::vector<std::string> lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warning: the intervention " + outcome.intervention->id.to_string() +
                          " could not be expired, and is tried again: the printer failed: " +
                          PrinterError{PrinterError::Unreachable{"timed out"}}.message());
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_TRUE(active(print).empty());
}

// The printer has acted when the second write fails: the request stays on
// record with its event, and nothing claims the command was carried out.
TEST_F(StoredRoad, AFailureAfterTheCommandLeavesTheRequestedActionWithoutAnExecution) {
  for (const std::string operation : {"record_execution", "open_intervention"}) {
    SCOPED_TRACE(operation);
    const auto own = real->open_print(std::nullopt, "benchy.gcode")->id;
    const auto error = StoreError::database("disk I/O error");
    real.failing().fail_next(operation, error);
    // Both rounds share one fake printer, so the number of calls is taken afresh and only the
    // difference is checked.
    const auto calls = count(Op::kSetFeedrateFactor);
    const auto outcome = supervisor->request_action(own, feedrate(0.8, 60, kOperator));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError(error));
    EXPECT_EQ(count(Op::kSetFeedrateFactor), calls + 1);

    ASSERT_EQ(kinds_of(own), Kinds{"action_requested"});
    const auto requested = real.events(own).front().payload_as<ActionRequestedPayload>();
    ASSERT_TRUE(requested && *requested);
    const std::string action_id = (*requested)->action_id.to_string();
    // COUNT(*) yields a row even when nothing matches, so a failed step means an unreadable store;
    // that error then compares unequal to the expected number and fails the check.
    const auto rows = [&](std::string_view sql) {
      return real->on_connection([&](sqlite::Connection& connection) -> StoreResult<std::int64_t> {
        auto select = connection.query(sql, action_id);
        if (!select || !select->step()) return std::unexpected(StoreError::database("unreadable"));
        return select->integer(0);
      });
    };
    EXPECT_EQ(rows("SELECT COUNT(*) FROM actions WHERE id = ?1"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM executions WHERE action_id = ?1"), 0);
    EXPECT_TRUE(active(own).empty());
  }
}

// A test that sets a rule of its own still sees the expiry thread's passes,
// failed ones too.
TEST(StoredBundle, CountsTheDueReadsWhateverRuleATestSets) {
  test_support::StoredBundle store;
  const auto now = at("2026-03-01T10:00:00Z");
  store.failing().fail_when([](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(store.stores().action->due_interventions(now));
  store.failing().fail_next("due_interventions", StoreError::database("disk I/O error"));
  ASSERT_FALSE(store.stores().action->due_interventions(now));
  // One read succeeded and one failed, which makes 2. StoredRoad::expiry_started() depends on this
  // count.
  EXPECT_EQ(store.due_reads(), 2);
}

}  // namespace
}  // namespace halvora
