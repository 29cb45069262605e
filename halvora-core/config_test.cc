/*
 * Checks that settings the constructor does not take keep their defaults, and how the context
 * command is filled in.
 */
#include "halvora-core/config.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(CoreConfig, TakesItsDefaults) {
  // Gives the four constructor arguments, with empty bounds and permissions, so the spool, camera,
  // timing and event settings below come from their member defaults.
  CoreConfig config("halvora context --print-id {print_id}", {}, {}, 30);
  EXPECT_EQ(config.agent_min_interval_s, 30);
  EXPECT_EQ(config.spools, SpoolPolicy{});
  EXPECT_EQ(config.spools.preflight, PreflightMode::kRefuse);
  EXPECT_EQ(config.spools.analysis_wait_seconds, 300u);
  EXPECT_FALSE(config.camera_snapshot_url);
  EXPECT_EQ(config.expiry_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(config.detector_pause_wait, std::chrono::seconds(20));
  EXPECT_EQ(config.observation_interval, std::chrono::seconds(120));
  EXPECT_EQ(config.recent_events, 20u);
}

TEST(CoreConfig, FillsEveryPrintIdPlaceholder) {
  const auto print = *PrintId::from_str("01954a31-2f6b-7e05-8d4a-c17e93b2a058");
  // The match is exact: a repeated placeholder is replaced both times, while one in the wrong case
  // or without its closing brace stays as plain text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"halvora context --print-id {print_id}",
       "halvora context --print-id 01954a31-2f6b-7e05-8d4a-c17e93b2a058"},
      {"{print_id}/{print_id}",
       "01954a31-2f6b-7e05-8d4a-c17e93b2a058/01954a31-2f6b-7e05-8d4a-c17e93b2a058"},
      {"halvora context", "halvora context"},
      {"{print_ID} {print_id", "{print_ID} {print_id"},
  };
  for (const auto& [command, filled] : cases) {
    CoreConfig config(std::string(command), {}, {}, 0);
    EXPECT_EQ(config.context_command_for(print), filled);
  }
}

}  // namespace
}  // namespace halvora
