// The core's identifiers: spools, actions and interventions, read through the
// shared identifier parser under their own labels.
#pragma once

#include <string_view>

#include "codec/json.h"
#include "codec/schema.h"
#include "halvora-types/ids.h"

namespace halvora {

struct SpoolIdTag {
  static constexpr std::string_view kLabel = "SpoolId";
  static codec::Value schema(codec::SchemaBuilder& builder);
};
struct ActionIdTag {
  static constexpr std::string_view kLabel = "ActionId";
};
struct InterventionIdTag {
  static constexpr std::string_view kLabel = "InterventionId";
};

using SpoolId = Identifier<SpoolIdTag>;
using ActionId = Identifier<ActionIdTag>;
using InterventionId = Identifier<InterventionIdTag>;

}  // namespace halvora
