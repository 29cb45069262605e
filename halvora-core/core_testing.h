// Helpers shared by the supervisor's tests.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace halvora::test_support
