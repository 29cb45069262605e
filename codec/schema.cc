/*
 * Collects named subschemas while a schema is built, then attaches them to the finished root.
 */
#include "codec/schema.h"

namespace codec {

Value SchemaBuilder::ref(std::string_view name, FunctionRef<Value(SchemaBuilder&)> make) {
  if (!definitions_.contains(name)) {
    // Reserve the name first so a recursive type refers to itself.
    definitions_.emplace(std::string(name), Value());
    Value made = make(*this);
    // `make` may add further definitions through this builder, so the entry is found again by
    // name.
    definitions_.find(name)->second = std::move(made);
  }
  return Value::object({{"$ref", "#/$defs/" + std::string(name)}});
}

Value SchemaBuilder::finish(Value root, std::string_view title) const {
  auto& object = root.as_object();
  if (!object.contains("title")) object.emplace("title", Value(title));
  object.insert_or_assign("$schema", Value(kSchemaDialect));
  // Copies the definitions, so the builder keeps them.
  if (!definitions_.empty()) object.insert_or_assign("$defs", Value(Value::Object(definitions_.begin(), definitions_.end())));
  return root;
}

}  // namespace codec
