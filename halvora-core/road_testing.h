// The action road's fixture, with the bodies that run over the in-memory
// store and again over the real one: a printing printer with two tools, a
// bed and a fan; the agent's minimum interval is 5 seconds; the clock stands
// still until a test moves it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-core/memory_store_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora::test_support {

// The reason text is fixed, so what tests vary is the factor, the duration and who asks. With no
// duration the change is a lasting one and yields no intervention; with one, the old value is due
// back after that many seconds.
inline PrintAction feedrate(double factor, std::optional<std::int64_t> duration, const Actor& actor) {
  return PrintAction::SetFeedrateFactor{factor, duration, "slow down", actor};
}

// Sent as the operator, so a test can make several in a row without moving the clock past the
// agent's interval.
inline PrintAction tool_target(std::int64_t tool, double c, std::optional<std::int64_t> duration) {
  return PrintAction::SetToolTargetC{tool, c, duration, "cooler", Actor::Operator{}};
}

// Tests call the public-style bodies below after SetUp has built a fresh supervisor, printer and
// open print. A fixture over another store overrides the virtual readers, so a body must look at
// stored state through them or through `ports`, not through `store`.
class RoadTest : public ::testing::Test {
 protected:
  // The building is done here and not in a constructor because it calls virtual functions: during
  // base construction a derived fixture's overrides would not be reached.
  void SetUp() override { build(everyone_everything()); }
  void TearDown() override { let_go(supervisor); }

  // The order matters: `stores()` wraps `store`, so the store is made first, and the print is
  // opened only once the supervisor is running, so its start finds no open print in a fresh store.
  void build(ActionPermissions permissions) {
    store = std::make_shared<MemoryStore>();
    ports = stores();
    CoreConfig config = road_config(std::move(permissions));
    // Read once here, so a fixture that wants a faster expiry thread must set the member before
    // SetUp runs.
    config.expiry_interval = expiry_interval;
    supervisor = Supervisor::create(std::move(config), printer, ports, vision,
                                    std::make_shared<FakeSupervisor>(), clock);
    // Wait until the expiry thread has read the due list once. Otherwise its first pass could fall
    // into the middle of a test that moves the clock and sweeps by hand.
    ASSERT_TRUE(eventually([&] { return expiry_started(); }));
    print = ports.print->open_print(std::nullopt, "benchy.gcode")->id;
    printer->set_snapshot(printing_snapshot());
    // The job names the same file as the open print, which is what lets the supervisor take the
    // print for the printer's current job.
    printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
  }

  // What a fixture over another store replaces.
  virtual Stores stores() { return Stores::of(store); }
  // Evidence that the thread has run, taken from the store's count of due-list reads; a fixture
  // over another store needs its own sign of it.
  virtual bool expiry_started() const { return store->due_reads > 0; }
  virtual std::vector<std::string> kinds_of(const PrintId& of) const { return store->kinds_of(of); }
  // The print's events, oldest first.
  virtual std::vector<EventRecord> events_of(const PrintId& of) const {
    std::vector<EventRecord> found;
    for (auto& e : store->events()) {
      if (e.print_id == of) found.push_back(std::move(e));
    }
    return found;
  }
  // Every action, in the order they were recorded.
  virtual std::vector<ActionRecord> actions() const { return store->actions(); }
  // Every intervention, settled ones too.
  virtual std::vector<Intervention> interventions() const { return store->interventions(); }

  // Searches settled interventions as well as active ones, since the outcome is mostly asked for
  // after settling. An unknown id throws, so a lost record fails the test instead of passing as
  // some default outcome.
  InterventionOutcome outcome_of(const InterventionId& id) const {
    for (const auto& i : interventions()) {
      if (i.id == id) return i.outcome;
    }
    throw std::runtime_error("no intervention " + id.to_string());
  }
  std::vector<EventRecord> port_failures(const PrintId& of) const {
    std::vector<EventRecord> found;
    // `events_of` returns a fresh vector that lives as long as the loop, so moving records out of
    // it leaves the store untouched.
    for (auto& e : events_of(of)) {
      if (e.body.kind.name() == PortFailurePayload::kKind) found.push_back(std::move(e));
    }
    return found;
  }
  // The printer paused by the detector, whose alert the print recorded.
  void pause_by_detector() {
    // The bodies about resuming rely on this having run first: they adjust a print that is already
    // paused and noted. The alert id is kept so a later acknowledgement can name it.
    printer->set_state(PrinterState::paused());
    alert = EventId::mint();
    supervisor->note_detector_pause(print, alert, verdict);
  }

  // Without `on` the request goes to the fixture's own print. A refusal by policy is an ordinary
  // outcome, read from `record.decision`; only a request that failed outright throws.
  ActionOutcome request(const PrintAction& action, const PrintId* on = nullptr) {
    auto outcome = supervisor->request_action(on ? *on : print, action);
    if (!outcome) throw std::runtime_error(outcome.error().message());
    return std::move(*outcome);
  }
  std::vector<std::string> kinds() const { return kinds_of(print); }
  // Counts over the printer's whole call list, so a change and its later restore both count: 2
  // means changed once and set back once.
  std::size_t count(FakePrinter::Operation op) const { return std::ranges::count(printer->calls(), op); }
  std::vector<Intervention> active(const PrintId& of) const {
    // `value()` throws when the store's read fails, so a failure can't look like an empty list.
    return ports.action->active_interventions(of).value();
  }

  // --- Bodies run over each store. ---

  void concurrent_agent_requests_pass_the_interval_once() {
    // Eight agents ask while the clock stands still, so all eight requests carry the same time.
    // Whichever is decided first uses up the 5 second interval and the other seven must be
    // refused, however the threads interleave.
    std::atomic<int> accepted = 0;
    std::atomic<int> failed = 0;
    std::vector<std::thread> agents;
    for (int i = 0; i < 8; ++i) {
      agents.emplace_back([&, i] {
        // Calls the supervisor directly because `request` throws, and an exception leaving a
        // thread's function would end the whole test program. Failures are counted here and
        // checked after the join.
        auto outcome = supervisor->request_action(
            print, feedrate(0.9 + i * 0.01, std::nullopt, Actor::Agent{"halvora-1"}));
        if (!outcome) ++failed;
        else if (outcome->record.decision.is_accepted()) ++accepted;
      });
    }
    for (auto& agent : agents) agent.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(count(FakePrinter::Operation::kSetFeedrateFactor), 1u);
    const auto stored = kinds();
    // A refused request is still recorded as requested, so 8 requests split into 7 rejections and
    // 1 execution.
    EXPECT_EQ(std::ranges::count(stored, "action_requested"), 8);
    EXPECT_EQ(std::ranges::count(stored, "action_rejected"), 7);
    EXPECT_EQ(std::ranges::count(stored, "action_executed"), 1);
  }

  // OctoPrint reports no feed rate, flow rate or fan, and a printer may
  // report a tool's target, or nothing, not at all: a change of such a value
  // with a duration could never be set back, so it is refused before the
  // printer hears of it, while the same change without one goes through.
  void a_bounded_change_of_a_value_the_printer_does_not_report_is_refused() {
    PrinterSnapshot unreported = printing_snapshot();
    unreported.feedrate_factor.reset();
    unreported.flowrate_factor.reset();
    unreported.fan_percent.reset();
    // Leaves only tool 0, so the case for tool 1 asks about a tool the snapshot doesn't have.
    unreported.tools.resize(1);
    printer->set_snapshot(unreported);
    const Actor op = Actor::Operator{};
    struct Case {
      PrintAction action;
      Adjustable adjustable;
      bool snapshot_fails = false;
    };
    // The last case differs: tool 0 is reported, but reading the snapshot fails. An unreadable
    // value is refused in the same way as an unreported one.
    const Case cases[] = {
        {feedrate(0.8, 300, op), Adjustable::feedrate()},
        {PrintAction::SetFlowrateFactor{0.9, 300, "thin", op}, Adjustable::flowrate()},
        {PrintAction::SetFanPercent{50, 300, "cool", op}, Adjustable::fan()},
        {tool_target(1, 200, 300), Adjustable::tool_target(1)},
        {tool_target(0, 200, 300), Adjustable::tool_target(0), true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.adjustable.to_string());
      if (c.snapshot_fails) {
        printer->fail_next(FakePrinter::Operation::kSnapshot,
                           PrinterError{PrinterError::Unreachable{"timed out"}});
      }
      // Remembered so that the check below looks only at calls made by this case and not at those
      // of the cases before it.
      const auto calls = printer->calls().size();
      const auto outcome = request(c.action);
      EXPECT_EQ(outcome.record.decision,
                PolicyDecision::rejected(RejectionReason::CurrentValueUnreported{c.adjustable}));
      EXPECT_EQ(outcome.execution.answer.index(), 0u);  // not commanded
      EXPECT_FALSE(outcome.intervention);
      // Only read: the job and the snapshot, nothing commanded.
      const auto made = printer->calls();
      for (auto it = made.begin() + static_cast<std::ptrdiff_t>(calls); it != made.end(); ++it) {
        EXPECT_TRUE(*it == FakePrinter::Operation::kSnapshot || *it == FakePrinter::Operation::kJob);
      }
      const auto stored = kinds();
      // Needed before indexing `size() - 2`, which would wrap around on a shorter list. Only the
      // last two kinds are compared because the events of earlier cases stay in the store.
      ASSERT_GE(stored.size(), 2u);
      EXPECT_EQ(stored.back(), "action_rejected");
      EXPECT_EQ(stored[stored.size() - 2], "action_requested");
    }
    EXPECT_TRUE(interventions().empty());
    EXPECT_EQ(rejection_detail(RejectionReason::CurrentValueUnreported{Adjustable::feedrate()}),
              "the printer does not report its current feedrate, so a change of feedrate with "
              "`duration_s` could not be set back when due; the same change without "
              "`duration_s` is a lasting one");

    // The feed rate is still unreported here. Without a duration nothing has to be set back, so
    // the change is carried out and no intervention is opened.
    const auto lasting = request(feedrate(0.8, std::nullopt, op));
    EXPECT_TRUE(lasting.execution.carried_out());
    EXPECT_FALSE(lasting.intervention);
  }

  // Callers holding an old copy race the expiry thread, as a start's
  // reconciliation does with the due list it read: one restore, one event.
  // The fixture runs the expiry thread every millisecond.
  void an_overdue_intervention_is_restored_once() {
    using Outcome = InterventionOutcome;
    const auto outcome = request(feedrate(0.8, 10, Actor::Operator{}));
    ASSERT_TRUE(outcome.intervention);
    // Five arrivals: the four callers and this thread, which arrives last, after moving the clock.
    // No caller can therefore ask before the intervention is due.
    std::latch start(5);
    std::vector<std::thread> callers;
    // Sized before the threads start, so each caller writes its own element and nothing is
    // reallocated under them. Each element begins as an error, so a result that was never written
    // fails the comparison below.
    std::vector<CoreResult<Outcome>> outcomes(4,
                                              std::unexpected(CoreError(StoreError::io("unset"))));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = supervisor->expire_intervention(*outcome.intervention);
      });
    }
    clock->advance(10);  // due: the expiry thread takes it up too
    start.arrive_and_wait();
    for (auto& caller : callers) caller.join();
    // The expiry thread isn't joined here, so the end of the restore is waited for rather than
    // assumed.
    ASSERT_TRUE(eventually([&] { return active(print).empty(); }));

    // The callers that lost the race get the same answer as the winner: the settled outcome, not
    // an error.
    for (const auto& expired : outcomes) EXPECT_EQ(expired, Outcome(Outcome::Restored{}));
    EXPECT_EQ(count(FakePrinter::Operation::kSetFeedrateFactor), 2u);  // the change, one restore
    EXPECT_EQ(std::ranges::count(kinds(), "intervention_expired"), 1);
  }

  // Follows one intervention over its life: requested at 10:00:00 for 60 seconds, still active at
  // 10:00:59, restored at 10:01:00. The due time itself already counts as due.
  void a_due_intervention_restores_its_prior_value() {
    const auto outcome = request(feedrate(0.8, 60, Actor::Operator{}));
    ASSERT_TRUE(outcome.intervention);
    EXPECT_EQ(outcome.intervention->prior_value, 1.0);
    EXPECT_EQ(outcome.intervention->applied_value, 0.8);
    EXPECT_EQ(outcome.intervention->expires_at, *Timestamp::from_str("2026-03-01T10:01:00Z"));

    clock->advance(59);
    ASSERT_TRUE(supervisor->sweep_expired());
    EXPECT_EQ(active(print).size(), 1u);

    clock->advance(1);
    ASSERT_TRUE(supervisor->sweep_expired());
    EXPECT_TRUE(active(print).empty());
    EXPECT_TRUE(ports.action->due_interventions(clock->now()).value().empty());
    EXPECT_EQ(printer->snapshot()->feedrate_factor, Reported{1.0});
    // The restore adds an `intervention_expired` event only. It isn't recorded as a second action.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"action_requested", "action_executed",
                                                 "intervention_expired"}));

    // The store holds it settled: expiring it again commands nothing.
    const auto calls = printer->calls().size();
    EXPECT_EQ(supervisor->expire_intervention(*outcome.intervention),
              InterventionOutcome(InterventionOutcome::Restored{}));
    EXPECT_EQ(printer->calls().size(), calls);
  }

  // No heat to an idle printer: a heater or fan target is restored only on a
  // printer running a job, nothing is commanded for an ended print, and a
  // close-out still puts the factors back.
  void restores_never_heat_an_idle_printer() {
    // Both changes have 600 seconds left, so it is the close-out that ends them and not the clock.
    // On the idle printer the tool's target stays as it is while the flow rate goes back to its
    // old value.
    auto tool = request(tool_target(0, 230, 600));
    auto flow = request(PrintAction::SetFlowrateFactor{0.9, 600, "thin", kOperator});
    printer->set_state(PrinterState::operational());
    ASSERT_TRUE(supervisor->expire_all_active(print));
    EXPECT_EQ(outcome_of(tool.intervention->id), InterventionOutcome(InterventionOutcome::RestoreUnavailable{}));
    EXPECT_EQ(outcome_of(flow.intervention->id), InterventionOutcome(InterventionOutcome::Restored{}));
    EXPECT_EQ(count(Op::kSetToolTargetC), 1u);  // the adjustment itself only
    EXPECT_EQ(count(Op::kSetFlowrateFactor), 2u);

    printer->set_state(PrinterState::printing());
    // The same rule on the other path: this one comes due after 10 seconds and is met by the sweep
    // instead of a close-out.
    auto bed = request(PrintAction::SetBedTargetC{80, 10, "adhesion", kOperator});
    printer->set_state(PrinterState::operational());
    clock->advance(10);
    ASSERT_TRUE(supervisor->sweep_expired());
    EXPECT_EQ(outcome_of(bed.intervention->id), InterventionOutcome(InterventionOutcome::RestoreUnavailable{}));
    EXPECT_EQ(count(Op::kSetBedTargetC), 1u);

    printer->set_state(PrinterState::printing());
    auto feed = request(feedrate(0.8, 10, kOperator));
    // The printer itself is still printing, so it is the ended print alone that prevents this
    // restore. That holds even for a factor, which the close-out above did put back.
    ASSERT_TRUE(ports.print->end_print(print, PrinterState::operational(), clock->now(), "done"));
    clock->advance(10);
    ASSERT_TRUE(supervisor->sweep_expired());
    EXPECT_EQ(outcome_of(feed.intervention->id), InterventionOutcome(InterventionOutcome::RestoreUnavailable{}));
    EXPECT_EQ(count(Op::kSetFeedrateFactor), 1u);
  }

  // The resume waits 20 seconds from the agent's latest adjustment. At 24 seconds after the first
  // change, 19 after the second, nothing may happen yet; one second later the print resumes, once.
  void adjustments_postpone_the_resume_and_list_their_reasons() {
    request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower", kAgent});
    // Takes the second request past the agent's 5 second interval; otherwise it would be refused
    // and its reason would not be in the list.
    clock->advance(5);
    request(PrintAction::SetFanPercent{100, std::nullopt, "more cooling", kAgent});

    clock->advance(19);
    supervisor->resume_due_detector_pauses();
    EXPECT_EQ(count(Op::kResume), 0u);

    clock->advance(1);  // exactly 20 s after the second adjustment
    supervisor->resume_due_detector_pauses();
    EXPECT_EQ(count(Op::kResume), 1u);
    EXPECT_FALSE(supervisor->detector_paused(print));
    const auto resume = actions().back();
    EXPECT_EQ(resume.request.action.reason(),
              "the detector paused this print and the supervising agent adjusted it while paused "
              "(slower; more cooling); resuming so the adjustment takes effect");
    // Resuming also clears the detection at the vision service, with the very verdict noted at the
    // pause.
    EXPECT_EQ(vision->cleared(), std::vector<Detection>{verdict});
  }

  // The adjustment was made under the first alert and still arms the resume after the second. What
  // gets cleared is the newer verdict alone.
  void a_new_alert_keeps_the_adjustment_and_takes_the_new_verdict() {
    request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower", kAgent});
    const Detection newer{7, true, true};
    supervisor->note_detector_pause(print, EventId::mint(), newer);
    clock->advance(20);
    supervisor->resume_due_detector_pauses();
    EXPECT_EQ(vision->cleared(), std::vector<Detection>{newer});
  }

  // Two changes that must not arm it: the operator's on a paused print, and the agent's on a
  // printing one. 60 seconds is well beyond the 20 second wait, so a resume can't merely be still
  // to come.
  void only_the_agents_adjustment_of_a_paused_print_arms_the_resume() {
    request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "operator", kOperator});
    printer->set_state(PrinterState::printing());
    request(PrintAction::SetFeedrateFactor{0.9, std::nullopt, "agent printing", kAgent});
    clock->advance(60);
    supervisor->resume_due_detector_pauses();
    EXPECT_TRUE(supervisor->detector_paused(print));
    EXPECT_EQ(count(Op::kResume), 0u);
  }

  void what_ends_or_keeps_the_pause() {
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
      // Noted afresh in each round, since an earlier case may have ended the pause.
      supervisor->note_detector_pause(print, alert, verdict);
      printer->set_state(PrinterState::paused());
      // More than the agent's 5 second interval, so neither of the agent's cases is refused for
      // following the other too closely.
      clock->advance(10);
      request(c.action);
      EXPECT_EQ(supervisor->detector_paused(print), c.kept) << c.name;
    }
  }

  void due_pauses_resume_in_print_id_order_and_a_failed_acknowledgement_is_recorded() {
    // Two open prints of the file the printer runs: either may be its job.
    const auto second = ports.print->open_print(std::nullopt, "benchy.gcode")->id;
    supervisor->note_detector_pause(second, EventId::mint(), verdict);
    request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "first", kAgent}, &second);
    clock->advance(5);
    request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "second", kAgent});
    // Makes the acknowledgement to the vision service fail, which must leave a port failure on the
    // print without undoing its resume.
    vision->set_clearing_configured(false);
    // Now 25 seconds after the first adjustment and 20 after the second, so both are due in the
    // same call.
    clock->advance(20);
    supervisor->resume_due_detector_pauses();

    std::vector<PrintId> resumed;
    for (const auto& a : actions()) {
      if (a.request.action.kind() == ActionKind::kResume) resumed.push_back(a.print_id);
    }
    // One printer: the first resume leaves the second nothing to resume.
    const auto first = std::min(print, second);
    // Ids are minted, so the expected order is worked out with min and max rather than taken from
    // the order of opening.
    EXPECT_EQ(resumed, (std::vector<PrintId>{first, std::max(print, second)}));
    const auto failures = port_failures(first);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].source, "system");
  }

  // The agent's own pause withdraws the pending resume but leaves the detector's pause noted, so a
  // new adjustment can arm it again. A cancel ends both.
  void the_agents_own_pause_or_cancel_stops_the_automatic_resume() {
    request(PrintAction::SetFeedrateFactor{0.8, std::nullopt, "slower", kAgent});
    printer->set_state(PrinterState::printing());
    clock->advance(5);
    request(PrintAction::Pause{"let me look", kAgent});
    clock->advance(60);
    supervisor->resume_due_detector_pauses();
    EXPECT_EQ(count(Op::kResume), 0u);
    EXPECT_TRUE(supervisor->detector_paused(print));
    // The withdrawal is put on record as a port failure event whose payload gives the reason.
    const auto withdrawn = port_failures(print);
    ASSERT_EQ(withdrawn.size(), 1u);
    EXPECT_NE(codec::compact(withdrawn[0].body.payload).find("the supervising agent paused the print itself"),
              std::string::npos);

    printer->set_state(PrinterState::paused());
    // Arms the resume once more, so the cancel below has something to withdraw.
    request(PrintAction::SetFeedrateFactor{0.9, std::nullopt, "again", kAgent});
    clock->advance(5);
    request(PrintAction::Cancel{"give up", kAgent});
    clock->advance(60);
    supervisor->resume_due_detector_pauses();
    EXPECT_EQ(count(Op::kResume), 0u);
    EXPECT_FALSE(supervisor->detector_paused(print));
  }

  // With two prints open, the id given in the request decides where everything is stored, not
  // which print was opened last. The newer print must end up with no intervention and no events.
  void a_request_for_the_older_of_two_open_prints_is_stored_against_it() {
    const auto newer = ports.print->open_print(std::nullopt, "other.gcode")->id;
    ASSERT_EQ(ports.print->open_prints().value().size(), 2u);
    const auto outcome = request(feedrate(0.9, 30, Actor::Operator{}));
    EXPECT_EQ(outcome.record.print_id, print);
    ASSERT_TRUE(outcome.intervention);
    EXPECT_EQ(outcome.intervention->print_id, print);
    ASSERT_EQ(active(print).size(), 1u);
    EXPECT_EQ(active(print)[0].print_id, print);
    EXPECT_TRUE(active(newer).empty());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"action_requested", "action_executed"}));
    EXPECT_TRUE(kinds_of(newer).empty());
  }

  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  // The bodies' expected times are worked out from this start, such as an expiry at 10:01:00 for a
  // 60 second change.
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(*Timestamp::from_str("2026-03-01T10:00:00Z"));
  std::shared_ptr<MemoryStore> store;
  Stores ports;
  std::shared_ptr<Supervisor> supervisor;
  PrintId print;
  // Between the expiry thread's passes.
  std::chrono::milliseconds expiry_interval = std::chrono::hours(1);
  // What the detector said of the print it paused, and its alert.
  Detection verdict{7, false, true};
  EventId alert;

  using Op = FakePrinter::Operation;
  static inline const Actor kAgent = Actor::Agent{"halvora-1"};
  static inline const Actor kOperator = Actor::Operator{};
};

}  // namespace halvora::test_support
