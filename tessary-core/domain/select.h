// Which registry rows a run plans.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tessary-core/domain/harness.h"
#include "tessary-core/errors.h"

namespace tessary {

// The rows of a run, one per selected entry: with `all`, every row whose id is
// no exclusion (compared whole); otherwise the rows of `harnesses` in order,
// exact repeats dropped, exclusions not applied. Every entry of both lists
// must have a registered base.
std::expected<std::vector<const HarnessSpec*>, TessaryError> select_specs(
    bool all, std::span<const std::string> harnesses, std::span<const std::string> excluded);

}  // namespace tessary
