/*
 * Drives the mock wiring against real files in temporary directories: one for the project, one for
 * the rules and spy paths and one for the user's state, with the lookup of tools faked through the
 * environment. A test wires some tools, looks at the hook files, arguments or refusal that result,
 * and ends the wiring by finish, by leaving its scope or by a child process that exits without
 * cleanup. Comparing the project before and after shows whether it was put back. The last test
 * hands forged markers straight to restore_abandoned_mock.
 */
#include "tessary-core/io/mock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>


#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;



// Each id must be one that HarnessIdentity::parse accepts, because the result is dereferenced
// without a check.
std::vector<HarnessIdentity> selection(std::initializer_list<std::string_view> ids) {
  std::vector<HarnessIdentity> selected;
  for (std::string_view id : ids) selected.push_back(*HarnessIdentity::parse(id));
  return selected;
}

// Hook commands name the program that wired them, which here is the test binary, so the expected
// commands are built from its resolved path.
std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// Members are initialized in declaration order, and the order matters: env_ reads state_.root(),
// and rules_ and spy_ are built from files_. The state directory lies outside project_, so a
// marker does not disturb the checks that the project is empty.
class MockWiringTest : public ::testing::Test {
 protected:
  TempDir state_;
  // Every tool's program is found; a test takes one away where it matters.
  FakeEnvironment env_{{{"TESSARY_BIN_CLAUDE_CODE", "/bin/true"},
                        {"TESSARY_BIN_CODEX", "/bin/true"},
                        {"TESSARY_BIN_OPENCODE", "/bin/true"},
                        {"TESSARY_BIN_GOOSE", "/bin/true"},
                        {"TESSARY_BIN_CRUSH", "/bin/true"},
                        {"TESSARY_BIN_CURSOR", "/bin/true"},
                        {"PATH", "/nonexistent"},
                        {"XDG_STATE_HOME", state_.root().string()}}};
  BinOverrides overrides_;
  TempDir project_;
  TempDir files_;
  // One rule with a `stub` action: the goose refusal below depends on that action, and the report
  // check on there being exactly one rule.
  const fs::path rules_ = files_.file(
      "rules.json", R"({"rules":[{"match":{"tool":"Bash"},"action":{"stub":{"output":"ok"}}}]})");
  const fs::path spy_ = files_.root() / "spy.jsonl";

  // The outer expected tells a refusal from success and the inner optional tells whether anything
  // was wired, so tests reach the wiring itself as **wiring.
  std::expected<std::optional<MockWiring>, TessaryError> setup(
      std::initializer_list<std::string_view> ids, MockRequest request) {
    return setup_mock(request, selection(ids), project_.root(), overrides_, env_);
  }

  // value() throws when there is no state directory, so env_ must still yield one when this is
  // called.
  fs::path marker() const { return mock_marker_path(project_.root(), env_).value(); }
};

TEST_F(MockWiringTest, CodexGetsItsHookForTheRunAndTheProjectBackAfter) {
  auto wiring = setup({"codex"}, {rules_, spy_});
  ASSERT_TRUE(wiring.has_value()) << wiring.error().message();
  ASSERT_TRUE(wiring->has_value());
  EXPECT_EQ((*wiring)->extra_args_for("codex"),
            (std::vector<std::string>{"-c", "features.hooks=true", "--dangerously-bypass-hook-trust"}));
  EXPECT_TRUE((*wiring)->extra_args_for("claude-code").empty());
  // The match is exact, so the order of the options and the quotes around each path count. The
  // JSON form made next brings its own surrounding quotes, which is why the template below has a
  // bare placeholder after "command".
  const std::string command =
      fmt::format("'{}' mock codex --rules '{}' --spy-file '{}'", self(), rules_.string(), spy_.string());
  std::string escaped;
  codec::append_json_string(escaped, command);
  EXPECT_EQ(read_file(project_.root() / ".codex/hooks.json"),
            fmt::format(R"({{
  "hooks": {{
    "PreToolUse": [
      {{
        "hooks": [
          {{
            "command": {},
            "type": "command"
          }}
        ]
      }}
    ]
  }}
}}
)",
                        escaped));
  // This local hides the fixture's marker(), hence this->marker() in the lines that follow.
  struct stat marker {};
  ASSERT_EQ(::stat(this->marker().c_str(), &marker), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison, so a stray one
  // would fail it.
  EXPECT_EQ(marker.st_mode & 07777, 0600u);

  // finish() can be called only on an rvalue, hence the move; the report is a separate object and
  // is read after the wiring is done.
  MockReport report = std::move(**wiring).finish();
  EXPECT_EQ(report.spy_file, spy_.string());
  ASSERT_TRUE(report.rules.has_value());
  EXPECT_EQ(report.rules->find("rules")->as_array().size(), 1u);
  // An empty root means that the .codex directory made for the run is gone too, not just the
  // hooks.json in it.
  EXPECT_TRUE(fs::is_empty(project_.root()));
  EXPECT_FALSE(fs::exists(this->marker()));
}

TEST_F(MockWiringTest, ExistingCodexHooks) {
  // A file holding only our own entry comes back byte for byte.
  const std::string command = fmt::format("'{}' mock codex --spy-file '{}'", self(), spy_.string());
  std::string escaped;
  codec::append_json_string(escaped, command);
  // Compact, with `type` before `command` and an extra key `x`, unlike the layout a wiring writes.
  // Writing the file anew in that layout would change these bytes, so the equality below shows
  // that the saved bytes came back.
  const std::string ours = fmt::format(
      R"({{"hooks":{{"PreToolUse":[{{"hooks":[{{"type":"command","command":{}}}]}}]}},"x":1}})",
      escaped);
  const fs::path hooks = project_.file(".codex/hooks.json", ours, 0600);
  {
    auto wiring = setup({"codex"}, {std::nullopt, spy_});
    ASSERT_TRUE(wiring.has_value()) << wiring.error().message();
    std::move(**wiring).finish();
  }
  EXPECT_EQ(read_file(hooks), ours);

  // Anything else would run unreviewed beside ours: refused, nothing written.
  project_.file(".codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})");
  const auto before = directory_tree(project_.root());
  auto refused = setup({"codex"}, {std::nullopt, spy_});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("harness `codex` cannot take a one-shot mock hook "
                        "(`--mock-rules`/`--spy-file`): `{}` already holds hooks of its own, and "
                        "the --dangerously-bypass-hook-trust a mocked run needs would run them "
                        "unreviewed too",
                        hooks.string()));
  EXPECT_EQ(directory_tree(project_.root()), before);
}

// In the cases with two tools, codex comes first and could be wired alone. An empty project after
// the refusal therefore shows that the second tool was checked before the first one was written.
TEST_F(MockWiringTest, RefusalsWriteNothing) {
  const fs::path empty_match =
      files_.file("empty.json", R"({"rules":[{"match":{},"action":{"deny":{"message":"m"}}}]})");
  // The rules are valid, if empty, so the space in the directory name is what gets this path
  // refused.
  const fs::path spaced = files_.file("with space/rules.json", R"({"rules":[]})");
  struct Case {
    std::vector<std::string_view> ids;
    MockRequest request;
    std::string message;
  };
  const Case cases[] = {
      {{"codex", "qwen"},
       {rules_, std::nullopt},
       "harness `qwen` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): its hooks "
       "fire only at user scope headlessly (project hooks sit behind folder trust) — sync a "
       "[[hooks]] mock with --global into a redirected HOME instead (see the README)"},
      {{"copilot"},
       {std::nullopt, spy_},
       "harness `copilot` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): its "
       "hooks never fire in a headless run (probe-refuted), so no delivery could make the CLI "
       "honor them"},
      {{"codex", "goose"},
       {rules_, std::nullopt},
       "harness `goose` cannot express the mock action `stub`, so `tessary mock goose` refuses "
       "this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tessary list`)"},
      {{"codex"},
       {empty_match, std::nullopt},
       fmt::format("invalid mock rules file `{}`: rule 0: `match` needs at least one of `tool`, "
                   "`tool_regex`, `event_contains`, `event_regex`, or `input`",
                   empty_match.string())},
      {{"codex"},
       {spaced, std::nullopt},
       fmt::format("cannot embed `{}` into a hook command: it contains whitespace (hook commands "
                   "are tokenized on spaces by some harnesses; use space-free paths)",
                   spaced.string())},
      {{"codex"},
       {std::nullopt, fs::path("")},
       "could not wire the one-shot mock hook: could not absolutize --spy-file: Invalid argument"},
  };
  for (const Case& c : cases) {
    // setup() takes an initializer_list, which cannot be made from the stored vector, so
    // setup_mock is called directly.
    std::vector<HarnessIdentity> selected;
    for (std::string_view id : c.ids) selected.push_back(*HarnessIdentity::parse(id));
    auto refused = setup_mock(c.request, selected, project_.root(), overrides_, env_);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    // All cases share one project, so this is checked after each; a leftover is then reported
    // under the case that made it.
    EXPECT_TRUE(fs::is_empty(project_.root())) << c.message;
  }
  auto missing = setup({"codex"}, {files_.root() / "none.json", std::nullopt});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TessaryError::Kind::kMockRulesFile);
}

// This tool gets its hook through a settings file named on the command line, so the project stays
// empty even while the wiring is active.
TEST_F(MockWiringTest, ClaudeCodeTakesAPrivateSettingsFile) {
  auto wiring = setup({"claude-code"}, {std::nullopt, spy_});
  ASSERT_TRUE(wiring.has_value()) << wiring.error().message();
  // The arguments are returned by value, so the settings path taken from them can still be checked
  // after finish() has removed the file.
  const auto args = (*wiring)->extra_args_for("claude-code");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--settings");
  const fs::path settings = args[1];
  const std::string document = read_file(settings);
  EXPECT_NE(document.find(" --spy-file "), std::string::npos);
  // The request names no rules file, so the command must not carry the option at all.
  EXPECT_EQ(document.find(" --rules "), std::string::npos);
  EXPECT_TRUE(document.starts_with(R"({"hooks":{"PreToolUse":[{"hooks":[{"command":)"));
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_empty(project_.root()));
  std::move(**wiring).finish();
  EXPECT_FALSE(fs::exists(settings));
}

TEST_F(MockWiringTest, ToolsNotFoundGetNoWiring) {
  // Replaces the fixture's environment so that crush alone can be found; the PATH leads nowhere,
  // which keeps tools installed on the host out of the result. The missing codex is skipped and
  // does not fail the setup.
  env_ = FakeEnvironment({{"TESSARY_BIN_CRUSH", "/bin/true"},
                          {"PATH", "/nonexistent"},
                          {"XDG_STATE_HOME", state_.root().string()}});
  auto wiring = setup({"codex", "crush"}, {rules_, std::nullopt});
  ASSERT_TRUE(wiring.has_value()) << wiring.error().message();
  EXPECT_FALSE(fs::exists(project_.root() / ".codex"));
  EXPECT_TRUE(fs::exists(project_.root() / "crush.json"));
  std::move(**wiring).finish();
  EXPECT_TRUE(fs::is_empty(project_.root()));
  EXPECT_FALSE(setup({}, {}).value().has_value());  // no mock asked for
}

TEST_F(MockWiringTest, EveryWayOutPutsTheProjectBack) {
  project_.file(".cursor/hooks.json", R"({"version":1,"hooks":{}})", 0600);
  const auto before = directory_tree(project_.root());
  {
    auto wiring = setup({"cursor", "opencode", "goose", "crush"}, {std::nullopt, spy_});
    ASSERT_TRUE(wiring.has_value()) << wiring.error().message();
    // Guards the final comparison: had nothing been written, the trees would match without
    // anything having been put back.
    EXPECT_NE(directory_tree(project_.root()), before);
  }  // dropped without finish, as on an error
  EXPECT_EQ(directory_tree(project_.root()), before);
}

TEST_F(MockWiringTest, TheNextRunPutsBackWhatAKilledRunLeft) {
  project_.file(".claude/settings.json", R"({"model":"x"})");
  const auto before = directory_tree(project_.root());
  // The child works on its own copy of the fixture but on the same directories. Leaving through
  // _exit runs no destructors, so neither the wiring nor the TempDir members clean up there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto wiring = setup({"codex", "crush", "claude-code"}, {std::nullopt, spy_});
    ::_exit(wiring.has_value() ? 0 : 1);  // killed: nothing is taken down
  }
  int status = 0;
  // Waiting also reaps the child, so its pid no longer belongs to a process when the next setup
  // meets the marker.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(project_.root() / ".codex/hooks.json"));

  // Selects crush alone, so the .codex directory can disappear only by recovery from the earlier
  // run. Recovery must also come before this run's own snapshot, or finish() would put the
  // abandoned crush.json back.
  auto wiring = setup({"crush"}, {std::nullopt, spy_});
  ASSERT_TRUE(wiring.has_value()) << wiring.error().message();
  EXPECT_FALSE(fs::exists(project_.root() / ".codex"));
  std::move(**wiring).finish();
  EXPECT_EQ(directory_tree(project_.root()), before);
}

// A marker names what it puts back; whoever could write one must not reach
// beyond the tool hook files of its own project, or beyond 0777.
TEST_F(MockWiringTest, AMarkerTouchesOnlyTheProjectsHookFiles) {
  TempDir outside;
  const fs::path victim = outside.file("victim", "precious", 0600);
  const fs::path temporary = outside.file("tessary-mock-x.json", "{}");
  const fs::path hooks = project_.root() / ".codex" / "hooks.json";
  // Two lowercase digits a byte, so "{}" becomes 7b7d. The unsigned char keeps bytes above 0x7f
  // from turning into negative numbers.
  const auto hex = [](std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  };
  // Mixes entries that must be ignored (two files, a directory and a temporary file outside the
  // project) with one that may be honored, the project's own hooks.json. The pid is larger than
  // Linux hands out, so the marker cannot seem to belong to a run still going.
  const auto forged = [&](const fs::path& project) {
    return fmt::format(
        R"({{"pid":1073741823,"project":"{}","files":[)"
        R"({{"path":"{}","state":1,"bytes":"{}","mode":{}}},)"
        R"({{"path":"{}","state":0,"bytes":"","mode":0}},)"
        R"({{"path":"{}","state":1,"bytes":"{}","mode":{}}}],)"
        R"("directories":["{}"],"temporary_settings":["{}"]}})",
        hex(project.native()), hex(victim.native()), hex("owned"), 04755,
        hex((outside.root() / "gone").native()), hex(hooks.native()), hex("{}"), 04755,
        hex(outside.root().native()), hex(temporary.native()));
  };
  outside.file("gone", "keep");

  // Planted in the project, where a cloned repository could bring it.
  project_.file(".tessary-mock-restore.json", forged(project_.root()), 0600);
  EXPECT_FALSE(restore_abandoned_mock(project_.root(), env_));

  struct Case {
    std::string name;
    std::string text;
    mode_t mode;
    bool restores;
  };
  // Each refused case differs from the accepted one in a single point: the project named, or the
  // mode, where 0622 lets group and others write. The accepted case comes last because the checks
  // after the loop look at what it restored.
  const Case cases[] = {
      {"another project's", forged(outside.root()), 0600, false},
      {"open to others", forged(project_.root()), 0622, false},
      {"this project's", forged(project_.root()), 0600, true},
  };
  for (const Case& c : cases) {
    fs::create_directories(marker().parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the marker is read. Truncating keeps an existing file's mode, so the mode is set anew for
    // each case.
    std::ofstream(marker(), std::ios::binary | std::ios::trunc) << c.text;
    ::chmod(marker().c_str(), c.mode);
    EXPECT_EQ(restore_abandoned_mock(project_.root(), env_), c.restores) << c.name;
    EXPECT_EQ(read_file(victim), "precious") << c.name;
    EXPECT_TRUE(fs::exists(outside.root() / "gone")) << c.name;
    EXPECT_TRUE(fs::exists(temporary)) << c.name;
  }
  // The hook file it may name comes back, within 0777.
  EXPECT_EQ(read_file(hooks), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(hooks.c_str(), &st), 0);
  // The marker asked for 04755; limited to 0777 that leaves 0755, without the setuid bit.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace tessary
