// Which draft and vocabularies a schema is written in, from its `$schema`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "jsonschema/compiled.h"
#include "jsonschema/validator.h"

namespace jsonschema::detail {

struct MetaSchema {
  Dialect dialect;
  // The meta-schema when it is no standard draft's but a registry document.
  std::shared_ptr<const codec::Value> document;
};

// The meta-schema that `schema` names, or `fallback` when it names none.
std::expected<MetaSchema, std::string> find_meta_schema(const codec::Value& schema,
                                                        const Dialect& fallback,
                                                        const Registry* registry);

// A standard meta-schema document built into the library, or none.
std::shared_ptr<const codec::Value> standard_document(std::string_view uri);

}  // namespace jsonschema::detail
