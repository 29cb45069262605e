#include "halvora-core/turn_record.h"

#include <array>

#include <fmt/format.h>

namespace halvora {
namespace {

constexpr std::array<std::string_view, 5> kEndings = {"answered", "failed", "bounded", "stopped",
                                                      "interrupted"};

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
constexpr codec::Field kStartedFields[] = {
    {"trigger_event_id", Presence::kOptional},
    {"trigger"},
    {"tool"},
    {"model", Presence::kOptional},
    {"started_at"},
};
constexpr codec::RecordShape kStartedShape{"struct TurnStarted", kStartedFields};

constexpr codec::Field kEndedFields[] = {
    {"trigger_event_id", Presence::kOptional},
    {"trigger"},
    {"tool"},
    {"model", Presence::kOptional},
    {"started_at"},
    {"ended_at"},
    {"outcome"},
    {"cause", Presence::kOptional},
    {"session_id", Presence::kOptional},
    {"usage", Presence::kOptional},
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
    default: return codec::assign(started_at, Timestamp::read(v));
  }
}

}  // namespace

std::string in_dollars(double amount) { return fmt::format("${:.4f}", amount); }

std::string trigger_of(const EventKind& kind) {
  if (kind.name() == "periodic_observation") return std::string(kLookTrigger);
  if (kind.name() == "obico_failure_alert") return std::string(kAlertTrigger);
  return kind.name();
}

std::string_view name(TurnEnding ending) { return kEndings[static_cast<std::size_t>(ending)]; }

codec::Node TurnStartedPayload::to_json() const {
  codec::Node node = codec::Node::object();
  add_start(node, trigger_event_id, trigger, tool, model, started_at);
  return node;
}

codec::Read<TurnStartedPayload> TurnStartedPayload::read(codec::Source& source) {
  TurnStartedPayload p;
  auto done = source.record(kStartedShape, [&](std::size_t field, codec::Source& v) {
    return read_start(field, v, p.trigger_event_id, p.trigger, p.tool, p.model, p.started_at);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

TurnEndedPayload TurnEndedPayload::of(const TurnStartedPayload& started, Timestamp ended_at,
                                      TurnEnding outcome, std::optional<std::string> cause) {
  return TurnEndedPayload{.trigger_event_id = started.trigger_event_id,
                          .trigger = started.trigger,
                          .tool = started.tool,
                          .model = started.model,
                          .started_at = started.started_at,
                          .ended_at = ended_at,
                          .outcome = outcome,
                          .cause = outcome == TurnEnding::kAnswered ? std::nullopt : std::move(cause)};
}

codec::Node TurnEndedPayload::to_json() const {
  codec::Node node = codec::Node::object();
  add_start(node, trigger_event_id, trigger, tool, model, started_at);
  node.add("ended_at", ended_at.to_json()).add("outcome", name(outcome));
  if (cause) node.add("cause", *cause);
  if (session_id) node.add("session_id", *session_id);
  if (usage && !usage->empty()) node.add("usage", usage->to_json());
  return node;
}

codec::Read<TurnEndedPayload> TurnEndedPayload::read(codec::Source& source) {
  TurnEndedPayload p;
  auto done = source.record(kEndedShape, [&](std::size_t field, codec::Source& v) -> codec::Status {
    switch (field) {
      case 5: return codec::assign(p.ended_at, Timestamp::read(v));
      case 6: return codec::assign(p.outcome, read_ending(v));
      case 7: return codec::optional(p.cause, v, read_text);
      case 8: return codec::optional(p.session_id, v, read_text);
      case 9: return codec::optional(p.usage, v, &TurnUsage::read);
      default:
        return read_start(field, v, p.trigger_event_id, p.trigger, p.tool, p.model, p.started_at);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

void Spending::add(const std::optional<TurnUsage>& usage) {
  ++turns;
  if (!usage) return;
  if (usage->cost_usd) cost_usd = cost_usd.value_or(0) + *usage->cost_usd;
  if (auto spent = usage->tokens()) tokens = tokens.value_or(0) + *spent;
}

std::optional<std::string> SpendingBound::reached_by(const Spending& last_day) const {
  if (max_cost_usd_per_day && last_day.cost_usd && *last_day.cost_usd >= *max_cost_usd_per_day) {
    return fmt::format(
        "the supervision turns of the last 24 hours cost {}, which reaches "
        "`supervisor.max_cost_usd_per_day` ({}); raise it in the configuration, or wait until "
        "older turns fall out of the last 24 hours",
        in_dollars(*last_day.cost_usd), in_dollars(*max_cost_usd_per_day));
  }
  if (max_tokens_per_day && last_day.tokens && *last_day.tokens >= *max_tokens_per_day) {
    return fmt::format(
        "the supervision turns of the last 24 hours took {} tokens, which reaches "
        "`supervisor.max_tokens_per_day` ({}); raise it in the configuration, or wait until "
        "older turns fall out of the last 24 hours",
        *last_day.tokens, *max_tokens_per_day);
  }
  return std::nullopt;
}

}  // namespace halvora
