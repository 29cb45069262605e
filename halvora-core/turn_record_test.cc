#include "halvora-core/turn_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {
namespace {

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

TurnStartedPayload started_look() {
  return TurnStartedPayload{.trigger_event_id = *EventId::from_str("01900000-0000-7000-8000-0000000000a1"),
                            .trigger = "look",
                            .tool = "claude-code",
                            .started_at = at("2026-03-01T12:00:00Z")};
}

// A record holds what is known and nothing more: no made-up zero, no cause
// for an answered turn, no usage where none was reported.
TEST(TurnRecord, EndsWrittenWithOnlyWhatIsKnownAndReadBack) {
  struct Case {
    std::string name;
    TurnEndedPayload ended;
    std::string written;
  };
  TurnEndedPayload answered =
      TurnEndedPayload::of(started_look(), at("2026-03-01T12:00:30Z"), TurnEnding::kAnswered,
                           std::string("dropped: an answered turn has no cause"));
  answered.session_id = "3f1c";
  answered.model = "claude-sonnet";
  answered.usage = TurnUsage{.input_tokens = 10, .output_tokens = 2, .cost_usd = 0.25};
  TurnEndedPayload failed = TurnEndedPayload::of(started_look(), at("2026-03-01T12:00:30Z"),
                                                 TurnEnding::kFailed, std::string("it broke"));
  TurnEndedPayload interrupted = failed;
  interrupted.outcome = TurnEnding::kInterrupted;
  interrupted.trigger_event_id.reset();
  interrupted.usage = TurnUsage{};  // empty: written as no usage at all
  const Case cases[] = {
      {"answered with usage", answered,
       R"({"trigger_event_id":"01900000-0000-7000-8000-0000000000a1","trigger":"look","tool":"claude-code","model":"claude-sonnet","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"answered","session_id":"3f1c","usage":{"input_tokens":10,"output_tokens":2,"cost_usd":0.25}})"},
      {"failed, nothing reported", failed,
       R"({"trigger_event_id":"01900000-0000-7000-8000-0000000000a1","trigger":"look","tool":"claude-code","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"failed","cause":"it broke"})"},
      {"interrupted, no trigger event", interrupted,
       R"({"trigger":"look","tool":"claude-code","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"interrupted","cause":"it broke"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::compact(c.ended.to_json()), c.written);
    auto read = codec::from_text(c.written, &TurnEndedPayload::read);
    ASSERT_TRUE(read) << read.error().text();
    TurnEndedPayload expected = c.ended;
    if (expected.usage && expected.usage->empty()) expected.usage.reset();
    EXPECT_EQ(*read, expected);
  }
  EXPECT_FALSE(codec::from_text(
      R"({"trigger":"look","tool":"t","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"won"})",
      &TurnEndedPayload::read));
}

TEST(TurnRecord, TriggersByTheKindOfTheirEvent) {
  EXPECT_EQ(trigger_of(*EventKind::from_str("periodic_observation")), "look");
  EXPECT_EQ(trigger_of(*EventKind::from_str("obico_failure_alert")), "alert");
  EXPECT_EQ(trigger_of(*EventKind::from_str("obico_printer_notification")),
            "obico_printer_notification");
}

TEST(Spending, SumsOnlyWhatWasReported) {
  Spending spent;
  EXPECT_EQ(spent, Spending{});
  spent.add(std::nullopt);
  EXPECT_EQ(spent, (Spending{.turns = 1}));
  spent.add(TurnUsage{.input_tokens = 100, .cache_read_tokens = 5});
  EXPECT_EQ(spent, (Spending{.turns = 2, .tokens = 105}));
  spent.add(TurnUsage{.output_tokens = 1, .cost_usd = 0.5});
  spent.add(TurnUsage{.cost_usd = 0.25});
  EXPECT_EQ(spent, (Spending{.turns = 4, .cost_usd = 0.75, .tokens = 106}));
}

// The bound is reached at its figure, not past it; a kind the turns never
// reported reaches no bound on it.
TEST(SpendingBound, ReachedAtItsFigure) {
  struct Case {
    std::string name;
    SpendingBound bound;
    Spending spent;
    std::optional<std::string> says;  // a word the sentence holds
  };
  const Case cases[] = {
      {"unset", {}, {.turns = 9, .cost_usd = 100.0, .tokens = 1000000}, std::nullopt},
      {"below the cost", {.max_cost_usd_per_day = 0.01}, {.turns = 1, .cost_usd = 0.0099}, std::nullopt},
      {"at the cost", {.max_cost_usd_per_day = 0.01}, {.turns = 1, .cost_usd = 0.01}, "max_cost_usd_per_day"},
      {"no cost reported", {.max_cost_usd_per_day = 0.01}, {.turns = 3, .tokens = 90000}, std::nullopt},
      {"at the tokens", {.max_tokens_per_day = 1000}, {.turns = 2, .tokens = 1000}, "max_tokens_per_day"},
      {"either reaches", {.max_cost_usd_per_day = 5.0, .max_tokens_per_day = 10},
       {.turns = 1, .cost_usd = 0.1, .tokens = 11}, "max_tokens_per_day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reached = c.bound.reached_by(c.spent);
    ASSERT_EQ(reached.has_value(), c.says.has_value()) << reached.value_or("");
    if (c.says) {
      EXPECT_NE(reached->find(*c.says), std::string::npos) << *reached;
    }
  }
}

}  // namespace
}  // namespace halvora
