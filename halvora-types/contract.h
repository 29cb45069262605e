// How the system publishes a JSON Schema for a record type: draft 2020-12,
// every named subschema placed once under the root's `$defs` and referred to
// by `$ref`, nothing rewritten afterwards.
//
// A type publishes a schema by naming it (`kSchemaName`) and building it
// (`static codec::Value schema(codec::SchemaBuilder&)`), referring to the named
// types it holds through `schema_ref`.
#pragma once

#include <concepts>
#include <string_view>

#include "codec/json.h"
#include "codec/schema.h"

namespace halvora {

template <class T>
concept Schematic = requires(codec::SchemaBuilder& builder) {
  { T::kSchemaName } -> std::convertible_to<std::string_view>;
  { T::schema(builder) } -> std::same_as<codec::Value>;
};

// T's schema document: its schema at the root, with `title` (unless it has
// one), `$schema` and the definitions it refers to.
template <Schematic T>
codec::Value schema_of() {
  codec::SchemaBuilder builder;
  codec::Value root = T::schema(builder);
  return builder.finish(std::move(root), T::kSchemaName);
}

// A reference to T's definition, built the first time it is referred to.
template <Schematic T>
codec::Value schema_ref(codec::SchemaBuilder& builder) {
  return builder.ref(T::kSchemaName, [](codec::SchemaBuilder& b) { return T::schema(b); });
}

}  // namespace halvora
