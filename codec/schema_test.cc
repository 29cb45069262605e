/*
 * Checks the builder through the compact text of finished documents, so member order counts as
 * well as content.
 */
#include "codec/schema.h"

#include <gtest/gtest.h>

namespace codec {
namespace {

TEST(SchemaBuilder, PlacesNamedSubschemasOnceUnderDefs) {
  SchemaBuilder b;
  int built = 0;
  const auto make_id = [&](SchemaBuilder&) {
    ++built;
    return Value::object({{"type", "string"}, {"format", "uuid"}});
  };
  Value first = b.ref("EventId", make_id);
  Value second = b.ref("EventId", make_id);
  // The second `ref` finds the name already defined and doesn't call `make_id` again.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(first, second);
  Value root = b.finish(Value::object({{"type", "object"},
                                       {"properties", Value::object({{"id", first}})}}),
                        "Event");
  // Keys come out in byte order, not insertion order: `$defs` before `$schema`, and `format`
  // before `type`.
  EXPECT_EQ(compact(root),
            R"({"$defs":{"EventId":{"format":"uuid","type":"string"}},)"
            R"("$schema":"https://json-schema.org/draft/2020-12/schema",)"
            R"("properties":{"id":{"$ref":"#/$defs/EventId"}},"title":"Event","type":"object"})");
}

TEST(SchemaBuilder, KeepsAnOwnTitleAndLeavesOutEmptyDefs) {
  SchemaBuilder b;
  // The title "Other" must lose to the schema's own.
  Value root = b.finish(Value::object({{"title", "Own"}, {"type", "string"}}), "Other");
  EXPECT_EQ(compact(root),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Own","type":"string"})");
}

}  // namespace
}  // namespace codec
