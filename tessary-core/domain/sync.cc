/*
 * Merges two JSON values recursively into a copy of the base, leaving both inputs unchanged.
 */
#include "tessary-core/domain/sync.h"

#include <algorithm>

namespace tessary {

codec::Value deep_merge(const codec::Value& base, const codec::Value& overlay) {
  if (base.is_object() && overlay.is_object()) {
    codec::Value merged = base;
    auto& members = merged.as_object();
    for (const auto& [name, value] : overlay.as_object()) {
      auto found = members.find(name);
      if (found == members.end()) {
        members.emplace(name, value);
      } else {
        found->value() = deep_merge(found->value(), value);
      }
    }
    return merged;
  }
  if (base.is_array() && overlay.is_array()) {
    codec::Value merged = base;
    auto& elements = merged.as_array();
    for (const codec::Value& element : overlay.as_array()) {
      // The search covers elements just added, so `[]` with `["A","A"]` gives `["A"]`. Repeats
      // already in the base stay.
      if (std::ranges::find(elements, element) == elements.end()) elements.push_back(element);
    }
    return merged;
  }
  return overlay;
}

}  // namespace tessary
