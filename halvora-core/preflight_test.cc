/*
 * Runs the pure preflight rules on hand-built facts and spools, with no supervisor, printer or
 * store. The helpers fix the policy, the time and the print, so a test states only lengths, grams
 * and marks. The first tests pin the figures and the verdict of each kind of line; the later ones
 * feed judged results on to the refusal and to the letting through.
 */
#include "halvora-core/preflight.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "halvora-core/spool_testing.h"

namespace halvora {
namespace {

using V = PreflightVerdict;

const Timestamp kNow = *Timestamp::from_unix_seconds(1'714'557'600);
// Minted once and shared, so that marks built by separate calls compare equal.
const PrintId kPrint = PrintId::mint();

UnverifiedMark change_mark() {
  return {{UnverifiedReason::FilamentChangeUnconfirmed{kPrint}}, kNow};
}
UnverifiedMark uncharged_mark() { return {{UnverifiedReason::UnchargedPrint{kPrint}}, kNow}; }

// The tool number also makes the name, such as "pla 0", which the refusal test expects back.
SpoolRecord spool(std::int64_t tool, double remaining_g, std::vector<UnverifiedMark> marks = {}) {
  return test_support::spool_record(tool, remaining_g, std::move(marks),
                                    "pla " + std::to_string(tool));
}

// The filament is set even when the list is empty: an analysis that needs nothing, unlike
// `unanalysed`, where it is not set at all.
FileFacts analysed(std::vector<ToolFilament> filament) {
  return FileFacts{.name = *FileName::make("part.gcode"), .origin = "local", .filament = filament};
}
FileFacts unanalysed() { return FileFacts{.name = *FileName::make("part.gcode"), .origin = "local"}; }

// 12 m of 1.75 mm PLA.
constexpr double kRequired12m = ((12000 * (3.141592653589793 * 0.875 * 0.875)) / 1000) * 1.24;

Preflight judged(const std::optional<FileFacts>& facts, const std::vector<SpoolRecord>& spools) {
  // With these values the minimum rules below a need of 50 g and the percentage above it.
  SpoolPolicy policy{.buffer_percent = 10, .buffer_min_g = 5};
  // No facts become a null pointer, as when the supervisor could not get the file described.
  return preflight::judge("part.gcode", facts ? &*facts : nullptr, spools, policy, kNow);
}

std::vector<V> verdicts(const Preflight& p) {
  std::vector<V> out;
  for (const auto& line : p.tools) out.push_back(line.verdict);
  return out;
}

TEST(PreflightTest, TheWorkedFigures) {
  const auto short_spool = judged(analysed({{0, 12000}}), {spool(0, 40)});
  // An assertion, since indexing the first line would be undefined without one.
  ASSERT_EQ(short_spool.tools.size(), 1u);
  const auto& line = short_spool.tools[0];
  // The literal checks the formula against a figure worked out apart from it; the next line then
  // holds it to full precision.
  EXPECT_NEAR(*line.required_g, 35.79, 0.005);
  EXPECT_DOUBLE_EQ(*line.required_g, kRequired12m);
  EXPECT_EQ(*line.buffer_g, 5);  // 10 % is below the minimum
  EXPECT_EQ(*line.remaining_g, 40);
  // 35.79 + 5 = 40.79 g, so 40 g falls short and the 41 g further down is enough.
  EXPECT_EQ(line.verdict, V::kInsufficient);
  EXPECT_EQ(short_spool.verdict, V::kInsufficient);
  EXPECT_EQ(short_spool.checked_at, kNow);
  EXPECT_EQ(short_spool.file_name, "part.gcode");

  EXPECT_EQ(judged(analysed({{0, 12000}}), {spool(0, 41)}).verdict, V::kPassed);
  // A large need takes the percentage instead.
  const auto large = judged(analysed({{0, 120000}}), {spool(0, 1000)});
  // 120 m needs about 357.9 g, and a tenth of that, 35.79 g, is over the 5 g minimum.
  EXPECT_DOUBLE_EQ(*large.tools[0].buffer_g, 10 * *large.tools[0].required_g / 100);
}

TEST(PreflightTest, LinesAndVerdicts) {
  struct Case {
    const char* what;
    std::optional<FileFacts> facts;
    std::vector<SpoolRecord> spools;
    // Expected in the order `judge` gives the lines, since the vectors are compared element by
    // element.
    std::vector<V> lines;
    V overall;
  };
  // The "exactly enough" rows add the 5 g buffer to a constant computed in the same order as the
  // code under test, so both sides round alike. The rows with `std::nullopt` have no facts at all,
  // while `unanalysed()` has facts without filament; both must take the path that goes by the
  // loaded spools.
  const std::vector<Case> cases = {
      {"exactly enough passes", analysed({{0, 12000}}), {spool(0, kRequired12m + 5)}, {V::kPassed},
       V::kPassed},
      {"exactly enough but marked", analysed({{0, 12000}}),
       {spool(0, kRequired12m + 5, {change_mark()})}, {V::kUnverifiedSpool}, V::kUnverifiedSpool},
      {"short and marked is short", analysed({{0, 12000}}), {spool(0, 10, {change_mark()})},
       {V::kInsufficient}, V::kInsufficient},
      {"a needed tool without a spool is unchecked", analysed({{0, 100}, {1, 100}}),
       {spool(0, 500)}, {V::kPassed, V::kUnchecked}, V::kUnchecked},
      {"a spool the file does not need gets no line", analysed({{1, 100}}),
       {spool(0, 500), spool(1, 500)}, {V::kPassed}, V::kPassed},
      {"nothing loaded and no analysis", std::nullopt, {}, {}, V::kUnchecked},
      {"an empty analysis needs nothing", analysed({}), {spool(0, 500)}, {}, V::kUnchecked},
      {"skipped entries need nothing", analysed({{-1, 100}, {0, -5}, {0, std::numeric_limits<double>::quiet_NaN()}}), {spool(0, 500)},
       {}, V::kUnchecked},
      {"a length at the threshold needs nothing", analysed({{0, 0.0000005}, {1, 0.000001}}),
       {spool(0, 500)}, {}, V::kUnchecked},
      {"no analysis gives the spools' lines", unanalysed(),
       {spool(0, 500), spool(1, 500, {uncharged_mark()})}, {V::kNoAnalysis, V::kUnverifiedSpool},
       V::kUnverifiedSpool},
      {"an unreadable file likewise", std::nullopt, {spool(2, 500)}, {V::kNoAnalysis},
       V::kNoAnalysis},
  };
  for (const auto& c : cases) {
    const auto p = judged(c.facts, c.spools);
    // Expectations rather than assertions, so that one failing row does not hide the rest; the
    // row's text tells which it was.
    EXPECT_EQ(verdicts(p), c.lines) << c.what;
    EXPECT_EQ(p.verdict, c.overall) << c.what;
  }
}

TEST(PreflightTest, ATwiceListedToolGetsOneLineForTheSum) {
  const auto p = judged(analysed({{0, 6000}, {0, 6000}}), {spool(0, 40)});
  ASSERT_EQ(p.tools.size(), 1u);
  EXPECT_DOUBLE_EQ(*p.tools[0].required_g, kRequired12m);
}

TEST(PreflightTest, LinesWithoutAnalysisCarryTheSpoolButNoFigures) {
  // Kept in a variable so that the line's id, name and marks can be compared with the very spool
  // handed in.
  const auto loaded = spool(3, 250, {change_mark()});
  const auto p = judged(unanalysed(), {loaded});
  ASSERT_EQ(p.tools.size(), 1u);
  const auto& line = p.tools[0];
  EXPECT_EQ(line.tool, 3);
  EXPECT_EQ(line.spool_id, loaded.id);
  EXPECT_EQ(line.spool_name, loaded.name);
  EXPECT_EQ(line.remaining_g, 250);
  EXPECT_EQ(line.marks, loaded.trust.marks());
  // Unset rather than zero, so that an unknown need is not read as no need.
  EXPECT_FALSE(line.required_g);
  EXPECT_FALSE(line.buffer_g);
}

TEST(PreflightTest, TheRefusalTakesTheWorstLineFirst) {
  const auto short_marked = spool(1, 10, {uncharged_mark(), change_mark()});
  // The marked spool on tool 0 comes first in the lines, yet the short one on tool 1 has to be the
  // one told.
  const auto p = judged(analysed({{0, 100}, {1, 12000}}), {spool(0, 500, {change_mark()}), short_marked});
  const auto refused = preflight::refusal(p, 300);
  ASSERT_TRUE(refused);
  const auto* insufficient = std::get_if<RejectionReason::InsufficientFilament>(&refused->variant());
  ASSERT_TRUE(insufficient);
  EXPECT_EQ(insufficient->tool, 1);
  EXPECT_EQ(insufficient->spool_id, short_marked.id);
  EXPECT_EQ(insufficient->remaining_g, 10);
  // Of the two marks on the short spool, the first is the one passed on.
  EXPECT_EQ(insufficient->unverified, uncharged_mark().reason);

  const auto marked = judged(analysed({{0, 100}}), {spool(0, 500, {change_mark()})});
  const auto unverified = preflight::refusal(marked, 300);
  ASSERT_TRUE(unverified);
  EXPECT_EQ(*unverified, RejectionReason(RejectionReason::UnverifiedSpool{
                             0, *marked.tools[0].spool_id, "pla 0", change_mark().reason}));

  const auto unanalysed_file = judged(unanalysed(), {spool(0, 500)});
  EXPECT_EQ(preflight::refusal(unanalysed_file, 300),
            RejectionReason(RejectionReason::AnalysisUnavailable{"part.gcode", 300}));

  // Tool 1 has no spool, which leaves its line `unchecked`, and that does not refuse a start.
  EXPECT_FALSE(preflight::refusal(judged(analysed({{0, 100}, {1, 100}}), {spool(0, 500)}), 300));
  // Without facts and without spools there are no lines, so even the missing analysis is not held
  // against the start.
  EXPECT_FALSE(preflight::refusal(judged(std::nullopt, {}), 300));
}

TEST(PreflightTest, LettingThroughMarksOnlyTheRefusingLines) {
  // One line of each sort: tool 0 short, tool 1 marked, and tool 2 with no spool, which must come
  // through unchanged.
  const auto p = judged(analysed({{0, 12000}, {1, 100}, {2, 100}}),
                        {spool(0, 10), spool(1, 500, {change_mark()})});
  ASSERT_EQ(verdicts(p), (std::vector{V::kInsufficient, V::kUnverifiedSpool, V::kUnchecked}));

  const auto warned = preflight::let_through(p, V::kWarned);
  EXPECT_EQ(verdicts(warned), (std::vector{V::kWarned, V::kWarned, V::kUnchecked}));
  // `warned` ranks worse than `unchecked`, so the overall verdict still shows that something was
  // let through.
  EXPECT_EQ(warned.verdict, V::kWarned);
  EXPECT_FALSE(preflight::refusal(warned, 300));

  // The 1 g left is not weighed, as there is no length to weigh it against; the line is
  // `no_analysis` before it is overridden.
  const auto overridden = preflight::let_through(judged(unanalysed(), {spool(0, 1)}), V::kOverridden);
  EXPECT_EQ(verdicts(overridden), std::vector{V::kOverridden});
  EXPECT_EQ(overridden.verdict, V::kOverridden);
}

}  // namespace
}  // namespace halvora
