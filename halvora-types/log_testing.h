// The log's lines while a test runs, "{level}: {message}"; the sink goes
// with it, even when an assertion leaves the test early.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-types/log.h"

namespace halvora::log {

class CapturedLog {
 public:
  CapturedLog() {
    install([this](Level level, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(level_name(level)) + ": " + std::string(message));
    });
  }
  ~CapturedLog() { install({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace halvora::log
