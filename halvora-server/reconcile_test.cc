/*
 * Tests how reconcile() settles prints and sessions left open in the store, using a scratch store,
 * a fake printer and a real Supervisor. Each test arranges the printer and the store first, calls
 * reconcile() with no overdue actions, then checks the returned lists, the recorded startup events
 * or the notice.
 */
#include "halvora-server/reconcile.h"

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora_server {
namespace {

using namespace halvora;

class ReconcileTest : public testing::Test {
 protected:
  void SetUp() override {
    // The printer starts out printing the same file name the tests open prints with, so an open
    // print matches the running job unless a test changes the printer.
    printer_->set_state(PrinterState::printing());
    printer_->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
  }
  // Runs before the fixture's members are destroyed, while the printer and the store the
  // supervisor was given still exist.
  void TearDown() override { test_support::let_go(supervisor_); }

  Supervisor& supervisor() {
    // Built at the first call, so a test can set up the printer and the store before the
    // supervisor exists; later calls return the same one.
    if (!supervisor_) {
      supervisor_ = Supervisor::create(test_support::road_config(), printer_, scratch_.stores(),
                                       std::make_shared<FakeVision>(),
                                       std::make_shared<FakeSupervisor>(),
                                       std::make_shared<SystemClock>());
    }
    return *supervisor_;
  }

  // One scratch store plays all three roles, so events written by reconcile() can be read back
  // through scratch_.
  ReconcileStores stores() const { return {scratch_.store(), scratch_.store(), scratch_.store()}; }

  PrintId open_print(const std::string& file) {
    auto print = scratch_->open_print(std::nullopt, file);
    EXPECT_TRUE(print) << print.error().message();
    return print->id;
  }

  void open_session(const PrintId& print, const std::string& name, bool closed) {
    SupervisionSession session{.print_id = print,
                               .session_name = name,
                               .harness_identity = "fake-agent",
                               .created_at = Timestamp::now(),
                               .last_turn_at = Timestamp::now()};
    if (closed) session.closed_at = Timestamp::now();
    // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper only, not
    // the test that called it.
    ASSERT_TRUE(scratch_->put_session(session));
  }

  // The payloads of the print's "startup_reconciliation" events, oldest first.
  std::vector<std::string> outcomes(const PrintId& print) {
    auto events = scratch_->history({.print_id = print});
    EXPECT_TRUE(events);
    std::vector<std::string> texts;
    // The history comes newest first, so it is walked backwards to give the order in which events
    // were recorded.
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

TEST_F(ReconcileTest, AnEmptyStoreRecordsNothing) {
  // The printer is printing here, yet no print is open in the store, so there is nothing to adopt.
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
  // Whole texts are compared in order: the adoption must be recorded before the resumed session,
  // and the session's name must be in the payload.
  EXPECT_EQ(outcomes(resumed),
            (std::vector<std::string>{
                R"({"outcome":"print_adopted","print_id":")" + id + R"("})",
                R"({"outcome":{"session_resumed":{"session_name":"turn-7"}},"print_id":")" + id +
                    R"("})"}));
}

TEST_F(ReconcileTest, AClosedSessionIsNotResumed) {
  const PrintId print = open_print("benchy.gcode");
  open_session(print, "turn-1", true);
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->adopted, (std::vector<PrintId>{print}));
  EXPECT_TRUE(done->resumed.empty());
  // One event, against two when the session is still open.
  EXPECT_EQ(outcomes(print).size(), 1u);
}

TEST_F(ReconcileTest, APrintTheSettlingClosesIsNeitherAdoptedNorResumed) {
  // An idle printer with no job file means the open print is over, so settling closes it before
  // adoption is considered.
  printer_->set_state(PrinterState::operational());
  printer_->set_job(JobSnapshot{.state = PrinterState::operational()});
  const PrintId print = open_print("benchy.gcode");
  open_session(print, "turn-1", false);
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->closed, (std::vector<PrintId>{print}));
  EXPECT_TRUE(done->adopted.empty());
  // This covers the session too: resuming it would have recorded an event.
  EXPECT_TRUE(outcomes(print).empty());
}

TEST_F(ReconcileTest, AnUnreadableFileListSkipsTheAccountingWithANotice) {
  const PrinterError down{PrinterError::Unreachable{"connection refused"}};
  // Only the read of the printed files fails; reconcile() must still succeed and report the gap as
  // a notice rather than an error.
  printer_->fail_next(FakePrinter::Operation::kPrintedFiles, down);
  auto done = reconcile({}, supervisor(), stores());
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_NE(done->unobserved.notice(), nullptr);
  // The error's own text is taken from down.message(), so this test fixes only the sentence around
  // it.
  EXPECT_EQ(*done->unobserved.notice(),
            "the printer could not be read (" + down.message() +
                "), so the prints it counted while nothing was watching were not accounted on "
                "this start; the next start that reaches it accounts them");
}

}  // namespace
}  // namespace halvora_server
