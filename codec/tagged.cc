/*
 * Sorts a value by its kind into a name with or without details, copying neither.
 */
#include "codec/tagged.h"

namespace codec {

Tagged tagged(const Value* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return {value->as_string(), nullptr};
  if (value->is_object() && !value->as_object().empty()) {
    const auto& member = *value->as_object().begin();
    return {member.name(), &member.value()};
  }
  return {};
}

}  // namespace codec
