#include "halvora-core/printer_unread.h"

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-core/stored_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;

const Timestamp kStart = *Timestamp::from_str("2026-03-01T10:00:00Z");
Timestamp at(std::int64_t seconds) { return *kStart.plus_seconds(seconds); }

TEST(UnreadPrinterTest, ARunOfFailedReadsIsRecordedOnceWhenItHasLastedAndItsEndOnce) {
  // Each read in turn: when (seconds from the start), whether it failed, and
  // what is recorded of it ("" for nothing).
  struct Read {
    std::int64_t at;
    bool failed;
    std::string recorded;
  };
  const Read reads[] = {
      {0, false, ""},      // answers: nothing to say
      {10, true, ""},      // the run starts
      {309, true, ""},     // a second short of the five minutes
      {310, true, R"(unread since 2026-03-01T10:00:10Z: refused 310)"},
      {400, true, ""},     // still unread: said already
      {700, true, ""},
      {720, false, R"(again after 710 s since 2026-03-01T10:00:10Z)"},
      {730, false, ""},    // said already
      {800, true, ""},     // a run shorter than the time is not told
      {900, false, ""},
      {1000, true, ""},    // a new run counts from its own first failure
      {1299, true, ""},
      {1300, true, R"(unread since 2026-03-01T10:16:40Z: refused 1300)"},
  };
  UnreadPrinter unread(300s);
  for (const Read& read : reads) {
    SCOPED_TRACE(read.at);
    std::string recorded;
    if (read.failed) {
      if (auto said = unread.failed(at(read.at), "refused " + std::to_string(read.at))) {
        recorded = "unread since " + said->since.to_string() + ": " + said->error;
      }
    } else if (auto said = unread.answered(at(read.at))) {
      recorded = "again after " + std::to_string(said->unread_s) + " s since " +
                 said->unread_since.to_string();
    }
    EXPECT_EQ(recorded, read.recorded);
  }
}

TEST(UnreadPrinterTest, ARunRecordedBeforeARestartHasItsEndRecordedAfterIt) {
  UnreadPrinter unread(300s);
  unread.recorded_unread(at(0));
  EXPECT_EQ(unread.failed(at(1000), "refused"), std::nullopt);  // not again
  auto again = unread.answered(at(1200));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unread_since, at(0));
  EXPECT_EQ(again->unread_s, 1200u);
}

// The supervisor's reads over the real store: what they record lands on the
// printer's history, and a new supervisor over the same store picks up a run
// recorded by the last.
class SupervisedReads : public ::testing::Test {
 protected:
  void TearDown() override { test_support::let_go(supervisor); }
  void start() {
    test_support::let_go(supervisor);
    supervisor = Supervisor::create(test_support::road_config(), printer, store.stores(),
                                    std::make_shared<FakeVision>(),
                                    std::make_shared<FakeSupervisor>(), clock);
    ASSERT_TRUE(supervisor->recall_printer_unread());
  }
  // The printer's recorded reads, oldest first, as "kind payload".
  std::vector<std::string> recorded() {
    TimelineQuery query{.kinds = {*EventKind::from_str(PrinterUnreadPayload::kKind),
                                  *EventKind::from_str(PrinterReadAgainPayload::kKind)}};
    auto events = store->timeline(query);
    std::vector<std::string> said;
    for (auto it = events->rbegin(); it != events->rend(); ++it) {
      EXPECT_EQ(it->print_id, std::nullopt);
      said.push_back(std::string(it->body.kind.name()) + " " + codec::compact(it->body.payload));
    }
    return said;
  }
  void unreachable(int reads) {
    for (int i = 0; i < reads; ++i) {
      printer->fail_next(FakePrinter::Operation::kSnapshot,
                         PrinterError{PrinterError::Unreachable{"connection refused"}});
      EXPECT_FALSE(supervisor->read_snapshot());
      clock->advance(100);
    }
  }

  test_support::StoredBundle store;
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<Supervisor> supervisor;
};

TEST_F(SupervisedReads, AnUnreadPrinterIsRecordedOnItsHistoryOnceAndItsAnswerAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(start());
  unreachable(5);  // read at 0, 100, ... 400 s: unread from the fourth on
  EXPECT_EQ(recorded(), (std::vector<std::string>{
                            R"(printer_unread {"error":"the printer is unreachable: connection refused","since":"2026-03-01T10:00:00Z"})"}));
  ASSERT_NO_FATAL_FAILURE(start());  // a restart while it is down
  unreachable(1);
  ASSERT_TRUE(supervisor->read_job());  // any read that answers
  ASSERT_TRUE(supervisor->read_snapshot());
  const auto said = recorded();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[1],
            R"(printer_read_again {"unread_s":600,"unread_since":"2026-03-01T10:00:00Z"})");
}

}  // namespace
}  // namespace halvora
