/*
 * Checks the sign-in recipes from lookup to launch: which identities have one, how a tool's
 * directory is made, which variable points at it, and which program is run. The directory tests
 * work on real files in a temporary state directory, and look at a name itself rather than where a
 * link leads, so a planted link cannot pass for a directory. The launcher tests build small search
 * paths out of temporary directories and hand them over as text.
 */
#include "halvora-tessary/sign_in.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so a path that cannot be read gives mode 0 and fails every comparison with 0700
  // or 0755.
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a directory of
  // mode 02700 does not count as 0700.
  return info.st_mode & 07777;
}

// Dereferences the lookup unchecked, so it may only be used for an identity that has a recipe.
const HarnessSignIn& claude() { return *HarnessSignIn::of("claude-code"); }
const HarnessSignIn& codex() { return *HarnessSignIn::of("codex"); }

TEST(HarnessSignIn, OnlyTheExactIdentityHasARecipe) {
  ASSERT_NE(HarnessSignIn::of("claude-code"), nullptr);
  EXPECT_EQ(claude().directory_variable, "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(codex().program, "codex");
  EXPECT_EQ(std::vector<std::string_view>(codex().login_args.begin(), codex().login_args.end()),
            (std::vector<std::string_view>{"login", "--device-auth"}));
  // Near misses: another letter case, a variant suffix, a leading space, and a tool without a
  // recipe.
  for (std::string_view none : {"Claude-Code", "claude-code:fast", " codex", "opencode"}) {
    EXPECT_EQ(HarnessSignIn::of(none), nullptr) << none;
  }
  EXPECT_EQ(std::vector<std::string_view>(HarnessSignIn::supported().begin(),
                                          HarnessSignIn::supported().end()),
            (std::vector<std::string_view>{"claude-code", "codex"}));
}

TEST(HarnessSignIn, PrepareMakesBothDirectoriesOwnerOnly) {
  tessary::TempDir state;
  EXPECT_EQ(claude().directory(state.root()), state.root() / "harness" / "claude-code");
  EXPECT_FALSE(fs::exists(state.root() / "harness"));  // `directory` touches nothing

  auto dir = claude().prepare(state.root());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, state.root() / "harness" / "claude-code");
  EXPECT_EQ(mode_of(state.root() / "harness"), 0700u);
  EXPECT_EQ(mode_of(*dir), 0700u);

  ::chmod(state.root().c_str(), 0755);
  // Made ahead of `prepare` and widened, to show that a directory already there is narrowed to
  // 0700, not just accepted.
  const fs::path wide = state.dir("harness/codex");
  ::chmod(wide.c_str(), 0755);
  ASSERT_TRUE(codex().prepare(state.root()));
  EXPECT_EQ(mode_of(wide), 0700u);
  EXPECT_EQ(mode_of(state.root()), 0755u);  // the state directory is not its to change
}

// What an agent planted at the names is replaced; the place it led to is
// left as it was.
TEST(HarnessSignIn, PrepareReplacesWhatIsNoDirectory) {
  tessary::TempDir state;
  const fs::path elsewhere = state.dir("elsewhere");
  // A file or a link at `harness` itself, then a link or a file one level down, inside a real
  // `harness`.
  const std::function<void()> plants[] = {
      [&] { state.file("harness", "a file"); },
      [&] { fs::create_directory_symlink(elsewhere, state.root() / "harness"); },
      [&] {
        state.dir("harness");
        fs::create_directory_symlink(elsewhere, state.root() / "harness" / "claude-code");
      },
      [&] { state.file("harness/claude-code", "a file"); },
  };
  for (const auto& plant : plants) {
    // Removes a planted link without following it, so `elsewhere` survives for the next round.
    fs::remove_all(state.root() / "harness");
    plant();
    auto dir = claude().prepare(state.root());
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(state.root() / "harness")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*dir)));
    EXPECT_EQ(mode_of(*dir), 0700u);
    // Had `prepare` followed the link at `harness`, `claude-code` would now lie in here.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  // A missing state directory is an error, not something `prepare` creates.
  auto dir = claude().prepare("/nonexistent-halvora-state");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists("/nonexistent-halvora-state"));
}

TEST(HarnessSignIn, AssignsTheDirectoryToItsVariable) {
  EXPECT_EQ(codex().assignment("/var/lib/halvora/harness/codex")->text(),
            "CODEX_HOME=/var/lib/halvora/harness/codex");
  EXPECT_EQ(claude().assignment("/s/harness/claude-code")->name(), "CLAUDE_CONFIG_DIR");
}

class Launcher : public ::testing::Test {
 protected:
  // A directory holding claude's launcher script and its package's executable.
  fs::path launcher_dir(std::string_view name) {
    dirs.file(fs::path(name) / "claude.cmd", "@echo off\n");
    // Five steps up from `claude.exe`: `bin`, `claude-code`, `@anthropic-ai`, `node_modules`, then
    // the directory called `name`.
    return dirs.file(fs::path(name) / "node_modules/@anthropic-ai/claude-code/bin/claude.exe", "", 0755)
        .parent_path().parent_path().parent_path().parent_path().parent_path();
  }
  fs::path plain_dir(std::string_view name) {
    return dirs.file(fs::path(name) / "claude", "#!/bin/sh\n", 0755).parent_path();
  }
  // Must spell the same path that `launcher_dir` writes.
  fs::path behind(const fs::path& dir) {
    return dir / "node_modules/@anthropic-ai/claude-code/bin/claude.exe";
  }

  tessary::TempDir dirs;
};

TEST_F(Launcher, ResolvesTheExecutableBehindALauncherUnlessAPlainOneIsOnPath) {
  const fs::path launcher = launcher_dir("npm");
  const fs::path second = launcher_dir("npm2");
  const fs::path plain = plain_dir("bin");
  const fs::path empty = dirs.dir("empty");
  struct Case {
    std::string path_var;
    std::optional<fs::path> behind;
  };
  // The first launcher on the path wins, and directories without one are passed over. A plain
  // executable rules the launcher out whether it stands before or after it.
  const Case cases[] = {
      {launcher.string(), behind(launcher)},
      {empty.string() + ":" + launcher.string() + ":" + second.string(), behind(launcher)},
      {launcher.string() + ":" + plain.string(), std::nullopt},
      {plain.string() + ":" + launcher.string(), std::nullopt},
      {empty.string(), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude().program_behind_launcher(c.path_var), c.behind) << c.path_var;
    EXPECT_EQ(claude().program_on(c.path_var), c.behind.value_or("claude")) << c.path_var;
  }
}

TEST_F(Launcher, ALauncherWithoutThePackagesExecutableGivesNone) {
  dirs.file("npm/claude.cmd", "@echo off\n");
  EXPECT_EQ(claude().program_behind_launcher((dirs.root() / "npm").string()), std::nullopt);
}

TEST_F(Launcher, CodexIsAlwaysRunByName) {
  const fs::path launcher = launcher_dir("npm");
  // Claude's launcher and executable lie here too, so codex must not be given another tool's
  // program.
  dirs.file("npm/codex.cmd", "@echo off\n");
  EXPECT_EQ(codex().program_behind_launcher(launcher.string()), std::nullopt);
  EXPECT_EQ(codex().program_on(launcher.string()), "codex");
}

}  // namespace
}  // namespace halvora
