/*
 * Builds the effective configuration by stacking layers and folding them in order, so that a later
 * layer is merged over an earlier one. load_layers gathers them: an explicit file, or else the
 * user-level file followed by the nearest project file, and in both cases the environment last.
 * load then merges that list and keeps the labels of what was applied. File text goes through
 * parse_at, which puts the path into a parse error. The first failure ends the gathering, so
 * nothing after it is read.
 */
#include "tessary-core/io/config.h"

#include "tessary-core/domain/config_env.h"
#include "tessary-core/io/files.h"

namespace tessary::config {
namespace {

namespace fs = std::filesystem;

using Layers = std::vector<ConfigLayer>;

// False for a directory, a missing path and a path whose status cannot be read: the error_code
// overload does not throw for these.
bool existing_regular_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// Unset, empty, "0" and "false" leave configuration on. The comparison is exact, so "FALSE" or
// "no" switches it off.
bool configuration_disabled(const Environment& env) {
  const std::optional<std::string> value = env.text("TESSARY_NO_CONFIG");
  return value && !value->empty() && *value != "0" && *value != "false";
}

// Reads an optional file into a layer labelled with its path.
std::expected<void, TessaryError> add_optional(Layers& layers, const fs::path& path) {
  auto config = read_optional(path);
  if (!config) return std::unexpected(std::move(config.error()));
  // The outer expected carries a read or parse failure, the inner optional whether the file
  // existed; an absent file adds no layer and is no error.
  if (*config) layers.push_back({path.string(), std::move(**config)});
  return {};
}

// Picks at most one file. The first variable that is set and not empty decides, even if its file
// is absent: with XDG_CONFIG_HOME set, HOME is not tried.
std::expected<void, TessaryError> add_user_file(Layers& layers, const Environment& env) {
  if (auto named = env.text("TESSARY_CONFIG"); named && !named->empty()) {
    // add_optional skips a missing file quietly, which suits the default locations but not a path
    // the user named, so existence is checked first.
    if (!existing_regular_file(*named)) {
      return std::unexpected(TessaryError::config_invalid(
          *named, "TESSARY_CONFIG points at a file that does not exist"));
    }
    return add_optional(layers, *named);
  }
  if (auto xdg = env.raw("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return add_optional(layers, fs::path(*xdg) / "tessary" / "config.toml");
  }
  if (auto home = env.raw("HOME"); home && !home->empty()) {
    return add_optional(layers, fs::path(*home) / ".config" / "tessary" / "config.toml");
  }
  return {};
}

// The nearest "tessary.toml" (or, in the same directory, ".tessary.toml")
// from the working directory upwards.
std::optional<fs::path> find_project_file(const fs::path& working_dir) {
  for (fs::path dir = working_dir;;) {
    for (const char* name : {"tessary.toml", ".tessary.toml"}) {
      fs::path candidate = dir / name;
      if (existing_regular_file(candidate)) return candidate;
    }
    // A relative start such as "a/b" climbs to "a" and then to the empty path, which means the
    // current directory once joined with a name. It is tried too, and the climb ends there.
    if (dir.empty()) return std::nullopt;
    fs::path parent = dir.parent_path();
    // The root directory is its own parent; without this test the loop would not end at "/".
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::expected<void, TessaryError> add_environment(Layers& layers, const Environment& env) {
  auto layer = from_env([&](std::string_view name) { return env.text(name); });
  if (!layer) return std::unexpected(TessaryError::env_config_invalid(std::move(layer.error())));
  if (*layer) layers.push_back({"environment", std::move(**layer)});
  return {};
}

}  // namespace

std::expected<LoadedConfig, TessaryError> load(const std::optional<fs::path>& explicit_path,
                                               bool no_config, const fs::path& working_dir,
                                               const Environment& env) {
  auto layers = load_layers(explicit_path, no_config, working_dir, env);
  if (!layers) return std::unexpected(std::move(layers.error()));
  LoadedConfig loaded;
  for (ConfigLayer& layer : *layers) {
    // The fold starts from an empty FileConfig, so a load without layers yields that empty value
    // and no sources.
    loaded.config = merge(std::move(loaded.config), std::move(layer.config));
    loaded.sources.push_back(std::move(layer.label));
  }
  return loaded;
}

std::expected<std::vector<ConfigLayer>, TessaryError> load_layers(
    const std::optional<fs::path>& explicit_path, bool no_config, const fs::path& working_dir,
    const Environment& env) {
  Layers layers;
  // Tested before the explicit path, so switching configuration off also ignores a named file and
  // the environment layer.
  if (no_config || configuration_disabled(env)) return layers;
  if (explicit_path) {
    // Not read_optional: a file the caller named must exist, and a missing one is an error here.
    auto text = read_text_file(*explicit_path);
    if (!text) {
      return std::unexpected(TessaryError::config_read(explicit_path->string(), text.error()));
    }
    auto config = parse_at(*explicit_path, *text);
    if (!config) return std::unexpected(std::move(config.error()));
    layers.push_back({explicit_path->string(), std::move(*config)});
  } else {
    if (auto added = add_user_file(layers, env); !added) {
      return std::unexpected(std::move(added.error()));
    }
    if (auto project = find_project_file(working_dir)) {
      if (auto added = add_optional(layers, *project); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  if (auto added = add_environment(layers, env); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return layers;
}

std::expected<std::optional<FileConfig>, TessaryError> read_optional(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    // Only this error counts as absent; a directory in the file's place, for instance, is still
    // reported.
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(TessaryError::config_read(path.string(), text.error()));
  }
  auto config = parse_at(path, *text);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::move(*config);
}

std::expected<FileConfig, TessaryError> parse_at(const fs::path& path, std::string_view text) {
  auto config = parse(text);
  if (!config) {
    return std::unexpected(TessaryError::config_invalid(path.string(), std::move(config.error())));
  }
  return std::move(*config);
}

}  // namespace tessary::config
