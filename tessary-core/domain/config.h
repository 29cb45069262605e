// The harness library's configuration: one record per layer (a TOML file or
// the TESSARY_ environment), each validated on its own and folded into one,
// the later layer winning. Nothing here fills in defaults: an absent key is
// not set, and the run applies its defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/report.h"

namespace tessary {

using EnvMap = std::map<std::string, std::string, std::less<>>;
using TextList = std::vector<std::string>;

// One `[[hooks]]` entry: a pre-tool hook command and where it applies.
struct HookEntry {
  std::string command = {};
  std::optional<std::string> matcher = std::nullopt;
  std::optional<std::uint64_t> timeout = std::nullopt;
  std::optional<std::string> plugin_name = std::nullopt;
  std::optional<TextList> harnesses = std::nullopt;

  friend bool operator==(const HookEntry&, const HookEntry&) = default;
};

// A named second configuration of one tool.
struct VariantConfig {
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> bin;
  std::optional<TextList> args;
  std::optional<TextList> allowed_tools;
  std::optional<TextList> denied_tools;
  std::optional<codec::Value> hooks;     // any value; a table at validation
  std::optional<codec::Value> settings;  // any value; a table at validation
  EnvMap env;
  std::optional<std::string> env_file;
  EnvMap env_from;  // variable for the tool -> variable of the launching process
  TextList unset_env;

  friend bool operator==(const VariantConfig&, const VariantConfig&) = default;
};

// The table of one tool, under `harness.<id>`.
struct HarnessConfig {
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> bin;
  std::optional<TextList> args;
  std::optional<TextList> allowed_tools;
  std::optional<TextList> denied_tools;
  std::optional<codec::Value> hooks;
  std::optional<codec::Value> settings;
  EnvMap env;
  std::map<VariantName, VariantConfig, std::less<>> variant;

  friend bool operator==(const HarnessConfig&, const HarnessConfig&) = default;
};

// One configuration layer, or the folded configuration.
struct FileConfig {
  std::optional<bool> all;
  std::optional<TextList> harnesses;
  std::optional<TextList> exclude;
  std::optional<std::string> model;
  std::optional<TextList> models;
  std::optional<std::string> system;
  std::optional<std::string> reasoning;
  std::optional<bool> bypass;
  std::optional<PermissionMode> mode;
  std::optional<std::uint64_t> timeout;
  std::optional<OutputFormat> output_format;
  std::optional<bool> stream;
  std::optional<std::string> schema_file;
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<std::size_t> max_parallel;
  std::optional<RunMode> run_mode;
  std::optional<bool> require_available;
  std::optional<bool> history;
  std::optional<std::string> history_dir;
  std::optional<HistoryLabels> history_labels;
  std::optional<std::string> session_dir;
  std::optional<TextList> allowed_tools;
  std::optional<TextList> denied_tools;
  std::optional<std::vector<HookEntry>> hooks;
  EnvMap env;
  std::map<std::string, HarnessConfig, std::less<>> harness;

  // Lookups for a selector (split at its first ":"): the selected variant's
  // setting, then the harness table's, then (model and reasoning) the top
  // level's. They return views into this record.
  const VariantConfig* variant_for(std::string_view selector) const;
  std::optional<std::string_view> model_for(std::string_view selector) const;
  std::optional<std::string_view> reasoning_for(std::string_view selector) const;
  std::optional<std::string_view> bin_for(std::string_view selector) const;
  // The variant's `args`, else the table's, else none; never a concatenation.
  std::span<const std::string> args_for(std::string_view selector) const;

  friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

namespace config {

// Executables by selector: each tool id whose table sets `bin`, and each
// "id:variant" whose variant (or, failing that, its table) sets one.
std::map<std::string, std::string, std::less<>> configured_bins(const FileConfig& config);

// A TOML text read and validated; the refusal is the reader's framed report
// or the validation message.
std::expected<FileConfig, std::string> parse(std::string_view text);

// `later` over `earlier`, key by key.
FileConfig merge(FileConfig earlier, FileConfig later);

// The first failure of the rules a layer must pass, or nothing.
std::expected<void, std::string> validate(const FileConfig& config);

// [A-Za-z_][A-Za-z0-9_]*
bool valid_env_name(std::string_view name);

std::expected<void, std::string> validate_variant_name(std::string_view name);

}  // namespace config
}  // namespace tessary
