/*
 * Reads and checks the safety envelope, and moves policy decisions and their rejection reasons to
 * and from JSON. A reason is written by looking its name up by variant index and letting a visitor
 * add its members; it is read by collecting members into one draft shared by all reasons, from
 * which the chosen one is built. The tables, enums and variant therefore have to agree in order
 * and in member names. Reading an envelope does not check its ranges or interval: `check_envelope`
 * does that as a separate step.
 */
#include "halvora-core/records/policy.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "halvora-core/records/action.h"

namespace halvora {
namespace {

// --- The safety envelope. ----------------------------------------------------------

enum Member { kAllowed, kActions, kAgentMinInterval };
// Listed in the order of `Member`, since the reader receives a position in this table and switches
// on it.
constexpr codec::Field kFields[] = {{"allowed"}, {"actions"}, {"agent_min_interval_s"}};
constexpr codec::RecordShape kShape{"struct SafetyEnvelope", kFields};

// A bound as a person reads it: 250, 0.5, NaN, inf.
std::string bound_text(double v) {
  // Spelled out because the formatter would write `nan`; infinities are left to it and come out as
  // `inf` or `-inf`.
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

// Equal bounds pass, so 60 to 60 admits exactly one value. NaN and infinite bounds fail even where
// the comparison would hold, as it does for 0 to infinity.
bool admits_a_value(const Range& range) {
  return std::isfinite(range.min) && std::isfinite(range.max) && range.min <= range.max;
}

// --- Rejection reasons. --------------------------------------------------------------

using R = RejectionReason;
using codec::Presence;

// The names in these tables do double duty: the codec matches incoming members against them, and
// `read_reason_member` chooses the type to read by the same spelling. They must also equal the
// names `ReasonMembers` writes, or a stored reason would not read back.
constexpr codec::Field kOutOfBoundsFields[] = {{"adjustable"}, {"requested"}, {"allowed"}};
constexpr codec::Field kMayNotRequestFields[] = {{"actor_class"}, {"action"}};
constexpr codec::Field kStateFields[] = {{"state"}};
constexpr codec::Field kIntervalFields[] = {{"interval_s"}, {"since_last_s"}};
constexpr codec::Field kAdjustableFields[] = {{"adjustable"}};
// In an array only a final `unverified` may be left off.
constexpr codec::Field kInsufficientFields[] = {{"tool"},
                                                {"spool_id"},
                                                {"spool_name"},
                                                {"required_g"},
                                                {"buffer_g"},
                                                {"remaining_g"},
                                                {"unverified", Presence::kDefaulted}};
constexpr codec::Field kUnverifiedSpoolFields[] = {
    {"tool"}, {"spool_id"}, {"spool_name"}, {"reason"}};
constexpr codec::Field kAnalysisFields[] = {{"file_name"}, {"waited_s"}};
constexpr codec::Field kRefusedFields[] = {{"detail"}};

constexpr codec::RecordShape kOutOfBoundsShape{"struct variant RejectionReason::OutOfBounds",
                                               kOutOfBoundsFields};
constexpr codec::RecordShape kMayNotRequestShape{
    "struct variant RejectionReason::ActorMayNotRequest", kMayNotRequestFields};
constexpr codec::RecordShape kStateShape{"struct variant RejectionReason::InvalidFromState",
                                         kStateFields};
constexpr codec::RecordShape kIntervalShape{"struct variant RejectionReason::MinIntervalNotElapsed",
                                            kIntervalFields};
constexpr codec::RecordShape kAdjustableShape{
    "struct variant RejectionReason::UnsupportedAdjustable", kAdjustableFields};
constexpr codec::RecordShape kInsufficientShape{
    "struct variant RejectionReason::InsufficientFilament", kInsufficientFields};
constexpr codec::RecordShape kUnverifiedSpoolShape{
    "struct variant RejectionReason::UnverifiedSpool", kUnverifiedSpoolFields};
constexpr codec::RecordShape kAnalysisShape{"struct variant RejectionReason::AnalysisUnavailable",
                                            kAnalysisFields};
constexpr codec::RecordShape kRefusedShape{"struct variant RejectionReason::SpoolRefused",
                                           kRefusedFields};
// Shares its field table with `kAdjustableShape`, as both reasons carry just an adjustable; the
// separate shape gives refusals the right reason's label.
constexpr codec::RecordShape kUnreportedShape{
    "struct variant RejectionReason::CurrentValueUnreported", kAdjustableFields};

constexpr auto kStruct = codec::VariantForm::kStruct;
// In the order of `RejectionReason::Variant`.
enum ReasonVariant {
  // Each number serves as the variant's `index()`, as the position in `kReasonVariants` and as the
  // case in `build_reason`, so a new reason goes in the same place in all of them.
  kOutOfBounds,
  kActorMayNotRequest,
  kNoActivePrint,
  kInvalidFromState,
  kMinIntervalNotElapsed,
  kUnsupportedAdjustable,
  kInsufficientFilament,
  kUnverifiedSpool,
  kAnalysisUnavailable,
  kSpoolRefused,
  kCurrentValueUnreported,
};
// An entry with only a name is written as a plain string; the others name the shape their members
// are checked against.
constexpr codec::Variant kReasonVariants[] = {
    {"out_of_bounds", kStruct, &kOutOfBoundsShape},
    {"actor_may_not_request", kStruct, &kMayNotRequestShape},
    {"no_active_print"},
    {"invalid_from_state", kStruct, &kStateShape},
    {"min_interval_not_elapsed", kStruct, &kIntervalShape},
    {"unsupported_adjustable", kStruct, &kAdjustableShape},
    {"insufficient_filament", kStruct, &kInsufficientShape},
    {"unverified_spool", kStruct, &kUnverifiedSpoolShape},
    {"analysis_unavailable", kStruct, &kAnalysisShape},
    {"spool_refused", kStruct, &kRefusedShape},
    {"current_value_unreported", kStruct, &kUnreportedShape},
};
constexpr codec::ChoiceShape kReasonShape{kReasonVariants};
// Catches a reason added to the variant but not to the table, or the reverse. It compares counts
// only, so the order still has to be kept by hand.
static_assert(std::variant_size_v<R::Variant> == std::size(kReasonVariants));

enum DecisionVariant { kAccepted, kRejected };
constexpr codec::Variant kDecisionVariants[] = {{"accepted"},
                                                {"rejected", codec::VariantForm::kNewtype}};
constexpr codec::ChoiceShape kDecisionShape{kDecisionVariants};

// Adds a reason's own members, in declaration order.
struct ReasonMembers {
  // A reference to the caller's node: the visitor returns nothing and leaves its result there, so
  // the node must outlive the visit.
  codec::Node& node;

  void operator()(const R::OutOfBounds& r) const {
    node.add("adjustable", r.adjustable.to_json())
        .add("requested", r.requested)
        .add("allowed", r.allowed.to_json());
  }
  void operator()(const R::ActorMayNotRequest& r) const {
    node.add("actor_class", to_json(r.actor_class)).add("action", to_json(r.action));
  }
  // `std::visit` needs an overload for each alternative, though `to_json` returns before visiting
  // when this one is held.
  void operator()(const R::NoActivePrint&) const {}
  void operator()(const R::InvalidFromState& r) const { node.add("state", r.state.to_json()); }
  void operator()(const R::MinIntervalNotElapsed& r) const {
    node.add("interval_s", r.interval_s).add("since_last_s", r.since_last_s);
  }
  void operator()(const R::UnsupportedAdjustable& r) const {
    node.add("adjustable", r.adjustable.to_json());
  }
  void operator()(const R::InsufficientFilament& r) const {
    node.add("tool", r.tool)
        .add("spool_id", r.spool_id.to_json())
        .add("spool_name", r.spool_name)
        .add("required_g", r.required_g)
        .add("buffer_g", r.buffer_g)
        .add("remaining_g", r.remaining_g);
    // Left out rather than written as null when absent. The reader's table marks the member as
    // defaulted, so a reason without it still reads back.
    if (r.unverified) node.add("unverified", r.unverified->to_json());
  }
  void operator()(const R::UnverifiedSpool& r) const {
    node.add("tool", r.tool)
        .add("spool_id", r.spool_id.to_json())
        .add("spool_name", r.spool_name)
        .add("reason", r.reason.to_json());
  }
  void operator()(const R::AnalysisUnavailable& r) const {
    node.add("file_name", r.file_name).add("waited_s", r.waited_s);
  }
  void operator()(const R::SpoolRefused& r) const { node.add("detail", r.detail); }
  void operator()(const R::CurrentValueUnreported& r) const {
    node.add("adjustable", r.adjustable.to_json());
  }
};

// Every member any reason may carry, filled as the source meets them.
struct ReasonDraft {
  // The optionals start empty and `build_reason` dereferences all but `unverified`, so it counts
  // on the reader having filled those the chosen reason needs. Plain members keep their zero or
  // empty start when the reason does not use them.
  std::optional<Adjustable> adjustable;
  double requested = 0;
  Range allowed;
  std::optional<ActorClass> actor_class;
  std::optional<ActionKind> action;
  std::optional<PrinterState> state;
  std::int64_t interval_s = 0;
  std::int64_t since_last_s = 0;
  std::int64_t tool = 0;
  SpoolId spool_id;
  std::string spool_name;
  double required_g = 0;
  double buffer_g = 0;
  double remaining_g = 0;
  std::optional<UnverifiedReason> unverified;
  std::optional<UnverifiedReason> reason;
  std::string file_name;
  std::uint64_t waited_s = 0;
  std::string detail;
};

// A non-finite figure asked for was written as null; it comes back as NaN so
// that every stored decision reads back.
codec::Read<double> requested_figure(codec::Source& value) {
  // Null is tried first and consumed if present; otherwise the figure is read as an ordinary
  // number. An infinity that was written as null also returns as NaN, so which non-finite figure
  // was asked for is not kept.
  auto null = value.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::numeric_limits<double>::quiet_NaN();
  return value.f64();
}

// A member's name gives its type whichever reason holds it.
codec::Status read_reason_member(std::string_view name, codec::Source& value, ReasonDraft& d) {
  // One line can serve several reasons: `adjustable` belongs to three of them and `tool` to two. A
  // name therefore may not stand for different types in different reasons.
  if (name == "adjustable") return codec::assign(d.adjustable, Adjustable::read(value));
  if (name == "requested") return codec::assign(d.requested, requested_figure(value));
  if (name == "allowed") return codec::assign(d.allowed, Range::read(value));
  if (name == "actor_class") return codec::assign(d.actor_class, read_actor_class(value));
  if (name == "action") return codec::assign(d.action, read_action_kind(value));
  if (name == "state") return codec::assign(d.state, PrinterState::read(value));
  if (name == "interval_s") return codec::assign(d.interval_s, value.i64());
  if (name == "since_last_s") return codec::assign(d.since_last_s, value.i64());
  if (name == "tool") return codec::assign(d.tool, value.i64());
  if (name == "spool_id") return codec::assign(d.spool_id, SpoolId::read(value));
  if (name == "spool_name") return codec::assign(d.spool_name, value.string());
  if (name == "required_g") return codec::assign(d.required_g, value.f64());
  if (name == "buffer_g") return codec::assign(d.buffer_g, value.f64());
  if (name == "remaining_g") return codec::assign(d.remaining_g, value.f64());
  if (name == "unverified") return codec::optional(d.unverified, value, &UnverifiedReason::read);
  if (name == "reason") return codec::assign(d.reason, UnverifiedReason::read(value));
  if (name == "file_name") return codec::assign(d.file_name, value.string());
  if (name == "waited_s") return codec::assign(d.waited_s, value.u64());
  // Reached for `detail`, the one name not tested above. A new member needs its own line before
  // this one, or it would be read as a string into `detail`.
  return codec::assign(d.detail, value.string());
}

// The reader has refused every reason missing a required member, so each one
// here is present.
RejectionReason build_reason(std::size_t variant, ReasonDraft d) {
  // Takes the draft by value so that strings and states can be moved out of it. The case decides
  // which members are used; the rest of the draft is dropped.
  switch (variant) {
    case kOutOfBounds: return R::OutOfBounds{*d.adjustable, d.requested, d.allowed};
    case kActorMayNotRequest: return R::ActorMayNotRequest{*d.actor_class, *d.action};
    case kNoActivePrint: return R::NoActivePrint{};
    case kInvalidFromState: return R::InvalidFromState{std::move(*d.state)};
    case kMinIntervalNotElapsed: return R::MinIntervalNotElapsed{d.interval_s, d.since_last_s};
    case kUnsupportedAdjustable: return R::UnsupportedAdjustable{*d.adjustable};
    case kInsufficientFilament:
      return R::InsufficientFilament{
          d.tool,     d.spool_id,    std::move(d.spool_name), d.required_g,
          d.buffer_g, d.remaining_g, std::move(d.unverified)};
    case kUnverifiedSpool:
      return R::UnverifiedSpool{d.tool, d.spool_id, std::move(d.spool_name), std::move(*d.reason)};
    case kAnalysisUnavailable: return R::AnalysisUnavailable{std::move(d.file_name), d.waited_s};
    case kCurrentValueUnreported: return R::CurrentValueUnreported{*d.adjustable};
    // Stands for `kSpoolRefused`. A reason added without a case would end up here and be built as
    // a refused spool with an empty detail.
    default: return R::SpoolRefused{std::move(d.detail)};
  }
}

}  // namespace

codec::Read<SafetyEnvelope> SafetyEnvelope::read(codec::Source& source) {
  SafetyEnvelope envelope;
  // The callback gets a position in `kFields`, and its `default` is the interval. An error from
  // any member ends the read, and the partly filled envelope is not returned.
  auto done = source.record(kShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
    switch (field) {
      case kAllowed:
        return codec::assign(envelope.allowed, read_adjustable_map(value, &Range::read));
      case kActions: return codec::assign(envelope.actions, read_action_permissions(value));
      default: return codec::assign(envelope.agent_min_interval_s, value.i64());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return envelope;
}

// Reports the first problem only, in a fixed order: an empty map, then the ranges in the map's
// order, then the interval. An envelope with a reversed range and a negative interval is refused
// for the range.
std::expected<void, EnvelopeError> check_envelope(const SafetyEnvelope& envelope) {
  if (envelope.allowed.empty()) {
    return std::unexpected(
        EnvelopeError{"it allows no adjustable at all, so no adjustment could ever be accepted"});
  }
  for (const auto& [adjustable, range] : envelope.allowed) {
    // A range of 100 to 0 gets past this line and is named in the error, with both bounds as
    // `bound_text` spells them.
    if (admits_a_value(range)) continue;
    return std::unexpected(EnvelopeError{
        fmt::format("the range allowed for {} runs from {} to {}, which admits no value",
                    adjustable.to_string(), bound_text(range.min), bound_text(range.max))});
  }
  // Zero is accepted; -5 is refused with `-5s` in the message.
  if (envelope.agent_min_interval_s < 0) {
    return std::unexpected(EnvelopeError{
        fmt::format("the agent's minimum interval is {}s, and an interval is a count of seconds",
                    envelope.agent_min_interval_s)});
  }
  return {};
}

codec::Node EffectiveBounds::to_json() const {
  return codec::Node::object().add(
      "allowed", write_adjustable_map(allowed, [](const Range& range) { return range.to_json(); }));
}

std::string RejectionReason::ActorMayNotRequest::detail() const {
  return fmt::format("{} may not request {}", display_name(actor_class), display_name(action));
}

codec::Node RejectionReason::to_json() const {
  // Relies on the table following the variant's order: index 4 must find
  // `min_interval_not_elapsed`, or the members would be written under another reason's name.
  const std::string_view name = kReasonVariants[reason_.index()].name;
  if (reason_.index() == kNoActivePrint) return codec::Node(name);
  codec::Node members = codec::Node::object();
  std::visit(ReasonMembers{members}, reason_);
  // The name wraps the members, as in
  // `{"min_interval_not_elapsed":{"interval_s":300,"since_last_s":120}}`, while `no_active_print`
  // has already been returned as a bare string.
  return codec::Node::object().add(std::string(name), std::move(members));
}

codec::Read<RejectionReason> RejectionReason::read(codec::Source& source) {
  ReasonDraft draft;
  // Called for each member with the variant and the field's position, which the tables turn back
  // into a name. The entry for `no_active_print` gives no record, so this lookup depends on being
  // called only for reasons that have members.
  auto chosen = source.choice(kReasonShape, [&](std::size_t variant, std::size_t field,
                                                codec::Source& value) {
    return read_reason_member(kReasonVariants[variant].record->fields[field].name, value, draft);
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Built only after the choice succeeded, because that is what vouches for the required members
  // the builder dereferences.
  return build_reason(*chosen, std::move(draft));
}

codec::Node PolicyDecision::to_json() const {
  // The absence of a rejection is what acceptance means; there is no separate flag. A rejection
  // wraps the reason's own form, so `no_active_print` gives `{"rejected":"no_active_print"}`.
  if (!rejection) return codec::Node(kDecisionVariants[kAccepted].name);
  return codec::Node::object().add(std::string(kDecisionVariants[kRejected].name),
                                   rejection->to_json());
}

codec::Read<PolicyDecision> PolicyDecision::read(codec::Source& source) {
  std::optional<RejectionReason> reason;
  // The positions are ignored because only `rejected` carries a value. For `accepted` nothing is
  // assigned, `reason` stays empty, and the decision returned at the end is an acceptance.
  auto chosen = source.choice(kDecisionShape, [&](std::size_t, std::size_t, codec::Source& value) {
    return codec::assign(reason, RejectionReason::read(value));
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return PolicyDecision{std::move(reason)};
}

codec::Read<PolicyDecision> PolicyDecision::from_text(std::string_view text) {
  // Goes through the same reader as a nested decision, so text and other sources accept the same
  // forms.
  return codec::from_text(text, &PolicyDecision::read);
}

}  // namespace halvora
