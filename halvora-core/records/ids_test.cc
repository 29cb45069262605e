/*
 * Checks the core's identifier types against the shared parser: text and JSON round trips,
 * refusals that name the right type, minting order and the spool id schema. The types differ only
 * in their tags, so a case for one of them largely stands for the others.
 */
#include "halvora-core/records/ids.h"

#include <gtest/gtest.h>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

TEST(CoreIdentifierTest, SpoolIdRoundTrips) {
  constexpr std::string_view kText = "01890a5d-ac96-774b-bcce-b302099a8057";
  auto id = SpoolId::from_str(kText);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), kText);
  auto read = codec::from_text(R"("01890a5d-ac96-774b-bcce-b302099a8057")", &SpoolId::read);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, *id);
  EXPECT_EQ(codec::compact(read->to_json()), R"("01890a5d-ac96-774b-bcce-b302099a8057")");
}

TEST(CoreIdentifierTest, RefusesUnderItsOwnLabel) {
  // One letter is uppercase in an otherwise valid id. The input is refused, not lowered, so an id
  // has one spelling.
  EXPECT_EQ(InterventionId::from_str("01890a5d-ac96-774b-bcce-B302099a8057").error().message(),
            "InterventionId is not valid: expected the lowercase spelling, found an uppercase "
            "character in \"01890a5d-ac96-774b-bcce-B302099a8057\"");
  // The version is the first digit of the third group: 474b says 4 where 774b would say 7.
  EXPECT_EQ(SpoolId::from_str("01890a5d-ac96-474b-bcce-b302099a8057").error().message(),
            "SpoolId is not valid: expected a version 7 UUID, found version 4 in "
            "\"01890a5d-ac96-474b-bcce-b302099a8057\"");
  EXPECT_EQ(ActionId::from_str("").error().message(),
            "ActionId is not valid: expected the lowercase hyphenated spelling of 36 characters, "
            "found 0 characters in \"\"");
}

TEST(CoreIdentifierTest, ANumberIsATypeRefusal) {
  EXPECT_EQ(codec::from_value(codec::Value(7), &ActionId::read).error().text(),
            "invalid type: integer `7`, expected a string");
}

TEST(CoreIdentifierTest, MintedInOrderAcrossTypes) {
  const auto action = ActionId::mint();
  const auto intervention = InterventionId::mint();
  const auto spool = SpoolId::mint();
  // The ids are minted in separate statements, so their order is fixed. Strictly rising values are
  // expected even within one clock tick and across different types.
  EXPECT_LT(action.uuid(), intervention.uuid());
  EXPECT_LT(intervention.uuid(), spool.uuid());
}

TEST(CoreIdentifierTest, SpoolIdSchemaMatchesThePublishedText) {
  codec::SchemaBuilder builder;
  EXPECT_EQ(codec::compact(schema_ref<SpoolId>(builder)), R"({"$ref":"#/$defs/SpoolId"})");
  // Asking a second time must give the same reference and leave a single definition in the
  // builder, as the size check below confirms.
  EXPECT_EQ(codec::compact(schema_ref<SpoolId>(builder)), R"({"$ref":"#/$defs/SpoolId"})");
  ASSERT_EQ(builder.definitions().size(), 1u);
  EXPECT_EQ(codec::compact(builder.definitions().at("SpoolId")),
            R"({"description":"A lowercase hyphenated version 7 UUID identifying one registered )"
            R"(spool.","format":"uuid","pattern":"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-)"
            R"([0-9a-f]{4}-[0-9a-f]{12}$","title":"SpoolId","type":"string"})");
}

}  // namespace
}  // namespace halvora
