/*
 * Pins the exact pretty JSON that `TurnSituation::to_pretty` gives, first for a situation with
 * nothing set and then for one with every member filled. The whole text is compared, so a member
 * renamed, reordered or left out fails here. The filled case nests an `EventRecord`, so a change
 * in how events are written shows up here as well.
 */
#include "halvora-supervisor-api/port.h"

#include <gtest/gtest.h>

#include <string>

namespace halvora {
namespace {

// A stand-alone payload with just a kind name and a `to_json`, which is enough for `EventBody::of`
// to build a body from it.
struct AlertPayload {
  static constexpr std::string_view kKind = "obico_failure_alert";

  codec::Node to_json() const { return codec::Node::object().add("score", 0.75); }
};

TEST(TurnSituationTest, WritesAnAbsentMemberAsNull) {
  EXPECT_EQ(TurnSituation{}.to_pretty(),
            "{\n"
            "  \"printer_state\": null,\n"
            "  \"detector_warned\": null,\n"
            "  \"detector_paused_the_print\": null,\n"
            "  \"arrived_while_busy\": [],\n"
            "  \"arrivals_left_out\": 0\n"
            "}");
}

// An arrival's post cut for the prompt says how long it was whole.
TEST(TurnSituationTest, WritesArrivalsInTheEventsPrettyForm) {
  // The post `abcd` is cut to `abc`, so the text below holds `YWJj`, the base64 of three bytes,
  // beside a whole length of 4.
  const EventRecord arrival{
      .id = *EventId::from_str("01890a5d-ac96-774b-bcce-b302099a8057"),
      .print_id = *PrintId::from_str("01890a5d-ac96-774b-bcce-b302099a8058"),
      .source = "obico",
      .received_at = *Timestamp::from_str("2025-03-01T12:00:00Z"),
      .image = std::nullopt,
      .body = *EventBody::of(AlertPayload{}),
      .raw = RawBytes({'a', 'b', 'c', 'd'}).cut_to(3),
  };
  // Filled by position: the two neighbouring flags are both bools, so swapping them would still
  // compile.
  const TurnSituation situation{"paused", true, false, {arrival}, 4};
  EXPECT_EQ(situation.to_pretty(),
            "{\n"
            "  \"printer_state\": \"paused\",\n"
            "  \"detector_warned\": true,\n"
            "  \"detector_paused_the_print\": false,\n"
            "  \"arrived_while_busy\": [\n"
            "    {\n"
            "      \"id\": \"01890a5d-ac96-774b-bcce-b302099a8057\",\n"
            "      \"print_id\": \"01890a5d-ac96-774b-bcce-b302099a8058\",\n"
            "      \"source\": \"obico\",\n"
            "      \"received_at\": \"2025-03-01T12:00:00Z\",\n"
            "      \"kind\": \"obico_failure_alert\",\n"
            "      \"payload\": {\n"
            "        \"score\": 0.75\n"
            "      },\n"
            "      \"raw\": \"YWJj\",\n"
            "      \"raw_whole_bytes\": 4\n"
            "    }\n"
            "  ],\n"
            "  \"arrivals_left_out\": 4\n"
            "}");
}

}  // namespace
}  // namespace halvora
