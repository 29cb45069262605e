// Launch argument vectors of the eight agent tools. Builders are pure: they
// read the launch input and never fail; the program is always the first
// element and nothing is ever passed through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/report.h"

namespace tessary {

// How the prompt reaches the tool: as an argument, on standard input, or as
// a message over the tool's control channel (the tool runs in dialogue mode).
enum class Delivery { kArgument, kStdin, kControl };

struct LaunchInput {
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> system_prompt = std::nullopt;
  std::optional<std::string> resume = std::nullopt;  // the tool's own session id
  // For tools that check structured output themselves.
  std::optional<std::string> schema = std::nullopt;
  std::optional<std::string> system_file = std::nullopt;  // for tools with a system-file flag
  std::string program = {};
  std::string prompt = {};
  PermissionMode mode = PermissionMode::kDefault;
  OutputFormat format = OutputFormat::kText;
  Delivery delivery = Delivery::kArgument;
  bool fork = false;  // with `resume`: fork the session instead of appending
};

using Argv = std::vector<std::string>;

// The system prompt, an empty line and the prompt; the prompt alone when there
// is no system prompt.
std::string prompt_with_system(const LaunchInput& input);

Argv argv_claude_code(const LaunchInput& input);
Argv argv_codex(const LaunchInput& input);
Argv argv_opencode(const LaunchInput& input);
Argv argv_goose(const LaunchInput& input);
Argv argv_qwen(const LaunchInput& input);
Argv argv_crush(const LaunchInput& input);
Argv argv_copilot(const LaunchInput& input);
Argv argv_cursor(const LaunchInput& input);

}  // namespace tessary
