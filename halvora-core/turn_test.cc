#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-core/memory_store_testing.h"
#include "halvora-core/stored_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-types/log_testing.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using Op = FakePrinter::Operation;
using test_support::MemoryStore;
using Kinds = std::vector<std::string>;

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

using test_support::everyone_everything;

// Hands out one turn access per turn and counts the revokes.
class Authority : public TurnAuthority {
 public:
  std::atomic<int> opened = 0;
  std::atomic<int> revoked = 0;

  OpenedTurn open(const PrintId&) override {
    ++opened;
    auto access = std::make_shared<FakeTurnAccess>();
    return OpenedTurn(access, [this, access] {
      access->revoke();
      ++revoked;
    });
  }
};

// A port whose agent fails by throwing.
class ThrowingSupervisor : public SupervisorPort {
 public:
  SupervisorResult<TurnOutcome> run_turn(TurnRequest, std::shared_ptr<TurnAccess>) override {
    throw std::runtime_error("the harness crashed");
  }
  SupervisorResult<void> close_session(PrintId, std::string) override { return {}; }
};

class Turns : public ::testing::Test {
 protected:
  void SetUp() override { build(std::make_shared<FakeSupervisor>()); }

  void build(std::shared_ptr<SupervisorPort> port, SpendingBound spending = {}) {
    port_ = port;
    CoreConfig config("halvora context --print-id {print_id}",
                      {{Adjustable::feedrate(), {0.5, 1.5}}}, everyone_everything(), 0);
    config.expiry_interval = std::chrono::hours(1);
    config.spending = spending;
    store = std::make_shared<MemoryStore>();
    supervisor = Supervisor::create(std::move(config), printer, stores(), vision, port, clock);
    supervisor->install_turn_authority(authority);
    ASSERT_TRUE(test_support::eventually([&] { return expiry_started(); }));
    printer->set_state(PrinterState::printing());
    printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
  }

  // What a fixture over another store replaces.
  virtual Stores stores() { return Stores::of(store); }
  virtual bool expiry_started() const { return store->due_reads > 0; }
  virtual Kinds kinds_of(const PrintId& print) const { return store->kinds_of(print); }

  FakeSupervisor& agent() { return static_cast<FakeSupervisor&>(*port_); }

  NormalizedAlert alert(std::optional<std::int64_t> provider = 41,
                        std::optional<Detection> detection = std::nullopt) {
    return NormalizedAlert{
        .source = "obico",
        .body = EventBody{*EventKind::from_str("failure_alert"), codec::to_value(codec::Node::object())},
        .raw = RawBytes(),
        .image = std::nullopt,
        .correlation = Correlation{.file_name = "benchy.gcode",
                                   .started_at = std::nullopt,
                                   .ended_at = std::nullopt,
                                   .provider_print_id = provider},
        .detection = detection,
        .received_at = clock->now(),
        .filament_change = false};
  }

  Received receive(const NormalizedAlert& a) {
    auto received = supervisor->receive_event(a);
    if (!received) throw std::runtime_error(received.error().message());
    return std::move(*received);
  }

  // Shared by the fixtures over each store.
  void the_agent_calls_back() {
    auto received = receive(alert());
    ASSERT_TRUE(received.turn);
    const PrintId print = received.turn->print.id;
    std::optional<PrintContext> seen;
    std::optional<PrintContext> status;
    std::optional<Look> looked;
    std::optional<ActionOutcome> paused;
    agent().while_turns_run([&](const TurnRequest& request) {
      // The printer moves on after the turn's context was gathered.
      printer->set_snapshot(PrinterSnapshot{.connection = PrinterState::printing(),
                                            .feedrate_factor = Reported{0.7},
                                            .observed_at = Timestamp()});
      if (auto c = supervisor->context(request.print_id)) seen = std::move(*c);
      if (auto stored = stores().print->print(request.print_id); stored && *stored) {
        if (auto c = supervisor->context(**stored, Supervisor::ContextScope::kStatus)) status = std::move(*c);
      }
      auto arrivals = supervisor->await_arrivals(request.print_id, 0s, Looker::kTurn);
      if (auto l = supervisor->take_look(request.print_id, std::move(arrivals), 0s, Looker::kTurn)) {
        looked = std::move(*l);
      }
      if (auto p = supervisor->request_action(request.print_id,
                                              PrintAction::Pause{"let me see", Actor::Agent{"a"}})) {
        paused = std::move(*p);
      }
    });

    ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
    ASSERT_TRUE(seen && status && looked && paused);
    EXPECT_EQ(seen->printer->feedrate_factor, Reported{1.0});  // the held document
    // A status tells the printer as it is now, whoever holds the print.
    ASSERT_TRUE(status->printer);
    EXPECT_EQ(status->printer->feedrate_factor, Reported{0.7});
    EXPECT_TRUE(paused->execution.carried_out());
    EXPECT_EQ(authority->opened, 1);
    EXPECT_EQ(authority->revoked, 1);
    EXPECT_FALSE(supervisor->held_context(print));
    EXPECT_EQ(kinds_of(print),
              (Kinds{"print_started", "failure_alert", "turn_started", "camera_look",
                     "action_requested", "action_executed", "turn_ended",
                     "supervision_session_opened", "agent_assessment"}));
    // After the turn a context is gathered afresh.
    EXPECT_EQ(supervisor->context(print)->printer->feedrate_factor, Reported{0.7});
  }

  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-03-01T10:00:00Z"));
  std::shared_ptr<Authority> authority = std::make_shared<Authority>();
  std::shared_ptr<SupervisorPort> port_;
  std::shared_ptr<MemoryStore> store;
  std::shared_ptr<Supervisor> supervisor;
};

TEST_F(Turns, TheAgentCallsBackWhileItsTurnHoldsThePrint) { the_agent_calls_back(); }

// The same turn over the real store.
class StoredTurns : public Turns {
 protected:
  Stores stores() override { return real.stores(); }
  bool expiry_started() const override { return real.due_reads() > 0; }
  Kinds kinds_of(const PrintId& print) const override { return real.kinds_of(print); }
  // The expiry thread ends before the store goes, and before the program does.
  void TearDown() override { test_support::let_go(supervisor); }

  // The events the print's "port_failure" records name, in id order, each
  // checked to say the server stopped.
  std::vector<EventId> not_supervised(const PrintId& print) {
    std::vector<EventId> recorded;
    for (const EventRecord& event : real.events(print)) {
      if (event.body.kind.name() != PortFailurePayload::kKind) continue;
      EXPECT_NE(codec::compact(event.body.payload).find(kTurnsStopped), std::string::npos)
          << codec::compact(event.body.payload);
      const codec::Value* named = event.body.payload.find("event_id");
      EXPECT_TRUE(named && named->is_string());
      if (named && named->is_string()) recorded.push_back(*EventId::from_str(named->as_string()));
    }
    std::ranges::sort(recorded);
    return recorded;
  }

  test_support::StoredBundle real;
};

TEST_F(StoredTurns, TheAgentCallsBackWhileItsTurnHoldsThePrint) { the_agent_calls_back(); }

TEST_F(StoredTurns, AlertsQueuedDuringATurnMakeExactlyOneMoreTurnDrivenByTheNewest) {
  auto received = receive(alert());
  ASSERT_TRUE(received.turn);
  std::vector<EventId> queued;
  std::atomic<int> turns = 0;
  agent().while_turns_run([&](const TurnRequest&) {
    if (turns++ > 0) return;
    for (int i = 0; i < 2; ++i) {
      clock->advance(1);
      auto later = receive(alert());
      EXPECT_FALSE(later.turn);
      queued.push_back(later.event.id);
    }
  });
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));

  const auto requests = agent().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].event.id, queued[1]);
  ASSERT_EQ(requests[1].situation.arrived_while_busy.size(), 1u);
  EXPECT_EQ(requests[1].situation.arrived_while_busy[0].id, queued[0]);
  EXPECT_FALSE(supervisor->held_context(requests[0].print_id));
  EXPECT_EQ(authority->revoked, 2);
}

// The close-out settles the print's filament, which the real store keeps.
// Only the printer's state says the print is over, not yet its job.
TEST_F(StoredTurns, AnOperationalPrinterClosesThePrintOutAfterTheTurn) {
  auto received = receive(alert());
  const PrintId print = received.turn->print.id;
  printer->set_state(PrinterState::operational());
  printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
  agent().while_turns_run([&](const TurnRequest&) { receive(alert()); });  // dropped at close-out
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));

  const auto ended = real->print(print).value();
  ASSERT_TRUE(ended && ended->ended_at);
  EXPECT_EQ(ended->end_reason, "the print was cancelled");
  EXPECT_EQ(ended->outcome, PrintOutcome::kCancelled);
  const auto kinds = kinds_of(print);
  EXPECT_EQ(std::ranges::count(kinds, "print_ended"), 1);
  EXPECT_EQ(kinds.back(), "supervision_session_closed");
  EXPECT_EQ(agent().requests().size(), 1u);
  EXPECT_TRUE(agent().session(print)->closed_at);
  printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::operational()});
  EXPECT_TRUE(receive(alert()).turn == std::nullopt);  // an ended print claims nothing
}

TEST_F(StoredTurns, IntakeMatchesAnOpenPrintStartedWithinTwoMinutes) {
  struct Case {
    std::int64_t seconds_later;
    bool same_print;
  };
  for (const Case c : {Case{120, true}, Case{121, false}}) {
    const auto open = real->open_print(std::nullopt, "benchy.gcode")->id;
    ASSERT_TRUE(real->record_job_sighting(open, at("2026-03-01T09:00:00Z"), std::nullopt));
    auto a = alert(1000 + c.seconds_later);
    a.correlation->started_at = at("2026-03-01T09:00:00Z").plus_seconds(c.seconds_later).value();
    auto received = receive(a);
    // A later start is another run of the file than the one the printer
    // runs: it names no print, and opens none.
    EXPECT_EQ(received.event.print_id,
              c.same_print ? std::optional(open) : std::optional<PrintId>()) << c.seconds_later;
    EXPECT_EQ(received.turn.has_value(), c.same_print) << c.seconds_later;
    EXPECT_EQ(real->open_prints().value().size(), 1u) << c.seconds_later;
    if (received.turn) supervisor->release_turn(open);
    ASSERT_TRUE(real->end_print(open, PrinterState::operational(), clock->now(), "done"));
  }
}

// The printer went on to another file while the agent's turn ran: its pause
// of the print it supervises is refused as not active, nothing reaches the
// printer, and the next reading ends the print.
TEST_F(StoredTurns, AnActionAfterThePrinterWentOnToAnotherJobIsRefusedAndSendsNothing) {
  auto received = receive(alert());
  ASSERT_TRUE(received.turn);
  const PrintId print = received.turn->print.id;
  std::optional<ActionOutcome> paused;
  agent().while_turns_run([&](const TurnRequest&) {
    printer->set_job(JobSnapshot{.file_name = "second.gcode", .state = PrinterState::printing()});
    if (auto p = supervisor->request_action(print, PrintAction::Pause{"stop", Actor::Agent{"a"}})) {
      paused = std::move(*p);
    }
  });
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->record.decision, PolicyDecision::rejected(RejectionReason::NoActivePrint{}));
  EXPECT_FALSE(paused->execution.carried_out());
  EXPECT_TRUE(std::ranges::none_of(printer->calls(), [](Op op) { return op == Op::kPause; }));

  auto listed = supervisor->list_and_adopt_prints();
  ASSERT_TRUE(listed && listed->running);
  EXPECT_NE(listed->running->id, print);
  const auto ended = real->print(print).value();
  ASSERT_TRUE(ended && ended->ended_at);
  EXPECT_EQ(ended->end_reason, "a job of another file replaced it");
}

// A turn claimed for a print the printer no longer runs ends the print
// instead of running its agent.
TEST_F(StoredTurns, ATurnOnAPrintAnotherJobReplacedEndsItAndRunsNoAgent) {
  auto received = receive(alert());
  ASSERT_TRUE(received.turn);
  const PrintId print = received.turn->print.id;
  printer->set_job(JobSnapshot{.file_name = "second.gcode", .state = PrinterState::printing()});
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  EXPECT_TRUE(agent().requests().empty());
  EXPECT_FALSE(supervisor->print_claimed(print));
  const auto ended = real->print(print).value();
  ASSERT_TRUE(ended && ended->ended_at);
  EXPECT_EQ(ended->end_reason, "a job of another file replaced it");
}

// A turn claimed for a print the printer is cancelling runs no agent, and
// leaves the print open until the printer says the cancel is done.
TEST_F(StoredTurns, ATurnOnAPrintBeingCancelledRunsNoAgent) {
  auto received = receive(alert());
  ASSERT_TRUE(received.turn);
  const PrintId print = received.turn->print.id;
  printer->set_state(PrinterState::cancelling());
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  EXPECT_TRUE(agent().requests().empty());
  EXPECT_FALSE(supervisor->print_claimed(print));
  const auto open = real->print(print).value();
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->ended_at);
}

// An alert names a print only when its file is the printer's current job:
// otherwise, and when the job cannot be read, it is recorded against no
// print, opens none and claims nothing.
TEST_F(StoredTurns, AnAlertOfAFileThePrinterIsNotPrintingNamesNoPrint) {
  struct Case {
    std::string name;
    std::function<void(NormalizedAlert&)> alter;
  };
  const Case cases[] = {
      {"another file", [](NormalizedAlert& a) { a.correlation->file_name = "ghost.gcode"; }},
      {"no file", [](NormalizedAlert& a) { a.correlation->file_name.reset(); }},
      {"an idle printer",
       [&](NormalizedAlert&) {
         printer->set_job(JobSnapshot{.file_name = "benchy.gcode",
                                      .state = PrinterState::operational()});
       }},
      {"an unreadable job",
       [&](NormalizedAlert&) {
         printer->fail_next(Op::kJob, PrinterError{PrinterError::Unreachable{"timed out"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
    auto a = alert(std::nullopt);
    c.alter(a);
    auto received = receive(a);
    EXPECT_FALSE(received.turn);
    EXPECT_FALSE(received.event.print_id);
  }
  const auto prints = real->prints().value();
  for (const auto& print : prints) {
    EXPECT_NE(print.file_name, "ghost.gcode");
  }
  EXPECT_TRUE(agent().requests().empty());
}

// Alerts taken together are recorded as each would be alone, in their order,
// from one reading of the printer's job and in one write.
TEST_F(StoredTurns, AlertsRecordedTogetherKeepTheirOrderInOneWriteFromOneReading) {
  auto asked = std::make_shared<std::vector<std::string>>();
  auto guard = std::make_shared<std::mutex>();
  real.failing().fail_when([asked, guard](std::string_view op) -> std::optional<StoreError> {
    std::lock_guard lock(*guard);
    if (op.starts_with("append_event")) asked->emplace_back(op);
    return std::nullopt;
  });
  std::vector<NormalizedAlert> alerts{alert(41), alert(), alert(), alert(41)};
  alerts[1].correlation.reset();
  alerts[2].correlation->file_name = "ghost.gcode";
  for (auto& a : alerts) {
    clock->advance(1);
    a.received_at = clock->now();
  }
  const auto job_reads = [&] { return std::ranges::count(printer->calls(), Op::kJob); };
  const auto reads_before = job_reads();
  auto recorded = supervisor->record_alerts(alerts);
  real.failing().fail_when(nullptr);

  ASSERT_EQ(recorded.size(), alerts.size());
  for (const auto& r : recorded) ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(job_reads() - reads_before, 1);
  ASSERT_TRUE(recorded[0]->print && recorded[3]->print);
  const PrintId print = recorded[0]->print->id;
  EXPECT_EQ(recorded[3]->print->id, print);
  EXPECT_EQ(recorded[3]->print->provider_print_id, 41);
  EXPECT_FALSE(recorded[1]->print || recorded[1]->event.print_id);
  EXPECT_FALSE(recorded[2]->print || recorded[2]->event.print_id);
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recorded[i]->event.received_at, alerts[i].received_at);
    if (i > 0) {
      EXPECT_LT(recorded[i - 1]->event.id, recorded[i]->event.id);
    }
  }
  const auto kinds = kinds_of(print);
  EXPECT_EQ(std::ranges::count(kinds, "print_started"), 1);
  EXPECT_EQ(std::ranges::count(kinds, "failure_alert"), 2);
  const auto batch = std::ranges::find(*asked, "append_events");
  EXPECT_EQ(std::vector<std::string>(batch, asked->end()),
            (std::vector<std::string>{"append_events", "append_event", "append_event",
                                      "append_event", "append_event"}));
}

// A failed write of the batch is retried one alert at a time, so that the
// store's refusal of one fails that one alone; a failed reading of the open
// prints is retried for each alert.
TEST_F(StoredTurns, AlertsRecordedTogetherFailOnlyOneByOne) {
  ASSERT_TRUE(supervisor->record_alert(alert(41)));  // the print is open from here on
  struct Case {
    std::string name;
    std::function<std::optional<StoreError>(std::string_view op, int& singles)> rule;
    std::size_t refused;  // the alert the store refuses, or 3 for none
  };
  const StoreError broken = StoreError::database("disk I/O error");
  const Case cases[] = {
      {"the batch write fails",
       [&](std::string_view op, int&) -> std::optional<StoreError> {
         if (op == "append_events") return broken;
         return std::nullopt;
       },
       3},
      {"the store refuses the second alert",
       [&](std::string_view op, int& singles) -> std::optional<StoreError> {
         if (op == "append_events") {
           singles = 0;  // the single appends counted from here
           return broken;
         }
         if (op == "append_event" && ++singles == 2) return broken;
         return std::nullopt;
       },
       1},
      {"the open prints cannot be read once",
       [&](std::string_view op, int& singles) -> std::optional<StoreError> {
         if (op == "open_prints" && singles++ == 0) return broken;
         return std::nullopt;
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto singles = std::make_shared<int>(0);
    real.failing().fail_when([rule = c.rule, singles](std::string_view op) {
      return op == "due_interventions" ? std::nullopt : rule(op, *singles);
    });
    std::vector<NormalizedAlert> alerts{alert(41), alert(41), alert(41)};
    for (auto& a : alerts) {
      clock->advance(1);
      a.received_at = clock->now();
    }
    auto recorded = supervisor->record_alerts(alerts);
    real.failing().fail_when(nullptr);

    ASSERT_EQ(recorded.size(), alerts.size());
    std::vector<Timestamp> kept;
    for (std::size_t i = 0; i < alerts.size(); ++i) {
      SCOPED_TRACE(i);
      if (i == c.refused) {
        EXPECT_FALSE(recorded[i]);
        continue;
      }
      ASSERT_TRUE(recorded[i]) << recorded[i].error().message();
      EXPECT_TRUE(recorded[i]->print);
      kept.push_back(alerts[i].received_at);
    }
    std::vector<Timestamp> stored;
    for (const auto& event : real.events(recorded[0]->print->id)) {
      if (event.body.kind.name() == "failure_alert" && event.received_at >= alerts[0].received_at) {
        stored.push_back(event.received_at);
      }
    }
    EXPECT_EQ(stored, kept);
  }
}

TEST_F(Turns, IntakeWithoutACorrelationRecordsOnly) {
  auto a = alert();
  a.correlation.reset();
  a.detection = Detection{1, false, true};
  a.image = *WebAddress::make("http://camera/1.jpg");
  auto received = receive(a);
  EXPECT_FALSE(received.turn);
  EXPECT_FALSE(received.event.print_id);
  EXPECT_TRUE(vision->cleared().empty());
  EXPECT_EQ(store->events().size(), 1u);
}

TEST_F(StoredTurns, APictureThatCannotBeFetchedStillClaimsThePrint) {
  auto a = alert(41, Detection{1, false, true});
  a.image = *WebAddress::make("http://camera/missing.jpg");
  auto received = receive(a);
  ASSERT_TRUE(received.turn);
  const PrintId print = received.turn->print.id;
  EXPECT_EQ(kinds_of(print), (Kinds{"print_started", "failure_alert", "port_failure"}));
  EXPECT_TRUE(supervisor->detector_paused(print));
}

TEST_F(Turns, TheContextCarriesTheNewestEventsAndLeavesOutWhatItCouldNotRead) {
  const auto print = store->open_print(std::nullopt, "benchy.gcode")->id;
  for (int i = 0; i < 25; ++i) {
    clock->advance(1);
    ASSERT_TRUE(supervisor->append_system_event(print, *EventBody::of(CameraLookPayload{})));
  }
  printer->fail_next(Op::kSnapshot, PrinterError{PrinterError::Unreachable{"timed out"}});
  printer->fail_next(Op::kJob, PrinterError{PrinterError::Unreachable{"timed out"}});
  const auto before = store->events().size();
  auto context = supervisor->context(print);
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->printer);
  EXPECT_FALSE(context->job);
  EXPECT_FALSE(context->manifest);
  EXPECT_TRUE(context->interventions.empty());
  ASSERT_EQ(context->recent_events.size(), 20u);
  EXPECT_EQ(context->recent_events.front().id, store->events().back().id);
  EXPECT_EQ(store->events().size(), before);  // no event to point a failure at
  EXPECT_TRUE(context->to_json());

  auto unknown = supervisor->context(PrintId::mint());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(std::holds_alternative<CoreError::UnknownPrint>(unknown.error().cause));
}

// A status gathers the print, the printer, the job and the interventions as
// a whole context does, and reads nothing it does not show.
TEST_F(Turns, AStatusContextCarriesWhatAStatusShowsAndNoMore) {
  const auto print = store->open_print(std::nullopt, "benchy.gcode")->id;
  clock->advance(1);
  ASSERT_TRUE(supervisor->append_system_event(print, *EventBody::of(CameraLookPayload{})));
  auto whole = supervisor->context(print);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->recent_events.size(), 1u);

  auto status = supervisor->context(**store->print(print), Supervisor::ContextScope::kStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->print, whole->print);
  EXPECT_EQ(status->printer, whole->printer);
  EXPECT_EQ(status->job, whole->job);
  EXPECT_EQ(status->interventions, whole->interventions);
  EXPECT_TRUE(status->recent_events.empty());
  EXPECT_FALSE(status->manifest);
}

// Holds every read of one operation, once begun, until the gate opens: it
// answers what the printer held when the read began.
class GatedPrinter : public FakePrinter {
 public:
  explicit GatedPrinter(Op gated) : gated_(gated) {}

  PrinterResult<PrinterSnapshot> snapshot() override {
    return held(Op::kSnapshot, FakePrinter::snapshot());
  }
  PrinterResult<JobSnapshot> job() override { return held(Op::kJob, FakePrinter::job()); }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  // The next held read throws once let through, as a port that breaks its word.
  void throw_next() {
    std::lock_guard lock(mutex_);
    throw_next_ = true;
  }

  bool await_begun(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return begun_ >= count; });
  }

 private:
  template <typename Result>
  Result held(Op operation, Result result) {
    if (operation != gated_) return result;
    std::unique_lock lock(mutex_);
    ++begun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    if (std::exchange(throw_next_, false)) throw std::runtime_error("the port broke");
    return result;
  }

  const Op gated_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
  bool open_ = false;
  bool throw_next_ = false;
};

// Opens the gate as it goes: declared after the readers, so that a failed
// assertion lets them through before they are joined.
struct Opener {
  GatedPrinter& printer;
  ~Opener() { printer.open(); }
};

TEST_F(Turns, ContextsQueuedBehindAJobReadShareTheNextOne) {
  auto gated = std::make_shared<GatedPrinter>(Op::kJob);
  printer = gated;
  ASSERT_NO_FATAL_FAILURE(build(std::make_shared<FakeSupervisor>()));
  const auto print = store->open_print(std::nullopt, "benchy.gcode")->id;
  std::atomic<int> gathered = 0;
  const auto gather = [&] {
    auto context = supervisor->context(print);
    if (context && context->job) ++gathered;
  };
  std::vector<std::jthread> readers;
  Opener opener{*gated};
  readers.emplace_back(gather);
  ASSERT_TRUE(gated->await_begun(1));

  constexpr int kQueued = 4;
  for (int i = 0; i < kQueued; ++i) readers.emplace_back(gather);
  // All have arrived once one claimed the next read, queued for the
  // printer-wide lock, and the others wait for that read.
  ASSERT_TRUE(test_support::eventually(
      [&] { return supervisor->read_waiters().job == kQueued - 1; }));
  gated->open();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(gathered, 1 + kQueued);
  EXPECT_EQ(std::ranges::count(gated->calls(), Op::kJob), 2)
      << "the read under way when they came, and one they all share";
}

// A read that ends without settling (it failed, or its print had ended and
// settles nothing) leaves the contexts that waited for it to make the next
// one among themselves: none hangs, and they still share it.
TEST_F(Turns, ContextsWaitingForAReadThatSettlesNothingShareTheNextOne) {
  enum class Ending { kFailed, kPrintEnded };
  for (const Ending ending : {Ending::kFailed, Ending::kPrintEnded}) {
    SCOPED_TRACE(ending == Ending::kFailed ? "the read failed" : "its print had ended");
    auto gated = std::make_shared<GatedPrinter>(Op::kJob);
    printer = gated;
    ASSERT_NO_FATAL_FAILURE(build(std::make_shared<FakeSupervisor>()));
    const auto running = store->open_print(std::nullopt, "benchy.gcode")->id;
    PrintId first = running;
    if (ending == Ending::kFailed) {
      gated->fail_next(Op::kJob, PrinterError{PrinterError::Unreachable{"the cable is out"}});
    } else {
      first = store->open_print(std::nullopt, "older.gcode")->id;
      ASSERT_TRUE(store->end_print(first, PrinterState::operational(), clock->now(), "done"));
    }
    std::atomic<int> with_job = 0;
    const auto gather = [&](PrintId print) {
      auto context = supervisor->context(print);
      if (context && context->job) ++with_job;
    };
    std::vector<std::jthread> readers;
    Opener opener{*gated};
    readers.emplace_back(gather, first);
    ASSERT_TRUE(gated->await_begun(1));
    constexpr int kQueued = 4;
    for (int i = 0; i < kQueued; ++i) readers.emplace_back(gather, running);
    ASSERT_TRUE(test_support::eventually(
        [&] { return supervisor->read_waiters().job == kQueued - 1; }));
    gated->open();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(with_job, ending == Ending::kFailed ? kQueued : 1 + kQueued);
    EXPECT_EQ(std::ranges::count(gated->calls(), Op::kJob), 2)
        << "the read under way when they came, and one they all share";
  }
}

// Contexts queued behind a state read the gate holds.
class StateReadTurns : public Turns {
 protected:
  static constexpr int kQueued = 4;

  void SetUp() override {
    printer = gated;
    ASSERT_NO_FATAL_FAILURE(build(std::make_shared<FakeSupervisor>()));
    print = store->open_print(std::nullopt, "benchy.gcode")->id;
  }

  // Runs `first` until its state read begins, then `meanwhile`, then
  // `queued(0..kQueued-1)`, each on a thread of its own; lets the read
  // through once the queued all wait, and returns when every one is done.
  void queue_behind_a_read(const std::function<void()>& first, const std::function<void()>& meanwhile,
                           const std::function<void(int)>& queued) {
    std::atomic<int> done = 0;
    std::vector<std::jthread> readers;
    Opener opener{*gated};
    readers.emplace_back([&] {
      first();
      ++done;
    });
    ASSERT_TRUE(gated->await_begun(1));
    meanwhile();
    for (int i = 0; i < kQueued; ++i) {
      readers.emplace_back([&, i] {
        queued(i);
        ++done;
      });
    }
    ASSERT_TRUE(test_support::eventually([&] { return supervisor->read_waiters().state == kQueued; }));
    gated->open();
    ASSERT_TRUE(test_support::eventually([&] { return done == 1 + kQueued; }));
  }

  auto snapshots() const { return std::ranges::count(gated->calls(), Op::kSnapshot); }

  std::shared_ptr<GatedPrinter> gated = std::make_shared<GatedPrinter>(Op::kSnapshot);
  PrintId print = PrintId::mint();
};

// Contexts that arrive while a state read is under way share the next one.
// The read under way began before they came and may miss what they were
// asked about, so none of them takes it.
TEST_F(StateReadTurns, ContextsArrivingDuringAReadShareTheNextOneAndNeverAnOlder) {
  std::vector<std::optional<PrinterSnapshot>> seen(1 + kQueued);
  const auto gather = [&](int reader) {
    if (auto context = supervisor->context(print)) seen[reader] = context->printer;
  };
  const PrinterSnapshot moved_on{.connection = PrinterState::printing(),
                                 .feedrate_factor = Reported{0.7},
                                 .observed_at = Timestamp()};
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_read([&] { gather(0); }, [&] { gated->set_snapshot(moved_on); },
                                              [&](int i) { gather(1 + i); }));

  EXPECT_EQ(snapshots(), 2) << "the read under way when they came, and one they all share";
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->feedrate_factor, Reported{1.0});
  for (int i = 1; i <= kQueued; ++i) EXPECT_EQ(seen[i], moved_on) << "reader " << i;
}

// A shared read that fails fails for every context that waited for it, and
// each records the failure against the event it was handling.
TEST_F(StateReadTurns, AFailedSharedReadReachesEveryWaiter) {
  const PrintRecord record = **store->print(print);
  std::vector<EventId> handled;
  for (int i = 0; i < kQueued; ++i) {
    auto event = supervisor->append_system_event(print, *EventBody::of(CameraLookPayload{}));
    ASSERT_TRUE(event);
    handled.push_back(event->id);
  }
  const PrinterError cut{PrinterError::Unreachable{"the cable is out"}};
  std::vector<std::optional<PrintContext>> contexts(kQueued);
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_read(
      [&] { (void)supervisor->context(print); }, [&] { gated->fail_next(Op::kSnapshot, cut); },
      [&](int i) {
        if (auto context = supervisor->gather_context(record, handled[i])) contexts[i] = std::move(*context);
      }));

  EXPECT_EQ(snapshots(), 2);
  std::vector<EventBody> failures;
  for (const auto& event : store->events()) {
    if (event.body.kind.name() == PortFailurePayload::kKind) failures.push_back(event.body);
  }
  EXPECT_EQ(failures.size(), handled.size());
  for (int i = 0; i < kQueued; ++i) {
    ASSERT_TRUE(contexts[i]) << "reader " << i;
    EXPECT_FALSE(contexts[i]->printer);
    const auto failure =
        EventBody::of(PortFailurePayload{handled[i], PortFailureSite::kPrinterSnapshot, cut.message()});
    EXPECT_EQ(std::ranges::count(failures, *failure), 1) << "reader " << i;
  }
}

// A read that leaves without a result, here by throwing, still ends: the
// contexts that waited for it make the next one among themselves and share it.
TEST_F(StateReadTurns, ContextsWaitingForAReadThatThrowsShareTheNextOne) {
  std::atomic<int> with_printer = 0;
  std::atomic<int> thrown = 0;
  const auto gather = [&] {
    try {
      auto context = supervisor->context(print);
      if (context && context->printer) ++with_printer;
    } catch (const std::runtime_error&) {
      ++thrown;
    }
  };
  ASSERT_NO_FATAL_FAILURE(queue_behind_a_read(gather, [&] { gated->throw_next(); }, [&](int) { gather(); }));
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(with_printer, kQueued);
  EXPECT_EQ(snapshots(), 2) << "the read that threw, and one they all share";
}

TEST_F(StoredTurns, ALookWithAZeroBoundReturnsAtOnce) {
  const auto print = real->open_print(std::nullopt, "benchy.gcode")->id;
  const auto start = std::chrono::steady_clock::now();
  auto arrivals = supervisor->await_arrivals(print, 0s, Looker::kTurn);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  auto look = supervisor->take_look(print, std::move(arrivals), 0s, Looker::kTurn);
  ASSERT_TRUE(look);
  EXPECT_TRUE(look->arrived.empty());
  EXPECT_FALSE(look->frame);
  auto payload = look->to_json();
  ASSERT_TRUE(payload);
  EXPECT_EQ(codec::compact(look->event.body.payload), R"({"delivered":[],"waited_s":0})");
  EXPECT_EQ(codec::compact(*payload).find("arrived"), std::string::npos);

  // An unknown print fails the look and puts the taken arrivals back.
  auto received = receive(alert());
  const PrintId claimed = received.turn->print.id;
  receive(alert());
  auto taken = supervisor->await_arrivals(claimed, 0s, Looker::kTurn);
  ASSERT_EQ(taken.size(), 1u);
  real.failing().fail_next("print", StoreError::database("locked"));
  EXPECT_FALSE(supervisor->take_look(claimed, taken, 0s, Looker::kTurn));
  EXPECT_EQ(supervisor->await_arrivals(claimed, 0s, Looker::kTurn).size(), 1u);
}

// A turn's look takes the queued alerts and may give them back, ahead of
// later ones; the operator's look only reads them, and gives nothing back.
TEST_F(StoredTurns, OnlyATurnsLookTakesTheQueuedArrivals) {
  auto received = receive(alert());
  ASSERT_TRUE(received.turn);
  const PrintId print = received.turn->print.id;
  std::vector<EventId> queued;
  for (int i = 0; i < 2; ++i) {
    clock->advance(1);
    queued.push_back(receive(alert()).event.id);
  }
  const auto ids = [](const std::vector<EventRecord>& events) {
    std::vector<EventId> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  };
  const auto still_queued = [&] {
    return ids(events_of(supervisor->await_arrivals(print, 0s, Looker::kOperator)));
  };

  auto read = supervisor->await_arrivals(print, 0s, Looker::kOperator);
  // The look's recorded body, beside one that delivered `ids`.
  const auto delivered = [](const Look& look, std::vector<EventId> ids) {
    auto body = EventBody::of(CameraLookPayload{.waited_s = 0, .delivered = std::move(ids)});
    return body && look.event.body.to_text() == body->to_text();
  };
  auto shown = supervisor->take_look(print, read, 0s, Looker::kOperator);
  ASSERT_TRUE(shown);
  EXPECT_EQ(ids(shown->arrived), queued);
  EXPECT_EQ(still_queued(), queued);
  EXPECT_TRUE(delivered(*shown, {})) << "the operator's look is recorded as handing nothing over";
  real.failing().fail_next("print", StoreError::database("locked"));
  EXPECT_FALSE(supervisor->take_look(print, read, 0s, Looker::kOperator));
  EXPECT_EQ(still_queued(), queued) << "an operator's failed look puts nothing back";

  auto taken = supervisor->await_arrivals(print, 0s, Looker::kTurn);
  auto looked = supervisor->take_look(print, taken, 0s, Looker::kTurn);
  ASSERT_TRUE(looked);
  EXPECT_EQ(ids(looked->arrived), queued);
  EXPECT_TRUE(delivered(*looked, queued));
  EXPECT_TRUE(still_queued().empty());
  clock->advance(1);
  const EventId later = receive(alert()).event.id;
  supervisor->return_arrivals(print, std::move(taken));
  std::vector<EventId> in_order = queued;
  in_order.push_back(later);
  EXPECT_EQ(still_queued(), in_order);

  // Once the claim has ended, nothing is given back to a later turn.
  auto again = supervisor->await_arrivals(print, 0s, Looker::kTurn);
  supervisor->release_turn(print);
  supervisor->return_arrivals(print, std::move(again));
  EXPECT_TRUE(still_queued().empty());
  EXPECT_FALSE(supervisor->print_claimed(print));
}

TEST_F(StoredTurns, ObservationAdoptsARunningJobAndClaimsIt) {
  auto observed = supervisor->observe_active_prints();
  ASSERT_TRUE(observed);
  ASSERT_EQ(observed->turns.size(), 1u);
  const auto& turn = observed->turns[0];
  EXPECT_EQ(turn.print.file_name, "benchy.gcode");
  EXPECT_EQ(kinds_of(turn.print.id), (Kinds{"print_started", "periodic_observation"}));
  EXPECT_TRUE(supervisor->was_seen_running(turn.print.id));

  // Claimed: a second pass observes nothing.
  auto again = supervisor->observe_active_prints();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->turns.empty());
}

// The warning said the printer could not be read; one line says it answers
// again, and no read after says it twice.
TEST_F(Turns, APrinterThatAnswersAgainAfterAWarningIsSaidToOnce) {
  const log::CapturedLog log;
  const auto logged = [&] { return log.lines(); };
  const PrintId print = store->open_print(std::nullopt, "benchy.gcode")->id;
  // Read and answered, with no warning before: nothing to say.
  ASSERT_TRUE(supervisor->context(print));
  const PrinterError down{PrinterError::Unreachable{"connection refused"}};
  printer->fail_next(Op::kSnapshot, down);
  auto observed = supervisor->observe_active_prints();
  ASSERT_TRUE(observed);
  ASSERT_EQ(observed->turns.size(), 1u);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_TRUE(logged()[0].starts_with("warning: reading the printer's state for print " +
                                      print.to_string() + " failed (printer_snapshot): "))
      << logged()[0];
  ASSERT_TRUE(supervisor->context(print));
  ASSERT_TRUE(supervisor->run_supervision(std::move(observed->turns[0])));
  ASSERT_TRUE(supervisor->context(print));
  EXPECT_EQ(logged().size(), 2u);
  EXPECT_EQ(logged().back(), "notice: the printer answers again after it could not be read");
}

TEST_F(Turns, AFailedObservationHandsTheClaimToQueuedAlerts) {
  const auto print = store->open_print(std::nullopt, "benchy.gcode")->id;
  std::vector<EventId> queued;
  store->before_append = [&](const EventDraft& draft) -> std::optional<StoreError> {
    if (draft.body.kind.name() != PeriodicObservationPayload::kKind) return std::nullopt;
    // Two alerts come in between the pass's claim and its event.
    for (int i = 0; i < 2; ++i) {
      auto received = receive(alert());
      EXPECT_FALSE(received.turn);
      queued.push_back(received.event.id);
    }
    return StoreError::database("disk full");
  };
  auto observed = supervisor->observe_active_prints();
  store->before_append = nullptr;
  ASSERT_TRUE(observed);
  EXPECT_TRUE(observed->failures.empty());
  ASSERT_EQ(observed->turns.size(), 1u);
  const auto& turn = observed->turns[0];
  EXPECT_EQ(turn.print.id, print);
  EXPECT_EQ(turn.arrival.event.id, queued[1]);
  ASSERT_EQ(turn.further.size(), 1u);
  EXPECT_EQ(turn.further[0].event.id, queued[0]);

  // With nothing queued, the failure is reported and the claim released.
  ASSERT_TRUE(supervisor->run_supervision(std::move(observed->turns[0])));
  store->fail_next("append_event", StoreError::database("disk full"));
  auto failed = supervisor->observe_active_prints();
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->failures.size(), 1u);
  EXPECT_EQ(failed->failures[0].first, print);
  EXPECT_FALSE(supervisor->print_claimed(print));
}

// Whatever the agent writes, its record holds each text cut to the bound
// and saying so, and so does the wait its escalation begins: every reader
// after reads at most that.
TEST_F(StoredTurns, TheAgentsTextsAreRecordedCutToTheirBound) {
  auto received = receive(alert());
  const PrintId print = received.turn->print.id;
  printer->set_state(PrinterState::paused());  // so that the escalation begins a wait
  const std::string long_text(kAssessmentTextMost * 3, 'x');
  agent().answer_next(AgentAssessment{.summary = long_text,
                                      .confidence = Confidence::kHigh,
                                      .should_continue = false,
                                      .did = long_text,
                                      .why = long_text,
                                      .escalating = true});
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  const std::string cut = cut_assessment_text(long_text);
  ASSERT_TRUE(cut.ends_with("[cut: the agent wrote 24000 characters, of which the first 8000 are kept]"))
      << cut.substr(kAssessmentTextMost);
  int seen = 0;
  for (const EventRecord& event : real.events(print)) {
    const std::string_view kind = event.body.kind.name();
    if (kind == AgentAssessmentPayload::kKind) {
      ++seen;
      const codec::Value& assessment = *event.body.payload.find("assessment");
      for (const std::string_view text : {"summary", "did", "why"}) {
        EXPECT_EQ(assessment.find(text)->as_string(), cut) << text;
      }
    } else if (kind == "print_waiting") {
      ++seen;
      EXPECT_EQ(event.body.payload.find("summary")->as_string(), cut);
    }
  }
  EXPECT_EQ(seen, 2);
}

// No automatic resume against the agent's judgement.
TEST_F(StoredTurns, AnAssessmentThatStopsLeavesTheDetectorsPauseInPlace) {
  auto received = receive(alert(41, Detection{3, false, true}));
  const PrintId print = received.turn->print.id;
  printer->set_state(PrinterState::paused());
  agent().answer_next(AgentAssessment{.summary = "spaghetti",
                                      .confidence = Confidence::kHigh,
                                      .should_continue = false,
                                      .did = "slowed down",
                                      .why = "looks bad",
                                      .escalating = true});
  agent().while_turns_run([&](const TurnRequest& r) {
    supervisor->request_action(r.print_id, PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower",
                                                                           Actor::Agent{"a"}});
  });
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  EXPECT_EQ(std::ranges::count(printer->calls(), Op::kResume), 0);
  EXPECT_TRUE(supervisor->detector_paused(print));
  clock->advance(60);
  supervisor->resume_due_detector_pauses();
  EXPECT_EQ(std::ranges::count(printer->calls(), Op::kResume), 0);
  EXPECT_EQ(kinds_of(print).back(), "port_failure");
}

TEST_F(StoredTurns, AnAdjustedDetectorPauseIsResumedRightAfterTheTurn) {
  auto received = receive(alert(41, Detection{3, false, true}));
  const PrintId print = received.turn->print.id;
  printer->set_state(PrinterState::paused());
  agent().while_turns_run([&](const TurnRequest& r) {
    supervisor->request_action(r.print_id, PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower",
                                                                           Actor::Agent{"a"}});
  });
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  EXPECT_EQ(std::ranges::count(printer->calls(), Op::kResume), 1);
  EXPECT_FALSE(supervisor->detector_paused(print));
  EXPECT_EQ(vision->cleared(), (std::vector<Detection>{Detection{3, false, true}}));
}

// The server's stop: the print's loop ends with the turn under way; what was
// queued for it, and a turn claimed after the stop, are recorded as not
// supervised; a long look is answered at once.
TEST_F(StoredTurns, AfterTheStopNoTurnStartsAndWhatWaitsIsRecordedAsNotSupervised) {
  auto received = receive(alert());
  const PrintId print = received.turn->print.id;
  std::vector<EventId> declined;
  std::optional<std::size_t> looked;
  agent().while_turns_run([&](const TurnRequest& request) {
    for (int i = 0; i < 2; ++i) {
      clock->advance(1);
      auto later = receive(alert());
      EXPECT_FALSE(later.turn);
      declined.push_back(later.event.id);
    }
    supervisor->stop_turns();
    looked = supervisor->await_arrivals(request.print_id, 60s, Looker::kOperator).size();
  });
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  EXPECT_TRUE(supervisor->turns_stopped());
  EXPECT_EQ(agent().requests().size(), 1u);
  EXPECT_EQ(looked, 2u);
  EXPECT_FALSE(supervisor->print_claimed(print));

  clock->advance(1);
  auto after = receive(alert());
  ASSERT_TRUE(after.turn);
  declined.push_back(after.event.id);
  clock->advance(1);
  auto queued = receive(alert());  // queued for the claimed turn meanwhile
  EXPECT_FALSE(queued.turn);
  declined.push_back(queued.event.id);
  supervisor->decline_turn(std::move(*after.turn), std::string(kTurnsStopped));
  EXPECT_FALSE(supervisor->print_claimed(print));
  EXPECT_EQ(agent().requests().size(), 1u);

  std::ranges::sort(declined);
  EXPECT_EQ(not_supervised(print), declined);
}

// A look's arrivals given back at the stop are each recorded as not
// supervised: those the queue's bound leaves out then, and those that come
// back after the stop has ended the print's claim.
TEST_F(StoredTurns, AtTheStopWhatALookGivesBackIsRecordedAsNotSupervised) {
  auto received = receive(alert());
  const PrintId print = received.turn->print.id;
  std::vector<EventId> declined;
  agent().while_turns_run([&](const TurnRequest& request) {
    // More than the queue keeps: the oldest are left out.
    for (std::size_t i = 0; i < kQueuedArrivalsKept + 4; ++i) {
      clock->advance(1);
      declined.push_back(receive(alert()).event.id);
    }
    auto taken = supervisor->await_arrivals(request.print_id, 0s, Looker::kTurn);
    EXPECT_EQ(taken.size(), kQueuedArrivalsKept);
    supervisor->stop_turns();
    clock->advance(1);
    declined.push_back(receive(alert()).event.id);
    // The look's answer did not reach its agent.
    supervisor->return_arrivals(request.print_id, std::move(taken));
  });
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));

  clock->advance(1);
  auto after = receive(alert());
  ASSERT_TRUE(after.turn);
  declined.push_back(after.event.id);
  clock->advance(1);
  declined.push_back(receive(alert()).event.id);
  auto late = supervisor->await_arrivals(print, 0s, Looker::kTurn);
  EXPECT_EQ(late.size(), 1u);
  supervisor->decline_turn(std::move(*after.turn), std::string(kTurnsStopped));
  supervisor->return_arrivals(print, std::move(late));

  std::ranges::sort(declined);
  EXPECT_EQ(not_supervised(print), declined);
}

class Throwing : public Turns {
 protected:
  void SetUp() override { build(std::make_shared<ThrowingSupervisor>()); }
};

TEST_F(Throwing, AThrowingAgentStillHasItsAccessRevokedOnce) {
  auto received = receive(alert());
  const PrintId print = received.turn->print.id;
  ASSERT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
  EXPECT_EQ(authority->opened, 1);
  EXPECT_EQ(authority->revoked, 1);
  EXPECT_FALSE(supervisor->held_context(print));
  EXPECT_EQ(store->kinds_of(print).back(), "port_failure");
}

// However a turn's loop is left, the print is not left claimed, or no later
// alert would supervise it.
TEST_F(Turns, AnEscapingExceptionStillReleasesTheClaim) {
  auto received = receive(alert());
  const PrintId print = received.turn->print.id;
  store->before_append = [](const EventDraft& draft) -> std::optional<StoreError> {
    if (draft.body.kind.name() == AgentAssessmentPayload::kKind) throw std::bad_alloc();
    return std::nullopt;
  };
  EXPECT_THROW((void)supervisor->run_supervision(std::move(*received.turn)), std::bad_alloc);
  store->before_append = nullptr;
  EXPECT_FALSE(supervisor->print_claimed(print));
  EXPECT_EQ(authority->revoked, 1);

  auto later = receive(alert());
  ASSERT_TRUE(later.turn);
  EXPECT_EQ(later.turn->print.id, print);
  ASSERT_TRUE(supervisor->run_supervision(std::move(*later.turn)));
  EXPECT_FALSE(supervisor->print_claimed(print));
}

TEST_F(Turns, ManyPrintsAlertsObservationsAndCallbacksAtOnce) {
  agent().while_turns_run([&](const TurnRequest& r) {
    (void)supervisor->context(r.print_id);
    (void)supervisor->take_look(r.print_id,
                                supervisor->await_arrivals(r.print_id, 1ms, Looker::kTurn), 1ms,
                                Looker::kTurn);
    (void)supervisor->request_action(r.print_id, PrintAction::SetFeedrateFactor{
                                                     0.9, std::nullopt, "tune", Actor::Agent{"a"}});
  });
  std::vector<std::thread> workers;
  std::atomic<int> loops = 0;
  const auto run = [&](std::optional<PendingTurn> turn) {
    if (!turn) return;
    ++loops;
    (void)supervisor->run_supervision(std::move(*turn));
  };
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 15; ++i) {
        if (w == 0) {
          auto observed = supervisor->observe_active_prints();
          if (observed) {
            for (auto& t : observed->turns) run(std::move(t));
          }
        } else {
          auto received = supervisor->receive_event(alert(100 + (w + i) % 4));
          if (received) run(std::move(received->turn));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_GT(loops, 0);
  EXPECT_EQ(authority->opened, authority->revoked);
  const auto prints = store->prints().value();
  for (const auto& p : prints) {
    EXPECT_FALSE(supervisor->print_claimed(p.id)) << p.id.to_string();
  }
}

// --- Each turn's records and the spending bound. -------------------------------

class TurnRecords : public StoredTurns {
 protected:
  // The print's turn records, oldest first.
  template <class P>
  std::vector<P> records(const PrintId& print) {
    std::vector<P> found;
    for (const EventRecord& event : real.events(print)) {
      auto read = event.payload_as<P>();
      EXPECT_TRUE(read) << read.error().text();
      if (read && *read) found.push_back(std::move(**read));
    }
    return found;
  }

  std::vector<std::string> declined(const PrintId& print) {
    std::vector<std::string> why;
    for (const EventRecord& event : real.events(print)) {
      if (event.body.kind.name() != PortFailurePayload::kKind) continue;
      const codec::Value* detail = event.body.payload.find("detail");
      why.push_back(detail && detail->is_string() ? std::string(detail->as_string()) : "");
    }
    return why;
  }

  // Runs one turn for an alert; the print.
  PrintId alert_turn() {
    auto received = receive(alert());
    EXPECT_TRUE(received.turn);
    const PrintId print = received.turn->print.id;
    EXPECT_TRUE(supervisor->run_supervision(std::move(*received.turn)));
    return print;
  }

  // Runs one turn for a periodic look of the print.
  void look_turn() {
    auto observed = supervisor->observe_active_prints();
    ASSERT_TRUE(observed);
    ASSERT_EQ(observed->turns.size(), 1u);
    ASSERT_TRUE(supervisor->run_supervision(std::move(observed->turns[0])));
  }

};

struct RecordCase {
  std::string name;
  std::optional<SupervisorError> failure;
  TurnSpend spent;
  TurnEnding outcome;
};

TurnSpend dear(double cost) {
  return TurnSpend{.model = "sonnet",
                   .session_id = "s-1",
                   .usage = TurnUsage{.input_tokens = 900, .output_tokens = 100, .cost_usd = cost}};
}

class EachTurnRecord : public TurnRecords, public ::testing::WithParamInterface<RecordCase> {};

// However a turn ends, its start and its end are on the timeline, the end
// with the start's members, its outcome in its own words, and what the tool
// reported, or nothing where it reported nothing.
TEST_P(EachTurnRecord, IsRecordedAsItEnded) {
  const RecordCase& c = GetParam();
  agent().spend_each_turn(c.spent);
  if (c.failure) agent().fail_next(FakeSupervisor::Operation::kRunTurn, *c.failure);
  agent().while_turns_run([&](const TurnRequest&) { clock->advance(42); });
  const PrintId print = alert_turn();

  const auto started = records<TurnStartedPayload>(print);
  const auto ended = records<TurnEndedPayload>(print);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  const auto asked = agent().requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(started[0], (TurnStartedPayload{.trigger_event_id = asked[0].event.id,
                                            .trigger = "failure_alert",
                                            .tool = "fake-agent",
                                            .started_at = at("2026-03-01T10:00:00Z")}));
  const TurnSpend& spent = c.failure ? c.failure->spent : c.spent;
  TurnEndedPayload expected =
      TurnEndedPayload::of(started[0], c.failure ? at("2026-03-01T10:00:00Z") : at("2026-03-01T10:00:42Z"),
                           c.outcome, c.failure ? std::optional(c.failure->message()) : std::nullopt);
  expected.model = spent.model;
  expected.session_id = spent.session_id;
  expected.usage = spent.usage;
  EXPECT_EQ(ended[0], expected);
}

INSTANTIATE_TEST_SUITE_P(
    Turns, EachTurnRecord,
    ::testing::Values(
        RecordCase{"answered_with_usage", std::nullopt, dear(0.02), TurnEnding::kAnswered},
        RecordCase{"answered_reporting_nothing", std::nullopt, {}, TurnEnding::kAnswered},
        RecordCase{"failed_reporting_nothing",
                   SupervisorError{SupervisorError::Unavailable{"not signed in"}}, {}, TurnEnding::kFailed},
        RecordCase{"bounded_with_usage",
                   SupervisorError{SupervisorError::TooLong{"ended after 600 s"}, dear(0.5)}, {},
                   TurnEnding::kBounded}),
    [](const auto& info) { return info.param.name; });

// A failed turn's warning shows a short escaped excerpt of what the tool
// said, and the server's own sentence around it whole. A backslash and an
// `n` the tool wrote never read as its line break.
TEST_F(TurnRecords, AFailedTurnsWarningShowsAnExcerptOfTheToolsWords) {
  const log::CapturedLog log;
  const std::string words = "line one\n<0>line two, C:\\new" + std::string(300, 'w');
  SupervisorError failure{
      SupervisorError::Unavailable{"`tool` failed: " + words + ". Sign the tool in: run `halvora sign-in`"}};
  failure.tool_words = words;
  agent().fail_next(FakeSupervisor::Operation::kRunTurn, failure);
  const PrintId print = alert_turn();
  const std::string said = fmt::format("warning: a supervision turn for print {} failed (supervision_turn): ",
                                       print.to_string());
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) {
    if (line.starts_with(said)) lines.push_back(line.substr(said.size()));
  }
  ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(lines[0], "the harness is unavailable: `tool` failed: line one\\n<0>line two, C:\\\\new" +
                          std::string(172, 'w') +
                          "\u2026. Sign the tool in: run `halvora sign-in`");
}

// A server that ended during a turn leaves its start alone on the timeline:
// the next start closes it with the start's members, interrupted, and no
// usage; its end is unknown, not the instant the next start closed it.
TEST_F(TurnRecords, AnInterruptedTurnIsClosedFromItsStart) {
  agent().spend_each_turn(dear(0.02));
  const PrintId print = alert_turn();
  const TurnStartedPayload started = records<TurnStartedPayload>(print).at(0);
  clock->advance(300);
  supervisor->close_interrupted_turn(print, *started.trigger_event_id, at("2026-03-01T09:00:00Z"),
                                     "the server ended during this turn");
  const auto ended = records<TurnEndedPayload>(print);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[1], TurnEndedPayload::of(started, std::nullopt, TurnEnding::kInterrupted,
                                           "the server ended during this turn"));
  EXPECT_FALSE(ended[1].ended_at);
  EXPECT_FALSE(ended[1].usage);

  // Its start unrecorded, what the ledger knew stands in for it.
  const EventId unknown = *EventId::from_str("01900000-0000-7000-8000-0000000000ff");
  supervisor->close_interrupted_turn(print, unknown, at("2026-03-01T09:00:00Z"), "ended");
  const auto last = records<TurnEndedPayload>(print).back();
  EXPECT_EQ(last.trigger_event_id, unknown);
  EXPECT_EQ(last.started_at, at("2026-03-01T09:00:00Z"));
  EXPECT_EQ(last.tool, "fake-agent");
  EXPECT_EQ(last.outcome, TurnEnding::kInterrupted);
}

class SpendingBoundTurns : public TurnRecords, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    build(std::make_shared<FakeSupervisor>(),
          SpendingBound{.max_cost_usd_per_day = 0.01, .alerts_past_the_bound = GetParam()});
  }
};

// Once the last day's turns reach the bound, a periodic look starts no turn
// and fails nothing; an alert still starts one unless the configuration says
// no, and is then recorded as not supervised with why; the records of an
// alert's turn that ran past the bound say so; turns older than a day
// no longer count.
TEST_P(SpendingBoundTurns, StopLooksAndLetAlertsThroughAsConfigured) {
  const bool alerts_past = GetParam();
  agent().spend_each_turn(dear(0.006));
  const PrintId print = alert_turn();
  ASSERT_NO_FATAL_FAILURE(look_turn());  // $0.006 so far: below the bound
  EXPECT_EQ(agent().requests().size(), 2u);

  auto observed = supervisor->observe_active_prints();  // $0.012: reached
  ASSERT_TRUE(observed);
  EXPECT_TRUE(observed->turns.empty());
  EXPECT_EQ(agent().requests().size(), 2u);
  EXPECT_TRUE(declined(print).empty()) << "a look held back is no failure";
  EXPECT_EQ(records<TurnStartedPayload>(print).size(), 2u) << "a turn not started has no record";

  alert_turn();
  EXPECT_EQ(agent().requests().size(), alerts_past ? 3u : 2u);
  const auto started = records<TurnStartedPayload>(print);
  const auto ended = records<TurnEndedPayload>(print);
  ASSERT_EQ(started.size(), alerts_past ? 3u : 2u);
  ASSERT_EQ(ended.size(), started.size());
  for (std::size_t i = 0; i < started.size(); ++i) {
    const bool past = alerts_past && i == 2;
    EXPECT_EQ(started[i].past_the_bound, past) << i;
    EXPECT_EQ(ended[i].past_the_bound, past) << i;
  }
  EXPECT_TRUE(declined(print).empty());
  std::vector<std::string> held;
  for (const EventRecord& event : real.events(print)) {
    if (event.body.kind.name() != AlertNotSupervisedPayload::kKind) continue;
    held.push_back(std::string(event.body.payload.find("reason")->as_string()));
  }
  ASSERT_EQ(held.size(), alerts_past ? 0u : 1u);
  if (!alerts_past) {
    EXPECT_TRUE(held[0].starts_with("the supervision turns of the last 24 hours cost US$0.012, "
                                    "which reaches `supervisor.max_cost_usd_per_day` (US$0.01)"))
        << held[0];
    EXPECT_TRUE(held[0].ends_with(", and `supervisor.alerts_past_the_bound` is false")) << held[0];
  }

  clock->advance(24 * 60 * 60 + 1);
  ASSERT_NO_FATAL_FAILURE(look_turn());
  EXPECT_EQ(agent().requests().size(), alerts_past ? 4u : 3u) << "a day later the look has its turn";
  alert_turn();
  EXPECT_FALSE(records<TurnEndedPayload>(print).back().past_the_bound)
      << "an alert below the bound is not marked";
}

// A port that can start no turn at all (a root server with no user for its
// agent): each event is recorded as not supervised, with the port's words,
// and no turn starts.
class RefusingSupervisor : public FakeSupervisor {
 public:
  std::optional<std::string> refusal() const override { return "no user is named for the agent"; }
};

class RefusedTurns : public TurnRecords {
 protected:
  void SetUp() override { build(std::make_shared<RefusingSupervisor>()); }
};

TEST_F(RefusedTurns, EachEventIsRecordedAsNotSupervisedWithThePortsWords) {
  const PrintId print = alert_turn();
  ASSERT_NO_FATAL_FAILURE(look_turn());
  EXPECT_TRUE(agent().requests().empty());
  EXPECT_EQ(declined(print), (std::vector<std::string>(
                                 2, "this event was not supervised: no user is named for the agent")));
  EXPECT_TRUE(records<TurnStartedPayload>(print).empty()) << "a turn not started has no record";
}

INSTANTIATE_TEST_SUITE_P(Turns, SpendingBoundTurns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "alerts_past" : "alerts_held"; });

}  // namespace
}  // namespace halvora
