/*
 * Writes one tool's filament as a JSON object, leaving an absent volume out.
 */
#include "halvora-printer-api/file.h"

namespace halvora {

codec::Node ToolFilament::to_json() const {
  codec::Node node = codec::Node::object().add("tool", tool).add("length_mm", length_mm);
  if (volume_cm3) node.add("volume_cm3", *volume_cm3);
  return node;
}

}  // namespace halvora
