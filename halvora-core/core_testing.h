// Helpers shared by the supervisor's tests.
#pragma once

#include <chrono>
#include <thread>
#include <vector>

#include "halvora-core/records/action.h"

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

// Every class may ask for every printer action.
inline ActionPermissions everyone_everything() {
  std::vector<ActionKind> all;
  for (int k = 0; k <= static_cast<int>(ActionKind::kAcknowledgeFailure); ++k) {
    all.push_back(static_cast<ActionKind>(k));
  }
  return {{ActorClass::kAgent, all}, {ActorClass::kOperator, all}, {ActorClass::kSystem, all}};
}

}  // namespace halvora::test_support
