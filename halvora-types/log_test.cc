#include "halvora-types/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora::log {
namespace {

TEST(Log, WritesNowhereUntilASinkIsInstalled) {
  write(Level::kError, "dropped");  // no sink: nothing happens

  std::vector<std::string> lines;
  install([&](Level level, std::string_view message) {
    lines.push_back(std::string(level_name(level)) + ": " + std::string(message));
  });
  warning("an expiry pass failed: {}", "the store is locked");
  error("{} of {}", 1, 2);
  debug("quiet");
  install({});
  error("after");

  EXPECT_EQ(lines, (std::vector<std::string>{"warning: an expiry pass failed: the store is locked",
                                             "error: 1 of 2", "debug: quiet"}));
}

}  // namespace
}  // namespace halvora::log
