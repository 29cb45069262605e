#include "halvora/render.h"

#include <gtest/gtest.h>

#include "codec/source.h"

namespace halvora::render {
namespace {

codec::Value parsed(std::string_view text) {
  auto value = codec::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(codec::Value());
}

struct Case {
  std::string_view answer;
  std::string_view lines;  // without --json
  std::string_view json;   // with --json
};

class RenderTest : public ::testing::TestWithParam<Case> {};

TEST_P(RenderTest, BothForms) {
  const Case& c = GetParam();
  EXPECT_EQ(render(parsed(c.answer), false), c.lines);
  EXPECT_EQ(render(parsed(c.answer), true), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RenderTest,
    ::testing::Values(
        // Members in byte order whatever the server's order; arrays by index.
        Case{R"({"b":[1,"x"],"a":null})", "a: null\nb.0: 1\nb.1: x\n",
             "{\n  \"a\": null,\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}\n"},
        Case{R"({"e":[],"o":{}})", "e: []\no: {}\n", "{\n  \"e\": [],\n  \"o\": {}\n}\n"},
        Case{"{}", ": {}\n", "{}\n"},
        Case{R"("just text")", ": just text\n", "\"just text\"\n"},
        Case{"7", ": 7\n", "7\n"},
        Case{"[]", ": []\n", "[]\n"},
        // A line break inside a string is escaped: each leaf is one line,
        // and nothing in a value reads as a line of its own.
        Case{R"({"note":"one\ntwo"})", R"(note: one\ntwo)" "\n", "{\n  \"note\": \"one\\ntwo\"\n}\n"},
        // Controls (C0, DEL, C1), separators and direction overrides and
        // isolates reach no terminal as they are: escaped for people, JSON
        // escapes in JSON, in values and in names alike.
        Case{R"({"t":"\u001b[2J\u0007\r\u0000\b\u007f\u0080\u009b\u2028\u2029\u202a\u202e\u2066\u2069\u00e9"})",
             R"(t: \u{1b}[2J\u{7}\r\0\u{8}\u{7f}\u{80}\u{9b}\u{2028}\u{2029}\u{202a}\u{202e}\u{2066}\u{2069}é)" "\n",
             "{\n  \"t\": "
             R"("\u001b[2J\u0007\r\u0000\b\u007f\u0080\u009b\u2028\u2029\u202a\u202e\u2066\u2069é")"
             "\n}\n"},
        Case{R"({"a\u001bb":{"c\u202e":1}})", R"(a\u{1b}b.c\u{202e}: 1)" "\n",
             "{\n  " R"("a\u001bb": {)" "\n    " R"("c\u202e": 1)" "\n  }\n}\n"},
        // A float keeps its fraction in both forms; an integer stays whole.
        Case{R"({"f":100.0,"i":100})", "f: 100.0\ni: 100\n", "{\n  \"f\": 100.0,\n  \"i\": 100\n}\n"},
        // A member name with a dot reads like a deeper path, as it is.
        Case{R"({"a.b":true,"c":{"d":false}})", "a.b: true\nc.d: false\n",
             "{\n  \"a.b\": true,\n  \"c\": {\n    \"d\": false\n  }\n}\n"},
        // Characters outside ASCII are written as themselves.
        Case{R"({"name":"Grün"})", "name: Grün\n", "{\n  \"name\": \"Grün\"\n}\n"}));

// `turns` for people: a line for each record, whatever its outcome says of
// its end, what it spent and why it ended; the totals after the turns.
TEST(TurnsTest, ALineForEachTurnThenTheTotals) {
  const codec::Value answer = parsed(R"({
    "total": {"turns": 3, "input_tokens": 1000, "output_tokens": 200, "tokens": 1200, "cost_usd": 0.0853},
    "turns": [
      {"print_id": "p1", "trigger": "look", "trigger_event_id": "e4", "tool": "claude-code",
       "started_at": "2026-03-01T12:05:00Z", "outcome": "running"},
      {"print_id": "p1", "trigger": "alert", "trigger_event_id": "e3", "tool": "claude-code",
       "model": "sonnet", "started_at": "2026-03-01T12:01:32Z", "ended_at": "2026-03-01T12:02:10Z",
       "duration_s": 38, "outcome": "answered", "past_the_bound": true,
       "usage": {"input_tokens": 1000, "output_tokens": 200, "cost_usd": 0.0853}},
      {"print_id": "p1", "trigger": "look", "trigger_event_id": "e2", "tool": "claude-code",
       "started_at": "2026-03-01T11:00:00Z", "outcome": "interrupted",
       "cause": "the server ended during this turn"},
      {"print_id": "p2", "trigger": "look", "tool": "codex", "started_at": "2026-03-01T10:00:00Z",
       "ended_at": "2026-03-01T10:00:04Z", "duration_s": 4, "outcome": "failed",
       "cause": "Invalid API key", "usage": {"cost_usd": 0.0}},
      {"print_id": "p2", "event_id": "e0", "recorded_at": "2026-03-01T09:00:00Z",
       "unreadable": "a turn's record this server cannot read: no `tool`"}
    ],
    "last_24_hours": {"turns": 57, "cost_usd": 0.7011},
    "bound": {"max_cost_usd_per_day": 5.0, "alerts_past_the_bound": true},
    "next_until": "2026-03-01T08:59:59.999999999Z"
  })");
  EXPECT_EQ(turns(answer),
            "turns.0: running since 2026-03-01T12:05:00Z | print p1 | look | running | claude-code | "
            "under way | tokens not reported | cost not reported\n"
            "turns.1: 2026-03-01T12:02:10Z | print p1 | alert | answered | claude-code sonnet | 38 s | "
            "1200 tokens (1000 in, 200 out) | US$0.0853 | past the spending bound\n"
            "turns.2: end unknown (started 2026-03-01T11:00:00Z) | print p1 | look | interrupted | "
            "claude-code | duration unknown | tokens not reported | cost not reported | cause: the "
            "server ended during this turn\n"
            "turns.3: 2026-03-01T10:00:04Z | print p2 | look | failed | codex | 4 s | tokens not "
            "reported | US$0.00 | cause: Invalid API key\n"
            "turns.4: 2026-03-01T09:00:00Z | print p2 | a turn's record this server cannot read: no "
            "`tool`\n"
            "total.cost_usd: 0.0853\n"
            "total.input_tokens: 1000\n"
            "total.output_tokens: 200\n"
            "total.tokens: 1200\n"
            "total.turns: 3\n"
            "last_24_hours.cost_usd: 0.7011\n"
            "last_24_hours.turns: 57\n"
            "bound.alerts_past_the_bound: true\n"
            "bound.max_cost_usd_per_day: 5.0\n"
            "more: older turns follow; run this command again with `--until "
            "2026-03-01T08:59:59.999999999Z` for them\n");
  EXPECT_EQ(turns(parsed(R"({"turns": [], "total": {"turns": 0}})")), "turns: []\ntotal.turns: 0\n");
}

// What the agent did reads in the server's words of it where it has them,
// once; an event without them is shown as recorded.
TEST(HistoryTest, AnAssessmentsDidReadsInTheServersWords) {
  const codec::Value answer = parsed(R"({"events":[
      {"kind":"agent_assessment","payload":{"assessment":{"did":"`halvora pause`, which exited 5","why":"w"}},
       "words":{"did":"The agent found the print was already paused","ended":{"pause":{"was":"found_paused"}}}},
      {"kind":"agent_assessment","payload":{"assessment":{"did":"looked\nhard"}}}],"next":"e1"})");
  EXPECT_EQ(history(answer),
            "events.0.kind: agent_assessment\n"
            "events.0.payload.assessment.did: The agent found the print was already paused\n"
            "events.0.payload.assessment.why: w\n"
            "events.1.kind: agent_assessment\n"
            "events.1.payload.assessment.did: looked\\nhard\n"
            "next: e1\n");
}

}  // namespace
}  // namespace halvora::render
