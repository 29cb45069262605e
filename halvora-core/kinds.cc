/*
 * Turns event payloads into JSON objects and reads some of them back. Each writer starts an object
 * and adds the members that are always present, then passes optional values to small helpers that
 * leave an absent one out entirely. Enum values are written as words, taken from tables indexed by
 * the enumerator's number. Reading takes two routes: a field table and a callback over a streaming
 * source for requests, executions and print starts, and member lookup in an already parsed value
 * for a waiting print. Only the periodic observation's writer can report a failure, because its
 * snapshots' writers can.
 */
#include "halvora-core/kinds.h"

#include <utility>

#include "halvora-types/contract.h"

namespace halvora {
namespace {

// Indexed by the number of the `PortFailureSite`, so the rows must keep the enum's order and a new
// enumerator needs its row at the same position. For example `kImageWrite` is 2 and gives
// "image_write".
constexpr std::string_view kSiteNames[] = {
    "printer_snapshot", "printer_job", "image_write",
    "supervision_turn", "camera_look", "detector_acknowledgement",
};
constexpr std::string_view kRebaselineNames[] = {"accounted", "unverified"};

using codec::Presence;

// Positions in `kRequestedFields`. The reader's callback is given a field's position, not its
// name, so this enum and the table below must change together.
enum RequestedMember { kRequestedActionId, kRequestedAction, kRequestedActor };
constexpr codec::Field kRequestedFields[] = {{"action_id"}, {"action"}, {"actor"}};
constexpr codec::RecordShape kRequestedShape{"struct ActionRequestedPayload", kRequestedFields};

// There is no enum for these two: `ActionExecutedPayload::read` tests for position 0 directly, so
// `action_id` must stay first.
constexpr codec::Field kExecutedFields[] = {{"action_id"},
                                            {"intervention_id", Presence::kOptional}};
constexpr codec::RecordShape kExecutedShape{"struct ActionExecutedPayload", kExecutedFields};

// Positions in `kStartedFields`, in the same order. `loaded` is the only field there without
// `kOptional`, which matches the writer: it adds the list even when it is empty.
enum StartedMember { kStartedFileName, kStartedBy, kStartedLoaded, kStartedPreflight };
constexpr codec::Field kStartedFields[] = {{"file_name", Presence::kOptional},
                                           {"started_by", Presence::kOptional},
                                           {"loaded"},
                                           {"preflight", Presence::kOptional}};
constexpr codec::RecordShape kStartedShape{"struct PrintStartedPayload", kStartedFields};

// For plain values that a node can be built from. The test is for presence, not for zero: grams
// holding 0.0 are written as a member, while absent grams add no member and no null.
template <class T>
void add_optional(codec::Node& node, std::string_view name, const std::optional<T>& value) {
  if (value) node.add(std::string(name), codec::Node(*value));
}

// For types whose own `to_json` gives a node directly. A type whose writer may fail goes through
// `add_snapshot` instead.
template <class T>
void add_record(codec::Node& node, std::string_view name, const std::optional<T>& value) {
  if (value) node.add(std::string(name), value->to_json());
}

// An empty list leaves no member behind. Lists that must appear even when empty, such as `loaded`
// and `delivered`, are added directly with `list_to_json` and must not be moved to this helper.
template <class T>
void add_nonempty(codec::Node& node, std::string_view name, const std::vector<T>& values) {
  if (!values.empty()) node.add(std::string(name), list_to_json(values));
}

// Adds a snapshot, whose writer may fail.
template <class T>
std::expected<void, WriteError> add_snapshot(codec::Node& node, std::string_view name,
                                             const std::optional<T>& snapshot) {
  // An absent snapshot counts as success, so callers need to handle only a real write failure.
  if (!snapshot) return {};
  auto written = snapshot->to_json();
  // Returns before the node is touched, so a failed snapshot adds no member.
  if (!written) return std::unexpected(std::move(written.error()));
  node.add(std::string(name), std::move(*written));
  return {};
}

}  // namespace

// The index is not range checked, so the value must be one of the declared enumerators.
std::string_view name(PortFailureSite site) { return kSiteNames[static_cast<std::size_t>(site)]; }

std::string_view name(RebaselineDisposition disposition) {
  return kRebaselineNames[static_cast<std::size_t>(disposition)];
}

// --- Prints, actions, supervision and observation. ---------------------------

codec::Node ActionRequestedPayload::to_json() const {
  return codec::Node::object()
      .add("action_id", action_id.to_json())
      .add("action", action.to_json())
      .add("actor", actor.to_json());
}

// The action and the actor are held as optionals while the record is read, and the payload is put
// together only once the whole record has succeeded.
codec::Read<ActionRequestedPayload> ActionRequestedPayload::read(codec::Source& source) {
  ActionId action_id;
  std::optional<PrintAction> action;
  std::optional<Actor> actor;
  auto done = source.record(kRequestedShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case kRequestedActionId: return codec::assign(action_id, ActionId::read(value));
      case kRequestedAction: return codec::assign(action, PrintAction::read(value));
      // The default stands for `kRequestedActor`, the last position. A field added to the table
      // needs its own case, or its value would be read as an actor.
      default: return codec::assign(actor, Actor::read(value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // Both dereferences depend on `record` having failed when a required member is absent. If either
  // field became optional in the table, it would need a check here first.
  return ActionRequestedPayload{action_id, std::move(*action), std::move(*actor)};
}

codec::Node ActionRejectedPayload::to_json() const {
  return codec::Node::object()
      .add("action_id", action_id.to_json())
      .add("decision", decision.to_json());
}

codec::Node PreflightCheckedPayload::to_json() const {
  codec::Node node = codec::Node::object().add("preflight", preflight.to_json());
  add_record(node, "action_id", action_id);
  return node;
}

codec::Node ActionExecutedPayload::to_json() const {
  codec::Node node = codec::Node::object().add("action_id", action_id.to_json());
  add_record(node, "intervention_id", intervention_id);
  return node;
}

codec::Read<ActionExecutedPayload> ActionExecutedPayload::read(codec::Source& source) {
  ActionExecutedPayload payload;
  auto done = source.record(kExecutedShape, [&](std::size_t field, codec::Source& value) {
    if (field == 0) return codec::assign(payload.action_id, ActionId::read(value));
    // `codec::optional` is handed the reader itself, where `codec::assign` is handed the result of
    // a finished read.
    return codec::optional(payload.intervention_id, value, &InterventionId::read);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return payload;
}

codec::Node InterventionExpiredPayload::to_json() const {
  return codec::Node::object()
      .add("intervention_id", intervention_id.to_json())
      .add("adjustable", adjustable.to_json())
      .add("outcome", outcome.to_json());
}

// The printer is written before the job and the first failure ends the call, so if both would fail
// the caller gets the printer's error. No partly filled object is returned. With neither snapshot
// read, the object holds `interval_s` alone.
std::expected<codec::Node, WriteError> PeriodicObservationPayload::to_json() const {
  codec::Node node = codec::Node::object().add("interval_s", interval_s);
  if (auto added = add_snapshot(node, "printer", printer); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (auto added = add_snapshot(node, "job", job); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return node;
}

codec::Node CameraLookPayload::to_json() const {
  return codec::Node::object().add("waited_s", waited_s).add("delivered", list_to_json(delivered));
}

codec::Node AgentAssessmentPayload::to_json() const {
  return codec::Node::object()
      .add("session_name", session_name)
      .add("assessment", assessment.to_json());
}

codec::Node PortFailurePayload::to_json() const {
  return codec::Node::object()
      .add("event_id", event_id.to_json())
      .add("site", name(site))
      .add("detail", detail);
}

// A payload with nothing set but its defaults still gives an object with one member, `loaded`, as
// an empty list.
codec::Node PrintStartedPayload::to_json() const {
  codec::Node node = codec::Node::object();
  add_optional(node, "file_name", file_name);
  add_record(node, "started_by", started_by);
  node.add("loaded", list_to_json(loaded));
  add_record(node, "preflight", preflight);
  return node;
}

// Fills a default payload in place, so an optional member that the source lacks simply keeps its
// empty default.
codec::Read<PrintStartedPayload> PrintStartedPayload::read(codec::Source& source) {
  PrintStartedPayload payload;
  auto done = source.record(kStartedShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case kStartedFileName:
        return codec::optional(payload.file_name, value,
                               [](codec::Source& s) { return s.string(); });
      case kStartedBy: return codec::optional(payload.started_by, value, &ActionId::read);
      case kStartedLoaded: return codec::assign(payload.loaded, read_list<LoadedSpool>(value));
      default: return codec::optional(payload.preflight, value, &Preflight::read);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return payload;
}

codec::Node PrintEndedPayload::to_json() const {
  // The namespace is spelled out because the member `to_json` hides the free function of the same
  // name inside this method.
  codec::Node node = codec::Node::object()
                         .add("outcome", halvora::to_json(outcome))
                         .add("state", state.to_json())
                         .add("reason", reason);
  add_record(node, "last_position", last_position);
  return node;
}

codec::Node PrintUntrackedPayload::to_json() const {
  return codec::Node::object().add("reason", reason);
}

// --- Spools and filament. -------------------------------------------------------

codec::Node SpoolRegisteredPayload::to_json() const {
  return codec::Node::object()
      .add("spool", spool.to_json())
      .add("actor", actor.to_json())
      .add("reason", reason);
}

codec::Node SpoolLoadedPayload::to_json() const {
  codec::Node node = codec::Node::object().add("spool_id", spool_id.to_json()).add("tool", tool);
  add_record(node, "replaced", replaced);
  // Both lists are left out when empty, so a plain load with nothing replaced records just the
  // spool, tool, actor and reason.
  add_nonempty(node, "took_pending", took_pending);
  add_nonempty(node, "cleared_marks", cleared_marks);
  return node.add("actor", actor.to_json()).add("reason", reason);
}

codec::Node SpoolUnloadedPayload::to_json() const {
  return codec::Node::object()
      .add("spool_id", spool_id.to_json())
      .add("tool", tool)
      .add("actor", actor.to_json())
      .add("reason", reason);
}

codec::Node SpoolAdjustedPayload::to_json() const {
  codec::Node node = codec::Node::object()
                         .add("spool_id", spool_id.to_json())
                         .add("remaining_before_g", remaining_before_g)
                         .add("remaining_after_g", remaining_after_g);
  add_optional(node, "gross_g", gross_g);
  add_nonempty(node, "took_pending", took_pending);
  add_nonempty(node, "cleared_marks", cleared_marks);
  return node.add("actor", actor.to_json()).add("reason", reason);
}

codec::Node SpoolRetiredPayload::to_json() const {
  return codec::Node::object()
      .add("spool_id", spool_id.to_json())
      .add("remaining_g", remaining_g)
      .add("actor", actor.to_json())
      .add("reason", reason);
}

codec::Node SpoolCommandRejectedPayload::to_json() const {
  return codec::Node::object()
      .add("command", command.to_json())
      .add("decision", decision.to_json());
}

codec::Node SpoolUnverifiedPayload::to_json() const {
  return codec::Node::object().add("spool_id", spool_id.to_json()).add("reason", reason.to_json());
}

// `position_read_at_signal` is written whether or not there is a position, and when false too, so
// its absence never has to be interpreted.
codec::Node FilamentChangeSignalledPayload::to_json() const {
  codec::Node node = codec::Node::object();
  add_optional(node, "tool", tool);
  add_record(node, "spool_id", spool_id);
  node.add("source_kind", source_kind);
  add_record(node, "position", position);
  return node.add("position_read_at_signal", position_read_at_signal);
}

// Four members are always there: the charge key, the tool, the method and the length. The rest
// depend on what was known when the charge was made, so a charge without a spool or a weight is
// still a valid record.
codec::Node FilamentConsumedPayload::to_json() const {
  codec::Node node =
      codec::Node::object().add("charge_key", charge_key.to_json()).add("tool", tool);
  add_record(node, "spool_id", spool_id);
  // Qualified for the same reason as the print outcome: the member `to_json` would otherwise hide
  // the free function.
  node.add("method", halvora::to_json(method)).add("length_mm", length_mm);
  add_optional(node, "grams", grams);
  add_optional(node, "diameter_mm", diameter_mm);
  add_optional(node, "density_g_cm3", density_g_cm3);
  add_optional(node, "analysed_length_mm", analysed_length_mm);
  add_record(node, "position", position);
  add_optional(node, "remaining_before_g", remaining_before_g);
  add_optional(node, "remaining_after_g", remaining_after_g);
  add_optional(node, "note", note);
  return node;
}

codec::Node ChargePendedPayload::to_json() const {
  return codec::Node::object().add("pending", pending.to_json());
}

codec::Node UnaccountedPrintPayload::to_json() const {
  codec::Node node = codec::Node::object().add("file_name", file_name);
  add_record(node, "printed_at", printed_at);
  return node.add("success", success).add("charged", charged);
}

// All nine members are written each time, zeros included, so the old and new counts can be
// compared without treating a missing figure as zero.
codec::Node FileTallyRebaselinedPayload::to_json() const {
  return codec::Node::object()
      .add("file_name", file_name)
      .add("origin", origin)
      .add("old_generation", old_generation)
      .add("new_generation", new_generation)
      .add("old_successes", old_successes)
      .add("old_failures", old_failures)
      .add("new_successes", new_successes)
      .add("new_failures", new_failures)
      .add("disposition", name(disposition));
}

namespace {
// Used in both directions: `name` indexes it and `notice_kind_named` turns a matching position
// back into the enum. The rows must therefore follow `NoticeKind` exactly; `kReminder` is 6 and
// the row at 6 is "reminder".
constexpr std::string_view kNoticeNames[] = {
    "escalation", "print_stopped", "turn_failed", "printer_unread",  "not_supervised",
    "test",       "reminder",      "wait_ended",  "spending_bound", "no_room"};

// The members that sent and failed notices share, kept in one place so both records have the same
// layout. The failed notice appends its error and `gave_up` to the node returned here.
codec::Node notification_members(const std::string& target, NoticeKind notice,
                                 const std::optional<EventId>& about, std::uint32_t attempts,
                                 std::uint64_t folded) {
  codec::Node node = codec::Node::object().add("target", target).add("notice", name(notice));
  add_record(node, "about_event_id", about);
  node.add("attempts", attempts);
  // Zero is left out, so a missing `folded` means that none were.
  if (folded > 0) node.add("folded", folded);
  return node;
}
}  // namespace

std::string_view name(NoticeKind kind) { return kNoticeNames[static_cast<std::size_t>(kind)]; }

// The match is exact, case included: "wait_ended" stops at position 7 and gives `kWaitEnded`,
// while "Wait_ended" runs through the table and gives none.
std::optional<NoticeKind> notice_kind_named(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kNoticeNames); ++i) {
    if (kNoticeNames[i] == text) return static_cast<NoticeKind>(i);
  }
  return std::nullopt;
}

// Maps a notice to the kind that targets subscribe to, so a target that names `escalation` also
// gets reminders and wait ends. Kinds without a case, `kTest` among them, stand for themselves; a
// new kind that should follow another needs a case here. Applying it twice changes nothing more.
NoticeKind chosen_as(NoticeKind kind) {
  switch (kind) {
    case NoticeKind::kReminder:
    case NoticeKind::kWaitEnded: return NoticeKind::kEscalation;
    case NoticeKind::kSpendingBound:
    case NoticeKind::kNoRoom: return NoticeKind::kNotSupervised;
    default: return kind;
  }
}

codec::Node NotificationSentPayload::to_json() const {
  return notification_members(target, notice, about_event_id, attempts, folded);
}

codec::Node NotificationFailedPayload::to_json() const {
  return notification_members(target, notice, about_event_id, attempts, folded)
      .add("error", error)
      .add("gave_up", gave_up);
}

codec::Node PrinterUnreadPayload::to_json() const {
  return codec::Node::object().add("since", since.to_json()).add("error", error);
}

codec::Node PrinterReadAgainPayload::to_json() const {
  return codec::Node::object().add("unread_since", unread_since.to_json()).add("unread_s", unread_s);
}

}  // namespace halvora

namespace halvora {

// --- Waiting for a person, and the spending bound. -------------------------------

namespace {
// In the order of `WaitEndCause`, whose value is the index: `kFailureAlert` is 1 and gives
// "failure_alert".
constexpr std::string_view kWaitEndCauseNames[] = {"operator", "failure_alert", "printer"};

// An absent member and one that is not a string give the same empty result. The text is copied, so
// it does not depend on the payload staying alive.
std::optional<std::string> text_member(const codec::Value& payload, std::string_view name) {
  const codec::Value* member = payload.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}
}  // namespace

std::string_view name(WaitEndCause cause) {
  return kWaitEndCauseNames[static_cast<std::size_t>(cause)];
}

codec::Node PrintWaitingPayload::to_json() const {
  codec::Node node = codec::Node::object()
                         .add("since", since.to_json())
                         .add("assessment_event_id", assessment_event_id.to_json())
                         .add("summary", summary);
  // Written by hand rather than through `add_optional` because the enum has to become its word
  // first.
  if (confidence) node.add("confidence", confidence_name(*confidence));
  return node;
}

// Works in two steps: the three required members must be present as strings, then the time and the
// id must also parse. A failure at either step gives none, never a partly filled payload.
std::optional<PrintWaitingPayload> PrintWaitingPayload::from_value(const codec::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto since = text_member(payload, "since");
  const auto assessment = text_member(payload, "assessment_event_id");
  const auto summary = text_member(payload, "summary");
  if (!since || !assessment || !summary) return std::nullopt;
  auto at = Timestamp::from_str(*since);
  auto id = EventId::from_str(*assessment);
  if (!at || !id) return std::nullopt;
  PrintWaitingPayload read{.since = *at, .assessment_event_id = *id, .summary = *summary};
  if (const auto confidence = text_member(payload, "confidence")) {
    // Compares against the words `confidence_name` writes, so no second list of words has to be
    // kept in step; a new level must be added to this loop. A missing or unmatched word leaves the
    // confidence absent and the rest of the payload is still returned.
    for (const Confidence c : {Confidence::kLow, Confidence::kMedium, Confidence::kHigh}) {
      if (confidence_name(c) == *confidence) read.confidence = c;
    }
  }
  return read;
}

// The optional members are written by presence alone, not chosen by `cause`, so whoever fills the
// payload decides which details go with which cause.
codec::Node PrintWaitEndedPayload::to_json() const {
  codec::Node node = codec::Node::object()
                         .add("since", since.to_json())
                         .add("waited_s", waited_s)
                         .add("cause", name(cause));
  add_optional(node, "request", request);
  add_record(node, "alert_event_id", alert_event_id);
  add_optional(node, "job_state", job_state);
  add_optional(node, "reason", reason);
  return node;
}

// Gives two nested objects, `spent` and `bound`. A limit that is not set is left out of `bound`,
// while `alerts_past_the_bound` is written even when false: with only a token limit of 500000,
// `bound` holds that limit and the flag.
codec::Node SpendingBoundFigures::to_json() const {
  codec::Node used = spent.to_json();
  codec::Node set = codec::Node::object();
  add_optional(set, "max_cost_usd_per_day", bound.max_cost_usd_per_day);
  add_optional(set, "max_tokens_per_day", bound.max_tokens_per_day);
  set.add("alerts_past_the_bound", bound.alerts_past_the_bound);
  return codec::Node::object().add("spent", std::move(used)).add("bound", std::move(set));
}

// The reason goes beside `spent` and `bound`, not inside either. The freed payload writes the same
// two objects without it, so both changes of state can be read alike.
codec::Node SpendingBoundReachedPayload::to_json() const {
  return figures.to_json().add("reason", reason);
}

codec::Node SpendingBoundFreedPayload::to_json() const { return figures.to_json(); }

codec::Node AlertNotSupervisedPayload::to_json() const {
  return codec::Node::object()
      .add("alert_event_id", alert_event_id.to_json())
      .add("reason", reason);
}

}  // namespace halvora
