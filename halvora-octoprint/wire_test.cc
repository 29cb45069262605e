/*
 * Checks the printer and job readers by parsing JSON text, taking the snapshot and comparing it
 * with an expected one. Two helpers do the parsing and fail the test if a document is refused;
 * tests of refusals call the codec directly. Full sample documents cover the ordinary case, and
 * small ones cover flag order, tool numbering, range limits and state texts.
 */
#include "halvora-octoprint/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace halvora::octoprint {
namespace {

// A refused document is recorded as a failure and yields an empty snapshot, so the remaining cases
// of a loop still run. The streamed error is evaluated only when the expectation fails, so error()
// is not called on a good payload. The move is needed because snapshot() takes an rvalue.
PrinterSnapshot printer(std::string_view text) {
  auto payload = codec::from_text(text, PrinterPayload::read);
  EXPECT_TRUE(payload) << text << ": " << payload.error().text();
  if (!payload) return {};
  return std::move(*payload).snapshot(Timestamp());
}

JobSnapshot job(std::string_view text) {
  auto payload = codec::from_text(text, JobPayload::read);
  EXPECT_TRUE(payload) << text << ": " << payload.error().text();
  if (!payload) return {};
  return std::move(*payload).snapshot();
}

// Expected figures: `in` is one within its range, `out` one that is kept but flagged.
Reported in(double v) { return Reported{.value = v}; }
Reported out(double v) { return Reported{.value = v, .out_of_range = true}; }

// What OctoPrint answers to GET /api/printer?history=false while printing.
constexpr std::string_view kOctoPrintPrinter = R"({
  "sd": {"ready": false},
  "state": {
    "error": "",
    "flags": {"cancelling": false, "closedOrError": false, "error": false, "finishing": false,
              "operational": true, "paused": false, "pausing": false, "printing": true,
              "ready": false, "resuming": false, "sdReady": false},
    "text": "Printing"
  },
  "temperature": {
    "bed": {"actual": 60.1, "offset": 0, "target": 60.0},
    "chamber": {"actual": null, "offset": 0, "target": null},
    "tool0": {"actual": 214.8, "offset": 0, "target": 215.0}
  }
})";

// The sample also has members the shapes do not list, such as `sd` and the state's `error`, which
// must be skipped without refusal. Both `operational` and `printing` are true, and printing wins.
// The chamber's null figures stay empty while its offset of 0 is reported, so the chamber is still
// present.
TEST(PrinterPayloadTest, ReadsOctoPrintsPrinterDocument) {
  const PrinterSnapshot got = printer(kOctoPrintPrinter);
  const PrinterSnapshot expected{
      .connection = PrinterState::printing(),
      .state_text = "Printing",
      .tools = {HeaterSnapshot{.actual_c = in(214.8), .target_c = in(215), .offset_c = in(0)}},
      .bed = HeaterSnapshot{.actual_c = in(60.1), .target_c = in(60), .offset_c = in(0)},
      .chamber = HeaterSnapshot{.offset_c = in(0)},
      .observed_at = Timestamp(),
  };
  EXPECT_EQ(got, expected);
}

TEST(PrinterPayloadTest, ConnectionFromTheFirstTrueFlag) {
  struct Case {
    std::string state;
    PrinterState connection;
  };
  // Pairs of true flags pin the order of precedence. The last three cases pin what counts as true:
  // 1, "true" and null do not, and of a repeated flag the later value stands, so `printing` ends
  // up false. Where nothing is true, the state is unknown with the text, or with an empty one if
  // there is none.
  const Case cases[] = {
      {R"({})", PrinterState::unknown("")},
      {R"({"state":{"text":"Connecting"}})", PrinterState::unknown("Connecting")},
      {R"({"state":{"flags":{"error":true,"closedOrError":true}}})", PrinterState::error()},
      {R"({"state":{"flags":{"closedOrError":true}}})", PrinterState::offline()},
      {R"({"state":{"flags":{"paused":true,"printing":true}}})", PrinterState::paused()},
      {R"({"state":{"flags":{"pausing":true}}})", PrinterState::paused()},
      {R"({"state":{"flags":{"operational":true,"printing":true,"pausing":true}}})",
       PrinterState::paused()},
      {R"({"state":{"flags":{"operational":true,"printing":true,"resuming":true}}})",
       PrinterState::printing()},
      {R"({"state":{"flags":{"cancelling":true,"pausing":true}}})", PrinterState::cancelling()},
      {R"({"state":{"flags":{"operational":true,"printing":true}}})", PrinterState::printing()},
      {R"({"state":{"flags":{"cancelling":true,"printing":true}}})", PrinterState::cancelling()},
      {R"({"state":{"text":"Operational","flags":{"operational":1}}})",
       PrinterState::unknown("Operational")},
      {R"({"state":{"flags":{"operational":"true","printing":null}}})", PrinterState::unknown("")},
      {R"({"state":{"flags":{"printing":true,"printing":false}}})", PrinterState::unknown("")},
  };
  for (const Case& c : cases) EXPECT_EQ(printer(c.state).connection, c.connection) << c.state;
}

TEST(PrinterPayloadTest, ToolsRunDenselyFromZero) {
  // "toolx" has no number and "Tool3" differs in case, so neither is a tool; if "Tool3" counted,
  // the list would have four slots. The array entry gives actual and target by position.
  const PrinterSnapshot gap = printer(
      R"({"temperature":{"tool0":{"actual":20},"tool2":[200,210],"toolx":{"actual":1},"Tool3":{}}})");
  ASSERT_EQ(gap.tools.size(), 3u);
  EXPECT_EQ(gap.tools[1], HeaterSnapshot{});
  EXPECT_EQ(gap.tools[2], (HeaterSnapshot{.actual_c = in(200), .target_c = in(210)}));

  // A wrong type, a null, a bad figure and an array with one element too many each drop the entry,
  // yet the document itself must still be read.
  for (std::string_view unreadable :
       {R"("hot")", "null", R"({"actual":"hot"})", "[1,2,3,4]", "true"}) {
    const PrinterSnapshot none =
        printer(R"({"temperature":{"tool0":)" + std::string(unreadable) + "}}");
    EXPECT_TRUE(none.tools.empty()) << unreadable;
  }

  // Of "+1", "01" and "1" the last in byte order wins.
  const PrinterSnapshot same = printer(
      R"({"temperature":{"tool1":{"actual":3},"tool01":{"actual":2},"tool+1":{"actual":1}}})");
  // Two slots though only tool 1 is named, because slot 0 is filled in.
  ASSERT_EQ(same.tools.size(), 2u);
  EXPECT_EQ(same.tools[1].actual_c, in(3));
}

TEST(PrinterPayloadTest, HugeToolNumbersArePassedOver) {
  // 4000000000 and 256 are numbers but not below kToolLimit, and 18446744073709551616 is one more
  // than 64 bits can hold. Only tool255 remains; it has no figures but still sets the size to 256.
  const PrinterSnapshot got = printer(
      R"({"temperature":{"tool4000000000":{"actual":1},"tool256":{"actual":1},"tool255":{},"tool18446744073709551616":{}}})");
  EXPECT_EQ(got.tools.size(), 256u);
}

TEST(PrinterPayloadTest, FlagsImplausibleTemperatures) {
  // Values on and just past the limits: -20, 0, 500, -50 and 50 are in range, while -25, -0.5,
  // 500.1 and 50.5 are flagged and still reported.
  const PrinterSnapshot got = printer(R"({"temperature":{
    "bed": {"actual": -25, "target": 0, "offset": 50},
    "chamber": {"actual": 500, "target": 500.1, "offset": 50.5},
    "tool0": {"actual": -20, "target": -0.5, "offset": -50}
  }})");
  EXPECT_EQ(got.bed, (HeaterSnapshot{.actual_c = out(-25), .target_c = in(0), .offset_c = in(50)}));
  EXPECT_EQ(got.chamber,
            (HeaterSnapshot{.actual_c = in(500), .target_c = out(500.1), .offset_c = out(50.5)}));
  EXPECT_EQ(got.tools[0],
            (HeaterSnapshot{.actual_c = in(-20), .target_c = out(-0.5), .offset_c = in(-50)}));
  // The printer document read here carries none of these three, so they must stay unset.
  EXPECT_FALSE(got.feedrate_factor || got.flowrate_factor || got.fan_percent);
}

TEST(PrinterPayloadTest, UnreadableHeatersAreLeftOutAndNullMapsRefused) {
  // An empty object is a heater without figures; a null entry is no heater.
  const PrinterSnapshot got = printer(R"({"temperature":{"bed":{},"chamber":null}})");
  EXPECT_EQ(got.bed, HeaterSnapshot{});
  EXPECT_FALSE(got.chamber);

  struct Case {
    std::string document;
    std::string refusal;
  };
  // Null is refused where a map is required, unlike a null heater entry. The array case shows that
  // a record may also be written by position: the two objects are taken as state and temperature,
  // and the third element is one too many.
  const Case cases[] = {
      {R"({"temperature":null})", "invalid type: null, expected a map"},
      {R"({"state":{"flags":null}})", "invalid type: null, expected a map"},
      {R"({"state":3})", "expected struct StatePayload"},
      {R"([{}, {}, 1])", "trailing characters"},
      {R"("x")", "expected struct PrinterPayload"},
      {R"({"state":{},"state":{}})", "duplicate field `state`"},
      {R"({} {})", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto payload = codec::from_text(c.document, PrinterPayload::read);
    ASSERT_FALSE(payload) << c.document;
    // Looks for the refusal anywhere in the error text, so wording the codec puts around it does
    // not matter.
    EXPECT_NE(payload.error().text().find(c.refusal), std::string::npos)
        << c.document << " gave " << payload.error().text();
  }
}

// What OctoPrint answers to GET /api/job while printing.
constexpr std::string_view kOctoPrintJob = R"({
  "job": {
    "averagePrintTime": null,
    "estimatedPrintTime": 5230.5,
    "filament": {"tool0": {"length": 5012.3, "volume": 12.05}},
    "file": {"date": 1702390000, "display": "benchy.gcode", "name": "benchy.gcode",
             "origin": "local", "path": "benchy.gcode", "size": 1843210},
    "lastPrintTime": null,
    "user": "operator"
  },
  "progress": {"completion": 42.5, "filepos": 783364, "printTime": 2210,
               "printTimeLeft": 3020, "printTimeLeftOrigin": "estimate"},
  "state": "Printing"
})";

TEST(JobPayloadTest, ReadsOctoPrintsJobDocument) {
  const JobSnapshot expected{
      .file_name = "benchy.gcode",
      .file_origin = "local",
      .size_bytes = 1843210,
      .estimated_print_time_s = 5231,
      .completion = in(0.425),
      .print_time_s = 2210,
      .print_time_left_s = 3020,
      .state = PrinterState::printing(),
      .state_text = "Printing",
      .file_position_bytes = 783364,
      .filament = {ToolFilament{.tool = 0, .length_mm = 5012.3, .volume_cm3 = 12.05}},
  };
  EXPECT_EQ(job(kOctoPrintJob), expected);
  // An empty document is accepted. Its state is unknown with an empty text, and `state_text` is
  // not set.
  EXPECT_EQ(job("{}"), JobSnapshot{.state = PrinterState::unknown("")});
}

TEST(JobPayloadTest, FiguresAsReportedOrDropped) {
  // Completion is compared after the division by 100, so 150 percent is 1.5 and -5 percent is
  // -0.05, both flagged.
  EXPECT_EQ(job(R"({"progress":{"completion":150}})").completion, out(1.5));
  EXPECT_EQ(job(R"({"progress":{"completion":-5}})").completion, out(-0.05));
  // A time far too large for an integer comes out as 0 rather than unset.
  EXPECT_EQ(job(R"({"job":{"estimatedPrintTime":1e300}})").estimated_print_time_s, 0);
  // Position -1 is dropped, while 0 on the next line must survive, as must the empty error text
  // after it.
  EXPECT_EQ(job(R"({"progress":{"filepos":-1}})").file_position_bytes, std::nullopt);
  EXPECT_EQ(job(R"({"progress":{"filepos":0}})").file_position_bytes, 0);
  EXPECT_EQ(job(R"({"error":""})").error, "");

  // Integer members refuse 12.5 and also 1e3, whole though it is, because of how it is written. An
  // array is no filament map and a string is no file record.
  for (std::string_view bad :
       {R"({"progress":{"printTime":12.5}})", R"({"progress":{"filepos":1e3}})",
        R"({"job":{"filament":[]}})", R"({"job":{"file":"a"}})"}) {
    EXPECT_FALSE(codec::from_text(bad, JobPayload::read)) << bad;
  }
}

// The state a job's text names, and the text itself kept beside it: only
// the text tells a printer on its way ("Pausing") from one that is there.
TEST(JobPayloadTest, StateTexts) {
  struct Case {
    std::string text;
    PrinterState state;
    // The word expected from passing_word for a state still under way; unset where the text names
    // a settled one.
    std::optional<std::string_view> passing{};
  };
  // Covers whole texts, the "Error: " prefix with a cause, and texts starting with "Offline" or
  // "Closed". Lower-case "printing" and the empty text match nothing and come back inside the
  // unknown state.
  const Case cases[] = {
      {"Operational", PrinterState::operational()},
      {"Finishing", PrinterState::operational()},
      {"Printing", PrinterState::printing()},
      {"Starting", PrinterState::printing(), "starting"},
      {"Printing from SD", PrinterState::printing()},
      {"Sending file to SD", PrinterState::printing()},
      {"Resuming", PrinterState::printing(), "resuming"},
      {"Pausing", PrinterState::paused(), "pausing"},
      {"Paused", PrinterState::paused()},
      {"Cancelling", PrinterState::cancelling(), "cancelling"},
      {"Error", PrinterState::error()},
      {"Error: Too many consecutive timeouts, printer still connected?", PrinterState::error()},
      {"Offline", PrinterState::offline()},
      {"Offline after error", PrinterState::offline()},
      {"Closed", PrinterState::offline()},
      {"printing", PrinterState::unknown("printing")},
      {"Detecting serial connection", PrinterState::unknown("Detecting serial connection")},
      {"", PrinterState::unknown("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(job_state_of(c.text), c.state) << c.text;
    // The text is pasted into the JSON unescaped, so a new case must not contain quotes or
    // backslashes.
    const JobSnapshot read = job(R"({"state":")" + c.text + R"("})");
    EXPECT_EQ(read.state, c.state) << c.text;
    // Holds for the empty text too: a state given as "" is kept as an empty string, not as unset.
    EXPECT_EQ(read.state_text, c.text);
    EXPECT_EQ(passing_word(read.state, read.state_text), c.passing) << c.text;
  }
}

}  // namespace
}  // namespace halvora::octoprint
