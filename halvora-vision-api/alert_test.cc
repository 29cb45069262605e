/*
 * Builds an event body from a malformed-event payload and checks its exact JSON text: kind first,
 * then the detail nested under payload.
 */
#include "halvora-vision-api/alert.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(MalformedExternalEventPayloadTest, NamesItsKindAndWritesItsDetail) {
  auto body = EventBody::of(MalformedExternalEventPayload{"no valid shared secret"});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->to_text(),
            R"({"kind":"malformed_external_event","payload":{"detail":"no valid shared secret"}})");
}

}  // namespace
}  // namespace halvora
