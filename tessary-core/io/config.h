// Finding, reading and folding the configuration layers: one file the caller
// names, or the user-level file and the nearest project file; then the
// TESSARY_ environment.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessary-core/domain/config.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/environment.h"

namespace tessary {

struct ConfigLayer {
  std::string label;  // the file's path, or "environment"
  FileConfig config;
};

struct LoadedConfig {
  FileConfig config;
  std::vector<std::string> sources;  // the labels of the applied layers, in order
};

namespace config {

// The merged configuration and its sources.
std::expected<LoadedConfig, TessaryError> load(
    const std::optional<std::filesystem::path>& explicit_path, bool no_config,
    const std::filesystem::path& working_dir, const Environment& env);

// The layers in the order they apply.
std::expected<std::vector<ConfigLayer>, TessaryError> load_layers(
    const std::optional<std::filesystem::path>& explicit_path, bool no_config,
    const std::filesystem::path& working_dir, const Environment& env);

// The file's layer; none when the file does not exist.
std::expected<std::optional<FileConfig>, TessaryError> read_optional(
    const std::filesystem::path& path);

// A file's text read as one layer; a refusal names the file.
std::expected<FileConfig, TessaryError> parse_at(const std::filesystem::path& path,
                                                 std::string_view text);

}  // namespace config

}  // namespace tessary
