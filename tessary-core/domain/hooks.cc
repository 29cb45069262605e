/*
 * Turns a hook specification into the JSON entries, command lines and script text that agent tools
 * read. `render` lays out one entry in the form its shape picks and files it under the shape's
 * events; `wrap` can then nest a value under a key path. `hook_command` and `command_words` are
 * counterparts: one quotes paths for a shell, the other splits such a line again so that
 * `render_module` can write it as an argument array. The template functions fill placeholders by
 * plain text replacement.
 */
#include "tessary-core/domain/hooks.h"

#include <fmt/format.h>

#include "codec/source.h"
#include "codec/utf8.h"

namespace tessary {
namespace {

using codec::Value;

// The search resumes behind the inserted text, so a `to` that contains `from` cannot loop. `from`
// must not be empty, since it would match at each position without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Builds one entry in the layout of `shape.form`. Settings the form has no place for are dropped
// silently: a command list keeps neither matcher nor timeout, and neither does a shell pair.
Value entry(const HookSpec& spec, const HookShape& shape) {
  Value::Object object;
  switch (shape.form) {
    case HookShape::Form::kNested: {
      Value::Object inner{{"type", "command"}, {"command", spec.command}};
      // The timeout belongs to the inner hook while the matcher sits beside "hooks", and it is
      // written only for shapes that ask for it.
      if (shape.writes_timeout && spec.timeout) inner.emplace("timeout", *spec.timeout);
      if (spec.matcher) object.emplace("matcher", *spec.matcher);
      object.emplace("hooks", Value::Array{Value(std::move(inner))});
      break;
    }
    case HookShape::Form::kFlat:
      if (spec.matcher) object.emplace("matcher", *spec.matcher);
      object.emplace("command", spec.command);
      if (spec.timeout) object.emplace("timeout", *spec.timeout);
      break;
    case HookShape::Form::kCommandList: object.emplace("command", spec.command); break;
    case HookShape::Form::kShellPair:
      object = {{"type", "command"}, {"bash", spec.command}, {"powershell", spec.command}};
      break;
  }
  return Value(std::move(object));
}

}  // namespace

Value render(const HookSpec& spec, const HookShape& shape) {
  return event_map(shape.events, Value(Value::Array{entry(spec, shape)}));
}

Value event_map(std::span<const std::string_view> events, const Value& value) {
  Value::Object object;
  // A repeated event name ends up as one member, and an empty list gives an empty object.
  for (std::string_view event : events) object.insert_or_assign(std::string(event), value);
  return Value(std::move(object));
}

Value wrap(std::span<const std::string_view> key_path, Value value) {
  // Builds from the inside out: for the path a, b and the value 1 it makes {"b":1}, then
  // {"a":{"b":1}}. An empty path returns the value unchanged.
  for (auto key = key_path.rbegin(); key != key_path.rend(); ++key) {
    value = Value(Value::Object{{std::string(*key), std::move(value)}});
  }
  return value;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
      // quote added and a new part opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string hook_command(std::string_view executable, std::string_view base_id,
                         std::optional<std::string_view> rules,
                         std::optional<std::string_view> spy_file) {
  // `base_id` goes in unquoted, so it must be a plain shell word.
  std::string command = fmt::format("{} mock {}", shell_quote(executable), base_id);
  if (rules) command += " --rules " + shell_quote(*rules);
  if (spy_file) command += " --spy-file " + shell_quote(*spy_file);
  return command;
}

std::string settings_hooks_json(std::string_view command) {
  const Value hook = Value::object({{"command", command}, {"type", "command"}});
  const Value group = Value::object({{"hooks", Value::array({hook})}});
  return codec::compact(Value::object(
      {{"hooks", Value::object({{"PreToolUse", Value::array({group})}})}}));
}

std::string js_identifier(std::string_view name) {
  std::string identifier;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      identifier += c;
      ++i;
      continue;
    }
    // One "_" per character, a multi-byte one included.
    codec::next_code_point(name, i);
    identifier += '_';
  }
  // An identifier cannot be empty or start with a digit: "9lives" becomes "_9lives".
  if (identifier.empty() || (identifier[0] >= '0' && identifier[0] <= '9')) {
    identifier.insert(identifier.begin(), '_');
  }
  return identifier;
}

// Collects adjoining quoted, escaped and bare parts into one word until white space ends it, so
// 'it'\''s' comes back as it's.
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // none between words
  for (std::size_t i = 0; i < command.size();) {
    std::size_t next = i;
    // Decoding advances a copy, so `i` still marks where the character starts and its bytes can be
    // copied whole.
    const auto c = codec::next_code_point(command, next);
    if (c && codec::is_unicode_space(*c)) {
      if (word) words.push_back(std::move(*word));
      // A moved-from optional still holds a value, so it must be reset or the next space would
      // push another word.
      word.reset();
      i = next;
      continue;
    }
    // The word is opened before its content is known, which is why '' yields an empty word instead
    // of none.
    std::string& text = word ? *word : word.emplace();
    if (command[i] == '\'' ) {
      // Without a closing quote the rest of the command is taken literally, and both minimums keep
      // the positions within the text.
      const std::size_t close = std::min(command.find('\'', i + 1), command.size());
      text.append(command.substr(i + 1, close - i - 1));
      next = std::min(close + 1, command.size());
    } else if (command[i] == '\\' && i + 1 < command.size()) {
      // The whole next character is taken literally, even a multi-byte one. A backslash at the
      // very end is kept as text by the last branch.
      next = i + 1;
      codec::next_code_point(command, next);
      text.append(command.substr(i + 1, next - i - 1));
    } else {
      text.append(command.substr(i, next - i));
    }
    i = next;
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

std::optional<Value> render_manifest(std::string_view manifest_template, const HookSpec& spec) {
  std::string text(manifest_template);
  replace_all(text, "{name}", spec.name());
  auto manifest = codec::parse(text);
  if (!manifest) return std::nullopt;
  // Only an object can take a description; other JSON is returned as parsed.
  if (spec.description && manifest->is_object()) {
    manifest->as_object().insert_or_assign("description", *spec.description);
  }
  return std::move(*manifest);
}

std::string render_module(std::string_view module_template, const HookSpec& spec) {
  Value::Array argv;
  // The words become a JSON array, which also reads as a JavaScript array literal.
  for (std::string& word : command_words(spec.command)) argv.emplace_back(std::move(word));
  std::string text(module_template);
  // Each pass also scans what earlier passes inserted, so the order affects the result. The
  // identifier contains no braces and cannot form a new placeholder.
  replace_all(text, "{export}", js_identifier(spec.name()));
  replace_all(text, "{argv}", codec::compact(Value(std::move(argv))));
  replace_all(text, "{name}", spec.name());
  return text;
}

}  // namespace tessary
