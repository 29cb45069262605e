/*
 * Pins what the static harness registry holds and how selectors are read, so a changed row, mode
 * or refusal sentence shows up here as a failed comparison. Registry tests fetch rows through
 * by_id and compare joined strings, which checks membership and order at once. The capability
 * columns go through ids_where, whose result follows registry order. The last tests take text
 * through VariantName and HarnessIdentity, first directly and then from JSON, checking accepted
 * forms, boundaries and exact error text.
 */
#include "tessary-core/domain/harness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "codec/source.h"

namespace tessary {
namespace {

using PM = PermissionMode;

TEST(RegistryTest, HoldsTheEightToolsInOrder) {
  EXPECT_EQ(valid_ids(), "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor");
  ASSERT_NE(by_id("cursor"), nullptr);
  EXPECT_EQ(by_id("cursor")->executable, "cursor-agent");
  // Lookup takes the id alone: an executable name, a selector with a variant and a different
  // letter case each give nullptr. A caller holding "codex:fast" has to take the base off first.
  EXPECT_EQ(by_id("cursor-agent"), nullptr);
  EXPECT_EQ(by_id("codex:fast"), nullptr);
  EXPECT_EQ(by_id("Codex"), nullptr);
}

// The joined lists fix the order of each row's entries as well as their presence, so reordering a
// row's modes fails here too.
TEST(RegistryTest, ModeListsAndEntries) {
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"claude-code", "read-only, plan, default, edit, auto, bypass"},
      {"codex", "read-only, plan, default, auto, bypass"},
      {"opencode", "read-only, plan, default, edit, bypass"},
      {"goose", "default, auto, bypass"},
      {"qwen", "read-only, plan, default, edit, auto, bypass"},
      {"crush", "default, bypass"},
      {"copilot", "read-only, plan, default, edit, bypass"},
      {"cursor", "read-only, plan, default, bypass"},
  };
  for (const auto& [id, modes] : expected) {
    const HarnessSpec& spec = *by_id(id);
    EXPECT_EQ(spec.mode_list(), modes) << id;
    std::set<PermissionMode> seen;
    for (const ModeSupport& support : spec.modes) {
      // insert reports false in second when the mode is already in the set, which is how a
      // repeated entry is caught.
      EXPECT_TRUE(seen.insert(support.mode).second) << id << " lists a mode twice";
    }
  }
  EXPECT_EQ(by_id("goose")->mode_support(PM::kReadOnly), nullptr);
}

TEST(RegistryTest, ModeEntriesThatCarryData) {
  const std::string_view prefix = *by_id("codex")->mode_support(PM::kPlan)->prompt_prefix;
  // The exact length catches an edit in the middle of the prefix, which the two end checks would
  // let through.
  EXPECT_EQ(prefix.size(), 428u);
  EXPECT_TRUE(prefix.starts_with("PLAN MODE: research the task"));
  EXPECT_TRUE(prefix.ends_with("The task to plan:"));

  EXPECT_TRUE(by_id("cursor")->mode_support(PM::kDefault)->may_hang);
  EXPECT_FALSE(by_id("cursor")->mode_support(PM::kBypass)->may_hang);

  // Approvals are declined except in auto and bypass, and in crush's default.
  EXPECT_TRUE(by_id("claude-code")->declines_approvals(PM::kEdit));
  EXPECT_FALSE(by_id("claude-code")->declines_approvals(PM::kAuto));
  // An entry's own flag beats the fallback: default mode without an entry would give true, but
  // crush has an entry for it that says false.
  EXPECT_FALSE(by_id("crush")->declines_approvals(PM::kDefault));
  EXPECT_TRUE(by_id("goose")->declines_approvals(PM::kPlan));   // no entry
  EXPECT_FALSE(by_id("crush")->declines_approvals(PM::kAuto));  // no entry
}

// Covers three outcomes for a level: a key=value pair after "-c", a flag followed by the level,
// and no arguments at all. An empty result therefore does not mean the tool lacks reasoning
// support, since cursor still appears in the list below.
TEST(RegistryTest, ReasoningArguments) {
  EXPECT_EQ(by_id("codex")->reasoning->args("high"),
            (std::vector<std::string>{"-c", "model_reasoning_effort=high"}));
  EXPECT_EQ(by_id("claude-code")->reasoning->args("low"),
            (std::vector<std::string>{"--effort", "low"}));
  EXPECT_TRUE(by_id("cursor")->reasoning->args("high").empty());
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.reasoning.has_value(); }),
            "claude-code, codex, copilot, cursor");
}

// Each expectation names every row that has the capability, so giving a tool a new one, or adding
// a row that has it, means updating the matching list.
TEST(RegistryTest, CapabilityColumns) {
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.forkable; }), "claude-code, opencode");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return !s.session_formats.empty(); }),
            "claude-code, codex, opencode, qwen, cursor");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.control.has_value(); }),
            "claude-code, codex, opencode, goose, crush, copilot");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.native_trace != NativeTrace::kNone; }),
            "codex, opencode");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.sync_file.has_value(); }),
            "claude-code, opencode, qwen, crush, cursor");
  // The columns a launch reads besides the builder.
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.folds_system_prompt; }),
            "codex, opencode, qwen, crush, copilot, cursor");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.system_file_flag.has_value(); }),
            "claude-code");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.native_schema; }), "claude-code");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.default_format == OutputFormat::kText; }),
            "goose, qwen, crush, copilot");
  EXPECT_EQ(ids_where([](const HarnessSpec& s) { return s.event_format.has_value(); }),
            "claude-code, qwen");
  EXPECT_EQ(label(*by_id("goose")->control), "acp-cancel");
  EXPECT_TRUE(continues_sessions(*by_id("codex")->control));
  // Having a control mechanism does not imply continuing sessions: crush is in the control list
  // above, yet its mechanism answers false.
  EXPECT_FALSE(continues_sessions(*by_id("crush")->control));
  const ServeCommand& crush = *by_id("crush")->server;
  // The registry keeps the placeholder as written; the address is filled in only when a server
  // command is built.
  EXPECT_EQ(crush.address_args[1], "unix://{address}");
  EXPECT_EQ(crush.transport, ServerTransport::kUnixSocket);
}

TEST(RegistryTest, LaunchEnvironmentIsTheRowsThenTheModes) {
  EXPECT_EQ(by_id("qwen")->launch_env(PM::kBypass),
            (EnvPairs{{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}));
  EXPECT_EQ(by_id("goose")->launch_env(PM::kAuto), (EnvPairs{{"GOOSE_MODE", "smart_approve"}}));
  // An empty result means that neither the row nor its bypass entry sets a variable.
  EXPECT_TRUE(by_id("claude-code")->launch_env(PM::kBypass).empty());
}

TEST(VariantNameTest, AcceptsTheRuleOnly) {
  // 64 bytes is the longest accepted name and 65 the shortest refused for length. Both strings are
  // named variables because the views in the loops point into them.
  const std::string longest(64, 'x');
  for (std::string_view name : {std::string_view("a"), std::string_view("7"),
                                std::string_view("a_b-9"), std::string_view(longest)}) {
    EXPECT_TRUE(VariantName::from_str(name)) << name;
  }
  const std::string too_long(65, 'x');
  for (std::string_view name :
       {std::string_view(""), std::string_view("-a"), std::string_view("_a"),
        std::string_view("a.b"), std::string_view("\xC3\xA9"), std::string_view(too_long)}) {
    // The two-byte case is one non-ASCII letter in UTF-8, refused because letters must be ASCII.
    // In the expected text the doubled braces are fmt's escape for single ones.
    auto refused = VariantName::from_str(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), fmt::format("invalid harness variant name `{}`; expected "
                                           "[A-Za-z0-9][A-Za-z0-9_-]{{0,63}}",
                                           name));
  }
}

TEST(HarnessIdentityTest, ParsesRegistryIdsWithAnOptionalVariant) {
  auto plain = HarnessIdentity::parse("codex");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->base(), "codex");
  EXPECT_FALSE(plain->variant());

  auto fast = HarnessIdentity::parse("codex:fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->text(), "codex:fast");
  EXPECT_EQ(fast->base(), "codex");
  EXPECT_EQ(fast->variant(), "fast");
  EXPECT_EQ(fast->spec().id, "codex");

  // Each text breaks a different part of the rule. "codex:a:b" splits at its first colon, leaving
  // the variant "a:b", which fails because a colon is not allowed in a name; "codex:" leaves an
  // empty variant, which is refused rather than read as none.
  const std::string long_variant = "codex:" + std::string(65, 'v');
  for (std::string_view text :
       {std::string_view("codex:"), std::string_view("codex:-x"), std::string_view("codex:a:b"),
        std::string_view(long_variant), std::string_view("Codex"), std::string_view("cursor-agent"),
        std::string_view("")}) {
    EXPECT_FALSE(HarnessIdentity::parse(text)) << text;
  }
}

TEST(HarnessIdentityTest, ReadFromJsonRefusesWithTheParserSentence) {
  // The raw literal keeps the inner quotes, so the input is a JSON string and not a bare word.
  auto read = codec::from_text<HarnessIdentity>(R"("claude-code:work")", read_harness_identity);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->variant(), "work");

  auto refused = codec::from_text<HarnessIdentity>(R"("claud")", read_harness_identity);
  ASSERT_FALSE(refused);
  // The whole sentence is compared, including the id list, so adding or reordering rows changes
  // this text as well.
  EXPECT_EQ(refused.error().message,
            "expected a harness id, optionally qualified by `:<variant>` (`claude-code, codex, "
            "opencode, goose, qwen, crush, copilot, cursor`; variant "
            "[A-Za-z0-9][A-Za-z0-9_-]{0,63})");
}

}  // namespace
}  // namespace tessary
