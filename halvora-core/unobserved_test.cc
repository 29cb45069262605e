// The start-up reconciliation with the printer: the rules of the count, and
// the whole pass against the real store.
#include "halvora-core/unobserved.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-core/stored_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using Op = FakePrinter::Operation;
// With one count at `kMax`, a second count of 1 already pushes the sum past the range, while `kMax
// - 1` and 1 just fit. The overflow cases below are built from that edge.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kDone = PrintOutcome::kCompleted;
constexpr auto kFail = PrintOutcome::kFailed;

// Dereferences the parse unchecked, so it is for well-formed literals alone.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }
// Instants are offsets from one fixed hour. The first look at a file in `baseline` happens at
// `minute(0)`, so a negative offset lies before that look.
Timestamp minute(int m) { return *at("2026-03-01T10:00:00Z").plus_seconds(60 * m); }

// The default analysis feeds 1500 mm from tool 0, which is the length behind the 4.4735 g checked
// further down. Passing `std::nullopt` means the file has no analysis, which is not the same as an
// empty list. The last print is at `minute(-30)`, the instant that returns in the unaccounted
// events and in the marks.
FileFacts file(
    std::string name, std::int64_t successes, std::int64_t failures,
    std::optional<std::vector<ToolFilament>> filament = std::vector<ToolFilament>{{0, 1500.0}},
    std::string origin = "local") {
  return FileFacts{.name = *FileName::make(name),
                   .origin = std::move(origin),
                   .filament = std::move(filament),
                   .successes = successes,
                   .failures = failures,
                   .last_print = LastPrint{minute(-30), true}};
}

// `count` completed prints numbered from `first`.
std::vector<UnseenPrint> completed(std::int64_t first, std::int64_t count) {
  std::vector<UnseenPrint> prints;
  for (std::int64_t i = 0; i < count; ++i) prints.push_back({first + i, kDone});
  return prints;
}

TEST(Unobserved, UnseenBetween) {
  constexpr auto kMost = unobserved::kMostUnseenPerPass;
  struct Case {
    std::string name;
    std::int64_t old_s, old_f, new_s, new_f, settled_s, settled_f;
    std::vector<UnseenPrint> unseen;
  };
  // Growth is taken per count, the settled prints come off, and what is left takes the last
  // numbers of the new total. From 3+1 to 5+1 with one completed print settled, 2 - 1 = 1 print is
  // unseen, and it is number 6. The limit applies after that subtraction: a growth of 10,001 with
  // one settled leaves 10,000, numbered 7 to 10,006, whereas the same growth with none settled
  // gives an empty list.
  const Case cases[] = {
      {"nothing new", 3, 1, 3, 1, 0, 0, {}},
      {"one settled of two", 3, 1, 5, 1, 1, 0, {{6, kDone}}},
      {"two unseen", 3, 1, 5, 1, 0, 0, {{5, kDone}, {6, kDone}}},
      {"completed first, then failed", 0, 0, 2, 1, 0, 0, {{1, kDone}, {2, kDone}, {3, kFail}}},
      {"settled beyond the growth", 3, 1, 4, 1, 3, 2, {}},
      {"a cancelled settled print covers a failure", 1, 1, 1, 3, 0, 1, {{4, kFail}}},
      {"a count that went down is not negative", 5, 2, 1, 0, 0, 0, {}},
      {"overflowing total", 0, 0, kMax, 1, 0, 0, {}},
      {"overflowing difference", -1, 0, kMax, 0, 0, 0, {}},
      {"overflowing settled", 0, 0, 1, 0, std::numeric_limits<std::int64_t>::min(), 0, {}},
      {"a jump no printer makes", 0, 0, kMax - 1, 1, 0, 0, {}},
      {"just over the most believed", 5, 0, 5 + kMost + 1, 0, 0, 0, {}},
      {"over the most believed until the settled are taken off", 5, 0, 5 + kMost + 1, 0, 1, 0,
       completed(7, kMost)},
      {"the most believed", 5, 0, 5 + kMost, 0, 0, 0, completed(6, kMost)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        unobserved::unseen_between(c.old_s, c.old_f, c.new_s, c.new_f, c.settled_s, c.settled_f),
        c.unseen)
        << c.name;
  }
}

TEST(Unobserved, SettledSinceCountsByNameAndInstant) {
  // Both the cancelled and the failed entry of `a.gcode` belong to the second number, since that
  // one holds whatever did not complete. `A.gcode` differs in case alone and must not be matched.
  const std::vector<SettledPrint> entries = {
      {"a.gcode", minute(0), kDone},  {"a.gcode", minute(5), PrintOutcome::kCancelled},
      {"a.gcode", minute(10), kFail}, {"b.gcode", minute(10), kDone},
      {"A.gcode", minute(10), kDone},
  };
  EXPECT_EQ(unobserved::settled_since(entries, "a.gcode", std::nullopt), std::pair(1L, 2L));
  // The instant itself counts.
  EXPECT_EQ(unobserved::settled_since(entries, "a.gcode", minute(5)), std::pair(0L, 2L));
  // One minute after the latest entry nothing is left to count, although the name still matches.
  EXPECT_EQ(unobserved::settled_since(entries, "a.gcode", minute(11)), std::pair(0L, 0L));
  EXPECT_EQ(unobserved::settled_since(entries, "c.gcode", std::nullopt), std::pair(0L, 0L));
}

TEST(Unobserved, SpoolsForFollowTheAnalysedTools) {
  std::vector<SpoolRecord> spools(3);
  spools[0].loaded_on_tool = 1;
  spools[1].loaded_on_tool = 0;
  // spools[2] is on no tool.
  auto ids = [&](const FileFacts& f) {
    // The returned pointers must point into `spools` itself: subtracting `spools.data()` turns
    // them into list positions, and that is defined just for elements of the same array.
    std::vector<const SpoolRecord*> fed = unobserved::spools_for(f, spools);
    std::vector<std::ptrdiff_t> at;
    for (const auto* s : fed) at.push_back(s - spools.data());
    return at;
  };
  using Ids = std::vector<std::ptrdiff_t>;
  EXPECT_EQ(ids(file("f", 0, 0, std::nullopt)), (Ids{0, 1, 2}));
  // Tool 1 is in the analysis, but with a trace too small to count as fed, so the spool at
  // position 0 is left out and the one on tool 0 remains.
  EXPECT_EQ(ids(file("f", 0, 0, std::vector<ToolFilament>{{0, 10.0}, {1, 0.0000005}})), (Ids{1}));
  // The analysis names tool 1 before tool 0 and the result still follows the spool list. Here
  // position 0 happens to be the spool on tool 1.
  EXPECT_EQ(ids(file("f", 0, 0, std::vector<ToolFilament>{{1, 3.0}, {0, 2.0}})), (Ids{0, 1}));
  // An analysis that names no real tool yields no spool, unlike a missing analysis, which yields
  // the whole list, even the spool on no tool.
  EXPECT_EQ(ids(file("f", 0, 0, std::vector<ToolFilament>{{-1, 3.0}})), Ids{});
}

TEST(Unobserved, UsableCounts) {
  EXPECT_TRUE(unobserved::usable(file("f", 0, 0)));
  // The sum may reach `kMax` exactly; one more, as in the last check, makes the file unusable.
  EXPECT_TRUE(unobserved::usable(file("f", kMax - 1, 1)));
  EXPECT_FALSE(unobserved::usable(file("f", -1, 0)));
  EXPECT_FALSE(unobserved::usable(file("f", 0, -1)));
  EXPECT_FALSE(unobserved::usable(file("f", kMax, 1)));
}

// The pass over the printer's files against the real store, with faults
// placed in front of it.
class Reconciliation : public ::testing::Test {
 protected:
  // GoogleTest calls this after the constructors have run, so a derived fixture that replaces
  // `printer` in its constructor gets a supervisor built on the replacement.
  void SetUp() override {
    supervisor = Supervisor::create(test_support::road_config(), printer, store.stores(),
                                    std::make_shared<FakeVision>(),
                                    std::make_shared<FakeSupervisor>(), clock);
  }

  // The expiry thread ends before the store and the process go.
  void TearDown() override { test_support::let_go(supervisor); }

  // Throws when the pass fails, which GoogleTest reports as a failed test. Tests that expect an
  // error call `account_unobserved_prints` directly instead.
  std::vector<EventRecord> pass() {
    auto events = supervisor->account_unobserved_prints();
    if (!events) throw std::runtime_error(events.error().message());
    return std::move(*events);
  }
  std::vector<FileTally> tallies() const { return store->file_tallies().value(); }
  SpoolRecord spool_of(const SpoolId& id) const { return *store->spool(id).value(); }

  // A verified 1000 g spool of 1.75 mm PLA on the tool.
  SpoolId spool_on(std::int64_t tool) {
    // The diameter 1.75 and the density 1.24 are the figures that turn a charged length into
    // grams, so changing them changes the expected remaining weight.
    NewSpool fresh{"Galaxy Black", "PLA", std::nullopt, 1.75,         1.24,
                   1000,           1000,  std::nullopt, std::nullopt, SpoolTrust::verified(),
                   minute(-60)};
    auto registered = store->register_spool(fresh, Actor::Operator{}, "new", "operator");
    if (!registered) throw std::runtime_error(registered.error().message());
    const SpoolId id = registered->spool.id;
    // Registering leaves the spool off the tool; a second write loads it. Both are dated an hour
    // before the first look.
    auto loaded = store->apply_spool_changes(
        {SpoolMutation{
            draft_of("spool_loaded", codec::Value::object({}), minute(-60), std::nullopt),
            SpoolChange{SpoolChange::Load{tool}}, id, minute(-60)}},
        {}, {}, {});
    if (!loaded) throw std::runtime_error(loaded.error().message());
    return id;
  }

  // A print of the file the supervisor watched and settled at `when`.
  void settled(std::string name, PrintOutcome outcome, Timestamp when) {
    auto print = store->open_print(std::nullopt, std::move(name));
    if (!print) throw std::runtime_error(print.error().message());
    // `when` enters through the event draft alone, and the pass compares that instant with its
    // last look. The empty arguments bring no charge, so a drop in a spool's weight afterwards
    // comes from the pass.
    auto settled = store->settle_print(
        print->id, outcome, draft_of("print_ended", codec::Value::object({}), when, print->id), {},
        {}, {});
    if (!settled) throw std::runtime_error(settled.error().message());
  }

  // The printer's counts of the file seen once, at minute 0.
  void baseline(FileFacts facts) {
    printer->add_file(std::move(facts));
    clock->set(minute(0));
    // The events are dropped here. What matters is the stored tally, observed at minute 0, from
    // which the next pass measures growth.
    pass();
    // Leaves an hour in which a test can settle prints after the last look, and makes a tally
    // renewed by the next pass recognisable by `minute(60)`.
    clock->set(minute(60));
  }

  static std::vector<std::string> kinds(const std::vector<EventRecord>& events) {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.body.kind.name());
    return names;
  }
  static codec::Value body_of(const auto& payload) { return EventBody::of(payload)->payload; }
  // Print number, generation and tool are all part of the key, so print 1 after a reset,
  // `key_of(1, 1)`, differs from print 1 before it, `key_of(1)`. The origin is fixed to "local".
  static codec::Value key_of(std::int64_t number, std::uint32_t generation = 0,
                             std::int64_t tool = 0, std::string name = "benchy.gcode") {
    return codec::to_value(
        ChargeKey{ChargeKey::Unobserved{"local", std::move(name), generation, number, tool}}
            .to_json());
  }
  // The charge keys and spools of the pass's "filament_consumed" events.
  using Charged = std::vector<std::pair<codec::Value, std::optional<std::string>>>;
  static Charged charges(const std::vector<EventRecord>& events) {
    Charged found;
    for (const auto& e : events) {
      if (e.body.kind.name() != "filament_consumed") continue;
      const codec::Value* spool = e.body.payload.find("spool_id");
      // The key is dereferenced unchecked, so a consumption event of a pass has to carry one. The
      // spool may be absent: that is a charge to no spool.
      found.emplace_back(*e.body.payload.find("charge_key"),
                         spool ? std::optional(std::string(spool->as_string())) : std::nullopt);
    }
    return found;
  }

  // Members are destroyed in reverse order, so the supervisor's pointer goes before the clock,
  // printer and store it was built on. Keep it last.
  test_support::StoredBundle store;
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(minute(0));
  std::shared_ptr<Supervisor> supervisor;
};

TEST_F(Reconciliation, TheFirstPassOnlyLearnsTheCounts) {
  const SpoolId spool = spool_on(0);
  printer->add_file(file("benchy.gcode", 40, 3));
  printer->add_file(file("cube.gcode", 2, 0, std::nullopt, "sdcard"));
  // This file and the next have unusable counts, one negative and one with an overflowing sum.
  // They must be missing from the tallies without stopping the pass for the other two.
  printer->add_file(file("odd.gcode", -1, 0));
  printer->add_file(file("huge.gcode", kMax, 1));

  // Forty-three earlier prints of `benchy.gcode` cause no charge and no mark: without a stored
  // tally there is nothing to measure growth from.
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(tallies(), (std::vector<FileTally>{{"benchy.gcode", "local", 0, 40, 3, minute(0)},
                                               {"cube.gcode", "sdcard", 0, 2, 0, minute(0)}}));
  EXPECT_EQ(spool_of(spool).remaining_g, 1000);
  EXPECT_TRUE(spool_of(spool).trust.is_verified());
}

TEST_F(Reconciliation, UnseenCompletedPrintsAreChargedUnderTheirNumbers) {
  const SpoolId spool = spool_on(0);
  baseline(file("benchy.gcode", 3, 1));
  // One of the two new successes the supervisor watched and settled itself.
  settled("benchy.gcode", kDone, minute(20));
  printer->add_file(file("benchy.gcode", 5, 1));

  const auto events = pass();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"filament_consumed", "unaccounted_print"}));
  // The total goes from 4 to 6 and one of the two is settled, so a single charge remains, under
  // the last number, 6.
  EXPECT_EQ(charges(events), (Charged{{key_of(6), spool.to_string()}}));
  EXPECT_EQ(events[1].body.payload,
            body_of(UnaccountedPrintPayload{"benchy.gcode", minute(-30), true, true}));
  EXPECT_EQ(events[1].source, "system");
  // Nobody opened a record for this print, so its event belongs to none.
  EXPECT_FALSE(events[1].print_id);
  // π × 0.875² × 1500 ÷ 1000 × 1.24 g.
  EXPECT_NEAR(spool_of(spool).remaining_g, 1000 - 4.4735, 0.001);
  EXPECT_EQ(tallies(), (std::vector<FileTally>{{"benchy.gcode", "local", 0, 5, 1, minute(60)}}));

  // Counted once: the next pass finds nothing new, and only renews the tally.
  clock->set(minute(90));
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(tallies()[0].observed_at, minute(90));
}

TEST_F(Reconciliation, WithNothingSettledEveryNewPrintIsUnseen) {
  const SpoolId spool = spool_on(0);
  baseline(file("benchy.gcode", 3, 1));
  // Settled before the last look: already in the stored counts.
  settled("benchy.gcode", kDone, minute(-10));
  printer->add_file(file("benchy.gcode", 5, 1));

  // The settlement at minute -10 precedes the look at minute 0 and must not be subtracted a second
  // time. Both new successes, numbers 5 and 6, are therefore charged.
  EXPECT_EQ(charges(pass()),
            (Charged{{key_of(5), spool.to_string()}, {key_of(6), spool.to_string()}}));
}

TEST_F(Reconciliation, AResetCountStartsANewGenerationAndAccountsWhatItCounts) {
  const SpoolId spool = spool_on(0);
  baseline(file("benchy.gcode", 5, 2));
  printer->add_file(file("benchy.gcode", 1, 0));

  const auto events = pass();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"filament_consumed", "file_tally_rebaselined",
                                                     "unaccounted_print"}));
  // The payload gives the generations 0 and 1, then the old counts 5 and 2, then the new 1 and 0.
  // The new counts are measured from zero, which makes the one success print 1 of generation 1.
  EXPECT_EQ(events[1].body.payload,
            body_of(FileTallyRebaselinedPayload{"benchy.gcode", "local", 0, 1, 5, 2, 1, 0,
                                                RebaselineDisposition::kAccounted}));
  EXPECT_EQ(charges(events), (Charged{{key_of(1, 1), spool.to_string()}}));
  EXPECT_EQ(tallies(), (std::vector<FileTally>{{"benchy.gcode", "local", 1, 1, 0, minute(60)}}));
}

TEST_F(Reconciliation, AResetAfterASettledPrintMarksInsteadOfGuessing) {
  const SpoolId fed = spool_on(0);
  const SpoolId idle = spool_on(1);
  baseline(file("benchy.gcode", 5, 2));
  // The single print now counted could be this one or another, since the counts do not tell on
  // which side of the reset it ran. The pass therefore charges nothing and marks the spool the
  // file feeds.
  settled("benchy.gcode", kDone, minute(10));
  printer->add_file(file("benchy.gcode", 1, 0));

  const auto events = pass();
  EXPECT_EQ(kinds(events),
            (std::vector<std::string>{"spool_unverified", "file_tally_rebaselined"}));
  EXPECT_EQ(events[1].body.payload,
            body_of(FileTallyRebaselinedPayload{"benchy.gcode", "local", 0, 1, 5, 2, 1, 0,
                                                RebaselineDisposition::kUnverified}));
  EXPECT_EQ(
      accounting::marks_of(spool_of(fed).trust),
      (std::vector<UnverifiedReason>{{UnverifiedReason::TallyReset{"benchy.gcode", "local"}}}));
  EXPECT_TRUE(spool_of(idle).trust.is_verified());
  EXPECT_EQ(spool_of(fed).remaining_g, 1000);
  // The tally moves on to generation 1 even though nothing was charged, so the next pass measures
  // from the new counts.
  EXPECT_EQ(tallies(), (std::vector<FileTally>{{"benchy.gcode", "local", 1, 1, 0, minute(60)}}));
}

TEST_F(Reconciliation, WhatAPrintFedDecidesChargeOrMark) {
  const SpoolId first = spool_on(0);
  const SpoolId second = spool_on(1);
  const auto two_tools = std::vector<ToolFilament>{{0, 1500.0}, {1, 0.0000005}};
  // Gives the store a tally first. On a very first pass the files added below would just have
  // their counts learned.
  baseline(file("seed.gcode", 0, 0));
  // New files: everything their counts hold ran unwatched.
  printer->add_file(file("thin.gcode", 1, 0, two_tools));
  printer->add_file(file("failed.gcode", 0, 1, two_tools));
  printer->add_file(
      file("nothing.gcode", 1, 0, std::vector<ToolFilament>{{-1, 30.0}, {2, 0.000001}}));
  FileFacts blind = file("blind.gcode", 0, 1, std::nullopt);
  // Without a last print the event has no instant, and the mark falls back to the time of the
  // pass, `minute(60)`.
  blind.last_print.reset();
  printer->add_file(blind);

  const auto events = pass();
  std::vector<codec::Value> unaccounted;
  for (const auto& e : events) {
    if (e.body.kind.name() == "unaccounted_print") unaccounted.push_back(e.body.payload);
  }
  // The printer's order: by origin, then by name.
  EXPECT_EQ(unaccounted,
            (std::vector<codec::Value>{
                body_of(UnaccountedPrintPayload{"blind.gcode", std::nullopt, false, false}),
                body_of(UnaccountedPrintPayload{"failed.gcode", minute(-30), false, false}),
                body_of(UnaccountedPrintPayload{"nothing.gcode", minute(-30), true, false}),
                body_of(UnaccountedPrintPayload{"thin.gcode", minute(-30), true, true}),
            }));
  // Tool 1's half a micrometre is below what counts as fed.
  EXPECT_EQ(charges(events), (Charged{{key_of(1, 0, 0, "thin.gcode"), first.to_string()}}));
  // A failure marks the spools on the file's tools; an unknown analysis every
  // spool.
  EXPECT_EQ(accounting::marks_of(spool_of(first).trust),
            (std::vector<UnverifiedReason>{
                {UnverifiedReason::UnaccountedPrint{"blind.gcode", minute(60)}},
                {UnverifiedReason::UnaccountedPrint{"failed.gcode", minute(-30)}}}));
  // `failed.gcode` does not mark this spool, because its share for tool 1 is under the threshold.
  // The mark comes from `blind.gcode`, whose missing analysis could mean any spool.
  EXPECT_EQ(accounting::marks_of(spool_of(second).trust),
            (std::vector<UnverifiedReason>{
                {UnverifiedReason::UnaccountedPrint{"blind.gcode", minute(60)}}}));
}

// Runs `during_read` once, right after the next read of the printer's counts.
class InterruptedPrinter : public FakePrinter {
 public:
  std::function<void()> during_read;

  PrinterResult<std::vector<FileFacts>> printed_files() override {
    // The counts are fetched before the hook runs, so the caller receives figures that are already
    // out of date by what the hook does.
    auto files = FakePrinter::printed_files();
    // The exchange empties the member before the call, which makes the hook run once and lets a
    // test check that it was used.
    if (auto hook = std::exchange(during_read, nullptr)) hook();
    return files;
  }
};

class ReconciliationDuringAPrint : public Reconciliation {
 protected:
  // `interrupted` is initialised before this body runs, although it is declared below, and `SetUp`
  // comes later still. The supervisor therefore reads through the interrupting printer.
  ReconciliationDuringAPrint() { printer = interrupted; }
  std::shared_ptr<InterruptedPrinter> interrupted = std::make_shared<InterruptedPrinter>();
};

// A print settled after the printer's counts were read, which the printer
// counts only by the next pass, is the supervisor's own on both passes.
TEST_F(ReconciliationDuringAPrint, APrintSettledAfterTheReadIsNeverUnseen) {
  const SpoolId spool = spool_on(0);
  baseline(file("benchy.gcode", 3, 1));
  // The settlement falls between the read and the end of the pass. The stored tally must not be
  // dated after it: otherwise the next pass, seeing 3 successes become 4, would not find this
  // print among those settled since and would charge it.
  interrupted->during_read = [&] {
    clock->advance(60);
    settled("benchy.gcode", kDone, clock->now());
    clock->advance(60);
  };
  EXPECT_TRUE(pass().empty());
  // If the hook had not run, nothing would have been settled and the empty pass above would prove
  // nothing.
  ASSERT_FALSE(interrupted->during_read);

  printer->add_file(file("benchy.gcode", 4, 1));
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(spool_of(spool).remaining_g, 1000);
}

TEST_F(Reconciliation, AChargeWithNoSpoolOnItsToolIsChargedToNone) {
  const SpoolId elsewhere = spool_on(1);
  baseline(file("benchy.gcode", 0, 0));
  printer->add_file(file("benchy.gcode", 1, 0));

  const auto events = pass();
  // The charge is still written under its key, with no spool. The last flag of the unaccounted
  // event is then false, and the spool on the other tool keeps its weight.
  EXPECT_EQ(charges(events), (Charged{{key_of(1), std::nullopt}}));
  EXPECT_EQ(events.back().body.payload,
            body_of(UnaccountedPrintPayload{"benchy.gcode", minute(-30), true, false}));
  EXPECT_EQ(spool_of(elsewhere).remaining_g, 1000);
}

TEST_F(Reconciliation, ASettledPrintCountsAgainstItsNameOnEveryOrigin) {
  spool_on(0);
  baseline(file("benchy.gcode", 0, 0, std::vector<ToolFilament>{{0, 10.0}}, "sdcard"));
  // The settled entry holds a file name and no origin, so it also offsets the growth of the file
  // on "sdcard".
  settled("benchy.gcode", kDone, minute(10));
  settled("other.gcode", kDone, minute(10));
  printer->add_file(file("benchy.gcode", 1, 0, std::vector<ToolFilament>{{0, 10.0}}, "sdcard"));

  EXPECT_TRUE(pass().empty());
}

TEST_F(Reconciliation, AFailedWriteLeavesEverythingAsItWas) {
  const SpoolId spool = spool_on(0);
  baseline(file("benchy.gcode", 3, 1));
  printer->add_file(file("benchy.gcode", 5, 2));
  const auto before = tallies();

  // The fault hits the write that carries the whole batch, so the tally, the charges and the marks
  // must stand or fall together.
  store.failing().fail_next("account_tallies", StoreError::database("disk I/O error"));
  auto failed = supervisor->account_unobserved_prints();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError(StoreError::database("disk I/O error")));
  // The unchanged tally is what lets the retry work: growth is again measured from 3 and 1, giving
  // the same print numbers.
  EXPECT_EQ(tallies(), before);
  EXPECT_EQ(spool_of(spool).remaining_g, 1000);
  EXPECT_TRUE(spool_of(spool).trust.is_verified());

  // The pass again accounts the very same prints.
  auto again = kinds(pass());
  // Sorted so that the check rests on which events there are, not on their order: two charges, one
  // mark for the failure, and an unaccounted event for each of the three prints.
  std::ranges::sort(again);
  EXPECT_EQ(again, (std::vector<std::string>{"filament_consumed", "filament_consumed",
                                             "spool_unverified", "unaccounted_print",
                                             "unaccounted_print", "unaccounted_print"}));
}

TEST_F(Reconciliation, AnUnreadablePrinterEndsThePassBeforeTheStore) {
  baseline(file("benchy.gcode", 3, 1));
  printer->add_file(file("benchy.gcode", 5, 1));
  const PrinterError down{PrinterError::Unreachable{"timed out"}};
  printer->fail_next(Op::kPrintedFiles, down);
  // Only the expiry thread's reads may reach the store.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  // The hook injects no fault; it just notes which operations arrive. The flag is atomic because
  // the expiry thread may call the hook too, and shared so that it outlives this test's body.
  store.failing().fail_when([reached](std::string_view op) -> std::optional<StoreError> {
    if (op != "due_interventions") *reached = true;
    return std::nullopt;
  });

  auto failed = supervisor->account_unobserved_prints();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError(down));
  EXPECT_FALSE(*reached);
}

TEST_F(Reconciliation, SettlingWithThePrinterClosesWhatItShowsOver) {
  // Opened straight in the store, so the supervisor has to find the print there when it settles.
  const PrintId open = store->open_print(std::nullopt, "benchy.gcode")->id;
  printer->fail_next(Op::kJob, PrinterError{PrinterError::Unreachable{"timed out"}});
  ASSERT_TRUE(supervisor->settle_with_printer());
  // An unreadable job is no proof that the print ended: the call succeeds and leaves the print
  // open for a later attempt.
  EXPECT_FALSE(store->print(open).value()->ended_at);

  // The idle printer's job says the print is over.
  ASSERT_TRUE(supervisor->settle_with_printer());
  EXPECT_TRUE(store->print(open).value()->ended_at);
}

}  // namespace
}  // namespace halvora
