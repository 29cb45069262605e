// A filament change signalled during a print, and the spool changes that
// follow it, against the real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "halvora-core/spool_testing.h"

namespace halvora {
namespace {

using Kinds = std::vector<std::string>;
using C = SpoolCommand;
using Op = FakePrinter::Operation;

const Actor kOperator = Actor::Operator{};

// Tests for `handle_signal` and the spool commands that follow it. `run_print` and `at_position`
// set how far into the file the printer is, and the expected figures take one millimetre fed per
// byte: at position 200 a tool has fed 200 mm, and moving to 300 adds 100 mm.
class Signal : public test_support::FilamentTest {
 protected:
  // The record is read from the store on each call, so `handle_signal` judges the print as it
  // stands now. A failure throws and ends the test. A signal that is ignored also counts as
  // success, so a test has to look at the ledger to tell the two apart.
  void signal(const PrintId& print) {
    const auto record = store->print(print).value().value();
    auto handled = supervisor->handle_signal(record, "filament_change");
    if (!handled) throw std::runtime_error(handled.error().message());
  }
  // The print's events of the filament ledger, oldest first.
  std::vector<EventRecord> ledger_events(const PrintId& print) {
    std::vector<EventRecord> found;
    // `print_started` is left out, so index 0 is the first event written after the start.
    for (auto& e : store.events(print)) {
      if (e.body.kind.name() != "print_started") found.push_back(std::move(e));
    }
    return found;
  }
  // The reason marked when the position was read at the signal. An unreadable printer gives
  // `FilamentChangeUnconfirmedPosition` instead.
  static UnverifiedReason change(const PrintId& print) {
    return {UnverifiedReason::FilamentChangeUnconfirmed{print}};
  }
};

// Each print stops `handle_signal` at a different early check: `ended` has an end time, `settled`
// has a settlement but was never ended, and `unstarted` has no `print_started` event.
TEST_F(Signal, NothingIsWrittenForAPrintThatIsNotTracked) {
  put({});
  const PrintId ended = run_print(100);
  ASSERT_TRUE(store->end_print(ended, PrinterState::operational(), clock->now(), "done"));
  const PrintId unstarted = store->open_print(std::nullopt, "part.gcode").value().id;
  const PrintId settled = run_print(100);
  ASSERT_TRUE(store->settle_print(settled, PrintOutcome::kCompleted,
                                  *EventDraft::of("system", PrintEndedPayload{.state = PrinterState::operational(), .reason = "done"}, clock->now(), settled),
                                  {}, {}, {}));
  for (const PrintId& print : {ended, unstarted, settled}) {
    const auto before = store.events(print).size();
    signal(print);
    EXPECT_EQ(store.events(print).size(), before);
  }
}

// With an empty list of loaded spools there is nothing to mark or charge, so a single event is
// appended on its own. Its tool and spool are absent from the payload, which is how a reader tells
// it from a signal that names a spool.
TEST_F(Signal, WithNoSpoolLoadedOneEventSaysSo) {
  const PrintId print = run_print(100);
  signal(print);
  const auto events = ledger_events(print);
  ASSERT_EQ(events.size(), 1u);
  const auto& payload = events[0].body.payload;
  EXPECT_EQ(events[0].body.kind.name(), "filament_change_signalled");
  EXPECT_FALSE(payload.find("tool"));
  EXPECT_FALSE(payload.find("spool_id"));
  EXPECT_EQ(member(payload, "source_kind").as_string(), "filament_change");
  EXPECT_TRUE(member(payload, "position_read_at_signal").as_bool());
}

// Without a position there is no extrusion to measure, so the charging step is skipped for both
// tools, yet each spool is still marked. That makes four events: two signals and two marks.
TEST_F(Signal, AnUnreadablePrinterWithoutAStoredPositionMarksButChargesNothing) {
  const auto a = put({.name = "a", .tool = 0});
  const auto b = put({.name = "b", .tool = 1});
  const PrintId print = run_print(100);
  printer->fail_next(Op::kJob, PrinterError{PrinterError::Unreachable{"no route"}});
  signal(print);
  const auto events = ledger_events(print);
  ASSERT_EQ(events.size(), 4u);
  // The signals precede the marks, so the first two events are the ones that carry the reading.
  for (const auto& e : std::span(events).first(2)) {
    EXPECT_EQ(e.body.kind.name(), "filament_change_signalled");
    EXPECT_FALSE(e.body.payload.find("position"));
    EXPECT_FALSE(member(e.body.payload, "position_read_at_signal").as_bool());
  }
  for (const auto& spool : {a, b}) {
    const auto now = stored(spool.id);
    EXPECT_EQ(now.remaining_g, 1000);
    ASSERT_EQ(now.trust.marks().size(), 1u);
    EXPECT_EQ(now.trust.marks()[0].reason,
              UnverifiedReason{UnverifiedReason::FilamentChangeUnconfirmedPosition{print}});
  }
  EXPECT_TRUE(store->charges(print).value().empty());
}

// Both tools fed 200 mm and neither spool was in doubt, so each is charged at once and only then
// marked. The mark does not hold back the feed of the signal that sets it.
TEST_F(Signal, APositionReadAtTheSignalChargesEachToolAndMarksEachSpool) {
  const auto a = put({.name = "a", .tool = 0});
  const auto b = put({.name = "b", .tool = 1});
  const PrintId print = run_print(200);
  signal(print);
  EXPECT_EQ(store->file_position(print).value()->bytes, 200);
  EXPECT_TRUE(supervisor->was_seen_running(print));
  for (const auto& spool : {a, b}) {
    const auto now = stored(spool.id);
    EXPECT_DOUBLE_EQ(now.remaining_g, 1000 - grams(200));
    ASSERT_EQ(now.trust.marks().size(), 1u);
    EXPECT_EQ(now.trust.marks()[0].reason, change(print));
  }
  // The signals come first, in the same write as what they announce.
  EXPECT_EQ(kinds(ledger_events(print)),
            (Kinds{"filament_change_signalled", "filament_change_signalled", "filament_consumed",
                   "filament_consumed", "spool_unverified", "spool_unverified"}));
  EXPECT_TRUE(member(ledger_events(print)[0].body.payload, "position_read_at_signal").as_bool());

  // Nothing new fed: the signal and the mark again, no charge.
  signal(print);
  // The position is still 200 and the ledger already holds 200 mm for each tool, so no feed is
  // left. Both spools are in doubt by now, so any feed would have been held; the empty pending
  // list shows there was none.
  EXPECT_EQ(store->charges(print).value().size(), 2u);
  EXPECT_TRUE(store->pending_charges(std::nullopt).value().empty());
}

// Two spools under one signal take different paths. Spool a already carries a change mark for this
// print, so its 200 mm wait as a pending charge on tool 0 and its weight stays at 1000 g. Spool b
// carries none and is charged directly.
TEST_F(Signal, ASpoolAlreadyInDoubtHoldsItsFeedAsPending) {
  const auto a = put({.name = "a", .tool = 0});
  const auto b = put({.name = "b", .tool = 1});
  const PrintId print = run_print(200);
  // The mark goes straight into the store, so a is in doubt before any signal has charged it.
  ASSERT_TRUE(store->apply_spool_changes(
      {SpoolMutation{*EventDraft::of("system", SpoolUnverifiedPayload{a.id, change(print)},
                                     clock->now(), std::nullopt),
                     SpoolChange{SpoolChange::Mark{change(print)}}, a.id, clock->now()}},
      {}, {}, {}));
  signal(print);
  const auto pending = store->pending_charges(std::nullopt).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].tool, 0);
  EXPECT_DOUBLE_EQ(pending[0].length_mm, 200);
  EXPECT_EQ(stored(a.id).remaining_g, 1000);
  EXPECT_DOUBLE_EQ(stored(b.id).remaining_g, 1000 - grams(200));
  EXPECT_EQ(stored(b.id).trust.marks().size(), 1u);
}

// An alert with `filament_change` set goes through the ordinary intake: it is matched to the
// running print and then handled as a signal whose `source_kind` is the kind of the alert's own
// event.
TEST_F(Signal, IntakeBooksTheSignalAnAlertCarries) {
  const auto a = put({.name = "a", .tool = 0});
  const PrintId print = run_print(200);
  const NormalizedAlert alert{
      .source = "obico",
      .body = EventBody{*EventKind::from_str("obico_printer_notification"),
                        codec::to_value(codec::Node::object())},
      .raw = RawBytes(),
      .image = std::nullopt,
      .correlation = Correlation{.file_name = "part.gcode"},
      .detection = std::nullopt,
      .received_at = clock->now(),
      .filament_change = true};
  auto received = supervisor->receive_event(alert);
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_EQ(received->event.print_id, print);
  const auto signals = std::ranges::count_if(ledger_events(print), [](const EventRecord& e) {
    return e.body.kind.name() == "filament_change_signalled";
  });
  EXPECT_EQ(signals, 1);
  // Index 0 is the alert's own event, which is stored before the signal it causes.
  EXPECT_EQ(member(ledger_events(print)[1].body.payload, "source_kind").as_string(),
            "obico_printer_notification");
  EXPECT_EQ(stored(a.id).trust.marks().size(), 1u);
}

// The events of a signal whose spool write failed would show a change no
// spool carries: they are not kept either.
TEST_F(Signal, AFailedWriteLeavesNoSignalBehind) {
  // The signal's events travel in the same `apply_spool_changes` call as the charge and the mark,
  // so failing that one call must leave the ledger empty. Appending the events separately would
  // break this.
  put({.name = "a", .tool = 0});
  const PrintId print = run_print(200);
  store.failing().fail_next("apply_spool_changes", StoreError::database("disk I/O error"));
  const auto record = store->print(print).value().value();
  auto handled = supervisor->handle_signal(record, "filament_change");
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error(), CoreError(StoreError::database("disk I/O error")));
  EXPECT_TRUE(ledger_events(print).empty());
}

// Runs `during_read` once, inside the next read of a file's G-code: the
// printer read a signal makes before it takes the ledger lock.
class InterruptedPrinter : public FakePrinter {
 public:
  std::function<void()> during_read;

  PrinterResult<std::vector<ToolFilament>> extruded_to(FileName file,
                                                       std::uint64_t position_bytes) override {
    // The hook is taken out before it runs. The close-out it starts may read the file through this
    // same method, and a hook still in place would then run again inside itself.
    if (auto hook = std::exchange(during_read, nullptr)) hook();
    return FakePrinter::extruded_to(std::move(file), position_bytes);
  }
};

class SignalDuringCloseOut : public Signal {
 protected:
  // The printer is replaced in the constructor because the supervisor is built later, in `SetUp`,
  // and has to be given this one. `interrupted` is already set here, since member initialisers run
  // before the constructor body.
  SignalDuringCloseOut() { printer = interrupted; }
  std::shared_ptr<InterruptedPrinter> interrupted = std::make_shared<InterruptedPrinter>();
};

// The print ends while the signal reads the printer: the settlement closed
// its books, so the signal leaves no mark that would refuse the next start.
TEST_F(SignalDuringCloseOut, ASettlementThatLandsFirstEndsTheSignal) {
  // The signal passes its first settlement check, then the close-out settles the print during the
  // read. Only the second check, made under the ledger lock, can see that. The close-out can take
  // the lock itself because the signal reads the printer before acquiring it.
  const auto a = put({.name = "a", .tool = 0});
  const PrintId print = run_print(200);
  interrupted->during_read = [&] {
    auto closed = supervisor->close_out_print(PrinterState::operational(), "done", print, nullptr);
    ASSERT_TRUE(closed && *closed);
  };
  signal(print);
  // An emptied hook proves that the close-out really ran inside the read; otherwise the checks
  // below would say nothing about the race.
  ASSERT_FALSE(interrupted->during_read);
  EXPECT_TRUE(store->print_settlement(print).value());
  EXPECT_TRUE(stored(a.id).trust.is_verified());
  EXPECT_TRUE(store->pending_charges(std::nullopt).value().empty());
  EXPECT_EQ(std::ranges::count(kinds(ledger_events(print)), "filament_change_signalled"), 0);
}

// --- What spool commands charge after a signal. ---

TEST_F(Signal, ALoadAfterAChangeTakesThePendingAndTheSegmentSinceTheSignal) {
  // Spool a pays for the first 200 mm alone. The 100 mm held at the second signal and the 150 mm
  // fed from 300 to 450 both go to b, the spool loaded after the change, as two separate charges.
  const auto a = put({.name = "a", .tool = 0});
  const PrintId print = run_print(200);
  signal(print);        // 200 mm charged to a; a marked
  at_position(300);
  signal(print);        // 100 mm more: a is in doubt, so it waits
  ASSERT_EQ(store->pending_charges(0).value().size(), 1u);
  at_position(450);
  const auto b = put({.name = "b", .tool = std::nullopt});
  auto outcome = run(C::LoadSpool{b.id, 0, "swapped", kOperator});
  ASSERT_TRUE(outcome.decision.is_accepted());

  std::vector<const EventRecord*> consumed;
  for (const auto& e : outcome.events) {
    if (e.body.kind.name() == "filament_consumed") consumed.push_back(&e);
  }
  ASSERT_EQ(consumed.size(), 2u);
  const auto& taken = consumed[0]->body.payload;
  const auto& segment = consumed[1]->body.payload;
  EXPECT_EQ(member(taken, "spool_id").as_string(), b.id.to_string());
  EXPECT_DOUBLE_EQ(member(taken, "length_mm").as_number(), 100);
  EXPECT_EQ(member(taken, "note").as_string(),
            "fed after a filament change nobody confirmed, and taken by this spool");
  EXPECT_EQ(member(segment, "spool_id").as_string(), b.id.to_string());
  EXPECT_DOUBLE_EQ(member(segment, "length_mm").as_number(), 150);
  EXPECT_EQ(member(segment, "note").as_string(),
            "fed after a filament change nobody confirmed, and charged to the spool loaded after it");
  // The charges chain: the second starts from the weight the first left, so the two events
  // together account for the full drop of b.
  EXPECT_EQ(member(segment, "remaining_before_g").as_number(),
            member(taken, "remaining_after_g").as_number());
  EXPECT_TRUE(store->pending_charges(std::nullopt).value().empty());
  EXPECT_DOUBLE_EQ(outcome.spool->remaining_g, 1000 - grams(100) - grams(150));
  EXPECT_DOUBLE_EQ(stored(a.id).remaining_g, 1000 - grams(200));
  // The load swapped a out and cleared its change mark.
  EXPECT_FALSE(stored(a.id).loaded_on_tool);
  EXPECT_TRUE(stored(a.id).trust.is_verified());
}

// Unloading a spool in doubt charges nobody and holds nothing: the 100 mm fed since the signal
// stay uncounted in the open segment. At 400 the load of b closes that segment and charges 400 -
// 200 = 200 mm in one piece.
TEST_F(Signal, UnloadingASpoolInDoubtLeavesItsSegmentForTheNextSpool) {
  const auto a = put({.name = "a", .tool = 0});
  const PrintId print = run_print(200);
  signal(print);
  at_position(300);
  auto unloaded = run(C::UnloadSpool{a.id, "off", kOperator});
  ASSERT_TRUE(unloaded.decision.is_accepted());
  EXPECT_EQ(unloaded.events.size(), 1u);  // the unload alone
  EXPECT_EQ(store->charges(print).value().size(), 1u);

  at_position(400);
  const auto b = put({.name = "b", .tool = std::nullopt});
  auto loaded = run(C::LoadSpool{b.id, 0, "on", kOperator});
  ASSERT_EQ(loaded.events.size(), 2u);
  const auto& charged = loaded.events[0].body.payload;
  EXPECT_EQ(member(charged, "spool_id").as_string(), b.id.to_string());
  EXPECT_DOUBLE_EQ(member(charged, "length_mm").as_number(), 200);
  EXPECT_EQ(member(charged, "note").as_string(),
            "fed after a filament change nobody confirmed, and charged to the spool loaded after it");
}

// The adjustment first charges a with the 100 mm that waited, then sets the weighed figure. The
// recorded `remaining_before_g` therefore includes both feeds, while the result is exactly the 500
// g given. It also clears the doubt about the spool.
TEST_F(Signal, AnAdjustmentTakesThePendingBeforeItsFigure) {
  const auto a = put({.name = "a", .tool = 0});
  const PrintId print = run_print(200);
  signal(print);
  at_position(300);
  signal(print);  // 100 mm wait on tool 0
  auto outcome = run(C::AdjustSpool{a.id, 500, std::nullopt, "weighed", kOperator});
  ASSERT_TRUE(outcome.decision.is_accepted());
  ASSERT_EQ(outcome.events.size(), 2u);
  const auto& adjusted = outcome.events[1].body.payload;
  EXPECT_DOUBLE_EQ(member(adjusted, "remaining_before_g").as_number(),
                   1000 - grams(200) - grams(100));
  EXPECT_EQ(member(adjusted, "took_pending").as_array().size(), 1u);
  EXPECT_EQ(outcome.spool->remaining_g, 500);
  EXPECT_TRUE(outcome.spool->trust.is_verified());
}

}  // namespace
}  // namespace halvora
