/*
 * Intersects the configured ranges with those a print's job manifest asks for, and notes where it
 * asked for more. The supervisor's method loads the manifest; the free function does the
 * arithmetic.
 */
#include "halvora-core/bounds.h"

#include <cmath>

#include "halvora-core/supervisor.h"

namespace halvora {

Bounds effective_bounds(const std::map<Adjustable, Range>& configured, const JobManifest* manifest) {
  Bounds bounds{.allowed = configured, .narrowings = {}};
  if (!manifest) return bounds;
  for (auto& [adjustable, range] : bounds.allowed) {
    auto asked = manifest->allowed.find(adjustable);
    if (asked == manifest->allowed.end()) continue;
    const Range& requested = asked->second;
    // fmax and fmin take the other side's value over a NaN.
    const Range applied{std::fmax(range.min, requested.min), std::fmin(range.max, requested.max)};
    // Must compare before range is overwritten below. Asking 0.8 to 2.0 of 0.5 to 1.5 applies 0.8
    // to 1.5 and is noted.
    if (requested.min < range.min || requested.max > range.max) {
      bounds.narrowings.push_back({adjustable, requested, applied});
    }
    range = applied;
  }
  return bounds;
}

CoreResult<Bounds> Supervisor::bounds_for(const PrintRecord* record, const PrintId& print_id) {
  if (!record) return effective_bounds(config_.bounds, nullptr);
  auto manifest = stores_.print->manifest(print_id);
  // A failed read is an error, not a missing manifest, which would widen the bounds.
  if (!manifest) return core_error(manifest);
  return effective_bounds(config_.bounds, *manifest ? &**manifest : nullptr);
}

}  // namespace halvora
