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

// An amount of US dollars in whole millionths, the unit every sum of costs is
// kept in, so that sums are exact; and back, as the nearest double, which is
// written with the amount's own digits ("0.0853").
std::int64_t to_micros(double usd);
double from_micros(std::int64_t micros);

// How a turn ended, in its own words.
enum class TurnEnding {
  kAnswered,     // the agent answered with its assessment
  kFailed,       // it failed; the cause says why
  kBounded,      // it was stopped at its time bound
  kStopped,      // the server's stop ended it
  kInterrupted,  // the server ended during it, and the next start closed it: its end is unknown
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
  // A failure alert's turn that the spending bound, reached, let start.
  bool past_the_bound = false;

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
  // Absent when the end is unknown: an interrupted turn's. Records of earlier
  // builds give an interrupted turn the instant the next start closed it.
  std::optional<Timestamp> ended_at{};
  TurnEnding outcome = TurnEnding::kAnswered;
  std::optional<std::string> cause{};  // absent when answered
  // What to do, which `cause` ends with, when the provider refused the
  // tool's key: the page says it first.
  std::optional<std::string> advice{};
  std::optional<std::string> session_id{};
  std::optional<TurnUsage> usage{};    // absent when nothing was reported
  bool past_the_bound = false;         // as its start had it

  // The start's members, then the end's.
  static TurnEndedPayload of(const TurnStartedPayload& started, std::optional<Timestamp> ended_at,
                             TurnEnding outcome, std::optional<std::string> cause);
  // The end as a reader should take it: none for an interrupted turn.
  std::optional<Timestamp> known_end() const;

  codec::Node to_json() const;
  static codec::Read<TurnEndedPayload> read(codec::Source& source);

  friend bool operator==(const TurnEndedPayload&, const TurnEndedPayload&) = default;
};

// What the recorded turns spent over a span: each figure the sum of what
// their tools reported within reason (see `within_reason`), absent when no
// turn of the span reported it; the cost exactly, in millionths of a dollar.
struct Spending {
  std::uint64_t turns = 0;
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::optional<std::uint64_t> cache_read_tokens{};
  std::optional<std::uint64_t> cache_write_tokens{};
  std::optional<std::int64_t> cost_micros{};

  // Every kind of token together; absent when no kind was reported.
  std::optional<std::uint64_t> tokens() const;
  std::optional<double> cost_usd() const;

  // Adds one turn's usage.
  void add(const std::optional<TurnUsage>& usage);

  // {"turns", each figure reported as the usage names it, "tokens"}.
  codec::Node to_json() const;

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
