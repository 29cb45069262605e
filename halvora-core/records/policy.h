// The action policy's records: the operator's safety envelope, the standing
// limits every action request is decided against (read once, from the
// `safety` table of the server's TOML configuration, and checked before the
// server starts); the ranges in force for one print; and the decision on a
// request, with why it was refused.
//
// Stored actions carry their decision, so action.h includes this header and
// this one may not include action.h: the two closed names a refusal carries
// are declared here and defined, with their names and readers, there.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/records/ids.h"
#include "halvora-core/records/spool.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-printer-api/state.h"
#include "halvora-types/reported.h"

namespace halvora {

enum class ActorClass;
enum class ActionKind;

// Which kinds each actor class may ask for. A list keeps its kinds as
// written, repeats included; a class without an entry may ask for nothing.
using ActionPermissions = std::map<ActorClass, std::vector<ActionKind>>;

struct SafetyEnvelope {
  // The inclusive range each adjustable may be set within; one not named may
  // not be adjusted at all.
  std::map<Adjustable, Range> allowed;
  ActionPermissions actions;
  // The least number of seconds between two of the agent's counted actions.
  std::int64_t agent_min_interval_s = 0;

  // All three members required; other keys refused.
  static codec::Read<SafetyEnvelope> read(codec::Source& source);

  friend bool operator==(const SafetyEnvelope&, const SafetyEnvelope&) = default;
};

// Why an envelope that reads cannot be used.
struct EnvelopeError {
  std::string detail;

  const std::string& message() const { return detail; }

  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// What the reader leaves open: some adjustable allowed, every range finite
// and admitting a value, an interval of no fewer than zero seconds. The first
// failure, in that order (ranges in the adjustables' order).
std::expected<void, EnvelopeError> check_envelope(const SafetyEnvelope& envelope);

// The ranges in force for one print once its manifest has narrowed the
// envelope. Written only, into the print's context.
struct EffectiveBounds {
  std::map<Adjustable, Range> allowed;

  // {"allowed":{…}}, the adjustables in their own order.
  codec::Node to_json() const;

  friend bool operator==(const EffectiveBounds&, const EffectiveBounds&) = default;
};

// Why a printer action or a spool command was refused, with the figures
// behind the refusal. Which test comes first is the supervisor's business.
class RejectionReason {
 public:
  // The value asked for is not finite, or lies outside the range in force.
  struct OutOfBounds {
    Adjustable adjustable;
    // A figure that is not finite is stored as null and reads back as NaN.
    double requested = 0;
    Range allowed;
    friend bool operator==(const OutOfBounds&, const OutOfBounds&) = default;
  };
  struct ActorMayNotRequest {
    ActorClass actor_class;
    ActionKind action;
    // "System may not request SetFanPercent"
    std::string detail() const;
    friend bool operator==(const ActorMayNotRequest&, const ActorMayNotRequest&) = default;
  };
  struct NoActivePrint {
    friend bool operator==(const NoActivePrint&, const NoActivePrint&) = default;
  };
  // Not valid from the state the printer reported.
  struct InvalidFromState {
    PrinterState state;
    friend bool operator==(const InvalidFromState&, const InvalidFromState&) = default;
  };
  // The agent asked again too soon; both in seconds.
  struct MinIntervalNotElapsed {
    std::int64_t interval_s = 0;
    std::int64_t since_last_s = 0;
    friend bool operator==(const MinIntervalNotElapsed&, const MinIntervalNotElapsed&) = default;
  };
  // No range is in force for it: the printer has no such value to change.
  struct UnsupportedAdjustable {
    Adjustable adjustable;
    friend bool operator==(const UnsupportedAdjustable&, const UnsupportedAdjustable&) = default;
  };
  // The spool on `tool` holds less than the file needs there plus the buffer.
  struct InsufficientFilament {
    std::int64_t tool = 0;
    SpoolId spool_id;
    std::string spool_name;
    double required_g = 0;
    double buffer_g = 0;
    double remaining_g = 0;
    // Why the spool's figures are not trusted, when they are not.
    std::optional<UnverifiedReason> unverified{};
    friend bool operator==(const InsufficientFilament&, const InsufficientFilament&) = default;
  };
  struct UnverifiedSpool {
    std::int64_t tool = 0;
    SpoolId spool_id;
    std::string spool_name;
    UnverifiedReason reason;
    friend bool operator==(const UnverifiedSpool&, const UnverifiedSpool&) = default;
  };
  // A start waited `waited_s` seconds for the file's analysis and got none.
  struct AnalysisUnavailable {
    std::string file_name;  // as the printer names it; not held to file-name rules
    std::uint64_t waited_s = 0;
    friend bool operator==(const AnalysisUnavailable&, const AnalysisUnavailable&) = default;
  };
  // The filament ledger's rules refused a spool command; `detail` is its sentence.
  struct SpoolRefused {
    std::string detail;
    friend bool operator==(const SpoolRefused&, const SpoolRefused&) = default;
  };
  // A change with a duration of a value the printer does not report: what
  // it replaced is unknown, so it could not be set back when due.
  struct CurrentValueUnreported {
    Adjustable adjustable;
    friend bool operator==(const CurrentValueUnreported&, const CurrentValueUnreported&) = default;
  };

  using Variant = std::variant<OutOfBounds, ActorMayNotRequest, NoActivePrint, InvalidFromState,
                               MinIntervalNotElapsed, UnsupportedAdjustable, InsufficientFilament,
                               UnverifiedSpool, AnalysisUnavailable, SpoolRefused,
                               CurrentValueUnreported>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RejectionReason(V&& reason) : reason_(std::forward<V>(reason)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return reason_; }

  // Tagged outside: "no_active_print", or {"out_of_bounds":{…}} with the
  // members in declaration order; an absent `unverified` is left out.
  codec::Node to_json() const;
  static codec::Read<RejectionReason> read(codec::Source& source);

  friend bool operator==(const RejectionReason&, const RejectionReason&) = default;

 private:
  Variant reason_;
};

// Accepted, or rejected with its reason.
struct PolicyDecision {
  std::optional<RejectionReason> rejection{};

  static PolicyDecision accepted() { return {}; }
  static PolicyDecision rejected(RejectionReason reason) { return {std::move(reason)}; }

  bool is_accepted() const { return !rejection; }

  // "accepted", or {"rejected":<reason>}. The store keeps its compact text.
  codec::Node to_json() const;
  static codec::Read<PolicyDecision> read(codec::Source& source);
  // The store's text of a decision: the decision alone, whitespace around it.
  static codec::Read<PolicyDecision> from_text(std::string_view text);

  friend bool operator==(const PolicyDecision&, const PolicyDecision&) = default;
};

}  // namespace halvora
