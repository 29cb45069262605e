// The settings the harness supervisor is built from, and the small values
// among them that carry a rule of their own. The server fills them at start
// and shows a refusal's text when one is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvora-tessary/agent_user.h"
#include "halvora-tessary/sandbox.h"
#include "halvora-tessary/turn_cgroups.h"

namespace halvora {

class ConfigError {
 public:
  enum class Kind {
    kEmptyIdentity,
    kZeroTimeout,
    kEnvAssignment,
    kEmptyModel,
    kSchema,
    kAgentCommand,
    kTurnHarness,
  };

  static ConfigError empty_identity() { return ConfigError(Kind::kEmptyIdentity, {}, {}); }
  static ConfigError zero_timeout() { return ConfigError(Kind::kZeroTimeout, {}, {}); }
  // `text` as it came in, and why it is refused.
  static ConfigError env_assignment(std::string text, std::string reason) {
    return ConfigError(Kind::kEnvAssignment, std::move(text), std::move(reason));
  }
  static ConfigError empty_model() { return ConfigError(Kind::kEmptyModel, {}, {}); }
  // The schema file, and why it constrains nothing; raised by the server.
  static ConfigError schema(std::string file, std::string reason) {
    return ConfigError(Kind::kSchema, std::move(file), std::move(reason));
  }
  static ConfigError agent_command(std::string text, std::string reason) {
    return ConfigError(Kind::kAgentCommand, std::move(text), std::move(reason));
  }
  // The identity as written, and why it cannot take supervision turns.
  static ConfigError turn_harness(std::string identity, std::string reason) {
    return ConfigError(Kind::kTurnHarness, std::move(identity), std::move(reason));
  }

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;

 private:
  ConfigError(Kind kind, std::string subject, std::string reason)
      : kind_(kind), subject_(std::move(subject)), reason_(std::move(reason)) {}

  Kind kind_;
  std::string subject_;
  std::string reason_;
};

// The agent tool a turn runs, as identity text ("claude-code",
// "claude-code:fast"); only the harness library reads its syntax.
class HarnessIdentity {
 public:
  // Trims the text; refuses it when nothing is left.
  static std::expected<HarnessIdentity, ConfigError> make(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const HarnessIdentity&, const HarnessIdentity&) = default;

 private:
  explicit HarnessIdentity(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Refuses an identity the harness library does not know, and one whose tool
// keeps no session a print's later turns could continue.
std::expected<void, ConfigError> takes_turns(const HarnessIdentity& identity);

// The tools that can take supervision turns: "claude-code, codex, ...".
std::string turn_capable_tools();

class ModelName {
 public:
  // Trims the text; refuses it when nothing is left.
  static std::expected<ModelName, ConfigError> make(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const ModelName&, const ModelName&) = default;

 private:
  explicit ModelName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A variable the agent runs with: "NAME=VALUE", the value everything after
// the first "=".
class EnvAssignment {
 public:
  static std::expected<EnvAssignment, ConfigError> make(std::string_view text);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  // "NAME=VALUE".
  std::string text() const { return name_ + "=" + value_; }

  friend bool operator==(const EnvAssignment&, const EnvAssignment&) = default;

 private:
  EnvAssignment(std::string name, std::string value)
      : name_(std::move(name)), value_(std::move(value)) {}
  std::string name_;
  std::string value_;
};

// What makes a shell line more than one plain command: a redirection, a
// pipe, a list, a background job, an expansion or substitution, a second
// line. A turn's tool refuses every command holding one.
inline constexpr std::string_view kShellMetacharacters = "><|;&$`\n";

// A command line the agent may run; for claude-code it becomes the
// permission rule "Bash({text}:*)", for opencode the rules "{text}" and
// "{text} *", so it may hold nothing such a rule reads.
class AgentCommand {
 public:
  // Trims the text; refuses an empty one, one of several lines, one holding
  // `(`, `)`, `*`, `?` or `:`, and one holding a shell metacharacter, which
  // the tool would refuse to run.
  static std::expected<AgentCommand, ConfigError> make(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const AgentCommand&, const AgentCommand&) = default;

 private:
  explicit AgentCommand(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct SupervisorConfig {
  // The run's session directory and the ledgers live under it.
  std::filesystem::path state_dir;
  std::filesystem::path skill_path;
  std::filesystem::path prompt_template_path;
  // The JSON Schema the agent's answer must satisfy.
  std::filesystem::path assessment_schema_path;
  HarnessIdentity harness;
  // Absent: the run names no model.
  std::optional<ModelName> model = std::nullopt;
  std::filesystem::path working_dir;
  // An explicit executable for the harness, instead of its name on PATH.
  std::optional<std::filesystem::path> program = std::nullopt;
  std::vector<EnvAssignment> environment = {};
  // The names of the server's variables each turn's tool gets beside those
  // it always does (`turn_inherited_environment`): a proxy, say.
  std::vector<std::string> passed_environment = {};
  std::vector<AgentCommand> agent_commands = {};
  std::uint64_t turn_timeout_s = 900;
  // The server's configuration file, which a sign-in names; absent, the
  // advice shows `<file>` in its place.
  std::optional<std::filesystem::path> config_file = std::nullopt;
  // Absent: the agent runs unconfined, as the server's user with its view.
  std::optional<SandboxLayout> sandbox = std::nullopt;
  // Files below `state_dir` that a turn reads by their names (the answer's
  // schema), each a path relative to `state_dir` and its bytes: written anew
  // before every turn, so that what an agent planted at one's name in an
  // earlier turn is replaced, never followed.
  std::vector<std::pair<std::filesystem::path, std::string>> rewritten_each_turn = {};
  // Where each turn gets control groups of its own; absent: nowhere, and a
  // turn is bounded by its sandbox and the OOM killer's choice alone.
  std::shared_ptr<TurnCgroups> cgroups = nullptr;
  // The user each turn's agent runs as; none: this process's user. Its
  // own files (the tool's entries, the turn's inputs and picture) are
  // handed to it before each turn.
  std::optional<AgentUser> agent_user = std::nullopt;
  // Why no turn starts at all, in a sentence; none: turns start.
  std::optional<std::string> refusal = std::nullopt;
};

}  // namespace halvora
