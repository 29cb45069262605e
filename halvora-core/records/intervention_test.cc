/*
 * Pins the JSON spelling of how an intervention ended and of the intervention record itself.
 * Outcomes are written both directly and through a codec value, then read back from text and
 * compared; a second table feeds hand-written text and expects either the rewritten outcome or the
 * refusal message. The record's test compares written text only, once with its optional members
 * empty and once with them set.
 */
#include "halvora-core/records/intervention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"

namespace halvora {
namespace {

constexpr std::string_view kIntervention = "01954a3c-8a10-7c22-b5d1-3e9f0a4b6c71";
constexpr std::string_view kLater = "01954a3c-8a10-7c22-b5d1-3e9f0a4b6c72";
constexpr std::string_view kPrint = "01954a31-2f6b-7e05-8d4a-c17e93b2a058";
constexpr std::string_view kAction = "01954a3c-8a00-7c22-b5d1-3e9f0a4b6c70";

// Dereferenced without a check, so the constant must stay a well-formed identifier; `at` below
// asks the same of its text.
InterventionId later() { return *InterventionId::from_str(kLater); }
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Folds success and refusal into one string so that a table row can expect either: `ok: ` and the
// compact JSON, or the bare message without its position.
std::string outcome(const codec::Read<InterventionOutcome>& read) {
  if (read) return "ok: " + codec::compact(read->to_json());
  return read.error().message;
}

TEST(InterventionOutcomeTest, EveryOutcomeWritesAndReadsBack) {
  using O = InterventionOutcome;
  const std::string by(kLater);
  // The expected texts are raw strings: in the row with quotes, the `\n` of the text is a
  // backslash and a letter, while in the outcome beside it the same spelling is one line break.
  const struct {
    InterventionOutcome outcome;
    std::string text;
  } cases[] = {
      {O(), R"("still_active")"},
      {O::Restored{}, R"("restored")"},
      {O::RestoreUnavailable{}, R"("restore_unavailable")"},
      {O::RestoreFailed{"feedrate: 1 is outside the 0.5 to 0.9 allowed"},
       R"({"restore_failed":{"reason":"feedrate: 1 is outside the 0.5 to 0.9 allowed"}})"},
      {O::RestoreFailed{"say \"no\"\\\n"}, R"({"restore_failed":{"reason":"say \"no\"\\\n"}})"},
      {O::Superseded{later()}, R"({"superseded":{"by":")" + by + R"("}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codec::compact(c.outcome.to_json()), c.text);
    // A value writes its members in name order, but no object here has more than one member, so
    // both ways of writing must give the same text.
    EXPECT_EQ(codec::compact(codec::to_value(c.outcome.to_json())), c.text);
    EXPECT_EQ(InterventionOutcome::from_text(c.text), c.outcome);
  }
  EXPECT_EQ(InterventionOutcome(), O(O::StillActive{}));
}

TEST(InterventionOutcomeTest, RefusalsFromText) {
  const std::string kVariants =
      "expected one of `still_active`, `restored`, `restore_unavailable`, `restore_failed`, "
      "`superseded`";
  const std::string by(kLater);
  // The first two rows are accepted and normalised: a plain outcome may come as an object holding
  // null, and a struct outcome may give its members as an array. The rest must be refused with
  // exactly this wording.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"restored":null} )", R"(ok: "restored")"},
      {R"({"superseded":[")" + by + R"("]})", R"(ok: {"superseded":{"by":")" + by + R"("}})"},
      {R"("superseded")", "invalid type: unit variant, expected struct variant"},
      {R"("restore_failed")", "invalid type: unit variant, expected struct variant"},
      {R"("Restored")", "unknown variant `Restored`, " + kVariants},
      {R"({"expired":null})", "unknown variant `expired`, " + kVariants},
      {R"({"restored":1})", "invalid type: integer `1`, expected unit"},
      {R"({"restore_failed":{"reason":"x","extra":1}})",
       "unknown field `extra`, expected `reason`"},
      {R"({"superseded":{"after":"x"}})", "unknown field `after`, expected `by`"},
      {R"({"restore_failed":{}})", "missing field `reason`"},
      {R"({"superseded":{}})", "missing field `by`"},
      {R"({"restore_failed":{"reason":"a","reason":"b"}})", "duplicate field `reason`"},
      {R"({"restore_failed":{"reason":5}})", "invalid type: integer `5`, expected a string"},
      // A capitalised identifier is refused under the intervention's own label.
      {R"({"superseded":{"by":"01954A3C-8A10-7C22-B5D1-3E9F0A4B6C72"}})",
       "InterventionId is not valid: expected the lowercase spelling, found an uppercase "
       R"(character in "01954A3C-8A10-7C22-B5D1-3E9F0A4B6C72")"},
      {R"({"restore_failed":5})",
       "invalid type: integer `5`, expected struct variant InterventionOutcome::RestoreFailed"},
      {R"({"superseded":"x"})",
       R"(invalid type: string "x", expected struct variant InterventionOutcome::Superseded)"},
      {R"({"restored":null,"still_active":null})", "expected value"},
      {R"(5)", "expected value"},
      {R"("restored" x)", "trailing characters"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(InterventionOutcome::from_text(text)), expected) << text;
  }
}

TEST(InterventionTest, WritesMembersInOrderLeavingAbsentOnesOut) {
  // Initialised by position, so it depends on the order of the struct's members. The two
  // timestamps share a type: swapping them in the struct would still compile and only show in the
  // expected text.
  Intervention intervention{
      *InterventionId::from_str(kIntervention),
      *PrintId::from_str(kPrint),
      *ActionId::from_str(kAction),
      Adjustable::tool_target(0),
      std::nullopt,
      215.0,
      at("2026-03-01T10:15:30Z"),
      at("2026-03-01T10:25:30Z"),
      std::nullopt,
      {},
  };
  // Stops after `adjustable` because `prior_value` comes next when present, which lets both
  // expectations share this part.
  const std::string head = R"({"id":")" + std::string(kIntervention) + R"(","print_id":")" +
                           std::string(kPrint) + R"(","action_id":")" + std::string(kAction) +
                           R"(","adjustable":"tool_target:0",)";
  EXPECT_EQ(codec::compact(intervention.to_json()),
            head + R"("applied_value":215.0,"applied_at":"2026-03-01T10:15:30Z",)"
                   R"("expires_at":"2026-03-01T10:25:30Z","outcome":"still_active"})");
  intervention.prior_value = 200.0;
  // Half a second is written with three digits, as `30.500Z`, while the whole seconds above carry
  // no fraction.
  intervention.restored_at = at("2026-03-01T10:25:30.5Z");
  intervention.outcome = InterventionOutcome::Restored{};
  EXPECT_EQ(codec::compact(intervention.to_json()),
            head + R"("prior_value":200.0,"applied_value":215.0,"applied_at":)"
                   R"("2026-03-01T10:15:30Z","expires_at":"2026-03-01T10:25:30Z",)"
                   R"("restored_at":"2026-03-01T10:25:30.500Z","outcome":"restored"})");
}

}  // namespace
}  // namespace halvora
