/*
 * Checks how a layer of settings is built from environment variables, with a map standing in for
 * the process environment. `read` makes the call, `layer` unwraps a result that must hold
 * settings, and `refusal` unwraps one that must be an error. The result is an optional inside an
 * expected, so the tests tell three outcomes apart: a refusal, no layer, and a layer. Each test
 * builds its own map, so no state passes between them.
 */
#include "tessary-core/domain/config_env.h"

#include <gtest/gtest.h>

#include <map>

namespace tessary {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// A name missing from the map is answered as unset, while one mapped to an empty string is passed
// on as it is, so what an empty value means is left to `from_env`.
std::expected<std::optional<FileConfig>, std::string> read(const Vars& vars) {
  return config::from_env([&](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  });
}

FileConfig layer(const Vars& vars) {
  auto result = read(vars);
  // The two levels are tested in order, the expected and then the optional. `error()` is read only
  // when there is no value, since calling it on a success is undefined.
  EXPECT_TRUE(result && *result) << (result ? "no layer" : result.error());
  // A failed expectation does not stop the test, so an empty configuration is returned rather than
  // dereferencing a missing one.
  return result && *result ? **result : FileConfig{};
}

// An unexpected success gives an empty string, which matches no message in the table, so the
// comparison fails as well.
std::string refusal(const Vars& vars) {
  auto result = read(vars);
  EXPECT_FALSE(result);
  return result ? std::string() : result.error();
}

// An empty variable counts as unset even for a boolean, and a name that is no key brings neither a
// layer nor a refusal.
TEST(EnvConfigTest, NothingSetOrAllEmptyGivesNoLayer) {
  for (const Vars& vars :
       {Vars{}, Vars{{"TESSARY_ALL", ""}, {"TESSARY_MODEL", ""}, {"TESSARY_OTHER", "x"}}}) {
    auto result = read(vars);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
}

TEST(EnvConfigTest, ReadsEachForm) {
  // List items are split at commas, trimmed, and dropped when empty, so ` codex , ,claude-code,`
  // gives two items. Plain text such as ` spaced ` keeps its blanks.
  const FileConfig config = layer({
      {"TESSARY_ALL", "TRUE"},
      {"TESSARY_EXCLUDE", " codex , ,claude-code,"},
      {"TESSARY_MODEL", " spaced "},
      {"TESSARY_MODELS", ",, ,"},
      {"TESSARY_BYPASS", "0"},
      {"TESSARY_MODE", "plan"},
      {"TESSARY_TIMEOUT", "+30"},
      {"TESSARY_OUTPUT_FORMAT", "stream-json"},
      {"TESSARY_STREAM", "false"},
      {"TESSARY_SCHEMA_MAX_RETRIES", "4294967295"},
      {"TESSARY_MAX_PARALLEL", "0"},
      {"TESSARY_RUN_MODE", "fallback"},
      {"TESSARY_HISTORY", "1"},
      {"TESSARY_HISTORY_DIR", "rel/dir"},
      {"TESSARY_SESSION_DIR", "rel/sessions"},
      {"TESSARY_HISTORY_LABELS", "team=core, env=prod,team=infra"},
  });
  EXPECT_EQ(config.all, true);
  EXPECT_EQ(config.exclude, (TextList{"codex", "claude-code"}));
  EXPECT_EQ(config.model, " spaced ");
  EXPECT_EQ(config.models, TextList{});  // set, and empty
  EXPECT_EQ(config.bypass, false);
  EXPECT_EQ(config.mode, PermissionMode::kPlan);
  EXPECT_EQ(config.timeout, 30u);
  EXPECT_EQ(config.output_format, OutputFormat::kStreamJson);
  EXPECT_EQ(config.stream, false);
  EXPECT_EQ(config.schema_max_retries, 4294967295u);
  // Zero is a value of its own here, not a way to say unset.
  EXPECT_EQ(config.max_parallel, 0u);
  EXPECT_EQ(config.run_mode, RunMode::kFallback);
  EXPECT_EQ(config.history, true);
  EXPECT_EQ(config.history_dir, "rel/dir");
  EXPECT_EQ(config.session_dir, "rel/sessions");
  // The second `team` replaces the first, and the blank before `env` is trimmed away.
  EXPECT_EQ(config.history_labels->labels(),
            (HistoryLabels::Map{{"env", "prod"}, {"team", "infra"}}));
  EXPECT_FALSE(config.harnesses);
  EXPECT_TRUE(config.harness.empty());
}

TEST(EnvConfigTest, RefusesMalformedValues) {
  const std::string ids = "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";
  // The integer limits are tested one past the top: 18446744073709551616 is 2^64 and 4294967296 is
  // 2^32. Unlike the other lists, labels do not tolerate a trailing comma, and `team = core` fails
  // because the blank before `=` stays in the key. `TESSARY_HARNESSES` set to `,` gives an empty
  // list that still counts as set, so it clashes with `all`.
  const std::vector<std::pair<Vars, std::string>> cases = {
      {{{"TESSARY_ALL", "yes"}}, "`TESSARY_ALL` must be `true` or `false`, got `yes`"},
      {{{"TESSARY_STREAM", " true"}}, "`TESSARY_STREAM` must be `true` or `false`, got ` true`"},
      {{{"TESSARY_TIMEOUT", "-1"}}, "`TESSARY_TIMEOUT` must be a non-negative integer, got `-1`"},
      {{{"TESSARY_TIMEOUT", "1.5"}}, "`TESSARY_TIMEOUT` must be a non-negative integer, got `1.5`"},
      {{{"TESSARY_TIMEOUT", "30 "}}, "`TESSARY_TIMEOUT` must be a non-negative integer, got `30 `"},
      {{{"TESSARY_TIMEOUT", "+"}}, "`TESSARY_TIMEOUT` must be a non-negative integer, got `+`"},
      {{{"TESSARY_TIMEOUT", "18446744073709551616"}},
       "`TESSARY_TIMEOUT` must be a non-negative integer, got `18446744073709551616`"},
      {{{"TESSARY_SCHEMA_MAX_RETRIES", "4294967296"}},
       "`TESSARY_SCHEMA_MAX_RETRIES` must be a non-negative integer, got `4294967296`"},
      {{{"TESSARY_MODE", "Plan"}},
       "`TESSARY_MODE` must be one of read-only, plan, default, edit, auto, bypass, got `Plan`"},
      {{{"TESSARY_OUTPUT_FORMAT", "JSON"}},
       "`TESSARY_OUTPUT_FORMAT` must be one of `text`, `json`, `stream-json`, got `JSON`"},
      {{{"TESSARY_RUN_MODE", "Fallback"}},
       "`TESSARY_RUN_MODE` must be one of `parallel`, `fallback`, got `Fallback`"},
      {{{"TESSARY_HISTORY_LABELS", "team=core,"}}, "invalid history label ``: expected KEY=VALUE"},
      {{{"TESSARY_HISTORY_LABELS", "team = core"}},
       "invalid history label key `team `: expected 1-64 ASCII letters, digits, `.`, `_`, or "
       "`-`, beginning with a letter or digit"},
      {{{"TESSARY_ALL", "1"}, {"TESSARY_HARNESSES", ","}},
       "`all = true` and `harnesses` are mutually exclusive"},
      {{{"TESSARY_HARNESSES", "codex,claud"}}, "unknown harness id `claud`. valid ids: " + ids},
      {{{"TESSARY_EXCLUDE", "codex:-x"}},
       "invalid harness variant name `-x`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      // The first malformed variable, in key order, is the one reported.
      {{{"TESSARY_ALL", "maybe"}, {"TESSARY_TIMEOUT", "ten"}},
       "`TESSARY_ALL` must be `true` or `false`, got `maybe`"},
  };
  for (const auto& [vars, message] : cases) EXPECT_EQ(refusal(vars), message);
}

// A layer must be told from no layer by whether a key is set, not by whether its value is true.
TEST(EnvConfigTest, BooleanFalseStillFormsALayer) {
  EXPECT_EQ(layer({{"TESSARY_STREAM", "false"}}).stream, false);
}

}  // namespace
}  // namespace tessary
