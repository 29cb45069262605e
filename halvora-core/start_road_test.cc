// A start's own steps on the action road, against the real store: the wait
// for the file's analysis, the filament check under each mode, which print
// the start acts on, and what it records once started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-core/spool_testing.h"
#include "halvora-core/stored_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using Op = FakePrinter::Operation;
using V = PreflightVerdict;
using Kinds = std::vector<std::string>;

const Actor kAgent = Actor::Agent{"halvora-1"};
const Actor kOperator = Actor::Operator{};

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// A printer whose every read of a file's facts moves the manual clock one
// second on, and which may finish its analysis after some reads.
class SlowAnalysis : public FakePrinter {
 public:
  explicit SlowAnalysis(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  void analysed_after(int reads, FileFacts facts) {
    analysed_after_ = reads;
    analysed_ = std::move(facts);
  }
  int fact_reads() const { return reads_; }

  PrinterResult<FileFacts> file_facts(FileName file) override {
    if (++reads_ == analysed_after_) add_file(analysed_);
    auto facts = FakePrinter::file_facts(std::move(file));
    clock_->advance(1);
    return facts;
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::atomic<int> reads_ = 0;
  int analysed_after_ = -1;
  FileFacts analysed_{.name = *FileName::make("cube.gcode"), .origin = "local"};
};

FileFacts cube(std::optional<std::vector<ToolFilament>> filament = std::nullopt) {
  return FileFacts{.name = *FileName::make("cube.gcode"), .origin = "local", .filament = filament};
}

class StartRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    printer->add_file(cube());
    printer->set_state(PrinterState::operational());
  }

  void TearDown() override { test_support::let_go(supervisor); }

  void start_supervisor(PreflightMode mode, std::uint64_t wait_s = 2) {
    auto config = test_support::road_config();
    config.spools.preflight = mode;
    config.spools.analysis_wait_seconds = wait_s;
    supervisor = Supervisor::create(std::move(config), printer, store.stores(), vision,
                                    std::make_shared<FakeSupervisor>(), clock);
    ASSERT_TRUE(test_support::eventually([&] { return store.due_reads() > 0; }));
  }

  SpoolRecord load(test_support::SpoolFacts facts) {
    return test_support::put_spool(*store.operator->(), facts, clock->now());
  }

  PrintAction start(const Actor& actor, bool override_check = false) {
    JobManifest manifest;
    manifest.file_name = "cube.gcode";
    manifest.allowed = {{Adjustable::feedrate(), {0.8, 2.0}}};
    return PrintAction::StartPrint{*FileName::make("cube.gcode"), manifest, override_check, "go",
                                   actor};
  }

  ActionOutcome request(const PrintId& on, const PrintAction& action) {
    auto outcome = supervisor->request_action(on, action);
    if (!outcome) throw std::runtime_error(outcome.error().message());
    return std::move(*outcome);
  }

  // The events of no print, oldest first: where a refused start leaves its own.
  std::vector<EventRecord> printer_wide() {
    TimelineQuery query;
    for (std::string_view name : {ActionRequestedPayload::kKind, PreflightCheckedPayload::kKind,
                                  ActionRejectedPayload::kKind}) {
      query.kinds.push_back(*EventKind::from_str(name));
    }
    std::vector<EventRecord> events = store->timeline(query).value();
    std::erase_if(events, [](const EventRecord& event) { return event.print_id.has_value(); });
    std::ranges::reverse(events);
    return events;
  }
  static Kinds kinds(const std::vector<EventRecord>& events) {
    Kinds names;
    for (const auto& event : events) names.push_back(event.body.kind.name());
    return names;
  }

  // The preflight the start recorded.
  Preflight recorded_preflight(const PrintId& print) { return recorded_preflight(store.events(print)); }
  Preflight recorded_preflight(const std::vector<EventRecord>& events) {
    for (const auto& event : events) {
      if (event.body.kind.name() != PreflightCheckedPayload::kKind) continue;
      const auto* preflight = event.body.payload.find("preflight");
      if (!preflight) break;
      if (auto read = codec::from_value(*preflight, &Preflight::read)) return std::move(*read);
    }
    throw std::runtime_error("no preflight_checked event");
  }
  std::size_t count(Op op) const { return std::ranges::count(printer->calls(), op); }

  test_support::StoredBundle store;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-03-01T10:00:00Z"));
  std::shared_ptr<SlowAnalysis> printer = std::make_shared<SlowAnalysis>(clock);
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<Supervisor> supervisor;
  PrintId unknown = PrintId::mint();
};

TEST_F(StartRoad, AnUnanalysedFileIsPolledThenRefusedWithTheConfiguredWait) {
  start_supervisor(PreflightMode::kRefuse, 2);
  load({});
  auto outcome = request(unknown, start(kOperator));

  // Read at once, again after one poll, when two clock seconds have passed;
  // then once more by the check itself.
  EXPECT_EQ(printer->fact_reads(), 3);
  EXPECT_EQ(outcome.record.decision,
            PolicyDecision::rejected(RejectionReason::AnalysisUnavailable{"cube.gcode", 2}));
  EXPECT_EQ(count(Op::kStart), 0u);
  // The refusal is recorded, and no print is left behind to be ended later.
  EXPECT_TRUE(store->prints().value().empty());
  EXPECT_EQ(outcome.record.print_id, unknown);
  const auto events = printer_wide();
  EXPECT_EQ(kinds(events), (Kinds{"action_requested", "preflight_checked", "action_rejected"}));
  EXPECT_EQ(recorded_preflight(events).verdict, V::kNoAnalysis);
}

// A printer that does not answer will not analyse the file either: the start
// ends at its first read with the printer's own sentence, and records nothing.
TEST_F(StartRoad, AnUnreachablePrinterEndsTheWaitAtOnce) {
  start_supervisor(PreflightMode::kRefuse, 300);
  load({});
  const PrinterError unreachable{PrinterError::Unreachable{"connection refused"}};
  printer->fail_next(Op::kFileFacts, unreachable);
  auto outcome = supervisor->request_action(unknown, start(kOperator));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError(unreachable));
  EXPECT_EQ(printer->fact_reads(), 1);
  EXPECT_TRUE(store->prints().value().empty());
  EXPECT_TRUE(printer_wide().empty());

  // The preflight says the same rather than judging the file unanalysed.
  printer->fail_next(Op::kFileFacts, unreachable);
  EXPECT_EQ(supervisor->preflight(*FileName::make("cube.gcode")), std::unexpected(CoreError(unreachable)));
}

TEST_F(StartRoad, TheWaitEndsWhenTheAnalysisArrives) {
  start_supervisor(PreflightMode::kRefuse, 300);
  load({});
  printer->analysed_after(2, cube(std::vector<ToolFilament>{{0, 1000}}));
  auto outcome = request(unknown, start(kOperator));
  EXPECT_EQ(printer->fact_reads(), 3);
  EXPECT_TRUE(outcome.execution.carried_out());
  EXPECT_EQ(recorded_preflight(outcome.record.print_id).verdict, V::kPassed);
}

struct NoWaitCase {
  const char* what;
  PreflightMode mode;
  std::uint64_t wait_s;
  bool spool;
  int reads;  // the check's own read only
  V verdict;
};

class NoWait : public StartRoad, public ::testing::WithParamInterface<NoWaitCase> {};

TEST_P(NoWait, TheStartReadsNoFactsBeforeDeciding) {
  const auto& c = GetParam();
  start_supervisor(c.mode, c.wait_s);
  if (c.spool) load({});
  auto outcome = request(unknown, start(kAgent));
  EXPECT_EQ(printer->fact_reads(), c.reads);
  EXPECT_TRUE(outcome.execution.carried_out());
  const auto preflight = recorded_preflight(outcome.record.print_id);
  EXPECT_EQ(preflight.verdict, c.verdict);
  if (c.mode == PreflightMode::kOff) {
    EXPECT_TRUE(preflight.tools.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    StartRoad, NoWait,
    ::testing::Values(NoWaitCase{"NoSpoolLoaded", PreflightMode::kRefuse, 300, false, 1, V::kUnchecked},
                      NoWaitCase{"NoWaitConfigured", PreflightMode::kWarn, 0, true, 1, V::kWarned},
                      NoWaitCase{"NoCheck", PreflightMode::kOff, 300, true, 0, V::kUnchecked}),
    [](const ::testing::TestParamInfo<NoWaitCase>& info) { return std::string(info.param.what); });

TEST_F(StartRoad, OnlyTheOperatorOverridesARefusal) {
  start_supervisor(PreflightMode::kRefuse, 0);
  printer->add_file(cube(std::vector<ToolFilament>{{0, 12000}}));
  const auto spool = load({.remaining_g = 40});

  auto agent = request(unknown, start(kAgent, true));
  ASSERT_FALSE(agent.record.decision.is_accepted());
  const auto* short_of =
      std::get_if<RejectionReason::InsufficientFilament>(&agent.record.decision.rejection->variant());
  ASSERT_TRUE(short_of);
  EXPECT_EQ(short_of->spool_id, spool.id);
  EXPECT_EQ(count(Op::kStart), 0u);
  EXPECT_EQ(recorded_preflight(printer_wide()).verdict, V::kInsufficient);
  EXPECT_TRUE(store->prints().value().empty());

  auto operator_start = request(agent.record.print_id, start(kOperator, true));
  EXPECT_TRUE(operator_start.execution.carried_out());
  const auto preflight = recorded_preflight(operator_start.record.print_id);
  EXPECT_EQ(preflight.verdict, V::kOverridden);
}

TEST_F(StartRoad, WarnLetsAShortSpoolThrough) {
  start_supervisor(PreflightMode::kWarn, 0);
  printer->add_file(cube(std::vector<ToolFilament>{{0, 12000}, {1, 100}}));
  load({.remaining_g = 40});
  auto outcome = request(unknown, start(kAgent));
  EXPECT_TRUE(outcome.execution.carried_out());
  const auto preflight = recorded_preflight(outcome.record.print_id);
  EXPECT_EQ(preflight.verdict, V::kWarned);
  ASSERT_EQ(preflight.tools.size(), 2u);
  EXPECT_EQ(preflight.tools[1].verdict, V::kUnchecked);
}

TEST_F(StartRoad, AStartOnAnIdlePrinterOpensItsPrintAndRecordsItOnce) {
  start_supervisor(PreflightMode::kRefuse, 0);
  printer->add_file(cube(std::vector<ToolFilament>{{1, 100}}));
  const auto spool = load({.tool = 1});
  auto outcome = request(unknown, start(kOperator));
  ASSERT_TRUE(outcome.execution.carried_out());
  const PrintId print = outcome.record.print_id;
  // The print takes the id the start named.
  EXPECT_EQ(print, unknown);
  const auto record = store->print(print).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->file_name, "cube.gcode");
  EXPECT_EQ(record->narrowings.size(), 1u);
  EXPECT_TRUE(store->manifest(print).value());
  EXPECT_TRUE(supervisor->was_seen_running(print));
  EXPECT_EQ(store.kinds_of(print),
            (Kinds{"action_requested", "preflight_checked", "print_started", "action_executed"}));
  const auto started = store.events(print)[2].payload_as<PrintStartedPayload>().value();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->started_by, outcome.record.id);
  EXPECT_EQ(started->loaded, (std::vector<LoadedSpool>{{1, spool.id}}));

  // The printer cannot say what it runs, so the print stays open and a
  // second start acts on it, without a second start record.
  printer->fail_next(Op::kJob, PrinterError{PrinterError::InvalidState{"busy"}});
  printer->set_state(PrinterState::operational());
  auto again = request(print, start(kOperator));
  ASSERT_TRUE(again.execution.carried_out());
  EXPECT_EQ(again.record.print_id, print);
  EXPECT_EQ(std::ranges::count(store.kinds_of(print), std::string("print_started")), 1);
  EXPECT_EQ(store->open_prints().value().size(), 1u);
}

// A start naming the print that just ended would open a new print under
// another id: it is refused, saying so, before anything reaches the
// printer; named anew, the start opens its print under that id.
TEST_F(StartRoad, AnEndedJobIsSettledAndAStartNamingItIsRefusedInWords) {
  start_supervisor(PreflightMode::kRefuse, 0);
  const PrintId old = store->open_print(std::nullopt, "old.gcode").value().id;
  printer->set_job(JobSnapshot{.file_name = "old.gcode", .state = PrinterState::operational()});
  auto refused = supervisor->request_action(old, start(kOperator));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError(CoreError::PrintIdTaken{old}));
  EXPECT_TRUE(refused.error().message().starts_with(
      "print " + old.to_string() + " is on the record already, and with no print open a start "
      "opens a new print under the id it names: give an id no print has, such as "))
      << refused.error().message();
  EXPECT_EQ(count(Op::kStart), 0u);
  EXPECT_TRUE(store->print(old).value()->ended_at);
  EXPECT_EQ(store->prints().value().size(), 1u);

  auto outcome = request(unknown, start(kOperator));
  ASSERT_TRUE(outcome.execution.carried_out());
  EXPECT_EQ(outcome.record.print_id, unknown);
  EXPECT_EQ(store->print(unknown).value()->file_name, "cube.gcode");
}

// A start naming an id of no open print while one is open has nothing to
// act on: it is refused naming the open print and the printer's word for
// it, before anything is recorded or reaches the printer.
TEST_F(StartRoad, AStartNamingAnotherIdWhileAPrintIsOpenIsRefusedNamingTheOpenOne) {
  struct Case {
    PrinterState state;
    std::optional<std::string> text;
    std::string word;
  };
  const Case cases[] = {{PrinterState::printing(), "Printing", "printing"},
                        {PrinterState::paused(), "Pausing", "pausing"}};
  start_supervisor(PreflightMode::kRefuse, 0);
  const PrintId open = store->open_print(std::nullopt, "old.gcode").value().id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    printer->set_job(JobSnapshot{
        .file_name = "old.gcode", .print_time_s = 5, .state = c.state, .state_text = c.text});
    auto refused = supervisor->request_action(unknown, start(kOperator));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError(CoreError::PrintStillOpen{open, c.word}));
    EXPECT_EQ(refused.error().message(),
              "print " + open.to_string() + " is still open (" + c.word +
                  "), and no other print starts while one is: cancel it (`halvora cancel "
                  "--print-id " + open.to_string() +
                  " --actor operator --reason '...'`) or wait for it to end, then start again");
  }
  EXPECT_EQ(count(Op::kStart), 0u);
  EXPECT_TRUE(printer_wide().empty());
  EXPECT_TRUE(store.kinds_of(open).empty());
  EXPECT_EQ(store->prints().value().size(), 1u);
}

TEST_F(StartRoad, AStoreFailureBeforeTheWaitWritesNothing) {
  start_supervisor(PreflightMode::kRefuse, 300);
  load({});
  store.failing().fail_next("loaded_spools", StoreError::database("disk I/O error"));
  auto outcome = supervisor->request_action(unknown, start(kOperator));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError(StoreError::database("disk I/O error")));
  EXPECT_EQ(printer->fact_reads(), 0);
  EXPECT_TRUE(store->prints().value().empty());
}

}  // namespace
}  // namespace halvora
