// Mocked runs through the driver: the hook is in place while the tool runs
// and the project is as it was once the run is over, whichever way it ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "codec/json.h"
#include "tessary-core/io/mock.h"
#include "tessary-core/io/run.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary project, a directory holding a fake tool and its log, and paths for
// the rules and spy files. codex_run builds a request around the fake tool, which copies what it
// saw into log_; the tests then compare that log with what is left in project_ after the run.
class MockedRun : public ::testing::Test {
 protected:
  // A codex stand-in that keeps its arguments and the project's hook file as
  // it found them while it ran.
  RunRequest codex_run(MockRequest mock) const {
    // The script ignores a failing cp and exits 0, so a run without a hook file still succeeds and
    // simply leaves no hooks.json in the log. Tests read the absence of that copy as "no hook was
    // there", and the absence of `args` as "the tool never started".
    const fs::path codex = tools_.file(
        "codex",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > '" + (log_ / "args").string() + "'\n"
        "cp .codex/hooks.json '" + (log_ / "hooks.json").string() + "' 2>/dev/null\n"
        "exit 0\n",
        0755);
    RunRequest request;
    request.no_config = true;
    request.harnesses = {"codex"};
    request.bins = {"codex=" + codex.string()};
    request.prompts = {"Say hello."};
    request.dir = project_.root();
    request.mock_rules = mock.rules;
    request.spy_file = mock.spy_file;
    return request;
  }

  // Reads back one argument per line, as the script printed them; an argument containing a newline
  // would come out as several.
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream text(read_file(log_ / "args"));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }

  // The hook file codex is given: our one entry, written out pretty.
  std::string hooks_document() const {
    // The hook command names the running executable, which here is the test binary itself, so the
    // path is resolved through /proc/self/exe rather than written down.
    const std::string command =
        fmt::format("'{}' mock codex --rules '{}' --spy-file '{}'",
                    fs::read_symlink("/proc/self/exe").string(), rules_.string(), spy_.string());
    // The command goes through the JSON string writer first because it is spliced into the
    // document as a complete, quoted value. The doubled braces are fmt's escape for literal ones.
    std::string escaped;
    codec::append_json_string(escaped, command);
    const auto compact = codec::parse(fmt::format(
        R"({{"hooks":{{"PreToolUse":[{{"hooks":[{{"command":{},"type":"command"}}]}}]}}}})",
        escaped));
    return codec::pretty(*compact) + "\n";
  }

  ScopedStateHome state_;
  // Members initialise in declaration order, and log_, rules_ and spy_ are all built from tools_,
  // so tools_ must stay above them.
  TempDir project_;
  TempDir tools_;
  const fs::path log_ = tools_.dir("log");
  const fs::path rules_ = tools_.file(
      "rules.json", R"({"rules":[{"match":{"tool":"Bash"},"action":{"deny":{"message":"no"}}}]})");
  const fs::path spy_ = tools_.root() / "spy.jsonl";
};

// Checks both halves of a mocked run: the hook file as the tool saw it, and an empty project
// afterwards, which means that the .codex directory is gone as well as the file in it.
TEST_F(MockedRun, CodexRunsWithItsHookAndLeavesNoTrace) {
  const auto outcome = run_supervised(codex_run({rules_, spy_}), {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->report.results.at(0).status, Status::kOk);
  EXPECT_EQ(read_file(log_ / "hooks.json"), hooks_document());
  const std::vector<std::string> argv = args();
  ASSERT_GE(argv.size(), 3u);
  // Only the last three arguments are compared, so the test does not depend on how the rest of the
  // command line is built.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"-c", "features.hooks=true",
                                      "--dangerously-bypass-hook-trust"}));
  EXPECT_TRUE(fs::is_empty(project_.root()));

  ASSERT_TRUE(outcome->report.mock);
  EXPECT_EQ(outcome->report.mock->spy_file, spy_.string());
  EXPECT_EQ(outcome->report.mock->rules, codec::parse(read_file(rules_)).value());
}

TEST_F(MockedRun, AnExistingHookFileOfOurKindComesBackByteForByte) {
  const std::string command = fmt::format("'{}' mock codex --rules '{}' --spy-file '{}'",
                                    fs::read_symlink("/proc/self/exe").string(), rules_.string(),
                                    spy_.string());
  std::string escaped;
  codec::append_json_string(escaped, command);
  // Deliberately laid out unlike hooks_document(): compact, `type` before `command`, no final
  // newline. A hook file that was parsed and written again in the pretty form would therefore fail
  // the byte comparison, even with the same meaning.
  const std::string ours = fmt::format(
      "{{\"hooks\":{{\"PreToolUse\":[{{\"hooks\":[{{\"type\":\"command\",\"command\":{}}}]}}]}}}}",
      escaped);
  const fs::path hooks = project_.file(".codex/hooks.json", ours, 0600);
  const auto outcome = run_supervised(codex_run({rules_, spy_}), {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(read_file(log_ / "hooks.json"), ours);  // already holds the hook: left alone
  EXPECT_EQ(read_file(hooks), ours);
  EXPECT_EQ(fs::status(hooks).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(directory_tree(project_.root()).size(), 2u);  // .codex and its file
}

// Uses an error that comes after the hook is installed but before the tool starts: the label is
// refused, the project is empty again, and the missing `args` log shows that codex never ran.
TEST_F(MockedRun, ARunThatFailsAfterTheWiringStillPutsTheProjectBack) {
  RunRequest request = codex_run({rules_, spy_});
  request.history_labels = {"no-value"};  // refused once the hook is in place
  const auto outcome = run_supervised(request, {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), TessaryError::Kind::kHistoryLabelInvalid);
  EXPECT_TRUE(fs::is_empty(project_.root()));
  EXPECT_FALSE(fs::exists(log_ / "args"));
}

TEST_F(MockedRun, RefusalsWriteNothing) {
  const fs::path empty_match =
      tools_.file("empty.json", R"({"rules":[{"match":{},"action":{"deny":{"message":"m"}}}]})");
  const fs::path stub = tools_.file(
      "stub.json", R"({"rules":[{"match":{"tool":"x"},"action":{"stub":{"output":"ok"}}}]})");
  // Only the directory is created. The spy file itself must not exist, which lets the loop check
  // that a refused run did not create it.
  const fs::path spaced = tools_.dir("with space") / "spy.jsonl";
  // With a file already in the project, the before and after trees are compared on real content
  // rather than on two empty directories.
  project_.file("AGENTS.md", "keep");
  const auto before = directory_tree(project_.root());
  struct Case {
    std::vector<std::string> harnesses;
    MockRequest mock;
    TessaryError::Kind kind;
  };
  // Each row is refused for a different reason: a rule with an empty match, a harness pair
  // including qwen with a spy file, a stub action for a pair including goose, and a spy path
  // containing a space.
  const Case cases[] = {
      {{"codex"}, {empty_match, std::nullopt}, TessaryError::Kind::kMockRulesInvalid},
      {{"codex", "qwen"}, {std::nullopt, spy_}, TessaryError::Kind::kMockDeliveryUnsupported},
      {{"codex", "goose"}, {stub, std::nullopt}, TessaryError::Kind::kMockActionUnsupported},
      {{"codex"}, {std::nullopt, spaced}, TessaryError::Kind::kMockPathWhitespace},
  };
  for (const Case& c : cases) {
    RunRequest request = codex_run(c.mock);
    request.harnesses = c.harnesses;
    const auto outcome = run_supervised(request, {});
    ASSERT_FALSE(outcome) << c.harnesses.back();
    EXPECT_EQ(outcome.error().kind(), c.kind) << outcome.error().message();
    EXPECT_EQ(directory_tree(project_.root()), before) << outcome.error().message();
    EXPECT_FALSE(fs::exists(log_ / "args"));
    EXPECT_FALSE(fs::exists(spaced));
  }
}

// A mocked run killed with its hook in place leaves a live hook command; the
// next run there, mocked or not, first puts the project back.
TEST_F(MockedRun, APlainRunFirstPutsBackWhatAKilledMockedRunLeft) {
  // The hook is installed in a child process that ends through _exit, so no destructor runs there:
  // neither the one of `wiring` nor those of the fixture's temporary directories, which the parent
  // still needs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const RunRequest mocked = codex_run({rules_, spy_});
    const std::vector<HarnessIdentity> codex = {*HarnessIdentity::parse("codex")};
    auto wiring = setup_mock({rules_, spy_}, codex, project_.root(),
                             *BinOverrides::parse(mocked.bins), *process_environment());
    ::_exit(wiring.has_value() ? 0 : 1);  // killed: nothing is taken down
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Without this check the test could pass for the wrong reason, since a hook that was never left
  // behind also gives an empty project at the end.
  ASSERT_TRUE(fs::exists(project_.root() / ".codex" / "hooks.json"));

  // An empty MockRequest makes this a plain run, so any hook the tool saw could only be the
  // leftover one.
  const auto outcome = run_supervised(codex_run({}), {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_FALSE(fs::exists(log_ / "hooks.json"));  // the tool ran without the hook
  EXPECT_TRUE(fs::is_empty(project_.root()));
}

}  // namespace
}  // namespace tessary
