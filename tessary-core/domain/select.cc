/*
 * Checks both lists against the registry before building anything, then returns pointers to the
 * chosen rows and refuses an empty choice.
 */
#include "tessary-core/domain/select.h"

#include <algorithm>

namespace tessary {

std::expected<std::vector<const HarnessSpec*>, TessaryError> select_specs(
    bool all, std::span<const std::string> harnesses, std::span<const std::string> excluded) {
  for (auto list : {harnesses, excluded}) {
    for (const std::string& entry : list) {
      if (by_id(selector_base(entry)) == nullptr) {
        return std::unexpected(TessaryError::unknown_harness(entry, valid_ids()));
      }
    }
  }
  std::vector<const HarnessSpec*> rows;
  if (all) {
    for (const HarnessSpec& spec : registry()) {
      if (std::ranges::find(excluded, spec.id) == excluded.end()) rows.push_back(&spec);
    }
  } else {
    for (auto it = harnesses.begin(); it != harnesses.end(); ++it) {
      // Looks for an equal entry before this one. Whole texts are compared, so "codex" and
      // "codex:fast" both stay and yield the same row twice.
      if (std::find(harnesses.begin(), it, *it) != it) continue;
      rows.push_back(by_id(selector_base(*it)));
    }
  }
  if (rows.empty()) return std::unexpected(TessaryError::no_selection());
  return rows;
}

}  // namespace tessary
