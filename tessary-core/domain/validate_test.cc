/*
 * Runs the checks on rows looked up in the registry itself, not on made-up specs, so a change to a
 * harness's capabilities can fail these tests without any change to the checks. Refusals are
 * compared by kind, or by full message where the wording and the values filled into it matter.
 */
#include "tessary-core/domain/validate.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// Callers pass the returned vector straight into a check as a span. The temporary lives until the
// end of the full expression, which is long enough because the results hold no reference to it.
std::vector<const HarnessSpec*> rows(std::initializer_list<std::string_view> ids) {
  std::vector<const HarnessSpec*> out;
  for (std::string_view id : ids) out.push_back(by_id(id));
  return out;
}

// The whole strings are compared, so registry order and the separator are pinned along with
// membership.
TEST(Capabilities, ListsOfTheRegistry) {
  EXPECT_EQ(resume_capable_ids(), "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor");
  EXPECT_EQ(fork_capable_ids(), "claude-code, opencode");
  EXPECT_EQ(reasoning_capable_ids(), "claude-code, codex, copilot, cursor");
  EXPECT_EQ(control_capable_ids(), "claude-code, codex, opencode, goose, crush, copilot");
  EXPECT_EQ(session_capable_ids(), "claude-code, codex, opencode, qwen, cursor");
  EXPECT_EQ(control_session_capable_ids(), "claude-code, codex");
}

TEST(EffectiveTimeout, ApprovalWaitAndLimits) {
  struct Case {
    std::optional<std::uint64_t> timeout;
    bool may_hang;
    std::uint64_t limit;
  };
  // The pair to note is nullopt and 0 with may_hang true: the first takes the default of 120, the
  // second turns the limit off.
  for (const Case& c : {Case{std::nullopt, true, 120}, Case{0, true, 0}, Case{30, true, 30},
                        Case{30, false, 30}, Case{std::nullopt, false, 0}, Case{0, false, 0}}) {
    EXPECT_EQ(effective_timeout(c.timeout, c.may_hang).value(), c.limit);
  }
  EXPECT_EQ(hang_prone(PermissionMode::kDefault, rows({"claude-code", "cursor", "codex"})),
            std::vector<std::string>{"cursor"});
}

TEST(ValidateControl, Mechanisms) {
  const auto check = [](std::initializer_list<std::string_view> ids, auto change) {
    // Both flags are needed to get past the first two tests of validate_control; each case then
    // changes at most one field. Designated initializers must follow the order in which
    // ControlCheck declares its fields.
    ControlCheck c{.has_session = true, .control = true};
    change(c);
    return validate_control(c, rows(ids));
  };
  const auto same = [](ControlCheck&) {};
  // Refused because the row's support for edit mode has a non-empty env, not because the mode is
  // missing.
  EXPECT_EQ(check({"opencode"}, [](ControlCheck& c) { c.mode = PermissionMode::kEdit; })
                .error()
                .kind(),
            TessaryError::Kind::kControlModeUnsupported);
  EXPECT_EQ(check({"opencode"}, [](ControlCheck& c) { c.stream = true; }).error().kind(),
            TessaryError::Kind::kControlStreamUnsupported);
  EXPECT_EQ(check({"opencode"}, same).value(), ControlMechanism::kOpencodeHttp);
  EXPECT_EQ(check({"claude-code"},
                  [](ControlCheck& c) { c.explicit_format = OutputFormat::kJson; })
                .error()
                .message(),
            "harness `claude-code` needs output format `stream-json` for --control, but `json` "
            "was selected; drop the explicit --output-format");
  // Fallback lifts the single-harness rule, and the answer is the first row's mechanism.
  EXPECT_EQ(check({"codex", "claude-code"}, [](ControlCheck& c) { c.fallback = true; }).value(),
            ControlMechanism::kCodexAppServer);
  // Codex passes the loop, then qwen stops it.
  EXPECT_EQ(check({"codex", "qwen"}, [](ControlCheck& c) { c.fallback = true; }).error().kind(),
            TessaryError::Kind::kControlUnsupported);
  EXPECT_EQ(check({"codex", "claude-code"}, same).error().kind(),
            TessaryError::Kind::kControlSingleHarness);
  EXPECT_EQ(check({"codex"}, [](ControlCheck& c) { c.schema = true; }).error().kind(),
            TessaryError::Kind::kControlSchema);
}

TEST(ValidateOptions, ModesReasoningAndSessionFormats) {
  EXPECT_EQ(validate_modes(PermissionMode::kReadOnly, rows({"crush"})).error().message(),
            "harness `crush` does not support `--mode read-only`. supported modes: default, "
            "bypass");
  FileConfig config;
  // No option is given below, so this config entry alone triggers the refusal; with an empty
  // config the same row passes.
  config.harness["goose"].reasoning = "high";
  EXPECT_EQ(validate_reasoning(std::nullopt, config, rows({"goose"})).error().kind(),
            TessaryError::Kind::kReasoningUnsupported);
  EXPECT_TRUE(validate_reasoning(std::nullopt, {}, rows({"goose"})));
  EXPECT_TRUE(validate_fork(false, rows({"codex"})));
  // Two rows may stream because the last argument, fallback, is true.
  EXPECT_TRUE(validate_stream(true, 2, false, false, true));
  const auto anchor = HarnessIdentity::parse("cursor").value();
  EXPECT_EQ(validate_session_output_format(anchor, OutputFormat::kJson).error().message(),
            "harness `cursor` cannot capture --session under explicitly selected output format "
            "`json`: its session id is emitted only in stream-json. Remove --output-format/config "
            "`output_format` to let tessary select a session-bearing format");
  EXPECT_TRUE(validate_session_output_format(anchor, OutputFormat::kStreamJson));
}

}  // namespace
}  // namespace tessary
