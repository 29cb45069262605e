// Bounded interventions: an accepted adjustment with a duration, remembered
// so that the value it replaced is set back when it falls due, and how that
// ended. The supervisor opens and settles them; the store keeps them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/records/ids.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// In force, or how it ended; every outcome but `StillActive` is final.
class InterventionOutcome {
 public:
  struct StillActive {
    friend bool operator==(const StillActive&, const StillActive&) = default;
  };
  // The value it replaced was set back.
  struct Restored {
    friend bool operator==(const Restored&, const Restored&) = default;
  };
  // Nothing to set back: no prior value was known, or it was no longer in force.
  struct RestoreUnavailable {
    friend bool operator==(const RestoreUnavailable&, const RestoreUnavailable&) = default;
  };
  // The restoring action was not carried out: the policy's refusal as a
  // sentence, or the printer's error.
  struct RestoreFailed {
    std::string reason;
    friend bool operator==(const RestoreFailed&, const RestoreFailed&) = default;
  };
  // A later intervention took its place before it fell due.
  struct Superseded {
    InterventionId by;
    friend bool operator==(const Superseded&, const Superseded&) = default;
  };

  using Variant =
      std::variant<StillActive, Restored, RestoreUnavailable, RestoreFailed, Superseded>;

  InterventionOutcome() = default;  // still active
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  InterventionOutcome(V&& outcome)  // NOLINT: implicit by design
      : outcome_(std::forward<V>(outcome)) {}

  const Variant& variant() const { return outcome_; }

  // Tagged outside: "restored", or {"superseded":{"by":…}}.
  codec::Node to_json() const;
  static codec::Read<InterventionOutcome> read(codec::Source& source);
  // The store's text of an outcome: the outcome alone, whitespace around it.
  static codec::Read<InterventionOutcome> from_text(std::string_view text);

  friend bool operator==(const InterventionOutcome&, const InterventionOutcome&) = default;

 private:
  Variant outcome_;
};

// Written only: the store rebuilds it from its columns.
struct Intervention {
  InterventionId id;
  PrintId print_id;
  ActionId action_id;  // the accepted action that opened it
  Adjustable adjustable;
  // The value to restore: what the printer reported before the change.
  std::optional<double> prior_value{};
  double applied_value = 0;
  Timestamp applied_at;
  Timestamp expires_at;                    // applied_at plus the action's duration
  std::optional<Timestamp> restored_at{};  // set only when settled as restored
  InterventionOutcome outcome;

  codec::Node to_json() const;

  friend bool operator==(const Intervention&, const Intervention&) = default;
};

}  // namespace halvora
