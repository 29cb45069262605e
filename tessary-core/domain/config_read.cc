/*
 * Turns TOML text into a `FileConfig` by walking the document through a `codec::Source`.
 * `read_file_config` hands `read_file_config_from` to the TOML reader, and from there the record,
 * map and sequence readers call one another downwards. Each fills a local value and returns it
 * whole, or passes the error up and drops what it had read. Enums and field tables are tied by
 * position: the record reader gives a field's index, which is cast to the enum to choose the
 * member, so both must change together. Rules that span several keys are not checked here.
 */
#include "tessary-core/domain/config_read.h"

#include <array>
#include <limits>

#include "codec/toml.h"

namespace tessary::config {
namespace {

using codec::Presence;
using codec::Read;
using codec::Source;
using codec::Status;

// An empty array gives an empty list, which an optional member can keep apart from a missing key.
// One element that is not a string refuses the whole list.
Read<TextList> read_texts(Source& src) {
  TextList texts;
  auto done = src.seq([&](std::size_t, Source& element) -> Status {
    auto text = element.string();
    if (!text) return std::unexpected(std::move(text.error()));
    texts.push_back(std::move(*text));
    return {};
  });
  // `done` carries a refusal returned by the callback as well as one raised by `seq` itself, such
  // as for a value that is no sequence.
  if (!done) return std::unexpected(std::move(done.error()));
  return texts;
}

// Variable names are taken as they come: a key like `1X` passes here and is refused when the layer
// is validated.
Read<EnvMap> read_env_map(Source& src) {
  EnvMap env;
  auto done = src.map([&](std::string_view name, Source& value) -> Status {
    // The entry is created even if the value then fails to read, but the map is dropped on that
    // path.
    return codec::assign(env[std::string(name)], value.string());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return env;
}

// Members of `HookEntry`, in declared order.
enum HookField : std::size_t {
  kHookCommand,
  kHookMatcher,
  kHookTimeout,
  kHookPluginName,
  kHookHarnesses,
};
// Entry order must follow `HookField`. The array size is fixed by hand: an entry too many fails to
// compile, but one too few leaves a zeroed field at the end. `command` is the one key whose
// absence is refused.
constexpr std::array<codec::Field, 5> kHookFields = {{
    {"command", Presence::kRequired},
    {"matcher", Presence::kOptional},
    {"timeout", Presence::kOptional},
    {"plugin_name", Presence::kOptional},
    {"harnesses", Presence::kOptional},
}};
// The name is shown in type refusals, as in `expected struct HookEntry`.
constexpr codec::RecordShape kHookShape{"struct HookEntry", kHookFields};

Read<HookEntry> read_hook_entry(Source& src) {
  HookEntry entry;
  auto done = src.record(kHookShape, [&](std::size_t field, Source& v) -> Status {
    // Without a `default`, compilers can warn when a new enumerator has no case. The return after
    // the switch covers an index outside the enum.
    switch (static_cast<HookField>(field)) {
      case kHookCommand: return codec::assign(entry.command, v.string());
      case kHookMatcher: return codec::assign(entry.matcher, v.string());
      case kHookTimeout: return codec::assign(entry.timeout, v.u64());
      case kHookPluginName: return codec::assign(entry.plugin_name, v.string());
      case kHookHarnesses: return codec::assign(entry.harnesses, read_texts(v));
    }
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entry;
}

// Serves the top-level `hooks` array. The `hooks` of a harness table goes through `read_shared`
// instead and stays an unparsed value.
Read<std::vector<HookEntry>> read_hook_entries(Source& src) {
  std::vector<HookEntry> entries;
  auto done = src.seq([&](std::size_t, Source& element) -> Status {
    auto entry = read_hook_entry(element);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entries;
}

// Members of a harness table, then those only a variant has, in declared order.
enum TableField : std::size_t {
  kModel,
  kReasoning,
  kBin,
  kArgs,
  kAllowedTools,
  kDeniedTools,
  kHooks,
  kSettings,
  kEnv,
  kVariantOrEnvFile,  // `variant` in a harness table, `env_file` in a variant
  kEnvFrom,
  kUnsetEnv,
};
// The first nine entries must equal those of `kVariantFields`, in the same order, because
// `read_shared` takes an index from either table. They part at index 9, which is `variant` here
// and `env_file` there.
constexpr std::array<codec::Field, 10> kHarnessFields = {{
    {"model", Presence::kOptional},
    {"reasoning", Presence::kOptional},
    {"bin", Presence::kOptional},
    {"args", Presence::kOptional},
    {"allowed_tools", Presence::kOptional},
    {"denied_tools", Presence::kOptional},
    {"hooks", Presence::kOptional},
    {"settings", Presence::kOptional},
    {"env", Presence::kDefaulted},
    {"variant", Presence::kDefaulted},
}};
constexpr std::array<codec::Field, 12> kVariantFields = {{
    {"model", Presence::kOptional},
    {"reasoning", Presence::kOptional},
    {"bin", Presence::kOptional},
    {"args", Presence::kOptional},
    {"allowed_tools", Presence::kOptional},
    {"denied_tools", Presence::kOptional},
    {"hooks", Presence::kOptional},
    {"settings", Presence::kOptional},
    {"env", Presence::kDefaulted},
    {"env_file", Presence::kOptional},
    {"env_from", Presence::kDefaulted},
    {"unset_env", Presence::kDefaulted},
}};
constexpr codec::RecordShape kHarnessShape{"struct HarnessConfig", kHarnessFields};
constexpr codec::RecordShape kVariantShape{"struct VariantConfig", kVariantFields};

// Reads the members a harness table and a variant share.
template <class Table>
Status read_shared(Table& table, TableField field, Source& v) {
  // Works for both table types because they give these members the same names.
  switch (field) {
    case kModel: return codec::assign(table.model, v.string());
    case kReasoning: return codec::assign(table.reasoning, v.string());
    case kBin: return codec::assign(table.bin, v.string());
    case kArgs: return codec::assign(table.args, read_texts(v));
    case kAllowedTools: return codec::assign(table.allowed_tools, read_texts(v));
    case kDeniedTools: return codec::assign(table.denied_tools, read_texts(v));
    // `hooks` and `settings` are kept as raw values, so `hooks = 5` is read without complaint and
    // left for validation to refuse.
    case kHooks: return codec::assign(table.hooks, v.value());
    case kSettings: return codec::assign(table.settings, v.value());
    case kEnv: return codec::assign(table.env, read_env_map(v));
    // The members that are not shared are handled by the callers before they get here. Any other
    // index reports success without reading its value, so a new shared member needs its own case.
    default: return {};
  }
}

Read<VariantConfig> read_variant(Source& src) {
  VariantConfig variant;
  auto done = src.record(kVariantShape, [&](std::size_t index, Source& v) -> Status {
    const auto field = static_cast<TableField>(index);
    switch (field) {
      case kVariantOrEnvFile: return codec::assign(variant.env_file, v.string());
      case kEnvFrom: return codec::assign(variant.env_from, read_env_map(v));
      case kUnsetEnv: return codec::assign(variant.unset_env, read_texts(v));
      default: return read_shared(variant, field, v);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return variant;
}

// The key is checked as a variant name while reading, unlike harness ids and environment names,
// which wait for validation.
Read<std::map<VariantName, VariantConfig, std::less<>>> read_variants(Source& src) {
  std::map<VariantName, VariantConfig, std::less<>> variants;
  auto done = src.map([&](std::string_view key, Source& value) -> Status {
    auto name = VariantName::from_str(key);
    // The refusal is placed at the key, not at its value: for `[harness.claude-code.variant.-bad]`
    // it reports column 30, where `-bad` starts.
    if (!name) return std::unexpected(value.key_refusal(std::move(name.error())));
    return codec::assign(variants[std::move(*name)], read_variant(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return variants;
}

Read<HarnessConfig> read_harness(Source& src) {
  HarnessConfig table;
  auto done = src.record(kHarnessShape, [&](std::size_t index, Source& v) -> Status {
    const auto field = static_cast<TableField>(index);
    // Index 9 must be caught before `read_shared`, whose default would accept it and leave the
    // variants unread.
    if (field == kVariantOrEnvFile) return codec::assign(table.variant, read_variants(v));
    return read_shared(table, field, v);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return table;
}

// Any text is accepted as an id here, even `codex:x`; validation checks it against the known
// harnesses.
Read<std::map<std::string, HarnessConfig, std::less<>>> read_harness_map(Source& src) {
  std::map<std::string, HarnessConfig, std::less<>> tables;
  auto done = src.map([&](std::string_view id, Source& value) -> Status {
    return codec::assign(tables[std::string(id)], read_harness(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return tables;
}

// Top-level keys, in declared order (the order refusals list them in).
enum FileField : std::size_t {
  // These enums are unscoped and share one namespace, so a name already used in `TableField` takes
  // a `kTop` prefix here, as `kTopModel` beside `kModel`.
  kAll,
  kHarnesses,
  kExclude,
  kTopModel,
  kModels,
  kSystem,
  kTopReasoning,
  kBypass,
  kMode,
  kTimeout,
  kOutputFormat,
  kStream,
  kSchemaFile,
  kSchemaMaxRetries,
  kMaxParallel,
  kRunMode,
  kRequireAvailable,
  kHistory,
  kHistoryDir,
  kHistoryLabels,
  kSessionDir,
  kTopAllowedTools,
  kTopDeniedTools,
  kTopHooks,
  kTopEnv,
  kHarness,
};
// Position is the link to `FileField`: `timeout` is at index 9, the value of `kTimeout`. A key
// inserted in one list alone would send each later key to the wrong member.
constexpr std::array<codec::Field, 26> kFileFields = {{
    {"all", Presence::kOptional},
    {"harnesses", Presence::kOptional},
    {"exclude", Presence::kOptional},
    {"model", Presence::kOptional},
    {"models", Presence::kOptional},
    {"system", Presence::kOptional},
    {"reasoning", Presence::kOptional},
    {"bypass", Presence::kOptional},
    {"mode", Presence::kOptional},
    {"timeout", Presence::kOptional},
    {"output_format", Presence::kOptional},
    {"stream", Presence::kOptional},
    {"schema_file", Presence::kOptional},
    {"schema_max_retries", Presence::kOptional},
    {"max_parallel", Presence::kOptional},
    {"run_mode", Presence::kOptional},
    {"require_available", Presence::kOptional},
    {"history", Presence::kOptional},
    {"history_dir", Presence::kOptional},
    {"history_labels", Presence::kOptional},
    {"session_dir", Presence::kOptional},
    {"allowed_tools", Presence::kOptional},
    {"denied_tools", Presence::kOptional},
    {"hooks", Presence::kOptional},
    {"env", Presence::kDefaulted},
    {"harness", Presence::kDefaulted},
}};
constexpr codec::RecordShape kFileShape{"struct FileConfig", kFileFields};

Status read_file_field(FileConfig& c, FileField field, Source& v) {
  switch (field) {
    case kAll: return codec::assign(c.all, v.boolean());
    case kHarnesses: return codec::assign(c.harnesses, read_texts(v));
    case kExclude: return codec::assign(c.exclude, read_texts(v));
    case kTopModel: return codec::assign(c.model, v.string());
    case kModels: return codec::assign(c.models, read_texts(v));
    case kSystem: return codec::assign(c.system, v.string());
    case kTopReasoning: return codec::assign(c.reasoning, v.string());
    case kBypass: return codec::assign(c.bypass, v.boolean());
    case kMode: return codec::assign(c.mode, read_permission_mode(v));
    case kTimeout: return codec::assign(c.timeout, v.u64());
    case kOutputFormat: return codec::assign(c.output_format, read_output_format(v));
    case kStream: return codec::assign(c.stream, v.boolean());
    case kSchemaFile: return codec::assign(c.schema_file, v.string());
    // Narrower than `timeout`: 4294967295 is the largest value accepted.
    case kSchemaMaxRetries: return codec::assign(c.schema_max_retries, v.u32());
    case kMaxParallel:
      // The upper limit is that of the platform's `std::size_t`, and `usize` is the word refusals
      // print, as in ``integer `-2`, expected usize``.
      return codec::assign(c.max_parallel,
                           v.unsigned_integer(std::numeric_limits<std::size_t>::max(), "usize"));
    case kRunMode: return codec::assign(c.run_mode, read_run_mode(v));
    case kRequireAvailable: return codec::assign(c.require_available, v.boolean());
    case kHistory: return codec::assign(c.history, v.boolean());
    case kHistoryDir: return codec::assign(c.history_dir, v.string());
    case kHistoryLabels: return codec::assign(c.history_labels, read_history_labels(v));
    case kSessionDir: return codec::assign(c.session_dir, v.string());
    case kTopAllowedTools: return codec::assign(c.allowed_tools, read_texts(v));
    case kTopDeniedTools: return codec::assign(c.denied_tools, read_texts(v));
    // Entries are parsed at once, so a missing `command` is reported with its place in the
    // document.
    case kTopHooks: return codec::assign(c.hooks, read_hook_entries(v));
    case kTopEnv: return codec::assign(c.env, read_env_map(v));
    case kHarness: return codec::assign(c.harness, read_harness_map(v));
  }
  // Reached only for an index beyond the enum, which the field table does not produce.
  return {};
}

Read<FileConfig> read_file_config_from(Source& src) {
  FileConfig config;
  auto done = src.record(kFileShape, [&](std::size_t field, Source& v) {
    return read_file_field(config, static_cast<FileField>(field), v);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return config;
}

}  // namespace

// The result has the right shape but is not yet validated: unknown harness ids and clashing keys
// such as `all` with `harnesses` can still be in it.
codec::Read<FileConfig> read_file_config(std::string_view toml_text) {
  return codec::from_toml_text<FileConfig>(toml_text, read_file_config_from,
                                           codec::KeyOrder::kDocument);
}

}  // namespace tessary::config
