/*
 * Writes spool records to JSON and reads back the parts that are stored: the reasons and marks
 * that make a spool unverified, its trust, and which tool it is loaded on. Constant tables
 * describe each shape, and the readers hand them to the source, which calls back with the index of
 * each member it meets. The order of the tables is therefore part of the logic: kinds, names and
 * variants must line up. Trust is held as its list of marks, and an empty list means verified.
 */
#include "halvora-core/records/spool.h"

#include <utility>

namespace halvora {
namespace {

// One row per reason kind: the spelling used in JSON and the one used for display. The
// enumerator's value picks the row without a bounds check, so a new kind needs its row at the
// matching place.
struct KindName {
  std::string_view json;
  std::string_view display;
};

// Indexed by `UnverifiedReasonKind`.
constexpr KindName kKindNames[] = {
    {"uncharged_print", "UnchargedPrint"},
    {"unaccounted_print", "UnaccountedPrint"},
    {"filament_change_unconfirmed", "FilamentChangeUnconfirmed"},
    {"filament_change_unconfirmed_position", "FilamentChangeUnconfirmedPosition"},
    {"tally_reset", "TallyReset"},
};

// Shared by the three reasons that name only a print; each still has its own shape, so that a
// refusal names the right variant.
constexpr codec::Field kPrintIdFields[] = {{"print_id"}};
constexpr codec::Field kUnaccountedFields[] = {{"file_name"}, {"printed_at"}};
constexpr codec::Field kTallyResetFields[] = {{"file_name"}, {"origin"}};

constexpr codec::RecordShape kUnchargedShape{"struct variant UnverifiedReason::UnchargedPrint",
                                             kPrintIdFields};
constexpr codec::RecordShape kUnaccountedShape{"struct variant UnverifiedReason::UnaccountedPrint",
                                               kUnaccountedFields};
constexpr codec::RecordShape kChangeShape{
    "struct variant UnverifiedReason::FilamentChangeUnconfirmed", kPrintIdFields};
constexpr codec::RecordShape kChangePositionShape{
    "struct variant UnverifiedReason::FilamentChangeUnconfirmedPosition", kPrintIdFields};
constexpr codec::RecordShape kTallyResetShape{"struct variant UnverifiedReason::TallyReset",
                                              kTallyResetFields};

// Must keep the order of `UnverifiedReasonKind`, because `UnverifiedReason::read` casts the index
// of the matched variant straight to that enum.
constexpr codec::Variant kReasonVariants[] = {
    {kKindNames[0].json, codec::VariantForm::kStruct, &kUnchargedShape},
    {kKindNames[1].json, codec::VariantForm::kStruct, &kUnaccountedShape},
    {kKindNames[2].json, codec::VariantForm::kStruct, &kChangeShape},
    {kKindNames[3].json, codec::VariantForm::kStruct, &kChangePositionShape},
    {kKindNames[4].json, codec::VariantForm::kStruct, &kTallyResetShape},
};
// The tag sits among the variant's own members, so a reason reads
// `{"reason":"uncharged_print","print_id":...}`. Within a mark this gives a `reason` object with a
// `reason` member of its own.
constexpr codec::TaggedShape kReasonShape{"reason", "internally tagged enum UnverifiedReason",
                                          kReasonVariants, /*held_members_positioned=*/true};

constexpr codec::Field kMarkFields[] = {{"reason"}, {"since"}};
constexpr codec::RecordShape kMarkShape{"struct UnverifiedMark", kMarkFields};

constexpr codec::Field kMarksFields[] = {{"marks"}};
constexpr codec::RecordShape kUnverifiedShape{"struct variant SpoolTrust::Unverified",
                                              kMarksFields};
// The verified variant has no record and so no members; `to_json` takes both state words from
// here, which keeps writing and reading in step.
constexpr codec::Variant kTrustVariants[] = {
    {"verified"},
    {"unverified", codec::VariantForm::kStruct, &kUnverifiedShape},
};
constexpr codec::TaggedShape kTrustShape{"state", "internally tagged enum SpoolTrust",
                                         kTrustVariants, /*held_members_positioned=*/true};

constexpr codec::Field kLoadedFields[] = {{"tool"}, {"spool_id"}};
constexpr codec::RecordShape kLoadedShape{"struct LoadedSpool", kLoadedFields};

// Adds a reason's own members, in declaration order.
struct ReasonMembers {
  // Refers to the caller's node and adds to it in place, so the visitor must not outlive that
  // node.
  codec::Node& node;

  // For its exact type this overload is preferred to the template below. A new reason without a
  // `print_id` needs an overload too, or the template fails to compile for it.
  void operator()(const UnverifiedReason::UnaccountedPrint& r) const {
    node.add("file_name", r.file_name).add("printed_at", r.printed_at.to_json());
  }
  void operator()(const UnverifiedReason::TallyReset& r) const {
    node.add("file_name", r.file_name).add("origin", r.origin);
  }
  // The three reasons that name a print.
  template <class R>
  void operator()(const R& r) const {
    node.add("print_id", r.print_id.to_json());
  }
};

}  // namespace

std::string_view name(UnverifiedReasonKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].json;
}

std::string_view display_name(UnverifiedReasonKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)].display;
}

codec::Node to_json(UnverifiedReasonKind kind) { return codec::Node(name(kind)); }

codec::Node UnverifiedReason::to_json() const {
  // The tag goes in first, and the visitor then adds the variant's members behind it.
  codec::Node node = codec::Node::object().add("reason", name(kind()));
  std::visit(ReasonMembers{node}, detail);
  return node;
}

codec::Read<UnverifiedReason> UnverifiedReason::read(codec::Source& source) {
  // One local for each distinct member across all variants. The variant is known for certain only
  // once `tagged` returns, so the values are gathered here and the reason is built afterwards;
  // locals the variant does not use keep their defaults and are ignored.
  PrintId print_id;
  std::string file_name;
  std::string origin;
  Timestamp printed_at;
  auto index = source.tagged(
      kReasonShape, [&](std::size_t variant, std::size_t field, codec::Source& value) {
        // A member's name gives its type whichever variant holds it.
        const std::string_view member = kReasonVariants[variant].record->fields[field].name;
        if (member == "print_id") return codec::assign(print_id, PrintId::read(value));
        if (member == "printed_at") return codec::assign(printed_at, Timestamp::read(value));
        if (member == "origin") return codec::assign(origin, value.string());
        // What is left is `file_name`, held by both the unaccounted print and the tally reset. A
        // new member needs its own test above, or its value would land here.
        return codec::assign(file_name, value.string());
      });
  if (!index) return std::unexpected(std::move(index.error()));
  switch (static_cast<UnverifiedReasonKind>(*index)) {
    case UnverifiedReasonKind::kUnchargedPrint: return UnverifiedReason{UnchargedPrint{print_id}};
    case UnverifiedReasonKind::kUnaccountedPrint:
      return UnverifiedReason{UnaccountedPrint{std::move(file_name), printed_at}};
    case UnverifiedReasonKind::kFilamentChangeUnconfirmed:
      return UnverifiedReason{FilamentChangeUnconfirmed{print_id}};
    case UnverifiedReasonKind::kFilamentChangeUnconfirmedPosition:
      return UnverifiedReason{FilamentChangeUnconfirmedPosition{print_id}};
    // Leaves the switch for the return below it, so that the function ends in a return whatever
    // the index.
    case UnverifiedReasonKind::kTallyReset: break;
  }
  return UnverifiedReason{TallyReset{std::move(file_name), std::move(origin)}};
}

codec::Node UnverifiedMark::to_json() const {
  return codec::Node::object().add("reason", reason.to_json()).add("since", since.to_json());
}

codec::Read<UnverifiedMark> UnverifiedMark::read(codec::Source& source) {
  UnverifiedMark mark;
  auto done = source.record(kMarkShape, [&](std::size_t field, codec::Source& value) {
    // Field 0 is `reason` and the other is `since`, as listed in `kMarkFields`.
    if (field == 0) return codec::assign(mark.reason, UnverifiedReason::read(value));
    return codec::assign(mark.since, Timestamp::read(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return mark;
}

codec::Node SpoolTrust::to_json() const {
  // A verified spool is written as its state alone, with no `marks` member.
  if (is_verified()) return codec::Node::object().add("state", kTrustVariants[0].name);
  return codec::Node::object()
      .add("state", kTrustVariants[1].name)
      .add("marks", list_to_json(marks_));
}

codec::Read<SpoolTrust> SpoolTrust::read(codec::Source& source) {
  // Stays empty for `{"state":"verified"}`, which has no members to call back for, and an empty
  // list is what makes the result verified.
  std::vector<UnverifiedMark> marks;
  // The callback ignores both indexes, since `marks` is the only member that either variant has.
  auto index = source.tagged(
      kTrustShape, [&](std::size_t, std::size_t, codec::Source& value) -> codec::Status {
        auto read = read_list<UnverifiedMark>(value);
        if (!read) return std::unexpected(std::move(read.error()));
        // Without this refusal `{"state":"unverified","marks":[]}` would come back as verified,
        // turning a stored doubt into trust.
        if (read->empty()) {
          return std::unexpected(value.refusal(
              "an unverified spool carries at least one mark; one with none is verified"));
        }
        marks = std::move(*read);
        return {};
      });
  if (!index) return std::unexpected(std::move(index.error()));
  // The variant's index is not needed: the marks alone tell the two states apart, because an
  // unverified one with none was refused above.
  return SpoolTrust(std::move(marks));
}

codec::Read<SpoolTrust> SpoolTrust::from_text(std::string_view text) {
  return codec::from_text(text, &SpoolTrust::read);
}

// Members are written in a fixed order and the four optional ones are left out when absent, so a
// spool that is on no tool has no `loaded_on_tool` rather than a null.
codec::Node SpoolRecord::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("id", id.to_json()).add("name", name).add("material", material);
  if (color) node.add("color", *color);
  node.add("diameter_mm", diameter_mm)
      .add("density_g_cm3", density_g_cm3)
      .add("initial_g", initial_g)
      .add("remaining_g", remaining_g);
  if (tare_g) node.add("tare_g", *tare_g);
  if (loaded_on_tool) node.add("loaded_on_tool", *loaded_on_tool);
  // Trust is nested as its own object, with its marks inside it when there are any.
  node.add("trust", trust.to_json())
      .add("registered_at", registered_at.to_json())
      .add("updated_at", updated_at.to_json());
  if (retired_at) node.add("retired_at", retired_at->to_json());
  return node;
}

codec::Node LoadedSpool::to_json() const {
  return codec::Node::object().add("tool", tool).add("spool_id", spool_id.to_json());
}

codec::Read<LoadedSpool> LoadedSpool::read(codec::Source& source) {
  LoadedSpool loaded;
  auto done = source.record(kLoadedShape, [&](std::size_t field, codec::Source& value) {
    // Field 0 is `tool` and the other is `spool_id`, following `kLoadedFields`; reordering that
    // table means changing this test.
    if (field == 0) return codec::assign(loaded.tool, value.i64());
    return codec::assign(loaded.spool_id, SpoolId::read(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return loaded;
}

// The reason is written as its full tagged object, not just its name, so the entry still tells
// which print or file the cleared mark was about.
codec::Node ClearedMark::to_json() const {
  return codec::Node::object().add("spool_id", spool_id.to_json()).add("reason", reason.to_json());
}

}  // namespace halvora
