/*
 * Supplies the schema for spool ids: the shared identifier schema with its own description.
 */
#include "halvora-core/records/ids.h"

namespace halvora {

codec::Value SpoolIdTag::schema(codec::SchemaBuilder&) {
  return identifier_schema(
      kLabel, "A lowercase hyphenated version 7 UUID identifying one registered spool.");
}

}  // namespace halvora
