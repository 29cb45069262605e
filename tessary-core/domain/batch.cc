/*
 * Splits the job indices 0 to jobs - 1 into ordered waves; no jobs give no waves, so the result
 * never holds an empty one.
 */
#include "tessary-core/domain/batch.h"

namespace tessary {
namespace {

std::vector<std::size_t> job_range(std::size_t from, std::size_t to) {
  std::vector<std::size_t> jobs;
  for (std::size_t i = from; i < to; ++i) jobs.push_back(i);
  return jobs;
}

}  // namespace

std::vector<std::vector<std::size_t>> waves(bool first_ahead, std::size_t jobs) {
  if (jobs == 0) return {};
  if (!first_ahead || jobs == 1) return {job_range(0, jobs)};
  return {{0}, job_range(1, jobs)};
}

}  // namespace tessary
