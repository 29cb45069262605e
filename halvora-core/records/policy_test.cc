/*
 * Pins down the text forms of the policy records and the exact words of their refusals.
 * Configuration text goes through read_safety into an envelope, and check_envelope then judges the
 * values, on envelopes that were read or built in place. Decisions run in a circle: to_json writes
 * them, compact makes the text, and from_text must give back an equal decision. The larger tests
 * are tables of inputs with the full text expected, so a changed word, member order or number
 * format fails them. The tests share only constants and small builders, so they may run in any
 * order.
 */
#include "halvora-core/records/policy.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/toml.h"
#include "halvora-core/records/action.h"

namespace halvora {
namespace {

// Reads the `safety` table of a configuration text.
codec::Read<SafetyEnvelope> read_safety(std::string_view text) {
  // A text that is not TOML at all comes back as the same kind of error as a failed read, so
  // callers have one result to test.
  auto document = codec::TomlDocument::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // The pointer from get is dereferenced untested, and toml++ returns null for a missing key, so
  // every text passed in must define `safety`, if only as a wrong type.
  return codec::from_toml(*document, *document->root().get("safety"), &SafetyEnvelope::read);
}

// The tool key is quoted because a bare TOML key may not hold a colon. The whole-number limits
// must read as doubles beside 260.5, and the repeated `pause` and the empty operator list are
// there to show that neither is tidied away.
constexpr std::string_view kConfig = R"(
[safety]
agent_min_interval_s = 30

[safety.allowed]
feedrate = { min = 50, max = 150 }
"tool_target:0" = { min = 180, max = 260.5 }

[safety.actions]
system = ["set_feedrate_factor", "resume"]
agent = ["pause", "pause", "set_feedrate_factor"]
operator = []
)";

TEST(SafetyEnvelopeTest, ReadsTheSafetyTable) {
  auto envelope = read_safety(kConfig);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  // The maps compare by key, so the order of the tables in the text does not matter, but each list
  // compares element by element. Both kPause entries must survive, kResume must stay after
  // kSetFeedrateFactor, and kOperator must be present with an empty list, which is not equal to
  // having no entry.
  const SafetyEnvelope expected{
      {{Adjustable::feedrate(), {50, 150}}, {Adjustable::tool_target(0), {180, 260.5}}},
      {{ActorClass::kAgent,
        {ActionKind::kPause, ActionKind::kPause, ActionKind::kSetFeedrateFactor}},
       {ActorClass::kOperator, {}},
       {ActorClass::kSystem, {ActionKind::kSetFeedrateFactor, ActionKind::kResume}}},
      30,
  };
  EXPECT_EQ(*envelope, expected);
  EXPECT_TRUE(check_envelope(*envelope).has_value());

  // The same envelope shape written as inline tables, with the range as a two-element array,
  // minimum first. An empty `actions` table reads as an empty map, so a configuration may give no
  // permissions to anyone.
  auto bare = read_safety(
      "safety = { allowed = { fan = [0, 100] }, actions = {}, "
      "agent_min_interval_s = 0 }");
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_TRUE(bare->actions.empty());
}

// A toml++ table is walked in sorted key order, not in the order written, and the first fault met
// is the one reported. `Allowed` is refused before anything else because capitals sort before
// small letters.
TEST(SafetyEnvelopeTest, RefusalsInKeyOrder) {
  const std::string kMembers = "expected one of `allowed`, `actions`, `agent_min_interval_s`";
  // Missing members are reported only after the keys present have been read: `agent_min_interval_s
  // = 30.0` alone gives the type error, although `allowed` and `actions` are absent too. With
  // nothing present, the first member in declaration order, `allowed`, is named.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[safety.allowed]\nfan = [0, 100]\n[safety.actions]\n",
       "missing field `agent_min_interval_s`"},
      {"[safety]\n", "missing field `allowed`"},
      {"[safety]\nAllowed = {}\nactions = {}\nagent_min_interval_s = 0\n",
       "unknown field `Allowed`, " + kMembers},
      // `zone` sorts after the members, so a fault inside `allowed` comes first.
      {"[safety]\nzone = 1\nagent_min_interval_s = 0\nactions = {}\n"
       "allowed = { fan = { min = 0, max = \"x\" } }\n",
       R"(invalid type: string "x", expected f64)"},
      {"[safety]\nzone = 1\nagent_min_interval_s = 0\nactions = {}\nallowed = {}\n",
       "unknown field `zone`, " + kMembers},
      {"[safety]\nagent_min_interval_s = 30.0\n",
       "invalid type: floating point `30.0`, expected i64"},
      {"[safety]\nagent_min_interval_s = \"30\"\n", R"(invalid type: string "30", expected i64)"},
      {"[safety]\nallowed = { heater = [0, 1] }\n",
       R"(not an adjustable: "heater" names no adjustable)"},
      {"[safety]\nactions = { robot = [] }\n",
       "unknown variant `robot`, expected one of `agent`, `operator`, `system`"},
      {"safety = \"strict\"\n", R"(invalid type: string "strict", expected struct SafetyEnvelope)"},
  };
  for (const auto& [text, expected] : cases) {
    auto envelope = read_safety(text);
    ASSERT_FALSE(envelope.has_value()) << text;
    // Only the bare message is compared, which keeps line, column and source excerpt out of this
    // table.
    EXPECT_EQ(envelope.error().message, expected) << text;
  }
}

TEST(SafetyEnvelopeTest, RefusalsAreFramedAtTheFault) {
  auto envelope = read_safety("[safety]\nagent_min_interval_s = 30.0\n");
  ASSERT_FALSE(envelope.has_value());
  // The key takes 20 characters and " = " three more, so the value starts at column 24, and the
  // four carets cover the four characters of `30.0`. The fault is placed at the value, not at its
  // key.
  EXPECT_EQ(envelope.error().text(),
            "TOML parse error at line 2, column 24\n"
            "  |\n"
            "2 | agent_min_interval_s = 30.0\n"
            "  |                        ^^^^\n"
            "invalid type: floating point `30.0`, expected i64\n");
}

TEST(CheckEnvelopeTest, ReportsTheFirstFailure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The permissions are left empty in every case, and the first case still passes, so
  // check_envelope does not count an envelope without permissions as a failure.
  const auto envelope = [](std::map<Adjustable, Range> allowed, std::int64_t interval) {
    return SafetyEnvelope{std::move(allowed), {}, interval};
  };
  // Some cases hold two faults to fix the order of the checks: no adjustable at all wins over an
  // interval of -1, and a NaN limit wins over an interval of -5. Limits are inclusive, so 40 to 40
  // admits one value and passes. An infinite limit is refused even where the minimum lies below
  // the maximum, as in 0 to inf.
  const struct {
    SafetyEnvelope envelope;
    std::string message;  // "" when the envelope passes
  } cases[] = {
      {envelope({{Adjustable::fan(), {40, 40}}}, 0), ""},
      {envelope({}, 0), "it allows no adjustable at all, so no adjustment could ever be accepted"},
      {envelope({}, -1), "it allows no adjustable at all, so no adjustment could ever be accepted"},
      {envelope({{Adjustable::feedrate(), {150, 50}}}, 0),
       "the range allowed for feedrate runs from 150 to 50, which admits no value"},
      {envelope({{Adjustable::fan(), {0, 100.5}}, {Adjustable::tool_target(-1), {nan, 260}}}, -5),
       "the range allowed for tool_target:-1 runs from NaN to 260, which admits no value"},
      {envelope({{Adjustable::bed_target(), {0, inf}}}, 0),
       "the range allowed for bed_target runs from 0 to inf, which admits no value"},
      {envelope({{Adjustable::bed_target(), {-inf, 0.5}}}, 0),
       "the range allowed for bed_target runs from -inf to 0.5, which admits no value"},
      {envelope({{Adjustable::fan(), {0, 100}}}, -5),
       "the agent's minimum interval is -5s, and an interval is a count of seconds"},
  };
  for (const auto& c : cases) {
    const auto checked = check_envelope(c.envelope);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.message);
  }
}

// --- Decisions. ------------------------------------------------------------------

constexpr std::string_view kSpool = "01900000-0000-7000-8000-000000000002";
// Differs from kSpool in its last digit, so a spool id written where a print id belongs would show
// in the expected text.
constexpr std::string_view kPrint = "01900000-0000-7000-8000-000000000001";

using R = RejectionReason;

// Dereferenced without a test, so kSpool must stay a valid id: lowercase, hyphenated, 36
// characters.
SpoolId spool_id() { return *SpoolId::from_str(kSpool); }

// Taking a RejectionReason lets the tables pass a bare alternative such as R::NoActivePrint{},
// which converts implicitly.
PolicyDecision rejected(RejectionReason reason) {
  return PolicyDecision::rejected(std::move(reason));
}

// This reason is itself a tagged record, with its tag in a member called `reason` beside
// `print_id`. Inside an UnverifiedSpool, whose own member is also `reason`, the word therefore
// appears at two levels.
UnverifiedReason uncharged() {
  return {UnverifiedReason::UnchargedPrint{*PrintId::from_str(kPrint)}};
}

// The values follow the declaration order: tool, id, name, required, buffer, remaining. They make
// a true shortage, since 120.5 and the buffer of 10 come to 130.5 g against 80.25 g left. Without
// an argument `unverified` is empty and must not appear in the text.
R::InsufficientFilament insufficient(std::optional<UnverifiedReason> unverified = std::nullopt) {
  return {1, spool_id(), "Galaxy Black", 120.5, 10, 80.25, std::move(unverified)};
}

// "ok: " and the decision written back, or the refusal's message.
std::string outcome(const codec::Read<PolicyDecision>& read) {
  // Writing the decision again puts it in its standard form, so different spellings of one
  // decision can be compared as text, and the prefix keeps a success from matching a refusal's
  // message.
  if (read) return "ok: " + codec::compact(read->to_json());
  return read.error().message;
}

TEST(PolicyDecisionTest, TextAndValueForms) {
  const std::string s(kSpool);
  const std::string p(kPrint);
  // `text` has the members in declaration order, while `value` has them sorted by key at every
  // level, so `max` comes before `min` and `allowed` before `requested`. It is given only where
  // the two differ. Doubles keep a fraction when whole (10 becomes 10.0), and
  // 18446744073709551615, the largest 64-bit unsigned number, shows that `waited_s` passes through
  // neither a signed integer nor a double.
  const struct {
    PolicyDecision decision;
    std::string text;
    std::string value = {};  // "" = as text
  } cases[] = {
      {PolicyDecision::accepted(), R"("accepted")"},
      {rejected(R::NoActivePrint{}), R"({"rejected":"no_active_print"})"},
      {rejected(R::OutOfBounds{Adjustable::feedrate(), 2.5, {0.5, 1.5}}),
       R"({"rejected":{"out_of_bounds":{"adjustable":"feedrate","requested":2.5,)"
       R"("allowed":{"min":0.5,"max":1.5}}}})",
       R"({"rejected":{"out_of_bounds":{"adjustable":"feedrate","allowed":{"max":1.5,)"
       R"("min":0.5},"requested":2.5}}})"},
      {rejected(R::ActorMayNotRequest{ActorClass::kSystem, ActionKind::kSetFanPercent}),
       R"({"rejected":{"actor_may_not_request":{"actor_class":"system",)"
       R"("action":"set_fan_percent"}}})",
       R"({"rejected":{"actor_may_not_request":{"action":"set_fan_percent",)"
       R"("actor_class":"system"}}})"},
      {rejected(R::InvalidFromState{PrinterState::unknown("Booting")}),
       R"({"rejected":{"invalid_from_state":{"state":{"unknown":"Booting"}}}})"},
      {rejected(R::MinIntervalNotElapsed{30, -2}),
       R"({"rejected":{"min_interval_not_elapsed":{"interval_s":30,"since_last_s":-2}}})"},
      {rejected(R::UnsupportedAdjustable{Adjustable::tool_target(-1)}),
       R"({"rejected":{"unsupported_adjustable":{"adjustable":"tool_target:-1"}}})"},
      {rejected(insufficient()),
       R"({"rejected":{"insufficient_filament":{"tool":1,"spool_id":")" + s +
           R"(","spool_name":"Galaxy Black","required_g":120.5,"buffer_g":10.0,)"
           R"("remaining_g":80.25}}})",
       R"({"rejected":{"insufficient_filament":{"buffer_g":10.0,"remaining_g":80.25,)"
       R"("required_g":120.5,"spool_id":")" +
           s + R"(","spool_name":"Galaxy Black","tool":1}}})"},
      {rejected(insufficient(uncharged())),
       R"({"rejected":{"insufficient_filament":{"tool":1,"spool_id":")" + s +
           R"(","spool_name":"Galaxy Black","required_g":120.5,"buffer_g":10.0,)"
           R"("remaining_g":80.25,"unverified":{"reason":"uncharged_print","print_id":")" +
           p + R"("}}}})",
       R"({"rejected":{"insufficient_filament":{"buffer_g":10.0,"remaining_g":80.25,)"
       R"("required_g":120.5,"spool_id":")" +
           s +
           R"(","spool_name":"Galaxy Black","tool":1,)"
           R"("unverified":{"print_id":")" +
           p + R"(","reason":"uncharged_print"}}}})"},
      {rejected(R::UnverifiedSpool{0, spool_id(), "", uncharged()}),
       R"({"rejected":{"unverified_spool":{"tool":0,"spool_id":")" + s +
           R"(","spool_name":"","reason":{"reason":"uncharged_print","print_id":")" + p +
           R"("}}}})",
       R"({"rejected":{"unverified_spool":{"reason":{"print_id":")" + p +
           R"(","reason":"uncharged_print"},"spool_id":")" + s +
           R"(","spool_name":"","tool":0}}})"},
      {rejected(R::AnalysisUnavailable{"cube.gcode", 18446744073709551615u}),
       R"({"rejected":{"analysis_unavailable":{"file_name":"cube.gcode",)"
       R"("waited_s":18446744073709551615}}})"},
      {rejected(R::SpoolRefused{"spool \"Galaxy\" is retired"}),
       R"({"rejected":{"spool_refused":{"detail":"spool \"Galaxy\" is retired"}}})"},
      {rejected(R::CurrentValueUnreported{Adjustable::fan()}),
       R"({"rejected":{"current_value_unreported":{"adjustable":"fan"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codec::compact(c.decision.to_json()), c.text);
    // Turning the node into a value is what sorts the members, so this checks the form a decision
    // takes inside a larger value.
    EXPECT_EQ(codec::compact(codec::to_value(c.decision.to_json())),
              c.value.empty() ? c.text : c.value);
    // The stored text, and the text of an event payload's member, read back.
    EXPECT_EQ(PolicyDecision::from_text(c.text), c.decision);
    // Both member orders must read to the same decision, so the reader may not depend on the order
    // of an object's members.
    EXPECT_EQ(PolicyDecision::from_text(c.value.empty() ? c.text : c.value), c.decision);
  }
  EXPECT_TRUE(PolicyDecision::accepted().is_accepted());
  EXPECT_FALSE(rejected(R::NoActivePrint{}).is_accepted());
}

// JSON has no spelling for NaN or the infinities, so all three are written as null and which one
// was asked for is lost. An infinite request therefore does not compare equal to its own decision
// read back.
TEST(PolicyDecisionTest, ANonFiniteRequestIsStoredAsNullAndReadsBackAsNaN) {
  for (double requested :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    const PolicyDecision decision =
        rejected(R::OutOfBounds{Adjustable::fan(), requested, {0, 100}});
    const std::string text = codec::compact(decision.to_json());
    EXPECT_EQ(text, R"({"rejected":{"out_of_bounds":{"adjustable":"fan","requested":null,)"
                    R"("allowed":{"min":0.0,"max":100.0}}}})");
    auto read = PolicyDecision::from_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    // NaN is unequal even to itself, so comparing whole decisions would fail here and the members
    // are checked one by one. std::get throws if the reason is of another kind, which would fail
    // the test.
    const auto& reason = std::get<R::OutOfBounds>(read->rejection->variant());
    EXPECT_TRUE(std::isnan(reason.requested));
    EXPECT_EQ(reason.adjustable, Adjustable::fan());
    EXPECT_EQ(reason.allowed, (Range{0, 100}));
  }
}

TEST(PolicyDecisionTest, ReadsTheOtherFormsTheReaderTakes) {
  const std::string s(kSpool);
  // Holds the prefix from outcome as well, because several inputs below must all come out as this
  // one text.
  const std::string insufficient_text =
      R"(ok: {"rejected":{"insufficient_filament":{"tool":1,"spool_id":")" + s +
      R"(","spool_name":"Galaxy Black","required_g":120.5,"buffer_g":10.0,"remaining_g":80.25}}})";
  // A variant without members may also be an object holding null, and a null `unverified` counts
  // as absent. Arrays give the members in declaration order, so [5,2] is an interval of 5 and 2
  // seconds since the last action. Writing back shows what was normalised: `tool_target:01`
  // becomes `tool_target:1`, and the integer 7 becomes 7.0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"accepted":null})", R"(ok: "accepted")"},
      {" \t\r\n\"accepted\"\n ", R"(ok: "accepted")"},
      {R"({"rejected":{"no_active_print":null}})", R"(ok: {"rejected":"no_active_print"})"},
      {R"({"rejected":{"insufficient_filament":{"remaining_g":80.25,"unverified":null,"tool":1,)"
       R"("spool_id":")" +
           s + R"(","spool_name":"Galaxy Black","required_g":120.5,"buffer_g":10}}})",
       insufficient_text},
      // The array form; only a final `unverified` may be left off.
      {R"({"rejected":{"insufficient_filament":[1,")" + s + R"(","Galaxy Black",120.5,10,80.25]}})",
       insufficient_text},
      {R"({"rejected":{"insufficient_filament":[1,")" + s +
           R"(","Galaxy Black",120.5,10,80.25,null]}})",
       insufficient_text},
      {R"({"rejected":{"min_interval_not_elapsed":[5,2]}})",
       R"(ok: {"rejected":{"min_interval_not_elapsed":{"interval_s":5,"since_last_s":2}}})"},
      {R"({"rejected":{"out_of_bounds":{"adjustable":"tool_target:01","requested":7,)"
       R"("allowed":[0,5]}}})",
       R"(ok: {"rejected":{"out_of_bounds":{"adjustable":"tool_target:1","requested":7.0,)"
       R"("allowed":{"min":0.0,"max":5.0}}}})"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(PolicyDecision::from_text(text)), expected) << text;
  }
}

TEST(PolicyDecisionTest, RefusalsFromText) {
  // The reader lists the names in the order of RejectionReason::Variant, so a reason added or
  // moved there changes this text too.
  const std::string kReasons =
      "expected one of `out_of_bounds`, `actor_may_not_request`, `no_active_print`, "
      "`invalid_from_state`, `min_interval_not_elapsed`, `unsupported_adjustable`, "
      "`insufficient_filament`, `unverified_spool`, `analysis_unavailable`, `spool_refused`, "
      "`current_value_unreported`";
  const std::string s(kSpool);
  // Names match by exact case. An unknown member is refused when it is met, before missing ones
  // are looked for: `extra` is named although `requested` and `allowed` are absent. A negative
  // `waited_s` is an invalid value rather than an invalid type, because it is an integer, only out
  // of range. The array of five falls one short of the six that may stand without `unverified`,
  // yet the message counts all seven.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Accepted")", "unknown variant `Accepted`, expected `accepted` or `rejected`"},
      {R"("ACCEPTED")", "unknown variant `ACCEPTED`, expected `accepted` or `rejected`"},
      {R"({"approved":null})", "unknown variant `approved`, expected `accepted` or `rejected`"},
      {R"("rejected")", "invalid type: unit variant, expected newtype variant"},
      {R"({"accepted":1})", "invalid type: integer `1`, expected unit"},
      {R"({"rejected":"No_active_print"})", "unknown variant `No_active_print`, " + kReasons},
      {R"({"rejected":{"too_hot":{}}})", "unknown variant `too_hot`, " + kReasons},
      {R"({"rejected":"out_of_bounds"})", "invalid type: unit variant, expected struct variant"},
      {R"({"rejected":{"spool_refused":5}})",
       "invalid type: integer `5`, expected struct variant RejectionReason::SpoolRefused"},
      {R"({"rejected":{"out_of_bounds":"fan"}})",
       R"(invalid type: string "fan", expected struct variant RejectionReason::OutOfBounds)"},
      {R"({"rejected":{"spool_refused":{"detail":"x","note":1}}})",
       "unknown field `note`, expected `detail`"},
      {R"({"rejected":{"out_of_bounds":{"adjustable":"fan","extra":1}}})",
       "unknown field `extra`, expected one of `adjustable`, `requested`, `allowed`"},
      {R"({"rejected":{"spool_refused":{}}})", "missing field `detail`"},
      {R"({"rejected":{"spool_refused":{"detail":"x","detail":"y"}}})", "duplicate field `detail`"},
      {R"({"rejected":{"min_interval_not_elapsed":{"interval_s":5}}})",
       "missing field `since_last_s`"},
      {R"({"rejected":{"min_interval_not_elapsed":{"interval_s":5.0,"since_last_s":1}}})",
       "invalid type: floating point `5.0`, expected i64"},
      {R"({"rejected":{"analysis_unavailable":{"file_name":"a","waited_s":-1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"rejected":{"analysis_unavailable":{"file_name":7,"waited_s":1}}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"rejected":{"out_of_bounds":{"adjustable":"fan","requested":"1",)"
       R"("allowed":{"min":0,"max":1}}}})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"rejected":{"unsupported_adjustable":{"adjustable":"heater"}}})",
       R"(not an adjustable: "heater" names no adjustable)"},
      {R"({"rejected":{"invalid_from_state":{"state":"Printing"}}})",
       "unknown variant `Printing`, expected one of `operational`, `paused`, `printing`, "
       "`cancelling`, `error`, `offline`, `unknown`"},
      {R"({"rejected":{"actor_may_not_request":{"actor_class":"robot","action":"pause"}}})",
       "unknown variant `robot`, expected one of `agent`, `operator`, `system`"},
      {R"({"rejected":{"unverified_spool":{"tool":0,"spool_id":"X","spool_name":"",)"
       R"("reason":{"reason":"tally_reset","file_name":"a","origin":"local"}}}})",
       "SpoolId is not valid: expected the lowercase hyphenated spelling of 36 characters, "
       R"(found 1 characters in "X")"},
      {R"({"rejected":{"unverified_spool":{"tool":0,"spool_id":")" + s +
           R"(","spool_name":"","reason":null}}})",
       "invalid type: null, expected internally tagged enum UnverifiedReason"},
      {R"({"rejected":{"insufficient_filament":[1,")" + s + R"(","Galaxy Black",120.5,10]}})",
       "invalid length 5, expected struct variant RejectionReason::InsufficientFilament with 7 "
       "elements"},
      {R"({"rejected":{"spool_refused":[]}})",
       "invalid length 0, expected struct variant RejectionReason::SpoolRefused with 1 element"},
      {R"({"accepted":null,"rejected":"no_active_print"})", "expected value"},
      {R"({})", "expected value"},
      {R"(5)", "expected value"},
      {R"(null)", "expected value"},
      {R"("accepted" x)", "trailing characters"},
      {R"("accepted""accepted")", "trailing characters"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(PolicyDecision::from_text(text)), expected) << text;
  }
}

TEST(PolicyDecisionTest, RefusalsCarryThePosition) {
  auto extra =
      PolicyDecision::from_text(R"({"rejected":{"spool_refused":{"detail":"x","note":1}}})");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text(), "unknown field `note`, expected `detail` at line 1 column 49");
  auto trailing = PolicyDecision::from_text("\"accepted\"\n}");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 2 column 1");
}

// The sentence uses the enumerators' spelling without the leading k, not the stored names:
// SetFanPercent here, `set_fan_percent` in the JSON.
TEST(RejectionReasonTest, APermissionRefusalInWords) {
  EXPECT_EQ((R::ActorMayNotRequest{ActorClass::kSystem, ActionKind::kSetFanPercent}.detail()),
            "System may not request SetFanPercent");
  EXPECT_EQ((R::ActorMayNotRequest{ActorClass::kAgent, ActionKind::kStartPrint}.detail()),
            "Agent may not request StartPrint");
}

TEST(EffectiveBoundsTest, WritesTheRangesInTheAdjustablesOrder) {
  // With no ranges the member is still written, as an empty object.
  EXPECT_EQ(codec::compact(EffectiveBounds{}.to_json()), R"({"allowed":{}})");
  // Given out of order on purpose. The output follows the order of Adjustable itself: feedrate,
  // then the tools by number with -1 before 10, then fan. Sorting by name would have put fan
  // first.
  const EffectiveBounds bounds{{{Adjustable::fan(), {0, 100}},
                                {Adjustable::tool_target(10), {180, 260}},
                                {Adjustable::tool_target(-1), {0, 50}},
                                {Adjustable::feedrate(), {0.5, 1.5}}}};
  EXPECT_EQ(codec::compact(bounds.to_json()),
            R"({"allowed":{"feedrate":{"min":0.5,"max":1.5},"tool_target:-1":{"min":0.0,)"
            R"("max":50.0},"tool_target:10":{"min":180.0,"max":260.0},"fan":{"min":0.0,)"
            R"("max":100.0}}})");
}

}  // namespace
}  // namespace halvora
