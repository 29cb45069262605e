/*
 * Exercises installing and restoring against real temporary directories, using the registry's own
 * tool entries looked up by id. The install tests compare returned paths and outcomes with what is
 * on disk afterwards, covering fresh, repeated, merged and refused installs. The snapshot test
 * plans several installs to learn their paths, captures those, installs for real and expects
 * restore() to give back the same tree. Each case makes its own TempDir, so no state passes
 * between cases.
 */
#include "tessary-core/io/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>


#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;


// The mask drops the file type bits and keeps the permissions: a regular file's 0100600 becomes
// 0600. stat follows links, so for a link this is the mode of its target.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}


// The plugin name shows up in paths as `tessary-mock`, and in the script module as the identifier
// `tessary_mock`, since a hyphen is not allowed there.
const HookSpec kSpec{.command = "'/bin/t' mock x", .plugin_name = "tessary-mock"};

// Each tool goes through three runs in the same directory: a plan, a first install and a repeat.
// Together the cases cover all four mapping forms.
TEST(InstallTest, CreatesThenLeavesUnchangedForEveryLayout) {
  struct Case {
    std::string_view id;
    std::vector<std::string_view> files;
  };
  // The expected files are in the order install() returns them, which matters for goose: its
  // manifest comes before its hooks.json.
  const Case cases[] = {
      {"claude-code", {".claude/settings.json"}},
      {"codex", {".codex/hooks.json"}},
      {"opencode", {".opencode/plugin/tessary-mock.js"}},
      {"goose",
       {".agents/plugins/tessary-mock/plugin.json", ".agents/plugins/tessary-mock/hooks/hooks.json"}},
      {"qwen", {".qwen/settings.json"}},
      {"crush", {"crush.json"}},
      {"copilot", {".github/hooks/tessary-mock.json"}},
      {"cursor", {".cursor/hooks.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir project;
    const HookScope scope = HookScope::in_project(project.root());
    // The id is dereferenced without a check, so one that the registry does not know would break
    // the test run instead of failing an expectation.
    const HarnessSpec& tool = *by_id(c.id);

    auto planned = install(scope, tool, kSpec, /*plan=*/true);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();
    // Has to be an ASSERT: the loop below indexes both lists by the same position.
    ASSERT_EQ(planned->size(), c.files.size());
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      EXPECT_EQ((*planned)[i], (HookWrite{project.root() / c.files[i], HookOutcome::kCreated}));
    }
    EXPECT_TRUE(fs::is_empty(project.root()));  // a plan writes nothing

    auto created = install(scope, tool, kSpec, false);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // Paths and outcomes must both match, so a plan is an exact forecast of the install that
    // follows it.
    EXPECT_EQ(*created, *planned);
    // Taken after the first install as the reference for the repeat, which must leave the tree
    // equal to it.
    const auto after_first = directory_tree(project.root());
    for (std::string_view file : c.files) {
      EXPECT_TRUE(read_file(project.root() / file).ends_with("\n")) << file;
    }

    // The first install's own output now has to parse and merge to an equal value, or match as
    // text for the script; otherwise the outcome would be kUpdated.
    auto again = install(scope, tool, kSpec, false);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    for (const HookWrite& write : *again) EXPECT_EQ(write.outcome, HookOutcome::kUnchanged);
    EXPECT_EQ(directory_tree(project.root()), after_first);
  }
}

// A directory on the way to the hook file that is a link, or that others may
// write, could send the hook anywhere: refused, and nothing written.
TEST(InstallTest, RefusesALinkOrAnOpenDirectoryOnTheWay) {
  const HarnessSpec& codex = *by_id("codex");
  struct Case {
    std::string name;
    std::function<void(const TempDir& project, const fs::path& elsewhere)> plant;
    std::string why;
  };
  // The link case points `.codex` at a second, empty directory. The other uses chmod because a
  // mode given at creation would be cut down by the umask, and 0777 might not survive.
  const Case cases[] = {
      {"a link", [](const TempDir& project, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, project.root() / ".codex");
       }, "a symbolic link, which is not followed"},
      {"open to others", [](const TempDir& project, const fs::path&) {
         ::chmod(project.dir(".codex").c_str(), 0777);
       }, "writable by its group or by others"},
  };
  for (const Case& c : cases) {
    TempDir project;
    TempDir elsewhere;
    c.plant(project, elsewhere.root());
    auto refused = install(HookScope::in_project(project.root()), codex, kSpec, /*plan=*/false);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_NE(refused.error().message().find(c.why), std::string::npos) << refused.error().message();
    // An empty `elsewhere` shows that nothing was written through the link; the next check alone
    // would not tell where a file had gone.
    EXPECT_TRUE(fs::is_empty(elsewhere.root())) << c.name;
    EXPECT_FALSE(fs::exists(project.root() / ".codex" / "hooks.json")) << c.name;
  }
}

TEST(InstallTest, NewHooksFilesHoldTheSeedAndTheHook) {
  TempDir project;
  ASSERT_TRUE(install(HookScope::in_project(project.root()), *by_id("codex"), kSpec, false));
  // Compared byte for byte, so the key order, the two-space indent and the closing newline are all
  // part of the expectation. `command` comes before `type` here.
  EXPECT_EQ(read_file(project.root() / ".codex/hooks.json"), R"({
  "hooks": {
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "'/bin/t' mock x",
            "type": "command"
          }
        ]
      }
    ]
  }
}
)");
  // For cursor only the one `version` line is looked for, so the rest of its layout can change
  // without failing this test.
  ASSERT_TRUE(install(HookScope::in_project(project.root()), *by_id("cursor"), kSpec, false));
  EXPECT_NE(read_file(project.root() / ".cursor/hooks.json").find("\"version\": 1"),
            std::string::npos);
}

// The user's file already has a PreToolUse group. The merge must add to that array and not replace
// it, and must leave the unrelated `model` key alone.
TEST(InstallTest, MergesIntoTheUsersSettingsAndKeepsTheirMode) {
  TempDir project;
  const fs::path settings = project.file(
      ".claude/settings.json",
      R"({"model":"opus","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"mine"}]}]}})",
      0600);
  auto written = install(HookScope::in_project(project.root()), *by_id("claude-code"), kSpec, false);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->at(0).outcome, HookOutcome::kUpdated);
  auto merged = codec::parse(read_file(settings));
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->find("model")->as_string(), "opus");
  const auto& groups = merged->find("hooks")->find("PreToolUse")->as_array();
  // One group was there and one is added, which makes two; the user's `Bash` group stays first.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].find("matcher")->as_string(), "Bash");
  // The file is rewritten by the install, so its 0600 has to be carried over and does not follow
  // from leaving it in place.
  EXPECT_EQ(mode_of(settings), 0600u);
}

// A trailing comma and a comment are both things lenient JSON readers accept. Here they must be
// refused, because a rewrite from parsed values could not keep the comment.
TEST(InstallTest, RefusesAFileItCannotParseAndLeavesIt) {
  for (std::string_view text : {R"({"a":1,})", "// comment\n{}"}) {
    TempDir project;
    const fs::path settings = project.file(".qwen/settings.json", text);
    auto refused = install(HookScope::in_project(project.root()), *by_id("qwen"), kSpec, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), TessaryError::Kind::kHarnessConfigUnmergeable);
    // Only the start of the message is compared, which leaves the parser's own description of the
    // error free to change.
    EXPECT_TRUE(refused.error().message().starts_with(
        "cannot sync into `" + settings.string() + "`: not valid JSON ("))
        << refused.error().message();
    EXPECT_EQ(read_file(settings), text);
  }
}

// Even an empty object in `.crush.json` is enough to be chosen: the file's presence decides, not
// its content.
TEST(InstallTest, CrushTakesItsDotFileWhenThere) {
  TempDir project;
  project.file(".crush.json", "{}");
  auto written = install(HookScope::in_project(project.root()), *by_id("crush"), kSpec, false);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->at(0).path, project.root() / ".crush.json");
  EXPECT_FALSE(fs::exists(project.root() / "crush.json"));
}

// `old` is not JSON, yet the install succeeds, because the script form compares text and never
// parses the file.
TEST(InstallTest, ReplacesAScriptModuleWhole) {
  TempDir project;
  const fs::path module = project.file(".opencode/plugin/tessary-mock.js", "old");
  auto written = install(HookScope::in_project(project.root()), *by_id("opencode"), kSpec, false);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->at(0).outcome, HookOutcome::kUpdated);
  EXPECT_NE(read_file(module).find("export const tessary_mock"), std::string::npos);
}

// All three installs are plans, so no directory is made under the temporary home. With only HOME
// given, opencode lands below `.config`.
TEST(InstallTest, GlobalScopeAndItsRefusals) {
  TempDir home;
  const HookScope global{std::nullopt, home.root().string(), std::nullopt};
  auto written = install(global, *by_id("opencode"), kSpec, true);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->at(0).path, home.root() / ".config/opencode/plugin/tessary-mock.js");
  const HookScope unset{std::nullopt, std::nullopt, std::nullopt};
  // The two messages differ because the tools start from different bases: codex looks at HOME
  // alone, while crush accepts either variable.
  EXPECT_EQ(install(unset, *by_id("codex"), kSpec, true).error().message(),
            "cannot resolve the user-global hook directory for `codex`: HOME is not set");
  EXPECT_EQ(install(unset, *by_id("crush"), kSpec, true).error().message(),
            "cannot resolve the user-global hook directory for `crush`: XDG_CONFIG_HOME or HOME "
            "is not set");
}

// The setup has one of each kind: a private settings file, a link, and two tools whose files and
// directories do not exist yet.
TEST(HookSnapshotTest, PutsBackFilesAndCreatedDirectories) {
  TempDir project;
  const fs::path kept = project.file(".claude/settings.json", R"({"model":"x"})", 0600);
  const fs::path linked_to = project.file("shared/crush.json", "{}");
  fs::create_symlink(linked_to, project.root() / "crush.json");
  const auto before = directory_tree(project.root());

  // The paths come from plans, so they are known before anything is written and the capture sees
  // the original state.
  std::vector<fs::path> paths;
  for (std::string_view id : {"claude-code", "codex", "goose", "crush"}) {
    auto planned = install(HookScope::in_project(project.root()), *by_id(id), kSpec, true);
    ASSERT_TRUE(planned.has_value());
    for (const HookWrite& write : *planned) paths.push_back(write.path);
  }
  HookSnapshot snapshot = HookSnapshot::capture(paths);
  snapshot.extend(HookSnapshot::capture(paths));  // a second capture changes nothing
  // Five paths in all: goose gives two and the other three tools one each. Without the duplicate
  // check in extend() there would be ten.
  EXPECT_EQ(snapshot.files().size(), paths.size());
  // Parents come before children. `.claude` is not listed because it existed at capture, so
  // restore() must not try to remove it.
  EXPECT_EQ(snapshot.directories(),
            (std::vector<fs::path>{project.root() / ".codex", project.root() / ".agents",
                                   project.root() / ".agents/plugins",
                                   project.root() / ".agents/plugins/tessary-mock",
                                   project.root() / ".agents/plugins/tessary-mock/hooks"}));
  for (std::string_view id : {"claude-code", "codex", "goose", "crush"}) {
    ASSERT_TRUE(install(HookScope::in_project(project.root()), *by_id(id), kSpec, false));
  }
  EXPECT_TRUE(snapshot.restore().empty());
  EXPECT_EQ(directory_tree(project.root()), before);
  EXPECT_EQ(mode_of(kept), 0600u);
  // Checked apart from the tree comparison, to be sure that the name is a link again and not a
  // regular file with the same content.
  EXPECT_TRUE(fs::is_symlink(project.root() / "crush.json"));

  // A directory that meanwhile received another file stays.
  ASSERT_TRUE(install(HookScope::in_project(project.root()), *by_id("codex"), kSpec, false));
  // Makes the rmdir of `.codex` fail. The same snapshot is restored a second time and must still
  // report no failure, since directories that stay are not counted.
  project.file(".codex/config.toml", "x");
  EXPECT_TRUE(snapshot.restore().empty());
  EXPECT_FALSE(fs::exists(project.root() / ".codex/hooks.json"));
  EXPECT_TRUE(fs::exists(project.root() / ".codex/config.toml"));
}

}  // namespace
}  // namespace tessary
