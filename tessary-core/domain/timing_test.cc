/*
 * Feeds hand-built provider output to apply_timing and checks both the timing fields it writes on
 * the events and the summary it returns; a last test checks codex_tool_status alone. Each test
 * lists JSON lines or raw chunks with the millisecond offset at which they arrived, joins them
 * into one text plus one observation per piece, and passes both through a local overload of
 * apply_timing. Expected instants are made by the same helper that stamps the observations, so
 * they compare as equal text.
 */
#include "tessary-core/domain/timing.h"

#include <gtest/gtest.h>

#include "codec/source.h"
#include "tessary-core/domain/history.h"

namespace tessary::events {
namespace {

constexpr std::uint64_t kStart = 1'700'000'000'000;  // the run's start, epoch milliseconds

std::string at(std::uint64_t offset) { return format_rfc3339_millis(kStart + offset); }

// An output's text and its observations, one per chunk as it arrived.
struct Observed {
  // The observations point into this text by byte position and length, so the two have to be built
  // together.
  std::string text;
  std::vector<OutputObservation> observations;
};

Observed chunks(std::vector<std::pair<std::uint64_t, std::string>> timed) {
  Observed out;
  for (auto& [offset, bytes] : timed) {
    // The chunk's position is the text's size before the append below; swapping the two statements
    // would shift every range. Chunks of 20 and 30 bytes give positions 0 and 20.
    out.observations.push_back({offset, at(offset), out.text.size(), bytes.size()});
    out.text += bytes;
  }
  return out;
}

// One observation per line, each line ending in a line feed.
Observed lines(std::vector<std::pair<std::uint64_t, std::string>> timed) {
  // The line feed goes on before the chunk is measured, so it counts in the chunk's length and
  // completes the line at that line's own instant.
  for (auto& [offset, line] : timed) line += "\n";
  return chunks(std::move(timed));
}

TimingSummary apply_timing(std::vector<ActionEvent>& events, const Observed& observed,
                           Status status, std::optional<std::uint64_t> duration_ms,
                           NativeTrace kind, bool observed_only) {
  // The qualifier picks the function under test: qualified lookup takes the declaration made
  // directly in the namespace before it looks into the unnamed one, so this does not call itself.
  // The parameter named `events` does not hide the namespace before `::`.
  return events::apply_timing(events, observed.text, observed.observations, status, duration_ms,
                              kind, observed_only);
}

// Only the kind and the id are set, so a time, status or source found on the event later was put
// there by apply_timing.
ActionEvent call(std::string id) {
  return ActionEvent{.kind = "tool_call", .tool_call_id = std::move(id)};
}

// The id is spliced in as it is, so it must need no JSON escaping.
std::string tool_use(std::string_view id) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" +
         std::string(id) + R"(","name":"Bash"}]}})";
}

// `is_error` is inserted as raw JSON rather than quoted, which lets a case pass the string "true"
// with its quotes to test a value of the wrong type.
std::string tool_result(std::string_view id, std::string_view is_error = "false") {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" +
         std::string(id) + R"(","is_error":)" + std::string(is_error) + "}]}}";
}

TEST(ApplyTimingTest, ObservedCallOfAStreamJsonRun) {
  std::vector<ActionEvent> events = {
      call("t1"), ActionEvent{.kind = "tool_result", .index = 1, .tool_call_id = "t1"}};
  const auto summary =
      apply_timing(events, lines({{1200, tool_use("t1")}, {1950, tool_result("t1")}}), Status::kOk,
                   3000, NativeTrace::kNone, /*observed_only=*/true);
  EXPECT_EQ(events[0].started_at, at(1200));
  EXPECT_EQ(events[0].finished_at, at(1950));
  EXPECT_EQ(events[0].duration_ms, 750u);
  EXPECT_EQ(events[0].status, ToolCallStatus::kCompleted);
  EXPECT_EQ(events[0].timing_source, TimingSource::kStdoutObserved);
  // The result event shares the call's id and must still come back untouched: timing goes on the
  // call, not on its result.
  EXPECT_EQ(events[1], (ActionEvent{.kind = "tool_result", .index = 1, .tool_call_id = "t1"}));
  // The call ran from 1200 to 1950, hence 750. Without a provider kind there is no model time or
  // first token, and the summary stays incomplete although the call ended.
  EXPECT_EQ(summary, (TimingSummary{.model_ms = std::nullopt,
                                    .provider_turn_seen = false,
                                    .tool_ms = 750,
                                    .time_to_first_token_ms = std::nullopt,
                                    .complete = false,
                                    .observed_tool_ms = 750}));
}

// A call that ended takes its status from its own result; one still open takes it from how the run
// ended, with a timeout and a cancellation mapped to different values.
TEST(ApplyTimingTest, StatusOfACall) {
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    Status run;
    std::optional<ToolCallStatus> expected;
  };
  // Two rows pin down edge cases. Only the JSON value true marks a result as failed, so the string
  // "true" leaves it completed. A cursor completion fails as soon as its tool call has an `error`
  // member, even a null one, unlike the Codex items tested at the end.
  const std::vector<Case> cases = {
      {"error result",
       {{0, tool_use("a")}, {5, tool_result("a", "true")}},
       Status::kOk,
       ToolCallStatus::kFailed},
      {"is_error as a string",
       {{0, tool_use("a")}, {5, tool_result("a", R"("true")")}},
       Status::kOk,
       ToolCallStatus::kCompleted},
      {"unfinished in a timed-out run",
       {{0, tool_use("a")}},
       Status::kTimeout,
       ToolCallStatus::kTimeout},
      {"unfinished in a cancelled run",
       {{0, tool_use("a")}},
       Status::kCancelled,
       ToolCallStatus::kInterrupted},
      {"cursor completion with an error",
       {{0, R"({"type":"tool_call","subtype":"started","call_id":"a"})"},
        {5,
         R"({"type":"tool_call","subtype":"completed","call_id":"a","tool_call":{"error":null}})"}},
       Status::kOk,
       ToolCallStatus::kFailed},
      {"cursor id from the tool call",
       {{0, R"({"type":"tool_call","subtype":"started","tool_call":{"toolCallId":"a"}})"},
        {5, R"({"type":"tool_call","subtype":"completed","tool_call":{"toolCallId":"a"}})"}},
       Status::kOk,
       ToolCallStatus::kCompleted},
      {"a codex item without an id times nothing else on its line",
       {{0, R"({"type":"item.started","item":{"type":"command_execution"},)"
            R"("message":{"content":[{"type":"tool_use","id":"a"}]}})"}},
       Status::kOk,
       std::nullopt},
      {"opencode failure",
       {{9,
         R"({"part":{"type":"tool","callID":"a","state":{"status":"error","time":{"start":1,"end":3}}}})"}},
       Status::kOk,
       ToolCallStatus::kFailed},
  };
  for (const auto& c : cases) {
    std::vector<ActionEvent> events = {call("a")};
    // The trace kind is kNone for every row, so the cursor, Codex and OpenCode shapes have to be
    // recognised from the lines themselves.
    apply_timing(events, lines(c.lines), c.run, std::nullopt, NativeTrace::kNone, false);
    EXPECT_EQ(events[0].status, c.expected) << c.what;
    // With `observed_only` false the source stays unset, even where a status was found.
    EXPECT_FALSE(events[0].timing_source) << c.what;
  }
}

TEST(ApplyTimingTest, ToolTimeIsTheUnionOfCalls) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::string>> lines;
    Status run;
    std::optional<std::uint64_t> duration;
    std::uint64_t tool_ms;
  };
  // Overlap counts once: 0-100 and 50-300 give 300, not 350. Calls that touch at 100 add up to
  // 200, and a gap from 100 to 150 is left out, giving 150. An open call in a timed-out run is
  // charged up to the run's duration, 5000 - 4000 = 1000; with no duration there is no end to
  // charge to, so it adds 0.
  const std::vector<Case> cases = {
      {{{0, tool_use("a")}, {50, tool_use("b")}, {100, tool_result("a")}, {300, tool_result("b")}},
       Status::kOk,
       std::nullopt,
       300},
      {{{0, tool_use("a")}, {100, tool_result("a")}, {100, tool_use("b")}, {200, tool_result("b")}},
       Status::kOk,
       std::nullopt,
       200},
      {{{0, tool_use("a")}, {100, tool_result("a")}, {150, tool_use("b")}, {200, tool_result("b")}},
       Status::kOk,
       std::nullopt,
       150},
      {{{4000, tool_use("a")}}, Status::kTimeout, 5000, 1000},
      {{{4000, tool_use("a")}}, Status::kTimeout, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::vector<ActionEvent> events = {call("a"), call("b")};
    const auto summary =
        apply_timing(events, lines(c.lines), c.run, c.duration, NativeTrace::kNone, true);
    EXPECT_EQ(summary.tool_ms, c.tool_ms) << c.lines.size();
    // Present even for the row that totals 0, because a start was seen; the value is absent only
    // when no call started.
    EXPECT_EQ(summary.observed_tool_ms, c.tool_ms) << c.lines.size();
  }

  std::vector<ActionEvent> events = {call("a")};
  apply_timing(events, lines({{4000, tool_use("a")}}), Status::kTimeout, 5000, NativeTrace::kNone,
               true);
  // The summary charges this open call 1000 ms, but the event itself gets no finish or duration,
  // since no end was ever seen.
  EXPECT_EQ(events[0].started_at, at(4000));
  EXPECT_FALSE(events[0].finished_at);
  EXPECT_FALSE(events[0].duration_ms);
}

TEST(ApplyTimingTest, LinesTakeTheArrivalOfTheChunkThatCompletedThem) {
  const std::string use = tool_use("a");
  const std::string result = tool_result("a");
  std::vector<ActionEvent> events = {call("a")};
  // The line is cut after 20 bytes. Its first part arrived at 10, but it becomes a whole line only
  // with the chunk at 20, and that is the start expected.
  apply_timing(events, chunks({{10, use.substr(0, 20)}, {20, use.substr(20) + "\n"}}),
               Status::kOk, std::nullopt, NativeTrace::kNone, false);
  EXPECT_EQ(events[0].started_at, at(20));

  // Two lines completed by one chunk share its instant; a last line without a
  // line feed takes the last chunk's.
  apply_timing(events,
               chunks({{30, "noise\n" + use.substr(0, 5)}, {40, use.substr(5) + "\n" + result},
                       {50, ""}}),
               Status::kOk, std::nullopt, NativeTrace::kNone, false);
  // The same events go through a second pass, so the start of 20 from the first must be replaced.
  EXPECT_EQ(events[0].started_at, at(40));
  // The result's bytes came at 40 with the start, but no line feed ever closes that line. It takes
  // the instant of the empty last chunk, so the call lasts 50 - 40 = 10.
  EXPECT_EQ(events[0].finished_at, at(50));
  EXPECT_EQ(events[0].duration_ms, 10u);

  // A result carrying bytes that are not UTF-8 still ends its call.
  const std::string binary = R"({"message":{"content":[{"type":"tool_result","tool_use_id":"a",)"
                             "\"content\":\"\xff\xfe\"}]}}";
  apply_timing(events, lines({{1, use}, {2, binary}}), Status::kOk, std::nullopt,
               NativeTrace::kNone, false);
  EXPECT_EQ(events[0].status, ToolCallStatus::kCompleted);
}

// One turn with a message at 400, a command from 500 to 900 and a message at 1300; `finished` adds
// the turn's end at 1400. Messages carry ids too, but only c1 is a tool call.
std::vector<std::pair<std::uint64_t, std::string>> codex_run(bool finished) {
  std::vector<std::pair<std::uint64_t, std::string>> run = {
      {0, R"({"type":"turn.started"})"},
      {400,
       R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Looking."}})"},
      {500,
       R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})"},
      {900,
       R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","exit_code":0}})"},
      {1300,
       R"({"type":"item.completed","item":{"id":"m2","type":"agent_message","text":"Done."}})"},
  };
  if (finished) run.emplace_back(1400, R"({"type":"turn.completed","usage":{}})");
  return run;
}

TEST(ApplyTimingTest, ProviderTurnsOfACodexRun) {
  struct Case {
    bool finished;
    Status run;
    std::uint64_t model_ms;  // an unfinished turn's last segment counts only when interrupted
    bool complete;
  };
  // Model time is 500 from the turn's start to the command's start, plus 400 from the command's
  // end at 900 to the last message at 1300. The 100 ms before the turn's end are not counted. A
  // run that ended normally without that end marker keeps only the first 500 and is incomplete,
  // while a timed-out one keeps both segments and is complete.
  for (const Case c : {Case{true, Status::kOk, 900, true}, Case{false, Status::kOk, 500, false},
                       Case{false, Status::kTimeout, 900, true}}) {
    std::vector<ActionEvent> events = {call("c1")};
    const auto summary = apply_timing(events, lines(codex_run(c.finished)), c.run, 1500,
                                      NativeTrace::kCodexEvents, false);
    EXPECT_EQ(summary, (TimingSummary{.model_ms = c.model_ms,
                                      .provider_turn_seen = true,
                                      .tool_ms = 400,
                                      .time_to_first_token_ms = 400,
                                      .complete = c.complete,
                                      .observed_tool_ms = 400}))
        << c.finished << " " << name(c.run);
    EXPECT_EQ(events[0].duration_ms, 400u);
    EXPECT_EQ(events[0].status, ToolCallStatus::kCompleted);
    EXPECT_FALSE(events[0].timing_source);
  }

  // Without the provider kind the same output has no model time and no turn.
  std::vector<ActionEvent> events = {call("c1")};
  const auto summary =
      apply_timing(events, lines(codex_run(true)), Status::kOk, 1500, NativeTrace::kNone, false);
  EXPECT_FALSE(summary.model_ms);
  EXPECT_FALSE(summary.time_to_first_token_ms);
  EXPECT_FALSE(summary.complete);

  // A call without its id leaves the account incomplete.
  events = {call("c1"), ActionEvent{.kind = "tool_call", .index = 1}};
  // The output is that of the finished run, complete above, so the call without an id is the only
  // thing that can make this account incomplete.
  EXPECT_FALSE(apply_timing(events, lines(codex_run(true)), Status::kOk, 1500,
                            NativeTrace::kCodexEvents, false)
                   .complete);
}

TEST(ApplyTimingTest, OpencodeStepsAndProviderTimes) {
  // Well after kStart, so the instants expected on the event can only have come from the part's
  // own times, not from its arrival.
  constexpr std::uint64_t s = 1'760'000'000'000;
  const std::string part = R"({"type":"tool_use","part":{"type":"tool","callID":"k","state":)"
                           R"({"status":"completed","time":{"start":)" +
                           std::to_string(s) + R"(,"end":)" + std::to_string(s + 2500) + "}}}}";
  // The call started 2,500 ms before its part arrived, but never before the run.
  for (const auto& [arrival, duration] :
       {std::pair<std::uint64_t, std::uint64_t>{3000, 2500}, {1000, 1000}}) {
    std::vector<ActionEvent> events = {call("k")};
    const auto summary = apply_timing(
        events,
        lines({{0, R"({"type":"step_start","part":{"type":"step-start"}})"},
               {arrival, part},
               {arrival + 100, R"({"type":"text","part":{"type":"text","text":"ok"}})"},
               {arrival + 200, R"({"type":"step_finish","part":{"type":"step-finish"}})"}}),
        Status::kOk, std::nullopt, NativeTrace::kOpencodeParts, false);
    EXPECT_EQ(events[0].started_at, format_rfc3339_millis(s));
    EXPECT_EQ(events[0].finished_at, format_rfc3339_millis(s + 2500));
    // Arrival at 3000 leaves room for the full 2500. Arrival at 1000 would put the start 1500 ms
    // before the run, so the start is held at 0 and the duration is 1000. The two time texts stay
    // 2500 ms apart in both cases.
    EXPECT_EQ(events[0].duration_ms, duration);
    EXPECT_EQ(summary.tool_ms, duration);
    // The tool part does not count as a first token; the text that arrives 100 ms after it does.
    EXPECT_EQ(summary.time_to_first_token_ms, arrival + 100);
    // A finished part restarts the model's segment: only the text after it counts.
    EXPECT_EQ(summary.model_ms, 100u);
    EXPECT_TRUE(summary.complete);
  }
}

TEST(ApplyTimingTest, NoOutputLeavesEverythingAbsent) {
  std::vector<ActionEvent> events = {call("a")};
  const auto before = events;
  // The empty braces become an empty Observed through the local overload. Neither a duration nor
  // `observed_only` may leave a mark on the events when there was no output.
  EXPECT_EQ(apply_timing(events, {}, Status::kOk, 100, NativeTrace::kCodexEvents, true),
            TimingSummary{});
  EXPECT_EQ(events, before);
}

TEST(CodexToolStatusTest, FirstRuleThatApplies) {
  // The rows fix the order of the rules. A cancelled status wins over an error, but an error that
  // is not null wins over a completed status. The exit code is consulted only for command
  // executions, and only as an integer in range: 1.5 and 18446744073709551615, which is above the
  // signed 64-bit maximum, yield nothing.
  const std::vector<std::pair<std::string_view, std::optional<ToolCallStatus>>> cases = {
      {R"({"status":"declined"})", ToolCallStatus::kFailed},
      {R"({"status":"cancelled","error":{"m":1}})", ToolCallStatus::kInterrupted},
      {R"({"status":"timed_out"})", ToolCallStatus::kTimeout},
      {R"({"status":"completed","error":"x"})", ToolCallStatus::kFailed},
      {R"({"status":"completed","error":null})", ToolCallStatus::kCompleted},
      {R"({"type":"command_execution","exit_code":0})", ToolCallStatus::kCompleted},
      {R"({"type":"command_execution","exit_code":-1})", ToolCallStatus::kFailed},
      {R"({"type":"command_execution","exit_code":1.5})", std::nullopt},
      {R"({"type":"command_execution","exit_code":18446744073709551615})", std::nullopt},
      {R"({"type":"mcp_tool_call","exit_code":0})", std::nullopt},
      {R"({"status":"in_progress"})", std::nullopt},
  };
  for (const auto& [item, expected] : cases) {
    auto value = codec::parse(item);
    // ASSERT rather than EXPECT, because the next line dereferences the value and a failed parse
    // has to end the test first.
    ASSERT_TRUE(value) << item;
    EXPECT_EQ(codex_tool_status(*value), expected) << item;
  }
}

}  // namespace
}  // namespace tessary::events
