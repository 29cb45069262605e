// The environment of a run's jobs: the caller's KEY=VALUE assignments and the
// order in which the registry, the variant and the caller set variables.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary-core/domain/config.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/errors.h"

namespace tessary {

// "KEY=VALUE" texts split at their first "=", in order, duplicates kept; the
// first text without a name before an "=" is refused.
std::expected<EnvPairs, TessaryError> parse_env(std::span<const std::string> assignments);

// A job's variables in the order they are set, a later pair winning: the
// row's fixed pairs, the mode's, the variant's, then the caller's.
EnvPairs job_environment(const HarnessSpec& spec, PermissionMode mode, const EnvPairs& variant,
                         const EnvPairs& assignments);

// The names the selector's variant removes from its jobs' environment.
std::vector<std::string> unset_env(const FileConfig& config, std::string_view selector);

}  // namespace tessary
