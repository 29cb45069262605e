/*
 * Checks the turn records and the spending sums against exact JSON text and exact values. Ends are
 * built with TurnEndedPayload::of from a shared start, written, compared and read back, so a
 * change in member order or in what is left out shows up here. The Spending tests add usages one
 * at a time and compare the whole struct, which also proves that unreported figures stay absent.
 * The last test runs a table of sums against the limits.
 */
#include "halvora-core/turn_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {
namespace {

// The text must be a valid timestamp: the result is dereferenced unchecked.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Model and past_the_bound are left at their defaults, so neither appears in the JSON unless a
// case sets it.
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
  // The cause passed here must not reach the record: the expected text for this case has no
  // "cause" member.
  TurnEndedPayload answered =
      TurnEndedPayload::of(started_look(), at("2026-03-01T12:00:30Z"), TurnEnding::kAnswered,
                           std::string("dropped: an answered turn has no cause"));
  answered.session_id = "3f1c";
  // Set on the end and not on the start, as a model may become known only once the turn has run.
  answered.model = "claude-sonnet";
  answered.usage = TurnUsage{.input_tokens = 10, .output_tokens = 2, .cost_usd = 0.25};
  TurnEndedPayload failed = TurnEndedPayload::of(started_look(), at("2026-03-01T12:00:30Z"),
                                                 TurnEnding::kFailed, std::string("it broke"));
  TurnEndedPayload refused = TurnEndedPayload::of(
      started_look(), at("2026-03-01T12:00:30Z"), TurnEnding::kFailed,
      std::string("Invalid API key. Give it a key the provider takes"));
  refused.advice = "Give it a key the provider takes";
  // Without a trigger event the member is left out altogether, not written as null.
  TurnStartedPayload unknown_trigger = started_look();
  unknown_trigger.trigger_event_id.reset();
  TurnEndedPayload interrupted = TurnEndedPayload::of(unknown_trigger, std::nullopt,
                                                      TurnEnding::kInterrupted, std::string("it broke"));
  interrupted.usage = TurnUsage{};  // empty: written as no usage at all
  TurnStartedPayload past = started_look();
  past.trigger = "alert";
  past.past_the_bound = true;
  // Nothing sets the mark on the end itself; `of` carries it over from the start.
  const TurnEndedPayload past_the_bound =
      TurnEndedPayload::of(past, at("2026-03-01T12:00:30Z"), TurnEnding::kBounded, std::string("slow"));
  const Case cases[] = {
      {"answered with usage", answered,
       R"({"trigger_event_id":"01900000-0000-7000-8000-0000000000a1","trigger":"look","tool":"claude-code","model":"claude-sonnet","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"answered","session_id":"3f1c","usage":{"input_tokens":10,"output_tokens":2,"cost_usd":0.25}})"},
      {"failed, nothing reported", failed,
       R"({"trigger_event_id":"01900000-0000-7000-8000-0000000000a1","trigger":"look","tool":"claude-code","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"failed","cause":"it broke"})"},
      {"failed for its key, with what to do", refused,
       R"({"trigger_event_id":"01900000-0000-7000-8000-0000000000a1","trigger":"look","tool":"claude-code","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"failed","cause":"Invalid API key. Give it a key the provider takes","advice":"Give it a key the provider takes"})"},
      {"interrupted, no trigger event, its end unknown", interrupted,
       R"({"trigger":"look","tool":"claude-code","started_at":"2026-03-01T12:00:00Z","outcome":"interrupted","cause":"it broke"})"},
      {"an alert's, past the bound", past_the_bound,
       R"({"trigger_event_id":"01900000-0000-7000-8000-0000000000a1","trigger":"alert","tool":"claude-code","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"bounded","cause":"slow","past_the_bound":true})"},
  };
  // Each case is checked both ways, writing against the literal text and reading from that same
  // text. A mistake made alike in writer and reader therefore cannot cancel itself out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::compact(c.ended.to_json()), c.written);
    auto read = codec::from_text(c.written, &TurnEndedPayload::read);
    ASSERT_TRUE(read) << read.error().text();
    TurnEndedPayload expected = c.ended;
    // The interrupted case holds an empty usage, which is not written and so comes back as none;
    // the expectation is adjusted to match.
    if (expected.usage && expected.usage->empty()) expected.usage.reset();
    EXPECT_EQ(*read, expected);
  }
  // All required members are there and well formed, so the unknown outcome "won" alone makes the
  // read fail.
  EXPECT_FALSE(codec::from_text(
      R"({"trigger":"look","tool":"t","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-01T12:00:30Z","outcome":"won"})",
      &TurnEndedPayload::read));
  EXPECT_EQ(codec::compact(past.to_json()),
            R"({"trigger_event_id":"01900000-0000-7000-8000-0000000000a1","trigger":"alert","tool":"claude-code","started_at":"2026-03-01T12:00:00Z","past_the_bound":true})");
  EXPECT_EQ(codec::from_text(codec::compact(past.to_json()), &TurnStartedPayload::read), past);
  EXPECT_EQ(codec::compact(started_look().to_json()).find("past_the_bound"), std::string::npos);
}

// An earlier build closed an interrupted turn at the next start's instant:
// read back, that instant is no end; every other outcome's end is its own.
TEST(TurnRecord, AnInterruptedTurnsEndIsUnknownWhateverItsRecordSays) {
  auto earlier = codec::from_text(
      R"({"trigger":"look","tool":"t","started_at":"2026-03-01T12:00:00Z","ended_at":"2026-03-02T08:00:00Z","outcome":"interrupted","cause":"ended"})",
      &TurnEndedPayload::read);
  ASSERT_TRUE(earlier) << earlier.error().text();
  EXPECT_TRUE(earlier->ended_at);
  EXPECT_FALSE(earlier->known_end());
  // Only the outcome changes while the instant stays, which shows that known_end decides by the
  // outcome.
  earlier->outcome = TurnEnding::kStopped;
  EXPECT_EQ(earlier->known_end(), at("2026-03-02T08:00:00Z"));
}

TEST(TurnRecord, TriggersByTheKindOfTheirEvent) {
  EXPECT_EQ(trigger_of(*EventKind::from_str("periodic_observation")), "look");
  EXPECT_EQ(trigger_of(*EventKind::from_str("obico_failure_alert")), "alert");
  // A kind without a short word of its own passes through unchanged, even one sharing the "obico_"
  // prefix.
  EXPECT_EQ(trigger_of(*EventKind::from_str("obico_printer_notification")),
            "obico_printer_notification");
}

TEST(Spending, SumsOnlyWhatWasReported) {
  Spending spent;
  EXPECT_EQ(spent, Spending{});
  spent.add(std::nullopt);
  // A turn that reported nothing raises the count and leaves every figure absent, not zero.
  EXPECT_EQ(spent, (Spending{.turns = 1}));
  spent.add(TurnUsage{.input_tokens = 100, .cache_read_tokens = 5});
  EXPECT_EQ(spent, (Spending{.turns = 2, .input_tokens = 100, .cache_read_tokens = 5}));
  // 100 input and 5 cache read tokens; the absent kinds add nothing.
  EXPECT_EQ(spent.tokens(), 105u);
  EXPECT_EQ(spent.cost_usd(), std::nullopt);
  spent.add(TurnUsage{.output_tokens = 1, .cost_usd = 0.5});
  spent.add(TurnUsage{.cost_usd = 0.25});
  // Four turns, though only two gave a cost: 500000 and 250000 millionths make 750000. The input
  // and cache read sums keep their values through turns that did not report them.
  EXPECT_EQ(spent, (Spending{.turns = 4,
                             .input_tokens = 100,
                             .output_tokens = 1,
                             .cache_read_tokens = 5,
                             .cost_micros = 750'000}));
  EXPECT_EQ(spent.tokens(), 106u);
  EXPECT_EQ(codec::compact(spent.to_json()),
            R"({"input_tokens":100,"output_tokens":1,"cache_read_tokens":5,"cost_usd":0.75,"turns":4,"tokens":106})");
}

// Costs are summed in whole millionths and written with their own digits,
// as a sum of doubles is not; a figure no turn can have is not counted.
TEST(Spending, SumsCostsExactlyAndOnlyWithinReason) {
  Spending spent;
  spent.add(TurnUsage{.cost_usd = 0.1});
  spent.add(TurnUsage{.cost_usd = 0.2});
  // 100000 + 200000 millionths. Adding the doubles 0.1 and 0.2 would give 0.30000000000000004, and
  // the JSON would show it.
  EXPECT_EQ(spent.cost_micros, 300'000);
  EXPECT_EQ(codec::compact(spent.to_json()), R"({"cost_usd":0.3,"turns":2})");
  Spending day;
  // Each cost is 8530 millionths, so ten make 85300, written as 0.0853.
  for (int i = 0; i < 10; ++i) day.add(TurnUsage{.cost_usd = 0.00853});
  EXPECT_EQ(codec::compact(day.to_json()), R"({"cost_usd":0.0853,"turns":10})");

  Spending odd;
  // The absurd cost is dropped while the 3 output tokens of the same turn still count.
  odd.add(TurnUsage{.output_tokens = 3, .cost_usd = 1e308});
  odd.add(TurnUsage{.cost_usd = -0.5});
  // One token over the most is dropped, but a cost of exactly the most is kept: the limit itself
  // is within reason. That cost is the whole sum below, 1000 dollars in millionths.
  odd.add(TurnUsage{.input_tokens = kMostTurnTokens + 1, .cost_usd = kMostTurnCostUsd});
  EXPECT_EQ(odd, (Spending{.turns = 3, .output_tokens = 3, .cost_micros = 1'000'000'000}));
  std::vector<std::string> left_out;
  // With a list passed in, each dropped figure is also described there, the cost ahead of the
  // tokens. Nothing within reason remains, so the result equals an empty usage.
  EXPECT_EQ(within_reason(TurnUsage{.cache_write_tokens = kMostTurnTokens + 1, .cost_usd = 1000.5},
                          &left_out),
            TurnUsage{});
  EXPECT_EQ(left_out, (std::vector<std::string>{"a cost written 1000.5", "cache write tokens written 1000000000001"}));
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
  // The limit of 1e300 dollars is 1e306 millionths, far beyond a 64-bit integer, so it works only
  // because the comparison is made in doubles. In the last case the cost, 100000 of 5000000
  // millionths, is below its limit while 11 tokens pass 10, so the sentence must name the tokens.
  const Case cases[] = {
      {"unset", {}, {.turns = 9, .input_tokens = 1000000, .cost_micros = 100'000'000}, std::nullopt},
      {"below the cost", {.max_cost_usd_per_day = 0.01}, {.turns = 1, .cost_micros = 9'999}, std::nullopt},
      {"at the cost", {.max_cost_usd_per_day = 0.01}, {.turns = 1, .cost_micros = 10'000}, "max_cost_usd_per_day"},
      // Three turns of $0.1 reach a bound of $0.3, as a sum of doubles does not.
      {"at the cost, summed", {.max_cost_usd_per_day = 0.3}, {.turns = 3, .cost_micros = 300'000},
       "max_cost_usd_per_day"},
      {"a bound no sum reaches", {.max_cost_usd_per_day = 1e300}, {.turns = 1, .cost_micros = 1'000'000'000},
       std::nullopt},
      {"no cost reported", {.max_cost_usd_per_day = 0.01}, {.turns = 3, .output_tokens = 90000}, std::nullopt},
      {"at the tokens", {.max_tokens_per_day = 1000}, {.turns = 2, .input_tokens = 400, .output_tokens = 600},
       "max_tokens_per_day"},
      {"either reaches", {.max_cost_usd_per_day = 5.0, .max_tokens_per_day = 10},
       {.turns = 1, .cache_read_tokens = 11, .cost_micros = 100'000}, "max_tokens_per_day"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reached = c.bound.reached_by(c.spent);
    // Must stop the test on a mismatch, since the check below dereferences `reached` whenever a
    // word is expected.
    ASSERT_EQ(reached.has_value(), c.says.has_value()) << reached.value_or("");
    if (c.says) {
      EXPECT_NE(reached->find(*c.says), std::string::npos) << *reached;
    }
  }
}

}  // namespace
}  // namespace halvora
