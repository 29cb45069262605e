/*
 * Folds configuration layers into one, validates them and answers lookups by selector. Parsing
 * reads a text and then validates it, while merging moves the later layer's set values over the
 * earlier ones and leaves the result unvalidated. Validation runs its checks in a fixed order and
 * stops at the first failure; the order matters, because a later check can rely on what an earlier
 * one has established. Lookups search the variant and then the harness table, and their results
 * point into the configuration, so they must not outlive it or a change to the value they refer
 * to.
 */
#include "tessary-core/domain/config.h"

#include <fmt/format.h>

#include "tessary-core/domain/config_read.h"
#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

// The elements of an optional list; none when it is not set.
template <class T>
std::span<const T> items(const std::optional<std::vector<T>>& list) {
  if (!list) return {};
  // The span points into the caller's vector, which must outlive it. An unset list and one that is
  // set but empty look the same from here on.
  return *list;
}

// Replaces the value whole and never joins lists. Being set is what counts, so a later `args = []`
// is set but empty and still clears the earlier arguments.
template <class T>
void take_if_set(std::optional<T>& slot, std::optional<T>& later) {
  if (later) slot = std::move(later);
}

// Merges by name, unlike the optional lists: {A=1, B=2} extended by {B=3} gives {A=1, B=3}. A
// later layer can therefore override an entry but not remove one. The values of `later` are moved
// from.
void extend(EnvMap& env, EnvMap& later) {
  for (auto& [name, value] : later) env.insert_or_assign(name, std::move(value));
}

// The keys a harness table and a variant share.
template <class Table>
void merge_shared(Table& table, Table& later) {
  take_if_set(table.model, later.model);
  take_if_set(table.reasoning, later.reasoning);
  take_if_set(table.bin, later.bin);
  take_if_set(table.args, later.args);
  take_if_set(table.allowed_tools, later.allowed_tools);
  take_if_set(table.denied_tools, later.denied_tools);
  // Hooks and settings are replaced as whole values too; their inner keys are not merged.
  take_if_set(table.hooks, later.hooks);
  take_if_set(table.settings, later.settings);
  extend(table.env, later.env);
}

void merge_variant(VariantConfig& variant, VariantConfig& later) {
  merge_shared(variant, later);
  take_if_set(variant.env_file, later.env_file);
  extend(variant.env_from, later.env_from);
  // An empty later list leaves the earlier removals in force.
  if (!later.unset_env.empty()) variant.unset_env = std::move(later.unset_env);
}

void merge_harness(HarnessConfig& table, HarnessConfig& later) {
  merge_shared(table, later);
  // Indexing creates an empty variant when the earlier layer has none of that name, so a variant
  // found only in the later layer takes the same path as one found in both.
  for (auto& [name, variant] : later.variant) merge_variant(table.variant[name], variant);
}

using Check = std::expected<void, std::string>;

Check fail(std::string message) { return std::unexpected(std::move(message)); }

// Covers `env_file` on its own because the general NUL check does not look at that key. An unset
// path passes, but one that is set to an empty text does not.
Check check_env_files(const FileConfig& config) {
  for (const auto& [id, table] : config.harness) {
    for (const auto& [name, variant] : table.variant) {
      if (variant.env_file &&
          (variant.env_file->empty() || variant.env_file->find('\0') != std::string::npos)) {
        return fail("variant `env_file` must be a non-empty path without NUL");
      }
    }
  }
  return {};
}

// The system cuts an argument, an environment entry or a path at its first
// NUL, so a value holding one would run or open something else than it says.
class NulCheck {
 public:
  Check result() const {
    if (!found_) return {};
    return fail(fmt::format("`{}` must not contain NUL", *found_));
  }

  void text(std::string_view key, const std::optional<std::string>& value) {
    if (value) scan(key, *value);
  }
  // The elements share the key of their list, so the message names the list and not the position
  // of the element.
  void list(std::string_view key, const std::optional<TextList>& values) {
    if (!values) return;
    for (const std::string& value : *values) scan(key, value);
  }
  void env(std::string_view prefix, const EnvMap& env) {
    // Just the value is scanned. A NUL in the name is caught later, when environment names are
    // held to their allowed characters.
    for (const auto& [name, value] : env) scan(fmt::format("{}env.{}", prefix, name), value);
  }
  // The keys a harness table and a variant share.
  template <class Table>
  void table(const std::string& prefix, const Table& table) {
    text(prefix + "model", table.model);
    text(prefix + "reasoning", table.reasoning);
    text(prefix + "bin", table.bin);
    list(prefix + "args", table.args);
    env(prefix, table.env);
  }

 private:
  // Keeps the first hit and ignores later ones, so the order of the calls in `check_nul_free`
  // decides which key is reported.
  void scan(std::string_view key, std::string_view value) {
    if (!found_ && value.find('\0') != std::string_view::npos) found_ = std::string(key);
  }

  // Holds its own copy of the key, since callers pass keys built as temporaries that are gone by
  // the time `result` runs.
  std::optional<std::string> found_;
};

Check check_nul_free(const FileConfig& config) {
  NulCheck check;
  check.text("model", config.model);
  check.list("models", config.models);
  check.text("system", config.system);
  check.text("reasoning", config.reasoning);
  check.text("schema_file", config.schema_file);
  check.text("history_dir", config.history_dir);
  check.text("session_dir", config.session_dir);
  check.env("", config.env);
  for (const auto& [id, table] : config.harness) {
    const std::string prefix = fmt::format("harness.{}.", id);
    check.table(prefix, table);
    for (const auto& [name, variant] : table.variant) {
      // The key follows the TOML path, so a bad value of A in variant y of harness x is reported
      // as `harness.x.variant.y.env.A`.
      check.table(fmt::format("{}variant.{}.", prefix, name.text()), variant);
    }
  }
  return check.result();
}

Check unknown_harness(std::string_view id) {
  return fail(fmt::format("unknown harness id `{}`. valid ids: {}", id, valid_ids()));
}

// Entries of `harnesses` and `exclude` may be selectors, so only their base has to be a known id.
// The keys of the harness tables are looked up as they stand, with no variant split off.
Check check_harness_ids(const FileConfig& config) {
  for (const auto* list : {&config.harnesses, &config.exclude}) {
    for (const std::string& entry : items(*list)) {
      const std::string_view base = selector_base(entry);
      if (by_id(base) == nullptr) return unknown_harness(base);
    }
  }
  for (const auto& [id, table] : config.harness) {
    if (by_id(id) == nullptr) return unknown_harness(id);
  }
  return {};
}

// An entry without `harnesses` needs only a command that is not blank, because the inner loop then
// has nothing to visit.
Check check_hook_entries(const FileConfig& config) {
  for (const HookEntry& entry : items(config.hooks)) {
    if (trim(entry.command).empty()) return fail("a `[[hooks]]` entry needs a non-empty `command`");
    for (const std::string& id : items(entry.harnesses)) {
      // Tested before the id lookup so that a selector such as `x:y` gets the message about
      // variants and not the one about unknown ids.
      if (id.find(':') != std::string::npos) {
        return fail(fmt::format(
            "`[[hooks]].harnesses` accepts base harness ids, not variant selector `{}`; variants "
            "share one synced harness config",
            id));
      }
      const HarnessSpec* spec = by_id(id);
      if (spec == nullptr) return unknown_harness(id);
      if (!spec->hook) {
        return fail(fmt::format(
            "`[[hooks]]` targets harness `{}`, which tessary cannot install a hook into", id));
      }
    }
  }
  return {};
}

// The first of `allowed_tools`, `denied_tools`, `hooks` and `settings` that
// the tool's settings file cannot hold.
template <class Table>
std::optional<std::string_view> undeliverable_key(const Table& table, const HarnessSpec& spec) {
  const bool has_file = spec.sync_file.has_value();
  // A key that is not set can always be delivered, but a list that is set and empty still counts
  // as set and needs a place in the file.
  if (table.allowed_tools && (!has_file || spec.allow_path.empty())) return "allowed_tools";
  if (table.denied_tools && (!has_file || spec.deny_path.empty())) return "denied_tools";
  if (table.hooks && (!has_file || spec.settings_hooks_path.empty())) return "hooks";
  // Settings need only the file itself, whereas the three keys above also need a path within it.
  if (table.settings && !has_file) return "settings";
  return std::nullopt;
}

// The first of `hooks` and `settings` that is set to something but a table.
template <class Table>
std::optional<std::string_view> non_table_key(const Table& table) {
  if (table.hooks && !table.hooks->is_object()) return "hooks";
  if (table.settings && !table.settings->is_object()) return "settings";
  return std::nullopt;
}

Check check_settings_keys(const FileConfig& config) {
  for (const auto& [id, table] : config.harness) {
    // The dereference relies on `check_harness_ids` having already refused each table id that
    // `by_id` does not know. Running this check before that one could dereference null.
    const HarnessSpec& spec = *by_id(id);
    if (auto key = undeliverable_key(table, spec)) {
      return fail(fmt::format(
          "`tessary sync` cannot deliver `{}` for harness `{}`: its config file has no mapping "
          "for it. Use `[harness.{}.settings]` if the harness has a config file (see `sync_file` "
          "in `tessary list`), or `[harness.{}] args` for flag-based harnesses",
          *key, id, id, id));
    }
    // Comes after the delivery test, so a key the harness has no place for is reported as such
    // even when its value is not a table either.
    if (auto key = non_table_key(table)) {
      return fail(fmt::format("`{}` for harness `{}` must be a table (e.g. `[harness.{}.{}]`)",
                              *key, id, id, *key));
    }
    for (const auto& [name, variant] : table.variant) {
      // A variant is judged by the spec of its base harness, as it has none of its own.
      if (auto key = undeliverable_key(variant, spec)) {
        return fail(fmt::format("`tessary sync` cannot deliver `{}` for harness variant `{}:{}`",
                                *key, id, name.text()));
      }
      if (auto key = non_table_key(variant)) {
        return fail(
            fmt::format("`{}` for harness variant `{}:{}` must be a table", *key, id, name.text()));
      }
    }
  }
  return {};
}

// Returns a bare flag because the caller's message states the naming rule without saying which
// variable broke it.
bool all_env_names_valid(const FileConfig& config) {
  const auto keys_valid = [](const EnvMap& env) {
    for (const auto& [name, value] : env) {
      if (!config::valid_env_name(name)) return false;
    }
    return true;
  };
  if (!keys_valid(config.env)) return false;
  for (const auto& [id, table] : config.harness) {
    if (!keys_valid(table.env)) return false;
  }
  for (const auto& [id, table] : config.harness) {
    for (const auto& [name, variant] : table.variant) {
      if (!keys_valid(variant.env) || !keys_valid(variant.env_from)) return false;
      // Both sides of an `env_from` entry are variable names, so the source is checked as well as
      // the target; in `env` the right side is a free value.
      for (const auto& [target, source] : variant.env_from) {
        if (!config::valid_env_name(source)) return false;
      }
      for (const std::string& unset : variant.unset_env) {
        if (!config::valid_env_name(unset)) return false;
      }
    }
  }
  return true;
}

// Checks only the form of the variant name. A selector whose variant has no table still passes,
// and a selector without a variant has nothing to check.
Check check_selector_variants(const FileConfig& config) {
  for (const auto* list : {&config.harnesses, &config.exclude}) {
    for (const std::string& entry : items(*list)) {
      const auto variant = selector_variant(entry);
      if (!variant) continue;
      if (auto valid = config::validate_variant_name(*variant); !valid) return valid;
    }
  }
  return {};
}

}  // namespace

// Null stands alike for a selector without a variant, a harness without a table and a variant that
// is not defined. Lookups treat the three the same and go on to the harness table.
const VariantConfig* FileConfig::variant_for(std::string_view selector) const {
  const auto variant = selector_variant(selector);
  if (!variant) return nullptr;
  const auto table = harness.find(selector_base(selector));
  if (table == harness.end()) return nullptr;
  const auto found = table->second.variant.find(*variant);
  return found == table->second.variant.end() ? nullptr : &found->second;
}

namespace {

// The first set one of the variant's, the table's and the top level's value.
template <class Member>
const Member* lookup(const FileConfig& config, std::string_view selector,
                     std::optional<Member> VariantConfig::*in_variant,
                     std::optional<Member> HarnessConfig::*in_table) {
  // The field comes as two member pointers because the variant and the table are unrelated types,
  // so one search serves each setting they share. If variant y of harness x sets only `bin`, a
  // search for the model of `x:y` skips the variant and returns the table's model.
  if (const VariantConfig* variant = config.variant_for(selector)) {
    if (const auto& value = variant->*in_variant) return &*value;
  }
  const auto table = config.harness.find(selector_base(selector));
  if (table != config.harness.end()) {
    if (const auto& value = table->second.*in_table) return &*value;
  }
  // The search ends at the harness table; callers whose setting also exists at the top level add
  // that step themselves.
  return nullptr;
}

std::optional<std::string_view> view(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

// The single `model` is the last resort here, and the `models` list plays no part.
std::optional<std::string_view> FileConfig::model_for(std::string_view selector) const {
  if (auto found = view(lookup(*this, selector, &VariantConfig::model, &HarnessConfig::model))) {
    return found;
  }
  return view(model);
}

std::optional<std::string_view> FileConfig::reasoning_for(std::string_view selector) const {
  if (auto found =
          view(lookup(*this, selector, &VariantConfig::reasoning, &HarnessConfig::reasoning))) {
    return found;
  }
  return view(reasoning);
}

// There is no top-level step, as the top level has no `bin` of its own.
std::optional<std::string_view> FileConfig::bin_for(std::string_view selector) const {
  return view(lookup(*this, selector, &VariantConfig::bin, &HarnessConfig::bin));
}

std::span<const std::string> FileConfig::args_for(std::string_view selector) const {
  // A variant's list that is set but empty ends the search, so it hides the table's arguments. The
  // caller gets an empty span both then and when no list is set.
  const TextList* args = lookup(*this, selector, &VariantConfig::args, &HarnessConfig::args);
  if (args == nullptr) return {};
  return *args;
}

namespace config {

std::map<std::string, std::string, std::less<>> configured_bins(const FileConfig& config) {
  std::map<std::string, std::string, std::less<>> bins;
  for (const auto& [id, table] : config.harness) {
    if (table.bin) bins.emplace(id, *table.bin);
  }
  for (const auto& [id, table] : config.harness) {
    for (const auto& [name, variant] : table.variant) {
      const std::string selector = fmt::format("{}:{}", id, name.text());
      // Goes through the lookup and not the variant's own field, so an inherited executable is
      // listed too: with `bin` set only in the table of x, both `x` and `x:y` map to it. A variant
      // that finds none is left out.
      if (auto bin = config.bin_for(selector)) bins.emplace(selector, *bin);
    }
  }
  return bins;
}

std::expected<FileConfig, std::string> parse(std::string_view text) {
  auto config = read_file_config(text);
  if (!config) return std::unexpected(config.error().text());
  // The rules see this one text alone, before any folding with other layers.
  if (auto valid = validate(*config); !valid) return std::unexpected(valid.error());
  return std::move(*config);
}

FileConfig merge(FileConfig earlier, FileConfig later) {
  FileConfig merged = std::move(earlier);
  // `all` and `harnesses` select together: a later layer setting either
  // replaces both.
  if (later.all || later.harnesses) {
    // Both are assigned even when one is unset. An earlier `harnesses` under a later `all = true`
    // thus ends up unset, and the two cannot conflict after folding layers that were each valid.
    merged.all = later.all;
    merged.harnesses = std::move(later.harnesses);
  }
  take_if_set(merged.exclude, later.exclude);
  take_if_set(merged.model, later.model);
  take_if_set(merged.models, later.models);
  take_if_set(merged.system, later.system);
  take_if_set(merged.reasoning, later.reasoning);
  take_if_set(merged.bypass, later.bypass);
  take_if_set(merged.mode, later.mode);
  take_if_set(merged.timeout, later.timeout);
  take_if_set(merged.output_format, later.output_format);
  take_if_set(merged.stream, later.stream);
  take_if_set(merged.schema_file, later.schema_file);
  take_if_set(merged.schema_max_retries, later.schema_max_retries);
  take_if_set(merged.max_parallel, later.max_parallel);
  take_if_set(merged.run_mode, later.run_mode);
  take_if_set(merged.require_available, later.require_available);
  take_if_set(merged.history, later.history);
  take_if_set(merged.history_dir, later.history_dir);
  take_if_set(merged.session_dir, later.session_dir);
  take_if_set(merged.allowed_tools, later.allowed_tools);
  take_if_set(merged.denied_tools, later.denied_tools);
  take_if_set(merged.hooks, later.hooks);
  // Labels build up across layers: the earlier set, or an empty one, is extended and not replaced.
  if (later.history_labels) {
    HistoryLabels labels = merged.history_labels.value_or(HistoryLabels());
    labels.extend(*later.history_labels);
    merged.history_labels = std::move(labels);
  }
  extend(merged.env, later.env);
  for (auto& [id, table] : later.harness) merge_harness(merged.harness[id], table);
  return merged;
}

std::expected<void, std::string> validate(const FileConfig& config) {
  if (auto valid = check_env_files(config); !valid) return valid;
  if (auto valid = check_nul_free(config); !valid) return valid;
  // Comparing the optional with true lets `harnesses` stand beside an unset `all` and beside `all
  // = false`.
  if (config.all == true && config.harnesses) {
    return fail("`all = true` and `harnesses` are mutually exclusive");
  }
  if (auto valid = check_harness_ids(config); !valid) return valid;
  if (auto valid = check_hook_entries(config); !valid) return valid;
  if (auto valid = check_settings_keys(config); !valid) return valid;
  if (!all_env_names_valid(config)) {
    return fail("environment variable names must match [A-Za-z_][A-Za-z0-9_]*");
  }
  return check_selector_variants(config);
}

// The ranges are spelled out so that the answer does not depend on the locale. `_A1` passes, while
// `1A` fails on its first character and an empty name is refused before `front` is called.
bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  const auto letter_or_underscore = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!letter_or_underscore(name.front())) return false;
  for (char c : name) {
    if (!letter_or_underscore(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::expected<void, std::string> validate_variant_name(std::string_view name) {
  auto parsed = VariantName::from_str(name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

}  // namespace config
}  // namespace tessary
