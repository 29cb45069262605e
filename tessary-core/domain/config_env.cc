/*
 * Builds one configuration layer from environment variables. A constant table pairs each variable
 * name with a function that parses the text and stores it in one field, and `from_env` walks the
 * table with the caller's lookup. The first value that fails to parse ends the walk with its
 * message. Unset and empty variables leave their field unset, so an empty variable cannot clear
 * what an earlier layer set.
 */
#include "tessary-core/domain/config_env.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

#include "tessary-core/domain/text.h"

namespace tessary::config {
namespace {

template <class T>
using Parsed = std::expected<T, std::string>;
using Assigned = std::expected<void, std::string>;

// Letter case is ignored for A to Z, so `TRUE` passes, but nothing is trimmed. The message quotes
// the value as it was given.
Parsed<bool> env_bool(std::string_view name, std::string_view value) {
  std::string lowered(value);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "true" || lowered == "1") return true;
  if (lowered == "false" || lowered == "0") return false;
  return std::unexpected(fmt::format("`{}` must be `true` or `false`, got `{}`", name, value));
}

template <class T>
Parsed<T> env_num(std::string_view name, std::string_view value) {
  const auto refuse = [&] {
    return std::unexpected(
        fmt::format("`{}` must be {}, got `{}`", name, "a non-negative integer", value));
  };
  std::string_view digits = value;
  // One leading plus is allowed; the emptiness test follows it so that a lone `+` is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return refuse();
  T number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse();
    const auto digit = static_cast<T>(c - '0');
    // Tests before multiplying, so the number never overflows. For 32 bits the maximum is
    // 4294967295: after 429496729 a digit 5 gives the limit 429496729 and passes, while a digit 6
    // gives 429496728 and is refused.
    if (number > (std::numeric_limits<T>::max() - digit) / 10) return refuse();
    number = static_cast<T>(number * 10 + digit);
  }
  return number;
}

// Blank pieces are dropped, so a value of only commas gives an empty list. That list still counts
// as set and replaces an earlier layer's.
TextList env_list(std::string_view value) {
  TextList list;
  for (std::string_view piece : split(value, ',')) {
    piece = trim(piece);
    if (!piece.empty()) list.emplace_back(piece);
  }
  return list;
}

Parsed<PermissionMode> env_mode(std::string_view name, std::string_view value) {
  auto mode = parse_permission_mode(value);
  if (!mode) return std::unexpected(fmt::format("`{}` {}", name, mode.error()));
  return *mode;
}

Parsed<OutputFormat> env_output_format(std::string_view name, std::string_view value) {
  for (OutputFormat format : kOutputFormats) {
    // The qualification is needed because the parameter `name` hides the function.
    if (tessary::name(format) == value) return format;
  }
  return std::unexpected(
      fmt::format("`{}` must be one of `text`, `json`, `stream-json`, got `{}`", name, value));
}

Parsed<RunMode> env_run_mode(std::string_view name, std::string_view value) {
  if (value == "parallel") return RunMode::kParallel;
  if (value == "fallback") return RunMode::kFallback;
  return std::unexpected(
      fmt::format("`{}` must be one of `parallel`, `fallback`, got `{}`", name, value));
}

template <class T>
Assigned set(std::optional<T>& slot, Parsed<T> parsed) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  slot = std::move(*parsed);
  return {};
}

// Serves the readers that cannot fail, giving them the same return type as the others so that they
// all fit one table.
template <class T>
Assigned set(std::optional<T>& slot, T value) {
  slot = std::move(value);
  return {};
}

// One variable: its name and how its (non-empty) value sets the layer.
struct Variable {
  std::string_view name;
  Assigned (*read)(std::string_view name, std::string_view value, FileConfig& layer);
};

using N = std::string_view;
using V = std::string_view;
using C = FileConfig;

// The order decides which of several bad values is reported. The size must match the entries: too
// small does not compile, and too large leaves entries with a null `read`.
constexpr std::array<Variable, 21> kVariables = {{
    {"TESSARY_ALL", [](N n, V v, C& c) { return set(c.all, env_bool(n, v)); }},
    {"TESSARY_HARNESSES", [](N, V v, C& c) { return set(c.harnesses, env_list(v)); }},
    {"TESSARY_EXCLUDE", [](N, V v, C& c) { return set(c.exclude, env_list(v)); }},
    {"TESSARY_MODEL", [](N, V v, C& c) { return set(c.model, std::string(v)); }},
    {"TESSARY_MODELS", [](N, V v, C& c) { return set(c.models, env_list(v)); }},
    {"TESSARY_SYSTEM", [](N, V v, C& c) { return set(c.system, std::string(v)); }},
    {"TESSARY_REASONING", [](N, V v, C& c) { return set(c.reasoning, std::string(v)); }},
    {"TESSARY_BYPASS", [](N n, V v, C& c) { return set(c.bypass, env_bool(n, v)); }},
    {"TESSARY_MODE", [](N n, V v, C& c) { return set(c.mode, env_mode(n, v)); }},
    {"TESSARY_TIMEOUT",
     [](N n, V v, C& c) { return set(c.timeout, env_num<std::uint64_t>(n, v)); }},
    {"TESSARY_OUTPUT_FORMAT",
     [](N n, V v, C& c) { return set(c.output_format, env_output_format(n, v)); }},
    {"TESSARY_STREAM", [](N n, V v, C& c) { return set(c.stream, env_bool(n, v)); }},
    {"TESSARY_SCHEMA_FILE", [](N, V v, C& c) { return set(c.schema_file, std::string(v)); }},
    {"TESSARY_SCHEMA_MAX_RETRIES",
     [](N n, V v, C& c) { return set(c.schema_max_retries, env_num<std::uint32_t>(n, v)); }},
    {"TESSARY_MAX_PARALLEL",
     [](N n, V v, C& c) { return set(c.max_parallel, env_num<std::size_t>(n, v)); }},
    {"TESSARY_RUN_MODE", [](N n, V v, C& c) { return set(c.run_mode, env_run_mode(n, v)); }},
    {"TESSARY_REQUIRE_AVAILABLE",
     [](N n, V v, C& c) { return set(c.require_available, env_bool(n, v)); }},
    {"TESSARY_HISTORY", [](N n, V v, C& c) { return set(c.history, env_bool(n, v)); }},
    {"TESSARY_HISTORY_DIR", [](N, V v, C& c) { return set(c.history_dir, std::string(v)); }},
    {"TESSARY_SESSION_DIR", [](N, V v, C& c) { return set(c.session_dir, std::string(v)); }},
    {"TESSARY_HISTORY_LABELS", [](N, V v, C& c) { return set(c.history_labels, parse_labels(v)); }},
}};

}  // namespace

std::expected<std::optional<FileConfig>, std::string> from_env(const EnvLookup& lookup) {
  FileConfig layer;
  for (const Variable& variable : kVariables) {
    const std::optional<std::string> value = lookup(variable.name);
    if (!value || value->empty()) continue;
    if (auto read = variable.read(variable.name, *value, layer); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  // A field set to false or to an empty list differs from an unset one, so such a layer is still
  // returned.
  if (layer == FileConfig{}) return std::nullopt;
  // Finds conflicts between values that each parsed, such as `TESSARY_ALL=true` beside a
  // `TESSARY_HARNESSES` list.
  if (auto valid = validate(layer); !valid) return std::unexpected(std::move(valid.error()));
  return layer;
}

}  // namespace tessary::config
