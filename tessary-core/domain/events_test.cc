/*
 * Checks the path from an agent tool's raw output to numbered tool events, and the JSON form those
 * events are stored in. Most tests are tables: an input text goes through the reader under test, a
 * helper flattens the result to one string, and that is compared with a literal. Because members,
 * nulls, merging, numbering and error wording all show up in the string, changing any of them
 * means editing the expected text. The remaining tests cover the layers under extraction:
 * whole-document detection, element visiting, single-line parsing with its memory budget, and
 * numbering the events of one value. The tests share no mutable state.
 */
#include "tessary-core/domain/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "codec/source.h"
#include "tessary-core/domain/report.h"

namespace tessary {
namespace {

using codec::Value;

// Folds both outcomes into one string so a table can hold successes and failures side by side. A
// success is written back out through `to_json`, so the expected text shows what was stored, with
// defaults filled in, and not the input's own spelling.
std::string read_event_text(std::string_view text) {
  auto event = codec::from_text(text, ActionEvent::read);
  if (!event) return "error: " + event.error().text();
  return codec::compact(event->to_json());
}

TEST(ActionEventJsonTest, WritesEveryMemberInOrderWithNullsButNoAbsentTimingSource) {
  // Only `kind` and `index` are set, the two members a reader requires. The nine others stay
  // absent, so eight appear as null and `timing_source` does not appear.
  const ActionEvent bare{.kind = "tool_result", .index = 3};
  EXPECT_EQ(codec::compact(bare.to_json()),
            R"({"kind":"tool_result","name":null,"input":null,"output":null,"index":3,)"
            R"("tool_call_id":null,"started_at":null,"finished_at":null,"duration_ms":null,)"
            R"("status":null})");

  // Sets all eleven members, with `index` at 0 to show that a zero is written as a number and not
  // taken for an absent value. The duration agrees with the two stamps (01.950 less 01.200 is 750
  // ms), but nothing here derives one from the other.
  const ActionEvent full{.kind = "tool_call",
                         .name = "Bash",
                         .input = Value::object({{"command", "ls"}}),
                         .output = "a\nb",
                         .index = 0,
                         .tool_call_id = "t1",
                         .started_at = "2024-03-10T12:00:01.200Z",
                         .finished_at = "2024-03-10T12:00:01.950Z",
                         .duration_ms = 750,
                         .status = ToolCallStatus::kCompleted,
                         .timing_source = TimingSource::kStdoutObserved};
  const std::string text = codec::compact(full.to_json());
  // In this raw string `\n` is a backslash and an `n`, the JSON escape for the real line feed held
  // in `output`. Member order matters too, as the comparison is on exact text.
  EXPECT_EQ(text, R"({"kind":"tool_call","name":"Bash","input":{"command":"ls"},"output":"a\nb",)"
                  R"("index":0,"tool_call_id":"t1","started_at":"2024-03-10T12:00:01.200Z",)"
                  R"("finished_at":"2024-03-10T12:00:01.950Z","duration_ms":750,)"
                  R"("status":"completed","timing_source":"stdout_observed"})");
  EXPECT_EQ(codec::from_text(text, ActionEvent::read), full);
  // The null members must come back as absent, and the omitted `timing_source` must read as absent
  // and not as an error. Older lines without that member depend on this.
  EXPECT_EQ(codec::from_text(codec::compact(bare.to_json()), ActionEvent::read), bare);
}

TEST(ActionEventJsonTest, ReadsObjectsAndArraysAndRefusesWhatIsNoEvent) {
  // The array row gives its values by position, so the nulls for output and both stamps must be
  // there to keep later values in place. Error columns mark where reading stopped: a missing field
  // is noticed at the closing brace (column 20 of the 20-character `{"kind":"tool_call"}`), a bad
  // value at its own last character (`-1` ends at column 30, `"done"` at 45).
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      // Unknown members are ignored; missing optionals are absent.
      {R"({"kind":"tool_call","index":2,"extra":[1,{"x":2}],"status":"interrupted"})",
       R"({"kind":"tool_call","name":null,"input":null,"output":null,"index":2,)"
       R"("tool_call_id":null,"started_at":null,"finished_at":null,"duration_ms":null,)"
       R"("status":"interrupted"})"},
      {R"(["tool_call","Read",{"path":"a"},null,1,"c1",null,null,5,"failed","provider_measured"])",
       R"({"kind":"tool_call","name":"Read","input":{"path":"a"},"output":null,"index":1,)"
       R"("tool_call_id":"c1","started_at":null,"finished_at":null,"duration_ms":5,)"
       R"("status":"failed","timing_source":"provider_measured"})"},
      {R"({"index":0})", "error: missing field `kind` at line 1 column 11"},
      {R"({"kind":"tool_call"})", "error: missing field `index` at line 1 column 20"},
      {R"({"kind":"tool_call","index":-1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"kind":"tool_call","index":0,"status":"done"})",
       "error: unknown variant `done`, expected one of `completed`, `failed`, `timeout`, "
       "`interrupted` at line 1 column 45"},
      {R"({"kind":"tool_call","index":0,"timing_source":"guessed"})",
       "error: unknown variant `guessed`, expected `provider_measured` or `stdout_observed` at "
       "line 1 column 55"},
      {R"({"kind":"tool_call","index":0,"duration_ms":"5"})",
       "error: invalid type: string \"5\", expected u64 at line 1 column 47"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_event_text(text), expected) << text;
}

// "source" then one line per event with its non-null members, or "none".
std::string shown(const std::optional<events::Extraction>& extraction) {
  // "none" means that no value was recognised. An output that was recognised but holds no tool
  // call gives its source alone, with no lines after it, so the two cases stay distinct.
  if (!extraction) return "none";
  std::string out = extraction->source;
  for (const ActionEvent& event : extraction->events) {
    codec::Node brief = codec::Node::object();
    // Named so that the node outlives the loop that walks its members.
    const codec::Node full = event.to_json();
    for (const auto& [member, value] : full.as_object()) {
      // Drops nulls only. An empty object or empty string is kept, which is how the tables can
      // tell `"input":{}` or `"name":""` from a member that was never given.
      if (!value.is_null()) brief.add(member, value);
    }
    // The line feed goes before each event, so the text never ends in one and the expected
    // literals need none at the end.
    out += '\n';
    out += codec::compact(brief);
  }
  return out;
}

// `expected` and `what` are views and must point at literals, which last for the whole run.
// `output` owns its text.
struct ExtractCase {
  std::string_view what;
  std::string output;
  OutputFormat format;
  std::string_view expected;
};

// Each row feeds one output through `extract_events`, so recognition, merging and numbering are
// checked together. The part of the source before the colon comes from the row's `format`, the
// part after it from the first recognised value.
TEST(ExtractEventsTest, ReadsEveryDialect) {
  // Merging keeps the first event's place and lets a later update replace only what it carries. In
  // the start and completion row, `ls` becomes `ls -a` and the output is added; in the
  // mixed-dialect row the completion has no command, so `ls` stays. Numbers have no gaps: four
  // opencode parts, two sharing `k`, give events 0, 1 and 2. In the cursor row `readToolCall`
  // sorts before `shellToolCall`, so the call is named `read` and the shell's output is not used;
  // `ToolCall` sorts before `toolCallId` and leaves an empty name.
  const std::vector<ExtractCase> cases = {
      {"claude call and result",
       R"({"type":"system","subtype":"init","session_id":"s"})"
       "\n"
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},)"
       R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"
       "\n"
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1",)"
       R"("content":"a.txt"}]}})",
       OutputFormat::kStreamJson,
       "stream-json:content-blocks\n"
       R"({"kind":"tool_call","name":"Bash","input":{"command":"ls"},"index":0,"tool_call_id":"t1"})"
       "\n"
       R"({"kind":"tool_result","output":"a.txt","index":1,"tool_call_id":"t1"})"},
      {"result content as text elements",
       R"({"content":[{"type":"tool_result","content":[{"type":"text","text":"one"},)"
       R"({"type":"image"},{"text":"two"}]},{"type":"tool_result","content":[{"type":"image"}]}]})",
       OutputFormat::kJson,
       "json:content-blocks\n"
       R"({"kind":"tool_result","output":"one\ntwo","index":0})"
       "\n"
       R"({"kind":"tool_result","index":1})"},
      {"a string message content does not fall back to the outer content",
       R"({"message":{"content":"x"},"content":[{"type":"tool_use","id":"t"}]})",
       OutputFormat::kJson, "none"},
      {"codex start and completion merge",
       R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})"
       "\n"
       R"({"type":"item.completed","item":{"id":"c1","type":"command_execution",)"
       R"("command":"ls -a","aggregated_output":"x\n","exit_code":0}})",
       OutputFormat::kJson,
       "json:codex-items\n"
       R"({"kind":"tool_call","name":"command_execution","input":{"command":"ls -a"},)"
       R"("output":"x\n","index":0,"tool_call_id":"c1"})"},
      {"merging follows each value's own dialect; the source keeps the first",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read"}]}})"
       "\n"
       R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls"}})"
       "\n"
       R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","aggregated_output":"x"}})",
       OutputFormat::kJson,
       "json:content-blocks\n"
       R"({"kind":"tool_call","name":"Read","index":0,"tool_call_id":"t1"})"
       "\n"
       R"({"kind":"tool_call","name":"command_execution","input":{"command":"ls"},"output":"x",)"
       R"("index":1,"tool_call_id":"c1"})"},
      {"content blocks are never merged",
       R"({"content":[{"type":"tool_use","id":"t1","name":"A"},{"type":"tool_use","id":"t1","name":"B"}]})",
       OutputFormat::kJson,
       "json:content-blocks\n"
       R"({"kind":"tool_call","name":"A","index":0,"tool_call_id":"t1"})"
       "\n"
       R"({"kind":"tool_call","name":"B","index":1,"tool_call_id":"t1"})"},
      {"codex agent messages alone are not recognised",
       R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"hi"}})",
       OutputFormat::kJson, "none"},
      {"codex item types",
       R"([{"type":"item.completed","item":{"id":"w","type":"web_search","query":"q"}},)"
       R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"a"}]}},)"
       R"({"type":"item.completed","item":{"id":"m1","type":"mcp_tool_call","tool":"fetch",)"
       R"("arguments":{"u":1},"error":{"message":"boom"},"result":{"ok":true}}},)"
       R"({"type":"item.completed","item":{"id":"m2","type":"mcp_tool_call","result":{"b":1,"a":[2]}}},)"
       R"({"type":"item.updated","item":{"id":"k","type":"collab_tool_call","prompt":"p","other":1}},)"
       R"({"type":"item.completed","item":{"id":"k2","type":"collab_tool_call","tool":7}}])",
       OutputFormat::kJson,
       "json:codex-items\n"
       R"({"kind":"tool_call","name":"web_search","input":{"query":"q"},"index":0,"tool_call_id":"w"})"
       "\n"
       R"({"kind":"tool_call","name":"file_change","input":{"changes":[{"path":"a"}]},"index":1})"
       "\n"
       R"({"kind":"tool_call","name":"fetch","input":{"u":1},"output":"boom","index":2,"tool_call_id":"m1"})"
       "\n"
       R"({"kind":"tool_call","name":"mcp_tool_call","output":"{\"a\":[2],\"b\":1}","index":3,"tool_call_id":"m2"})"
       "\n"
       R"({"kind":"tool_call","name":"collab_tool_call","input":{"prompt":"p"},"index":4,"tool_call_id":"k"})"
       "\n"
       R"({"kind":"tool_call","name":"collab_tool_call","input":{},"index":5,"tool_call_id":"k2"})"},
      {"app-server command and a non-command item",
       R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"e1","command":"pwd"}}})"
       "\n"
       R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"e1",)"
       R"("aggregatedOutput":"/w"}}})"
       "\n"
       R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"x"}}})",
       OutputFormat::kStreamJson,
       "stream-json:codex-app-server-items\n"
       R"({"kind":"tool_call","name":"command_execution","input":{"command":"pwd"},"output":"/w",)"
       R"("index":0,"tool_call_id":"e1"})"},
      {"app-server non-command item is recognised with no event",
       R"({"method":"item/completed","params":{"item":{"type":"agentMessage"}}})",
       OutputFormat::kJson, "json:codex-app-server-items"},
      {"cursor takes the member that sorts first",
       R"({"type":"tool_call","subtype":"started","call_id":"c","tool_call":{"shellToolCall":{}}})"
       "\n"
       R"({"type":"tool_call","subtype":"completed","call_id":"c","tool_call":{"shellToolCall":)"
       R"({"args":{"command":"ls"},"result":{"success":{"stdout":"out"}}},"readToolCall":{"args":{"path":"p"}}}})"
       "\n"
       R"({"type":"tool_call","subtype":"completed","call_id":5,"tool_call":{"toolCallId":"z","ToolCall":{}}})"
       "\n"
       R"({"type":"tool_call","subtype":"completed","tool_call":{"toolCallId":"z","x":{},"editToolCall":1}})",
       OutputFormat::kStreamJson,
       "stream-json:cursor-tool-calls\n"
       R"({"kind":"tool_call","name":"read","input":{"path":"p"},"index":0,"tool_call_id":"c"})"
       "\n"
       R"({"kind":"tool_call","name":"","index":1})"},
      {"opencode parts merge by call id; a numeric callID gives no id",
       R"({"type":"tool_use","part":{"type":"tool","tool":"bash","callID":"k","state":{"input":{"c":1}}}})"
       "\n"
       R"({"type":"tool_use","part":{"type":"tool","callID":"k","state":{"output":"done"}}})"
       "\n"
       R"({"type":"tool_use","part":{"type":"tool","tool":"read","callID":9,"id":"prt"}})"
       "\n"
       R"({"type":"tool_use","part":{"type":"tool","tool":"grep","id":"prt2","state":"weird"}})",
       OutputFormat::kJson,
       "json:opencode-parts\n"
       R"({"kind":"tool_call","name":"bash","input":{"c":1},"output":"done","index":0,"tool_call_id":"k"})"
       "\n"
       R"({"kind":"tool_call","name":"read","index":1})"
       "\n"
       R"({"kind":"tool_call","name":"grep","index":2,"tool_call_id":"prt2"})"},
  };
  for (const auto& c : cases) {
    // The comparison is on the flattened text, so a failure prints both event lists in full, and
    // `what` names the row.
    EXPECT_EQ(shown(events::extract_events(c.output, c.format)), c.expected) << c.what;
  }
}

TEST(ExtractEventsTest, ToleratesWhatIsNoToolOutput) {
  // One good record, reused below whole, cut short and repeated, so that only its surroundings
  // differ between rows.
  const std::string stream =
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})";
  // The damaged lines look like records up to the fault, so each must be dropped by itself without
  // ending the walk. Cutting three characters from `stream` removes its last `]}}` and leaves the
  // document open. In the array row the string element adds nothing and uses no number: the two
  // copies become events 0 and 1, and keep the same id because content blocks are not merged.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", "none"},
      {" \n\t \n", "none"},
      {"plain text\nmore text", "none"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"only text"}]}})",
       "none"},
      // Broken, truncated, invalid UTF-8 and nested lines are skipped around a good one.
      {"{\"type\":\"assist\n" + stream +
           "\n{\"content\":[{\"type\":\"tool_use\",\"name\":\"\xff\"}]}\n" + std::string(200, '[') +
           "\n" + stream.substr(0, stream.size() - 3),
       "stream-json:content-blocks\n"
       R"({"kind":"tool_call","name":"Bash","index":0,"tool_call_id":"t1"})"},
      // A JSON array is read element by element, as the same values on lines.
      {"[" + stream + ",\"x\"," + stream + "]",
       "stream-json:content-blocks\n"
       R"({"kind":"tool_call","name":"Bash","index":0,"tool_call_id":"t1"})"
       "\n"
       R"({"kind":"tool_call","name":"Bash","index":1,"tool_call_id":"t1"})"},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(shown(events::extract_events(output, OutputFormat::kStreamJson)), expected) << output;
  }
}

// The whole output is one document exactly when the codec reads it as one:
// the structure walk that finds array elements without building them must
// agree with it on strings, nesting and separators.
TEST(WholeDocumentTest, IsOneDocumentExactlyWhenTheCodecSaysSo) {
  // Brackets alone, 127 and 129 levels deep, on either side of 128. The `nested` rows further down
  // test the same range with objects inside an array.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // Wraps the number 1 in `levels` objects: two levels give `{"a":{"a":1}}`. Inside an array the
  // depth is one more, so `nested(127)` reaches 128 and `nested(128)` reaches 129.
  const auto nested = [](int levels) {
    std::string text = "1";
    for (int i = 0; i < levels; ++i) text = "{\"a\":" + text + "}";
    return text;
  };
  // No verdict is listed beside each text, since the codec supplies it. A new text can be added
  // without knowing the answer. In the last row `}}` is the format library's escape for one brace,
  // so that text has a closing brace too many.
  const std::vector<std::string> texts = {
      R"([])",
      R"( [ {"a":1} , 2, "x", [3], null ] )",
      R"([{"s":"a \"quoted\" ] } , bracket","t":"\\"}])",
      R"([{"a":1}, 2,])",
      R"([{"a":1} 2])",
      R"([{"a":1},, 2])",
      R"([{"a":1}])x",
      R"([{"a":}])",
      R"([{"a" 1}])",
      R"([{1:1}])",
      R"([{"a":1]])",
      R"([{"a":[1}]])",
      R"([1x])",
      R"([tru])",
      R"([-0.5, 0, 12, 1.0e3, -, 01])",
      R"([1.])",
      R"([01])",
      R"([1e999999])",
      "[\"tab\there\", \"ok\"]",  // a control character inside a string
      R"(["a\"b", "\ud800"])",
      R"(["unterminated])",
      R"([{"a":"\u12"}])",
      "[\"caf\xC3\"]",
      "[1,1,1,1,1,1",
      R"({"type":"result","result":"ok"})",
      R"("just text")",
      R"(3)",
      deep_ok,
      too_deep,
      fmt::format("[{}]", nested(127)),
      fmt::format("[{}]", nested(128)),
      fmt::format("[{}}}]", nested(127)),
  };
  for (const std::string& text : texts) {
    // Compares only whether each reader accepts the text, not what it read. A disagreement in
    // either direction fails.
    EXPECT_EQ(events::WholeDocument::read(text).has_value(), codec::parse(text).has_value())
        << text;
  }
}

TEST(WholeDocumentTest, AnArrayHoldsOnlyItsObjectsForVisiting) {
  // The document keeps a view of this text and parses elements from it later, so the text must
  // outlive the document; a literal does. The object holding 9 lies inside a nested array and must
  // not be visited, as only direct elements count.
  auto document = events::WholeDocument::read(R"([1, {"n":1}, "s", [{"n":9}], {"n":2}])");
  // Stops the test here if the read failed, because the loop below dereferences `document`.
  ASSERT_TRUE(document && document->is_array());
  for (events::Order order : {events::Order::kForward, events::Order::kBackward}) {
    std::vector<std::uint64_t> seen;
    // Elements are parsed one at a time as they are visited, so the number is copied out instead
    // of keeping a pointer into the element. `find` is dereferenced without a check because each
    // object in this input has an `n`.
    document->visit_elements(order, [&](const Value& element) {
      seen.push_back(element.find("n")->as_unsigned());
      // False asks for the next element; true would end the walk after the first.
      return false;
    });
    const std::vector<std::uint64_t> expected =
        order == events::Order::kForward ? std::vector<std::uint64_t>{1, 2}
                                         : std::vector<std::uint64_t>{2, 1};
    EXPECT_EQ(seen, expected);
  }
}

// Only a line that can be a record (an object) or an answer (a string) is
// built, and only when its tree stays within the budget.
TEST(ParseLineTest, BuildsOnlyWhatCanBeARecordWithinTheBudget) {
  // One GiB, far above what these short lines need, so a refusal under it comes from the line's
  // content and not from the budget.
  constexpr std::size_t kLarge = std::size_t{1} << 30;
  EXPECT_TRUE(events::parse_line(R"(  {"type":"result"} )", kLarge));
  EXPECT_TRUE(events::parse_line(R"("an answer")", kLarge));
  // The first four are valid JSON but neither object nor string. The others are an empty line, an
  // object cut short, and two documents on one line.
  for (std::string_view other : {"[1,2,3]", "42", "true", "null", "", "{\"a\":", "{} {}"}) {
    EXPECT_FALSE(events::parse_line(other, kLarge)) << other;
  }
  // Builds an object holding 2001 numbers in 4013 bytes. Four times that is a budget of 16052
  // bytes, about 8 per number, which the parsed tree must exceed for the refusal below to hold.
  std::string numbers = "{\"input\":[1";
  for (int i = 0; i < 2000; ++i) numbers += ",1";
  numbers += "]}";
  EXPECT_TRUE(events::parse_line(numbers, kLarge));
  // Each number costs a whole value in memory, many times its two bytes.
  EXPECT_FALSE(events::parse_line(numbers, 4 * numbers.size()));
  // Twice 10 bytes is only 20, so the 64 MiB floor decides. For 1 GiB the doubling decides and
  // gives 2 GiB; the `std::size_t` operand keeps that shift from overflowing an `int`.
  EXPECT_GE(events::value_budget(10), std::size_t{64} << 20);
  EXPECT_EQ(events::value_budget(std::size_t{1} << 30), std::size_t{2} << 30);
}

TEST(EventsFromValueTest, NumbersOneValueWithoutMerging) {
  auto value = codec::parse(
      R"({"content":[{"type":"tool_use","id":"a"},{"type":"tool_result","tool_use_id":"a"}]})");
  ASSERT_TRUE(value);
  // Starting at 7 shows that numbering continues from the caller's count. The call and its result
  // share the id `a` but stay two events, 7 and 8.
  const auto found = events::events_from_value(*value, 7);
  // Must stop the test on a wrong count, since the lines below index into the vector.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].index, 7u);
  EXPECT_EQ(found[1].index, 8u);
  EXPECT_EQ(found[1].kind, "tool_result");

  // A codex item that is no tool call is not recognised at all, unlike an app-server item of a
  // non-command type, which is recognised with no events.
  auto codex = codec::parse(R"({"type":"item.completed","item":{"type":"reasoning"}})");
  ASSERT_TRUE(codex);
  EXPECT_TRUE(events::events_from_value(*codex, 0).empty());
  EXPECT_FALSE(events::recognize(*codex));
}

TEST(ExtractEventsTest, CodexAppServerTranscriptHasNoToolCalls) {
  // The directory macro must expand to a string literal, as it is joined to the path by literal
  // concatenation.
  std::ifstream file(HALVORA_SOURCE_DIR
                     "/tessary-core/testdata/agent-output/codex-app-server.stdout");
  std::stringstream text;
  text << file.rdbuf();
  // A file that cannot be opened leaves the text empty, so a wrong path stops the test here
  // instead of looking like an extraction failure.
  ASSERT_FALSE(text.str().empty());
  // The source with no lines after it: the transcript's dialect was recognised, yet it yielded no
  // event.
  EXPECT_EQ(shown(events::extract_events(text.str(), OutputFormat::kJson)),
            "json:codex-app-server-items");
}

}  // namespace
}  // namespace tessary
