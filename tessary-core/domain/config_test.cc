/*
 * Follows a configuration from TOML text through validation and merging to the lookups by harness
 * selector. Refusals come in two forms: those of the reader are framed with a position, the
 * offending line and a reason, while those of validation are one bare line. `position` and
 * `reason` cut a frame apart so that the table tests can compare the pieces. `read_ok` and
 * `refusal` go through `parse`, which validates; one test calls `read_file_config` directly to see
 * values that validation would refuse. The merge tests build both layers with `read_ok`, so each
 * is valid on its own before they meet.
 */
#include "tessary-core/domain/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tessary-core/domain/config_read.h"

namespace tessary {
namespace {

// The reason on the last line of a framed refusal, or the whole message.
std::string_view reason(std::string_view message) {
  // The final newline has to go first, or the search below would stop at it and return nothing.
  if (message.ends_with('\n')) message.remove_suffix(1);
  // With no newline in the text, `rfind` gives `npos`, and adding 1 wraps to 0, so the whole
  // message is returned. The view points into the caller's string, which must outlive it.
  return message.substr(message.rfind('\n') + 1);
}

// The first line of a framed refusal.
std::string_view position(std::string_view message) {
  // A message of one line comes back whole, because `find` then gives `npos` as the length.
  return message.substr(0, message.find('\n'));
}

FileConfig read_ok(std::string_view text) {
  auto config = config::parse(text);
  // The streamed text is evaluated only when the expectation fails, so `error()` is not called on
  // a success.
  EXPECT_TRUE(config) << text << "\n" << config.error();
  return config ? *config : FileConfig{};
}

// Text that is accepted by mistake gives an empty string, so the caller's comparison fails too and
// shows the expected message.
std::string refusal(std::string_view text) {
  auto config = config::parse(text);
  EXPECT_FALSE(config) << text;
  return config ? std::string() : config.error();
}

// Refusals list the keys in declared order and are compared word for word, so a new top-level key
// has to be added here at the same place.
constexpr std::string_view kTopKeys =
    "`all`, `harnesses`, `exclude`, `model`, `models`, `system`, `reasoning`, `bypass`, `mode`, "
    "`timeout`, `output_format`, `stream`, `schema_file`, `schema_max_retries`, `max_parallel`, "
    "`run_mode`, `require_available`, `history`, `history_dir`, `history_labels`, `session_dir`, "
    "`allowed_tools`, `denied_tools`, `hooks`, `env`, `harness`";
constexpr std::string_view kHarnessKeys =
    "`model`, `reasoning`, `bin`, `args`, `allowed_tools`, `denied_tools`, `hooks`, `settings`, "
    "`env`, `variant`";
// Shares its first nine keys with the harness list. The two then differ: `variant` cannot be
// nested inside a variant, and the last three keys belong to variants alone.
constexpr std::string_view kVariantKeys =
    "`model`, `reasoning`, `bin`, `args`, `allowed_tools`, `denied_tools`, `hooks`, `settings`, "
    "`env`, `env_file`, `env_from`, `unset_env`";
constexpr std::string_view kValidIds =
    "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor";

// A document with nothing but a comment counts as empty, not as a syntax error.
TEST(ConfigReadTest, AnEmptyDocumentSetsNothing) {
  EXPECT_EQ(read_ok(""), FileConfig{});
  EXPECT_EQ(read_ok("# only a comment\n"), FileConfig{});
}

TEST(ConfigReadTest, ReadsEveryTopLevelKey) {
  // The values lean towards the edges: zeros, empty lists, `false`, and the largest 32-bit
  // integer. Each must come back as set, since a reader that took them for missing would lose what
  // the user wrote. `all = false` may stand beside `harnesses`; only `true` clashes with it.
  const FileConfig config = read_ok(R"(
all = false
harnesses = ["claude-code", "codex:fast"]
exclude = []
model = "opus"
models = ["a", "b"]
system = "be brief"
reasoning = "high"
bypass = true
mode = "read-only"
timeout = 0
output_format = "stream-json"
stream = true
schema_file = "schema.json"
schema_max_retries = 4294967295
max_parallel = 0
run_mode = "fallback"
require_available = true
history = false
history_dir = "/var/h"
history_labels = { team = "core", "a.b_c-d" = "x" }
session_dir = "/var/s"
allowed_tools = []
denied_tools = ["Bash"]
env = { API_KEY = "k" }

[[hooks]]
command = "gate"
timeout = 0
harnesses = ["claude-code"]

[harness.codex.variant.fast]
)");
  EXPECT_EQ(config.all, false);
  EXPECT_EQ(config.harnesses, (TextList{"claude-code", "codex:fast"}));
  // An empty array is a list that was set, and differs from the unset optional a missing key
  // leaves.
  EXPECT_EQ(config.exclude, TextList{});
  EXPECT_EQ(config.mode, PermissionMode::kReadOnly);
  EXPECT_EQ(config.timeout, 0u);
  EXPECT_EQ(config.output_format, OutputFormat::kStreamJson);
  EXPECT_EQ(config.schema_max_retries, 4294967295u);
  EXPECT_EQ(config.max_parallel, 0u);
  EXPECT_EQ(config.run_mode, RunMode::kFallback);
  EXPECT_EQ(config.session_dir, "/var/s");
  // An assertion rather than an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(config.history_labels);
  // The quoted key `"a.b_c-d"` stays one label; unquoted, its dot would have split it into nested
  // tables.
  EXPECT_EQ(config.history_labels->labels(),
            (HistoryLabels::Map{{"a.b_c-d", "x"}, {"team", "core"}}));
  EXPECT_EQ(config.allowed_tools, TextList{});
  ASSERT_TRUE(config.hooks);
  // The values stand for command, matcher, timeout, plugin name and harnesses in turn. The timeout
  // of 0 is set, while matcher and plugin name, which the document leaves out, are none.
  EXPECT_EQ(
      *config.hooks,
      (std::vector<HookEntry>{{"gate", std::nullopt, 0, std::nullopt, TextList{"claude-code"}}}));
  EXPECT_EQ(config.env, (EnvMap{{"API_KEY", "k"}}));
  // Stops the test if the table is missing, as `at` would otherwise throw.
  ASSERT_EQ(config.harness.count("codex"), 1u);
  // A table header with no keys under it is enough to create both the harness table and its
  // variant.
  EXPECT_EQ(config.harness.at("codex").variant.size(), 1u);
}

TEST(ConfigReadTest, RefusesInTheReadersWords) {
  struct Case {
    std::string_view text;
    std::string_view position;
    std::string reason;
  };
  // Columns count from 1. A wrong value is reported where the value starts: in `timeout = -1` ten
  // characters come before it, so column 11. An unknown key is reported at the key, and a missing
  // field at the start of its table. The labels are read as a whole, so a bad one is reported at
  // the table, and in key order: `a` is named although `b` comes first in the text. Names are
  // matched by case, so `Plan`, `JSON` and `Model` are all refused.
  const std::vector<Case> cases = {
      {"Model = \"x\"", "TOML parse error at line 1, column 1",
       fmt::format("unknown field `Model`, expected one of {}", kTopKeys)},
      {"timeout = -1", "TOML parse error at line 1, column 11",
       "invalid value: integer `-1`, expected u64"},
      {"timeout = 1.5", "TOML parse error at line 1, column 11",
       "invalid type: floating point `1.5`, expected u64"},
      {"schema_max_retries = 4294967296", "TOML parse error at line 1, column 22",
       "invalid value: integer `4294967296`, expected u32"},
      {"max_parallel = -2", "TOML parse error at line 1, column 16",
       "invalid value: integer `-2`, expected usize"},
      {"all = \"yes\"", "TOML parse error at line 1, column 7",
       "invalid type: string \"yes\", expected a boolean"},
      {"harnesses = \"codex\"", "TOML parse error at line 1, column 13",
       "invalid type: string \"codex\", expected a sequence"},
      {"models = [\"a\", 2]", "TOML parse error at line 1, column 16",
       "invalid type: integer `2`, expected a string"},
      {"[env]\nA = 1", "TOML parse error at line 2, column 5",
       "invalid type: integer `1`, expected a string"},
      {"mode = \"Plan\"", "TOML parse error at line 1, column 8",
       "unknown variant `Plan`, expected one of `read-only`, `plan`, `default`, `edit`, `auto`, "
       "`bypass`"},
      {"output_format = \"JSON\"", "TOML parse error at line 1, column 17",
       "unknown variant `JSON`, expected one of `text`, `json`, `stream-json`"},
      {"run_mode = \"Fallback\"", "TOML parse error at line 1, column 12",
       "unknown variant `Fallback`, expected `parallel` or `fallback`"},
      {"[history_labels]\nb = \"\"\na = \"\"", "TOML parse error at line 1, column 1",
       "invalid history label `a`: value must not be empty"},
      {"history_labels = { \"-x\" = \"v\" }", "TOML parse error at line 1, column 18",
       "invalid history label key `-x`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, "
       "beginning with a letter or digit"},
      {"[harness.claude-code]\nenv_file = \"x\"", "TOML parse error at line 2, column 1",
       fmt::format("unknown field `env_file`, expected one of {}", kHarnessKeys)},
      {"[harness.codex.variant.x]\nvariant = {}", "TOML parse error at line 2, column 1",
       fmt::format("unknown field `variant`, expected one of {}", kVariantKeys)},
      {"harness.claude-code = \"x\"", "TOML parse error at line 1, column 23",
       "invalid type: string \"x\", expected struct HarnessConfig"},
      {"[harness.claude-code]\nvariant.v = 3", "TOML parse error at line 2, column 13",
       "invalid type: integer `3`, expected struct VariantConfig"},
      {"[harness.claude-code]\nmodel = 5", "TOML parse error at line 2, column 9",
       "invalid type: integer `5`, expected a string"},
      {"[harness.claude-code]\nargs = \"-v\"", "TOML parse error at line 2, column 8",
       "invalid type: string \"-v\", expected a sequence"},
      {"[harness.claude-code.variant.-bad]", "TOML parse error at line 1, column 30",
       "invalid harness variant name `-bad`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.claude-code.variant.\"a.b\"]", "TOML parse error at line 1, column 30",
       "invalid harness variant name `a.b`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.claude-code.variant.\"\"]", "TOML parse error at line 1, column 30",
       "invalid harness variant name ``; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[[hooks]]\nmatcher = \"x\"", "TOML parse error at line 1, column 1",
       "missing field `command`"},
      {"[[hooks]]\ncommand = \"x\"\ntimeout = 1.5", "TOML parse error at line 3, column 11",
       "invalid type: floating point `1.5`, expected u64"},
      {"[[hooks]]\ncommand = \"x\"\nmatchers = \"y\"", "TOML parse error at line 3, column 1",
       "unknown field `matchers`, expected one of `command`, `matcher`, `timeout`, "
       "`plugin_name`, `harnesses`"},
      {"hooks = [\"x\"]", "TOML parse error at line 1, column 10",
       "invalid type: string \"x\", expected struct HookEntry"},
  };
  for (const Case& c : cases) {
    // The message needs a name because `position` and `reason` return views into it.
    const std::string message = refusal(c.text);
    EXPECT_EQ(position(message), c.position) << c.text;
    EXPECT_EQ(reason(message), c.reason) << c.text;
  }
}

TEST(ConfigReadTest, FramesTheOffendingLine) {
  // Compares a complete frame once. The carets sit under column 11 and are as wide as the value,
  // two for `-1`, and the text ends with a newline, which `reason` has to strip.
  EXPECT_EQ(refusal("stream = true\ntimeout = -1\n"),
            "TOML parse error at line 2, column 11\n"
            "  |\n"
            "2 | timeout = -1\n"
            "  |           ^^\n"
            "invalid value: integer `-1`, expected u64\n");
}

TEST(ConfigReadTest, SyntaxErrorsAndRepeatedKeysAreTheTomlReaders) {
  // Only the position is compared, as the wording of syntax errors is the TOML reader's own. A
  // repeated key is reported on its second line. The view refers to a temporary string, which
  // lives until the end of this full expression.
  EXPECT_EQ(position(refusal("model = \"a\"\nmodel = \"b\"")),
            "TOML parse error at line 2, column 9");
  // The column is left open, since a missing value could be placed at more than one point of the
  // line.
  EXPECT_TRUE(position(refusal("all = ")).starts_with("TOML parse error at line 1"));
}

TEST(ConfigReadTest, HarnessAndVariantTablesHoldWhatTheyRead) {
  // Read without validation: `hooks` keeps any value until a layer is validated.
  auto read = config::read_file_config(R"(
[harness.claude-code]

[harness.codex]
args = ["-a", "-b", "-c"]
hooks = 5
env = { A = "1" }

[harness.codex.variant.fast]
env_file = ".env"
env_from = { CODEX_HOME = "WORK_CODEX_HOME" }
unset_env = ["OPENAI_API_KEY"]
settings = { deep = { x = 1 } }
)");
  // The error here is a refusal object, so its message comes from `text()`; `parse` gives a plain
  // string.
  ASSERT_TRUE(read) << read.error().text();
  const FileConfig& config = *read;
  // A table without keys exists in the map and equals a default one.
  EXPECT_EQ(config.harness.at("claude-code"), HarnessConfig{});
  const HarnessConfig& codex = config.harness.at("codex");
  // The bare number survives because table hooks are not parsed on reading. The same text through
  // `parse` would be refused, as a table is wanted there.
  EXPECT_EQ(codex.hooks, codec::Value(5));
  // The variants are keyed by `VariantName`, yet the lookup takes plain text.
  const VariantConfig& fast = codex.variant.find("fast")->second;
  EXPECT_EQ(fast.env_file, ".env");
  EXPECT_EQ(fast.env_from, (EnvMap{{"CODEX_HOME", "WORK_CODEX_HOME"}}));
  EXPECT_EQ(fast.unset_env, TextList{"OPENAI_API_KEY"});
  ASSERT_TRUE(fast.settings);
  // Nested tables inside `settings` are kept as object values, not flattened.
  EXPECT_TRUE(fast.settings->find("deep")->is_object());
}

// A document that breaks several rules shows which one is checked first. These messages have no
// frame, so they are compared whole.
TEST(ConfigValidateTest, FirstFailingRuleIsReported) {
  const std::string deliver_codex =
      "`tessary sync` cannot deliver `settings` for harness `codex`: its config file has no "
      "mapping for it. Use `[harness.codex.settings]` if the harness has a config file (see "
      "`sync_file` in `tessary list`), or `[harness.codex] args` for flag-based harnesses";
  struct Case {
    std::string_view text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all = true\nharnesses = []", "`all = true` and `harnesses` are mutually exclusive"},
      {"harnesses = [\"claud:x\"]",
       fmt::format("unknown harness id `claud`. valid ids: {}", kValidIds)},
      {"harnesses = [\"codex\"]\nexclude = [\"nope:x\"]",
       fmt::format("unknown harness id `nope`. valid ids: {}", kValidIds)},
      {"[harness.\"codex:x\"]",
       fmt::format("unknown harness id `codex:x`. valid ids: {}", kValidIds)},
      {"harnesses = [\"claude-code:-x\"]",
       "invalid harness variant name `-x`; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"harnesses = [\"claude-code:\"]",
       "invalid harness variant name ``; expected [A-Za-z0-9][A-Za-z0-9_-]{0,63}"},
      {"[harness.codex.variant.v]\nenv_file = \"\"",
       "variant `env_file` must be a non-empty path without NUL"},
      // The env_file rule is checked before the selection rules.
      {"all = true\nharnesses = []\n[harness.codex.variant.v]\nenv_file = \"a\\u0000b\"",
       "variant `env_file` must be a non-empty path without NUL"},
      // Whatever becomes an argument, an environment entry or a path holds no NUL.
      {"history_dir = \"/var/h\\u0000/etc\"", "`history_dir` must not contain NUL"},
      {"schema_file = \"s\\u0000\"", "`schema_file` must not contain NUL"},
      {"models = [\"a\", \"b\\u0000\"]", "`models` must not contain NUL"},
      {"system = \"\\u0000\"", "`system` must not contain NUL"},
      {"[env]\nA = \"x\\u0000y\"", "`env.A` must not contain NUL"},
      {"[harness.codex]\nbin = \"/bin/true\\u0000x\"", "`harness.codex.bin` must not contain NUL"},
      {"[harness.codex]\nargs = [\"-x\", \"\\u0000\"]",
       "`harness.codex.args` must not contain NUL"},
      {"[harness.codex.variant.v]\nmodel = \"m\\u0000\"",
       "`harness.codex.variant.v.model` must not contain NUL"},
      {"[harness.codex.variant.v.env]\nB = \"\\u0000\"",
       "`harness.codex.variant.v.env.B` must not contain NUL"},
      {"[[hooks]]\ncommand = \"   \"", "a `[[hooks]]` entry needs a non-empty `command`"},
      {"[[hooks]]\ncommand = \"x\"\nharnesses = [\"codex:fast\", \"nope\"]",
       "`[[hooks]].harnesses` accepts base harness ids, not variant selector `codex:fast`; "
       "variants share one synced harness config"},
      {"[[hooks]]\ncommand = \"x\"\nharnesses = [\"codex\", \"nope\"]",
       fmt::format("unknown harness id `nope`. valid ids: {}", kValidIds)},
      {"[[hooks]]\ncommand = \"x\"\n[[hooks]]\ncommand = \"\"",
       "a `[[hooks]]` entry needs a non-empty `command`"},
      {"[harness.codex.settings]", deliver_codex},
      {"[harness.codex]\nallowed_tools = []",
       "`tessary sync` cannot deliver `allowed_tools` for harness `codex`: its config file has "
       "no mapping for it. Use `[harness.codex.settings]` if the harness has a config file (see "
       "`sync_file` in `tessary list`), or `[harness.codex] args` for flag-based harnesses"},
      {"[harness.opencode]\ndenied_tools = [\"bash\"]",
       "`tessary sync` cannot deliver `denied_tools` for harness `opencode`: its config file has "
       "no mapping for it. Use `[harness.opencode.settings]` if the harness has a config file "
       "(see `sync_file` in `tessary list`), or `[harness.opencode] args` for flag-based "
       "harnesses"},
      {"[harness.qwen.hooks]",
       "`tessary sync` cannot deliver `hooks` for harness `qwen`: its config file has no mapping "
       "for it. Use `[harness.qwen.settings]` if the harness has a config file (see `sync_file` "
       "in `tessary list`), or `[harness.qwen] args` for flag-based harnesses"},
      {"[harness.claude-code]\nsettings = 3",
       "`settings` for harness `claude-code` must be a table (e.g. "
       "`[harness.claude-code.settings]`)"},
      {"[harness.claude-code]\nhooks = 5",
       "`hooks` for harness `claude-code` must be a table (e.g. `[harness.claude-code.hooks]`)"},
      {"[harness.goose.variant.v]\nsettings = {}",
       "`tessary sync` cannot deliver `settings` for harness variant `goose:v`"},
      {"[harness.crush.variant.v]\nhooks = \"x\"",
       "`tessary sync` cannot deliver `hooks` for harness variant `crush:v`"},
      {"[harness.claude-code.variant.v]\nhooks = \"x\"",
       "`hooks` for harness variant `claude-code:v` must be a table"},
      {"[env]\n\"1X\" = \"v\"", "environment variable names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"[harness.codex.env]\n\"A-B\" = \"v\"",
       "environment variable names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"[harness.codex.variant.v]\nenv_from = { HOME_DIR = \"not ok\" }",
       "environment variable names must match [A-Za-z_][A-Za-z0-9_]*"},
      {"[harness.codex.variant.v]\nunset_env = [\"\xC3\xA9\"]",
       "environment variable names must match [A-Za-z_][A-Za-z0-9_]*"},
  };
  // The input is printed on failure, because several cases expect the same message.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(ConfigValidateTest, AcceptedForms) {
  // These lie just across the line from refused forms. Empty lists and tables pass where the
  // harness supports the key. A selector may name a variant that no table defines, such as
  // `claude-code:work_1`. A command padded with blanks is accepted, whereas one made only of
  // blanks is not, and a leading underscore is valid in a variable name.
  for (std::string_view text : {
           "all = false\nharnesses = []",
           "harnesses = [\"claude-code:work_1\"]\nexclude = [\"goose:x\"]",
           "[harness.claude-code]\nsettings = {}\nhooks = {}\nallowed_tools = [\"Read\"]",
           "[harness.crush.variant.v]\nallowed_tools = []\ndenied_tools = []\nsettings = {}",
           "[[hooks]]\ncommand = \" gate \"\nharnesses = [\"cursor\"]\ntimeout = 0",
           "[harness.codex.variant.v]\nenv_from = { _X = \"HOME\" }\nunset_env = [\"A_1\"]",
       }) {
    EXPECT_TRUE(config::parse(text)) << text;
  }
}

TEST(ConfigMergeTest, LaterLayersWinKeyByKey) {
  // The first argument is the layer of lower priority, and swapping the two changes the result.
  const auto merged = [](std::string_view earlier, std::string_view later) {
    return config::merge(read_ok(earlier), read_ok(later));
  };
  {
    // `all` and `harnesses` exclude each other, so a later layer that sets one must clear the
    // other. Otherwise two valid layers would merge into a configuration that validation refuses.
    const FileConfig m = merged("all = true", "harnesses = [\"codex\"]");
    EXPECT_FALSE(m.all);
    EXPECT_EQ(m.harnesses, TextList{"codex"});
  }
  {
    // The same rule in the other direction: the inherited list is dropped, not kept beside `all`.
    const FileConfig m = merged("harnesses = [\"codex\"]", "all = true");
    EXPECT_EQ(m.all, true);
    EXPECT_FALSE(m.harnesses);
  }
  // A later empty list wins because it was set. This is how a layer takes back an inherited list,
  // while the next line shows that leaving the key out inherits it.
  EXPECT_EQ(merged("allowed_tools = [\"a\"]", "allowed_tools = []").allowed_tools, TextList{});
  EXPECT_EQ(merged("allowed_tools = [\"a\"]", "model = \"m\"").allowed_tools, TextList{"a"});
  // Hooks are replaced as a whole list, not appended to the earlier one.
  EXPECT_EQ(merged("[[hooks]]\ncommand = \"x\"", "hooks = []").hooks, std::vector<HookEntry>{});
  // Maps merge by name instead: `B` takes the later value and `A` stays.
  EXPECT_EQ(merged("env = { A = \"1\", B = \"1\" }", "env = { B = \"2\" }").env,
            (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(merged("history_labels = { a = \"1\", b = \"1\" }", "history_labels = { b = \"2\" }")
                .history_labels->labels(),
            (HistoryLabels::Map{{"a", "1"}, {"b", "2"}}));
  // With labels in neither layer the member stays unset, but an empty table in one layer is enough
  // to make it set and empty.
  EXPECT_FALSE(merged("", "").history_labels);
  EXPECT_EQ(merged("", "history_labels = {}").history_labels, HistoryLabels());
}

TEST(ConfigMergeTest, HarnessTablesAndVariantsMergeByTheirOwnRules) {
  // Both layers hold `claude-code` and its variant `v`, so their members meet one by one. `codex`
  // exists only in the earlier layer and `w` only in the later, which shows that the merge keeps
  // tables from both sides.
  const FileConfig m = config::merge(read_ok(R"(
[harness.claude-code]
model = "opus"
settings = { a = 1, b = 2 }
env = { A = "1" }
[harness.claude-code.variant.v]
bin = "/old"
unset_env = ["X"]
env_from = { P = "Q" }
[harness.codex]
model = "gpt"
)"),
                                     read_ok(R"(
[harness.claude-code]
settings = { c = 3 }
env = { B = "2" }
[harness.claude-code.variant.v]
unset_env = []
env_from = { R = "S" }
[harness.claude-code.variant.w]
model = "haiku"
)"));
  const HarnessConfig& claude = m.harness.at("claude-code");
  // The later table does not mention `model`, so the earlier value shows through.
  EXPECT_EQ(claude.model, "opus");
  EXPECT_EQ(claude.settings, codec::Value::object({{"c", 3}}));  // replaced whole
  EXPECT_EQ(claude.env, (EnvMap{{"A", "1"}, {"B", "2"}}));
  const VariantConfig& v = claude.variant.find("v")->second;
  // A variant present in both layers is merged member by member, not replaced, or `bin` would be
  // lost.
  EXPECT_EQ(v.bin, "/old");
  EXPECT_EQ(v.unset_env, TextList{"X"});  // an empty later list leaves it
  // `env_from` joins by name like `env`, so the two different names are both kept.
  EXPECT_EQ(v.env_from, (EnvMap{{"P", "Q"}, {"R", "S"}}));
  EXPECT_EQ(claude.variant.find("w")->second.model, "haiku");
  EXPECT_EQ(m.harness.at("codex").model, "gpt");
}

TEST(ConfigLookupTest, VariantThenTableThenTopLevel) {
  // Not const, because the test adds a model at one level after another. `work` has its own
  // arguments and `bare` is an empty variant, so the two show overriding and inheriting side by
  // side.
  FileConfig config = read_ok(R"(
model = "top"
reasoning = "low"
[harness.claude-code]
args = ["-a", "-b", "-c"]
bin = "/opt/claude"
[harness.claude-code.variant.work]
args = ["-w"]
[harness.claude-code.variant.bare]
)");
  // Neither the variant nor the table has a model yet, so the lookup falls to the top level. The
  // steps below set one at the table and then at the variant, each hiding the level beneath.
  EXPECT_EQ(config.model_for("claude-code:work"), "top");
  config.harness["claude-code"].model = "table";
  EXPECT_EQ(config.model_for("claude-code:work"), "table");
  config.harness["claude-code"].variant.find("work")->second.model = "variant";
  EXPECT_EQ(config.model_for("claude-code:work"), "variant");
  // The selector without a variant is not affected by what `work` sets.
  EXPECT_EQ(config.model_for("claude-code"), "table");
  EXPECT_EQ(config.model_for("codex"), "top");
  // No table exists for `codex`, let alone for its variant, and the lookup still falls back
  // instead of failing.
  EXPECT_EQ(config.reasoning_for("codex:any"), "low");

  // The begin and end iterators come from two separate calls, so both must refer to the same
  // stored list to form a valid range.
  const std::vector<std::string> work(config.args_for("claude-code:work").begin(),
                                      config.args_for("claude-code:work").end());
  // A variant's arguments replace those of the table: one is left, where appending would have
  // given four.
  EXPECT_EQ(work, TextList{"-w"});
  EXPECT_EQ(config.args_for("claude-code").size(), 3u);
  // `bare` sets no arguments and so inherits the three of its table.
  EXPECT_EQ(config.args_for("claude-code:bare").size(), 3u);
  EXPECT_TRUE(config.args_for("codex").empty());

  EXPECT_EQ(config.bin_for("claude-code:bare"), "/opt/claude");
  // There is no `codex` table and no top-level key for a binary, so nothing is found.
  EXPECT_FALSE(config.bin_for("codex:x"));
  // A null pointer means either that the selector names no variant or that the named one is not
  // defined. An empty variant table still counts as defined, as the last check shows.
  EXPECT_EQ(config.variant_for("claude-code"), nullptr);
  EXPECT_EQ(config.variant_for("claude-code:nope"), nullptr);
  EXPECT_NE(config.variant_for("claude-code:bare"), nullptr);
}

}  // namespace
}  // namespace tessary
