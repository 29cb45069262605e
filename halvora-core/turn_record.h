// Every supervision turn on its print's timeline: one event when it starts,
// one when it ends with how it ended and what the tool said it spent; and
// the spending bound the turns are held to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-supervisor-api/spend.h"
#include "halvora-types/event.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// What a turn was started for, by the kind of its event: "look" for a
// periodic look, "alert" for a failure alert, else the kind's own name.
std::string trigger_of(const EventKind& kind);
// Only an alert may start a turn past the spending bound.
inline constexpr std::string_view kLookTrigger = "look";
inline constexpr std::string_view kAlertTrigger = "alert";

// "$0.0123": an amount of US dollars to four places, as the operator reads it.
std::string in_dollars(double amount);

// How a turn ended, in its own words.
enum class TurnEnding {
  kAnswered,     // the agent answered with its assessment
  kFailed,       // it failed; the cause says why
  kBounded,      // it was stopped at its time bound
  kStopped,      // the server's stop ended it
  kInterrupted,  // the server ended during it, and the next start closed it
};

// "answered", "failed", "bounded", "stopped", "interrupted".
std::string_view name(TurnEnding ending);

struct TurnStartedPayload {
  static constexpr std::string_view kKind = "turn_started";

  std::optional<EventId> trigger_event_id{};
  std::string trigger;
  std::string tool;
  std::optional<std::string> model{};
  Timestamp started_at;

  codec::Node to_json() const;
  static codec::Read<TurnStartedPayload> read(codec::Source& source);

  friend bool operator==(const TurnStartedPayload&, const TurnStartedPayload&) = default;
};

struct TurnEndedPayload {
  static constexpr std::string_view kKind = "turn_ended";

  std::optional<EventId> trigger_event_id{};
  std::string trigger;
  std::string tool;
  std::optional<std::string> model{};
  Timestamp started_at;
  Timestamp ended_at;
  TurnEnding outcome = TurnEnding::kAnswered;
  std::optional<std::string> cause{};  // absent when answered
  std::optional<std::string> session_id{};
  std::optional<TurnUsage> usage{};    // absent when nothing was reported

  // The start's members, then the end's.
  static TurnEndedPayload of(const TurnStartedPayload& started, Timestamp ended_at,
                             TurnEnding outcome, std::optional<std::string> cause);

  codec::Node to_json() const;
  static codec::Read<TurnEndedPayload> read(codec::Source& source);

  friend bool operator==(const TurnEndedPayload&, const TurnEndedPayload&) = default;
};

// What the recorded turns spent over a span.
struct Spending {
  std::uint64_t turns = 0;
  // Each absent when no turn of the span reported any.
  std::optional<double> cost_usd{};
  std::optional<std::uint64_t> tokens{};

  // Adds one turn's usage.
  void add(const std::optional<TurnUsage>& usage);

  friend bool operator==(const Spending&, const Spending&) = default;
};

// `supervisor.max_cost_usd_per_day` and its kin; unset bounds nothing.
struct SpendingBound {
  std::optional<double> max_cost_usd_per_day{};
  std::optional<std::uint64_t> max_tokens_per_day{};
  bool alerts_past_the_bound = true;

  bool set() const { return max_cost_usd_per_day || max_tokens_per_day; }
  // Why the last day's spending stops further turns, in a sentence; none
  // while it is below every bound.
  std::optional<std::string> reached_by(const Spending& last_day) const;

  friend bool operator==(const SpendingBound&, const SpendingBound&) = default;
};

}  // namespace halvora
