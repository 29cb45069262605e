// The conventions every record type follows: lists of records, and how the
// system publishes a JSON Schema for a record type: draft 2020-12,
// every named subschema placed once under the root's `$defs` and referred to
// by `$ref`, nothing rewritten afterwards.
//
// A type publishes a schema by naming it (`kSchemaName`) and building it
// (`static codec::Value schema(codec::SchemaBuilder&)`), referring to the named
// types it holds through `schema_ref`.
#pragma once

#include <concepts>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"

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

// A JSON array of records, each written by its own `to_json`.
template <class T>
codec::Node list_to_json(const std::vector<T>& items) {
  codec::Node node = codec::Node::array();
  for (const T& item : items) node.push(item.to_json());
  return node;
}

// A JSON array of records, each read by `T::read`; an empty array is an empty list.
template <class T>
codec::Read<std::vector<T>> read_list(codec::Source& source) {
  std::vector<T> items;
  auto done = source.seq([&](std::size_t, codec::Source& element) -> codec::Status {
    auto item = T::read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(std::move(*item));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return items;
}

}  // namespace halvora
