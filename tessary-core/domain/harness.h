// The built-in registry of the eight agent tools the library can launch, and
// the harness selector (a registry id, optionally ":" and a variant name).
// Rows are static and shared read-only for the life of the process.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/source.h"
#include "tessary-core/domain/argv.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/report.h"

namespace tessary {

using StaticEnv = std::pair<std::string_view, std::string_view>;
// Environment assignments in order; a later pair for a name wins.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ModeSupport {
  PermissionMode mode;
  std::optional<std::string_view> prompt_prefix;  // joined to the prompt with one space
  std::span<const StaticEnv> env;
  // The tool may wait on an interactive approval prompt in this mode.
  bool may_hang = false;
  // In a dialogue-driven turn, approval requests are declined.
  bool declines_approvals = true;
};

// How a reasoning (effort) level reaches a tool.
struct ReasoningDelivery {
  enum class Kind {
    kFlag,       // the flag, then the level
    kConfigKey,  // "-c" and "key=level"
    kModelId,    // no arguments: the planner appends "-level" to the model
  };
  Kind kind;
  std::string_view text;  // the flag or the key

  std::vector<std::string> args(std::string_view level) const;
};

// Whose timestamps a tool's own output carries for measuring tool calls.
enum class NativeTrace { kNone, kCodexEvents, kOpencodeParts };

// How one live turn is driven out of band.
enum class ControlMechanism {
  kClaudeControlRequest,
  kCodexAppServer,
  kOpencodeHttp,
  kAcpCancel,
  kCrushHttp,
};
std::string_view label(ControlMechanism mechanism);
// Whether a controlled turn can continue an earlier session.
bool continues_sessions(ControlMechanism mechanism);

enum class ServerTransport { kStdio, kUnixSocket, kTcp };

// A tool run as a long-lived local server: executable, `serve_args`, then
// `address_args` with "{address}" replaced.
struct ServeCommand {
  std::span<const std::string_view> serve_args;
  std::span<const std::string_view> address_args;
  std::span<const std::string_view> distinguishing_env;  // names that tell servers apart
  ServerTransport transport;
};

// How a one-shot hook written for a mocked run reaches a headless run.
struct MockDelivery {
  enum class Kind {
    kFlag,         // the written settings file is the flag's argument
    kArgs,         // these arguments are added; none: the project's own config holds it
    kUnsupported,  // no delivery makes a headless run honour it
  };
  Kind kind;
  std::string_view flag;
  std::span<const std::string_view> args;
};

// How one hook entry is laid out, under which event names.
struct HookShape {
  enum class Form {
    kNested,       // {matcher?, hooks: [{type: "command", command, timeout?}]}
    kFlat,         // {matcher?, command, timeout?}
    kCommandList,  // {command} under every event
    kShellPair,    // {type: "command", bash, powershell}
  };
  Form form;
  std::span<const std::string_view> events;
  bool writes_timeout = false;
};

// Where and in what shape a tool expects a pre-tool hook.
struct HookMapping {
  enum class Form {
    kSettingsFile,     // merged into the tool's settings file (`sync_file`)
    kHooksFile,        // its own JSON file at `path` ("{name}" allowed)
    kPluginDirectory,  // "{name}" under the directory `path`, with a manifest
    kScriptPlugin,     // one script from `template_text` in the directory `path`
  };
  Form form;
  std::string_view path;
  std::optional<std::string_view> seed;  // a new hooks file starts from it
  std::string_view template_text;        // plugin manifest or script module
  std::span<const std::string_view> key_path;
  std::optional<HookShape> shape;  // none for a script plugin
};

// How a denying hook answer is expressed: codes 0 to 2, or 3 with a verdict word.
struct DenyForm {
  int code;
  std::string_view word;
};

struct GlobalHook {
  enum class Base { kHome, kConfigDir };
  Base base;
  std::string_view path;
};

// One registry row.
struct HarnessSpec {
  std::string_view id;
  std::string_view display_name;
  std::string_view executable;
  std::string_view install_hint;
  std::span<const ModeSupport> modes;
  Argv (*argv)(const LaunchInput&);
  std::optional<ReasoningDelivery> reasoning;
  bool stdin_prompt;
  std::optional<std::string_view> system_file_flag;
  bool folds_system_prompt;
  std::span<const OutputFormat> session_formats;
  OutputFormat default_format;
  std::optional<OutputFormat> event_format;
  NativeTrace native_trace;
  OutputFormat trace_format;
  bool resumable;
  bool forkable;
  bool fork_reuses_cache;
  bool native_schema;
  std::optional<ControlMechanism> control;
  std::span<const StaticEnv> extra_env;
  std::optional<ServeCommand> server;
  MockDelivery mock_delivery;
  std::optional<HookMapping> hook;
  DenyForm deny_form;
  std::optional<int> mock_rewrite;
  std::optional<GlobalHook> global_hook;
  std::optional<std::string_view> sync_file;
  std::span<const std::string_view> sync_file_alternates;
  std::span<const std::string_view> allow_path;
  std::span<const std::string_view> deny_path;
  std::span<const std::string_view> settings_hooks_path;
  std::optional<std::string_view> sync_seed;

  // The entry for `mode`, or nullptr when the tool does not support it.
  const ModeSupport* mode_support(PermissionMode mode) const;
  // The entry's flag; without an entry, set unless the mode is auto or bypass.
  bool declines_approvals(PermissionMode mode) const;
  // The supported modes by name, joined with ", ".
  std::string mode_list() const;
  // The row's fixed environment, then the mode entry's.
  EnvPairs launch_env(PermissionMode mode) const;
};

// The eight rows in registry order.
std::span<const HarnessSpec> registry();

// The row whose id is exactly `id`.
const HarnessSpec* by_id(std::string_view id);

// The eight ids in registry order joined with ", ".
std::string valid_ids();

inline constexpr std::string_view kVariantNamePattern = "[A-Za-z0-9][A-Za-z0-9_-]{0,63}";

// A harness variant's name: 1 to 64 bytes, an ASCII letter or digit first,
// then ASCII letters, digits, "_" or "-".
class VariantName {
 public:
  static std::expected<VariantName, std::string> from_str(std::string_view text);

  const std::string& text() const { return text_; }

  friend auto operator<=>(const VariantName&, const VariantName&) = default;
  friend bool operator==(const VariantName&, const VariantName&) = default;
  // Looked up by plain text in maps keyed by name.
  friend auto operator<=>(const VariantName& a, std::string_view b) {
    return std::string_view(a.text_) <=> b;
  }
  friend bool operator==(const VariantName& a, std::string_view b) { return a.text_ == b; }

 private:
  explicit VariantName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The refusal of a harness selector.
struct HarnessIdentityError {
  std::string message() const;
};

// A harness selector as written: a registry id, or an id, ":" and a variant.
class HarnessIdentity {
 public:
  static std::expected<HarnessIdentity, HarnessIdentityError> parse(std::string_view text);

  const std::string& text() const { return text_; }
  // The text before the first ":".
  std::string_view base() const;
  // The text after the first ":", when there is one.
  std::optional<std::string_view> variant() const;
  const HarnessSpec& spec() const { return *spec_; }

  friend bool operator==(const HarnessIdentity& a, const HarnessIdentity& b) {
    return a.text_ == b.text_;
  }

 private:
  HarnessIdentity(std::string text, const HarnessSpec* spec)
      : text_(std::move(text)), spec_(spec) {}
  std::string text_;
  const HarnessSpec* spec_;
};

// Reads a selector from a string; a refusal carries the parser's sentence.
codec::Read<HarnessIdentity> read_harness_identity(codec::Source& src);

// The base of a selector text: before its first ":", or all of it.
std::string_view selector_base(std::string_view selector);
// The variant of a selector text: after its first ":", when it has one.
std::optional<std::string_view> selector_variant(std::string_view selector);

// The ids of the rows `keep` accepts, in registry order, joined with ", ".
template <class Keep>
std::string ids_where(Keep keep) {
  std::string out;
  for (const HarnessSpec& spec : registry()) {
    if (!keep(spec)) continue;
    if (!out.empty()) out += ", ";
    out += spec.id;
  }
  return out;
}

}  // namespace tessary
