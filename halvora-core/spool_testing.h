// Spools put straight into a store for the filament tests, as the ledger
// would hold them after the operator's commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-core/store.h"
#include "halvora-core/stored_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora::test_support {

struct SpoolFacts {
  std::string name = "black pla";
  std::optional<std::int64_t> tool = 0;
  double remaining_g = 1000;
  std::optional<double> tare_g{};
  std::vector<UnverifiedReason> marks{};
  double diameter_mm = 1.75;
  double density_g_cm3 = 1.24;
};

// A spool record as the store would give it back, for the pure rules.
inline SpoolRecord spool_record(std::optional<std::int64_t> tool, double remaining_g = 1000,
                                std::vector<UnverifiedMark> marks = {},
                                std::string name = "black pla") {
  const Timestamp registered = *Timestamp::from_str("2026-03-01T09:00:00Z");
  return SpoolRecord{.id = SpoolId::mint(),
                     .name = std::move(name),
                     .material = "PLA",
                     .color = std::nullopt,
                     .diameter_mm = 1.75,
                     .density_g_cm3 = 1.24,
                     .initial_g = 1000,
                     .remaining_g = remaining_g,
                     .tare_g = std::nullopt,
                     .loaded_on_tool = tool,
                     .trust = SpoolTrust(std::move(marks)),
                     .registered_at = registered,
                     .updated_at = registered,
                     .retired_at = std::nullopt};
}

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
inline SpoolRecord put_spool(FilamentStore& store, const SpoolFacts& facts, Timestamp at) {
  const Actor system = Actor::System{};
  NewSpool fresh{.name = facts.name,
                 .material = "PLA",
                 .diameter_mm = facts.diameter_mm,
                 .density_g_cm3 = facts.density_g_cm3,
                 .initial_g = 1000,
                 .remaining_g = facts.remaining_g,
                 .tare_g = facts.tare_g,
                 .trust = SpoolTrust::verified(),
                 .registered_at = at};
  SpoolRecord spool = must(store.register_spool(fresh, system, "test spool", "system")).spool;
  std::vector<SpoolMutation> changes;
  if (facts.tool) {
    auto event = EventDraft::of("system",
                                SpoolLoadedPayload{.spool_id = spool.id,
                                                   .tool = *facts.tool,
                                                   .actor = system,
                                                   .reason = "test spool"},
                                at, std::nullopt);
    changes.push_back({*event, SpoolChange{SpoolChange::Load{*facts.tool}}, spool.id, at});
  }
  for (const auto& reason : facts.marks) {
    auto event =
        EventDraft::of("system", SpoolUnverifiedPayload{spool.id, reason}, at, std::nullopt);
    changes.push_back({*event, SpoolChange{SpoolChange::Mark{reason}}, spool.id, at});
  }
  if (changes.empty()) return spool;
  return must(store.apply_spool_changes(std::move(changes), {}, {}, {})).spools.at(0);
}

// A supervisor over the real store, a fake printer and a manual clock, and a
// print the printer runs: "part.gcode", 1000 bytes, 1000 mm on each of tools
// 0 and 1, so a position of N bytes has fed N mm on each.
class FilamentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor =
        Supervisor::create(road_config(everyone_everything(ActionKind::kRetireSpool)), printer,
                           store.stores(), vision, std::make_shared<FakeSupervisor>(), clock);
    ASSERT_TRUE(eventually([&] { return store.due_reads() > 0; }));
    printer->add_file(FileFacts{.name = *FileName::make("part.gcode"),
                                .origin = "local",
                                .size_bytes = 1000,
                                .filament = std::vector<ToolFilament>{{0, 1000}, {1, 1000}}});
  }

  void TearDown() override { let_go(supervisor); }

  SpoolRecord put(SpoolFacts facts) { return put_spool(*store.operator->(), facts, clock->now()); }
  SpoolRecord stored(const SpoolId& id) { return store->spool(id).value().value(); }

  // Opens the print, records its start, and has the printer run it at `bytes`.
  PrintId run_print(std::int64_t bytes) {
    const PrintId print = must(store->open_print(std::nullopt, "part.gcode")).id;
    auto started = EventDraft::of("system", PrintStartedPayload{.file_name = "part.gcode"},
                                  clock->now(), print);
    must(store->append_event(*started));
    at_position(bytes);
    return print;
  }
  void at_position(std::int64_t bytes) {
    printer->set_job(JobSnapshot{.file_name = "part.gcode",
                                 .size_bytes = 1000,
                                 .state = PrinterState::printing(),
                                 .file_position_bytes = bytes});
  }

  // Grams of `mm` of the test spools' filament.
  static double grams(double mm) { return 3.141592653589793 * 0.875 * 0.875 * mm / 1000 * 1.24; }

  std::vector<std::string> kinds(const std::vector<EventRecord>& events) const {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.body.kind.name());
    return names;
  }

  // The command's outcome; a failure ends the test.
  SpoolCommandOutcome run(const SpoolCommand& command) {
    auto outcome = supervisor->request_spool_command(command);
    if (!outcome) throw std::runtime_error(outcome.error().message());
    return std::move(*outcome);
  }
  // The member of a JSON object; a missing one ends the test.
  static const codec::Value& member(const codec::Value& value, std::string_view name) {
    const codec::Value* found = value.find(name);
    if (!found) throw std::runtime_error("no member " + std::string(name));
    return *found;
  }

  StoredBundle store;
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(*Timestamp::from_str("2026-03-01T10:00:00Z"));
  std::shared_ptr<Supervisor> supervisor;
};

}  // namespace halvora::test_support
