/*
 * Takes setup_session and finalize_session through a session's life against a real store in a
 * temporary directory. The usual order is to seed a record or leave the store empty, call setup,
 * build a RunResult by hand in place of a tool's answer, finalize, then read the record back.
 * Warnings are checked by capturing standard error around finalize_session, so their exact wording
 * is part of what these tests fix.
 */
#include "tessary-core/io/run_session.h"

#include <gtest/gtest.h>

#include "tessary-core/io/session.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture, hence its own empty store and project directory. The helpers
// share the name "print-7" and the same store path, so a record written by `store` is the one that
// `setup` finds.
class RunSessionTest : public ::testing::Test {
 protected:
  RunRequest request_named(std::string name) {
    RunRequest request;
    request.session = std::move(name);
    return request;
  }

  // Batch is fixed to false; a test varies just the selectors, fallback and control.
  std::expected<std::optional<SessionWiring>, TessaryError> setup(
      std::vector<std::string> selectors, bool fallback, bool control = false) {
    return setup_session(request_named("print-7"), dir_.root() / "store", selectors, false,
                         fallback, project_, control, env_);
  }

  fs::path file() const {
    return session::session_path(dir_.root() / "store", project_, "print-7");
  }

  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failed assertion
  // here ends the helper, not the calling test.
  void store(std::string_view harness, std::string token) {
    ASSERT_TRUE(session::write(file(), project_, HarnessIdentity::parse(harness).value(),
                               "print-7", std::move(token), std::nullopt));
  }

  TempDir dir_;
  // Must stay below dir_: members are initialized in declaration order and this one uses it.
  fs::path project_ = dir_.dir("project");
  FakeEnvironment env_;
};

TEST_F(RunSessionTest, FallbackAnchorsToTheStoredHarness) {
  // With nothing stored, the first capable candidate becomes the anchor.
  auto fresh = setup({"codex", "claude-code"}, true);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->anchor.text(), "codex");
  EXPECT_FALSE((*fresh)->continuing());

  store("claude-code", "tok-1");
  auto stored = setup({"codex", "claude-code"}, true);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->anchor.text(), "claude-code");
  EXPECT_EQ((*stored)->stored_token, "tok-1");

  // Without fallback no other candidate can be chosen, so codex meets claude-code's record and the
  // run is refused.
  EXPECT_EQ(setup({"codex"}, false).error().kind(), TessaryError::Kind::kSessionHarnessConflict);
}

TEST_F(RunSessionTest, WhichHarnessesCanCarryASession) {
  EXPECT_EQ(setup({"goose"}, false).error().message(),
            "harness `goose` does not support --session: it exposes no session id headlessly, so "
            "a named handle cannot be mapped to it. supported: claude-code, codex, opencode, "
            "qwen, cursor");
  // The same harness passes once control is on, since a control mechanism is then enough to carry
  // a session.
  EXPECT_TRUE(setup({"goose"}, false, true));
  EXPECT_EQ(setup({"codex", "claude-code"}, false).error().kind(),
            TessaryError::Kind::kSessionMultipleHarnesses);
}

TEST_F(RunSessionTest, AnOlderRecordIsNotContinuedAndIsReplaced) {
  // Written as raw JSON to give the record an older schema_version along with an otherwise
  // plausible token, "old", that must not be resumed.
  dir_.file(fs::relative(file(), dir_.root()),
            R"({"schema_version":"0.1","name":"print-7","project":"p","harness":"claude-code",)"
            R"("token":"old","created":"2026-01-01T00:00:00Z","updated":"2026-01-01T00:00:00Z"})");
  auto wiring = setup({"claude-code"}, false);
  ASSERT_TRUE(wiring && *wiring);
  EXPECT_FALSE((*wiring)->continuing());
  RunResult answer;
  answer.harness_id = "claude-code";
  answer.session_id = "new";
  const auto report = finalize_session(*wiring, &answer, false);
  // The unusable record does not block the name: the new id takes its place.
  EXPECT_EQ(session::read(file())->token, "new");
  EXPECT_FALSE(report->resumed);
}

TEST_F(RunSessionTest, AnotherIdentityTakesTheHandleOver) {
  store("codex", "tok-codex");
  // Fallback anchors to codex because of the stored record; the answer below then comes from the
  // other candidate.
  auto wiring = setup({"codex", "claude-code"}, true);
  ASSERT_TRUE(wiring && *wiring);
  RunResult answer;
  answer.harness_id = "claude-code";
  answer.session_id = "tok-claude";
  testing::internal::CaptureStderr();
  const auto report = finalize_session(*wiring, &answer, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tessary: warning: session `print-7` was bound to `codex`, but `claude-code` ran this "
            "turn, so the handle now continues on `claude-code` (a native session token is not "
            "portable between identities)\n");
  EXPECT_EQ(session::read(file())->harness.text(), "claude-code");
  // A token was stored, but it belonged to codex, so the turn by claude-code resumed nothing.
  EXPECT_FALSE(report->resumed);
  EXPECT_EQ(report->session_id, "tok-claude");
}

TEST_F(RunSessionTest, ARunRefusedBeforeTheToolAnsweredBindsNothing) {
  struct Case {
    std::string name;
    Status status;
    std::optional<FailureKind> kind;
    bool binds;
  };
  // Every case prints a session id, so only the status and failure kind decide. The two nonzero
  // exits that bind nothing differ from the rate-limited one in kind alone.
  const Case cases[] = {
      {"not signed in", Status::kNonzero, FailureKind::kAuth, false},
      {"untrusted directory", Status::kNonzero, FailureKind::kUntrustedDirectory, false},
      {"not installed", Status::kSkipped, std::nullopt, false},
      {"could not start", Status::kSpawnError, std::nullopt, false},
      {"rate limited after it answered", Status::kNonzero, FailureKind::kRateLimit, true},
      {"answered", Status::kOk, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's record; otherwise a binding left behind could make a refused case
    // look bound.
    fs::remove_all(dir_.root() / "store");
    auto wiring = setup({"qwen"}, false);
    ASSERT_TRUE(wiring && *wiring);
    RunResult result;
    result.harness_id = "qwen";
    result.status = c.status;
    result.failure_kind = c.kind;
    result.session_id = "printed-by-the-tool";
    testing::internal::CaptureStderr();
    const auto report = finalize_session(*wiring, &result, false);
    // A refused run must not claim that the harness exposed no session id, although its id is
    // discarded.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(session::read(file()).has_value(), c.binds);
    EXPECT_EQ(report->session_id.has_value(), c.binds);
  }

  // A session bound before keeps its conversation.
  store("qwen", "tok-1");
  auto wiring = setup({"qwen"}, false);
  ASSERT_TRUE(wiring && *wiring);
  RunResult refused;
  refused.harness_id = "qwen";
  refused.status = Status::kNonzero;
  refused.failure_kind = FailureKind::kAuth;
  refused.session_id = "printed-by-the-tool";
  const auto report = finalize_session(*wiring, &refused, false);
  EXPECT_EQ(session::read(file())->token, "tok-1");
  // The report names the kept conversation, not the id printed by the refused run.
  EXPECT_EQ(report->session_id, "tok-1");
}

// A run without a session id stores nothing; the warning is for a run that
// ended on its own, not one its caller cancelled.
TEST_F(RunSessionTest, ARunWithoutASessionIdStoresNothingAndWarnsUnlessCancelled) {
  for (const Status status : {Status::kNonzero, Status::kCancelled}) {
    auto wiring = setup({"claude-code"}, false);
    ASSERT_TRUE(wiring && *wiring);
    RunResult answer;
    answer.harness_id = "claude-code";
    answer.status = status;
    testing::internal::CaptureStderr();
    (void)finalize_session(*wiring, &answer, false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              status == Status::kCancelled
                  ? ""
                  : "tessary: warning: harness `claude-code` exposed no session id, so "
                    "`--session print-7` cannot be continued (nothing was stored)\n");
    // Holds for both statuses, which also means the second pass starts from an empty store like
    // the first.
    EXPECT_FALSE(fs::exists(file()));
  }
}

TEST_F(RunSessionTest, ADryRunStoresNothing) {
  store("claude-code", "tok-1");
  auto wiring = setup({"claude-code"}, false);
  ASSERT_TRUE(wiring && *wiring);
  testing::internal::CaptureStderr();
  // A dry run has no answering result, so the null pointer makes the report describe the anchor
  // and its stored token.
  const auto report = finalize_session(*wiring, nullptr, true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(report->session_id, "tok-1");
  // Reports that the session would be continued, though nothing ran.
  EXPECT_TRUE(report->resumed);
  EXPECT_EQ(session::read(file())->token, "tok-1");
}

}  // namespace
}  // namespace tessary
