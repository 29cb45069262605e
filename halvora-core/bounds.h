// The ranges in force for one print: the configured envelope, narrowed (never
// widened) by the print's job manifest.
#pragma once

#include <map>
#include <vector>

#include "halvora-core/records/manifest.h"
#include "halvora-core/records/print.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-types/reported.h"

namespace halvora {

struct Bounds {
  std::map<Adjustable, Range> allowed;
  // Where the manifest asked for more than the envelope allows, in the
  // envelope's order.
  std::vector<ManifestNarrowing> narrowings;

  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// Each configured range intersected with the manifest's range for the same
// adjustable. A manifest cannot add an adjustable, and an empty intersection
// is kept as it is, so every value of that adjustable is then refused.
Bounds effective_bounds(const std::map<Adjustable, Range>& configured, const JobManifest* manifest);

}  // namespace halvora
