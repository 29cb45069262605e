/*
 * Checks which answer is found in captured tool output and which source label it gets. The first
 * test feeds small written outputs in each format, the second feeds recorded output from files,
 * and the third calls json_text directly. Results are compared as one "source: text" string, so a
 * right text found by the wrong search still fails.
 */
#include "tessary-core/domain/normalize.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessary::normalize {
namespace {

// The directory is fixed at build time. A file that cannot be opened gives an empty string, not an
// error, so the caller has to check for that.
std::string fixture(std::string_view name) {
  std::ifstream file(std::string(HALVORA_SOURCE_DIR "/tessary-core/testdata/agent-output/") +
                     std::string(name));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// "source: text", or "none".
std::string shown(const std::optional<Extracted>& found) {
  if (!found) return "none";
  return found->source + ": " + found->text;
}

// The output is an owned string because some cases join theirs from pieces at run time; the other
// texts are literals and can be views.
struct Case {
  std::string_view what;
  std::string output;
  OutputFormat format;
  std::string_view expected;
};

TEST(ExtractTest, FindsTheAnswerInEachFormat) {
  // Two agent messages with a command between them, used both as one array and as lines. Expecting
  // "second" shows that the last message wins over the first.
  const std::string first =
      R"({"type":"item.completed","item":{"id":"1","type":"agent_message","text":"first"}})";
  const std::string command =
      R"({"type":"item.completed","item":{"id":"2","type":"command_execution"}})";
  const std::string second =
      R"({"type":"item.completed","item":{"id":"3","type":"agent_message","text":"second"}})";
  // Many cases offer two candidates to pin down which one wins. In "stream result wins over later
  // text" the last line has a "text" member, but the result search runs over all lines first. In
  // "a result keeps its spaces" the expected string has three spaces after the label: one from
  // shown and two from the answer. In "a string message content does not fall back" the nested
  // content is a string, so the outer block list is not tried and the outcome is "none".
  const std::vector<Case> cases = {
      {"blank text", " \n\t", OutputFormat::kText, "none"},
      {"text is trimmed", "  done\n", OutputFormat::kText, "raw: done"},
      {"text keeps inner lines", "\u00a0a\n\nb\u2003", OutputFormat::kText, "raw: a\n\nb"},
      {"a result keeps its spaces", R"({"result":"  ok  "})", OutputFormat::kJson,
       "json:result:   ok  "},
      {"a blank result gives way", R"({"result":" ","text":"b"})", OutputFormat::kJson,
       "json:text: b"},
      {"a result that is no string gives way", R"({"result":42,"response":"r"})",
       OutputFormat::kJson, "json:response: r"},
      {"a string document", R"("hello")", OutputFormat::kJson, "json:string: hello"},
      {"codex items in an array", "[" + first + "," + command + "," + second + "]",
       OutputFormat::kJson, "json:codex-agent-message: second"},
      {"codex items on lines",
       "Reading additional input from stdin...\n" + first + "\n" + command + "\n" + second,
       OutputFormat::kJson, "json:codex-agent-message: second"},
      {"opencode text parts",
       R"({"type":"text","part":{"type":"text","text":"a"}})"
       "\n"
       R"({"type":"tool_use","part":{"type":"tool","tool":"bash"}})"
       "\n"
       R"({"type":"text","part":{"type":"text","text":"  "}})"
       "\n"
       R"({"type":"text","part":{"type":"text","text":"b"}})",
       OutputFormat::kJson, "json:opencode-parts: a\nb"},
      {"records in an array carry a result",
       R"([{"type":"system","session_id":"s"},{"type":"assistant","message":{"content":)"
       R"([{"type":"text","text":"Hi"}]}},{"type":"result","result":"Hello"}])",
       OutputFormat::kJson, "json:result: Hello"},
      {"records in an array without a result",
       R"([{"type":"assistant","message":{"content":[{"type":"text","text":"Hi"}]}}])",
       OutputFormat::kJson, "content-blocks:text: Hi"},
      {"stream result wins over later text",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"t"}]}})"
       "\n"
       R"({"type":"result","result":"x"})"
       "\n"
       R"({"text":"y"})",
       OutputFormat::kStreamJson, "stream-json:result: x"},
      {"content blocks win over the last answer",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"p"},)"
       R"({"type":"tool_use","id":"t"},{"type":"text","text":"q"}]}})"
       "\n"
       R"({"output":"o"})",
       OutputFormat::kStreamJson, "content-blocks:text: p\nq"},
      {"the last answer",
       R"({"message":{"content":"ignored"}})"
       "\n"
       R"({"output":"o"})"
       "\nprogress 50%\n",
       OutputFormat::kStreamJson, "stream-json:output: o"},
      {"a string message content does not fall back",
       R"({"message":{"content":"s"},"content":[{"type":"text","text":"outer"}]})",
       OutputFormat::kStreamJson, "none"},
      {"a truncated stream gives the last message's text",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"}]}})"
       "\n"
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"two"}]}})"
       "\n"
       R"({"type":"result","res)",
       OutputFormat::kStreamJson, "content-blocks:text: two"},
      {"nothing but noise", "warning: slow\n\xff\xfe\n{]", OutputFormat::kStreamJson, "none"},
  };
  // The case's description is printed on failure, as the outputs themselves are long.
  for (const auto& c : cases) EXPECT_EQ(shown(extract(c.output, c.format)), c.expected) << c.what;
}

TEST(ExtractTest, RealOutputOfTheTools) {
  // The same message is expected under a different source label for each of the three formats of
  // one tool. The remaining recordings make sure that error records are not taken for an answer.
  const std::vector<std::tuple<std::string_view, OutputFormat, std::string_view>> cases = {
      {"claude-json.stdout", OutputFormat::kJson,
       "json:result: Not logged in \u00b7 Please run /login"},
      {"claude-stream-json.stdout", OutputFormat::kStreamJson,
       "stream-json:result: Not logged in \u00b7 Please run /login"},
      {"claude-text.stdout", OutputFormat::kText, "raw: Not logged in \u00b7 Please run /login"},
      // Error records only: no answer.
      {"qwen-json.stdout", OutputFormat::kJson, "none"},
      {"qwen-stream-json.stdout", OutputFormat::kStreamJson, "none"},
      {"opencode-run-json.stdout", OutputFormat::kJson, "none"},
      {"codex-exec-json.stdout", OutputFormat::kJson, "none"},
  };
  for (const auto& [name, format, expected] : cases) {
    const std::string output = fixture(name);
    // Without this check, a missing recording would read as empty text and pass the cases that
    // expect "none".
    ASSERT_FALSE(output.empty()) << name;
    EXPECT_EQ(shown(extract(output, format)), expected) << name;
  }
}

TEST(JsonTextTest, AnswerStringOfOneValue) {
  // The third case shows that precedence does not follow the text: "content" comes first but is an
  // array, and "output" beats "response" although it is written later. An object under "message"
  // is not searched for text inside it.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {R"("x")", "string: x"},
      {R"(" ")", "none"},
      {R"({"content":[1],"response":"r","output":"o"})", "output: o"},
      {R"({"message":{"text":"deep"}})", "none"},
      {R"(["a"])", "none"},
      {"null", "none"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = codec::parse(text);
    // Stops on text that does not parse, since the value is dereferenced next.
    ASSERT_TRUE(value) << text;
    auto answer = json_text(*value);
    EXPECT_EQ(answer ? std::string(answer->second) + ": " + answer->first : "none", expected)
        << text;
  }
}

}  // namespace
}  // namespace tessary::normalize
