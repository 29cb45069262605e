/*
 * Reads and writes the five spool commands as JSON and builds their published schema. On reading,
 * the source matches the tag and members against constant tables and hands each member, by index,
 * to a callback that fills one draft, from which the chosen command is then built. Writing goes
 * from the held command to a node that keeps its members in the order added. Tables, variant and
 * action kinds are tied together by position, so their orders must agree. Figures are carried as
 * given, with no range or consistency check.
 */
#include "halvora-core/records/spool_command.h"

#include <array>
#include <iterator>

#include "halvora-types/contract.h"

namespace halvora {
namespace {

// Offset between a command's variant index and its action kind. It holds while the five spool
// kinds stand together in the enum in the order of the variant: a load has index 1, so its kind
// must be kFirstKind + 1.
constexpr std::size_t kFirstKind = static_cast<std::size_t>(ActionKind::kRegisterSpool);

using codec::Presence;

// Optional members may end an array early, so a short array is refused at
// the first required member it lacks.
constexpr codec::Field kRegisterFields[] = {{"name"},
                                            {"material"},
                                            {"color", Presence::kDefaulted},
                                            {"diameter_mm", Presence::kDefaulted},
                                            {"density_g_cm3", Presence::kDefaulted},
                                            {"initial_g"},
                                            {"remaining_g", Presence::kDefaulted},
                                            {"tare_g", Presence::kDefaulted},
                                            {"reason"},
                                            {"actor"}};
// The order of a table is also the order of the array form after the tag, so moving an entry
// changes which arrays are accepted.
constexpr codec::Field kLoadFields[] = {{"spool_id"}, {"tool"}, {"reason"}, {"actor"}};
// Shared by unload and retire: a member added here for one is demanded of the other too.
constexpr codec::Field kSpoolFields[] = {{"spool_id"}, {"reason"}, {"actor"}};
// With both figures optional, a correction naming both or neither still reads. In the array form
// the reason stays at its fixed place, so an unused figure before it is written as null.
constexpr codec::Field kAdjustFields[] = {{"spool_id"},
                                          {"remaining_g", Presence::kDefaulted},
                                          {"gross_g", Presence::kDefaulted},
                                          {"reason"},
                                          {"actor"}};

// In the order of the variant, since the index the source reports is used both to look up a shape
// here and to work out the action kind. The texts appear in refusals of arrays of the wrong
// length.
constexpr codec::RecordShape kCommandShapes[] = {
    {"struct variant SpoolCommand::RegisterSpool", kRegisterFields},
    {"struct variant SpoolCommand::LoadSpool", kLoadFields},
    {"struct variant SpoolCommand::UnloadSpool", kSpoolFields},
    {"struct variant SpoolCommand::AdjustSpool", kAdjustFields},
    {"struct variant SpoolCommand::RetireSpool", kSpoolFields},
};
// Catches a missing or surplus shape, but not two shapes in the wrong order.
static_assert(std::variant_size_v<SpoolCommand::Variant> == std::size(kCommandShapes));

// Takes the tag spellings from the action kinds' own name table, so a command is read under the
// same name that table gives its kind.
constexpr std::array<codec::Variant, std::size(kCommandShapes)> command_variants() {
  std::array<codec::Variant, std::size(kCommandShapes)> variants{};
  for (std::size_t i = 0; i < variants.size(); ++i) {
    // Entry 0 takes the name at kFirstKind and the shape of a registration, entry 1 the name after
    // it and the shape of a load. The pointer into kCommandShapes stays valid because that table
    // is static.
    variants[i] = {kActionKindNames[kFirstKind + i].json, codec::VariantForm::kStruct,
                   &kCommandShapes[i]};
  }
  return variants;
}
constexpr auto kCommandVariants = command_variants();
constexpr codec::TaggedShape kCommandShape{"command", "internally tagged enum SpoolCommand",
                                           kCommandVariants};

// Every member any command may carry, filled as the source meets them.
struct CommandDraft {
  std::string name;
  std::string material;
  std::optional<std::string> color;
  // Kept optional so that an absent figure stays distinct from a given zero all the way into the
  // command.
  std::optional<double> diameter_mm;
  std::optional<double> density_g_cm3;
  // The zero is a placeholder: a registration must name this figure, and the other commands do not
  // take it from the draft.
  double initial_g = 0;
  std::optional<double> remaining_g;
  std::optional<double> tare_g;
  std::optional<double> gross_g;
  SpoolId spool_id;
  std::int64_t tool = 0;
  std::string reason;
  Actor actor = Actor::System{};  // the reader refuses a command without one
};

// A null leaves the slot empty, just as an absent member does, so the two cannot be told apart
// after reading.
codec::Status optional_figure(std::optional<double>& slot, codec::Source& value) {
  return codec::optional(slot, value, [](codec::Source& s) { return s.f64(); });
}

// Serves all five commands, because a member of a given name has the same type in each that has
// it. The name comes from the field tables, not from the input, so an unknown member never gets
// here. The last return takes whatever is left as the actor: a new member needs its own test above
// it, or its value would be read as an actor.
codec::Status read_command_member(std::string_view name, codec::Source& value, CommandDraft& d) {
  if (name == "name") return codec::assign(d.name, value.string());
  if (name == "material") return codec::assign(d.material, value.string());
  if (name == "color") {
    return codec::optional(d.color, value, [](codec::Source& s) { return s.string(); });
  }
  if (name == "diameter_mm") return optional_figure(d.diameter_mm, value);
  if (name == "density_g_cm3") return optional_figure(d.density_g_cm3, value);
  if (name == "initial_g") return codec::assign(d.initial_g, value.f64());
  if (name == "remaining_g") return optional_figure(d.remaining_g, value);
  if (name == "tare_g") return optional_figure(d.tare_g, value);
  if (name == "gross_g") return optional_figure(d.gross_g, value);
  if (name == "spool_id") return codec::assign(d.spool_id, SpoolId::read(value));
  // Whole numbers only: -1 is accepted, while 1.0 is refused for its type.
  if (name == "tool") return codec::assign(d.tool, value.i64());
  if (name == "reason") return codec::assign(d.reason, value.string());
  return codec::assign(d.actor, Actor::read(value));
}

// The reader has refused every command missing a required member.
SpoolCommand build_command(ActionKind kind, CommandDraft d) {
  using C = SpoolCommand;
  Actor actor = std::move(d.actor);
  std::string reason = std::move(d.reason);
  switch (kind) {
    case ActionKind::kRegisterSpool:
      // Filled by position, and several neighbours share a type, so two swapped figures would
      // still compile. The order must follow the declaration of RegisterSpool.
      return C::RegisterSpool{
          std::move(d.name), std::move(d.material), std::move(d.color), d.diameter_mm,
          d.density_g_cm3,   d.initial_g,           d.remaining_g,      d.tare_g,
          std::move(reason), std::move(actor)};
    case ActionKind::kLoadSpool:
      return C::LoadSpool{d.spool_id, d.tool, std::move(reason), std::move(actor)};
    case ActionKind::kUnloadSpool:
      return C::UnloadSpool{d.spool_id, std::move(reason), std::move(actor)};
    case ActionKind::kAdjustSpool:
      return C::AdjustSpool{d.spool_id, d.remaining_g, d.gross_g, std::move(reason),
                            std::move(actor)};
    // Stands for retirement. A further kind needs a case of its own, as it would otherwise be
    // built as a retirement.
    default: return C::RetireSpool{d.spool_id, std::move(reason), std::move(actor)};
  }
}

template <class T>
void add_present(codec::Node& node, std::string_view name, const std::optional<T>& value) {
  // An empty value adds no member at all, not a null one, which keeps written commands free of
  // nulls for figures nobody gave.
  if (value) node.add(std::string(name), *value);
}

namespace vs = vocabulary_schema;

codec::Value command_schema(ActionKind kind, std::vector<vs::Property> fields,
                            std::string_view description, codec::SchemaBuilder& builder) {
  return vs::request_variant("command", kind, std::move(fields), description, builder);
}

}  // namespace

ActionKind SpoolCommand::kind() const {
  // The inverse of the sum in read(): an adjustment is index 3, which gives kFirstKind + 3.
  return static_cast<ActionKind>(kFirstKind + command_.index());
}

std::optional<SpoolId> SpoolCommand::spool_id() const {
  return std::visit(
      [](const auto& c) -> std::optional<SpoolId> {
        // Decided at compile time by whether the struct has such a member, so a new command that
        // names a spool is covered without a change here.
        if constexpr (requires { c.spool_id; }) {
          return c.spool_id;
        } else {
          return std::nullopt;
        }
      },
      command_);
}

const std::string& SpoolCommand::reason() const {
  // The spelled-out return type matters: without it the lambda would return a copy, and the
  // reference handed out would dangle. The result refers into this command and lasts no longer
  // than it does.
  return std::visit([](const auto& c) -> const std::string& { return c.reason; }, command_);
}

const Actor& SpoolCommand::actor() const {
  return std::visit([](const auto& c) -> const Actor& { return c.actor; }, command_);
}

// The order of the add calls is the order of the members in the node, so each case follows the
// declaration of its struct.
codec::Node SpoolCommand::to_json() const {
  codec::Node node = codec::Node::object().add("command", halvora::to_json(kind()));
  switch (kind()) {
    case ActionKind::kRegisterSpool: {
      const auto& c = std::get<RegisterSpool>(command_);
      node.add("name", c.name).add("material", c.material);
      add_present(node, "color", c.color);
      add_present(node, "diameter_mm", c.diameter_mm);
      add_present(node, "density_g_cm3", c.density_g_cm3);
      node.add("initial_g", c.initial_g);
      add_present(node, "remaining_g", c.remaining_g);
      add_present(node, "tare_g", c.tare_g);
      break;
    }
    case ActionKind::kLoadSpool: {
      const auto& c = std::get<LoadSpool>(command_);
      node.add("spool_id", c.spool_id.to_json()).add("tool", c.tool);
      break;
    }
    case ActionKind::kAdjustSpool: {
      const auto& c = std::get<AdjustSpool>(command_);
      node.add("spool_id", c.spool_id.to_json());
      add_present(node, "remaining_g", c.remaining_g);
      add_present(node, "gross_g", c.gross_g);
      break;
    }
    default:  // unload and retire name their spool only
      // Dereferenced unchecked, which holds because both kinds that reach this case carry a spool.
      // A command without one must get its own case above, as a registration does.
      node.add("spool_id", spool_id()->to_json());
      break;
  }
  // Each command ends with these two members, so they are added once, after the switch.
  return node.add("reason", reason()).add("actor", actor().to_json());
}

codec::Read<SpoolCommand> SpoolCommand::read(codec::Source& source) {
  CommandDraft draft;
  // The variant and field numbers index the shape tables, and the name found there picks the
  // draft's slot. Object and array forms both come through this callback, so neither needs code of
  // its own.
  auto chosen = source.tagged(
      kCommandShape, [&](std::size_t variant, std::size_t field, codec::Source& value) {
        return read_command_member(kCommandShapes[variant].fields[field].name, value, draft);
      });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Reached only once the source has accepted the whole command, so the required slots of the
  // draft are filled by now.
  return build_command(static_cast<ActionKind>(kFirstKind + *chosen), std::move(draft));
}

codec::Value SpoolCommand::schema(codec::SchemaBuilder& builder) {
  const auto spool = [&](std::string_view description) {
    return vs::Property{"spool_id", schema_ref<SpoolId>(builder), description};
  };
  // The closing false goes with the members that the field tables mark as defaulted. The two lists
  // are kept by hand and must change together.
  const auto optional_figure = [](std::string_view name, std::string_view description) {
    return vs::Property{name, vs::nullable(vs::number()), description, false};
  };
  // The commands stand in variant order. The descriptions, with their line breaks, are part of the
  // published text, so rewording one changes the document that the schema test compares.
  return codec::Value::object({
      {"description", "The whole vocabulary of the spool ledger, and there is no other."},
      {"oneOf",
       codec::Value::array({
           command_schema(
               ActionKind::kRegisterSpool,
               {{"name", vs::text(), "The operator's own label for it."},
                {"material", vs::text(), "The material, such as `PLA`."},
                {"color", vs::nullable(vs::text()), "The filament's colour.", false},
                optional_figure("diameter_mm",
                                "The filament's diameter, in millimetres; 1.75 when absent."),
                optional_figure("density_g_cm3",
                                "The material's density, in grams per cubic centimetre; the "
                                "known\ndensity of the material when absent, and a material with "
                                "none known\nis refused."),
                {"initial_g", vs::number(), "The net filament on the spool when full, in grams."},
                optional_figure("remaining_g",
                                "The filament on it now, in grams; the full figure when absent."),
                optional_figure("tare_g", "The empty spool's own weight, in grams.")},
               "Register a spool.", builder),
           command_schema(
               ActionKind::kLoadSpool,
               {spool("The spool to load."),
                {"tool", vs::integer(), "The tool, in the printer's own numbering."}},
               "Load a spool onto a tool.\n\nOnto an occupied tool it is a swap, and the spool "
               "there is unloaded in\nthe same write. Naming the spool already on the tool "
               "confirms it was\nnever swapped, which is accepted only while that tool holds a "
               "pending\ncharge or that spool holds a filament-change mark.",
               builder),
           command_schema(ActionKind::kUnloadSpool, {spool("The spool to unload.")},
                          "Unload a spool from its tool.", builder),
           command_schema(
               ActionKind::kAdjustSpool,
               {spool("The spool to correct."),
                optional_figure("remaining_g", "The filament left, in grams."),
                optional_figure("gross_g",
                                "A scale reading of the spool, in grams, which needs its tare.")},
               "Correct a spool's remaining figure, from exactly one of the two; a\ncommand "
               "naming both or neither is refused as `spool_refused`.",
               builder),
           command_schema(ActionKind::kRetireSpool, {spool("The spool to retire.")},
                          "Retire a spool, after which it refuses every command.", builder),
       })},
  });
}

}  // namespace halvora
