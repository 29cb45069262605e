/*
 * Checks the JSON Schema document that `schema_of` builds around a type's own `schema`: the
 * dialect and a title at the top, and the named schemas it refers to gathered once under `$defs`.
 * Two local types feed it, one with references to another schema and one with none.
 */
#include "halvora-types/contract.h"

#include <gtest/gtest.h>

#include "codec/json.h"
#include "halvora-types/reported.h"

namespace halvora {
namespace {

// A record holding two ranges and a titled part of its own.
struct Envelope {
  static constexpr std::string_view kSchemaName = "Envelope";
  static codec::Value schema(codec::SchemaBuilder& builder) {
    return codec::Value::object({
        {"type", "object"},
        {"properties", codec::Value::object({
                           {"bed", schema_ref<Range>(builder)},
                           {"tool", schema_ref<Range>(builder)},
                       })},
    });
  }
};

// Refers to no other schema and brings its own title. That title differs from `kSchemaName`, so
// the test can tell which of the two ends up in the document.
struct Titled {
  static constexpr std::string_view kSchemaName = "Titled";
  static codec::Value schema(codec::SchemaBuilder&) {
    return codec::Value::object({{"title", "Own title"}, {"type", "string"}});
  }
};

TEST(SchemaOfTest, PlacesEachNamedSchemaOnceUnderDefs) {
  const codec::Value schema = schema_of<Envelope>();
  EXPECT_EQ(*schema.find("$schema"), codec::Value("https://json-schema.org/draft/2020-12/schema"));
  EXPECT_EQ(*schema.find("title"), codec::Value("Envelope"));
  EXPECT_EQ(codec::compact(*schema.find("properties")),
            R"({"bed":{"$ref":"#/$defs/Range"},"tool":{"$ref":"#/$defs/Range"}})");
  const codec::Value* defs = schema.find("$defs");
  ASSERT_NE(defs, nullptr);
  ASSERT_EQ(defs->as_object().size(), 1u);
  // `Range::schema` cannot be called without a builder; this fresh one serves only to produce the
  // definition to compare with.
  codec::SchemaBuilder builder;
  EXPECT_EQ(defs->as_object().at("Range"), Range::schema(builder));
}

TEST(SchemaOfTest, KeepsAnOwnTitleAndLeavesOutEmptyDefs) {
  EXPECT_EQ(codec::compact(schema_of<Titled>()),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Own title",)"
            R"("type":"string"})");
}

}  // namespace
}  // namespace halvora
