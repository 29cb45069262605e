// Spools put straight into a store for the filament tests, as the ledger
// would hold them after the operator's commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "halvora-core/kinds.h"
#include "halvora-core/store.h"

namespace halvora::test_support {

struct SpoolSpec {
  std::string name = "black pla";
  std::optional<std::int64_t> tool = 0;
  double remaining_g = 1000;
  std::optional<double> tare_g{};
  std::vector<UnverifiedReason> marks{};
  double diameter_mm = 1.75;
  double density_g_cm3 = 1.24;
};

template <class T>
T must(StoreResult<T> result) {
  if (!result) {
    std::fprintf(stderr, "the store refused the test's spool: %s\n", result.error().message().c_str());
    std::abort();
  }
  return std::move(*result);
}

// Registers the spool, loads it on its tool and marks it, each change with
// its event of the system at `at`.
inline SpoolRecord put_spool(FilamentStore& store, const SpoolSpec& spec, Timestamp at) {
  const Actor system = Actor::System{};
  NewSpool fresh{.name = spec.name,
                 .material = "PLA",
                 .diameter_mm = spec.diameter_mm,
                 .density_g_cm3 = spec.density_g_cm3,
                 .initial_g = 1000,
                 .remaining_g = spec.remaining_g,
                 .tare_g = spec.tare_g,
                 .trust = SpoolTrust::verified(),
                 .registered_at = at};
  SpoolRecord spool = must(store.register_spool(fresh, system, "test spool", "system")).spool;
  std::vector<SpoolMutation> changes;
  if (spec.tool) {
    auto event = EventDraft::of("system",
                                SpoolLoadedPayload{.spool_id = spool.id,
                                                   .tool = *spec.tool,
                                                   .actor = system,
                                                   .reason = "test spool"},
                                at, std::nullopt);
    changes.push_back({*event, SpoolChange{SpoolChange::Load{*spec.tool}}, spool.id, at});
  }
  for (const auto& reason : spec.marks) {
    auto event =
        EventDraft::of("system", SpoolUnverifiedPayload{spool.id, reason}, at, std::nullopt);
    changes.push_back({*event, SpoolChange{SpoolChange::Mark{reason}}, spool.id, at});
  }
  if (changes.empty()) return spool;
  return must(store.apply_spool_changes(std::move(changes), {}, {}, {})).spools.at(0);
}

}  // namespace halvora::test_support
