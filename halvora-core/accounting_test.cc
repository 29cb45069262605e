/*
 * Checks the accounting rules from the bottom up: sums and ledger queries first, then feeds, spool
 * choice and marks, then the three builders, and last whole settlements through closing_writes.
 * Small factories at the top build keys, charges, pending charges and marks with fixed ids and
 * times, so a test spells out only what it is about. The Builders fixture supplies a clock that
 * moves only when told to and a Figures, and Closings adds two loaded spools and a wrapper around
 * closing_writes. Weights and events are mostly compared exactly, so expected values repeat the
 * arithmetic order of the code under test.
 */
#include "halvora-core/accounting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "halvora-core/kinds.h"
#include "halvora-core/spool_testing.h"

namespace halvora::accounting {
namespace {

// Dereferences the parse result unchecked, so pass only well-formed literals.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

const PrintId kPrint = *PrintId::from_str("01954a31-2f6b-7e05-8d4a-c17e93b2a058");
// Differs from kPrint in the last digit alone, so a comparison that looked at only part of an id
// would be caught.
const PrintId kOtherPrint = *PrintId::from_str("01954a31-2f6b-7e05-8d4a-c17e93b2a059");
const SpoolId kSpoolA = *SpoolId::from_str("01954a3c-8a30-7c22-b5d1-3e9f0a4b6c73");
const SpoolId kSpoolB = *SpoolId::from_str("01954a3c-8a30-7c22-b5d1-3e9f0a4b6c74");
const SpoolId kSpoolC = *SpoolId::from_str("01954a3c-8a30-7c22-b5d1-3e9f0a4b6c75");
const EventId kEvent = *EventId::from_str("01954a3c-8a20-7c22-b5d1-3e9f0a4b6c72");

// An empty `tool` gives a spool that is loaded nowhere. The other fields come from the shared
// helper, among them the 1.75 mm and 1.24 g/cm³ that the weight tests rely on.
SpoolRecord spool(SpoolId id, std::optional<std::int64_t> tool, double remaining_g = 1000) {
  auto record = test_support::spool_record(tool, remaining_g, {}, "Galaxy Black");
  record.id = id;
  return record;
}

ChargeKey print_key(std::int64_t tool, std::uint32_t segment, PrintId print = kPrint) {
  return ChargeKey{ChargeKey::Print{print, tool, segment}};
}

// A key that names no print. It counts towards booked length but not towards segments, and several
// tests turn on that difference.
ChargeKey unobserved_key(std::int64_t tool) {
  return ChargeKey{ChargeKey::Unobserved{"local", "cube.gcode", 0, 3, tool}};
}

// `tool` is read from the key, so record and key cannot disagree. The print is kPrint even for an
// unobserved key, because the ledger queries under test go by key and tool and do not look at this
// field.
ChargeRecord charge(ChargeKey key, double length_mm, std::optional<SpoolId> spool_id = {}) {
  const auto tool = std::visit([](const auto& k) { return k.tool; }, key.detail);
  return ChargeRecord{.charge_key = key,
                      .tool = tool,
                      .print_id = kPrint,
                      .spool_id = spool_id,
                      .length_mm = length_mm,
                      .grams = std::nullopt,
                      .charged_at = at("2026-03-01T10:00:00Z"),
                      .event_id = kEvent};
}

// Carries no position, note or analysed length, since the ledger queries read only its key, tool
// and length.
PendingCharge pending(ChargeKey key, double length_mm, PrintId print = kPrint) {
  const auto tool = std::visit([](const auto& k) { return k.tool; }, key.detail);
  return PendingCharge{.charge_key = key,
                       .print_id = print,
                       .tool = tool,
                       .length_mm = length_mm,
                       .method = ChargeMethod::kGcodeExtrusion,
                       .analysed_length_mm = std::nullopt,
                       .position = std::nullopt,
                       .note = std::nullopt,
                       .pended_at = at("2026-03-01T10:00:00Z")};
}

UnverifiedMark mark(UnverifiedReason reason) {
  return UnverifiedMark{std::move(reason), at("2026-03-01T09:30:00Z")};
}

// Each tool stands for one case: 0 adds 1000 and 500, 1 has only a negative length, -1 is no tool,
// 2 has a negative zero, 3 has only infinity and NaN, 4 overflows, and 5 is ordinary.
TEST(Lengths, SumsPerToolAndSkipsWhatCannotBeAFeed) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double huge = std::numeric_limits<double>::max();
  // Tool 4 passes the check on single entries, since the largest double is finite. Only its sum
  // becomes infinite, which exercises the sweep after the loop.
  const std::vector<ToolFilament> filament{{0, 1000}, {0, 500}, {1, -3},  {-1, 200},
                                           {2, -0.0}, {3, inf}, {3, nan}, {4, huge},
                                           {4, huge}, {5, 7}};
  EXPECT_EQ(lengths_of(filament), (ToolLengths{{0, 1500}, {2, 0}, {5, 7}}));
  // Equality cannot tell -0.0 from 0.0, so the sign bit is checked by itself. The sum starts at
  // 0.0, and 0.0 + -0.0 is 0.0.
  EXPECT_FALSE(std::signbit(lengths_of(filament).at(2)));
  EXPECT_TRUE(lengths_of({}).empty());
}

TEST(Ledger, OpenSegmentCountsPrintKeyedWritesOnTheTool) {
  PrintLedger ledger;
  EXPECT_EQ(ledger.open_segment(0), 0u);
  // Tool 0 has segments 0 and 2 charged and 3 pended, so 4 comes next; the gap at 1 is not filled.
  // Tool 1 goes from 7 to 8 and does not affect tool 0.
  ledger.charges = {charge(print_key(0, 0), 10), charge(print_key(0, 2), 10),
                    charge(print_key(1, 7), 10), charge(unobserved_key(0), 10)};
  ledger.pending = {pending(print_key(0, 3), 10)};
  EXPECT_EQ(ledger.open_segment(0), 4u);
  EXPECT_EQ(ledger.open_segment(1), 8u);
  EXPECT_EQ(ledger.open_segment(2), 0u);
  // Unobserved keys never open a segment.
  ledger = PrintLedger{{charge(unobserved_key(0), 10)}, {}};
  EXPECT_EQ(ledger.open_segment(0), 0u);
  // The unobserved charge opens no segment, yet its tool still belongs to the ledger.
  EXPECT_EQ(ledger.tools(), (std::set<std::int64_t>{0}));
}

TEST(Ledger, LastSpoolIsTheOneOfTheLatestSegment) {
  // Segment 1 is listed before segment 0, so the test fails if list order decides instead of the
  // segment number.
  PrintLedger ledger{{charge(print_key(0, 1), 10, kSpoolB), charge(print_key(0, 0), 10, kSpoolA),
                      charge(print_key(1, 0), 10, kSpoolC)},
                     {}};
  EXPECT_EQ(ledger.last_spool(0), kSpoolB);
  EXPECT_EQ(ledger.last_spool(1), kSpoolC);
  EXPECT_EQ(ledger.last_spool(2), std::nullopt);
  // An unobserved charge gives way to any later one; a charge to no spool has none.
  ledger = PrintLedger{{charge(unobserved_key(0), 10, kSpoolA), charge(print_key(0, 0), 10)}, {}};
  EXPECT_EQ(ledger.last_spool(0), std::nullopt);
}

TEST(Feed, OnlyWhatTheToolFedBeyondTheLedger) {
  const Extrusion measured{{{0, 100.0}}, ChargeMethod::kGcodeExtrusion, "read from the file"};
  const FilePosition position{500, 1000, at("2026-03-01T10:05:00Z")};

  // 60 charged and 40 pended cover the measured 100 mm exactly, so nothing is left to feed.
  PrintLedger ledger{{charge(print_key(0, 0), 60.0)}, {pending(print_key(0, 1), 40.0)}};
  EXPECT_EQ(feed_to(kPrint, 0, ledger, measured, position, std::nullopt), std::nullopt);

  // The 0.0000005 mm left over is below the threshold of 0.000001 mm and is taken for rounding.
  ledger = PrintLedger{{charge(print_key(0, 0), 99.9999995)}, {}};
  EXPECT_EQ(feed_to(kPrint, 0, ledger, measured, position, std::nullopt), std::nullopt);

  // Every key of the ledger counts as booked.
  ledger = PrintLedger{{charge(print_key(0, 0), 59.9), charge(unobserved_key(0), 40.0)}, {}};
  // 59.9 and 40.0 book 99.9 of the 100 mm, which leaves about 0.1. The comparison is a near one
  // because the subtraction is not exact in binary.
  auto feed = feed_to(kPrint, 0, ledger, measured, position, ToolLengths{{1, 300.0}});
  ASSERT_TRUE(feed);
  EXPECT_NEAR(feed->length_mm, 0.1, 1e-9);
  // Segment 1 follows the print-keyed segment 0; the unobserved charge adds length but no segment.
  EXPECT_EQ(feed->key, print_key(0, 1));
  EXPECT_EQ(feed->method, ChargeMethod::kGcodeExtrusion);
  EXPECT_EQ(feed->note, "read from the file");
  EXPECT_EQ(feed->position, position);
  EXPECT_EQ(feed->analysed_length_mm, 0.0);  // the analysis does not name tool 0

  // A tool the extrusion does not name fed nothing.
  EXPECT_EQ(feed_to(kPrint, 1, PrintLedger{}, measured, std::nullopt, std::nullopt), std::nullopt);
  // With an empty ledger the whole measured length is fed under segment 0, and without an analysis
  // the analysed length stays empty instead of turning 0.
  feed = feed_to(kPrint, 0, PrintLedger{}, measured, std::nullopt, std::nullopt);
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->length_mm, 100.0);
  EXPECT_EQ(feed->key, print_key(0, 0));
  EXPECT_EQ(feed->analysed_length_mm, std::nullopt);
}

TEST(SpoolOnTool, PrefersTheFirstUnretiredThenTheRetiredUpdatedLast) {
  // Two spools claim tool 0, so the first in the list has to win while neither is retired.
  std::vector<SpoolRecord> spools{spool(kSpoolA, 0), spool(kSpoolB, 0), spool(kSpoolC, 1)};
  EXPECT_EQ(spool_on_tool(spools, 0)->id, kSpoolA);
  EXPECT_EQ(spool_on_tool(spools, 1)->id, kSpoolC);
  EXPECT_EQ(spool_on_tool(spools, 2), nullptr);

  // With all of them retired, the time of the last update decides instead of the list order.
  // Moving the first spool's time forward keeps it ahead until the second one draws level.
  for (auto& s : spools) s.retired_at = at("2026-03-02T00:00:00Z");
  spools[0].updated_at = at("2026-03-02T00:00:00Z");
  EXPECT_EQ(spool_on_tool(spools, 0)->id, kSpoolA);
  spools[1].updated_at = at("2026-03-02T00:00:00Z");  // a tie goes to the later one
  EXPECT_EQ(spool_on_tool(spools, 0)->id, kSpoolB);
  // The fresh record has no retirement date and stands last, which shows that the scan does not
  // stop at a retired match.
  spools[2] = spool(kSpoolC, 0);  // an unretired one wins wherever it stands
  EXPECT_EQ(spool_on_tool(spools, 0)->id, kSpoolC);
}

TEST(ChangeMarks, BelongToTheirPrint) {
  auto s = spool(kSpoolA, 0);
  EXPECT_FALSE(holds_change_mark(s, kPrint));
  EXPECT_FALSE(holds_any_change_mark(s));
  EXPECT_TRUE(marks_of(s.trust).empty());

  // Two traps in one spool: a mark of this print that is not about a change, and a change mark of
  // another print. Neither may count as a change during kPrint.
  s.trust = SpoolTrust({mark({UnverifiedReason::UnchargedPrint{kPrint}}),
                        mark({UnverifiedReason::FilamentChangeUnconfirmed{kOtherPrint}})});
  EXPECT_FALSE(holds_change_mark(s, kPrint));
  EXPECT_TRUE(holds_change_mark(s, kOtherPrint));
  EXPECT_TRUE(holds_any_change_mark(s));
  // The reasons come back in the order the marks were given, whatever their kind.
  EXPECT_EQ(marks_of(s.trust),
            (std::vector<UnverifiedReason>{{UnverifiedReason::UnchargedPrint{kPrint}},
                                           {UnverifiedReason::FilamentChangeUnconfirmed{kOtherPrint}}}));

  // The variant with a position is a type of its own and has to be recognised as well.
  s.trust = SpoolTrust({mark({UnverifiedReason::FilamentChangeUnconfirmedPosition{kPrint}})});
  EXPECT_TRUE(holds_change_mark(s, kPrint));
}

TEST(Position, OnlyOfTheRunningJobOfThePrintsFile) {
  // The print names a file here, so the job has to name the same one for its position to count.
  const PrintRecord print{.id = kPrint, .file_name = "cube.gcode", .state = PrinterState::printing(),
                          .opened_at = at("2026-03-01T10:00:00Z")};
  const auto now = at("2026-03-01T10:05:00Z");
  JobSnapshot job{.file_name = "cube.gcode", .size_bytes = 4096, .state = PrinterState::printing(),
                  .file_position_bytes = 1024};
  EXPECT_EQ(position_from(job, print, now), (FilePosition{1024, 4096, now}));

  job.state = PrinterState::paused();
  EXPECT_TRUE(position_from(job, print, now));
  // Only the size is dropped when it is 0; the position itself is still good. The job stays paused
  // with this size for the cases below.
  job.size_bytes = 0;
  EXPECT_EQ(position_from(job, print, now), (FilePosition{1024, std::nullopt, now}));

  // Applies one change to a copy of the accepted job, so each refusal below has a single cause and
  // the cases do not build on each other.
  const auto with = [&](auto change) {
    JobSnapshot changed = job;
    change(changed);
    return position_from(changed, print, now);
  };
  EXPECT_FALSE(with([](JobSnapshot& j) { j.state = PrinterState::operational(); }));
  EXPECT_FALSE(with([](JobSnapshot& j) { j.file_name = "other.gcode"; }));
  EXPECT_FALSE(with([](JobSnapshot& j) { j.file_name.reset(); }));
  EXPECT_FALSE(with([](JobSnapshot& j) { j.file_position_bytes.reset(); }));
  EXPECT_FALSE(with([](JobSnapshot& j) { j.file_position_bytes = -1; }));

  // A print that names no file takes the position of any running job.
  PrintRecord unnamed = print;
  unnamed.file_name.reset();
  // Position 0 is valid: a job that has just started is at the first byte, unlike one that reports
  // no position.
  EXPECT_TRUE(position_from(JobSnapshot{.file_name = "other.gcode", .state = PrinterState::printing(),
                                        .file_position_bytes = 0},
                            unnamed, now));
}

TEST(FileOf, OnlyANameThePrinterCanBeAskedFor) {
  PrintRecord print{.id = kPrint, .file_name = "cube.gcode", .state = PrinterState::printing(),
                    .opened_at = at("2026-03-01T10:00:00Z")};
  EXPECT_EQ(file_of(print)->text(), "cube.gcode");
  // A name that climbs out of its folder is refused by FileName::make, and file_of then answers as
  // if the print had no file.
  print.file_name = "../cube.gcode";
  EXPECT_FALSE(file_of(print));
  print.file_name.reset();
  EXPECT_FALSE(file_of(print));
}

// GoogleTest builds a new fixture for every test, so each one starts with an empty Figures and the
// clock at the same instant.
class Builders : public ::testing::Test {
 protected:
  ManualClock clock{at("2026-03-01T10:10:00Z")};
  Figures figures;
};

TEST_F(Builders, GramsOfAMetreOfPla) {
  // π × 0.875 × 0.875 × 1000 ÷ 1000 × 1.24. The comparison is exact on purpose, so it also pins
  // the order of the operations.
  EXPECT_EQ(grams_of(spool(kSpoolA, 0), 1000), 2.9825495255018097);
}

TEST_F(Builders, ChargeDebitsTheRunningFigureOfItsSpool) {
  // Stored at 500 g, so the first charge leaves about 497.02 g and the second about 494.04 g.
  const auto s = spool(kSpoolA, 0, 500);
  // All optional fields are set, so the comparison below fails if charge_of drops one on the way
  // to the payload.
  const Feed feed{.key = print_key(0, 1),
                  .length_mm = 1000,
                  .method = ChargeMethod::kGcodeExtrusion,
                  .analysed_length_mm = 1100,
                  .position = FilePosition{1024, 4096, at("2026-03-01T10:05:00Z")},
                  .note = "charged at close"};
  // The source is the caller's choice for a charge, unlike for pends and marks; "operator" shows
  // that it reaches the event.
  auto first = charge_of(clock, feed, &s, figures, "operator");
  ASSERT_TRUE(first);
  const double grams = 2.9825495255018097;
  FilamentConsumedPayload payload{.charge_key = feed.key,
                                  .tool = 0,
                                  .spool_id = kSpoolA,
                                  .method = ChargeMethod::kGcodeExtrusion,
                                  .length_mm = 1000,
                                  .grams = grams,
                                  .diameter_mm = 1.75,
                                  .density_g_cm3 = 1.24,
                                  .analysed_length_mm = 1100,
                                  .position = feed.position,
                                  .remaining_before_g = 500,
                                  .remaining_after_g = 500 - grams,
                                  .note = "charged at close"};
  // The manual clock has not moved since the charge was built, so this reads the same instant.
  const auto now = clock.now();
  EXPECT_EQ(*first, (Charge{.charge_key = feed.key,
                            .tool = 0,
                            .length_mm = 1000,
                            .grams = grams,
                            .charged_at = now,
                            .print_id = kPrint,
                            .spool_id = kSpoolA,
                            .event = *EventDraft::of("operator", payload, now, kPrint)}));

  // The second charge in the pass starts from the first one's figure, not the stored one.
  clock.advance(1);
  auto second = charge_of(clock, feed, &s, figures, "operator");
  ASSERT_TRUE(second);
  payload.remaining_before_g = 500 - grams;
  // Subtracted in two steps, as the two debits do it; 500 - 2 * grams could differ in the last
  // bit.
  payload.remaining_after_g = 500 - grams - grams;
  EXPECT_EQ(second->event, *EventDraft::of("operator", payload, clock.now(), kPrint));
  // `s` itself still holds 500 g. Only the running figure moves, and a spool that was not debited
  // answers with its stored 321 g.
  EXPECT_EQ(figures.now(s), 500 - grams - grams);
  EXPECT_EQ(figures.now(spool(kSpoolB, 1, 321)), 321);
}

TEST_F(Builders, ChargeToNoSpoolHasNoWeight) {
  // Names no spool further down, so diameter, density and both remaining figures must stay out of
  // the payload, not appear as 0.
  const Feed feed{.key = print_key(1, 0), .length_mm = 300, .method = ChargeMethod::kFileFraction};
  auto charged = charge_of(clock, feed, nullptr, figures, kinds::system_source());
  ASSERT_TRUE(charged);
  EXPECT_EQ(charged->grams, std::nullopt);
  EXPECT_EQ(charged->spool_id, std::nullopt);
  EXPECT_EQ(charged->tool, 1);
  EXPECT_EQ(charged->event,
            *EventDraft::of("system",
                            FilamentConsumedPayload{.charge_key = feed.key,
                                                    .tool = 1,
                                                    .method = ChargeMethod::kFileFraction,
                                                    .length_mm = 300},
                            clock.now(), kPrint));

  // An unobserved print names no print.
  auto unobserved = charge_of(clock, Feed{.key = unobserved_key(2), .length_mm = 5}, nullptr,
                              figures, kinds::system_source());
  ASSERT_TRUE(unobserved);
  EXPECT_EQ(unobserved->print_id, std::nullopt);
  EXPECT_EQ(unobserved->event.print_id, std::nullopt);
  EXPECT_EQ(unobserved->tool, 2);
}

TEST_F(Builders, PendAndMarkAreTheSystemsOwn) {
  const Feed feed{.key = print_key(0, 2),
                  .length_mm = 250,
                  .method = ChargeMethod::kFileFraction,
                  .analysed_length_mm = 4000,
                  .note = "scaled"};
  // The record is checked by itself and again inside its event, since the event holds a separate
  // copy of it.
  auto pend = pend_of(clock, feed, kPrint);
  ASSERT_TRUE(pend);
  const PendingCharge expected{.charge_key = feed.key,
                               .print_id = kPrint,
                               .tool = 0,
                               .length_mm = 250,
                               .method = ChargeMethod::kFileFraction,
                               .analysed_length_mm = 4000,
                               .position = std::nullopt,
                               .note = "scaled",
                               .pended_at = clock.now()};
  EXPECT_EQ(pend->pending, expected);
  EXPECT_EQ(pend->event,
            *EventDraft::of("system", ChargePendedPayload{expected}, clock.now(), kPrint));

  const UnverifiedReason reason{UnverifiedReason::UnchargedPrint{kPrint}};
  // The event's print comes from the last argument and not from the reason: the reason names
  // kPrint here, yet the event is expected to name none.
  auto marked = mark_of(clock, kSpoolA, reason, std::nullopt);
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked,
            (SpoolMutation{.event = *EventDraft::of("system", SpoolUnverifiedPayload{kSpoolA, reason},
                                                    clock.now(), std::nullopt),
                           .change = SpoolChange{SpoolChange::Mark{reason}},
                           .spool_id = kSpoolA,
                           .at = clock.now()}));
}

// Moves a second on at every reading.
class TickingClock : public Clock {
 public:
  // Hands out the current instant and stores the following one, so two readings never agree.
  Timestamp now() override { return std::exchange(next_, *next_.plus_seconds(1)); }

 private:
  Timestamp next_ = at("2026-03-01T10:10:00Z");
};

// However the clock moves, each write is dated at its event's instant.
TEST_F(Builders, EachWriteSharesOneReadingWithItsEvent) {
  // A builder that read the clock twice would put its record and its event a second apart, which a
  // standing clock would hide.
  TickingClock ticking;
  const Feed feed{.key = print_key(0, 0), .length_mm = 10};
  // A spool is given so that the charge also takes the path that debits the running figure.
  const auto s = spool(kSpoolA, 0);
  auto charged = charge_of(ticking, feed, &s, figures, kinds::system_source());
  auto pended = pend_of(ticking, feed, kPrint);
  auto marked = mark_of(ticking, kSpoolA, {UnverifiedReason::UnchargedPrint{kPrint}}, kPrint);
  ASSERT_TRUE(charged && pended && marked);
  EXPECT_EQ(charged->charged_at, charged->event.received_at);
  EXPECT_EQ(pended->pending.pended_at, pended->event.received_at);
  EXPECT_EQ(marked->at, marked->event.received_at);
}

TEST(Ending, CompletionSignalsComeFirstThenACancelThenTheState) {
  const auto file = *FileName::make("cube.gcode");
  const auto now = at("2026-03-01T11:00:00Z");
  // Reports itself whole while in an error state, so these cases show that completion outranks the
  // state.
  const JobSnapshot whole{.file_name = "cube.gcode", .completion = Reported{1.0},
                          .state = PrinterState::error()};
  // Each case sets only the signals it is about; the rest keep their defaults, which claim neither
  // a finish nor a cancel. The name is printed when a case fails.
  struct Case {
    std::string name;
    Ending ending;
    PrintOutcome outcome;
  };
  // The states are mostly chosen to give a different outcome from the one expected, so a signal
  // that was ignored would show. Position 1000 of 1000 completes even in error, whereas 999 of
  // 1000 falls through to the offline state and fails. Position 0 of size 0 would count as the end
  // if the size were not required to be above 0.
  const Case cases[] = {
      {"position at the end", {.state = PrinterState::error(), .position = FilePosition{1000, 1000, now}},
       PrintOutcome::kCompleted},
      {"the facts' size when the position has none",
       {.size_bytes = 1000, .state = PrinterState::offline(), .position = FilePosition{1000, {}, now}},
       PrintOutcome::kCompleted},
      {"short of the end", {.size_bytes = 1000, .state = PrinterState::offline(),
                            .position = FilePosition{999, {}, now}},
       PrintOutcome::kFailed},
      {"a size of 0 says nothing", {.size_bytes = 0, .state = PrinterState::offline(),
                                     .position = FilePosition{0, {}, now}},
       PrintOutcome::kFailed},
      {"a whole job of its file even in error",
       {.state = PrinterState::error(), .job = whole, .file = file}, PrintOutcome::kCompleted},
      {"a whole job of any file when the print has none",
       {.state = PrinterState::error(), .job = whole}, PrintOutcome::kCompleted},
      {"a whole job of another file",
       {.state = PrinterState::error(), .job = whole, .file = *FileName::make("other.gcode")},
       PrintOutcome::kFailed},
      {"the printer recorded it finished",
       {.state = PrinterState::offline(), .printer_recorded_finish = true}, PrintOutcome::kCompleted},
      {"a cancel carried out", {.state = PrinterState::error(), .cancelled = true},
       PrintOutcome::kCancelled},
      {"offline", {.state = PrinterState::offline()}, PrintOutcome::kFailed},
      {"error", {.state = PrinterState::error()}, PrintOutcome::kFailed},
      {"operational", {.state = PrinterState::operational()}, PrintOutcome::kCancelled},
      {"cancelling", {.state = PrinterState::cancelling()}, PrintOutcome::kCancelled},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ending.outcome(), c.outcome) << c.name;
}

// Runs whole settlements of kPrint against spool A on tool 0 and spool B on tool 1. Tests may
// alter `spools` before they call close.
class Closings : public Builders {
 protected:
  ClosingWrites close(std::set<std::int64_t> tools, const Closing& closing,
                      const PrintLedger& ledger = {}) {
    auto writes = closing_writes(clock, kPrint, std::move(tools), closing, spools, ledger);
    // A non-fatal check, because a fatal GoogleTest assertion cannot be used in a function that
    // returns a value. After a failure the test goes on with an empty batch.
    EXPECT_TRUE(writes);
    return writes ? std::move(*writes) : ClosingWrites{};
  }
  // Collects the marked spools in write order, and checks on the way that every mutation is an
  // UnchargedPrint mark of kPrint.
  static std::vector<SpoolId> marked(const ClosingWrites& writes) {
    std::vector<SpoolId> ids;
    for (const auto& m : writes.mutations) {
      EXPECT_EQ(m.change, (SpoolChange{SpoolChange::Mark{{UnverifiedReason::UnchargedPrint{kPrint}}}}));
      ids.push_back(m.spool_id);
    }
    return ids;
  }

  std::vector<SpoolRecord> spools{spool(kSpoolA, 0), spool(kSpoolB, 1)};
};

TEST_F(Closings, ACompletedPrintChargesWhatTheAnalysisLeavesBeyondTheLedger) {
  // 3000 of the 5000 mm were charged to spool C under segment 0. The other 2000 go to spool A,
  // which is on the tool now, under segment 1; who paid for the earlier segment does not matter.
  const PrintLedger ledger{{charge(print_key(0, 0), 3000, kSpoolC)}, {}};
  const auto writes = close({0}, Closing{.analysed = ToolLengths{{0, 5000}},
                                         .figures = Extrusion{{{0, 5000}}, ChargeMethod::kSlicerEstimate}},
                            ledger);
  ASSERT_EQ(writes.charges.size(), 1u);
  EXPECT_EQ(writes.charges[0].charge_key, print_key(0, 1));
  EXPECT_EQ(writes.charges[0].length_mm, 2000);
  EXPECT_EQ(writes.charges[0].spool_id, kSpoolA);
  EXPECT_TRUE(writes.pends.empty());
  EXPECT_TRUE(writes.mutations.empty());
}

TEST_F(Closings, WithoutFiguresEverySpoolOnThePrintsToolsIsMarked) {
  // Tool 2 has no spool, so it adds nothing to the batch and is no error either.
  const auto writes = close({0, 1, 2}, Closing{.outcome = PrintOutcome::kFailed});
  EXPECT_EQ(marked(writes), (std::vector<SpoolId>{kSpoolA, kSpoolB}));
  EXPECT_TRUE(writes.charges.empty());
  EXPECT_TRUE(writes.pends.empty());
}

TEST_F(Closings, AnUnseenPrintMarksItsSpoolsAndStillCharges) {
  // Tool 0 is charged, tool 1 has nothing left to charge: both spools are marked.
  const PrintLedger ledger{{charge(print_key(1, 0), 300, kSpoolB)}, {}};
  // No tools are passed in, so both come from the figures. Tool 1 was measured at 300 mm with 300
  // booked, and it is marked all the same because the mark does not depend on a feed.
  const auto writes = close({}, Closing{.figures = Extrusion{{{0, 100}, {1, 300}}, ChargeMethod::kGcodeExtrusion},
                                        .uncharged = true, .outcome = PrintOutcome::kCancelled},
                            ledger);
  EXPECT_EQ(marked(writes), (std::vector<SpoolId>{kSpoolA, kSpoolB}));
  ASSERT_EQ(writes.charges.size(), 1u);
  EXPECT_EQ(writes.charges[0].tool, 0);
}

TEST_F(Closings, AnUnconfirmedChangeMakesTheFeedWait) {
  // Puts the unconfirmed change on the spool of tool 0, so its whole 100 mm has to wait.
  spools[0].trust = SpoolTrust({mark({UnverifiedReason::FilamentChangeUnconfirmed{kPrint}})});
  // Tool 2 lost its spool; its last segment went to the marked one.
  spools.push_back(spool(kSpoolC, std::nullopt));
  spools[2].trust = spools[0].trust;
  // Tools 2 and 3 have no spool loaded, so the ledger's last spool decides for them: C, which
  // carries the change mark, and B, which does not.
  const PrintLedger ledger{{charge(print_key(2, 0), 10, kSpoolC), charge(print_key(3, 0), 10, kSpoolB)}, {}};
  const auto writes =
      close({}, Closing{.figures = Extrusion{{{0, 100}, {1, 50}, {2, 30}, {3, 20}}, ChargeMethod::kGcodeExtrusion},
                        .outcome = PrintOutcome::kCancelled},
            ledger);
  ASSERT_EQ(writes.pends.size(), 2u);
  EXPECT_EQ(writes.pends[0].pending.charge_key, print_key(0, 0));
  EXPECT_EQ(writes.pends[0].pending.length_mm, 100);
  // Tool 2 was measured at 30 mm with 10 booked, so 20 mm wait under segment 1.
  EXPECT_EQ(writes.pends[1].pending.charge_key, print_key(2, 1));
  EXPECT_EQ(writes.pends[1].pending.length_mm, 20);
  // Tool 1's spool carries no mark; tool 3's last spool is unmarked, so it
  // is charged to no spool.
  ASSERT_EQ(writes.charges.size(), 2u);
  // Tool 1 is charged 50 mm to spool B. For tool 3, B only shows that there is no open change; it
  // is not loaded there, so it is not debited for the 10 mm.
  EXPECT_EQ(writes.charges[0].spool_id, kSpoolB);
  EXPECT_EQ(writes.charges[1].tool, 3);
  EXPECT_EQ(writes.charges[1].spool_id, std::nullopt);
  EXPECT_EQ(writes.charges[1].length_mm, 10);
}

TEST_F(Closings, AToolMeasuredAtWhatTheLedgerHoldsIsSkipped) {
  // 1200 mm measured and 1200 mm booked leave nothing, and since the print does not count as
  // uncharged there is no mark either. Settling at a length the ledger already holds thus writes
  // nothing.
  const PrintLedger ledger{{charge(print_key(0, 0), 1200, kSpoolA)}, {}};
  const auto writes = close({0}, Closing{.figures = Extrusion{{{0, 1200}}, ChargeMethod::kGcodeExtrusion},
                                         .outcome = PrintOutcome::kCancelled},
                            ledger);
  EXPECT_TRUE(writes.charges.empty());
  EXPECT_TRUE(writes.pends.empty());
  EXPECT_TRUE(writes.mutations.empty());
}

}  // namespace
}  // namespace halvora::accounting
