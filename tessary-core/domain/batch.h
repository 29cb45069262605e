// The waves in which the jobs of a batch run.
#pragma once

#include <cstddef>
#include <vector>

namespace tessary {

// With `first_ahead` (a forked batch) job 0 runs alone before the others, so
// they can reuse its session; otherwise every job shares one wave.
std::vector<std::vector<std::size_t>> waves(bool first_ahead, std::size_t jobs);

}  // namespace tessary
