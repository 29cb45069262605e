/*
 * Checks how executable overrides are parsed and how a selector is resolved through them. The
 * resolve tests run against a temporary tree and a fake environment, so neither the real PATH nor
 * installed tools affect the outcome.
 */
#include "tessary-core/io/detect.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessary-core/domain/config.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

TEST(BinOverridesTest, ParsesIdEqualsPath) {
  // The repeated "codex" keeps its later path, and "x=a=b" splits at the first sign into "x" and
  // "a=b".
  auto overrides = BinOverrides::parse(
      std::vector<std::string>{"codex=/opt/codex", "codex=/usr/bin/codex", "x=a=b", "codex:f=/f"});
  ASSERT_TRUE(overrides);
  EXPECT_EQ(overrides->explicit_bins(),
            (BinMap{{"codex", "/usr/bin/codex"}, {"codex:f", "/f"}, {"x", "a=b"}}));
  for (std::string_view bad : {"codex", "=x", "codex="}) {
    // A valid entry comes first to show that one bad entry fails the whole parse, with no partial
    // result.
    auto refused = BinOverrides::parse(std::vector<std::string>{"ok=/x", std::string(bad)});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(),
              fmt::format("invalid --bin override `{}`: expected the form ID=PATH", bad));
  }
}

TEST(BinOverridesTest, VariableNames) {
  EXPECT_EQ(detect::bin_variable("claude-code"), "TESSARY_BIN_CLAUDE_CODE");
  // The colon of a variant stays, since only "-" is replaced.
  EXPECT_EQ(detect::bin_variable("codex:fast"), "TESSARY_BIN_CODEX:FAST");
}

TEST(BinOverridesTest, ConfiguredExecutablesIncludeVariantsOfATableWithABin) {
  auto config = config::parse(R"(
[harness.claude-code]
bin = "/opt/claude"
[harness.claude-code.variant.work]
[harness.claude-code.variant.own]
bin = "/opt/own"
[harness.codex.variant.bare]
)");
  ASSERT_TRUE(config);
  // "work" names no executable and takes the one of its table, while "own" keeps its own.
  // "codex:bare" is absent because neither it nor its table has one.
  EXPECT_EQ(config::configured_bins(*config), (BinMap{{"claude-code", "/opt/claude"},
                                                      {"claude-code:own", "/opt/own"},
                                                      {"claude-code:work", "/opt/claude"}}));
}

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    tree_.file("bin/claude", "#!/bin/sh\n", 0755);
    tree_.file("alt/claude-alt", "#!/bin/sh\n", 0755);
    tree_.file("alt/plain", "not executable", 0644);
    // The first PATH entry is a directory the fixture does not make, so each lookup also shows
    // that a missing entry is skipped.
    env_.set("PATH", (tree_.root() / "empty").string() + ":" + (tree_.root() / "bin").string());
  }

  // The registry is asked for the part without the variant, but the full selector is passed on for
  // the lookups. The id must be registered, as the result of `by_id` is dereferenced unchecked.
  Resolved resolve(std::string_view selector, const BinOverrides& overrides = {}) {
    return detect::resolve_named(*by_id(selector_base(selector)), selector, overrides, env_);
  }

  TempDir tree_;
  FakeEnvironment env_;
};

TEST_F(ResolveTest, TheRegistryNameIsSearchedOnPath) {
  const Resolved resolved = resolve("claude-code");
  EXPECT_EQ(resolved.candidate, "claude");
  EXPECT_EQ(resolved.path, tree_.root() / "bin" / "claude");
  EXPECT_TRUE(resolved.found);

  const Resolved missing = resolve("codex");
  // The candidate is reported even when no such file was found.
  EXPECT_EQ(missing.candidate, "codex");
  EXPECT_FALSE(missing.path);
  EXPECT_FALSE(missing.found);
}

// Adds the sources from weakest to strongest and leaves the weaker ones set, so each step shows
// the new one winning over the rest.
TEST_F(ResolveTest, OverrideThenVariableThenConfiguration) {
  const std::string alt = (tree_.root() / "alt" / "claude-alt").string();
  BinOverrides configured =
      BinOverrides::with_config_bins(BinOverrides{}, BinMap{{"claude-code", "configured"}});
  EXPECT_EQ(resolve("claude-code", configured).candidate, "configured");

  env_.set("TESSARY_BIN_CLAUDE_CODE", "");  // empty: passed over
  EXPECT_EQ(resolve("claude-code", configured).candidate, "configured");

  env_.set("TESSARY_BIN_CLAUDE_CODE", alt);
  const Resolved from_variable = resolve("claude-code", configured);
  EXPECT_EQ(from_variable.candidate, alt);
  EXPECT_TRUE(from_variable.found);

  auto explicit_bins = BinOverrides::parse(std::vector<std::string>{"claude-code=/explicit"});
  const BinOverrides both =
      BinOverrides::with_config_bins(*explicit_bins, configured.configured_bins());
  // The candidate is the explicit path although no such file was made: a source is chosen without
  // regard to whether its file exists.
  EXPECT_EQ(resolve("claude-code", both).candidate, "/explicit");
}

TEST_F(ResolveTest, AVariantSelectorIsLookedUpWhole) {
  env_.set("TESSARY_BIN_CODEX:FAST", "fast-codex");
  EXPECT_EQ(resolve("codex:fast").candidate, "fast-codex");
  // The variable for the variant leaves the plain tool untouched.
  EXPECT_EQ(resolve("codex").candidate, "codex");
  const BinOverrides configured =
      BinOverrides::with_config_bins(BinOverrides{}, BinMap{{"codex:slow", "slow-codex"}});
  EXPECT_EQ(resolve("codex:slow", configured).candidate, "slow-codex");
}

// These candidates contain slashes, so "claude-alt" is found although its directory is not on
// PATH.
TEST_F(ResolveTest, APathIsTheFileItselfAndMustBeExecutable) {
  const std::string plain = (tree_.root() / "alt" / "plain").string();
  const BinOverrides overrides = *BinOverrides::parse(std::vector<std::string>{
      "claude-code=" + plain, "codex=" + (tree_.root() / "alt" / "claude-alt").string(),
      "goose=" + (tree_.root() / "alt").string()});
  EXPECT_FALSE(resolve("claude-code", overrides).found);
  EXPECT_TRUE(resolve("codex", overrides).found);
  EXPECT_FALSE(resolve("goose", overrides).found);  // a directory
}

}  // namespace
}  // namespace tessary
