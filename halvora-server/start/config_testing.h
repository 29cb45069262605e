// The smallest configuration the server accepts, over a temporary directory
// that holds its state directory and skill file; for tests that need a
// whole ServerConfig.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "halvora-server/start/config.h"
#include "tessary-core/io/test_support.h"

namespace halvora_server::test_support {

class MinimalConfig {
 public:
  // `state`, the state directory's path below the temporary one: a long
  // one shows what a warning that names it comes to.
  explicit MinimalConfig(std::filesystem::path state = "state") : state_(std::move(state)) {
    std::ofstream(skill_) << "Watch the print.\n";
  }

  // The file with `extra` lines added to its end (a table of their own).
  ServerConfig parse(std::string_view extra = "") const {
    const std::string text = "state_dir = \"" + state_dir().string() +
                             "\"\n"
                             "listen = \"127.0.0.1:0\"\n"
                             "[octoprint]\n"
                             "url = \"http://127.0.0.1:9\"\n"
                             "api_key = \"KEY\"\n"
                             "[safety]\n"
                             "allowed = { feedrate = { min = 0.5, max = 1.5 } }\n"
                             "actions = { operator = [\"pause\"] }\n"
                             "agent_min_interval_s = 0\n"
                             "[supervisor]\n"
                             "harness = \"claude-code\"\n"
                             "skill_path = \"" +
                             skill_.string() +
                             "\"\n"
                             "[ingress]\n"
                             "shared_secret = \"s3cret\"\n" +
                             std::string(extra);
    auto parsed = ServerConfig::parse(text, dir_.root() / "config.toml");
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) std::abort();
    return std::move(*parsed);
  }

  std::filesystem::path state_dir() const { return dir_.root() / state_; }

 private:
  std::filesystem::path state_;
  tessary::TempDir dir_;
  std::filesystem::path skill_ = dir_.root() / "SKILL.md";
};

}  // namespace halvora_server::test_support
