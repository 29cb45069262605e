/*
 * Splits caller texts into name and value pairs and stacks the sources of a job's environment by
 * appending. Precedence is carried by position alone: nothing is merged or deduplicated here.
 */
#include "tessary-core/domain/run_env.h"

namespace tessary {

std::expected<EnvPairs, TessaryError> parse_env(std::span<const std::string> assignments) {
  EnvPairs pairs;
  pairs.reserve(assignments.size());
  for (const std::string& text : assignments) {
    const std::size_t equals = text.find('=');
    // A text starting with "=" has no name and is refused, while "A=" passes with an empty value.
    if (equals == std::string::npos || equals == 0) return std::unexpected(TessaryError::bad_env(text));
    pairs.emplace_back(text.substr(0, equals), text.substr(equals + 1));
  }
  return pairs;
}

EnvPairs job_environment(const HarnessSpec& spec, PermissionMode mode, const EnvPairs& variant,
                         const EnvPairs& assignments) {
  EnvPairs env = spec.launch_env(mode);
  env.insert(env.end(), variant.begin(), variant.end());
  env.insert(env.end(), assignments.begin(), assignments.end());
  return env;
}

std::vector<std::string> unset_env(const FileConfig& config, std::string_view selector) {
  const VariantConfig* variant = config.variant_for(selector);
  // A selector without a variant removes nothing.
  if (variant == nullptr) return {};
  return variant->unset_env;
}

}  // namespace tessary
