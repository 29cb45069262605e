/*
 * Drives `run_turn` end to end against a fake tool server and then inspects the records the pool
 * left on disk. Each test has its own state directory, so servers are shared between turns of one
 * test but not between tests. The cases cover reuse and expiry of a server, refusals before and
 * after a launch, settings that separate servers, and both the TCP and the Unix-socket transport.
 * Expected messages are compared in full or by a fixed part, so a change of wording in the code
 * must be made here too.
 */
#include "tessary-core/io/http_controlled.h"

#include <gtest/gtest.h>

#include "tessary-core/io/server_pool.h"
#include "tessary-core/io/test_support.h"
#include "tessary-core/io/tool_server_testing.h"

namespace tessary::http_controlled {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Points the pool at a temporary directory through the fake environment, so the tests do not touch
// the user's own state.
class HttpControlled : public ::testing::Test {
 protected:
  HttpControlled() { env_.set("XDG_STATE_HOME", state_.root().string()); }

  ~HttpControlled() override {
    // Whatever servers the tests left are stopped now.
    std::error_code none;
    // With the error code given, a missing directory yields an empty loop instead of an exception,
    // which matters in a destructor and for tests that started no server. The zero grace makes
    // idle servers expire at once. `state_` still exists here, as members are destroyed after this
    // body.
    for (const auto& entry : fs::directory_iterator(state_.root() / "tessary" / "servers", none)) {
      (void)server_pool::reconcile(entry.path(), 0s);
    }
  }

  // A zero limit means no deadline. The model is left out, and `env` and `env_remove` keep their
  // empty defaults.
  TurnRequest request(std::string prompt, std::chrono::seconds limit = 0s) const {
    return TurnRequest{http::Dialect::kOpencode,
                       by_id("opencode"),
                       std::string(server_pool::kFakeToolServer),
                       std::nullopt,
                       limit,
                       PermissionMode::kDefault,
                       std::move(prompt),
                       state_.root().string()};
  }

  // Rebuilds the directory that `bring_up` derives for a job without settings of its own. It must
  // use the same key inputs, or the tests would look at the wrong entry.
  fs::path entry() const {
    return state_.root() / "tessary" / "servers" / pool_key("opencode", {}, {});
  }

  // The pool's sockets lie below it, and a Unix socket's address holds 107
  // bytes: a short base, whatever TMPDIR is.
  TempDir state_{"/var/tmp"};
  // Declared after `state_`, whose path the constructor stores in it.
  FakeEnvironment env_;
};

TEST_F(HttpControlled, TurnThroughAPooledServer) {
  int begun = 0;
  int ended = 0;
  // Filled by position: begin, redirections, end. The cancel hook stays empty.
  const TurnHooks hooks{[&](const http_turn::HttpTurn&) { ++begun; }, {}, [&] { ++ended; }};
  const ServedTurn first = run_turn(request("say hello"), hooks, env_);
  EXPECT_EQ(first.outcome.end, http_turn::TurnEnd(http_turn::end::Completed{}));
  EXPECT_EQ(first.outcome.text, "hello");
  EXPECT_EQ(first.text_source, "http:opencode-http");
  EXPECT_TRUE(first.session_id.value_or("").starts_with("ses_"));
  EXPECT_EQ(first.argv.at(1), "serve");
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(ended, 1);

  // The lease ended with the turn: the server stays, marked idle.
  const std::optional<server_pool::ServerRecord> record = server_pool::read_record(entry());
  // The checks below dereference the record, so the test stops here if there is none.
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->address.transport(), ServerTransport::kTcp);
  ASSERT_TRUE(record->idle_since.has_value());
  EXPECT_EQ(record->argv, first.argv);

  // Within the grace the same process serves the next turn.
  const ServedTurn second = run_turn(request("say hello"), {}, env_);
  EXPECT_EQ(second.outcome.text, "hello");
  // An equal process id shows that the second turn reused the server and did not start another
  // under the same key.
  EXPECT_EQ(server_pool::read_record(entry())->pid, record->pid);

  // Past it, the next reconciliation stops it.
  server_pool::ServerRecord stale = *server_pool::read_record(entry());
  // Moves the idle mark back instead of waiting: 61 seconds is just past the 60-second grace
  // passed to the reconciliation below.
  stale.idle_since = *stale.idle_since - 61;
  ASSERT_TRUE(server_pool::write_record(entry(), stale));
  EXPECT_EQ(server_pool::reconcile(entry(), 60s).value_or(std::nullopt), std::nullopt);
  // `stale` still names the old process, so this asks about the process itself and not about what
  // the pool has on record.
  EXPECT_FALSE(stale.is_running());
}

TEST_F(HttpControlled, TurnFailures) {
  // A prompt the server never admitted has no run to interrupt: the handle
  // is not attached to it.
  int begun = 0;
  const TurnHooks counted{.begin = [&](const http_turn::HttpTurn&) { ++begun; }};
  // The server is up and the session opens, but the prompt is turned down, so the failure counts
  // as a nonzero exit and not as a failed start.
  const ServedTurn refused = run_turn(request("refuse"), counted, env_);
  EXPECT_EQ(begun, 0);
  EXPECT_EQ(refused.outcome.message(), "the control server refused the prompt (400): prompt refused");
  EXPECT_EQ(refused.outcome.to_capture().status, Status::kNonzero);
  EXPECT_EQ(refused.text_source, std::nullopt);

  // The one-second limit also caps the readiness wait, as the smaller of 1 and 90 seconds. The
  // server left idle by the refused turn has the same key and can be reused, so the limit is spent
  // on the prompt.
  const ServedTurn late = run_turn(request("never idle", 1s), {}, env_);
  EXPECT_EQ(late.outcome.message(),
            "the harness turn exceeded its 1s deadline and was terminated by tessary");
  EXPECT_EQ(late.outcome.to_capture().status, Status::kTimeout);
}

TEST_F(HttpControlled, TheJobsSettingsReachTheServerItRunsOn) {
  // `seen` is what the server reports for the variable, and `key` holds the settings its pool
  // entry is expected to be filed under.
  struct Case {
    EnvPairs env;
    std::vector<std::string> env_remove;
    std::string seen;
    std::vector<KeyAssignment> key;
  };
  // In this order each case would find the previous one's server, were the
  // settings not part of which server a turn runs on.
  const Case cases[] = {
      {{}, {}, "unset", {}},
      {{{"TESSARY_FAKE_MARK", "blue"}}, {}, "blue", {{"TESSARY_FAKE_MARK", "blue"}}},
      {{{"TESSARY_FAKE_MARK", "blue"}}, {"TESSARY_FAKE_MARK"}, "unset", {{"TESSARY_FAKE_MARK", std::nullopt}}},
  };
  // The third case sets and removes the same variable. Removal is applied last, so the server sees
  // it unset, and the key records it as explicitly absent.
  for (const Case& c : cases) {
    TurnRequest asked = request("env TESSARY_FAKE_MARK");
    asked.env = c.env;
    asked.env_remove = c.env_remove;
    const ServedTurn turn = run_turn(asked, {}, env_);
    EXPECT_EQ(turn.outcome.text, c.seen) << turn.outcome.message().value_or("");
    const fs::path entry = state_.root() / "tessary" / "servers" / pool_key("opencode", c.key, {});
    // Finding a record under the expected key shows that the settings reached the key as well as
    // the server's environment.
    EXPECT_TRUE(server_pool::read_record(entry).has_value()) << c.seen;
  }
}

TEST_F(HttpControlled, RefusedBeforeAnyServerStarts) {
  TurnRequest asked = request("say hello");
  // No slash, hence no provider: the parse fails before the pool root is even resolved.
  asked.model = "claude-haiku";
  const ServedTurn turn = run_turn(asked, {}, env_);
  EXPECT_EQ(turn.outcome.message(),
            "a controlled `opencode` turn names its model to the session it opens, and that route "
            "takes a provider and an id: `--model claude-haiku` names no provider. Use the "
            "fully-qualified `<provider>/<model>` form (e.g. `anthropic/claude-haiku-4-5`), the "
            "same id `opencode run --model` takes");
  EXPECT_EQ(turn.outcome.to_capture().status, Status::kSpawnError);
  EXPECT_EQ(turn.argv, std::vector<std::string>{std::string(server_pool::kFakeToolServer)});
  // The entry directory is missing, which confirms that the refusal came before the pool was
  // touched.
  EXPECT_FALSE(fs::exists(entry()));

  // An empty environment gives no state directory, so there is nowhere to keep a pool.
  const ServedTurn no_root = run_turn(request("say hello"), {}, FakeEnvironment());
  EXPECT_EQ(no_root.outcome.message(), "no state directory to keep the control-server pool in");
  // This row has no server to start. That check comes before the root and the mode are looked at,
  // so the fake program name is not run.
  const ServedTurn no_server = run_turn(
      TurnRequest{http::Dialect::kOpencode, by_id("claude-code"), "claude", std::nullopt, 0s,
                  PermissionMode::kDefault, "hi", "/"},
      {}, env_);
  EXPECT_EQ(no_server.outcome.message(), "`claude-code` declares HTTP control but no server to run it");
}

// The counterpart of the refusal above: a name with a provider passes the check and the turn runs
// to its answer.
TEST_F(HttpControlled, AModelWithAProviderProceeds) {
  TurnRequest asked = request("say hello");
  asked.model = "anthropic/claude-haiku-4-5";
  EXPECT_EQ(run_turn(asked, {}, env_).outcome.text, "hello");
}

TEST_F(HttpControlled, AServerThatNeverComesUp) {
  // Lives long enough to be recorded, never long enough to answer.
  TurnRequest asked = request("say hello", 30s);
  // Each launch ends after half a second. The first exit leads to one relaunch, and the second is
  // reported. Because exits are noticed during the wait, the test need not last the full 30
  // seconds.
  asked.program = state_.file("dies-soon", "#!/bin/sh\nsleep 0.5\n", 0755).string();
  const ServedTurn turn = run_turn(asked, {}, env_);
  EXPECT_TRUE(turn.outcome.message().value_or("").starts_with(
      "the control server exited before it answered: "))
      << turn.outcome.message().value_or("");
}

TEST_F(HttpControlled, ASocketPathTooLongIsRefusedBeforeAnyServerStarts) {
  TurnRequest asked = request("go", 30s);
  asked.dialect = http::Dialect::kCrush;
  asked.row = by_id("crush");
  // 100 characters are a valid directory name, so creating the directories can succeed. With
  // "/tessary/servers/" (17) and "/server.sock" (12) the path has at least 129 bytes before the
  // base and the key are counted, well over the 107 allowed.
  const fs::path deep = state_.root() / std::string(100, 'd');
  env_.set("XDG_STATE_HOME", deep.string());
  const ServedTurn turn = run_turn(asked, {}, env_);
  EXPECT_TRUE(turn.outcome.message().value_or("").starts_with("the control-server socket " + deep.string()))
      << turn.outcome.message().value_or("");
  EXPECT_NE(turn.outcome.message().value_or("").find("keep the state directory on a shorter path"),
            std::string::npos);
}

TEST_F(HttpControlled, CrushTurnOnAPrivateSocket) {
  TurnRequest asked = request("go");
  asked.dialect = http::Dialect::kCrush;
  asked.row = by_id("crush");
  // A redirection waits for the run in flight to finish.
  int offered = 0;
  // Offers one redirection on the first call and none afterwards, so the turn makes exactly two
  // runs.
  const TurnHooks hooks{{}, [&]() -> std::optional<std::string> {
                          if (++offered == 1) return "ask";
                          return std::nullopt;
                        }, {}};
  const ServedTurn turn = run_turn(asked, hooks, env_);
  EXPECT_EQ(turn.outcome.end, http_turn::TurnEnd(http_turn::end::Completed{}));
  // This turn ends without answer text, so no text source is named either, although it completed.
  EXPECT_EQ(turn.outcome.text, std::nullopt);
  EXPECT_EQ(turn.text_source, std::nullopt);
  EXPECT_EQ(turn.session_id, "s1");
  // Not guarded in the default mode: the ask is allowed.
  EXPECT_EQ(turn.outcome.transcript,
            "{\"type\":\"message\",\"payload\":{\"prompt\":\"go\"}}\n{\"type\":\"run_complete\"}\n"
            "{\"type\":\"message\",\"payload\":{\"prompt\":\"ask\"}}\n"
            "{\"type\":\"permission_request\",\"payload\":{\"payload\":{\"id\":\"p1\",\"session_id\":"
            "\"s1\"}}}\n{\"type\":\"message\",\"payload\":{\"action\":\"allow\"}}\n"
            "{\"type\":\"run_complete\"}");

  const fs::path entry = state_.root() / "tessary" / "servers" / pool_key("crush", {}, {});
  const std::optional<server_pool::ServerRecord> record = server_pool::read_record(entry);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->address.text(), (entry / "server.sock").string());
  // The entry holds the socket, so its directory must be open to the owner alone.
  EXPECT_EQ(fs::status(entry).permissions(), fs::perms::owner_all);

  // The mode is checked before a server is acquired, so the one still idle from the turn above
  // does not change the answer.
  asked.mode = PermissionMode::kAuto;
  EXPECT_EQ(run_turn(asked, {}, env_).outcome.message(), "`crush` cannot express `--mode auto`");
}

}  // namespace
}  // namespace tessary::http_controlled
