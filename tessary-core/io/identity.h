// The environment a selector's configuration gives an agent tool, and whether
// a variant's credentials exist at all.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessary-core/domain/config.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/environment.h"

namespace tessary {

// A variant's `env_from` entry that points at a missing absolute path.
struct UnprovisionedIdentity {
  std::string key;          // the variable set for the tool
  std::string source_name;  // the launching process's variable
  std::string path;         // its value, which does not exist

  friend bool operator==(const UnprovisionedIdentity&, const UnprovisionedIdentity&) = default;
};

namespace identity {

// In order, a later pair for a name winning: the top-level `env`, the
// harness table's, then for a variant its `env_file`, `env` and `env_from`.
// The variant's `unset_env` is applied by the run, after these.
std::expected<EnvPairs, TessaryError> variant_environment(const FileConfig& config,
                                                          std::string_view selector,
                                                          const std::filesystem::path& working_dir,
                                                          const Environment& env);

std::optional<UnprovisionedIdentity> variant_unprovisioned_identity(const FileConfig& config,
                                                                    std::string_view selector,
                                                                    const Environment& env);

}  // namespace identity

}  // namespace tessary
