/*
 * Pins the JSON of printer and job snapshots, both as written and after conversion to a value, and
 * the refusal to write a figure that is not finite. The tests build a record, render it through
 * compact_text or value_text, and compare the whole text, so member order, absent members and
 * number spelling all count. The failure tests call to_json directly, since the helpers expect
 * success.
 */
#include "halvora-printer-api/snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"

namespace halvora {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid timestamp.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so need a void function.
// The error is streamed only when the check fails, which keeps error() from being read on a
// success.
template <class T>
std::string compact_text(const T& record) {
  auto node = record.to_json();
  EXPECT_TRUE(node.has_value()) << node.error().detail;
  // A failed write gives an empty string, so the caller's comparison fails too instead of
  // dereferencing an error.
  return node ? codec::compact(*node) : std::string();
}

// Same as compact_text, but through to_value, whose members come out sorted by name.
template <class T>
std::string value_text(const T& record) {
  auto node = record.to_json();
  EXPECT_TRUE(node.has_value()) << node.error().detail;
  return node ? codec::compact(codec::to_value(*node)) : std::string();
}

// The shared starting point for the full and the spoiled cases. It sets everything but state_text.
// Tool 1 is an empty heater between two reported ones, and tool 2 carries an out-of-range flag.
// The failure cases below rely on the tools, bed and chamber being present.
PrinterSnapshot full_snapshot() {
  return PrinterSnapshot{
      .connection = PrinterState::printing(),
      .tools = {HeaterSnapshot{Reported{210.5}, Reported{215.0}, Reported{0.0}}, HeaterSnapshot{},
                HeaterSnapshot{.actual_c = Reported{990.0, true}}},
      .bed = HeaterSnapshot{.actual_c = Reported{60.0}, .target_c = Reported{60.0}},
      .chamber = HeaterSnapshot{},
      .feedrate_factor = Reported{1.0},
      .flowrate_factor = Reported{0.95},
      .fan_percent = Reported{100.0},
      .observed_at = at("2025-03-01T12:00:00Z"),
  };
}

// An empty heater is written as {}, not skipped: tool 1 must hold its place so that 990.0 stays at
// position 2. The empty chamber likewise appears, as it is present but has no figures.
TEST(PrinterSnapshotTest, WritesMembersInDeclaredOrderAndAsAValue) {
  const PrinterSnapshot snapshot = full_snapshot();
  EXPECT_EQ(compact_text(snapshot),
            R"({"connection":"printing","tools":[)"
            R"({"actual_c":{"value":210.5,"out_of_range":false},)"
            R"("target_c":{"value":215.0,"out_of_range":false},)"
            R"("offset_c":{"value":0.0,"out_of_range":false}},{},)"
            R"({"actual_c":{"value":990.0,"out_of_range":true}}],)"
            R"("bed":{"actual_c":{"value":60.0,"out_of_range":false},)"
            R"("target_c":{"value":60.0,"out_of_range":false}},"chamber":{},)"
            R"("feedrate_factor":{"value":1.0,"out_of_range":false},)"
            R"("flowrate_factor":{"value":0.95,"out_of_range":false},)"
            R"("fan_percent":{"value":100.0,"out_of_range":false},)"
            R"("observed_at":"2025-03-01T12:00:00Z"})");
  // Sorting reaches nested objects, so out_of_range precedes value, while the tools array keeps
  // its order because positions are tool numbers.
  EXPECT_EQ(value_text(snapshot), R"({"bed":{"actual_c":{"out_of_range":false,"value":60.0},)"
                                  R"("target_c":{"out_of_range":false,"value":60.0}},"chamber":{},)"
                                  R"("connection":"printing",)"
                                  R"("fan_percent":{"out_of_range":false,"value":100.0},)"
                                  R"("feedrate_factor":{"out_of_range":false,"value":1.0},)"
                                  R"("flowrate_factor":{"out_of_range":false,"value":0.95},)"
                                  R"("observed_at":"2025-03-01T12:00:00Z","tools":[)"
                                  R"({"actual_c":{"out_of_range":false,"value":210.5},)"
                                  R"("offset_c":{"out_of_range":false,"value":0.0},)"
                                  R"("target_c":{"out_of_range":false,"value":215.0}},{},)"
                                  R"({"actual_c":{"out_of_range":true,"value":990.0}}]})");
}

// The tools member stays as [] while the absent bed, chamber, factors and fan vanish. The half
// second is written with three digits, .5 becoming .500.
TEST(PrinterSnapshotTest, APrinterWithNoToolNorHeatersWritesOnlyWhatItHas) {
  const PrinterSnapshot snapshot{.connection = PrinterState::unknown("Booting"),
                                 .observed_at = at("2025-03-01T12:00:00.5Z")};
  EXPECT_EQ(compact_text(snapshot), R"({"connection":{"unknown":"Booting"},"tools":[],)"
                                    R"("observed_at":"2025-03-01T12:00:00.500Z"})");
}

// Spoils one figure at a time, in nested heaters and in direct members, to show that a failure at
// either depth reaches the caller.
TEST(PrinterSnapshotTest, ANonFiniteFigureAnywhereMakesItUnwritable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The lambdas hold nan and inf by reference, which is sound because both outlive the vector.
  const std::vector<std::pair<std::string, std::function<void(PrinterSnapshot&)>>> cases = {
      {"tool actual", [&](PrinterSnapshot& s) { s.tools[1].actual_c = Reported{nan}; }},
      {"tool offset", [&](PrinterSnapshot& s) { s.tools[0].offset_c = Reported{inf}; }},
      {"bed target", [&](PrinterSnapshot& s) { s.bed->target_c = Reported{-inf}; }},
      {"chamber", [&](PrinterSnapshot& s) { s.chamber->actual_c = Reported{nan}; }},
      {"feedrate", [&](PrinterSnapshot& s) { s.feedrate_factor = Reported{nan}; }},
      {"flowrate", [&](PrinterSnapshot& s) { s.flowrate_factor = Reported{inf}; }},
      {"fan",
       [&](PrinterSnapshot& s) {
         // The out-of-range flag does not excuse a NaN: the write is still refused.
         s.fan_percent = Reported{nan, true};
       }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    // A fresh copy for each case, so that an earlier spoiled figure cannot cause a later refusal.
    PrinterSnapshot snapshot = full_snapshot();
    spoil(snapshot);
    auto written = snapshot.to_json();
    ASSERT_FALSE(written.has_value());
    // Only the start is compared, since the bracketed value that follows differs between cases.
    EXPECT_TRUE(written.error().detail.starts_with("a non-finite reported value ("))
        << written.error().detail;
  }
}

// The state is written without a check for presence, and the empty filament list leaves no member
// behind.
TEST(JobSnapshotTest, NoJobWritesOnlyTheState) {
  EXPECT_EQ(compact_text(JobSnapshot{.state = PrinterState::operational()}),
            R"({"state":"operational"})");
}

// state_text is unset here, so error follows state directly. The figures agree with one another:
// 30864 of 123456 bytes and 900 of 3600 seconds are both the 0.25 given as completion.
TEST(JobSnapshotTest, WritesEveryMemberInDeclaredOrder) {
  const JobSnapshot job{
      .file_name = "benchy.gcode",
      .file_origin = "local",
      .size_bytes = 123456,
      .estimated_print_time_s = 3600,
      .completion = Reported{0.25},
      .print_time_s = 900,
      .print_time_left_s = 2700,
      .state = PrinterState::printing(),
      .error = "none",
      .file_position_bytes = 30864,
      .filament = {ToolFilament{0, 1200.5, 2.9}, ToolFilament{1, 80.0, std::nullopt}},
  };
  EXPECT_EQ(compact_text(job),
            R"({"file_name":"benchy.gcode","file_origin":"local","size_bytes":123456,)"
            R"("estimated_print_time_s":3600,"completion":{"value":0.25,"out_of_range":false},)"
            R"("print_time_s":900,"print_time_left_s":2700,"state":"printing","error":"none",)"
            R"("file_position_bytes":30864,"filament":[)"
            R"({"tool":0,"length_mm":1200.5,"volume_cm3":2.9},{"tool":1,"length_mm":80.0}]})");
  // Sorted by bytes, print_time_left_s comes before print_time_s, because l precedes s at the
  // first difference.
  EXPECT_EQ(value_text(job),
            R"({"completion":{"out_of_range":false,"value":0.25},"error":"none",)"
            R"("estimated_print_time_s":3600,"filament":[)"
            R"({"length_mm":1200.5,"tool":0,"volume_cm3":2.9},{"length_mm":80.0,"tool":1}],)"
            R"("file_name":"benchy.gcode","file_origin":"local","file_position_bytes":30864,)"
            R"("print_time_left_s":2700,"print_time_s":900,"size_bytes":123456,)"
            R"("state":"printing"})");
}

// The state is added after completion has failed, yet the result is still the error, not a partial
// object.
TEST(JobSnapshotTest, ANonFiniteCompletionMakesItUnwritable) {
  const JobSnapshot job{.completion = Reported{std::numeric_limits<double>::infinity()},
                        .state = PrinterState::printing()};
  auto written = job.to_json();
  // ASSERT stops the test here, because error() may be read only when no value is held.
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().detail,
            "a non-finite reported value (inf) has no JSON number spelling, and emitting it as "
            "`null` would parse back as a field the source did not report");
}

}  // namespace
}  // namespace halvora
