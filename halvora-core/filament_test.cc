// A print's filament from the printer's job to its settlement, against the
// real store: the readings, the settlement when a print ends, the listing
// that adopts and closes out the printer's jobs, and the close-out that only
// tries a print's turn lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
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
using Kinds = std::vector<std::string>;

// Dereferences the parse result unchecked, so it is meant for valid literals only.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

const FileName kCube = *FileName::make("cube.gcode");

EventBody alert_body() {
  return EventBody{*EventKind::from_str("failure_alert"), codec::to_value(codec::Node::object())};
}

// FilamentTest's store, printer and clock under the road's configuration,
// with the agent at hand and a supervisor that can be started afresh.
class Filament : public test_support::FilamentTest {
 protected:
  // In place of FilamentTest's: this supervisor is given `agent`.
  void SetUp() override { start(); }
  // A supervisor whose expiry thread has made its first pass: the next comes
  // an hour later, after the test.
  void start() {
    // Counted before the new supervisor exists, so its first pass cannot be missed. Waiting for
    // that pass keeps the expiry thread's store reads out of what the test does next.
    const int passes = store.due_reads();
    supervisor = Supervisor::create(test_support::road_config(), printer, store.stores(), vision,
                                    agent, clock);
    ASSERT_TRUE(test_support::eventually([&] { return store.due_reads() > passes; }));
  }

  // A registered spool, loaded on `tool`.
  SpoolRecord spool(std::string name, std::int64_t tool) {
    return put({.name = std::move(name), .tool = tool});
  }
  // Writes a spool change directly to the store, past the supervisor, to set up a state such as a
  // mark without running a command. It returns void because `ASSERT_TRUE` needs that.
  template <EventPayload P>
  void change(const SpoolId& id, SpoolChange change, const P& payload) {
    auto event = EventDraft::of("operator", payload, clock->now(), std::nullopt);
    ASSERT_TRUE(store->apply_spool_changes({SpoolMutation{*event, std::move(change), id, clock->now()}},
                                           {}, {}, {}));
  }

  // The printer runs `cube.gcode` at `position` of its 1000 bytes, started
  // 600 seconds ago.
  JobSnapshot running(std::int64_t position = 500, PrinterState state = PrinterState::printing()) {
    // `completion` is left unset on purpose. Turned idle, such a snapshot reads as a cancelled
    // print; a test that wants a completed one sets it to 1.0.
    return JobSnapshot{.file_name = "cube.gcode", .size_bytes = 1000, .print_time_s = 600,
                       .state = std::move(state), .file_position_bytes = position};
  }
  void add_cube(std::vector<ToolFilament> analysis) {
    // The size matches the one in `running`, so position 500 is half the file and feeds half of
    // each length: 2400 mm gives 1200. Adding the file again replaces its analysis.
    printer->add_file(FileFacts{.name = kCube, .origin = "local", .size_bytes = 1000,
                                .filament = std::move(analysis)});
  }
  // The job the listing adopts, and its print.
  PrintRecord adopt(JobSnapshot job) {
    // Throws where other helpers assert, because the gtest `ASSERT` macros cannot be used in a
    // function that returns a value.
    printer->set_job(std::move(job));
    auto listed = supervisor->list_and_adopt_prints();
    if (!listed || !listed->running) throw std::runtime_error("the running job was not adopted");
    return *listed->running;
  }
  // The printer's job ends; the listing closes the print out.
  void end_job(JobSnapshot job) {
    clock->advance(60);
    printer->set_job(std::move(job));
    ASSERT_TRUE(supervisor->list_and_adopt_prints());
  }

  std::vector<ChargeRecord> charges(const PrintId& print) { return store->charges(print).value(); }
  PrintOutcome outcome(const PrintId& print) {
    // Without a settlement the expectation has already failed the test; the value returned then is
    // only a filler that avoids dereferencing an empty optional.
    auto settled = store->print_settlement(print).value();
    EXPECT_TRUE(settled);
    return settled ? settled->outcome : PrintOutcome::kCompleted;
  }
  long count(const PrintId& print, std::string_view kind) {
    return std::ranges::count(store.kinds_of(print), kind);
  }
  // The store operations called from now on, the expiry thread's left out.
  std::shared_ptr<std::vector<std::string>> record_calls() {
    // Both objects are shared with the callback, which stays installed in the store after this
    // function returns. The mutex is needed because the expiry thread calls the same hook.
    auto calls = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    store.failing().fail_when([calls, mutex](std::string_view op) -> std::optional<StoreError> {
      std::lock_guard lock(*mutex);
      if (op != "due_interventions") calls->emplace_back(op);
      // No operation is made to fail; the failure hook is used only to listen.
      return std::nullopt;
    });
    return calls;
  }
  template <EventPayload P>
  void append(const PrintId& print, const P& payload) {
    ASSERT_TRUE(store->append_event(*EventDraft::of("system", payload, clock->now(), print)));
  }

  std::shared_ptr<FakeSupervisor> agent = std::make_shared<FakeSupervisor>();
};

// --- Readings. ---

TEST_F(Filament, TheLedgerHoldsOnlyThePrintsOwnPendingCharges) {
  // The two pending charges have the same tool and segment and differ only in their print, so the
  // ledger has to filter by print. Picking by tool would let one print's feed be counted in
  // another's books.
  const auto a = store->open_print(std::nullopt, "cube.gcode").value().id;
  const auto b = store->open_print(std::nullopt, "cube.gcode").value().id;
  std::vector<Pend> pends;
  for (const auto& print : {a, b}) {
    const Feed feed{.key = ChargeKey{ChargeKey::Print{print, 0, 0}}, .length_mm = 40};
    pends.push_back(*accounting::pend_of(*clock, feed, print));
  }
  ASSERT_TRUE(store->apply_spool_changes({}, {}, std::move(pends), {}));
  const auto ledger = supervisor->print_ledger(a);
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->pending.size(), 1u);
  EXPECT_EQ(ledger->pending[0].print_id, a);
  EXPECT_TRUE(ledger->charges.empty());
}

// The job's own lengths win over the file's analysis, and they replace it whole: tool 1 is gone
// from the first result rather than filled in from the file. A job of another file, a job without
// lengths and no job at all each fall back to the file.
TEST_F(Filament, TheAnalysisTakesTheJobsLengthsOnlyForItsOwnFile) {
  add_cube({{0, 5000}, {1, 200}});
  auto job = running();
  job.filament = {{0, 4800}};
  auto analysis = supervisor->analysis_of(kCube, &job);
  EXPECT_EQ(analysis.lengths, (ToolLengths{{0, 4800}}));
  ASSERT_TRUE(analysis.facts);  // read all the same
  EXPECT_EQ(analysis.facts->size_bytes, 1000);

  job.file_name = "other.gcode";
  EXPECT_EQ(supervisor->analysis_of(kCube, &job).lengths, (ToolLengths{{0, 5000}, {1, 200}}));
  job = running();  // of the file, with no lengths
  EXPECT_EQ(supervisor->analysis_of(kCube, &job).lengths, (ToolLengths{{0, 5000}, {1, 200}}));
  EXPECT_EQ(supervisor->analysis_of(kCube, nullptr).lengths, (ToolLengths{{0, 5000}, {1, 200}}));

  // The job here has no lengths of its own, so with the file's facts unreadable neither source is
  // left, and both fields come back empty instead of an error.
  printer->fail_next(Op::kFileFacts, PrinterError{PrinterError::Unreachable{"timed out"}});
  analysis = supervisor->analysis_of(kCube, &job);
  EXPECT_FALSE(analysis.lengths);
  EXPECT_FALSE(analysis.facts);
}

// The printer's reading of the file is preferred, and the analysed length is only the fallback.
// The lengths differ so that the result shows which was used: half of the file's 2400 mm is 1200,
// while half of the analysed 2000 mm would be 1000. The entry for tool -1 is dropped.
TEST_F(Filament, ExtrusionIsReadFromTheFileOrScaledByThePosition) {
  add_cube({{0, 2400}, {1, 600}, {-1, 50}});
  const FileAnalysis analysis{.lengths = ToolLengths{{0, 2000.0}},
                              .facts = FileFacts{.name = kCube, .origin = "local", .size_bytes = 1000}};
  const auto now = clock->now();

  auto read = supervisor->extrusion_to(kCube, FilePosition{500, 1000, now}, analysis);
  EXPECT_EQ(read, (accounting::Extrusion{{{0, 1200}, {1, 300}}, ChargeMethod::kGcodeExtrusion}));

  const PrinterError unreadable{PrinterError::Unreachable{"timed out"}};
  const std::string note =
      "the file could not be read (" + unreadable.message() +
      "), so the analysed length was scaled by how far into the file the print got";
  struct Case {
    FilePosition position;
    FileAnalysis analysis;
    std::optional<accounting::Extrusion> scaled;
  };
  // The fallback scales 2000 mm by position over size: 250 of 1000 bytes gives 500 mm. A position
  // past the end counts as the whole file, so 1500 gives 2000 and not 3000. With no size, a size
  // of zero or no lengths there is nothing to scale, and the result is empty.
  const Case cases[] = {
      {{250, 1000, now}, analysis, accounting::Extrusion{{{0, 500}}, ChargeMethod::kFileFraction, note}},
      {{1500, 1000, now}, analysis, accounting::Extrusion{{{0, 2000}}, ChargeMethod::kFileFraction, note}},
      // The size from the file's facts when the position has none.
      {{250, std::nullopt, now}, analysis,
       accounting::Extrusion{{{0, 500}}, ChargeMethod::kFileFraction, note}},
      {{250, std::nullopt, now}, FileAnalysis{.lengths = analysis.lengths}, std::nullopt},
      {{250, 0, now}, FileAnalysis{.lengths = analysis.lengths}, std::nullopt},
      {{250, 1000, now}, FileAnalysis{.facts = analysis.facts}, std::nullopt},
  };
  for (const auto& c : cases) {
    // `fail_next` covers one call only, so the failure is set again for each case.
    printer->fail_next(Op::kExtrudedTo, unreadable);
    EXPECT_EQ(supervisor->extrusion_to(kCube, c.position, c.analysis), c.scaled)
        << c.position.bytes;
  }

  // An answer naming no usable tool is still a reading.
  add_cube({{-1, 50}});
  // The result is an empty map and not an empty optional. Falling back to the analysis here would
  // charge tool 0 with 1000 mm although the file was read and named no feed for it.
  EXPECT_EQ(supervisor->extrusion_to(kCube, FilePosition{500, 1000, now}, analysis),
            (accounting::Extrusion{{}, ChargeMethod::kGcodeExtrusion}));
}

// A print counts from its `print_started` event until its settlement. Settling the newer print
// makes the older one current again, although neither has been ended. The clock moves between the
// two so that which is newest is certain.
TEST_F(Filament, ThePrintDuringIsTheNewestStartedAndUnsettled) {
  EXPECT_EQ(supervisor->print_during().value(), std::nullopt);
  const auto older = store->open_print(std::nullopt, "other.gcode").value().id;
  append(older, PrintStartedPayload{.file_name = "other.gcode"});
  clock->advance(1);
  const auto newer = store->open_print(std::nullopt, "other.gcode").value().id;
  append(newer, PrintStartedPayload{.file_name = "other.gcode"});
  ASSERT_EQ(supervisor->print_during().value()->id, newer);
  ASSERT_TRUE(store->settle_print(newer, PrintOutcome::kCancelled,
                                 *EventDraft::of("system", PrintUntrackedPayload{"test"}, clock->now(), newer),
                                 {}, {}, {}));
  EXPECT_EQ(supervisor->print_during().value()->id, older);
}

TEST_F(Filament, AStartedPrintWhosePayloadDoesNotReadIsAnError) {
  const auto print = store->open_print(std::nullopt, "cube.gcode").value().id;
  // The body is built by hand because the typed payload could not hold a string for `loaded`. A
  // start that cannot be read has to surface as an error; passing over it would make the print
  // look as if it had never started.
  auto body = EventBody{payload_kind<PrintStartedPayload>(),
                        codec::to_value(codec::Node::object().add("loaded", "none"))};
  ASSERT_TRUE(store->append_event(EventDraft{"system", body, std::nullopt, clock->now(), print}));
  auto during = supervisor->print_during();
  ASSERT_FALSE(during);
  EXPECT_TRUE(during.error().message().starts_with(
      "a value is not representable: an event payload would not render: "))
      << during.error().message();
}

// --- Settlement. ---

TEST_F(Filament, ACompletedPrintIsChargedWhatTheAnalysisLeavesToItsNextSegment) {
  // A completed print is charged from the analysis, less what its ledger already holds: 5000 -
  // 3000 = 2000 mm. The key ends in segment 1, since segment 0 is taken by the earlier charge, and
  // its method is the slicer's estimate, not a reading of the file.
  add_cube({{0, 5000}});
  const auto a = spool("A", 0);
  const auto print = adopt(running()).id;
  // 3000 mm were charged when a spool load closed segment 0.
  Figures figures;
  const Feed earlier{.key = ChargeKey{ChargeKey::Print{print, 0, 0}}, .length_mm = 3000};
  ASSERT_TRUE(store->apply_spool_changes(
      {}, {*accounting::charge_of(*clock, earlier, &a, figures, "operator")}, {}, {}));

  auto done = running(1000);
  done.completion = Reported{1.0};
  done.state = PrinterState::operational();
  end_job(done);

  EXPECT_EQ(outcome(print), PrintOutcome::kCompleted);
  const auto charged = charges(print);
  ASSERT_EQ(charged.size(), 2u);
  EXPECT_EQ(charged[1].charge_key, (ChargeKey{ChargeKey::Print{print, 0, 1}}));
  EXPECT_EQ(charged[1].length_mm, 2000);
  EXPECT_EQ(charged[1].spool_id, a.id);
  // The charges are subtracted one after the other. Adding the grams first could round
  // differently, and the comparison is exact.
  EXPECT_EQ(stored(a.id).remaining_g, 1000 - accounting::grams_of(a, 3000) - accounting::grams_of(a, 2000));
  const auto events = store.events(print);
  const auto consumed = std::ranges::find_if(events, [](const EventRecord& e) {
    return e.body.kind.name() == "filament_consumed";
  });
  ASSERT_NE(consumed, events.end());
  EXPECT_EQ(codec::compact(consumed->body.payload.as_object().at("method")), "\"slicer_estimate\"");
  EXPECT_EQ(store.kinds_of(print).back(), "print_ended");
  EXPECT_TRUE(store->print(print).value()->ended_at);
}

// The print stops at byte 500 of 1000, so the tools have fed 1200 and 300 mm. Nothing is loaded on
// tool 1, and its feed is still recorded, but with neither a spool nor grams, since the weight
// depends on the spool.
TEST_F(Filament, ACancelledPrintIsChargedWhatTheFileFedUpToItsPosition) {
  add_cube({{0, 2400}, {1, 600}});
  const auto a = spool("A", 0);
  const auto print = adopt(running(500)).id;
  end_job(running(500, PrinterState::operational()));

  EXPECT_EQ(outcome(print), PrintOutcome::kCancelled);
  const auto charged = charges(print);
  ASSERT_EQ(charged.size(), 2u);
  EXPECT_EQ(charged[0].length_mm, 1200);
  EXPECT_EQ(charged[0].spool_id, a.id);
  EXPECT_EQ(charged[0].grams, accounting::grams_of(a, 1200));
  EXPECT_EQ(charged[1].length_mm, 300);
  EXPECT_EQ(charged[1].spool_id, std::nullopt);
  EXPECT_EQ(charged[1].grams, std::nullopt);
  for (const auto& e : store.events(print)) {
    if (e.body.kind.name() != "filament_consumed") continue;
    EXPECT_EQ(codec::compact(e.body.payload.as_object().at("method")), "\"gcode_extrusion\"");
    EXPECT_FALSE(e.body.payload.as_object().contains("note"));
  }
}

// With the G-code unreadable, the charge is 4000 * 500 / 1000 = 2000 mm. The event keeps the
// method, a note with the printer's error and the full analysed length, so that the estimate can
// be told from a measured feed and traced back.
TEST_F(Filament, AFileThePrinterCannotReadIsChargedByTheFractionPrinted) {
  add_cube({{0, 4000}});
  const auto a = spool("A", 0);
  const auto print = adopt(running(500)).id;
  const PrinterError unreadable{PrinterError::Unreachable{"timed out"}};
  printer->fail_next(Op::kExtrudedTo, unreadable);
  end_job(running(500, PrinterState::operational()));

  const auto charged = charges(print);
  ASSERT_EQ(charged.size(), 1u);
  EXPECT_EQ(charged[0].length_mm, 2000);
  EXPECT_EQ(charged[0].spool_id, a.id);
  const auto events = store.events(print);
  const auto consumed = std::ranges::find_if(events, [](const EventRecord& e) {
    return e.body.kind.name() == "filament_consumed";
  });
  ASSERT_NE(consumed, events.end());
  const auto& payload = consumed->body.payload.as_object();
  EXPECT_EQ(codec::compact(payload.at("method")), "\"file_fraction\"");
  EXPECT_EQ(payload.at("note").as_string(),
            "the file could not be read (" + unreadable.message() +
                "), so the analysed length was scaled by how far into the file the print got");
  EXPECT_EQ(payload.at("analysed_length_mm").as_number(), 4000);
}

// Settlement follows the same rule as a signal: while a spool carries a change mark for the print,
// its feed is held on the tool. The 1200 mm become a pending charge, and the spool keeps its 1000
// g until someone says which spool fed.
TEST_F(Filament, AnUnconfirmedChangePendsTheFeedInsteadOfChargingIt) {
  add_cube({{0, 2400}});
  const auto a = spool("A", 0);
  const auto print = adopt(running(500)).id;
  const UnverifiedReason reason{UnverifiedReason::FilamentChangeUnconfirmed{print}};
  change(a.id, SpoolChange{SpoolChange::Mark{reason}}, SpoolUnverifiedPayload{a.id, reason});
  end_job(running(500, PrinterState::operational()));

  EXPECT_TRUE(charges(print).empty());
  const auto pending = store->pending_charges(0).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].length_mm, 1200);
  EXPECT_EQ(pending[0].print_id, print);
  EXPECT_EQ(count(print, "charge_pended"), 1);
  EXPECT_EQ(stored(a.id).remaining_g, 1000);
}

// Which prints were seen running is known to the supervisor alone, so a fresh one has lost it. The
// print is still charged from its position, but both spools are marked, as the charge cannot be
// vouched for. Spool b is marked too, although tool 1 has nothing to charge.
TEST_F(Filament, APrintNeverSeenRunningMarksItsSpools) {
  add_cube({{0, 2400}, {1, 600}});
  const auto a = spool("A", 0);
  const auto b = spool("B", 1);
  const auto print = adopt(running(500)).id;
  // The server restarted: nobody saw the print run since.
  test_support::let_go(supervisor);
  start();
  add_cube({{0, 2400}});  // tool 1 has nothing to charge
  printer->set_job(running(500, PrinterState::error()));
  auto closed = supervisor->close_out_from_read(PrinterState::error(), "the print reached Error",
                                                print, nullptr);
  ASSERT_TRUE(closed && *closed);

  EXPECT_EQ(outcome(print), PrintOutcome::kFailed);
  ASSERT_EQ(charges(print).size(), 1u);  // charged all the same
  const UnverifiedReason uncharged{UnverifiedReason::UnchargedPrint{print}};
  for (const auto& s : {a, b}) {
    EXPECT_EQ(accounting::marks_of(stored(s.id).trust), std::vector<UnverifiedReason>{uncharged});
  }
  EXPECT_EQ(count(print, "spool_unverified"), 2);
}

// With no file name and no position, nothing can be measured, so no charge is added and the spools
// are put in doubt instead. The tools concerned come from two places: tools 0 and 1 from the
// `loaded` map of `print_started`, tool 2 from an earlier charge in the ledger.
TEST_F(Filament, AFailedPrintWithNothingToMeasureMarksTheSpoolsOfItsTools) {
  const auto a = spool("A", 0);
  const auto b = spool("B", 1);
  const auto c = spool("C", 2);
  const auto print = store->open_print(std::nullopt, std::nullopt).value().id;
  append(print, PrintStartedPayload{.loaded = {{0, a.id}, {1, b.id}}});
  // Tool 2 fed earlier in the print.
  Figures figures;
  const Feed earlier{.key = ChargeKey{ChargeKey::Print{print, 2, 0}}, .length_mm = 10};
  ASSERT_TRUE(store->apply_spool_changes({}, {*accounting::charge_of(*clock, earlier, &c, figures, "system")}, {}, {}));

  auto closed = supervisor->close_out_from_read(PrinterState::offline(), "the print reached Offline",
                                                print, nullptr);
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(outcome(print), PrintOutcome::kFailed);
  EXPECT_EQ(charges(print).size(), 1u);
  for (const auto& s : {a, b, c}) EXPECT_FALSE(stored(s.id).trust.is_verified());
}

// A print the printer's state ended is told by how it ended, the record and
// its `print_ended` alike: an idle printer says nothing of whether it
// finished or was cancelled.
TEST_F(Filament, APrintThePrinterEndedIsToldByItsOutcome) {
  struct Case {
    JobSnapshot end;
    PrintOutcome outcome;
    std::string reason;
  };
  add_cube({{0, 2400}});
  spool("A", 0);
  auto done = running(1000, PrinterState::operational());
  done.completion = Reported{1.0};
  // The same idle state stands for two outcomes, told apart by `completion`: 1.0 is a finished
  // print, and no completion at byte 500 is a cancelled one. An error state is a failure. The text
  // passed on by the listing gives way to the one for the outcome.
  const Case cases[] = {
      {done, PrintOutcome::kCompleted, "the printer finished the print"},
      {running(500, PrinterState::operational()), PrintOutcome::kCancelled, "the print was cancelled"},
      {running(500, PrinterState::error()), PrintOutcome::kFailed, "the print failed: the printer reached Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // A job of its own: the last one's began ten minutes before this one.
    clock->advance(1200);
    const auto print = adopt(running(500)).id;
    end_job(c.end);
    const auto ended = store->print(print).value();
    ASSERT_TRUE(ended && ended->ended_at);
    EXPECT_EQ(ended->outcome, c.outcome);
    EXPECT_EQ(ended->end_reason, c.reason);
    auto events = store->history(
        HistoryQuery{.kinds = {payload_kind<PrintEndedPayload>()}, .limit = 1, .print_id = print});
    ASSERT_TRUE(events && events->size() == 1u);
    const codec::Value* reason = events->front().body.payload.find("reason");
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->as_string(), c.reason);
  }
  // One the printer never reported a job for settles nothing: its end is told
  // by the state it reached, and its outcome is unknown.
  const auto quiet = store->open_print(std::nullopt, "cube.gcode").value().id;
  // With no reason given, the text is made from the state the print ended in.
  ASSERT_TRUE(supervisor->close_out_from_read(PrinterState::operational(), std::nullopt, quiet, nullptr));
  EXPECT_EQ(store->print(quiet).value()->outcome, std::nullopt);
  EXPECT_EQ(store->print(quiet).value()->end_reason, "the print reached Operational");
}

// A request alone proves nothing, so an error state after it is a failure; only the matching
// executed event turns the same state into a cancel. That event carries just the action's id, so
// the request has to be looked up to learn that the action was a cancel.
TEST_F(Filament, OnlyACancelCarriedOutMakesACancelledPrint) {
  for (const bool executed : {false, true}) {
    const auto print = store->open_print(std::nullopt, "cube.gcode").value().id;
    append(print, PrintStartedPayload{.file_name = "cube.gcode"});
    const auto action = ActionId::mint();
    append(print, ActionRequestedPayload{action, PrintAction::Cancel{"stop", Actor::Operator{}},
                                         Actor::Operator{}});
    if (executed) append(print, ActionExecutedPayload{action});
    auto closed = supervisor->close_out_from_read(PrinterState::error(), "the print reached Error",
                                                  print, nullptr);
    ASSERT_TRUE(closed && *closed);
    EXPECT_EQ(outcome(print), executed ? PrintOutcome::kCancelled : PrintOutcome::kFailed);
  }
}

// Two kinds of print without `print_started` are compared. The quiet one is closed with no
// settlement and no events at all. The other is settled as untracked: it gets an outcome and its
// two events, but no charges and no last position.
TEST_F(Filament, AnUntrackedPrintIsSettledOnceWithoutCharges) {
  spool("A", 0);
  // Never reported by the printer: nothing to settle.
  const auto quiet = store->open_print(std::nullopt, "cube.gcode").value().id;
  auto closed = supervisor->close_out_from_read(PrinterState::operational(), "done", quiet, nullptr);
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(store->print_settlement(quiet).value(), std::nullopt);
  EXPECT_EQ(store.kinds_of(quiet), Kinds{});

  const auto print = store->open_print(41, "cube.gcode").value().id;
  // A failed settlement must leave the print open, or no later close-out would try again. After
  // the second try the ledger holds one `print_untracked`, so the first left nothing behind.
  store.failing().fail_next("settle_print", StoreError::database("disk full"));
  ASSERT_FALSE(supervisor->close_out_from_read(PrinterState::operational(), "done", print, nullptr));
  EXPECT_FALSE(store->print(print).value()->ended_at);
  closed = supervisor->close_out_from_read(PrinterState::operational(), "done", print, nullptr);
  ASSERT_TRUE(closed && *closed);

  EXPECT_EQ(store.kinds_of(print), (Kinds{"print_untracked", "print_ended"}));
  const auto events = store.events(print);
  EXPECT_EQ(events[0].body.payload.as_object().at("reason").as_string(),
            "the print was already open when spool tracking was installed, so it is not charged");
  EXPECT_FALSE(events[1].body.payload.as_object().contains("last_position"));
  EXPECT_EQ(outcome(print), PrintOutcome::kCancelled);
  EXPECT_TRUE(charges(print).empty());
}

// Settling and ending are separate writes, so a failure between them leaves a print that is
// settled but still open. The next close-out has to finish the job without charging twice.
TEST_F(Filament, ASettledPrintIsNotSettledAgain) {
  add_cube({{0, 2400}});
  spool("A", 0);
  const auto print = adopt(running(500)).id;
  store.failing().fail_next("end_print", StoreError::database("disk full"));
  ASSERT_FALSE(supervisor->close_out_from_read(PrinterState::operational(), "done", print, nullptr));
  ASSERT_TRUE(store->print_settlement(print).value());

  const auto calls = record_calls();
  auto closed = supervisor->close_out_from_read(PrinterState::operational(), "done", print, nullptr);
  ASSERT_TRUE(closed && *closed);
  // `print_settlement` is found and `settle_print` is not called again; what remains is to end the
  // print. The order is part of the check: the settlement is looked up before the print is ended.
  EXPECT_EQ(*calls, (Kinds{"print", "active_interventions", "print_settlement", "end_print", "session"}));
  EXPECT_EQ(count(print, "print_ended"), 1);
  EXPECT_EQ(charges(print).size(), 1u);
}

// The charge, the spool's new weight and the closing event belong to one `settle_print` write, so
// a failure there leaves none of them, and the error reaches the caller unchanged.
TEST_F(Filament, AFailedSettlementWritesNothingAndReleasesTheLedger) {
  add_cube({{0, 2400}});
  const auto a = spool("A", 0);
  const auto print = adopt(running(500)).id;
  store.failing().fail_next("settle_print", StoreError::database("disk full"));
  printer->set_job(running(500, PrinterState::operational()));
  auto failed = supervisor->close_out_from_read(PrinterState::operational(), "done", print, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError(StoreError::database("disk full")));
  EXPECT_TRUE(charges(print).empty());
  EXPECT_EQ(stored(a.id).remaining_g, 1000);
  EXPECT_FALSE(store->print(print).value()->ended_at);

  // The same call again succeeds and makes one charge. Had the failed one kept the ledger lock,
  // this one could not get through.
  auto closed = supervisor->close_out_from_read(PrinterState::operational(), "done", print, nullptr);
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(charges(print).size(), 1u);
}

// --- Listing and adoption. ---

TEST_F(Filament, ARunningJobNoPrintStandsForIsAdopted) {
  // The start of the job is not reported but worked out: the clock, 10:00:00, less 600 seconds of
  // printing is 09:50:00. `print_started` also records which spool sits on which tool, and
  // settlement later reads its tools from there.
  const auto a = spool("A", 0);
  const auto print = adopt(running(250));
  EXPECT_EQ(print.file_name, "cube.gcode");
  EXPECT_EQ(print.job_started_at, at("2026-03-01T09:50:00Z"));
  EXPECT_EQ(print.job_print_time_s, 600);
  EXPECT_TRUE(supervisor->was_seen_running(print.id));
  EXPECT_EQ(store->file_position(print.id).value(), (FilePosition{250, 1000, clock->now()}));
  const auto events = store.events(print.id);
  ASSERT_EQ(store.kinds_of(print.id), Kinds{"print_started"});
  EXPECT_EQ(*events[0].payload_as<PrintStartedPayload>().value(),
            (PrintStartedPayload{.file_name = "cube.gcode", .loaded = {{0, a.id}}}));

  // Seen again: the same print, no second start.
  clock->advance(30);
  // The clock moved 30 seconds but the reported printing time did not, so the start now works out
  // as 09:50:30. That is within the two minutes allowed, so it is still the same job.
  auto listed = supervisor->list_and_adopt_prints();
  ASSERT_TRUE(listed && listed->running);
  EXPECT_EQ(listed->running->id, print.id);
  EXPECT_EQ(listed->prints.size(), 1u);
  EXPECT_EQ(count(print.id, "print_started"), 1);
}

// A failed read is no sign that the printer is idle. Treating it as one would end and charge a
// print that may still be running, so the listing succeeds, names no running job and changes
// nothing.
TEST_F(Filament, AJobThatCannotBeReadLeavesThePrintsAlone) {
  const auto print = adopt(running()).id;
  printer->fail_next(Op::kJob, PrinterError{PrinterError::Unreachable{"timed out"}});
  auto listed = supervisor->list_and_adopt_prints();
  ASSERT_TRUE(listed);
  EXPECT_FALSE(listed->running);
  ASSERT_EQ(listed->prints.size(), 1u);
  EXPECT_FALSE(listed->prints[0].ended_at);
  EXPECT_EQ(store.kinds_of(print), Kinds{"print_started"});
}

// An idle snapshot needs no file name: nothing is running, so open prints are closed whatever
// their file, including `other`, which has no `print_started` event.
TEST_F(Filament, AnIdlePrinterClosesOutEveryOpenPrint) {
  const auto cube = adopt(running()).id;
  const auto other = store->open_print(41, "other.gcode").value().id;
  auto settled = supervisor->settle_open_prints(
      ObservedJob{JobSnapshot{.state = PrinterState::operational()}, clock->now()});
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->running);
  EXPECT_EQ(settled->closed, (std::vector<PrintId>{other, cube}));
  // Idle with neither finished: each told as cancelled, not by the idle state.
  for (const auto& id : {cube, other}) {
    const auto ended = store->print(id).value();
    EXPECT_EQ(ended->end_reason, "the print was cancelled");
    EXPECT_EQ(ended->outcome, PrintOutcome::kCancelled);
  }
}

// The printer runs one job: once it runs another file, the print of the
// earlier one is over, settled like any other, and the new job is adopted.
TEST_F(Filament, AJobOfAnotherFileEndsThePrintsOfEveryOtherFile) {
  // A print without a file name cannot be the one now running either, so it is closed together
  // with the cube's. Both are recorded as operational although the printer is printing, because
  // that state belongs to the new job.
  const auto cube = adopt(running()).id;
  const auto unnamed = store->open_print(41, std::nullopt).value().id;
  auto job = running();
  job.file_name = "second.gcode";
  clock->advance(30);
  const auto second = adopt(job).id;
  for (const auto& id : {cube, unnamed}) {
    const auto stored = store->print(id).value();
    ASSERT_TRUE(stored->ended_at);
    EXPECT_EQ(stored->end_reason, "a job of another file replaced it");
    EXPECT_EQ(stored->state, PrinterState::operational());
  }
  EXPECT_EQ(count(cube, "print_ended"), 1);
  EXPECT_FALSE(store->print(second).value()->ended_at);
  EXPECT_EQ(store->print(second).value()->file_name, "second.gcode");
}

// Neither snapshot says which job runs or that none does, so open prints are neither closed nor
// sighted. The recorded calls show that the open prints are read and nothing is written.
TEST_F(Filament, AnUnknownStateOrAJobWithoutAFileTouchesNothing) {
  const auto print = adopt(running()).id;
  auto unknown = running();
  unknown.state = PrinterState::unknown("Resuming");
  auto unnamed = running();
  unnamed.file_name.reset();
  for (const auto& job : {unknown, unnamed}) {
    const auto calls = record_calls();
    auto settled = supervisor->settle_open_prints(ObservedJob{job, clock->now()});
    ASSERT_TRUE(settled);
    EXPECT_FALSE(settled->running);
    EXPECT_TRUE(settled->closed.empty());
    EXPECT_EQ(*calls, Kinds{"open_prints"});
  }
  EXPECT_FALSE(store->print(print).value()->ended_at);
}

// Only one of the two can be the running job, and the newest is taken. The older one is left open,
// but it gets no start time and is not noted as seen running, so the sighting is not credited to
// it.
TEST_F(Filament, OfTwoOpenPrintsOfTheFileOnlyTheNewestIsSighted) {
  const auto older = store->open_print(std::nullopt, "cube.gcode").value().id;
  clock->advance(1);
  const auto newer = store->open_print(std::nullopt, "cube.gcode").value().id;
  auto settled = supervisor->settle_open_prints(ObservedJob{running(), clock->now()});
  ASSERT_TRUE(settled && settled->running);
  EXPECT_EQ(settled->running->id, newer);
  EXPECT_TRUE(settled->closed.empty());
  EXPECT_TRUE(supervisor->was_seen_running(newer));
  EXPECT_FALSE(supervisor->was_seen_running(older));
  EXPECT_FALSE(store->print(older).value()->job_started_at);
}

// The recorded time is 500 seconds. A report of 380 is exactly 120 behind and still the same job;
// 379 is 121 behind, so the job must have begun anew. The start worked out from either is earlier
// than the recorded one, so the printing time alone decides.
TEST_F(Filament, APrintingTimeMoreThanTwoMinutesBehindIsALaterJob) {
  for (const std::int64_t reported : {380, 379}) {
    const auto print = store->open_print(std::nullopt, "cube.gcode").value().id;
    ASSERT_TRUE(store->record_job_sighting(print, clock->now(), 500));
    auto job = running();
    job.print_time_s = reported;
    auto settled = supervisor->settle_open_prints(ObservedJob{job, clock->now()});
    ASSERT_TRUE(settled);
    const auto stored = store->print(print).value();
    if (reported == 380) {
      EXPECT_EQ(settled->running->id, print);
      EXPECT_FALSE(stored->ended_at);
      // Ended by hand so that the next round finds only its own print open.
      ASSERT_TRUE(store->end_print(print, PrinterState::operational(), clock->now(), "test"));
    } else {
      EXPECT_EQ(settled->closed, std::vector<PrintId>{print});
      EXPECT_EQ(stored->end_reason, "a later job of the same file replaced it");
      EXPECT_EQ(stored->state, PrinterState::operational());
    }
  }
}

// The clock reaches 10:10:00 with 30 seconds printed, so this job began at 10:09:30, far more than
// two minutes after the first one's 09:50:00. One listing has to settle the first print before it
// adopts the second.
TEST_F(Filament, OneListingClosesOutTheReplacedPrintAndAdoptsItsSuccessor) {
  add_cube({{0, 2400}});
  const auto a = spool("A", 0);
  const auto first = adopt(running(500)).id;
  clock->advance(600);
  auto again = running(100);
  again.print_time_s = 30;
  const auto second = adopt(again);

  EXPECT_NE(second.id, first);
  const auto ended = store->print(first).value();
  EXPECT_EQ(ended->end_reason, "a later job of the same file replaced it");
  EXPECT_EQ(outcome(first), PrintOutcome::kCancelled);
  ASSERT_EQ(charges(first).size(), 1u);
  // The printer is already at byte 100 of the new job, so the old print is measured by its own
  // stored position: 500 of 1000 bytes of 2400 mm.
  EXPECT_EQ(charges(first)[0].length_mm, 1200);  // up to its last position
  EXPECT_EQ(charges(first)[0].spool_id, a.id);
  EXPECT_EQ(count(second.id, "print_started"), 1);
  EXPECT_EQ(store->file_position(second.id).value()->bytes, 100);
}

// A listing sees the same job again and again, so a sighting is written only when it changes the
// record. The three sightings below show a longer time, no news and a moved start.
TEST_F(Filament, ASightingWritesOnlyWhatMoved) {
  const auto print = adopt(running()).id;  // started 09:50:00, 600 s
  const auto sightings = [&](JobSnapshot job) {
    const auto calls = record_calls();
    EXPECT_TRUE(supervisor->settle_open_prints(ObservedJob{job, clock->now()}));
    return std::ranges::count(*calls, "record_job_sighting");
  };
  // 100 seconds later the printer says 700 s: the same start, a longer time.
  clock->advance(100);
  // The clock reads 10:01:40, and 700 seconds before that is again 09:50:00. Only the printing
  // time has grown, from 600 to 700, and that alone is worth a write.
  auto job = running();
  job.print_time_s = 700;
  EXPECT_EQ(sightings(job), 1);
  // A start read 120 seconds off is the recorded one, and the time is no longer.
  job.print_time_s = 580;
  // 580 seconds puts the start at 09:52:00, which is 120 seconds off and still within the limit.
  // The time is below the recorded 700, so neither value is replaced.
  EXPECT_EQ(sightings(job), 0);
  EXPECT_EQ(store->print(print).value()->job_started_at, at("2026-03-01T09:50:00Z"));
  // Paused: the start may move, the printing time is not written.
  job.print_time_s = 900;
  job.state = PrinterState::paused();
  // 900 seconds before 10:01:40 is 09:46:40, earlier than the recorded start by more than the
  // limit, so the start moves while the stored time stays at 700.
  EXPECT_EQ(sightings(job), 1);
  const auto paused = store->print(print).value();
  EXPECT_EQ(paused->job_started_at, at("2026-03-01T09:46:40Z"));
  EXPECT_EQ(paused->job_print_time_s, 700);
}

// Only a start later than the recorded one can rule a print out, and only past 120 seconds:
// 09:02:00 passes and 09:02:01 does not. A start an hour earlier passes, and so does a missing
// value on either side, since nothing then speaks against the match.
TEST(Listing, AStartWithinTwoMinutesMayBeTheRecordedOne) {
  PrintRecord print{.id = PrintId::mint(), .state = PrinterState::printing(),
                    .opened_at = at("2026-03-01T09:00:00Z"),
                    .job_started_at = at("2026-03-01T09:00:00Z")};
  EXPECT_TRUE(listing::may_have_started_it(print, at("2026-03-01T09:02:00Z")));
  EXPECT_FALSE(listing::may_have_started_it(print, at("2026-03-01T09:02:01Z")));
  EXPECT_TRUE(listing::may_have_started_it(print, at("2026-03-01T08:00:00Z")));
  EXPECT_TRUE(listing::may_have_started_it(print, std::nullopt));
  print.job_started_at.reset();
  EXPECT_TRUE(listing::may_have_started_it(print, at("2026-03-01T12:00:00Z")));
}

// --- Close-out. ---

// Issues the agent of every turn its pass.
class Authority : public TurnAuthority {
 public:
  // The revoking callback holds its own share of the access, so the access is still there when the
  // callback runs, whatever the turn has let go of.
  OpenedTurn open(const PrintId&) override {
    auto access = std::make_shared<FakeTurnAccess>();
    return OpenedTurn(access, [access] { access->revoke(); });
  }
};

// The close-out is tried from inside a running turn, which holds the print's lock. Waiting there
// would never end, as the turn cannot finish until the callback returns. It therefore answers
// false, meaning not done, rather than an error, and the print stays open for a later try.
TEST_F(Filament, TheCloseOutNeverWaitsForATurnThatHoldsThePrint) {
  supervisor->install_turn_authority(std::make_shared<Authority>());
  const auto print = adopt(running()).id;
  std::optional<CoreResult<bool>> tried;
  std::shared_ptr<std::vector<std::string>> calls;
  agent->while_turns_run([&](const TurnRequest&) {
    calls = record_calls();
    tried = supervisor->close_out_from_read(PrinterState::operational(), "done", print, nullptr);
    // Replaces the recording hook, so the store calls the turn makes afterwards do not land in
    // `calls`.
    store.failing().fail_when([](std::string_view) { return std::nullopt; });
  });
  auto event = supervisor->append_system_event(print, alert_body());
  ASSERT_TRUE(event);
  auto turn = supervisor->supervise(store->print(print).value().value(), Arrival{*event, std::nullopt}, {});
  ASSERT_TRUE(turn) << turn.error().message();
  ASSERT_TRUE(tried && *tried);
  EXPECT_FALSE(**tried);
  // The lock is tried before the store is touched, so a refused close-out has read nothing that
  // could be out of date later.
  EXPECT_TRUE(calls->empty());
  EXPECT_FALSE(store->print(print).value()->ended_at);
}

// Neither an ended print nor an unknown id is an error: the close-out reports false and writes no
// event. It must also leave the noted detector pause alone, since it closed nothing.
TEST_F(Filament, NothingToCloseKeepsTheDetectorsPause) {
  const auto print = store->open_print(41, "cube.gcode").value().id;
  ASSERT_TRUE(store->end_print(print, PrinterState::operational(), clock->now(), "done"));
  const auto event = supervisor->append_system_event(print, alert_body());
  supervisor->note_detector_pause(print, event->id, Detection{.printer = 1, .paused = true});
  for (const auto& id : {print, PrintId::mint()}) {
    auto closed = supervisor->close_out_from_read(PrinterState::operational(), "done", id, nullptr);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed);
  }
  EXPECT_TRUE(supervisor->detector_paused(print));
  EXPECT_EQ(count(print, "print_ended"), 0);
}

}  // namespace
}  // namespace halvora
