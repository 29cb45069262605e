/*
 * Turns actions, their actors and their outcomes into JSON and back, writes requests and records,
 * and builds the schema that describes the vocabulary. Reading is driven by constant shape tables:
 * the codec reports which row and field it met, and those positions are cast to enums or used as
 * indexes, so the order of the tables is part of the code's meaning. An action's members gather in
 * a draft, and the variant is built once the whole object has been accepted. Writing and the
 * schema are spelled out apart from those tables, so a changed member has to be changed in all
 * three.
 */
#include "halvora-core/records/action.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "codec/refusal.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

// Joins several lambdas into one visitor for std::visit. Where a lambda taking the exact type and
// one taking const auto& both fit, overload resolution prefers the exact one, which lets a generic
// lambda serve as the fallback.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// --- Closed names. -------------------------------------------------------------

constexpr auto kClassVariants = codec::unit_variants(kActorClassNames);
constexpr auto kKindVariants = codec::unit_variants(kActionKindNames);
constexpr auto kDispositionVariants = codec::unit_variants(kDispositionNames);


// The index of the matching name is cast to the enum, so kActorClassNames has to list its names in
// enumerator order, counting from 0. An unknown name gives nullopt, and the caller words the
// refusal.
std::optional<ActorClass> actor_class_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kActorClassNames); ++i) {
    if (kActorClassNames[i].json == name) return static_cast<ActorClass>(i);
  }
  return std::nullopt;
}

// --- Actors. ---------------------------------------------------------------------

constexpr codec::Field kAgentFields[] = {{"session_name"}};
constexpr codec::RecordShape kAgentShape{"struct variant Actor::Agent", kAgentFields};
// Actor::read casts the chosen position to ActorClass, so these rows must stand in that enum's
// order. The agent is the one form with a body; the other two are bare strings.
constexpr codec::Variant kActorVariants[] = {
    {"agent", codec::VariantForm::kStruct, &kAgentShape}, {"operator"}, {"system"}};
constexpr codec::ChoiceShape kActorShape{kActorVariants};

// --- Printer actions. ------------------------------------------------------------

using codec::Presence;

constexpr codec::Field kPlainFields[] = {{"reason"}, {"actor"}};
// A kDefaulted member may be left out, and the draft's initial value then stands: false for the
// override, no value for a duration. The other members are required, which build_action relies on.
constexpr codec::Field kStartFields[] = {{"file_name"},
                                         {"manifest"},
                                         {"override_filament_check", Presence::kDefaulted},
                                         {"reason"},
                                         {"actor"}};
constexpr codec::Field kFactorFields[] = {
    {"factor"}, {"duration_s", Presence::kDefaulted}, {"reason"}, {"actor"}};
constexpr codec::Field kToolFields[] = {
    {"tool"}, {"target_c"}, {"duration_s", Presence::kDefaulted}, {"reason"}, {"actor"}};
constexpr codec::Field kBedFields[] = {
    {"target_c"}, {"duration_s", Presence::kDefaulted}, {"reason"}, {"actor"}};
constexpr codec::Field kFanFields[] = {
    {"percent"}, {"duration_s", Presence::kDefaulted}, {"reason"}, {"actor"}};
constexpr codec::Field kAcknowledgeFields[] = {
    {"event_id"}, {"disposition"}, {"reason"}, {"actor"}};

// Row i is paired with kActionKindNames[i], and its position is later cast to ActionKind, so the
// rows must follow that order. A row out of place would still compile, but would hold one action
// to the member list of another.
constexpr codec::RecordShape kActionShapes[] = {
    {"struct variant PrintAction::Pause", kPlainFields},
    {"struct variant PrintAction::Resume", kPlainFields},
    {"struct variant PrintAction::Cancel", kPlainFields},
    {"struct variant PrintAction::StartPrint", kStartFields},
    {"struct variant PrintAction::SetFeedrateFactor", kFactorFields},
    {"struct variant PrintAction::SetFlowrateFactor", kFactorFields},
    {"struct variant PrintAction::SetToolTargetC", kToolFields},
    {"struct variant PrintAction::SetBedTargetC", kBedFields},
    {"struct variant PrintAction::SetFanPercent", kFanFields},
    {"struct variant PrintAction::AcknowledgeFailure", kAcknowledgeFields},
};

// Built at compile time from the names and shapes above, so the tag names are not spelled a second
// time here. The stored pointers stay good because kActionShapes has static storage.
constexpr std::array<codec::Variant, std::size(kActionShapes)> action_variants() {
  std::array<codec::Variant, std::size(kActionShapes)> variants{};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    variants[i] = {kActionKindNames[i].json, codec::VariantForm::kStruct, &kActionShapes[i]};
  }
  return variants;
}
constexpr auto kActionVariants = action_variants();
// The kind sits in the "action" member beside the action's own members, not in an object wrapped
// around them as with an actor or an outcome.
constexpr codec::TaggedShape kActionShape{"action", "internally tagged enum PrintAction",
                                          kActionVariants};
// An alternative added to the variant without a shape, or a shape without an alternative, stops
// the build. This compares the counts and not the order.
static_assert(std::variant_size_v<PrintAction::Variant> == std::size(kActionShapes));

// Every member any action may carry, filled as the source meets them.
struct ActionDraft {
  std::string reason;
  // Empty until read. build_action takes the actor for every kind, but file_name and manifest for
  // a start alone, the one shape that lists them.
  std::optional<Actor> actor;
  std::optional<FileName> file_name;
  std::optional<JobManifest> manifest;
  bool override_filament_check = false;
  // One slot is enough because no shape lists more than one of the three. Which of them it holds
  // is known from the action's kind.
  double figure = 0;  // factor, target_c or percent
  std::optional<std::int64_t> duration_s;
  std::int64_t tool = 0;
  EventId event_id;
  // This value and the event_id above matter to an acknowledgement alone, whose shape requires
  // both, so the initial value is overwritten before it is used.
  AcknowledgementDisposition disposition = AcknowledgementDisposition::kContinue;
};

// Reads one value into its place in the draft. The name comes from the shape tables and not from
// the input, so it is one that the action's shape lists; a refusal of the value goes back to the
// reader as the Status.
codec::Status read_action_member(std::string_view name, codec::Source& value, ActionDraft& d) {
  if (name == "reason") return codec::assign(d.reason, value.string());
  if (name == "actor") return codec::assign(d.actor, Actor::read(value));
  if (name == "file_name") return codec::assign(d.file_name, FileName::read(value));
  if (name == "manifest") return codec::assign(d.manifest, JobManifest::read(value));
  if (name == "override_filament_check") {
    return codec::assign(d.override_filament_check, value.boolean());
  }
  if (name == "duration_s") {
    // The schema allows null here as well as an integer, so this goes through the optional reader,
    // unlike the plain integer of tool.
    return codec::optional(d.duration_s, value, [](codec::Source& s) { return s.i64(); });
  }
  if (name == "tool") return codec::assign(d.tool, value.i64());
  if (name == "event_id") return codec::assign(d.event_id, EventId::read(value));
  if (name == "disposition") return codec::assign(d.disposition, read_disposition(value));
  // What remains is factor, target_c or percent, each a double. A field name newly added to the
  // tables needs its own test above this line, or its value would be read as a number into figure.
  return codec::assign(d.figure, value.f64());
}

// The reader has refused every action missing a required member, so each one
// here is present.
PrintAction build_action(ActionKind kind, ActionDraft&& d) {
  using A = PrintAction;
  // Taken out first because every kind carries both. The actor is dereferenced without a check,
  // which holds as long as each shape keeps it required.
  Actor actor = std::move(*d.actor);
  std::string reason = std::move(d.reason);
  switch (kind) {
    case ActionKind::kPause: return A::Pause{std::move(reason), std::move(actor)};
    case ActionKind::kResume: return A::Resume{std::move(reason), std::move(actor)};
    case ActionKind::kCancel: return A::Cancel{std::move(reason), std::move(actor)};
    case ActionKind::kStartPrint:
      // Both are dereferenced unchecked, as kStartFields requires them. Marking either as
      // defaulted there would call for a check here.
      return A::StartPrint{std::move(*d.file_name), std::move(*d.manifest),
                           d.override_filament_check, std::move(reason), std::move(actor)};
    case ActionKind::kSetFeedrateFactor:
      return A::SetFeedrateFactor{d.figure, d.duration_s, std::move(reason), std::move(actor)};
    case ActionKind::kSetFlowrateFactor:
      return A::SetFlowrateFactor{d.figure, d.duration_s, std::move(reason), std::move(actor)};
    case ActionKind::kSetToolTargetC:
      // Values are given by position: tool 1 with a target of 215 arrives as d.tool 1 and d.figure
      // 215.0, in that order.
      return A::SetToolTargetC{d.tool, d.figure, d.duration_s, std::move(reason), std::move(actor)};
    case ActionKind::kSetBedTargetC:
      return A::SetBedTargetC{d.figure, d.duration_s, std::move(reason), std::move(actor)};
    case ActionKind::kSetFanPercent:
      return A::SetFanPercent{d.figure, d.duration_s, std::move(reason), std::move(actor)};
    // The last kind is taken by default so that every path returns a value. A kind added later
    // needs its own case above, or it would be built as an acknowledgement.
    default:  // acknowledge_failure
      return A::AcknowledgeFailure{d.event_id, d.disposition, std::move(reason), std::move(actor)};
  }
}

// With no duration the member is left out and not written as null, which the reader accepts
// because the tables mark it as defaulted.
void add_duration(codec::Node& node, const std::optional<std::int64_t>& duration_s) {
  if (duration_s) node.add("duration_s", *duration_s);
}

// --- Execution outcomes. ---------------------------------------------------------

constexpr codec::Field kFailedFields[] = {{"reason"}};
constexpr codec::RecordShape kFailedShape{"struct variant ExecutionOutcome::Failed", kFailedFields};
// Positions in kOutcomeVariants, which ExecutionOutcome::read compares the chosen index with; the
// two lists must keep the same order.
enum OutcomeVariant { kSucceeded, kFailed };
constexpr codec::Variant kOutcomeVariants[] = {
    {"succeeded"}, {"failed", codec::VariantForm::kStruct, &kFailedShape}};
constexpr codec::ChoiceShape kOutcomeShape{kOutcomeVariants};

// --- Schemas. ----------------------------------------------------------------------

namespace vs = vocabulary_schema;

// Takes the schema by value, so a caller's own copy stays as it was. The schema must be an object,
// and a description already in it is replaced.
codec::Value described(codec::Value schema, std::string_view description) {
  schema.as_object().insert_or_assign("description", codec::Value(description));
  return schema;
}

// A schema that one exact string satisfies. Listing several under oneOf lets each name carry its
// own description, which a plain enum list has no room for.
codec::Value constant(std::string_view name, std::string_view description) {
  return codec::Value::object({{"type", "string"}, {"const", name}, {"description", description}});
}

// The definition the dispositions are published under.
struct DispositionSchema {
  static constexpr std::string_view kSchemaName = "AcknowledgementDisposition";
  static codec::Value schema(codec::SchemaBuilder&) {
    // These three names are written out by hand, while the reader goes by kDispositionNames, so a
    // disposition added or renamed there has to be changed here too.
    return codec::Value::object({
        {"description", "What an operator's acknowledgement of a failure event asks for next."},
        {"oneOf", codec::Value::array({
                      constant("continue", "Carry on printing."),
                      constant("watch", "Carry on printing, watched more closely."),
                      constant("stop",
                               "The print should stop. Recorded for whoever may cancel it: the\n"
                               "acknowledgement itself asks nothing of the machine."),
                  })},
    });
  }
};

// Takes only the members peculiar to the kind; request_variant adds the reason, the actor and the
// "action" tag itself.
codec::Value action_variant_schema(ActionKind kind, std::vector<vs::Property> fields,
                                   std::string_view description, codec::SchemaBuilder& builder) {
  return vs::request_variant("action", kind, std::move(fields), description, builder);
}

// The closing false keeps the member out of the required list, matching Presence::kDefaulted in
// the field tables. The two have to change together.
vs::Property duration_property() {
  return {"duration_s", vs::nullable(vs::integer()),
          "How long the change stands for, in whole seconds.", false};
}

vs::Property target_property() {
  return {"target_c", vs::number(), "The target temperature asked for, in degrees Celsius."};
}

}  // namespace

codec::Read<ActorClass> read_actor_class(codec::Source& source) {
  return codec::read_name<ActorClass>(source, kClassVariants);
}

codec::Read<ActionKind> read_action_kind(codec::Source& source) {
  return codec::read_name<ActionKind>(source, kKindVariants);
}

codec::Read<AcknowledgementDisposition> read_disposition(codec::Source& source) {
  return codec::read_name<AcknowledgementDisposition>(source, kDispositionVariants);
}

// Reads an object whose keys are actor classes and whose values are lists of action kinds. A class
// that is not mentioned gets no entry, which may_request takes as permitting nothing. On a refusal
// the error alone is returned and the map filled so far is dropped.
codec::Read<ActionPermissions> read_action_permissions(codec::Source& source) {
  ActionPermissions permissions;
  auto done = source.map([&](std::string_view key, codec::Source& value) -> codec::Status {
    const auto actor_class = actor_class_named(key);
    if (!actor_class) {
      // Gathered just for the refusal, so that it can list the keys that would have been accepted.
      std::vector<std::string_view> names;
      for (const auto& n : kActorClassNames) names.push_back(n.json);
      return std::unexpected(value.key_refusal(codec::unknown_variant(key, names)));
    }
    std::vector<ActionKind> kinds;
    auto listed = value.seq([&](std::size_t, codec::Source& element) -> codec::Status {
      auto kind = read_action_kind(element);
      if (!kind) return std::unexpected(std::move(kind.error()));
      kinds.push_back(*kind);
      return {};
    });
    if (!listed) return listed;
    // Were a class to come twice, the later list would replace the earlier one and not be added to
    // it.
    permissions.insert_or_assign(*actor_class, std::move(kinds));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return permissions;
}

// Denies by default: a class with no entry and a class with an empty list both give false. The
// entry is tested before it is dereferenced, so the order of the two conditions matters.
bool may_request(const ActionPermissions& permissions, ActorClass actor_class, ActionKind kind) {
  const auto entry = permissions.find(actor_class);
  return entry != permissions.end() &&
         std::ranges::find(entry->second, kind) != entry->second.end();
}

// An agent in session s1 becomes {"agent":{"session_name":"s1"}}. The other classes carry nothing
// further and are written as a bare name. Both forms have to stay readable through kActorShape.
codec::Node Actor::to_json() const {
  if (const Agent* a = agent()) {
    return codec::Node::object().add("agent",
                                     codec::Node::object().add("session_name", a->session_name));
  }
  return halvora::to_json(actor_class());
}

codec::Read<Actor> Actor::read(codec::Source& source) {
  std::string session_name;
  // The two positions are ignored because a single variant has a body and that body has a single
  // field, so a value arriving here is the session name. A second field in kAgentFields would need
  // them.
  auto chosen = source.choice(kActorShape, [&](std::size_t, std::size_t, codec::Source& value) {
    return codec::assign(session_name, value.string());
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Relies on kActorVariants being in ActorClass order. For an operator or the system session_name
  // is still empty and goes unused.
  switch (static_cast<ActorClass>(*chosen)) {
    case ActorClass::kAgent: return Actor(Agent{std::move(session_name)});
    case ActorClass::kOperator: return Actor(Operator{});
    default: return Actor(System{});
  }
}

// The agent form is an object, closed at both levels, and the other two are different strings, so
// a value can match no more than one branch, as oneOf demands.
codec::Value Actor::schema(codec::SchemaBuilder&) {
  const codec::Value session = codec::Value::object({
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       codec::Value::object(
           {{"session_name",
             described(vs::text(), "The supervision session the agent is acting in.")}})},
      {"required", codec::Value::array({"session_name"})},
  });
  const codec::Value agent = codec::Value::object({
      {"type", "object"},
      {"properties", codec::Value::object({{"agent", session}})},
      {"required", codec::Value::array({"agent"})},
      {"additionalProperties", false},
      {"description", "The supervising agent, naming its session."},
  });
  return codec::Value::object({
      {"description", "Who asked for something."},
      {"oneOf", codec::Value::array({agent, constant("operator", "A person."),
                                     constant("system", "The supervisor itself.")})},
  });
}

const std::string& PrintAction::reason() const {
  // The return type is spelled out because a lambda would otherwise deduce a plain std::string,
  // and the method would return a reference to a temporary. Since the lambda is instantiated for
  // every alternative, each action struct must have a reason member.
  return std::visit([](const auto& a) -> const std::string& { return a.reason; }, action_);
}

const Actor& PrintAction::actor() const {
  // The reference is to the actor held inside this action, so it must not outlive the action or an
  // assignment to it.
  return std::visit([](const auto& a) -> const Actor& { return a.actor; }, action_);
}

// Brings the five actions that set a figure into one form, so callers need not know the kind.
// Setting tool 1 to 215 degrees gives the target Adjustable::tool_target(1) with the value 215.
// Other actions reach the generic lambda and give nullopt; a new action that sets a figure would
// land there too without complaint, so it needs its own lambda.
std::optional<Adjustment> PrintAction::adjustment() const {
  return std::visit(
      Overloaded{
          [](const SetFeedrateFactor& a) -> std::optional<Adjustment> {
            return Adjustment{Adjustable::feedrate(), a.factor, a.duration_s};
          },
          [](const SetFlowrateFactor& a) -> std::optional<Adjustment> {
            return Adjustment{Adjustable::flowrate(), a.factor, a.duration_s};
          },
          [](const SetToolTargetC& a) -> std::optional<Adjustment> {
            return Adjustment{Adjustable::tool_target(a.tool), a.target_c, a.duration_s};
          },
          [](const SetBedTargetC& a) -> std::optional<Adjustment> {
            return Adjustment{Adjustable::bed_target(), a.target_c, a.duration_s};
          },
          [](const SetFanPercent& a) -> std::optional<Adjustment> {
            return Adjustment{Adjustable::fan(), a.percent, a.duration_s};
          },
          [](const auto&) -> std::optional<Adjustment> { return std::nullopt; },
      },
      action_);
}

// Writes the tag, then the members of the kind, then the reason and actor common to all. There is
// no generic lambda here, so an alternative without a branch fails to compile. The member names
// must match those in the field tables for the result to be read back.
codec::Node PrintAction::to_json() const {
  codec::Node node = codec::Node::object().add("action", halvora::to_json(kind()));
  std::visit(
      Overloaded{
          [](const Pause&) {},
          [](const Resume&) {},
          [](const Cancel&) {},
          [&](const StartPrint& a) {
            node.add("file_name", a.file_name.to_json()).add("manifest", a.manifest.to_json());
            // Written only when true; a missing member reads back as false, so nothing is lost.
            if (a.override_filament_check) node.add("override_filament_check", true);
          },
          [&](const SetFeedrateFactor& a) {
            node.add("factor", a.factor);
            add_duration(node, a.duration_s);
          },
          [&](const SetFlowrateFactor& a) {
            node.add("factor", a.factor);
            add_duration(node, a.duration_s);
          },
          [&](const SetToolTargetC& a) {
            node.add("tool", a.tool).add("target_c", a.target_c);
            add_duration(node, a.duration_s);
          },
          [&](const SetBedTargetC& a) {
            node.add("target_c", a.target_c);
            add_duration(node, a.duration_s);
          },
          [&](const SetFanPercent& a) {
            node.add("percent", a.percent);
            add_duration(node, a.duration_s);
          },
          [&](const AcknowledgeFailure& a) {
            node.add("event_id", a.event_id.to_json())
                .add("disposition", halvora::to_json(a.disposition));
          },
      },
      action_);
  return node.add("reason", reason()).add("actor", actor().to_json());
}

codec::Read<PrintAction> PrintAction::read(codec::Source& source) {
  ActionDraft draft;
  auto chosen = source.tagged(
      kActionShape, [&](std::size_t variant, std::size_t field, codec::Source& value) {
        // Turns the reader's two positions back into a member name. Variant 6 is SetToolTargetC,
        // whose field 1 is target_c, so that value ends up in draft.figure.
        return read_action_member(kActionShapes[variant].fields[field].name, value, draft);
      });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // The cast holds because kActionShapes and ActionKind share one order. It is reached only after
  // the reader has accepted the object, which is what lets build_action skip its checks.
  return build_action(static_cast<ActionKind>(*chosen), std::move(draft));
}

codec::Value PrintAction::schema(codec::SchemaBuilder& builder) {
  // For kinds with no members of their own; the schema still asks for the reason and actor that
  // request_variant adds.
  const auto plain = [&](ActionKind kind, std::string_view description) {
    return action_variant_schema(kind, {}, description, builder);
  };
  const auto factor = [&](ActionKind kind, std::string_view description) {
    return action_variant_schema(
        kind, {{"factor", vs::number(), "The multiplier asked for."}, duration_property()},
        description, builder);
  };
  // Each branch fixes "action" to a different constant, so a request can match only one. The
  // branches are listed by hand and the static_assert on the shapes does not cover them, so a new
  // kind has to be added here as well.
  return codec::Value::object({
      {"description", "The whole vocabulary an actor may ask for, and there is no other."},
      {"oneOf",
       codec::Value::array({
           plain(ActionKind::kPause, "Pause the print."),
           plain(ActionKind::kResume, "Resume the print."),
           plain(ActionKind::kCancel, "Cancel the print."),
           action_variant_schema(
               ActionKind::kStartPrint,
               {{"file_name", schema_ref<FileName>(builder),
                 "The file to print, validated as a name a file API can be asked for."},
                {"manifest", schema_ref<JobManifest>(builder),
                 "The manifest this print is bounded by."},
                {"override_filament_check", vs::boolean(),
                 "Start despite an insufficient or unverified spool, or a file\n`OctoPrint` has "
                 "not analysed; the start's own reason is the\noverride's reason.",
                 false}},
               "Start a print of a named file, with a manifest.", builder),
           factor(ActionKind::kSetFeedrateFactor,
                  "Set the feedrate factor, where one means one hundred percent."),
           factor(ActionKind::kSetFlowrateFactor,
                  "Set the flowrate factor, where one means one hundred percent."),
           action_variant_schema(
               ActionKind::kSetToolTargetC,
               {{"tool", vs::integer(), "The tool, in the printer's own numbering."},
                target_property(),
                duration_property()},
               "Set one tool's target temperature.", builder),
           action_variant_schema(ActionKind::kSetBedTargetC,
                                 {target_property(), duration_property()},
                                 "Set the bed's target temperature.", builder),
           action_variant_schema(
               ActionKind::kSetFanPercent,
               {{"percent", vs::number(), "The percentage asked for."}, duration_property()},
               "Set the part-cooling fan percentage.", builder),
           action_variant_schema(
               ActionKind::kAcknowledgeFailure,
               {{"event_id", schema_ref<EventId>(builder), "The event being acknowledged."},
                {"disposition", schema_ref<DispositionSchema>(builder), "What to do next."}},
               "Acknowledge a failure event, with a disposition.", builder),
       })},
  });
}

// Whether failure is set decides the form: unset gives the bare string "succeeded", set gives
// {"failed":{"reason":"..."}} with its text.
codec::Node ExecutionOutcome::to_json() const {
  if (!failure) return codec::Node("succeeded");
  return codec::Node::object().add("failed", codec::Node::object().add("reason", *failure));
}

codec::Read<ExecutionOutcome> ExecutionOutcome::read(codec::Source& source) {
  std::string reason;
  // Called for the failed form alone, as the succeeded one has no body, so the value can only be
  // the reason.
  auto chosen = source.choice(kOutcomeShape, [&](std::size_t, std::size_t, codec::Source& value) {
    return codec::assign(reason, value.string());
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (*chosen == kSucceeded) return succeeded();
  return failed(std::move(reason));
}

// The actor appears here and again inside the action, which writes its own. They are two separate
// members, each written as held.
codec::Node ActionRequest::to_json() const {
  return codec::Node::object()
      .add("action", action.to_json())
      .add("actor", actor.to_json())
      .add("requested_at", requested_at.to_json());
}

codec::Node ActionRecord::to_json() const {
  codec::Node node = codec::Node::object()
                         .add("id", id.to_json())
                         .add("print_id", print_id.to_json())
                         .add("request", request.to_json())
                         .add("decision", decision.to_json());
  // The execution time and the outcome are tested apart, and each is left out while unset, so a
  // record of an action not carried out has neither member.
  if (executed_at) node.add("executed_at", executed_at->to_json());
  if (outcome) node.add("outcome", outcome->to_json());
  return node;
}

namespace vocabulary_schema {

codec::Value text() { return codec::Value::object({{"type", "string"}}); }

codec::Value number() { return codec::Value::object({{"type", "number"}, {"format", "double"}}); }

codec::Value integer() { return codec::Value::object({{"type", "integer"}, {"format", "int64"}}); }

codec::Value boolean() { return codec::Value::object({{"type", "boolean"}}); }

// Turns "type":"integer" into "type":["integer","null"]. The schema must already have a "type"
// holding a single name; applied twice, it would nest one array inside another.
codec::Value nullable(codec::Value schema) {
  codec::Value& type = schema.as_object().at("type");
  // The new array copies the old type before the assignment replaces it through the same
  // reference.
  type = codec::Value::array({type, "null"});
  return schema;
}

// Builds the closed object schema of one kind. For a feedrate change the properties are factor,
// duration_s, reason, actor and the tag, while duration_s, marked as not required, stays out of
// the required list.
codec::Value request_variant(std::string_view tag_member, ActionKind kind,
                             std::vector<Property> fields, std::string_view description,
                             codec::SchemaBuilder& builder) {
  fields.push_back({"reason", text(), "Why the actor is asking for this."});
  fields.push_back({"actor", schema_ref<Actor>(builder), "Who is asking."});
  codec::Value::Object members;
  // Begins with the tag, which is required whatever the fields are, since nothing else tells one
  // kind from another.
  codec::Value::Array required{codec::Value(tag_member)};
  for (auto& p : fields) {
    // Only the schema is moved out of p, so its name and its required flag can still be read
    // below.
    members.insert_or_assign(std::string(p.name), described(std::move(p.schema), p.description));
    if (p.required) required.emplace_back(p.name);
  }
  // Added after the loop, so that if a field had the tag's name the constant for this kind would
  // replace it.
  members.insert_or_assign(std::string(tag_member),
                           codec::Value::object({{"type", "string"}, {"const", name(kind)}}));
  return codec::Value::object({
      {"type", "object"},
      {"additionalProperties", false},
      {"properties", codec::Value(std::move(members))},
      {"required", codec::Value(std::move(required))},
      {"description", description},
  });
}

}  // namespace vocabulary_schema

}  // namespace halvora
