/*
 * Turns the records of supervision turns into JSON and back, sums what the turns spent, and tells
 * when that sum reaches a configured bound. A start and an end share their first five members, so
 * both go through `add_start` and `read_start`; reading is driven by field tables whose positions
 * are the numbers the switches use. Costs enter `Spending::add` as dollars, are summed as whole
 * millionths, and become dollars again only for output. `SpendingBound::reached_by` compares such
 * a sum with the limits.
 */
#include "halvora-core/turn_record.h"

#include <array>

#include <fmt/format.h>

#include "halvora-types/money_words.h"
#include "halvora-types/rounding.h"

namespace halvora {
namespace {

// Indexed by the value of TurnEnding, in both directions: `name` looks up by it and `read_ending`
// casts the index back. The order must stay that of the enum, or stored outcomes change their
// meaning.
constexpr std::array<std::string_view, 5> kEndings = {"answered", "failed", "bounded", "stopped",
                                                      "interrupted"};

// Matches the whole text exactly, so "answered" gives index 0 and kAnswered. Any other word is
// refused with the list of known endings, rather than mapped to a default.
codec::Read<TurnEnding> read_ending(codec::Source& source) {
  auto text = source.string();
  if (!text) return std::unexpected(std::move(text.error()));
  for (std::size_t i = 0; i < kEndings.size(); ++i) {
    if (*text == kEndings[i]) return static_cast<TurnEnding>(i);
  }
  return std::unexpected(source.refusal(codec::unknown_variant(*text, kEndings)));
}

codec::Read<std::string> read_text(codec::Source& source) { return source.string(); }

using codec::Presence;
// A field's position here is the number its reader gets: 0 to 4 go to `read_start`, 5 is
// `past_the_bound`. Inserting or moving an entry means changing the readers with it.
constexpr codec::Field kStartedFields[] = {
    {"trigger_event_id", Presence::kOptional},
    {"trigger"},
    {"tool"},
    {"model", Presence::kOptional},
    {"started_at"},
    {"past_the_bound", Presence::kOptional},
};
constexpr codec::RecordShape kStartedShape{"struct TurnStarted", kStartedFields};

// The first five entries must match those of kStartedFields, since `read_start` serves both; 5 to
// 11 are the cases in TurnEndedPayload::read. Members added after the first five are optional
// except `outcome`, without which an end says nothing.
constexpr codec::Field kEndedFields[] = {
    {"trigger_event_id", Presence::kOptional},
    {"trigger"},
    {"tool"},
    {"model", Presence::kOptional},
    {"started_at"},
    {"ended_at", Presence::kOptional},
    {"outcome"},
    {"cause", Presence::kOptional},
    {"session_id", Presence::kOptional},
    {"usage", Presence::kOptional},
    {"past_the_bound", Presence::kOptional},
    {"advice", Presence::kOptional},
};
constexpr codec::RecordShape kEndedShape{"struct TurnEnded", kEndedFields};

// The members a start and an end share, in the order both write them.
void add_start(codec::Node& node, const std::optional<EventId>& trigger_event_id,
               const std::string& trigger, const std::string& tool,
               const std::optional<std::string>& model, const Timestamp& started_at) {
  if (trigger_event_id) node.add("trigger_event_id", trigger_event_id->to_json());
  node.add("trigger", trigger).add("tool", tool);
  if (model) node.add("model", *model);
  node.add("started_at", started_at.to_json());
}

// The members `add_start` writes, read back: fields 0 to 4 of either shape.
codec::Status read_start(std::size_t field, codec::Source& v,
                         std::optional<EventId>& trigger_event_id, std::string& trigger,
                         std::string& tool, std::optional<std::string>& model,
                         Timestamp& started_at) {
  switch (field) {
    case 0: return codec::optional(trigger_event_id, v, &EventId::read);
    case 1: return codec::assign(trigger, v.string());
    case 2: return codec::assign(tool, v.string());
    case 3: return codec::optional(model, v, read_text);
    // Takes field 4, and would take any higher number too, so callers must handle their own fields
    // from 5 up before they come here.
    default: return codec::assign(started_at, Timestamp::read(v));
  }
}

}  // namespace


// Rounds instead of truncating, so that a product falling just under a whole number does not lose
// a millionth: 0.25 gives 250000. The rounded value must fit in 64 signed bits, as the cast is
// undefined beyond that; `Spending::add` passes costs through `within_reason` first.
std::int64_t to_micros(double usd) { return static_cast<std::int64_t>(nearest_whole(usd * 1e6)); }

double from_micros(std::int64_t micros) { return static_cast<double>(micros) / 1e6; }

std::string trigger_of(const EventKind& kind) {
  if (kind.name() == "periodic_observation") return std::string(kLookTrigger);
  if (kind.name() == "obico_failure_alert") return std::string(kAlertTrigger);
  return kind.name();
}

// The value must be one of the five enumerators: the index is not checked.
std::string_view name(TurnEnding ending) { return kEndings[static_cast<std::size_t>(ending)]; }

codec::Node TurnStartedPayload::to_json() const {
  codec::Node node = codec::Node::object();
  add_start(node, trigger_event_id, trigger, tool, model, started_at);
  // Written only when true. The member is optional in the table and the field defaults to false,
  // so a record without it reads back the same.
  if (past_the_bound) node.add("past_the_bound", true);
  return node;
}

codec::Read<TurnStartedPayload> TurnStartedPayload::read(codec::Source& source) {
  TurnStartedPayload p;
  auto done = source.record(kStartedShape, [&](std::size_t field, codec::Source& v) {
    if (field == 5) return codec::assign(p.past_the_bound, v.boolean());
    return read_start(field, v, p.trigger_event_id, p.trigger, p.tool, p.model, p.started_at);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// Drops a cause handed in with an answered turn, so callers may pass one regardless of outcome.
// Advice, session id and usage stay unset for the caller to fill in, and the model is the start's
// until the caller replaces it.
TurnEndedPayload TurnEndedPayload::of(const TurnStartedPayload& started,
                                      std::optional<Timestamp> ended_at, TurnEnding outcome,
                                      std::optional<std::string> cause) {
  return TurnEndedPayload{.trigger_event_id = started.trigger_event_id,
                          .trigger = started.trigger,
                          .tool = started.tool,
                          .model = started.model,
                          .started_at = started.started_at,
                          .ended_at = ended_at,
                          .outcome = outcome,
                          .cause = outcome == TurnEnding::kAnswered ? std::nullopt : std::move(cause),
                          .past_the_bound = started.past_the_bound};
}

// Goes by the outcome and not by whether `ended_at` is present, because an interrupted record may
// carry an instant that is not the turn's end.
std::optional<Timestamp> TurnEndedPayload::known_end() const {
  if (outcome == TurnEnding::kInterrupted) return std::nullopt;
  return ended_at;
}

codec::Node TurnEndedPayload::to_json() const {
  codec::Node node = codec::Node::object();
  add_start(node, trigger_event_id, trigger, tool, model, started_at);
  if (ended_at) node.add("ended_at", ended_at->to_json());
  node.add("outcome", name(outcome));
  if (cause) node.add("cause", *cause);
  if (session_id) node.add("session_id", *session_id);
  // An empty usage is left out like an absent one, so it reads back as no usage: the two do not
  // survive a round trip as different values.
  if (usage && !usage->empty()) node.add("usage", usage->to_json());
  if (past_the_bound) node.add("past_the_bound", true);
  if (advice) node.add("advice", *advice);
  return node;
}

codec::Read<TurnEndedPayload> TurnEndedPayload::read(codec::Source& source) {
  TurnEndedPayload p;
  auto done = source.record(kEndedShape, [&](std::size_t field, codec::Source& v) -> codec::Status {
    switch (field) {
      case 5: return codec::optional(p.ended_at, v, &Timestamp::read);
      case 6: return codec::assign(p.outcome, read_ending(v));
      case 7: return codec::optional(p.cause, v, read_text);
      case 8: return codec::optional(p.session_id, v, read_text);
      case 9: return codec::optional(p.usage, v, &TurnUsage::read);
      case 10: return codec::assign(p.past_the_bound, v.boolean());
      case 11: return codec::optional(p.advice, v, read_text);
      default:
        return read_start(field, v, p.trigger_event_id, p.trigger, p.tool, p.model, p.started_at);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// Borrows TurnUsage's own sum, so a span's total follows the same rule as a single turn's. The
// cost is not passed on, as it is no token count.
std::optional<std::uint64_t> Spending::tokens() const {
  return TurnUsage{.input_tokens = input_tokens,
                   .output_tokens = output_tokens,
                   .cache_read_tokens = cache_read_tokens,
                   .cache_write_tokens = cache_write_tokens}
      .tokens();
}

std::optional<double> Spending::cost_usd() const { return cost_micros.transform(from_micros); }

// Counts the turn even when it reported nothing, so `turns` may exceed the number of turns behind
// any figure. Each figure is checked on its own by `within_reason`, so one dropped figure does not
// cost the turn its others.
void Spending::add(const std::optional<TurnUsage>& usage) {
  ++turns;
  if (!usage) return;
  const TurnUsage counted = within_reason(*usage);
  // A total stays absent until a first figure arrives, then starts from 0. This keeps "never
  // reported" apart from a reported zero.
  const auto sum = [](auto& total, const auto& figure) {
    if (figure) total = total.value_or(0) + *figure;
  };
  sum(input_tokens, counted.input_tokens);
  sum(output_tokens, counted.output_tokens);
  sum(cache_read_tokens, counted.cache_read_tokens);
  sum(cache_write_tokens, counted.cache_write_tokens);
  sum(cost_micros, counted.cost_usd.transform(to_micros));
}

codec::Node Spending::to_json() const {
  // Going through TurnUsage gives the sums the same member names as a turn's usage and leaves out
  // the absent ones; only then are `turns` and the token total added.
  codec::Node node = TurnUsage{.input_tokens = input_tokens,
                               .output_tokens = output_tokens,
                               .cache_read_tokens = cache_read_tokens,
                               .cache_write_tokens = cache_write_tokens,
                               .cost_usd = cost_usd()}
                         .to_json();
  node.add("turns", turns);
  if (auto all = tokens()) node.add("tokens", *all);
  return node;
}

// Checks cost before tokens, so when both limits are reached the sentence names the cost. A limit
// of 0.01 becomes 10000 millionths: 9999 is below it and 10000 reaches it. A figure that is absent
// from the sum never reaches its limit, even a limit of zero.
std::optional<std::string> SpendingBound::reached_by(const Spending& last_day) const {
  // The bound in whole millionths too, as a double: any figure configured fits.
  if (max_cost_usd_per_day && last_day.cost_micros &&
      static_cast<double>(*last_day.cost_micros) >= nearest_whole(*max_cost_usd_per_day * 1e6)) {
    return fmt::format(
        "the supervision turns of the last 24 hours cost {}, which reaches "
        "`supervisor.max_cost_usd_per_day` ({}); raise it in the configuration, or wait until "
        "older turns fall out of the last 24 hours",
        money_words(*last_day.cost_usd()), money_words(*max_cost_usd_per_day));
  }
  const auto tokens = last_day.tokens();
  if (max_tokens_per_day && tokens && *tokens >= *max_tokens_per_day) {
    return fmt::format(
        "the supervision turns of the last 24 hours took {} tokens, which reaches "
        "`supervisor.max_tokens_per_day` ({}); raise it in the configuration, or wait until "
        "older turns fall out of the last 24 hours",
        *tokens, *max_tokens_per_day);
  }
  return std::nullopt;
}

}  // namespace halvora
