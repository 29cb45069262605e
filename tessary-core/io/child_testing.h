// Helpers for tests that run real child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tessary {

// True once `pid` is gone or left as a zombie, within a generous bound.
inline bool process_ends(pid_t pid) {
  using namespace std::chrono_literals;
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < bound) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && line.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace tessary
