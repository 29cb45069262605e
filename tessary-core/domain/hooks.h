// A hook specification rendered into the exact document or text each agent
// tool expects. Pure functions: where the documents go is the installer's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/harness.h"

namespace tessary {

struct HookSpec {
  std::optional<std::uint64_t> timeout = std::nullopt;
  std::string command = {};
  std::optional<std::string> matcher = std::nullopt;  // none: every tool
  std::optional<std::string> plugin_name = std::nullopt;  // "tessary" when none
  std::optional<std::string> description = std::nullopt;  // a plugin manifest's

  std::string_view name() const {
    return plugin_name ? std::string_view(*plugin_name) : std::string_view("tessary");
  }
};

// The hook entry for `shape`, filed under its event name or names.
codec::Value render(const HookSpec& spec, const HookShape& shape);
// One member per event name, each holding its own copy of `value`.
codec::Value event_map(std::span<const std::string_view> events, const codec::Value& value);
// `value` nested under the key path, the first name outermost.
codec::Value wrap(std::span<const std::string_view> key_path, codec::Value value);

// `text` as one POSIX shell word: in single quotes, each ' written as '\''.
std::string shell_quote(std::string_view text);
// The command line of the one-shot mock hook. Tools run it through a shell,
// so every path in it is quoted.
std::string hook_command(std::string_view executable, std::string_view base_id,
                         std::optional<std::string_view> rules,
                         std::optional<std::string_view> spy_file);
// The one-shot settings document, compact, for a tool that takes a settings
// file on its command line.
std::string settings_hooks_json(std::string_view command);

// ASCII letters and digits kept, everything else "_"; "_" in front when empty
// or starting with a digit.
std::string js_identifier(std::string_view name);
// A command's words as a shell splits them: at runs of white space, a single-
// quoted part taken literally.
std::vector<std::string> command_words(std::string_view command);

// The plugin manifest: the template with "{name}" filled, parsed, its
// "description" replaced by the hook's own when it has one; none when the filled
// template is not JSON.
std::optional<codec::Value> render_manifest(std::string_view manifest_template,
                                            const HookSpec& spec);
// The script plugin module: "{export}", "{argv}" and "{name}" filled, in that order.
std::string render_module(std::string_view module_template, const HookSpec& spec);

}  // namespace tessary
