#include "halvora-core/records/policy.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "codec/toml.h"

namespace halvora {
namespace {

// Reads the `safety` table of a configuration text.
codec::Read<SafetyEnvelope> read_safety(std::string_view text) {
  auto document = codec::TomlDocument::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return codec::from_toml(*document, *document->root().get("safety"), &SafetyEnvelope::read);
}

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

  auto bare = read_safety(
      "safety = { allowed = { fan = [0, 100] }, actions = {}, "
      "agent_min_interval_s = 0 }");
  ASSERT_TRUE(bare.has_value()) << bare.error().text();
  EXPECT_TRUE(bare->actions.empty());
}

TEST(SafetyEnvelopeTest, RefusalsInKeyOrder) {
  const std::string kMembers = "expected one of `allowed`, `actions`, `agent_min_interval_s`";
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
    EXPECT_EQ(envelope.error().message, expected) << text;
  }
}

TEST(SafetyEnvelopeTest, RefusalsAreFramedAtTheFault) {
  auto envelope = read_safety("[safety]\nagent_min_interval_s = 30.0\n");
  ASSERT_FALSE(envelope.has_value());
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
  const auto envelope = [](std::map<Adjustable, Range> allowed, std::int64_t interval) {
    return SafetyEnvelope{std::move(allowed), {}, interval};
  };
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

}  // namespace
}  // namespace halvora
