/*
 * Checks the command line parser from the outside: words go into `parse::parse`, and the resulting
 * call is compared as text. Most tests are tables run through `expect_calls`, which uses
 * `describe` to flatten a call into one line; for an operation that line includes the request
 * target and body, so those two methods are tested along with the parsing. `describe` leaves out a
 * refusal's help text, which has a test of its own. Two further tests build an `OperationCall` by
 * hand and run the example found in the usage text.
 */
#include "halvora/parse.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <utility>

#include "halvora/surface.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

// One line that tells calls apart; a refusal shows its reason alone, once the
// usage text after it has been checked.
std::string describe(const Call& call) {
  // One overload for each alternative of `Call`: `std::visit` does not compile if one is missing,
  // so a new kind of call has to be given its line here.
  struct Say {
    std::string operator()(const call::Usage&) const { return "usage"; }
    std::string operator()(const call::Help& c) const { return "help " + c.name; }
    std::string operator()(const call::Version&) const { return "version"; }
    std::string operator()(const call::Server& c) const { return "server " + c.config; }
    std::string operator()(const call::SignIn& c) const { return "sign-in " + c.config; }
    std::string operator()(const call::CredentialIssue& c) const {
      return fmt::format("issue replace={} json={}", c.replace, c.json);
    }
    std::string operator()(const call::CredentialVerifier& c) const { return fmt::format("verifier json={}", c.json); }
    std::string operator()(const call::Operation& c) const {
      // The pieces after the target appear only when they are present, each with its own leading
      // space, so a plain `GET` line ends at the target. The operation pointer is followed without
      // a test, so the command must have one.
      return fmt::format("{} {}{}{}{}", c.call.command.operation->method, c.call.target(),
                         c.call.body() ? fmt::format(" {}", *c.call.body()) : "",
                         c.call.json ? " json" : "",
                         c.call.config ? " config=" + *c.call.config : "");
    }
    // The reason alone; what follows it is the next test's.
    std::string operator()(const call::Refused& c) const {
      // An empty help text changes the whole line, so each refusal in the tables also proves that
      // some pointer to help follows the reason.
      if (c.help.empty()) return "refused without a pointer to help: " + c.text;
      return "refused: " + c.text;
    }
  };
  return std::visit(Say{}, call);
}

// The words as the shell would pass them, without the program's name, and the line `describe`
// should give for them.
struct Case {
  std::vector<std::string> words;
  std::string call;
};

// A failed case does not stop the ones after it, and the words joined with bars show which case it
// was.
void expect_calls(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(describe(parse::parse(c.words)), c.call) << fmt::format("{}", fmt::join(c.words, " | "));
  }
}

// A word such as `--version` or `-h` wins over anything to its right, which is why `--nonsense`
// goes unnoticed. The row with an empty `--config` shows that the default path stands in only for
// an absent option. `--json` may be repeated, and `server` accepts it without keeping it.
TEST(ParseTest, LocalCommandsAndWholeLineOptions) {
  expect_calls({
      {{}, "usage"},
      {{"-h"}, "usage"},
      {{"help"}, "usage"},
      {{"help", "whatever"}, "refused: `whatever` is not a command of this program."},
      {{"--help"}, "usage"},
      {{"--version"}, "version"},
      {{"status", "--version", "--nonsense"}, "version"},
      {{"help", "status"}, "help status"},
      {{"status", "--help"}, "help status"},
      {{"status", "-h"}, "help status"},
      {{"status", "--json", "--help"}, "help status"},
      {{"help", "credential"}, "help credential"},
      {{"help", "credential", "issue"}, "help credential issue"},
      {{"credential", "--help"}, "help credential"},
      {{"credential", "verifier", "--help"}, "help credential verifier"},
      {{"sign-in", "--help"}, "help sign-in"},
      {{"server", "--help"}, "help server"},
      {{"help", "turns"}, "help turns"},
      {{"server", "--config", "/srv/h.toml", "--json"}, "server /srv/h.toml"},
      {{"sign-in"}, "sign-in /etc/halvora/config.toml"},
      {{"sign-in", "--config", ""}, "sign-in "},
      {{"credential", "issue"}, "issue replace=false json=false"},
      {{"credential", "issue", "--json", "--replace", "--json"}, "issue replace=true json=true"},
      {{"credential", "verifier", "--json"}, "verifier json=true"},
  });
}

// Many rows leave out required options on purpose: a bad value is refused while the words are
// being read, before the check for missing fields. So `history --limit 5a` complains about the
// limit and not about the print id, and only lines with nothing else wrong, such as `status
// --json`, reach the complaint about a missing option.
TEST(ParseTest, EveryRefusal) {
  tessary::TempDir dir;
  // Nothing is created at this path. One row uses it to get the error for an unreadable file; in
  // another it comes second, after `--manifest`, and the complaint is about the repetition, which
  // shows that the file was not opened first.
  const std::string missing = (dir.root() / "missing.json").string();
  // The number rows sit on the edges: 9223372036854775808 is one more than a signed 64-bit integer
  // holds, and durations of 0 and 86401 lie just outside the range from 1 to 86400. `+-5` is tried
  // for both number kinds because each has its own reader.
  expect_calls({
      {{"credential"}, "refused: `credential` takes `issue` or `verifier` after it."},
      {{"credential", "list"}, "refused: `credential list` is not a command of this program."},
      {{"--json", "prints"}, "refused: `--json` is not a command of this program."},
      {{""}, "refused: `` is not a command of this program."},
      {{"start_print"}, "refused: `start_print` is not a command of this program."},
      {{"prints", "--config"}, "refused: `--config` takes the path of a file."},
      {{"prints", "--config", "a", "--config", "b"},
       "refused: `--config` was given twice, and this program reads one configuration file."},
      {{"credential", "issue", "--replace", "--replace"}, "refused: `--replace` was given twice."},
      {{"sign-in", "--replace"}, "refused: `--replace` is not an option of `sign-in`."},
      {{"status", "p1"}, "refused: `p1` is not an option of `status`."},
      {{"status", "--print-id"}, "refused: `--print-id` takes a value."},
      {{"status", "--print-id", "a", "--print-id", "b"},
       "refused: `print_id` was given twice, as `--print-id` and as `--print-id`."},
      {{"manifest-set", "--manifest", "{}", "--manifest-file", missing},
       "refused: `manifest` was given twice, as `--manifest` and as `--manifest-file`."},
      {{"manifest-set", "--manifest-file", missing},
       "refused: `manifest` names the file " + missing + ", which could not be read: No such file or directory"},
      {{"set-feedrate-factor", "--factor", "fast"}, "refused: `factor` takes a number, and `fast` is not one"},
      {{"history", "--limit", "5a"}, "refused: `limit` takes a whole number, and `5a` is not one"},
      {{"history", "--limit", "+-5"}, "refused: `limit` takes a whole number, and `+-5` is not one"},
      {{"set-feedrate-factor", "--factor", "+-5"}, "refused: `factor` takes a number, and `+-5` is not one"},
      {{"history", "--limit", "9223372036854775808"},
       "refused: `limit` takes a whole number, and `9223372036854775808` is not one"},
      {{"spools", "--include-retired", "TRUE"},
       "refused: `include_retired` takes true or false, and `TRUE` is not one"},
      {{"pause", "--reason", "  "}, "refused: every change carries a reason, given with `--reason`, and an empty one is none"},
      {{"status", "--print-id", "a/b"}, "refused: `print_id` is `a/b`, which is not an identifier this system mints"},
      {{"status", "--print-id", ""}, "refused: `print_id` is ``, which is not an identifier this system mints"},
      {{"set-fan-percent", "--duration-s", "0"},
       "refused: a bounded change stands for between 1 and 86400 seconds, and `0` is outside that"},
      {{"set-fan-percent", "--duration-s", "86401"},
       "refused: a bounded change stands for between 1 and 86400 seconds, and `86401` is outside that"},
      {{"server"}, "refused: `server` needs the one configuration file it runs under, named with `--config`."},
      {{"credential", "issue", "--config", "x"},
       "refused: `credential issue` takes no `--config`: it reads no configuration, and `credential issue` writes "
       "only your own, under your configuration home."},
      {{"credential", "verifier", "--config", "x"},
       "refused: `credential verifier` takes no `--config`: it reads no configuration, and `credential issue` "
       "writes only your own, under your configuration home."},
      {{"status", "--json"}, "refused: `status` needs `--print-id`, and this invocation carries none."},
      {{"pause", "--actor", "bob"},
       "refused: `--actor` is `bob`, which is no actor: an actor is `operator`, or the agent's own as the turn's "
       "prompt gives it, in JSON: {\"agent\":{\"session_name\":\"<the session's name>\"}}"},
      {{"pause", "--actor", R"({"agent":"s-1"})"},
       "refused: `--actor` is `{\"agent\":\"s-1\"}`, which is no actor: an actor is `operator`, or the agent's "
       "own as the turn's prompt gives it, in JSON: {\"agent\":{\"session_name\":\"<the session's name>\"}}"},
      // The first refusal ends parsing: later words are not looked at.
      {{"status", "--bogus", "--help"}, "refused: `--bogus` is not an option of `status`."},
  });
}

// After the reason, the one command's usage line and where its help is, or,
// with no command to go by, where the list of commands is: never the whole
// usage, which would push the reason off the screen.
TEST(ParseTest, ARefusalPointsToTheHelpItNeeds) {
  // Three situations with different endings: a missing option found after the last word, a
  // repeated flag found on the way, and an unknown name, where there is no command whose usage
  // could be shown.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"status"},
       "`status` needs `--print-id`, and this invocation carries none.\n\nUsage:\n"
       "  halvora status --print-id <value>\n\n`halvora status --help` says what each option takes."},
      {{"credential", "issue", "--replace", "--replace"},
       "`--replace` was given twice.\n\nUsage:\n  halvora credential issue [--replace]\n\n"
       "`halvora credential issue --help` says what each option takes."},
      {{"frobnicate"},
       "`frobnicate` is not a command of this program.\n\n`halvora --help` lists the commands and what "
       "they take."},
  };
  for (const auto& [words, text] : cases) {
    // The first word alone labels a failure, so it should stay different from row to row.
    SCOPED_TRACE(words[0]);
    const Call call = parse::parse(words);
    // `std::get` throws on any other alternative, so the kind of call is asserted first.
    ASSERT_TRUE(std::holds_alternative<call::Refused>(call));
    const auto& refused = std::get<call::Refused>(call);
    // `Refused` keeps the two parts without the empty line between them, so it is put back here to
    // compare the whole message.
    EXPECT_EQ(refused.text + "\n\n" + refused.help, text);
  }
}

// Each row gives the complete request, so a change in field order, escaping or number format shows
// up here. The options are often typed in another order than the one expected, since the query
// follows the command's fields and the body the byte order of its names: `--limit` comes before
// `--kinds` on the line and after it in the query.
TEST(ParseTest, RequestsFromTheCommandLine) {
  tessary::TempDir dir;
  // The blank in front and the newline behind are there on purpose: the expected body holds the
  // document without them.
  const auto manifest = dir.file("manifest.json", " {\"max_tool_c\": 230}\n");
  // Some values worth following: `+01:00` needs its plus written as `%2B`, while the colons stay.
  // `-2.5e1` arrives as -25.0, and a factor of 100 as 100.0, but the integers `+7` and ` 7 ` both
  // arrive as 7. `NaN` becomes null and still counts as given. The durations 1 and 86400 are the
  // two ends of the allowed range, and 9223372036854775807 is the largest integer taken.
  expect_calls({
      {{"prints"}, "GET /v1/prints"},
      {{"status", "--json", "--print-id", "p-1.x_~"}, "GET /v1/prints/p-1.x_~/status json"},
      {{"status", "--print-id", "p1", "--json", "--config", "c.toml"}, "GET /v1/prints/p1/status json config=c.toml"},
      // A value is taken whatever it looks like.
      {{"status", "--print-id", "--help"}, "GET /v1/prints/--help/status"},
      // Field order decides the query; a repeated field keeps its own order.
      {{"printer-history", "--limit", "5", "--kinds", "b kind", "--kinds", "a"},
       "GET /v1/history?kinds=b%20kind&kinds=a&limit=5"},
      {{"printer-history", "--since", "2026-01-01T00:00:00+01:00", "--spool-id", "gr\xC3\xBCn#&=?%"},
       "GET /v1/history?since=2026-01-01T00:00:00%2B01:00&spool_id=gr%C3%BCn%23%26%3D%3F%25"},
      {{"printer-history", "--before", "/:@,;$!'()*[]-._~"}, "GET /v1/history?before=/:@,;$!'()*[]-._~"},
      {{"spools"}, "GET /v1/spools"},
      {{"spools", "--include-retired", " false "}, "GET /v1/spools?include_retired=false"},
      {{"history", "--print-id", "p1", "--limit", " 7 "}, "GET /v1/prints/p1/history?limit=7"},
      {{"history", "--print-id", "p1", "--limit", "+7"}, "GET /v1/prints/p1/history?limit=7"},
      {{"history", "--print-id", "p1", "--limit", "9223372036854775807"},
       "GET /v1/prints/p1/history?limit=9223372036854775807"},
      // Body members in byte order; the print id travels in the path only.
      {{"pause", "--reason", "nozzle clog ", "--actor", "operator", "--print-id", "p1"},
       R"(POST /v1/prints/p1/actions/pause {"actor":"operator","reason":"nozzle clog "})"},
      {{"pause", "--print-id", "p1", "--actor", R"({"agent":{"session_name":"s1"}})", "--reason", "--json"},
       R"(POST /v1/prints/p1/actions/pause {"actor":{"agent":{"session_name":"s1"}},"reason":"--json"})"},
      // Numbers travel as floats, and what is not finite as null.
      {{"set-feedrate-factor", "--print-id", "p1", "--actor", "operator", "--reason", "r", "--factor", "100"},
       R"(POST /v1/prints/p1/actions/set_feedrate_factor {"actor":"operator","factor":100.0,"reason":"r"})"},
      {{"set-feedrate-factor", "--print-id", "p1", "--actor", "operator", "--reason", "r", "--factor", "NaN",
        "--duration-s", "86400"},
       R"(POST /v1/prints/p1/actions/set_feedrate_factor {"actor":"operator","duration_s":86400,"factor":null,"reason":"r"})"},
      {{"set-fan-percent", "--print-id", "p1", "--actor", "operator", "--reason", "r", "--percent", "-2.5e1",
        "--duration-s", "1"},
       R"(POST /v1/prints/p1/actions/set_fan_percent {"actor":"operator","duration_s":1,"percent":-25.0,"reason":"r"})"},
      {{"manifest-set", "--print-id", "p1", "--reason", "r", "--manifest-file", manifest.string()},
       R"(PUT /v1/prints/p1/manifest {"manifest":{"max_tool_c":230},"reason":"r"})"},
      // A document option that is not JSON is sent as its trimmed text.
      {{"manifest-set", "--print-id", "p1", "--reason", "r", "--manifest", " not json "},
       R"(PUT /v1/prints/p1/manifest {"manifest":"not json","reason":"r"})"},
      {{"register-spool", "--actor", "operator", "--initial-g", "1000", "--material", "PLA", "--name", "red",
        "--reason", "new"},
       R"(POST /v1/spools/actions/register_spool {"actor":"operator","initial_g":1000.0,"material":"PLA","name":"red","reason":"new"})"},
      {{"load-spool", "--spool-id", "s1", "--actor", "operator", "--reason", "r", "--tool", "0"},
       R"(POST /v1/spools/s1/actions/load_spool {"actor":"operator","reason":"r","tool":0})"},
  });
}

// The parser would refuse this command without its required options, so the call is built by hand.
// The print id is among the values but belongs to the path, so the body has to come out as an
// empty object, not as no body and not with the id in it.
TEST(ParseTest, BodyOfARowWithoutValuesIsAnEmptyObject) {
  auto command = surface::command("pause");
  ASSERT_TRUE(command.has_value());
  const OperationCall call{*command, std::nullopt, {{"print_id", codec::Value("p1")}}, false};
  EXPECT_EQ(call.body(), "{}");
}

// The start-print example of the usage text is a command line this program takes.
TEST(ParseTest, TheUsageTextsStartPrintExampleIsTaken) {
  // The example is taken from the real usage text, so editing it there into something the parser
  // refuses fails this test.
  const std::string text = surface::usage();
  const std::size_t at = text.find("  halvora start-print --print-id 0");
  ASSERT_NE(at, std::string::npos);
  // Everything from the example to the end of the usage text is kept, so whatever is added after
  // it would be split into words as well.
  std::string example = text.substr(at);
  // The shell's line continuations and its single quotes, undone.
  for (std::size_t cut; (cut = example.find(" \\\n")) != std::string::npos;) example.replace(cut, 3, " ");
  // This joins the lines still broken inside the example: a newline and four spaces vanish, five
  // characters in all, with nothing put in their place. It has to run after the loop above, which
  // needs the newline to recognise a backslash continuation.
  for (std::size_t cut; (cut = example.find("\n    ")) != std::string::npos;) example.replace(cut, 5, "");
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (const char c : example) {
    if (c == '\'') {
      // The quote itself is dropped, and blanks up to the next one belong to the word, so a quoted
      // JSON document stays a single word.
      quoted = !quoted;
    } else if ((c == ' ' || c == '\n') && !quoted) {
      // Runs of blanks, such as the indent left behind by a continuation, give no empty words. A
      // word is stored only when an unquoted blank or newline ends it, and the exchange clears it
      // for the next one.
      if (!word.empty()) words.push_back(std::exchange(word, ""));
    } else {
      word += c;
    }
  }
  // Both the access to the first word and the range that starts after it rely on this.
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], "halvora");
  // `parse` expects the words without the program's name.
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const Call call = parse::parse(args);
  const auto* operation = std::get_if<call::Operation>(&call);
  // The message is evaluated only on failure, where it shows the reason the example was refused.
  ASSERT_NE(operation, nullptr) << std::get<call::Refused>(call).text;
  EXPECT_EQ(operation->call.command.name, "start-print");
  // `at` throws if the example no longer gives a manifest.
  const codec::Value& manifest = operation->call.values.at("manifest");
  // Text that is not JSON would have been stored as a string without a refusal, so this is what
  // proves that the quotes and line breaks were undone correctly.
  ASSERT_TRUE(manifest.is_object());
  // The count belongs to the example in the usage text and has to change along with it.
  EXPECT_EQ(manifest.as_object().size(), 6u);
}

}  // namespace
}  // namespace halvora
