/*
 * Runs whole harness turns against a fake OpenCode server and checks how each one ends, what text
 * it yields and how it maps to a Capture. The fixture leases the server and waits until it
 * answers; a test then opens a turn on it and passes that to run() with a prompt whose wording
 * picks the server's behaviour. Callbacks in the controls let a test count admissions, redirect or
 * cancel while run() follows the turn. The last tests use no leased server: they cover the capture
 * mapping, readiness against a scripted HTTP server, and client ids across a fork.
 */
#include "tessary-core/io/http_turn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tessary-core/io/http_testing.h"
#include "tessary-core/io/test_support.h"
#include "tessary-core/io/tool_server_testing.h"

namespace tessary::http_turn {
namespace {

using namespace std::chrono_literals;
using server_pool::ServerLease;

// A fake OpenCode server from a private pool, stopped when the test ends.
class FakeOpencode : public ::testing::Test {
 protected:
  // The steps build on each other: the endpoint comes from the leased server's record, and
  // readiness is polled on that endpoint. A failed ASSERT here keeps the test body from running,
  // so the tests can use endpoint_ without checking it.
  void SetUp() override {
    auto lease = server_pool::acquire(pool_.root(), "fake", server_pool::fake_plan(), 0s);
    ASSERT_TRUE(lease.has_value()) << lease.error().text;
    lease_.emplace(std::move(*lease));
    endpoint_ = *http::Endpoint::of(lease_->record().address);
    ServerLease* held = &*lease_;
    // The callback tells await_ready whether the process still runs, so a server that dies while
    // starting can be told apart from one that is slow to answer.
    ASSERT_EQ(await_ready(http::Dialect::kOpencode, *endpoint_, 30s,
                          [held] { return held->record().is_running(); }),
              Readiness(readiness::Ready{}));
  }

  HttpTurn open_turn() {
    auto turn = open(http::Dialect::kOpencode, *endpoint_, "/work", true, "tessary", std::nullopt);
    if (!turn) ADD_FAILURE() << turn.error().text;
    return *turn;
  }

  // Declared before lease_ so that it is destroyed after it: the leased server belongs to a pool
  // rooted in this directory.
  TempDir pool_;
  std::optional<ServerLease> lease_;
  std::optional<http::Endpoint> endpoint_;
};

TEST_F(FakeOpencode, CompletedTurn) {
  const HttpTurn turn = open_turn();
  EXPECT_TRUE(turn.session_id().starts_with("ses_"));
  const TurnOutcome outcome = run(turn, "say hello", false, 0s, {});
  EXPECT_EQ(outcome.end, TurnEnd(end::Completed{}));
  EXPECT_EQ(outcome.text, "hello");
  // Exactly two newlines, so a lost or an extra transcript line fails here.
  EXPECT_EQ(std::count(outcome.transcript.begin(), outcome.transcript.end(), '\n'), 2);
  EXPECT_EQ(outcome.message(), std::nullopt);
  EXPECT_FALSE(outcome.started_at.empty());
  // Interrupting a turn that has already completed still succeeds, so a caller that loses the race
  // with the end gets no error.
  EXPECT_TRUE(turn.interrupt().has_value());
}

TEST_F(FakeOpencode, TurnEnds) {
  struct Case {
    std::string_view prompt;
    std::chrono::seconds timeout;
    TurnEnd end;
    int admissions;  // heard by the caller, who may interrupt from then on
  };
  // A timeout of 0s does not expire at once: "refuse" and "close" run with it and still reach
  // their own ends. Only "never idle" relies on the deadline. A refused prompt is never admitted,
  // hence its count of 0.
  const Case cases[] = {
      {"refuse", 0s, end::Failed{"the control server refused the prompt (400): prompt refused"}, 0},
      {"never idle", 1s,
       end::TimedOut{"the harness turn exceeded its 1s deadline and was terminated by tessary"}, 1},
      {"close", 0s, end::Failed{"the control server closed the event stream before the turn ended"},
       1},
  };
  for (const Case& c : cases) {
    int admissions = 0;
    const TurnOutcome outcome =
        run(open_turn(), c.prompt, false, c.timeout, {.admitted = [&] { ++admissions; }});
    EXPECT_EQ(outcome.end, c.end) << c.prompt;
    EXPECT_EQ(outcome.text, std::nullopt) << c.prompt;
    EXPECT_EQ(outcome.to_capture().error, outcome.message());
    EXPECT_EQ(admissions, c.admissions) << c.prompt;
  }
}

// The third argument of run() decides the reply to a permission request: true rejects it, false
// allows it once. The fake server reports the answer it got as the turn's text.
TEST_F(FakeOpencode, PermissionAnswers) {
  EXPECT_EQ(run(open_turn(), "ask", true, 0s, {}).text, "answered reject");
  EXPECT_EQ(run(open_turn(), "ask", false, 0s, {}).text, "answered once");
}

TEST_F(FakeOpencode, AnAskOfAnotherSessionIsLeftUnanswered) {
  ::testing::internal::CaptureStderr();
  const TurnOutcome outcome = run(open_turn(), "ask elsewhere", false, 0s, {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tessary: warning: ignored a permission request for another session (ses_elsewhere)\n");
  // The usual text shows that the run carried on past the foreign request instead of stalling on
  // it or failing.
  EXPECT_EQ(outcome.text, "hello");
}

TEST_F(FakeOpencode, RedirectionStartsANewPrompt) {
  int asked = 0;
  // The first two asks give nothing and the third gives the new prompt. As "never idle" does not
  // finish and no deadline is set, a Completed end can only come from the redirected prompt.
  const RedirectSource redirects = [&]() -> std::optional<std::string> {
    if (++asked == 3) return "say hello";
    return std::nullopt;
  };
  const TurnOutcome outcome = run(open_turn(), "never idle", false, 0s, {.redirects = redirects});
  EXPECT_EQ(outcome.end, TurnEnd(end::Completed{}));
  EXPECT_EQ(outcome.text, "hello");
}

TEST_F(FakeOpencode, APromptARedirectionReplacedMayFailWithoutEndingTheTurn) {
  // The first prompt's refusal arrives only after the redirected prompt is
  // admitted; the redirected prompt's own run decides the end.
  struct Case {
    std::string_view redirected;
    std::chrono::seconds timeout;
    TurnEnd end;
    std::optional<std::string> text;
  };
  // In the second case the redirected prompt does not finish either, so the deadline must end the
  // turn. Had the late refusal of the first prompt counted, the end would be Failed and not
  // TimedOut.
  const Case cases[] = {
      {"say hello", 0s, end::Completed{}, "hello"},
      {"never idle", 1s,
       end::TimedOut{"the harness turn exceeded its 1s deadline and was terminated by tessary"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    bool given = false;
    const RedirectSource redirects = [&]() -> std::optional<std::string> {
      // std::exchange returns the old value, so the first ask sees false and hands over the
      // prompt, and later asks see true and give nothing.
      if (std::exchange(given, true)) return std::nullopt;
      return std::string(c.redirected);
    };
    const TurnOutcome outcome =
        run(open_turn(), "refuse late", false, c.timeout, {.redirects = redirects});
    EXPECT_EQ(outcome.end, c.end) << c.redirected;
    EXPECT_EQ(outcome.text, c.text) << c.redirected << ": " << outcome.transcript;
  }
}

TEST_F(FakeOpencode, TheInterruptedRunsIdleDoesNotEndTheRedirectedTurn) {
  // As the control handle does it: the interrupt is delivered, then the
  // redirection is handed over. The aborted run reports its idle before the
  // interrupt is answered ("never idle") or only after the redirected
  // prompt is admitted ("late idle"); either way that idle is not the end.
  for (const std::string_view first : {"never idle", "late idle"}) {
    // Kept in a variable because the redirect callback must interrupt the same turn that run() is
    // following.
    const HttpTurn turn = open_turn();
    int asked = 0;
    int admissions = 0;
    const RedirectSource redirects = [&]() -> std::optional<std::string> {
      if (++asked != 3) return std::nullopt;
      EXPECT_TRUE(turn.interrupt());
      return "say hello";
    };
    const TurnOutcome outcome = run(turn, first, false, 0s,
                                    {.redirects = redirects, .admitted = [&] { ++admissions; }});
    EXPECT_EQ(outcome.end, TurnEnd(end::Completed{})) << first;
    EXPECT_EQ(outcome.text, "hello") << first << ": " << outcome.transcript;
    // Two prompts go out, but the caller hears of one admission for the whole turn.
    EXPECT_EQ(admissions, 1) << first;
  }
}

TEST_F(FakeOpencode, ACancelFromAnotherThreadEndsTheTurn) {
  const std::string cancelled_sentence =
      "the harness turn was cancelled: tessary interrupted it on the control server before it "
      "finished. Suggestion: re-run when the work should complete";
  // Asked once before the prompt and on every pass after it: the second ask
  // means the prompt is out and the turn is being followed.
  std::mutex mutex;
  std::condition_variable asked_again;
  int asks = 0;
  bool over = false;  // the canceller is not left waiting by a turn that failed
  // Atomic because the callback reads it after releasing the mutex, while the canceller thread may
  // be writing it.
  std::atomic<bool> cancel{false};
  const TurnControls controls{.cancelled = [&] {
    {
      std::lock_guard lock(mutex);
      ++asks;
    }
    asked_again.notify_all();
    return cancel.load();
  }};
  // Declared after the mutex, the condition variable and the flags it uses, so its joining
  // destructor runs before they are destroyed.
  std::jthread canceller([&] {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a second ask that came before this thread got
    // here is not missed.
    asked_again.wait(lock, [&] { return asks >= 2 || over; });
    cancel.store(true);
  });
  // The deadline only bounds a failure.
  const TurnOutcome outcome = run(open_turn(), "never idle", false, 120s, controls);
  {
    std::lock_guard lock(mutex);
    over = true;
  }
  asked_again.notify_all();
  EXPECT_EQ(outcome.end, TurnEnd(end::Cancelled{cancelled_sentence}));
  EXPECT_EQ(outcome.to_capture().status, Status::kCancelled);

  // Cancelled before it starts, no prompt is sent.
  const TurnOutcome unstarted =
      run(open_turn(), "say hello", false, 0s, {.cancelled = [] { return true; }});
  EXPECT_EQ(unstarted.end, TurnEnd(end::Cancelled{cancelled_sentence}));
  // An empty transcript shows that no event was followed. The end is Cancelled with the same
  // sentence, not NotStarted.
  EXPECT_EQ(unstarted.transcript, "");
}

TEST(TurnOutcome, Captures) {
  struct Case {
    TurnEnd end;
    Status status;
  };
  const Case cases[] = {{end::Completed{}, Status::kOk},
                        {end::TimedOut{"t"}, Status::kTimeout},
                        {end::NotStarted{"n"}, Status::kSpawnError},
                        {end::Failed{"f"}, Status::kNonzero},
                        {end::Cancelled{"c"}, Status::kCancelled}};
  for (const Case& c : cases) {
    const TurnOutcome outcome =
        TurnOutcome::ended(c.end, "  answer \n", "a\nb", "2026-01-01T00:00:00.000Z", 1500ms);
    // The transcript "a\nb" becomes stdout_text, while the answer stays apart in outcome.text,
    // trimmed from "  answer \n" to "answer". The exit code stays empty for every end, even the
    // one that maps to kNonzero.
    const Capture capture = outcome.to_capture();
    EXPECT_EQ(capture.status, c.status);
    EXPECT_EQ(capture.stdout_text, "a\nb");
    EXPECT_EQ(capture.stderr_text, "");
    EXPECT_EQ(capture.exit_code, std::nullopt);
    EXPECT_EQ(capture.duration_ms, 1500u);
    EXPECT_EQ(capture.error, outcome.message());
    EXPECT_EQ(outcome.text, "answer");
  }
  // A failure before any turn counts as a spawn error and has no length: both timestamps are the
  // same.
  const TurnOutcome failed = TurnOutcome::failed("no server");
  EXPECT_EQ(failed.to_capture().status, Status::kSpawnError);
  EXPECT_EQ(failed.started_at, failed.finished_at);
  EXPECT_EQ(failed.duration_ms, 0u);
}

TEST(AwaitReady, OnlyTheServersOwnAnswer) {
  // Every request gets an empty 404: something listens at the address, but it does not answer as
  // OpenCode would.
  http::ScriptedServer impostor([](int fd, const std::string&) {
    http::ScriptedServer::write(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  const http::Endpoint at{impostor.port()};
  EXPECT_EQ(await_ready(http::Dialect::kOpencode, at, 1s, [] { return true; }),
            Readiness(readiness::NoAnswer{"the control server did not answer within 1s: something "
                                          "else answered at its address"}));
  // Crush listens inside the private pool entry: any answer there is its own.
  EXPECT_EQ(await_ready(http::Dialect::kCrush, at, 1s, [] { return true; }),
            Readiness(readiness::Ready{}));
  // The same address was Ready a moment ago. With the process reported dead, the answer there no
  // longer counts and the result is Exited.
  EXPECT_EQ(await_ready(http::Dialect::kCrush, at, 1s, [] { return false; }),
            Readiness(readiness::Exited{"the control server exited before it answered: it never "
                                        "accepted a connection"}));
}

TEST(ClientId, StableInAProcessAndNotAcross) {
  const std::string id = client_id("crush");
  EXPECT_EQ(client_id("crush"), id);
  EXPECT_NE(client_id("opencode"), id);
  ASSERT_EQ(id.size(), 36u);
  // In the 36-character UUID form, index 14 is the version digit and index 19 the first digit of
  // the variant group.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(id[19], '8');
  EXPECT_TRUE(http::ClientId::from(id).has_value());

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child starts with a copy of the parent's memory, including whatever client_id() has kept
  // by now. A different id in the child therefore shows that an inherited value is not reused.
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string other = client_id("crush");
    (void)::write(out[1], other.data(), other.size());
    ::_exit(0);
  }
  ::close(out[1]);
  char buffer[64];
  // One read is enough: the child sends its short id in a single write, and the buffer has room
  // for more than 36 bytes.
  const ssize_t n = ::read(out[0], buffer, sizeof buffer);
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), id);
}

}  // namespace
}  // namespace tessary::http_turn
