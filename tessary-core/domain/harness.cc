/*
 * Holds the fixed table of command-line harnesses, with the lookups and parsers that lead into it.
 * Small constexpr builders assemble mode entries, hook shapes and mock deliveries, and kRegistry
 * joins them into one spec per harness. HarnessIdentity::parse splits a selector at its colon,
 * checks the variant and finds the spec through by_id; the spec then answers questions about
 * modes, launch environment and approvals. The table is constant, so lookups hand out pointers
 * into it and an identity can keep its spec pointer for the whole run.
 */
#include "tessary-core/domain/harness.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

using PM = PermissionMode;
using OF = OutputFormat;

// Spells out the element type because deduction from bare literals would give an array of const
// char*. The count is checked one way only: too many texts fail to compile, while too few leave
// empty views at the end.
template <std::size_t N>
using Texts = std::array<std::string_view, N>;

// Mode entries. Unless an entry says otherwise, approvals are declined in
// every mode but auto and bypass.
constexpr ModeSupport entry(PermissionMode mode) {
  // HarnessSpec::declines_approvals repeats this auto and bypass rule for modes a harness doesn't
  // list, so a change here belongs there too.
  return ModeSupport{.mode = mode,
                     .prompt_prefix = std::nullopt,
                     .env = {},
                     .may_hang = false,
                     .declines_approvals = mode != PM::kAuto && mode != PM::kBypass};
}

// The three escaped bytes are the UTF-8 form of an em dash. The space after them matters: a hex
// escape swallows any hex digits that follow it directly. The text ends in a colon because the
// user's task is meant to come right after it.
constexpr std::string_view kCodexPlanPrefix =
    "PLAN MODE: research the task and produce an implementation plan only \xE2\x80\x94 do not "
    "edit or create files and do not run mutating commands (reading and searching files, "
    "configs, and docs is allowed); even if asked to execute, treat it as a request to plan "
    "the execution. Reply with a short intent paragraph, explicit in-scope vs out-of-scope, "
    "then a 6-10 item ordered checklist (discovery, changes, tests, rollout). The task to plan:";

// Attached to the edit mode alone: file edits are allowed while shell commands are denied.
constexpr std::array<StaticEnv, 1> kOpencodeEditEnv = {
    {{"OPENCODE_CONFIG_CONTENT", R"({"permission":{"edit":"allow","bash":"deny"}})"}}};
// Goose's own mode words don't line up with PermissionMode. Its "auto" belongs to kBypass here,
// while kAuto gets "smart_approve"; matching them up by name would give an auto run the bypass
// behaviour.
constexpr std::array<StaticEnv, 1> kGooseDefaultEnv = {{{"GOOSE_MODE", "approve"}}};
constexpr std::array<StaticEnv, 1> kGooseAutoEnv = {{{"GOOSE_MODE", "smart_approve"}}};
constexpr std::array<StaticEnv, 1> kGooseBypassEnv = {{{"GOOSE_MODE", "auto"}}};
// Goes into the spec's extra_env rather than a mode entry, so launch_env sets it whatever the
// mode.
constexpr std::array<StaticEnv, 1> kQwenEnv = {{{"QWEN_CODE_SUPPRESS_YOLO_WARNING", "1"}}};

// This and the next three helpers take the entry by value and return the changed copy, so they can
// wrap entry() in a constant expression and leave the other fields at their defaults.
constexpr ModeSupport with_prefix(ModeSupport support, std::string_view prefix) {
  support.prompt_prefix = prefix;
  return support;
}
constexpr ModeSupport with_env(ModeSupport support, std::span<const StaticEnv> env) {
  support.env = env;
  return support;
}
// Overrides what entry() derived from the mode. Crush's default mode uses it, so that mode counts
// as not declining approvals although it is neither auto nor bypass.
constexpr ModeSupport approving(ModeSupport support) {
  support.declines_approvals = false;
  return support;
}
// Marks a mode in which a run may stall; of the lists below, only Cursor's default mode carries
// it.
constexpr ModeSupport hang_prone(ModeSupport support) {
  support.may_hang = true;
  return support;
}

// Each list is the full set of modes its harness supports: a mode left out makes mode_support
// return null. Codex has no edit entry, for example, and Goose has only default, auto and bypass.
// The order is also the order in which mode_list prints them.
constexpr std::array kAllModes = {entry(PM::kReadOnly), entry(PM::kPlan), entry(PM::kDefault),
                                  entry(PM::kEdit),     entry(PM::kAuto), entry(PM::kBypass)};
constexpr std::array kCodexModes = {entry(PM::kReadOnly),
                                    with_prefix(entry(PM::kPlan), kCodexPlanPrefix),
                                    entry(PM::kDefault), entry(PM::kAuto), entry(PM::kBypass)};
constexpr std::array kOpencodeModes = {entry(PM::kReadOnly), entry(PM::kPlan), entry(PM::kDefault),
                                       with_env(entry(PM::kEdit), kOpencodeEditEnv),
                                       entry(PM::kBypass)};
constexpr std::array kGooseModes = {with_env(entry(PM::kDefault), kGooseDefaultEnv),
                                    with_env(entry(PM::kAuto), kGooseAutoEnv),
                                    with_env(entry(PM::kBypass), kGooseBypassEnv)};
constexpr std::array kCrushModes = {approving(entry(PM::kDefault)), entry(PM::kBypass)};
constexpr std::array kCopilotModes = {entry(PM::kReadOnly), entry(PM::kPlan), entry(PM::kDefault),
                                      entry(PM::kEdit), entry(PM::kBypass)};
constexpr std::array kCursorModes = {entry(PM::kReadOnly), entry(PM::kPlan),
                                     hang_prone(entry(PM::kDefault)), entry(PM::kBypass)};

// The first two lists hold the same formats in opposite order. Claude Code and Codex use the first
// and Qwen the second, so merging them would change the order one of them reports.
constexpr std::array kJsonStream = {OF::kJson, OF::kStreamJson};
constexpr std::array kStreamJson = {OF::kStreamJson, OF::kJson};
constexpr std::array kJsonOnly = {OF::kJson};
constexpr std::array kStreamOnly = {OF::kStreamJson};

constexpr Texts<1> kOpencodeServe = {"serve"};
constexpr Texts<2> kOpencodeAddress = {"--port", "{address}"};
constexpr Texts<1> kCrushServe = {"server"};
constexpr Texts<2> kCrushAddress = {"-H", "unix://{address}"};

// Each element is one argument, so the -c option and its setting stay separate entries and need no
// shell quoting.
constexpr Texts<3> kCodexMockArgs = {"-c", "features.hooks=true",
                                     "--dangerously-bypass-hook-trust"};

// A key path into a JSON document, one element per nesting level; this one names a top-level
// "hooks" key.
constexpr Texts<1> kHooksKey = {"hooks"};
constexpr Texts<1> kPreToolUse = {"PreToolUse"};
// Differs from the list above only in its first letter. JSON keys are case-sensitive, so the two
// can't share one constant.
constexpr Texts<1> kCopilotEvents = {"preToolUse"};
constexpr Texts<4> kCursorEvents = {"beforeShellExecution", "beforeReadFile", "beforeMCPExecution",
                                    "preToolUse"};

// A template in which only {name} is a placeholder. The outer braces are JSON, so the text as it
// stands is not a valid fmt format string.
constexpr std::string_view kGooseManifest = R"({
  "name": "{name}",
  "version": "0.1.0",
  "description": "Pre-tool hook installed by tessary."
})";

// Here {name}, {export} and {argv} are placeholders, and the other braces are JavaScript. The
// plugin sends the tool call as JSON to the command's stdin and reads its stdout. A decision of
// "deny" throws, which blocks the call; an object in updated_input is merged into the arguments,
// so keys it doesn't mention keep their values. An empty reply, a reply that isn't JSON or a
// failed spawn returns early and leaves the call as it was. The request and reply field names are
// a contract with the external command.
constexpr std::string_view kOpencodePlugin = R"(// {name} OpenCode plugin, installed by tessary.
// OpenCode lets only an in-process plugin block a tool call, so this shim
// bridges its "tool.execute.before" hook to an external command.
// Re-running the sync regenerates this file.
export const {export} = async ({ directory }) => ({
  "tool.execute.before": async (input, output) => {
    const tool = input?.tool ?? "";
    if (!tool) return;
    const args = output?.args ?? {};
    const cwd = args.workdir ?? directory ?? ".";
    const request = JSON.stringify({
      tool_name: tool,
      tool_input: args,
      cwd,
      session_id: input?.sessionID,
    });
    let reply;
    try {
      const child = Bun.spawn({argv}, { cwd, stdin: "pipe", stdout: "pipe", stderr: "ignore" });
      child.stdin.write(request);
      child.stdin.end();
      reply = await new Response(child.stdout).text();
      await child.exited;
    } catch {
      return;
    }
    const text = reply.trim();
    if (!text) return;
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return;
    }
    if (answer?.decision === "deny") {
      throw new Error(answer.reason || "Blocked by {name}");
    }
    const updated = answer?.updated_input;
    if (updated && typeof updated === "object" && !Array.isArray(updated) && output?.args) {
      Object.assign(output.args, updated);
    }
  },
});
)";

// Two levels deep: the list sits under "allow" inside "permissions". Cursor's sync_seed spells out
// the same layout, with both lists empty, so these paths and that seed must change together.
constexpr Texts<2> kPermissionsAllow = {"permissions", "allow"};
constexpr Texts<2> kPermissionsDeny = {"permissions", "deny"};
constexpr Texts<2> kCrushAllow = {"permissions", "allowed_tools"};
// Crush keeps its deny list under "options", not beside the allow list under "permissions", so one
// path can't be derived from the other.
constexpr Texts<2> kCrushDeny = {"options", "disabled_tools"};
constexpr Texts<1> kCrushAlternates = {".crush.json"};

// Shared by the harnesses whose one event is PreToolUse in nested form. The flag is all that
// varies: true for Claude Code and Goose, false for Codex and Qwen.
constexpr HookShape nested(bool writes_timeout) {
  return HookShape{
      .form = HookShape::Form::kNested, .events = kPreToolUse, .writes_timeout = writes_timeout};
}

// Leaves path empty. The specs built with it, Claude Code, Qwen and Crush, name their settings
// file in sync_file, so a new user of this helper should set that field as well.
constexpr HookMapping settings_file(HookShape shape) {
  return HookMapping{.form = HookMapping::Form::kSettingsFile,
                     .path = {},
                     .seed = std::nullopt,
                     .template_text = {},
                     .key_path = kHooksKey,
                     .shape = shape};
}

// Kind kArgs with an empty list means that mocking works but adds nothing to the command line.
// That is different from kNoMockDelivery, which says the harness can't be mocked at all. Codex
// uses the same kind with real arguments.
constexpr MockDelivery kProjectHook{.kind = MockDelivery::Kind::kArgs, .flag = {}, .args = {}};
constexpr MockDelivery kNoMockDelivery{
    .kind = MockDelivery::Kind::kUnsupported, .flag = {}, .args = {}};

// One entry per harness. The ids must be unique, because by_id returns the first match. The size
// is written out, so adding a harness means raising it too, and designated initializers must stay
// in the order in which HarnessSpec declares its fields. Some fields go together: only OpenCode
// and Crush, the two with HTTP control, have a server command. Paths holding {name} are templates,
// not file names. An absent optional or an empty list records that the harness lacks the feature,
// as with the empty session_formats of Goose, Crush and Copilot.
constexpr std::array<HarnessSpec, 8> kRegistry = {{
    {
        .id = "claude-code",
        .display_name = "Claude Code",
        .executable = "claude",
        .install_hint = "npm install -g @anthropic-ai/claude-code",
        .modes = kAllModes,
        .argv = argv_claude_code,
        .reasoning = ReasoningDelivery{ReasoningDelivery::Kind::kFlag, "--effort"},
        .stdin_prompt = true,
        .system_file_flag = "--append-system-prompt-file",
        .folds_system_prompt = false,
        .session_formats = kJsonStream,
        .default_format = OF::kJson,
        .event_format = OF::kStreamJson,
        .native_trace = NativeTrace::kNone,
        .trace_format = OF::kText,
        .resumable = true,
        .forkable = true,
        .fork_reuses_cache = true,
        .native_schema = true,
        .control = ControlMechanism::kClaudeControlRequest,
        .extra_env = {},
        .server = std::nullopt,
        .mock_delivery = {.kind = MockDelivery::Kind::kFlag, .flag = "--settings", .args = {}},
        .hook = settings_file(nested(true)),
        .deny_form = {0, {}},
        .mock_rewrite = 0,
        .global_hook = GlobalHook{GlobalHook::Base::kHome, ".claude/settings.json"},
        .sync_file = ".claude/settings.json",
        .sync_file_alternates = {},
        .allow_path = kPermissionsAllow,
        .deny_path = kPermissionsDeny,
        .settings_hooks_path = kHooksKey,
        .sync_seed = std::nullopt,
    },
    {
        .id = "codex",
        .display_name = "OpenAI Codex CLI",
        .executable = "codex",
        .install_hint = "npm install -g @openai/codex",
        .modes = kCodexModes,
        .argv = argv_codex,
        .reasoning =
            ReasoningDelivery{ReasoningDelivery::Kind::kConfigKey, "model_reasoning_effort"},
        .stdin_prompt = true,
        .system_file_flag = std::nullopt,
        .folds_system_prompt = true,
        .session_formats = kJsonStream,
        .default_format = OF::kJson,
        .event_format = std::nullopt,
        .native_trace = NativeTrace::kCodexEvents,
        .trace_format = OF::kJson,
        .resumable = true,
        .forkable = false,
        .fork_reuses_cache = false,
        .native_schema = false,
        .control = ControlMechanism::kCodexAppServer,
        .extra_env = {},
        .server = std::nullopt,
        .mock_delivery = {.kind = MockDelivery::Kind::kArgs, .flag = {}, .args = kCodexMockArgs},
        .hook = HookMapping{.form = HookMapping::Form::kHooksFile,
                            .path = ".codex/hooks.json",
                            .seed = std::nullopt,
                            .template_text = {},
                            .key_path = kHooksKey,
                            .shape = nested(false)},
        .deny_form = {0, {}},
        .mock_rewrite = 0,
        .global_hook = GlobalHook{GlobalHook::Base::kHome, ".codex/hooks.json"},
        .sync_file = std::nullopt,
        .sync_file_alternates = {},
        .allow_path = {},
        .deny_path = {},
        .settings_hooks_path = {},
        .sync_seed = std::nullopt,
    },
    {
        .id = "opencode",
        .display_name = "OpenCode",
        .executable = "opencode",
        .install_hint = "npm install -g opencode-ai",
        .modes = kOpencodeModes,
        .argv = argv_opencode,
        .reasoning = std::nullopt,
        .stdin_prompt = true,
        .system_file_flag = std::nullopt,
        .folds_system_prompt = true,
        .session_formats = kJsonOnly,
        .default_format = OF::kJson,
        .event_format = std::nullopt,
        .native_trace = NativeTrace::kOpencodeParts,
        .trace_format = OF::kJson,
        .resumable = true,
        .forkable = true,
        .fork_reuses_cache = false,
        .native_schema = false,
        .control = ControlMechanism::kOpencodeHttp,
        .extra_env = {},
        .server = ServeCommand{.serve_args = kOpencodeServe,
                               .address_args = kOpencodeAddress,
                               .distinguishing_env = {},
                               .transport = ServerTransport::kTcp},
        .mock_delivery = kProjectHook,
        .hook = HookMapping{.form = HookMapping::Form::kScriptPlugin,
                            .path = ".opencode/plugin",
                            .seed = std::nullopt,
                            .template_text = kOpencodePlugin,
                            .key_path = {},
                            .shape = std::nullopt},
        .deny_form = {3, "deny"},
        .mock_rewrite = 2,
        .global_hook = GlobalHook{GlobalHook::Base::kConfigDir, "opencode/plugin/{name}.js"},
        .sync_file = "opencode.json",
        .sync_file_alternates = {},
        .allow_path = {},
        .deny_path = {},
        .settings_hooks_path = {},
        .sync_seed = std::nullopt,
    },
    {
        .id = "goose",
        .display_name = "Goose",
        .executable = "goose",
        .install_hint = "see https://block.github.io/goose/docs/getting-started/installation",
        .modes = kGooseModes,
        .argv = argv_goose,
        .reasoning = std::nullopt,
        .stdin_prompt = true,
        .system_file_flag = std::nullopt,
        .folds_system_prompt = false,
        .session_formats = {},
        .default_format = OF::kText,
        .event_format = std::nullopt,
        .native_trace = NativeTrace::kNone,
        .trace_format = OF::kText,
        .resumable = true,
        .forkable = false,
        .fork_reuses_cache = false,
        .native_schema = false,
        .control = ControlMechanism::kAcpCancel,
        .extra_env = {},
        .server = std::nullopt,
        .mock_delivery = kProjectHook,
        .hook = HookMapping{.form = HookMapping::Form::kPluginDirectory,
                            .path = ".agents/plugins",
                            .seed = std::nullopt,
                            .template_text = kGooseManifest,
                            .key_path = kHooksKey,
                            .shape = nested(true)},
        .deny_form = {3, "block"},
        .mock_rewrite = std::nullopt,
        .global_hook = GlobalHook{GlobalHook::Base::kHome, ".agents/plugins/{name}"},
        .sync_file = std::nullopt,
        .sync_file_alternates = {},
        .allow_path = {},
        .deny_path = {},
        .settings_hooks_path = {},
        .sync_seed = std::nullopt,
    },
    {
        .id = "qwen",
        .display_name = "Qwen Code",
        .executable = "qwen",
        .install_hint = "npm install -g @qwen-code/qwen-code",
        .modes = kAllModes,
        .argv = argv_qwen,
        .reasoning = std::nullopt,
        .stdin_prompt = true,
        .system_file_flag = std::nullopt,
        .folds_system_prompt = true,
        .session_formats = kStreamJson,
        .default_format = OF::kText,
        .event_format = OF::kStreamJson,
        .native_trace = NativeTrace::kNone,
        .trace_format = OF::kText,
        .resumable = true,
        .forkable = false,
        .fork_reuses_cache = false,
        .native_schema = false,
        .control = std::nullopt,
        .extra_env = kQwenEnv,
        .server = std::nullopt,
        .mock_delivery = kNoMockDelivery,
        .hook = settings_file(nested(false)),
        .deny_form = {0, {}},
        .mock_rewrite = std::nullopt,
        .global_hook = GlobalHook{GlobalHook::Base::kHome, ".qwen/settings.json"},
        .sync_file = ".qwen/settings.json",
        .sync_file_alternates = {},
        .allow_path = kPermissionsAllow,
        .deny_path = kPermissionsDeny,
        .settings_hooks_path = {},
        .sync_seed = std::nullopt,
    },
    {
        .id = "crush",
        .display_name = "Crush",
        .executable = "crush",
        .install_hint = "npm install -g @charmland/crush",
        .modes = kCrushModes,
        .argv = argv_crush,
        .reasoning = std::nullopt,
        .stdin_prompt = true,
        .system_file_flag = std::nullopt,
        .folds_system_prompt = true,
        .session_formats = {},
        .default_format = OF::kText,
        .event_format = std::nullopt,
        .native_trace = NativeTrace::kNone,
        .trace_format = OF::kText,
        .resumable = true,
        .forkable = false,
        .fork_reuses_cache = false,
        .native_schema = false,
        .control = ControlMechanism::kCrushHttp,
        .extra_env = {},
        .server = ServeCommand{.serve_args = kCrushServe,
                               .address_args = kCrushAddress,
                               .distinguishing_env = {},
                               .transport = ServerTransport::kUnixSocket},
        .mock_delivery = kProjectHook,
        .hook = settings_file(HookShape{
            .form = HookShape::Form::kFlat, .events = kPreToolUse, .writes_timeout = true}),
        .deny_form = {3, "deny"},
        .mock_rewrite = 1,
        .global_hook = GlobalHook{GlobalHook::Base::kConfigDir, "crush/crush.json"},
        .sync_file = "crush.json",
        .sync_file_alternates = kCrushAlternates,
        .allow_path = kCrushAllow,
        .deny_path = kCrushDeny,
        .settings_hooks_path = {},
        .sync_seed = std::nullopt,
    },
    {
        .id = "copilot",
        .display_name = "GitHub Copilot CLI",
        .executable = "copilot",
        .install_hint = "npm install -g @github/copilot",
        .modes = kCopilotModes,
        .argv = argv_copilot,
        .reasoning = ReasoningDelivery{ReasoningDelivery::Kind::kFlag, "--reasoning-effort"},
        .stdin_prompt = true,
        .system_file_flag = std::nullopt,
        .folds_system_prompt = true,
        .session_formats = {},
        .default_format = OF::kText,
        .event_format = std::nullopt,
        .native_trace = NativeTrace::kNone,
        .trace_format = OF::kText,
        .resumable = true,
        .forkable = false,
        .fork_reuses_cache = false,
        .native_schema = false,
        .control = ControlMechanism::kAcpCancel,
        .extra_env = {},
        .server = std::nullopt,
        .mock_delivery = kNoMockDelivery,
        .hook = HookMapping{.form = HookMapping::Form::kHooksFile,
                            .path = ".github/hooks/{name}.json",
                            .seed = R"({"version":1})",
                            .template_text = {},
                            .key_path = kHooksKey,
                            .shape = HookShape{.form = HookShape::Form::kShellPair,
                                               .events = kCopilotEvents,
                                               .writes_timeout = false}},
        .deny_form = {1, {}},
        .mock_rewrite = std::nullopt,
        .global_hook = GlobalHook{GlobalHook::Base::kHome, ".copilot/hooks/{name}.json"},
        .sync_file = std::nullopt,
        .sync_file_alternates = {},
        .allow_path = {},
        .deny_path = {},
        .settings_hooks_path = {},
        .sync_seed = std::nullopt,
    },
    {
        .id = "cursor",
        .display_name = "Cursor CLI",
        .executable = "cursor-agent",
        .install_hint = "see https://cursor.com/docs/cli/overview",
        .modes = kCursorModes,
        .argv = argv_cursor,
        .reasoning = ReasoningDelivery{ReasoningDelivery::Kind::kModelId, {}},
        .stdin_prompt = true,
        .system_file_flag = std::nullopt,
        .folds_system_prompt = true,
        .session_formats = kStreamOnly,
        .default_format = OF::kStreamJson,
        .event_format = std::nullopt,
        .native_trace = NativeTrace::kNone,
        .trace_format = OF::kText,
        .resumable = true,
        .forkable = false,
        .fork_reuses_cache = false,
        .native_schema = false,
        .control = std::nullopt,
        .extra_env = {},
        .server = std::nullopt,
        .mock_delivery = kProjectHook,
        .hook = HookMapping{.form = HookMapping::Form::kHooksFile,
                            .path = ".cursor/hooks.json",
                            .seed = R"({"version":1})",
                            .template_text = {},
                            .key_path = kHooksKey,
                            .shape = HookShape{.form = HookShape::Form::kCommandList,
                                               .events = kCursorEvents,
                                               .writes_timeout = false}},
        .deny_form = {2, {}},
        .mock_rewrite = 3,
        .global_hook = GlobalHook{GlobalHook::Base::kHome, ".cursor/hooks.json"},
        .sync_file = ".cursor/cli.json",
        .sync_file_alternates = {},
        .allow_path = kPermissionsAllow,
        .deny_path = kPermissionsDeny,
        .settings_hooks_path = {},
        .sync_seed = R"({"permissions":{"allow":[],"deny":[]}})",
    },
}};

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens, starting with a letter or digit:
// "fast-1" passes and "-fast" fails. A colon is refused too, so a selector can hold only one
// variant. kVariantNamePattern describes the rule in error messages and must be kept in step with
// it.
bool valid_variant_name(std::string_view text) {
  // The empty test has to come first, since front() on an empty view is undefined.
  if (text.empty() || text.size() > 64 || !is_ascii_alnum(text.front())) return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

// For the level "high", Claude Code gets the two arguments "--effort" and "high", while Codex gets
// "-c" and "model_reasoning_effort=high". A kModelId delivery adds no arguments, so an empty
// result is normal and not an error. The level is passed on unchecked.
std::vector<std::string> ReasoningDelivery::args(std::string_view level) const {
  switch (kind) {
    case Kind::kFlag: return {std::string(text), std::string(level)};
    case Kind::kConfigKey: return {"-c", fmt::format("{}={}", text, level)};
    case Kind::kModelId: return {};
  }
  // Reached only if kind holds a value outside the enum. Having no default case lets the compiler
  // warn when a new enumerator isn't handled above.
  return {};
}

// The views point at string literals, so they never expire. A value outside the enum gives an
// empty view.
std::string_view label(ControlMechanism mechanism) {
  switch (mechanism) {
    case ControlMechanism::kClaudeControlRequest: return "claude-control-request";
    case ControlMechanism::kCodexAppServer: return "codex-app-server";
    case ControlMechanism::kOpencodeHttp: return "opencode-http";
    case ControlMechanism::kAcpCancel: return "acp-cancel";
    case ControlMechanism::kCrushHttp: return "crush-http";
  }
  return {};
}

// An allow list of two: a mechanism added later counts as not continuing sessions until it is
// named here.
bool continues_sessions(ControlMechanism mechanism) {
  return mechanism == ControlMechanism::kClaudeControlRequest ||
         mechanism == ControlMechanism::kCodexAppServer;
}

// Null means that the harness doesn't support the mode, so callers must test the result before
// using it. The pointer refers to the spec's own list and is not to be freed.
const ModeSupport* HarnessSpec::mode_support(PermissionMode mode) const {
  for (const ModeSupport& support : modes) {
    if (support.mode == mode) return &support;
  }
  return nullptr;
}

// A listed mode answers from its entry, which may override the general rule: Crush in default mode
// gives false. An unlisted mode falls back to the rule itself, so Codex in edit mode gives true
// and Cursor in auto mode gives false. A result here therefore doesn't prove that the mode is
// supported.
bool HarnessSpec::declines_approvals(PermissionMode mode) const {
  if (const ModeSupport* support = mode_support(mode)) return support->declines_approvals;
  return mode != PermissionMode::kAuto && mode != PermissionMode::kBypass;
}

std::string HarnessSpec::mode_list() const {
  std::vector<std::string_view> names;
  for (const ModeSupport& support : modes) names.push_back(name(support.mode));
  return fmt::format("{}", fmt::join(names, ", "));
}

// Puts the harness-wide pairs first and the mode's own pairs after them, without removing repeated
// names. No harness in the table currently has both sorts. Goose in auto mode yields
// GOOSE_MODE=smart_approve alone, and Qwen yields its one pair in any mode. An unsupported mode is
// not reported; it just adds nothing.
EnvPairs HarnessSpec::launch_env(PermissionMode mode) const {
  EnvPairs env(extra_env.begin(), extra_env.end());
  if (const ModeSupport* support = mode_support(mode)) {
    env.insert(env.end(), support->env.begin(), support->env.end());
  }
  return env;
}

// The array is a compile-time constant, so the span stays valid for the whole run and can be used
// even while other globals are being initialized.
std::span<const HarnessSpec> registry() { return kRegistry; }

// The match is exact and case-sensitive, and knows nothing of variants: "codex" is found,
// "codex:fast" is not. Take the part before the colon first, as selector_base does.
const HarnessSpec* by_id(std::string_view id) {
  for (const HarnessSpec& spec : kRegistry) {
    if (spec.id == id) return &spec;
  }
  return nullptr;
}

std::string valid_ids() {
  return ids_where([](const HarnessSpec&) { return true; });
}

// Checks a bare variant, without the harness id or colon. On success the text is copied, so the
// caller's buffer may go away; on failure the message quotes the rejected text.
std::expected<VariantName, std::string> VariantName::from_str(std::string_view text) {
  if (!valid_variant_name(text)) {
    return std::unexpected(
        fmt::format("invalid harness variant name `{}`; expected {}", text, kVariantNamePattern));
  }
  return VariantName(std::string(text));
}

// One message serves both a bad variant and an unknown id, since the error carries no detail of
// which check failed. The ids are listed afresh from the registry on each call.
std::string HarnessIdentityError::message() const {
  return fmt::format(
      "expected a harness id, optionally qualified by `:<variant>` (`{}`; variant {})", valid_ids(),
      kVariantNamePattern);
}

// Without a colon, find returns npos and substr then takes the whole text, so "codex" and
// "codex:fast" both give "codex". Nothing is validated, and the view is good only as long as the
// selector's storage.
std::string_view selector_base(std::string_view selector) {
  return selector.substr(0, selector.find(':'));
}

// Splits at the first colon and checks the variant before the id. "codex" and "codex:fast" pass if
// the id is known; "codex:" fails on its empty variant, and "codex:a:b" fails because the variant
// would contain a colon. The identity keeps the full text and a pointer to the registry entry.
std::expected<HarnessIdentity, HarnessIdentityError> HarnessIdentity::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  // The npos test must come first: npos + 1 wraps to 0, so a selector without a colon would have
  // its whole text checked as a variant.
  if (colon != std::string_view::npos && !valid_variant_name(text.substr(colon + 1))) {
    return std::unexpected(HarnessIdentityError{});
  }
  // With no colon the count is npos, which takes the whole text as the id.
  const HarnessSpec* spec = by_id(text.substr(0, colon));
  if (spec == nullptr) return std::unexpected(HarnessIdentityError{});
  return HarnessIdentity(std::string(text), spec);
}

// Tells a missing variant from an empty one: "codex" gives nullopt, while "codex:" gives an empty
// view. It doesn't check the characters, unlike VariantName::from_str.
std::optional<std::string_view> selector_variant(std::string_view selector) {
  const std::size_t colon = selector.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return selector.substr(colon + 1);
}

// Cuts the base out of the stored text on each call, so the view must not outlive this identity.
// The same holds for variant(), which is never an empty view for a parsed identity because parse
// refuses one.
std::string_view HarnessIdentity::base() const { return selector_base(text_); }

std::optional<std::string_view> HarnessIdentity::variant() const { return selector_variant(text_); }

// Applies the same rules as a direct parse. The lambda's string dies when it returns, which is
// fine because HarnessIdentity::parse stores its own copy of the text.
codec::Read<HarnessIdentity> read_harness_identity(codec::Source& src) {
  return src.parsed([](std::string text) { return HarnessIdentity::parse(text); });
}

}  // namespace tessary
