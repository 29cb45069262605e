/*
 * Checks the JSON written for open and ended prints, and the stored list of narrowings in both
 * directions. Prints are only written, so their tests compare whole texts, which fixes the member
 * order as well. The narrowings go through `narrowings_from_text`, whose refusals also carry a
 * line and column.
 */
#include "halvora-core/records/print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

constexpr std::string_view kPrint = "01954a31-2f6b-7e05-8d4a-c17e93b2a058";

// Dereferences the parse unchecked, so it takes only valid instants.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// The requested range 0.5 to 2.0 reaches past the applied 0.8 to 1.5 at both ends, as a narrowing
// does.
ManifestNarrowing feedrate_narrowing() { return {Adjustable::feedrate(), {0.5, 2.0}, {0.8, 1.5}}; }

TEST(PrintRecordTest, WritesWhatIsKnownAndAlwaysItsNarrowings) {
  const std::string id = R"({"id":")" + std::string(kPrint) + R"(",)";
  // Members not named here stay absent and must leave no trace in the text, except `narrowings`,
  // which is written as `[]`.
  PrintRecord opened{.id = *PrintId::from_str(kPrint),
                     .file_name = "benchy.gcode",
                     .state = PrinterState::printing(),
                     .opened_at = at("2026-03-01T10:00:00Z")};
  EXPECT_EQ(codec::compact(opened.to_json()),
            id + R"("file_name":"benchy.gcode","state":"printing",)"
                 R"("opened_at":"2026-03-01T10:00:00Z","narrowings":[]})");
  opened.file_name.reset();
  // A state the printer names but the system does not know is written as an object holding the
  // printer's word, not as a bare string.
  opened.state = PrinterState::unknown("Booting");
  EXPECT_EQ(codec::compact(opened.to_json()),
            id + R"("state":{"unknown":"Booting"},"opened_at":"2026-03-01T10:00:00Z",)"
                 R"("narrowings":[]})");

  // Sets every optional member but `outcome`. Without it the ended print keeps its stored state,
  // `operational`, and no `outcome` is written. The start time's half second, given as `.5`, is
  // written with three digits.
  const PrintRecord ended{.id = *PrintId::from_str(kPrint),
                          .provider_print_id = -7,
                          .file_name = "benchy.gcode",
                          .state = PrinterState::operational(),
                          .opened_at = at("2026-03-01T10:00:00Z"),
                          .job_started_at = at("2026-03-01T10:00:05.5Z"),
                          .job_print_time_s = 3600,
                          .ended_at = at("2026-03-01T11:00:05Z"),
                          .end_reason = "the printer reports the job done",
                          .narrowings = {feedrate_narrowing()}};
  EXPECT_EQ(
      codec::compact(ended.to_json()),
      id + R"("provider_print_id":-7,"file_name":"benchy.gcode","state":"operational",)"
           R"("opened_at":"2026-03-01T10:00:00Z","job_started_at":"2026-03-01T10:00:05.500Z",)"
           R"("job_print_time_s":3600,"ended_at":"2026-03-01T11:00:05Z",)"
           R"("end_reason":"the printer reports the job done","narrowings":[{"adjustable":)"
           R"("feedrate","requested":{"min":0.5,"max":2.0},"applied":{"min":0.8,"max":1.5}}]})");
}

// An ended print is told by how it ended, never by the printer's idle state
// it ended in; one whose outcome is unknown keeps that state, and an open
// one's outcome (a settlement ahead of its end) is not yet told.
TEST(PrintRecordTest, AnEndedPrintIsToldByItsOutcome) {
  // `written` is the stretch of text from `state` up to `opened_at`, the only part that depends on
  // the outcome.
  struct Case {
    PrinterState state;
    std::optional<PrintOutcome> outcome;
    bool ended;
    std::string written;
  };
  const Case cases[] = {
      {PrinterState::operational(), PrintOutcome::kCancelled, true,
       R"("state":"cancelled","outcome":"cancelled",)"},
      {PrinterState::operational(), PrintOutcome::kCompleted, true,
       R"("state":"completed","outcome":"completed",)"},
      {PrinterState::error(), PrintOutcome::kFailed, true, R"("state":"failed","outcome":"failed",)"},
      {PrinterState::operational(), std::nullopt, true, R"("state":"operational",)"},
      {PrinterState::printing(), PrintOutcome::kCompleted, false, R"("state":"printing",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    PrintRecord print{.id = *PrintId::from_str(kPrint),
                      .state = c.state,
                      .opened_at = at("2026-03-01T10:00:00Z"),
                      .outcome = c.outcome};
    // The end time is what lets an outcome be told: the last case has an outcome but no end, and
    // so is written as still printing.
    if (c.ended) print.ended_at = at("2026-03-01T11:00:00Z");
    // Empty for an open print, so the expected text closes up between `opened_at` and
    // `narrowings`.
    const std::string ended = c.ended ? R"("ended_at":"2026-03-01T11:00:00Z",)" : "";
    EXPECT_EQ(codec::compact(print.to_json()),
              R"({"id":")" + std::string(kPrint) + R"(",)" + c.written +
                  R"("opened_at":"2026-03-01T10:00:00Z",)" + ended + R"("narrowings":[]})");
  }
}

TEST(ManifestNarrowingTest, TheStoredListReadsBack) {
  // The empty list must read back as empty rather than be refused, and the second list covers an
  // adjustable that carries a tool number, here a negative one.
  const std::vector<std::vector<ManifestNarrowing>> lists = {
      {},
      {feedrate_narrowing(), {Adjustable::tool_target(-2), {150, 300}, {180, 260}}},
  };
  for (const auto& list : lists) {
    const std::string text = codec::compact(list_to_json(list));
    SCOPED_TRACE(text);
    EXPECT_EQ(narrowings_from_text(text), list);
  }
  // Accepts more than the writer produces: surrounding blanks, members in another order, a range
  // as a `[min,max]` pair and whole numbers for decimals.
  auto any_order = narrowings_from_text(
      R"( [{"applied":[0.8,1.5],"requested":{"max":2,"min":0.5},"adjustable":"feedrate"}] )");
  ASSERT_TRUE(any_order.has_value()) << any_order.error().text();
  EXPECT_EQ(*any_order, std::vector<ManifestNarrowing>{feedrate_narrowing()});
}

TEST(ManifestNarrowingTest, RefusalsOfTheStoredList) {
  // This fragment is 48 characters long, which gives the columns below. With `[{` before it, the
  // closing brace is at column 51, where the missing `applied` is noticed; a repeated
  // `"requested"` after a comma ends at column 62, where the duplicate is refused.
  const std::string ok = R"("adjustable":"fan","requested":{"min":0,"max":1})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[{" + ok + R"(,"applied":{"min":0,"max":1},"note":"x"}])",
       "unknown field `note`, expected one of `adjustable`, `requested`, `applied` at line 1 "
       "column 85"},
      {"[{" + ok + "}]", "missing field `applied` at line 1 column 51"},
      {"[{" + ok + R"(,"requested":{"min":0,"max":1}}])",
       "duplicate field `requested` at line 1 column 62"},
      {R"([{"adjustable":"heater"}])",
       R"(not an adjustable: "heater" names no adjustable at line 1 column 23)"},
      {R"([5])", "invalid type: integer `5`, expected struct ManifestNarrowing at line 1 column 2"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([] x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, expected] : cases) {
    auto read = narrowings_from_text(text);
    ASSERT_FALSE(read.has_value()) << text;
    // Compares `text()`, which adds the position to the message, so a reader that loses track of
    // its place fails here.
    EXPECT_EQ(read.error().text(), expected) << text;
  }
}

}  // namespace
}  // namespace halvora
