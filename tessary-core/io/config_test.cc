/*
 * Exercises config::load with real files in a temporary tree and a fake environment passed in
 * place of the process's own. A test writes files, sets variables and then loads from a directory
 * two levels below the project root, so a project file at the root is found by climbing. The
 * checks look at the merged values, at sources, which shows the layers and their order, or at the
 * error text. Each load reads everything anew, so a test may change a file or a variable and load
 * again.
 */
#include "tessary-core/io/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// A fixture tree: a home, a configuration home and a project whose working
// directory sits two levels below its root.
class LoadTest : public ::testing::Test {
 protected:
  LoadTest() : work_(tree_.dir("project/src/deep")) {}

  std::expected<LoadedConfig, TessaryError> load_in(
      const fs::path& working_dir, const std::optional<fs::path>& explicit_path = std::nullopt,
      bool no_config = false) {
    return config::load(explicit_path, no_config, working_dir, env_);
  }

  std::expected<LoadedConfig, TessaryError> load_here() { return load_in(work_); }

  LoadedConfig loaded() {
    auto result = load_here();
    // error() may be read only on failure, and the streamed text is evaluated only then.
    // ASSERT_TRUE cannot be used in a function that returns a value, so the fallback below lets
    // the test go on.
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : LoadedConfig{};
  }

  std::string failure() {
    auto result = load_here();
    EXPECT_FALSE(result);
    // An unexpected success gives an empty string, so the caller's comparison fails too and no
    // absent error is read.
    return result ? std::string() : result.error().message();
  }

  std::string path(const fs::path& relative) const { return (tree_.root() / relative).string(); }

  // Must stay declared before work_: members are initialised in declaration order, and the
  // constructor creates work_ inside this tree.
  TempDir tree_;
  fs::path work_;
  FakeEnvironment env_;
};

TEST_F(LoadTest, NothingToReadGivesTheEmptyConfiguration) {
  const LoadedConfig result = loaded();
  EXPECT_EQ(result.config, FileConfig{});
  EXPECT_TRUE(result.sources.empty());
}

// The layers overlap on purpose: the project's harnesses displace the user's all, and the
// environment's model replaces the user's.
TEST_F(LoadTest, UserThenProjectThenEnvironment) {
  env_.set("XDG_CONFIG_HOME", path("xdg"));
  tree_.file("xdg/tessary/config.toml", "all = true\nmodel = \"user\"\n");
  tree_.file("project/tessary.toml", "harnesses = [\"codex\"]\n");
  env_.set("TESSARY_MODEL", "from-env");
  const LoadedConfig result = loaded();
  EXPECT_EQ(result.sources,
            (std::vector<std::string>{path("xdg/tessary/config.toml"), path("project/tessary.toml"),
                                      "environment"}));
  EXPECT_FALSE(result.config.all);
  EXPECT_EQ(result.config.harnesses, TextList{"codex"});
  EXPECT_EQ(result.config.model, "from-env");
}

// All three files exist from the start, so the variables alone decide which one is read. The steps
// go from the weakest variable to the strongest, and an empty value counts as unset.
TEST_F(LoadTest, UserLevelFileIsFoundByTheFirstVariableSet) {
  tree_.file("named.toml", "model = \"named\"\n");
  tree_.file("xdg/tessary/config.toml", "model = \"xdg\"\n");
  tree_.file("home/.config/tessary/config.toml", "model = \"home\"\n");
  env_.set("HOME", path("home"));
  EXPECT_EQ(loaded().config.model, "home");
  env_.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(loaded().config.model, "home");
  env_.set("XDG_CONFIG_HOME", path("xdg"));
  EXPECT_EQ(loaded().config.model, "xdg");
  env_.set("TESSARY_CONFIG", "");
  EXPECT_EQ(loaded().config.model, "xdg");
  env_.set("TESSARY_CONFIG", path("named.toml"));
  EXPECT_EQ(loaded().config.model, "named");
}

// The XDG file is present and valid, which shows that a bad TESSARY_CONFIG is an error and not a
// reason to fall back.
TEST_F(LoadTest, ANamedUserFileMustExist) {
  tree_.file("xdg/tessary/config.toml", "model = \"xdg\"\n");
  env_.set("XDG_CONFIG_HOME", path("xdg"));
  env_.set("TESSARY_CONFIG", path("missing.toml"));
  EXPECT_EQ(failure(), fmt::format("invalid config file `{}`: TESSARY_CONFIG points at a file "
                                   "that does not exist",
                                   path("missing.toml")));
  env_.set("TESSARY_CONFIG", path("xdg"));  // a directory
  EXPECT_EQ(failure(), fmt::format("invalid config file `{}`: TESSARY_CONFIG points at a file "
                                   "that does not exist",
                                   path("xdg")));
}

// The climb starts in deep, skips the directory named like a config file and stops in src, so the
// root file is not merged in.
TEST_F(LoadTest, TheNearestProjectFileWins) {
  tree_.file("project/tessary.toml", "model = \"root\"\n");
  tree_.file("project/src/.tessary.toml", "model = \"hidden\"\n");
  tree_.dir("project/src/deep/tessary.toml");  // a directory is passed over
  EXPECT_EQ(loaded().sources, std::vector<std::string>{path("project/src/.tessary.toml")});
  // Within one directory the plain name is tried first, so the hidden file now loses.
  tree_.file("project/src/tessary.toml", "model = \"plain\"\n");
  EXPECT_EQ(loaded().config.model, "plain");
}

// A layer depends on the file's existence, not its content: read_optional returns a value for an
// empty file, so its label is listed.
TEST_F(LoadTest, AnEmptyProjectFileIsStillALayer) {
  tree_.file("project/.tessary.toml", "");
  EXPECT_EQ(loaded().sources, std::vector<std::string>{path("project/.tessary.toml")});
}

TEST_F(LoadTest, AnExplicitFileReplacesTheFileLayersButNotTheEnvironment) {
  tree_.file("xdg/tessary/config.toml", "model = \"xdg\"\n");
  tree_.file("project/tessary.toml", "model = \"project\"\n");
  env_.set("XDG_CONFIG_HOME", path("xdg"));
  // Would fail the load if the user-level lookup ran, so success shows that an explicit file
  // bypasses it.
  env_.set("TESSARY_CONFIG", path("missing.toml"));
  env_.set("TESSARY_STREAM", "true");
  const fs::path chosen = tree_.file("chosen.toml", "model = \"chosen\"\n");
  auto result = load_in(work_, chosen);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->sources, (std::vector<std::string>{chosen.string(), "environment"}));
  EXPECT_EQ(result->config.model, "chosen");
  EXPECT_EQ(result->config.stream, true);

  // Unlike a file at a default location, a missing explicit file is an error.
  auto missing = load_in(work_, tree_.root() / "nope.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message(),
      fmt::format("could not read config file `{}`: No such file or directory", path("nope.toml")));
}

TEST_F(LoadTest, UnreadableFilesAreRefused) {
  // A directory in the file's place is not "missing". The XDG path gets no type check beforehand,
  // so the failure comes from the read.
  tree_.dir("xdg/tessary/config.toml");
  env_.set("XDG_CONFIG_HOME", path("xdg"));
  EXPECT_EQ(failure(), fmt::format("could not read config file `{}`: Is a directory",
                                   path("xdg/tessary/config.toml")));

  // Nothing exists there, so the user layer drops out and the project file is reached. The byte
  // 0xff cannot occur in UTF-8.
  env_.set("XDG_CONFIG_HOME", path("elsewhere"));
  tree_.file("project/tessary.toml", "model = \"\xff\"\n");
  EXPECT_EQ(failure(),
            fmt::format("could not read config file `{}`: {}", path("project/tessary.toml"),
                        std::make_error_code(std::errc::illegal_byte_sequence).message()));
}

TEST_F(LoadTest, AnInvalidFileNamesItselfAndTheReason) {
  tree_.file("project/tessary.toml", "[harness.codex]\nmodle = \"x\"\n");
  EXPECT_EQ(failure(),
            fmt::format("invalid config file `{}`: TOML parse error at line 2, column 1\n"
                        "  |\n"
                        "2 | modle = \"x\"\n"
                        "  | ^^^^^\n"
                        "unknown field `modle`, expected one of `model`, `reasoning`, `bin`, "
                        "`args`, `allowed_tools`, `denied_tools`, `hooks`, `settings`, `env`, "
                        "`variant`\n",
                        path("project/tessary.toml")));
  // The empty list still counts as set, so it conflicts with all.
  tree_.file("project/tessary.toml", "all = true\nharnesses = []\n");
  EXPECT_EQ(failure(), fmt::format("invalid config file `{}`: `all = true` and `harnesses` are "
                                   "mutually exclusive",
                                   path("project/tessary.toml")));
}

// All three layers are faulty, and the user file is read first, so its error is the one reported.
// In "timeout = -1" the value starts at column 11, after seven letters, a space, the equals sign
// and another space.
TEST_F(LoadTest, ABrokenUserFileHidesLaterFaults) {
  tree_.file("xdg/tessary/config.toml", "timeout = -1\n");
  tree_.file("project/tessary.toml", "bogus = 1\n");
  env_.set("XDG_CONFIG_HOME", path("xdg"));
  env_.set("TESSARY_ALL", "maybe");
  EXPECT_TRUE(failure().starts_with(
      fmt::format("invalid config file `{}`: TOML parse error at line 1, column 11",
                  path("xdg/tessary/config.toml"))));
}

// No file is involved, so the message names the variable instead of a path.
TEST_F(LoadTest, TheEnvironmentLayerRefusesInItsOwnWords) {
  env_.set("TESSARY_TIMEOUT", "ten");
  EXPECT_EQ(failure(),
            "invalid environment-variable config override: `TESSARY_TIMEOUT` must be a "
            "non-negative integer, got `ten`");
}

// The project file and TESSARY_ALL would both be refused if read, so a load that succeeds proves
// they were left alone.
TEST_F(LoadTest, ConfigurationCanBeSwitchedOff) {
  tree_.file("project/tessary.toml", "bogus = 1\n");
  env_.set("TESSARY_ALL", "maybe");
  // "FALSE" belongs here because the comparison with "false" is case-sensitive.
  for (std::string_view off : {"1", "yes", "FALSE"}) {
    env_.set("TESSARY_NO_CONFIG", std::string(off));
    EXPECT_TRUE(loaded().sources.empty()) << off;
  }
  for (std::string_view on : {"0", "false", ""}) {
    env_.set("TESSARY_NO_CONFIG", std::string(on));
    EXPECT_FALSE(load_here()) << on;
  }
  // The variable is still empty from the loop above, so the flag alone switches configuration off.
  auto flagged = load_in(work_, std::nullopt, /*no_config=*/true);
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->sources.empty());
}

}  // namespace
}  // namespace tessary
