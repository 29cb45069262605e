/*
 * Turns one `LaunchInput` into the command line of a particular agent tool. Small helpers
 * translate the permission mode and output format into each tool's own words, and one builder per
 * tool puts the pieces in the order that tool expects. Optional values add their flag only when
 * set, and inputs that a builder has no flag for are silently left out. With stdin delivery the
 * prompt stays off the vector, so whoever starts the process must write it to the tool's input.
 */
#include "tessary-core/domain/argv.h"

#include <initializer_list>
#include <optional>
#include <string_view>

namespace tessary {
namespace {

// Copies each view into a string of its own, so the arguments need to live only for the call.
void append(Argv& argv, std::initializer_list<std::string_view> args) {
  for (std::string_view arg : args) argv.emplace_back(arg);
}

// Flag and value become two elements. An unset option adds nothing, but a set, empty one still
// adds the flag with an empty value.
void append_option(Argv& argv, std::string_view flag, const std::optional<std::string>& value) {
  if (value) append(argv, {flag, *value});
}

bool is_plan_like(PermissionMode mode) {
  return mode == PermissionMode::kReadOnly || mode == PermissionMode::kPlan;
}

std::string_view claude_permission_mode(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::kPlan: return "plan";
    case PermissionMode::kDefault: return "dontAsk";
    case PermissionMode::kEdit: return "acceptEdits";
    case PermissionMode::kAuto: return "auto";
    case PermissionMode::kReadOnly:  // the tool list below keeps it read-only
    case PermissionMode::kBypass: return "bypassPermissions";
  }
  // Reached only by a value outside the enum, which gets the same answer as kDefault.
  return "dontAsk";
}

// No value means no --sandbox flag: kDefault and kEdit leave the choice to codex, and kBypass gets
// a flag of its own in `argv_codex`.
std::optional<std::string_view> codex_sandbox(PermissionMode mode) {
  if (is_plan_like(mode)) return "read-only";
  if (mode == PermissionMode::kAuto) return "workspace-write";
  return std::nullopt;
}

// opencode's `run --format` takes only "default" and "json"; its json output
// is already one event per line, so it serves stream-json too.
std::string_view opencode_format(OutputFormat format) {
  return format == OutputFormat::kText ? "default" : "json";
}

std::optional<std::string_view> qwen_approval_mode(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::kReadOnly:
    case PermissionMode::kPlan: return "plan";
    case PermissionMode::kDefault: return "default";
    case PermissionMode::kEdit: return "auto-edit";
    case PermissionMode::kAuto: return "auto";
    // No approval mode stands for bypass; `argv_qwen` passes --yolo instead.
    case PermissionMode::kBypass: return std::nullopt;
  }
  return std::nullopt;
}

void append_copilot_mode(Argv& argv, PermissionMode mode) {
  switch (mode) {
    case PermissionMode::kReadOnly:
      // Everything is allowed without asking, then shell and write are denied by name, which
      // leaves the reading tools.
      append(argv, {"--allow-all-tools", "--allow-all-paths", "--deny-tool", "shell", "--deny-tool",
                    "write", "--no-ask-user"});
      break;
    case PermissionMode::kPlan: append(argv, {"--mode", "plan"}); break;
    case PermissionMode::kEdit:
      append(argv, {"--allow-tool", "write", "--allow-tool", "read", "--allow-all-paths",
                    "--no-ask-user"});
      break;
    case PermissionMode::kBypass:
      append(argv, {"--allow-all-tools", "--allow-all-paths", "--no-ask-user"});
      break;
    case PermissionMode::kDefault:
    case PermissionMode::kAuto: break;
  }
}

}  // namespace

// For tools without a system prompt flag. An empty system prompt counts as none, so the prompt
// never starts with a stray blank line.
std::string prompt_with_system(const LaunchInput& input) {
  if (!input.system_prompt || input.system_prompt->empty()) return input.prompt;
  return *input.system_prompt + "\n\n" + input.prompt;
}

Argv argv_claude_code(const LaunchInput& input) {
  Argv argv = {input.program, "-p"};
  switch (input.delivery) {
    case Delivery::kStdin: append(argv, {"--input-format", "text"}); break;
    case Delivery::kControl: append(argv, {"--input-format", "stream-json"}); break;
    case Delivery::kArgument: argv.push_back(input.prompt); break;
  }
  append(argv, {"--permission-mode", claude_permission_mode(input.mode)});
  // The mode flag alone would permit everything here, so this list is what keeps the session
  // read-only; dropping it would turn read-only into bypass. Each tool name is its own element,
  // and the --output-format that follows later ends the list.
  if (input.mode == PermissionMode::kReadOnly) {
    append(argv, {"--tools", "Read", "Grep", "Glob", "WebFetch", "WebSearch"});
  }
  append_option(argv, "--model", input.model);
  // The file wins when both are set; the inline text is then not passed.
  if (input.system_file) {
    append_option(argv, "--append-system-prompt-file", input.system_file);
  } else {
    append_option(argv, "--append-system-prompt", input.system_prompt);
  }
  if (input.resume) {
    append_option(argv, "--resume", input.resume);
    // Forking needs a session to fork, so `fork` without `resume` has no effect.
    if (input.fork) argv.emplace_back("--fork-session");
  }
  append(argv, {"--output-format", name(input.format)});
  // Claude Code accepts stream-json output in -p mode only together with --verbose.
  if (input.format == OutputFormat::kStreamJson) argv.emplace_back("--verbose");
  append_option(argv, "--json-schema", input.schema);
  return argv;
}

Argv argv_codex(const LaunchInput& input) {
  // In dialogue mode the vector carries no model, mode, session or prompt.
  if (input.delivery == Delivery::kControl) return {input.program, "app-server"};
  Argv argv = {input.program, "exec"};
  // codex refuses --sandbox after `exec resume`, so it goes before `resume`.
  if (auto sandbox = codex_sandbox(input.mode)) append(argv, {"--sandbox", *sandbox});
  if (input.resume) argv.emplace_back("resume");
  if (input.mode == PermissionMode::kBypass) {
    argv.emplace_back("--dangerously-bypass-approvals-and-sandbox");
  }
  append_option(argv, "--model", input.model);
  if (input.format != OutputFormat::kText) argv.emplace_back("--json");
  // The session id is positional and must come before the prompt, as in `exec resume --json s-1
  // "fix it"`; the options sit between `resume` and the id.
  if (input.resume) argv.push_back(*input.resume);
  if (input.delivery == Delivery::kStdin) {
    // A lone dash makes codex read the prompt from standard input.
    argv.emplace_back("-");
  } else {
    argv.push_back(prompt_with_system(input));
  }
  return argv;
}

Argv argv_opencode(const LaunchInput& input) {
  Argv argv = {input.program, "run"};
  // Read-only and plan share opencode's plan agent; kDefault, kEdit and kAuto add no flag here.
  if (is_plan_like(input.mode)) append(argv, {"--agent", "plan"});
  if (input.mode == PermissionMode::kBypass) argv.emplace_back("--dangerously-skip-permissions");
  append(argv, {"--format", opencode_format(input.format)});
  append_option(argv, "-m", input.model);
  if (input.resume) {
    append_option(argv, "--session", input.resume);
    if (input.fork) argv.emplace_back("--fork");
  }
  if (input.delivery != Delivery::kStdin) argv.push_back(prompt_with_system(input));
  return argv;
}

// Mode, model and format do not change this vector. The system prompt has its own flag, so the
// prompt is passed without folding it in.
Argv argv_goose(const LaunchInput& input) {
  if (input.delivery == Delivery::kControl) return {input.program, "acp"};
  Argv argv = {input.program, "run", "--with-builtin", "developer"};
  append_option(argv, "--system", input.system_prompt);
  if (input.resume) append(argv, {"--resume", "--name", *input.resume});
  if (input.delivery == Delivery::kStdin) {
    append(argv, {"-i", "-"});
  } else {
    append(argv, {"-t", input.prompt});
  }
  return argv;
}

Argv argv_qwen(const LaunchInput& input) {
  Argv argv = {input.program};
  if (auto approval = qwen_approval_mode(input.mode)) {
    append(argv, {"--approval-mode", *approval});
  } else {
    argv.emplace_back("--yolo");
  }
  append_option(argv, "-m", input.model);
  // Text adds no flag; the other formats are passed by name.
  if (input.format != OutputFormat::kText) append(argv, {"--output-format", name(input.format)});
  append_option(argv, "--resume", input.resume);
  if (input.delivery != Delivery::kStdin) append(argv, {"-p", prompt_with_system(input)});
  return argv;
}

// Only the session, the model and the prompt vary; mode, format and `fork` are not read.
Argv argv_crush(const LaunchInput& input) {
  Argv argv = {input.program, "run", "-q"};
  append_option(argv, "--session", input.resume);
  append_option(argv, "-m", input.model);
  if (input.delivery != Delivery::kStdin) argv.push_back(prompt_with_system(input));
  return argv;
}

Argv argv_copilot(const LaunchInput& input) {
  Argv argv = {input.program};
  switch (input.delivery) {
    case Delivery::kStdin: break;
    case Delivery::kControl: argv.emplace_back("--acp"); break;
    case Delivery::kArgument: append(argv, {"-p", prompt_with_system(input)}); break;
  }
  append_copilot_mode(argv, input.mode);
  // Over the control channel the model and session are left off, while the permission flags above
  // still apply.
  if (input.delivery != Delivery::kControl) {
    append_option(argv, "--model", input.model);
    append_option(argv, "--resume", input.resume);
  }
  return argv;
}

Argv argv_cursor(const LaunchInput& input) {
  // Here -p takes no value: the prompt is a separate positional argument, and with stdin delivery
  // -p stands alone.
  Argv argv = {input.program, "-p"};
  if (input.delivery != Delivery::kStdin) argv.push_back(prompt_with_system(input));
  if (input.mode == PermissionMode::kBypass) {
    argv.emplace_back("--force");
  } else {
    // Every mode except bypass passes --trust; read-only and plan then narrow it with a --mode,
    // while kDefault, kEdit and kAuto look the same.
    argv.emplace_back("--trust");
    if (input.mode == PermissionMode::kReadOnly) append(argv, {"--mode", "ask"});
    if (input.mode == PermissionMode::kPlan) append(argv, {"--mode", "plan"});
  }
  append_option(argv, "--model", input.model);
  append_option(argv, "--resume", input.resume);
  append(argv, {"--output-format", name(input.format)});
  return argv;
}

}  // namespace tessary
