/*
 * Runs the reconciliation against a scratch store, a fake printer and a real supervisor, and
 * checks both the returned lists and the events left in the store. A test first puts prints,
 * sessions or an overdue intervention into the store, then sets the printer's state and calls
 * `reconcile` or `reconcile_late`. The supervisor is created only when first asked for, so a test
 * decides what is stored before its expiry thread exists. The last tests let that thread run every
 * millisecond to see how its work and the start's fit together.
 */
#include "halvora-server/loops/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "halvora-core/core_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora_server {
namespace {

using namespace halvora;

// Holds what each test shares: the store, the printer and one supervisor made on demand. Members
// are destroyed in reverse order, so the supervisor's pointer goes before the printer and the
// store it was given.
class ReconcileTest : public testing::Test {
 protected:
  // By default the printer is printing benchy.gcode, the name the tests give their prints, so the
  // settling leaves such a print open.
  void SetUp() override {
    printer_->set_state(PrinterState::printing());
    printer_->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
  }
  void TearDown() override { test_support::let_go(supervisor_); }

  // Only the first call in a test sets the expiry interval; later calls return the same supervisor
  // and ignore their argument. The default of an hour is far longer than a test, while tests that
  // want the expiry thread to act pass 1 ms.
  Supervisor& supervisor(std::chrono::milliseconds expiry_interval = std::chrono::hours(1)) {
    if (!supervisor_) {
      CoreConfig config = test_support::road_config();
      config.expiry_interval = expiry_interval;
      supervisor_ = Supervisor::create(std::move(config), printer_, scratch_.stores(),
                                       std::make_shared<FakeVision>(),
                                       std::make_shared<FakeSupervisor>(),
                                       std::make_shared<SystemClock>());
    }
    return *supervisor_;
  }

  // A tool 0 target of 220 set from 210 a while ago, for a minute that is
  // over: an intervention as a server that stopped meanwhile left it.
  Intervention overdue_change(const PrintId& print) {
    // The action is written straight to the store and does not pass through the printer, so it
    // adds nothing to what `restores` counts.
    auto changed = scratch_->record_action(
        print,
        ActionRequest{PrintAction::SetToolTargetC{0, 220, 60, "hotter", Actor::Operator{}},
                      Actor::Operator{}, Timestamp::now()},
        PolicyDecision::accepted());
    EXPECT_TRUE(changed) << changed.error().message();
    const Timestamp now = Timestamp::now();
    // Opened 120 s ago and due 60 s ago, which makes it overdue by a minute. The 210 is the
    // earlier value to go back to, the 220 the one that was set.
    auto opened = scratch_->open_intervention(changed->id, Adjustable::tool_target(0), 210.0,
                                              220.0, *clock::plus_seconds(now, -120),
                                              *clock::plus_seconds(now, -60));
    EXPECT_TRUE(opened) << opened.error().message();
    // The printer has to show the changed target of 220, so that a return to 210 can be seen as a
    // restore.
    PrinterSnapshot snapshot = test_support::printing_snapshot();
    snapshot.tools[0].target_c = Reported{220};
    printer_->set_snapshot(snapshot);
    return *opened;
  }

  // Counts the tool target commands the fake printer received. The fixture sends none itself, so
  // each one comes from an expiry.
  std::size_t restores() const {
    return std::ranges::count(printer_->calls(), FakePrinter::Operation::kSetToolTargetC);
  }
  // Counts the print's events of one kind, whoever wrote them: the expiry thread, the close-out or
  // the reconciliation.
  std::size_t kinds_of(const PrintId& print, std::string_view kind) {
    auto events = scratch_->history({.print_id = print});
    EXPECT_TRUE(events);
    return std::ranges::count_if(
        *events, [&](const EventRecord& e) { return e.body.kind.name() == kind; });
  }

  // One scratch store serves as all four stores, so what one step writes is seen by the next.
  ReconcileStores stores() const {
    return {scratch_.store(), scratch_.store(), scratch_.store(), scratch_.store()};
  }

  PrintId open_print(const std::string& file) {
    auto print = scratch_->open_print(std::nullopt, file);
    EXPECT_TRUE(print) << print.error().message();
    return print->id;
  }

  // The `closed` flag decides only whether `closed_at` is set, which is what `is_open` is expected
  // to go by in these tests.
  void open_session(const PrintId& print, const std::string& name, bool closed) {
    SupervisionSession session{.print_id = print,
                               .session_name = name,
                               .harness_identity = "fake-agent",
                               .created_at = Timestamp::now(),
                               .last_turn_at = Timestamp::now()};
    if (closed) session.closed_at = Timestamp::now();
    ASSERT_TRUE(scratch_->put_session(session));
  }

  // The payloads of the print's "startup_reconciliation" events, oldest first.
  std::vector<std::string> outcomes(const PrintId& print) {
    auto events = scratch_->history({.print_id = print});
    EXPECT_TRUE(events);
    std::vector<std::string> texts;
    // The history is walked from its end because it lists the newest event first.
    for (auto it = events->rbegin(); it != events->rend(); ++it) {
      if (it->body.kind.name() == StartupReconciliationPayload::kKind) {
        texts.push_back(codec::compact(it->body.payload));
      }
    }
    return texts;
  }

  ScratchStore scratch_;
  std::shared_ptr<FakePrinter> printer_ = std::make_shared<FakePrinter>();
  std::shared_ptr<Supervisor> supervisor_;
};

// With no prints and nothing due, each list stays empty, and a null notice shows that the
// accounting ran and was not skipped.
TEST_F(ReconcileTest, AnEmptyStoreRecordsNothing) {
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->closed.empty());
  EXPECT_TRUE(done->adopted.empty());
  EXPECT_TRUE(done->resumed.empty());
  EXPECT_TRUE(done->expired.empty());
  EXPECT_EQ(done->unobserved.notice(), nullptr);
}

TEST_F(ReconcileTest, OpenPrintsAreAdoptedAndTheirOpenSessionsResumed) {
  const PrintId resumed = open_print("benchy.gcode");
  open_session(resumed, "turn-7", false);
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->adopted, (std::vector<PrintId>{resumed}));
  EXPECT_EQ(done->resumed, (std::vector<PrintId>{resumed}));
  const std::string id = resumed.to_string();
  // Compares the whole text of both events, which fixes their order, adoption before resumption,
  // as well as the names and order of the JSON members.
  EXPECT_EQ(outcomes(resumed),
            (std::vector<std::string>{
                R"({"outcome":"print_adopted","print_id":")" + id + R"("})",
                R"({"outcome":{"session_resumed":{"session_name":"turn-7"}},"print_id":")" + id +
                    R"("})"}));
}

// The session exists but is closed, so the single event left is the adoption.
TEST_F(ReconcileTest, AClosedSessionIsNotResumed) {
  const PrintId print = open_print("benchy.gcode");
  open_session(print, "turn-1", true);
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->adopted, (std::vector<PrintId>{print}));
  EXPECT_TRUE(done->resumed.empty());
  EXPECT_EQ(outcomes(print).size(), 1u);
}

TEST_F(ReconcileTest, APrintTheSettlingClosesIsNeitherAdoptedNorResumed) {
  // An idle printer with no file in its job no longer bears out the stored open print, so the
  // settling closes it.
  printer_->set_state(PrinterState::operational());
  printer_->set_job(JobSnapshot{.state = PrinterState::operational()});
  const PrintId print = open_print("benchy.gcode");
  // The session is left open on purpose: it would be resumed if the closed print still reached the
  // adoption loop.
  open_session(print, "turn-1", false);
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->closed, (std::vector<PrintId>{print}));
  EXPECT_TRUE(done->adopted.empty());
  EXPECT_TRUE(outcomes(print).empty());
}

TEST_F(ReconcileTest, AnUnreadableFileListSkipsTheAccountingWithANotice) {
  const PrinterError down{PrinterError::Unreachable{"connection refused"}};
  // The failure is set for the list of printed files alone. The settling before it still succeeds,
  // so the result is a value with a notice and not an error.
  printer_->fail_next(FakePrinter::Operation::kPrintedFiles, down);
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_NE(done->unobserved.notice(), nullptr);
  EXPECT_EQ(*done->unobserved.notice(),
            "the printer could not be read (" + down.message() +
                "), so the prints it counted while nothing was watching were not accounted on "
                "this start; the next start that reaches it accounts them");
}

// Interventions that fell due while no server ran are expired at start,
// each recorded with its outcome, unless closing their print out dealt with
// them already.
TEST_F(ReconcileTest, OverdueInterventionsAreExpiredAtStartPassingOverClosedPrints) {
  const PrintId open = open_print("benchy.gcode");
  const Intervention due = overdue_change(open);
  // Listed before `supervisor()` is first called, as a start does it, so the expiry thread cannot
  // have settled the intervention yet.
  auto listed = overdue(*scratch_.store(), Timestamp::now());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  auto done = reconcile(std::move(*listed), supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->expired, (std::vector<InterventionId>{due.id}));
  // The target is back at 210, the value from before the change, and the count below shows that
  // one command did it.
  EXPECT_EQ(printer_->snapshot()->tools[0].target_c, Reported{210});
  EXPECT_EQ(restores(), 1u);
  EXPECT_EQ(kinds_of(open, "intervention_expired"), 1u);
  // The print is adopted before its intervention is expired, so the expiry is the last of its
  // startup events.
  EXPECT_EQ(outcomes(open).back(),
            R"({"outcome":{"intervention_expired":{"adjustable":"tool_target:0",)"
            R"("intervention_id":")" +
                due.id.to_string() + R"(","outcome":"restored"}},"print_id":")" +
                open.to_string() + R"("})");
  auto active = scratch_->active_interventions(open);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
}

TEST_F(ReconcileTest, AnOverdueInterventionOfAPrintTheSettlingClosesIsPassedOver) {
  const PrintId closed = open_print("benchy.gcode");
  const Intervention due = overdue_change(closed);
  auto listed = overdue(*scratch_.store(), Timestamp::now());
  ASSERT_TRUE(listed);
  // The printer goes idle only now because `overdue_change` had set a printing snapshot, which
  // would otherwise keep the print open.
  printer_->set_state(PrinterState::operational());
  printer_->set_job(JobSnapshot{.state = PrinterState::operational()});

  auto done = reconcile(std::move(*listed), supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->closed, (std::vector<PrintId>{closed}));
  // Passed over means that neither the returned list nor a startup event mentions it, although it
  // was in the list handed in.
  EXPECT_TRUE(done->expired.empty());
  EXPECT_TRUE(outcomes(closed).empty());
  // The close-out settled it, once.
  EXPECT_EQ(kinds_of(closed, "intervention_expired"), 1u);
  auto active = scratch_->active_interventions(closed);
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->empty());
}

// The due list is read before the expiry thread starts, which may restore
// the same intervention before the reconciliation reaches it: the value is
// set back once, and the start records what the store holds.
TEST_F(ReconcileTest, AnInterventionTheExpiryThreadRestoredFirstIsNotRestoredAgain) {
  const PrintId print = open_print("benchy.gcode");
  const Intervention due = overdue_change(print);
  auto listed = overdue(*scratch_.store(), Timestamp::now());
  ASSERT_TRUE(listed);

  // This first call creates the supervisor and with it the expiry thread, after the list was
  // taken. The wait below lets that thread win, so `reconcile` is handed an intervention already
  // settled.
  Supervisor& running = supervisor(std::chrono::milliseconds(1));
  ASSERT_TRUE(
      test_support::eventually([&] { return scratch_->active_interventions(print)->empty(); }));
  auto done = reconcile(std::move(*listed), running, stores());
  ASSERT_TRUE(done) << done.error().message();
  // Unlike `reconcile_late`, `reconcile` does not drop settled entries: the id is still reported
  // as expired and gets its startup event, while the printer sees no second command.
  EXPECT_EQ(done->expired, (std::vector<InterventionId>{due.id}));
  EXPECT_EQ(restores(), 1u);
  EXPECT_EQ(kinds_of(print, "intervention_expired"), 1u);
  EXPECT_NE(outcomes(print).back().find(R"("outcome":"restored")"), std::string::npos)
      << outcomes(print).back();
}

// A printer that answers only once the server serves: the expiry thread
// has settled the interventions that fell due meanwhile, and a print opened
// since is the running server's. Neither is recorded by the start.
TEST_F(ReconcileTest, LateTheServersOwnSettlingsAndPrintsAreNotRecordedAgain) {
  const PrintId at_start = open_print("benchy.gcode");
  overdue_change(at_start);
  auto listed = overdue(*scratch_.store(), Timestamp::now());
  ASSERT_TRUE(listed);
  // Taken while only `at_start` is open, so that is the one print the late reconciliation may
  // adopt.
  auto left = left_for_later(std::move(*listed), *scratch_.store());
  ASSERT_TRUE(left) << left.error().message();

  // Its event is written once the settling is stored: the expiry is over.
  Supervisor& running = supervisor(std::chrono::milliseconds(1));
  ASSERT_TRUE(test_support::eventually(
      [&] { return kinds_of(at_start, "intervention_expired") == 1; }));
  // Opened after `left_for_later`, so it is open in the store but not in the list of prints to
  // adopt.
  const PrintId since = open_print("benchy.gcode");
  auto done = reconcile_late(std::move(*left), running, stores());
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(done->adopted, (std::vector<PrintId>{at_start}));
  // The intervention is no longer active in the store, so it is dropped before the expiry loop and
  // the start writes no outcome for it.
  EXPECT_TRUE(done->expired.empty());
  EXPECT_EQ(restores(), 1u);
  EXPECT_EQ(kinds_of(at_start, "intervention_expired"), 1u);
  EXPECT_EQ(outcomes(at_start),
            (std::vector<std::string>{R"({"outcome":"print_adopted","print_id":")" +
                                      at_start.to_string() + R"("})"}));
  EXPECT_TRUE(outcomes(since).empty());
}

// What the server has not settled yet is still the start's to expire and record.
TEST_F(ReconcileTest, LateAnInterventionStillActiveIsExpiredAndRecorded) {
  const PrintId print = open_print("benchy.gcode");
  const Intervention due = overdue_change(print);
  auto listed = overdue(*scratch_.store(), Timestamp::now());
  ASSERT_TRUE(listed);
  auto left = left_for_later(std::move(*listed), *scratch_.store());
  ASSERT_TRUE(left) << left.error().message();

  // The supervisor is first created here, with the hour-long interval, so the intervention is
  // still active when `reconcile_late` looks it up.
  auto done = reconcile_late(std::move(*left), supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->adopted, (std::vector<PrintId>{print}));
  EXPECT_EQ(done->expired, (std::vector<InterventionId>{due.id}));
  EXPECT_EQ(restores(), 1u);
  // One event for the adoption and one for the expiry.
  EXPECT_EQ(outcomes(print).size(), 2u);
}

}  // namespace
}  // namespace halvora_server
