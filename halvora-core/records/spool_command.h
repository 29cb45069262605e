// The spool ledger's vocabulary: the five commands by which a spool is
// registered, loaded, unloaded, corrected and retired. The reader checks
// shapes and kinds only; the ledger's rules (stated in the published schema)
// are the supervisor's to apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"
#include "halvora-core/records/action.h"
#include "halvora-core/records/ids.h"

namespace halvora {

class SpoolCommand {
 public:
  static constexpr std::string_view kSchemaName = "SpoolCommand";

  struct RegisterSpool {
    std::string name;
    std::string material;
    std::optional<std::string> color;
    std::optional<double> diameter_mm;
    std::optional<double> density_g_cm3;
    double initial_g = 0;
    std::optional<double> remaining_g;
    std::optional<double> tare_g;
    std::string reason;
    Actor actor;
    friend bool operator==(const RegisterSpool&, const RegisterSpool&) = default;
  };
  struct LoadSpool {
    SpoolId spool_id;
    std::int64_t tool = 0;  // in the printer's own numbering
    std::string reason;
    Actor actor;
    friend bool operator==(const LoadSpool&, const LoadSpool&) = default;
  };
  struct UnloadSpool {
    SpoolId spool_id;
    std::string reason;
    Actor actor;
    friend bool operator==(const UnloadSpool&, const UnloadSpool&) = default;
  };
  // Exactly one of the two figures is the ledger's rule, not the reader's.
  struct AdjustSpool {
    SpoolId spool_id;
    std::optional<double> remaining_g;
    std::optional<double> gross_g;
    std::string reason;
    Actor actor;
    friend bool operator==(const AdjustSpool&, const AdjustSpool&) = default;
  };
  struct RetireSpool {
    SpoolId spool_id;
    std::string reason;
    Actor actor;
    friend bool operator==(const RetireSpool&, const RetireSpool&) = default;
  };

  // In the order of the last five action kinds.
  using Variant = std::variant<RegisterSpool, LoadSpool, UnloadSpool, AdjustSpool, RetireSpool>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SpoolCommand(V&& command) : command_(std::forward<V>(command)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return command_; }
  ActionKind kind() const;
  // The spool named; none for a registration, which names none yet.
  std::optional<SpoolId> spool_id() const;
  const std::string& reason() const;
  const Actor& actor() const;

  // `command` first, then the members in declaration order; absent ones left out.
  codec::Node to_json() const;
  // An object tagged by `command` anywhere in it, or an array with the tag first.
  static codec::Read<SpoolCommand> read(codec::Source& source);
  static codec::Value schema(codec::SchemaBuilder& builder);

  friend bool operator==(const SpoolCommand&, const SpoolCommand&) = default;

 private:
  Variant command_;
};

}  // namespace halvora
