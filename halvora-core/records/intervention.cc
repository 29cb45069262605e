/*
 * Converts interventions and their outcomes to JSON, and reads outcomes back. One table of variant
 * names serves both directions: writing looks a name up by the index of the held alternative, and
 * reading gets back an index into the same table. The table, the enum and the variant type
 * therefore have to keep the same order.
 */
#include "halvora-core/records/intervention.h"

namespace halvora {
namespace {

using O = InterventionOutcome;

constexpr codec::Field kFailedFields[] = {{"reason"}};
constexpr codec::RecordShape kFailedShape{"struct variant InterventionOutcome::RestoreFailed",
                                          kFailedFields};
constexpr codec::Field kSupersededFields[] = {{"by"}};
constexpr codec::RecordShape kSupersededShape{"struct variant InterventionOutcome::Superseded",
                                              kSupersededFields};

// In the order of `InterventionOutcome::Variant`.
enum OutcomeVariant { kStillActive, kRestored, kRestoreUnavailable, kRestoreFailed, kSuperseded };
constexpr codec::Variant kOutcomeVariants[] = {
    {"still_active"},
    {"restored"},
    {"restore_unavailable"},
    {"restore_failed", codec::VariantForm::kStruct, &kFailedShape},
    {"superseded", codec::VariantForm::kStruct, &kSupersededShape},
};
constexpr codec::ChoiceShape kOutcomeShape{kOutcomeVariants};
// Catches an alternative added without a name, or the reverse. It compares counts only, so two
// swapped entries would still compile and write the wrong name.
static_assert(std::variant_size_v<O::Variant> == std::size(kOutcomeVariants));

}  // namespace

codec::Node InterventionOutcome::to_json() const {
  // Outcomes without data become a plain string such as "restored". Those with data become an
  // object with the name as its one member, such as {"restore_failed":{"reason":"..."}}.
  const std::string name(kOutcomeVariants[outcome_.index()].name);
  if (const auto* failed = std::get_if<RestoreFailed>(&outcome_)) {
    return codec::Node::object().add(name, codec::Node::object().add("reason", failed->reason));
  }
  if (const auto* superseded = std::get_if<Superseded>(&outcome_)) {
    return codec::Node::object().add(name,
                                     codec::Node::object().add("by", superseded->by.to_json()));
  }
  return codec::Node(name);
}

codec::Read<InterventionOutcome> InterventionOutcome::read(codec::Source& source) {
  std::string reason;
  InterventionId by;
  auto chosen =
      source.choice(kOutcomeShape, [&](std::size_t variant, std::size_t, codec::Source& value) {
        // Both variants with data have exactly one field, so the variant alone decides which local
        // is filled and the field index can be ignored.
        if (variant == kRestoreFailed) return codec::assign(reason, value.string());
        return codec::assign(by, InterventionId::read(value));
      });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  switch (*chosen) {
    case kStillActive: return O(StillActive{});
    case kRestored: return O(Restored{});
    case kRestoreUnavailable: return O(RestoreUnavailable{});
    case kRestoreFailed: return O(RestoreFailed{std::move(reason)});
    // Stands for kSuperseded, the one variant left, and so gives the function a result on all
    // paths.
    default: return O(Superseded{by});
  }
}

codec::Read<InterventionOutcome> InterventionOutcome::from_text(std::string_view text) {
  return codec::from_text(text, &InterventionOutcome::read);
}

codec::Node Intervention::to_json() const {
  codec::Node node = codec::Node::object()
                         .add("id", id.to_json())
                         .add("print_id", print_id.to_json())
                         .add("action_id", action_id.to_json())
                         .add("adjustable", adjustable.to_json());
  // A missing prior value or restore time is left out, not written as null, and the other members
  // keep their order.
  if (prior_value) node.add("prior_value", *prior_value);
  node.add("applied_value", applied_value)
      .add("applied_at", applied_at.to_json())
      .add("expires_at", expires_at.to_json());
  if (restored_at) node.add("restored_at", restored_at->to_json());
  return node.add("outcome", outcome.to_json());
}

}  // namespace halvora
