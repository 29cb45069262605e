/*
 * Checks whole launch command lines, from the tool id to the final arguments and environment. A
 * table row describes one launch; `launch` looks up the tool's entry, runs its builder, adds the
 * reasoning arguments and renders the result as a single line, which must match the row's expected
 * text exactly. Because the comparison covers the full line, a moved, missing or extra argument
 * fails as surely as a wrong one. The smaller tests check prompt folding, a prompt that resembles
 * options, and a stored sample of opencode output.
 */
#include "tessary-core/domain/argv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "codec/refusal.h"
#include "codec/source.h"
#include "tessary-core/domain/harness.h"

namespace tessary {
namespace {

using PM = PermissionMode;
using OF = OutputFormat;

// One launch as the planner would make it: the row's builder, then the
// reasoning arguments, with the row's fixed and per-mode environment.
struct LaunchCase {
  // The id handed to `by_id`, which need not be the executable's name: "claude-code" starts
  // `claude` and "cursor" starts `cursor-agent`.
  std::string_view tool;
  // The fields from here on have defaults, so a row names only what it varies. Designated
  // initializers must follow the declaration order, so reordering these fields breaks the rows
  // that use them.
  PermissionMode mode = PM::kDefault;
  OutputFormat format = OF::kText;
  Delivery delivery = Delivery::kArgument;
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> system_prompt = std::nullopt;
  // When a row sets this along with `system_prompt`, claude-code is expected to pass only the
  // file.
  std::optional<std::string> system_file = std::nullopt;
  std::optional<std::string> resume = std::nullopt;
  // Some rows set this without `resume` to show that no fork flag appears, and others set it for
  // tools whose builder does not read it, such as codex and goose.
  bool fork = false;
  std::optional<std::string> schema = std::nullopt;
  // Not part of `LaunchInput`: `launch` applies it, either by changing the model name or by adding
  // arguments after the builder has run.
  std::optional<std::string> reasoning = std::nullopt;
  // Views a string literal, which outlives the table.
  std::string_view expected = {};
};

// Decides whether an argument can be shown without quotes. `/tmp/sys.md` and `{}` can; `fix it`
// cannot, because of its space. An empty argument needs quotes too, or it would vanish from the
// rendered line.
bool bare(std::string_view arg) {
  if (arg.empty()) return false;
  for (char c : arg) {
    // Lets through printable ASCII from '!' to '~' except quotes and backslashes. A non-ASCII byte
    // is refused whether char is signed or not: as a negative value it falls below the space, as a
    // positive one it lies above '~'.
    if (c <= ' ' || c == '"' || c == '\\' || c == '\'' || c > '~') return false;
  }
  return true;
}

// The vector with spaced or escaped elements quoted, then any environment.
std::string render(const Argv& argv, const EnvPairs& env) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    // Quoting also escapes line breaks, so a folded prompt appears as `"be brief\n\nfix it"` with
    // a visible backslash and n. The expected raw strings contain those same characters, not real
    // line breaks.
    out += bare(arg) ? arg : codec::quote_literal(arg);
  }
  // Two spaces set the environment apart from the arguments, as in `-t "fix it"  env
  // GOOSE_MODE=approve`. Values are printed as they are, without quotes, so opencode's JSON
  // configuration stays readable. A tool without variables for the mode adds nothing to the line.
  for (const auto& [name, value] : env) out += "  env " + name + "=" + value;
  return out;
}

// Rebuilds a launch in a fixed order: look up the tool, fill the input, adjust the model, build
// the vector, append the reasoning arguments, render. The results are used unchecked, so a row
// must name a known tool, may set `reasoning` only for a tool that supports it, and must set a
// model too when that tool carries the effort in the model id.
std::string launch(const LaunchCase& c) {
  const HarnessSpec& spec = *by_id(c.tool);
  // The program comes from the tool's entry, and the prompt is the same in every row. Its space
  // makes it show up quoted, so the expected text proves that it stayed one argument.
  LaunchInput input{.model = c.model,
                    .system_prompt = c.system_prompt,
                    .resume = c.resume,
                    .schema = c.schema,
                    .system_file = c.system_file,
                    .program = std::string(spec.executable),
                    .prompt = "fix it",
                    .mode = c.mode,
                    .format = c.format,
                    .delivery = c.delivery,
                    .fork = c.fork};
  std::vector<std::string> extra;
  if (c.reasoning) {
    // Such a tool has no separate flag: the effort becomes part of the model name, so "gpt-5" with
    // "high" turns into "gpt-5-high". This must happen before the builder runs, since the builder
    // copies the model into the vector.
    if (spec.reasoning->kind == ReasoningDelivery::Kind::kModelId) {
      input.model = *input.model + "-" + *c.reasoning;
    }
    // Asked for either kind. The cursor row expects nothing beyond the changed model name, while
    // copilot gets `--reasoning-effort high`.
    extra = spec.reasoning->args(*c.reasoning);
  }
  Argv argv = spec.argv(input);
  // The extra arguments go last, even after the prompt, as in `codex exec --json "fix it" -c
  // model_reasoning_effort=high`.
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The environment depends on the mode. goose, whose builder ignores the mode, gets it only this
  // way: approve by default, smart_approve for auto and auto for bypass.
  return render(argv, spec.launch_env(c.mode));
}

// Covers differences between the tools that are easy to break. Stdin rows must not show the
// prompt, control rows shrink to what the dialogue mode accepts, and codex must keep --sandbox
// before `resume` but its bypass flag after it. Several rows set values that the tool's builder
// ignores, such as goose's model or crush's bypass mode, and expect no trace of them.
TEST(LaunchTest, EveryToolAcrossModesFormatsDeliveriesSessionsAndReasoning) {
  // Grouped by tool. When a builder gains or moves a flag, each row whose input reaches it needs
  // its expected line changed, including the order of the arguments.
  const std::vector<LaunchCase> cases = {
      // claude-code
      {.tool = "claude-code",
       .format = OF::kJson,
       .expected = R"(claude -p "fix it" --permission-mode dontAsk --output-format json)"},
      {.tool = "claude-code",
       .mode = PM::kReadOnly,
       .expected =
           R"(claude -p "fix it" --permission-mode bypassPermissions --tools Read Grep Glob WebFetch WebSearch --output-format text)"},
      {.tool = "claude-code",
       .mode = PM::kPlan,
       .expected = R"(claude -p "fix it" --permission-mode plan --output-format text)"},
      {.tool = "claude-code",
       .mode = PM::kEdit,
       .expected = R"(claude -p "fix it" --permission-mode acceptEdits --output-format text)"},
      {.tool = "claude-code",
       .mode = PM::kAuto,
       .expected = R"(claude -p "fix it" --permission-mode auto --output-format text)"},
      {.tool = "claude-code",
       .mode = PM::kBypass,
       .expected =
           R"(claude -p "fix it" --permission-mode bypassPermissions --output-format text)"},
      {.tool = "claude-code",
       .format = OF::kStreamJson,
       .delivery = Delivery::kStdin,
       .model = "opus",
       .system_prompt = "be brief",
       .system_file = "/tmp/sys.md",
       .resume = "s-1",
       .fork = true,
       .schema = "{}",
       .expected =
           R"(claude -p --input-format text --permission-mode dontAsk --model opus --append-system-prompt-file /tmp/sys.md --resume s-1 --fork-session --output-format stream-json --verbose --json-schema {})"},
      {.tool = "claude-code",
       .mode = PM::kEdit,
       .format = OF::kStreamJson,
       .delivery = Delivery::kControl,
       .system_prompt = "be brief",
       .expected =
           R"(claude -p --input-format stream-json --permission-mode acceptEdits --append-system-prompt "be brief" --output-format stream-json --verbose)"},
      {.tool = "claude-code",
       .format = OF::kJson,
       .fork = true,
       .reasoning = "high",
       .expected =
           R"(claude -p "fix it" --permission-mode dontAsk --output-format json --effort high)"},
      // codex
      {.tool = "codex", .format = OF::kJson, .expected = R"(codex exec --json "fix it")"},
      {.tool = "codex",
       .mode = PM::kReadOnly,
       .expected = R"(codex exec --sandbox read-only "fix it")"},
      {.tool = "codex",
       .mode = PM::kPlan,
       .format = OF::kStreamJson,
       .expected = R"(codex exec --sandbox read-only --json "fix it")"},
      {.tool = "codex",
       .mode = PM::kAuto,
       .expected = R"(codex exec --sandbox workspace-write "fix it")"},
      {.tool = "codex",
       .mode = PM::kBypass,
       .format = OF::kJson,
       .system_prompt = "be brief",
       .expected =
           R"(codex exec --dangerously-bypass-approvals-and-sandbox --json "be brief\n\nfix it")"},
      {.tool = "codex",
       .mode = PM::kAuto,
       .format = OF::kJson,
       .model = "gpt-5-codex",
       .resume = "s-1",
       .fork = true,
       .expected =
           R"(codex exec --sandbox workspace-write resume --model gpt-5-codex --json s-1 "fix it")"},
      {.tool = "codex",
       .mode = PM::kReadOnly,
       .delivery = Delivery::kStdin,
       .resume = "s-1",
       .expected = R"(codex exec --sandbox read-only resume s-1 -)"},
      {.tool = "codex",
       .mode = PM::kBypass,
       .format = OF::kJson,
       .resume = "s-1",
       .expected =
           R"(codex exec resume --dangerously-bypass-approvals-and-sandbox --json s-1 "fix it")"},
      {.tool = "codex",
       .format = OF::kStreamJson,
       .delivery = Delivery::kControl,
       .model = "gpt-5",
       .resume = "s-1",
       .expected = R"(codex app-server)"},
      {.tool = "codex",
       .format = OF::kJson,
       .reasoning = "high",
       .expected = R"(codex exec --json "fix it" -c model_reasoning_effort=high)"},
      // opencode
      {.tool = "opencode",
       .format = OF::kJson,
       .expected = R"(opencode run --format json "fix it")"},
      {.tool = "opencode", .expected = R"(opencode run --format default "fix it")"},
      {.tool = "opencode",
       .format = OF::kStreamJson,
       .expected = R"(opencode run --format json "fix it")"},
      {.tool = "opencode",
       .mode = PM::kReadOnly,
       .format = OF::kJson,
       .expected = R"(opencode run --agent plan --format json "fix it")"},
      {.tool = "opencode",
       .mode = PM::kPlan,
       .format = OF::kJson,
       .expected = R"(opencode run --agent plan --format json "fix it")"},
      {.tool = "opencode",
       .mode = PM::kEdit,
       .format = OF::kJson,
       .expected =
           R"(opencode run --format json "fix it"  env OPENCODE_CONFIG_CONTENT={"permission":{"edit":"allow","bash":"deny"}})"},
      {.tool = "opencode",
       .mode = PM::kBypass,
       .format = OF::kJson,
       .model = "anthropic/sonnet",
       .system_prompt = "be brief",
       .resume = "ses_1",
       .fork = true,
       .expected =
           R"(opencode run --dangerously-skip-permissions --format json -m anthropic/sonnet --session ses_1 --fork "be brief\n\nfix it")"},
      {.tool = "opencode",
       .format = OF::kJson,
       .delivery = Delivery::kStdin,
       .fork = true,
       .expected = R"(opencode run --format json)"},
      // goose
      {.tool = "goose",
       .expected = R"(goose run --with-builtin developer -t "fix it"  env GOOSE_MODE=approve)"},
      {.tool = "goose",
       .mode = PM::kAuto,
       .format = OF::kJson,
       .model = "ignored",
       .expected =
           R"(goose run --with-builtin developer -t "fix it"  env GOOSE_MODE=smart_approve)"},
      {.tool = "goose",
       .mode = PM::kBypass,
       .delivery = Delivery::kStdin,
       .system_prompt = "be brief",
       .resume = "s-1",
       .fork = true,
       .expected =
           R"(goose run --with-builtin developer --system "be brief" --resume --name s-1 -i -  env GOOSE_MODE=auto)"},
      {.tool = "goose",
       .delivery = Delivery::kControl,
       .resume = "s-1",
       .expected = R"(goose acp  env GOOSE_MODE=approve)"},
      // qwen
      {.tool = "qwen",
       .expected =
           R"(qwen --approval-mode default -p "fix it"  env QWEN_CODE_SUPPRESS_YOLO_WARNING=1)"},
      {.tool = "qwen",
       .mode = PM::kReadOnly,
       .format = OF::kJson,
       .expected =
           R"(qwen --approval-mode plan --output-format json -p "fix it"  env QWEN_CODE_SUPPRESS_YOLO_WARNING=1)"},
      {.tool = "qwen",
       .mode = PM::kPlan,
       .format = OF::kStreamJson,
       .expected =
           R"(qwen --approval-mode plan --output-format stream-json -p "fix it"  env QWEN_CODE_SUPPRESS_YOLO_WARNING=1)"},
      {.tool = "qwen",
       .mode = PM::kEdit,
       .expected =
           R"(qwen --approval-mode auto-edit -p "fix it"  env QWEN_CODE_SUPPRESS_YOLO_WARNING=1)"},
      {.tool = "qwen",
       .mode = PM::kAuto,
       .expected =
           R"(qwen --approval-mode auto -p "fix it"  env QWEN_CODE_SUPPRESS_YOLO_WARNING=1)"},
      {.tool = "qwen",
       .mode = PM::kBypass,
       .format = OF::kStreamJson,
       .model = "qwen3-coder",
       .system_prompt = "be brief",
       .resume = "s-1",
       .expected =
           R"(qwen --yolo -m qwen3-coder --output-format stream-json --resume s-1 -p "be brief\n\nfix it"  env QWEN_CODE_SUPPRESS_YOLO_WARNING=1)"},
      {.tool = "qwen",
       .delivery = Delivery::kStdin,
       .expected = R"(qwen --approval-mode default  env QWEN_CODE_SUPPRESS_YOLO_WARNING=1)"},
      // crush
      {.tool = "crush", .format = OF::kJson, .expected = R"(crush run -q "fix it")"},
      {.tool = "crush",
       .mode = PM::kBypass,
       .model = "sonnet",
       .system_prompt = "be brief",
       .resume = "s-1",
       .expected = R"(crush run -q --session s-1 -m sonnet "be brief\n\nfix it")"},
      {.tool = "crush", .delivery = Delivery::kStdin, .expected = R"(crush run -q)"},
      // copilot
      {.tool = "copilot", .expected = R"(copilot -p "fix it")"},
      {.tool = "copilot",
       .mode = PM::kReadOnly,
       .expected =
           R"(copilot -p "fix it" --allow-all-tools --allow-all-paths --deny-tool shell --deny-tool write --no-ask-user)"},
      {.tool = "copilot", .mode = PM::kPlan, .expected = R"(copilot -p "fix it" --mode plan)"},
      {.tool = "copilot",
       .mode = PM::kEdit,
       .system_prompt = "be brief",
       .expected =
           R"(copilot -p "be brief\n\nfix it" --allow-tool write --allow-tool read --allow-all-paths --no-ask-user)"},
      {.tool = "copilot",
       .mode = PM::kBypass,
       .delivery = Delivery::kStdin,
       .model = "gpt-5",
       .resume = "s-1",
       .expected =
           R"(copilot --allow-all-tools --allow-all-paths --no-ask-user --model gpt-5 --resume s-1)"},
      {.tool = "copilot",
       .mode = PM::kBypass,
       .delivery = Delivery::kControl,
       .model = "gpt-5",
       .resume = "s-1",
       .expected = R"(copilot --acp --allow-all-tools --allow-all-paths --no-ask-user)"},
      {.tool = "copilot",
       .reasoning = "high",
       .expected = R"(copilot -p "fix it" --reasoning-effort high)"},
      // cursor
      {.tool = "cursor",
       .format = OF::kStreamJson,
       .expected = R"(cursor-agent -p "fix it" --trust --output-format stream-json)"},
      {.tool = "cursor",
       .mode = PM::kReadOnly,
       .format = OF::kStreamJson,
       .expected = R"(cursor-agent -p "fix it" --trust --mode ask --output-format stream-json)"},
      {.tool = "cursor",
       .mode = PM::kPlan,
       .format = OF::kText,
       .expected = R"(cursor-agent -p "fix it" --trust --mode plan --output-format text)"},
      {.tool = "cursor",
       .mode = PM::kBypass,
       .format = OF::kStreamJson,
       .model = "gpt-5",
       .system_prompt = "be brief",
       .reasoning = "high",
       .expected =
           R"(cursor-agent -p "be brief\n\nfix it" --force --model gpt-5-high --output-format stream-json)"},
      {.tool = "cursor",
       .format = OF::kJson,
       .delivery = Delivery::kStdin,
       .resume = "s-1",
       .expected = R"(cursor-agent -p --trust --resume s-1 --output-format json)"},
  };
  for (const LaunchCase& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the two printed lines show which
    // launch differs and where.
    EXPECT_EQ(launch(c), c.expected);
  }
}

TEST(LaunchTest, PromptWithSystemFoldsOnlyAPresentSystemPrompt) {
  LaunchInput input{.prompt = "P"};
  EXPECT_EQ(prompt_with_system(input), "P");
  // Set but empty, which differs from unset as an optional yet must give the same result: no
  // leading blank lines.
  input.system_prompt = "";
  EXPECT_EQ(prompt_with_system(input), "P");
  input.system_prompt.emplace("S");
  EXPECT_EQ(prompt_with_system(input), "S\n\nP");
}

TEST(LaunchTest, APromptThatLooksLikeAnOptionStaysOneArgument) {
  // Default mode, text format and no model add no flags, which leaves just the program, `exec` and
  // the prompt.
  const LaunchInput input{.program = "/opt/bin/codex", .prompt = "--help; rm -rf $HOME"};
  // Compares the vectors themselves, not the rendered line, so the borders between elements are
  // checked directly. The semicolon and `$HOME` must arrive unchanged, because no shell splits or
  // expands them.
  EXPECT_EQ(argv_codex(input), (Argv{"/opt/bin/codex", "exec", "--help; rm -rf $HOME"}));
}

// opencode is asked for `--format json` when stream-json is wanted: its json
// output is already one event per line, as the real tool writes it.
TEST(LaunchTest, OpencodeJsonOutputIsOneEventPerLine) {
  // The macro must expand to a string literal, as it is joined to the path at compile time.
  std::ifstream file(HALVORA_SOURCE_DIR "/tessary-core/testdata/agent-output/opencode-run-json.stdout");
  // Stops here if the sample cannot be opened, since the loop would otherwise read nothing.
  ASSERT_TRUE(file);
  std::string line;
  std::size_t events = 0;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    // Each line is parsed alone, so an event spread over several lines would fail at its first
    // line.
    auto event = codec::parse(line);
    // Must stop the test on failure, because the next check dereferences `event`.
    ASSERT_TRUE(event) << line;
    // The object check comes first, so `find` runs only on an object.
    EXPECT_TRUE(event->is_object() && event->find("type") != nullptr) << line;
    ++events;
  }
  // Without this an empty sample would pass, as no line would have been checked.
  EXPECT_GT(events, 0u);
}

}  // namespace
}  // namespace tessary
