// Helpers shared by the supervisor's tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvora-core/config.h"
#include "halvora-core/records/action.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/snapshot.h"

namespace halvora::test_support {

// Waits until `done` holds; the deadline only bounds a failure.
template <class Done>
bool eventually(Done done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The threads of this process that bear `name` (as pthread_setname_np gave it).
inline std::size_t threads_named(std::string_view name) {
  std::size_t found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++found;
  }
  return found;
}

// Ends the supervisor's expiry thread, which may be amid a pass on the
// store, and drops the supervisor: the thread must be over, its own state
// freed, before the store and the process go.
inline void let_go(std::shared_ptr<Supervisor>& supervisor) {
  if (!supervisor) return;
  supervisor->stop_expiry();
  supervisor.reset();
}

// Every class may ask for every action up to `last`: the printer's actions,
// and with `kRetireSpool` the spool commands too.
inline ActionPermissions everyone_everything(ActionKind last = ActionKind::kAcknowledgeFailure) {
  std::vector<ActionKind> all;
  for (int k = 0; k <= static_cast<int>(last); ++k) {
    all.push_back(static_cast<ActionKind>(k));
  }
  return {{ActorClass::kAgent, all}, {ActorClass::kOperator, all}, {ActorClass::kSystem, all}};
}

// The action road's configuration: every adjustable bounded, the agent's
// minimum interval 5 seconds, and expiry passes left to the tests.
inline CoreConfig road_config(ActionPermissions permissions = everyone_everything()) {
  CoreConfig config("halvora context --print-id {print_id}",
                    {{Adjustable::feedrate(), {0.5, 1.5}},
                     {Adjustable::flowrate(), {0.5, 1.5}},
                     {Adjustable::tool_target(0), {0, 260}},
                     {Adjustable::tool_target(1), {0, 260}},
                     {Adjustable::bed_target(), {0, 110}},
                     {Adjustable::fan(), {0, 100}}},
                    std::move(permissions), 5);
  config.expiry_interval = std::chrono::hours(1);
  return config;
}

// A printing printer with two tools, a bed and a fan.
inline PrinterSnapshot printing_snapshot() {
  return PrinterSnapshot{.connection = PrinterState::printing(),
                         .tools = {HeaterSnapshot{.target_c = Reported{210}},
                                   HeaterSnapshot{.target_c = Reported{200}}},
                         .bed = HeaterSnapshot{.target_c = Reported{60}},
                         .feedrate_factor = Reported{1.0},
                         .flowrate_factor = Reported{1.0},
                         .fan_percent = Reported{100},
                         .observed_at = Timestamp()};
}

}  // namespace halvora::test_support
