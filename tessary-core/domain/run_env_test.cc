/*
 * Checks that splitting keeps empty values, later "=" signs and repeated names, and that a
 * caller's pair lands behind the variant's.
 */
#include "tessary-core/domain/run_env.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(ParseEnv, Assignments) {
  const std::vector<std::string> good = {"A=", "B=x=y", "A=again"};
  EXPECT_EQ(parse_env(good).value(), (EnvPairs{{"A", ""}, {"B", "x=y"}, {"A", "again"}}));
  for (const std::string bad : {"=x", "NOEQUALS"}) {
    // The valid first text shows that one bad entry refuses the whole list.
    const std::vector<std::string> texts = {"OK=1", bad};
    EXPECT_EQ(parse_env(texts).error().message(),
              "invalid --env `" + bad + "`: expected the form KEY=VALUE");
  }
}

TEST(JobEnvironment, CallerAssignmentsComeLastAndWin) {
  for (const HarnessSpec& spec : registry()) {
    for (const ModeSupport& mode : spec.modes) {
      if (mode.env.empty()) continue;
      // Reusing a name the mode already sets makes a real collision. One such mode is enough, so
      // the test returns after it.
      const std::string name(mode.env.front().first);
      const EnvPairs env =
          job_environment(spec, mode.mode, {{"FROM_VARIANT", "v"}}, {{name, "mine"}});
      ASSERT_GE(env.size(), 2u);
      EXPECT_EQ(env[env.size() - 2], (std::pair<std::string, std::string>{"FROM_VARIANT", "v"}));
      EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{name, "mine"}));
      return;
    }
  }
  GTEST_SKIP() << "no registry mode sets environment";
}

}  // namespace
}  // namespace tessary
