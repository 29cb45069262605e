// The one way the system writes a published JSON Schema: draft 2020-12, named
// subschemas placed once under the root's `$defs` and referred to by `$ref`.
// Documents are `Value`s, so every object lists its keys in byte order.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"

namespace codec {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

class SchemaBuilder {
 public:
  // {"$ref": "#/$defs/<name>"}; the first use builds the definition with `make`.
  Value ref(std::string_view name, FunctionRef<Value(SchemaBuilder&)> make);

  // The root document: `title` added unless the schema has one, then
  // `$schema` and (when any definition was used) `$defs`.
  Value finish(Value root, std::string_view title) const;

  const std::map<std::string, Value, std::less<>>& definitions() const { return definitions_; }

 private:
  std::map<std::string, Value, std::less<>> definitions_;
};

}  // namespace codec
