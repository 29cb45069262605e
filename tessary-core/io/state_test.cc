/*
 * Checks the order in which state_dir consults its sources, one table row per combination of
 * override and variables.
 */
#include "tessary-core/io/state.h"

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

TEST(StateDirTest, OverrideThenXdgThenHome) {
  struct Case {
    std::optional<std::string_view> override;
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> dir;
  };
  // The first row sets all three sources, so the override has to win; later rows take sources away
  // or empty them until none is left.
  const std::vector<Case> cases = {
      {"/given", {{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/given"},
      {"", {{"XDG_STATE_HOME", "/x"}}, "/x/tessary/leaf"},
      {std::nullopt, {{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/tessary/leaf"},
      {std::nullopt, {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/tessary/leaf"},
      {std::nullopt, {{"HOME", "/h"}}, "/h/.local/state/tessary/leaf"},
      {std::nullopt, {{"HOME", ""}}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const FakeEnvironment env(c.vars);
    const auto dir = state_dir(c.override, "leaf", env);
    // The path is turned into an optional string so that "no directory" can be compared like any
    // other result.
    EXPECT_EQ(dir ? std::optional(dir->string()) : std::nullopt, c.dir)
        << c.override.value_or("(none)");
  }
}

}  // namespace
}  // namespace tessary
