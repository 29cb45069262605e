// The action vocabulary: who asks (actors and their classes), what may be
// asked of the printer (the ten printer actions), the fifteen names of
// everything an actor may ask for, and the record each request leaves.
//
// Every record here is plain data with one writer (`to_json`, the text form;
// `codec::to_value` of it is the value form) and, where the system reads it
// back, one reader written against `codec::Source`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"
#include "halvora-core/records/ids.h"
#include "halvora-core/records/manifest.h"
#include "halvora-core/records/policy.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-types/file_name.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

using ClosedName = codec::ClosedName;

// Who asks, without saying who exactly. Classes order as declared, and the
// permission table keeps them so.
enum class ActorClass { kAgent, kOperator, kSystem };

inline constexpr ClosedName kActorClassNames[] = {
    {"agent", "Agent"}, {"operator", "Operator"}, {"system", "System"}};

// The ten printer actions in their order, then the five spool commands in theirs.
enum class ActionKind {
  kPause,
  kResume,
  kCancel,
  kStartPrint,
  kSetFeedrateFactor,
  kSetFlowrateFactor,
  kSetToolTargetC,
  kSetBedTargetC,
  kSetFanPercent,
  kAcknowledgeFailure,
  kRegisterSpool,
  kLoadSpool,
  kUnloadSpool,
  kAdjustSpool,
  kRetireSpool,
};

inline constexpr ClosedName kActionKindNames[] = {
    {"pause", "Pause"},
    {"resume", "Resume"},
    {"cancel", "Cancel"},
    {"start_print", "StartPrint"},
    {"set_feedrate_factor", "SetFeedrateFactor"},
    {"set_flowrate_factor", "SetFlowrateFactor"},
    {"set_tool_target_c", "SetToolTargetC"},
    {"set_bed_target_c", "SetBedTargetC"},
    {"set_fan_percent", "SetFanPercent"},
    {"acknowledge_failure", "AcknowledgeFailure"},
    {"register_spool", "RegisterSpool"},
    {"load_spool", "LoadSpool"},
    {"unload_spool", "UnloadSpool"},
    {"adjust_spool", "AdjustSpool"},
    {"retire_spool", "RetireSpool"},
};

// What an acknowledgement of a failure event asks for next. `kStop` asks
// nothing of the printer: it is recorded for whoever may cancel the print.
enum class AcknowledgementDisposition { kContinue, kWatch, kStop };

inline constexpr std::string_view kDispositionNames[] = {"continue", "watch", "stop"};

// "set_tool_target_c": the written name, compared byte for byte when read.
constexpr std::string_view name(ActorClass c) {
  return kActorClassNames[static_cast<std::size_t>(c)].json;
}
constexpr std::string_view name(ActionKind k) {
  return kActionKindNames[static_cast<std::size_t>(k)].json;
}
constexpr std::string_view name(AcknowledgementDisposition d) {
  return kDispositionNames[static_cast<std::size_t>(d)];
}
// "SetToolTargetC": how messages name a class or a kind.
constexpr std::string_view display_name(ActorClass c) {
  return kActorClassNames[static_cast<std::size_t>(c)].display;
}
constexpr std::string_view display_name(ActionKind k) {
  return kActionKindNames[static_cast<std::size_t>(k)].display;
}

inline codec::Node to_json(ActorClass c) { return codec::Node(name(c)); }
inline codec::Node to_json(ActionKind k) { return codec::Node(name(k)); }
inline codec::Node to_json(AcknowledgementDisposition d) { return codec::Node(name(d)); }

// Each reads the bare name, or an object whose one member is the name.
codec::Read<ActorClass> read_actor_class(codec::Source& source);
codec::Read<ActionKind> read_action_kind(codec::Source& source);
codec::Read<AcknowledgementDisposition> read_disposition(codec::Source& source);

// From a table keyed by class names whose values are lists of kind names.
codec::Read<ActionPermissions> read_action_permissions(codec::Source& source);

// Whether the class's list names the kind.
bool may_request(const ActionPermissions& permissions, ActorClass actor_class, ActionKind kind);

// Who asks: the supervising agent in one of its sessions, the operator, or
// the system itself.
class Actor {
 public:
  static constexpr std::string_view kSchemaName = "Actor";

  struct Agent {
    // Any text, the empty one included: only the API's claim check narrows it.
    std::string session_name;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Operator {
    friend bool operator==(const Operator&, const Operator&) = default;
  };
  struct System {
    friend bool operator==(const System&, const System&) = default;
  };

  Actor(Agent agent) : who_(std::move(agent)) {}  // NOLINT: implicit by design
  Actor(Operator) : who_(Operator{}) {}           // NOLINT
  Actor(System) : who_(System{}) {}               // NOLINT

  ActorClass actor_class() const { return static_cast<ActorClass>(who_.index()); }
  // The agent, or null for the operator and the system.
  const Agent* agent() const { return std::get_if<Agent>(&who_); }

  codec::Node to_json() const;
  static codec::Read<Actor> read(codec::Source& source);
  static codec::Value schema(codec::SchemaBuilder& builder);

  friend bool operator==(const Actor&, const Actor&) = default;

 private:
  std::variant<Agent, Operator, System> who_;
};

// An adjustment's target: the value it changes and the figure it asks for,
// which the policy holds against that value's range.
struct Adjustment {
  Adjustable adjustable;
  double requested = 0;
  std::optional<std::int64_t> duration_s;
};

// What any actor may ask the printer to do; there is nothing else. Values
// pass unchecked: ranges are the policy's to judge.
class PrintAction {
 public:
  static constexpr std::string_view kSchemaName = "PrintAction";

  struct Pause {
    std::string reason;
    Actor actor;
    friend bool operator==(const Pause&, const Pause&) = default;
  };
  struct Resume {
    std::string reason;
    Actor actor;
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  struct Cancel {
    std::string reason;
    Actor actor;
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct StartPrint {
    FileName file_name;
    JobManifest manifest;
    // Start despite an insufficient or unverified spool, or an unanalysed
    // file; `reason` stands as the override's reason.
    bool override_filament_check = false;
    std::string reason;
    Actor actor;
    friend bool operator==(const StartPrint&, const StartPrint&) = default;
  };
  // Factors: one means one hundred percent.
  struct SetFeedrateFactor {
    double factor = 0;
    std::optional<std::int64_t> duration_s;
    std::string reason;
    Actor actor;
    friend bool operator==(const SetFeedrateFactor&, const SetFeedrateFactor&) = default;
  };
  struct SetFlowrateFactor {
    double factor = 0;
    std::optional<std::int64_t> duration_s;
    std::string reason;
    Actor actor;
    friend bool operator==(const SetFlowrateFactor&, const SetFlowrateFactor&) = default;
  };
  struct SetToolTargetC {
    std::int64_t tool = 0;
    double target_c = 0;
    std::optional<std::int64_t> duration_s;
    std::string reason;
    Actor actor;
    friend bool operator==(const SetToolTargetC&, const SetToolTargetC&) = default;
  };
  struct SetBedTargetC {
    double target_c = 0;
    std::optional<std::int64_t> duration_s;
    std::string reason;
    Actor actor;
    friend bool operator==(const SetBedTargetC&, const SetBedTargetC&) = default;
  };
  struct SetFanPercent {
    double percent = 0;
    std::optional<std::int64_t> duration_s;
    std::string reason;
    Actor actor;
    friend bool operator==(const SetFanPercent&, const SetFanPercent&) = default;
  };
  struct AcknowledgeFailure {
    EventId event_id;
    AcknowledgementDisposition disposition = AcknowledgementDisposition::kContinue;
    std::string reason;
    Actor actor;
    friend bool operator==(const AcknowledgeFailure&, const AcknowledgeFailure&) = default;
  };

  // In the order of the first ten action kinds.
  using Variant =
      std::variant<Pause, Resume, Cancel, StartPrint, SetFeedrateFactor, SetFlowrateFactor,
                   SetToolTargetC, SetBedTargetC, SetFanPercent, AcknowledgeFailure>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  PrintAction(V&& action) : action_(std::forward<V>(action)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return action_; }
  ActionKind kind() const { return static_cast<ActionKind>(action_.index()); }
  const std::string& reason() const;
  const Actor& actor() const;
  // What an adjustment changes; none for the five actions that change no value.
  std::optional<Adjustment> adjustment() const;

  // `duration_s` is left out when absent, `override_filament_check` when false.
  codec::Node to_json() const;
  // An object tagged by `action` anywhere in it, or an array with the tag first.
  static codec::Read<PrintAction> read(codec::Source& source);
  static codec::Value schema(codec::SchemaBuilder& builder);

  friend bool operator==(const PrintAction&, const PrintAction&) = default;

 private:
  Variant action_;
};

// How the printer call of an accepted action went.
struct ExecutionOutcome {
  // Set when the call failed: the printer port's account of why; any text.
  std::optional<std::string> failure;

  static ExecutionOutcome succeeded() { return {}; }
  static ExecutionOutcome failed(std::string reason) { return {std::move(reason)}; }

  // "succeeded", or {"failed":{"reason":...}}.
  codec::Node to_json() const;
  static codec::Read<ExecutionOutcome> read(codec::Source& source);

  friend bool operator==(const ExecutionOutcome&, const ExecutionOutcome&) = default;
};

// One request as it arrived. Written only.
struct ActionRequest {
  PrintAction action;
  Actor actor;
  Timestamp requested_at;

  codec::Node to_json() const;
};

// One requested action with its fate. Written only: the store rebuilds it from
// its rows.
struct ActionRecord {
  ActionId id;
  PrintId print_id;
  ActionRequest request;
  PolicyDecision decision;
  // Both absent until an execution is recorded.
  std::optional<Timestamp> executed_at;
  std::optional<ExecutionOutcome> outcome;

  codec::Node to_json() const;
};

// --- Shared by the published vocabularies. -----------------------------------
namespace vocabulary_schema {

// One member of a variant: its value schema, what it means, and whether it
// is required.
struct Property {
  std::string_view name;
  codec::Value schema;
  std::string_view description;
  bool required = true;
};

// The value schemas of the members' kinds.
codec::Value text();
codec::Value number();
codec::Value integer();
codec::Value boolean();
// The kind's schema admitting null as well.
codec::Value nullable(codec::Value schema);

// One alternative of a vocabulary tagged inside by `tag_member`: an object
// admitting only `fields` followed by `reason` and `actor`, the tag first
// among the required.
codec::Value request_variant(std::string_view tag_member, ActionKind kind,
                             std::vector<Property> fields, std::string_view description,
                             codec::SchemaBuilder& builder);

}  // namespace vocabulary_schema

}  // namespace halvora
