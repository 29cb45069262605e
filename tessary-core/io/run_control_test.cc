/*
 * Drives runs end to end against small shell scripts and a fake tool server, then checks the
 * report, the files left on disk and how long a stop took. Because `run_supervised` blocks its
 * caller, a test that interrupts or cancels a live run starts it on a second thread, waits for a
 * file that proves the run got far enough, acts, and joins before it reads the outcome. The
 * controlled runs speak either over a script's standard input and output or to a pooled server
 * that outlives the run. The streaming tests watch lines and events as they arrive, and stop a job
 * from the callback's return value.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tessary-core/io/run.h"
#include "tessary-core/io/runner.h"
#include "tessary-core/io/server_pool.h"
#include "tessary-core/io/test_support.h"
#include "tessary-core/io/tool_server_testing.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks for the path before checking the clock, then every 10 ms for about 30 s. It proves
// existence only, not complete content, so a file whose content matters must be moved into place
// whole, as the script below does with `1.tmp`.
bool appears(const fs::path& path) {
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The order rests on `log/1`: it appears once the tool has read the first prompt, so the interrupt
// meets a turn in flight. The tool's first result line reports an error, yet the run must go on to
// the redirected prompt and take its text from the second result.
TEST(ControlledRun, InterruptAndRedirectAClaudeTurnOverTheSocket) {
  TempDir dir;
  const fs::path log = dir.dir("log");
  // Each line the tool reads is kept; it answers a result line after the
  // interrupt and after the redirected message, then waits for end of file.
  const fs::path claude = dir.file(
      "claude",
      "#!/bin/sh\n"
      "cd '" + log.string() + "'\n"
      "IFS= read -r line; printf '%s\\n' \"$line\" > 1.tmp; mv 1.tmp 1\n"
      "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-1\"}'\n"
      "IFS= read -r line; printf '%s\\n' \"$line\" > 2\n"
      "echo '{\"type\":\"result\",\"subtype\":\"error_during_execution\",\"session_id\":\"s-1\"}'\n"
      "IFS= read -r line; printf '%s\\n' \"$line\" > 3\n"
      "echo '{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"43\",\"session_id\":\"s-1\"}'\n"
      "if IFS= read -r line; then echo more > 4; else echo eof > 4; fi\n",
      0755);
  RunRequest request;
  request.no_config = true;
  request.harnesses = {"claude-code"};
  request.bins = {"claude-code=" + claude.string()};
  request.prompts = {"Print 42"};
  request.control = true;
  request.session = "Print 42";
  request.session_dir = dir.root() / "sessions";
  request.timeout = 60;

  // Empty until the thread stores the run's outcome; it is read only after the join, which is what
  // makes that access free of a race.
  std::optional<std::expected<RunOutcome, TessaryError>> outcome;
  std::thread run([&] { outcome = run_supervised(request, {}); });
  // The socket's file name comes from the session name in lower case with the space as a hyphen:
  // "Print 42" gives `print-42.sock`.
  const fs::path socket = dir.root() / "sessions" / "control" / "print-42.sock";
  const bool opened = appears(log / "1");
  const std::string answer =
      opened ? ask(socket, R"({"v":2,"verb":"interrupt","input":"Print 43"})" "\n",
                   RequestEnd::kKeepOpen)
             : "";
  // The join comes before the first ASSERT, because ASSERT returns from the test and destroying a
  // thread still joinable ends the process. If the tool never started, no request is sent and the
  // run's 60 s timeout bounds the wait.
  run.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(answer, "{\"v\":2,\"ok\":true,\"mechanism\":\"claude-control-request\",\"redirected\":true}\n");
  ASSERT_TRUE(outcome && *outcome) << (*outcome).error().message();

  // The four files give the order of the dialogue: first prompt, interrupt, redirected prompt,
  // then end of file. The last shows that the run closes the tool's input after the second result
  // instead of sending more.
  EXPECT_EQ(read_file(log / "1"), prompt_frame("Print 42"));
  EXPECT_EQ(read_file(log / "2"), interrupt_frame("oh-control-1"));
  EXPECT_EQ(read_file(log / "3"), prompt_frame("Print 43"));
  EXPECT_EQ(read_file(log / "4"), "eof\n");
  const RunReport& report = (*outcome)->report;
  ASSERT_TRUE(report.control);
  EXPECT_EQ(report.control->path, socket.string());
  EXPECT_EQ(report.control->mechanism, ControlMechanism::kClaudeControlRequest);
  ASSERT_EQ(report.control->events.size(), 1u);
  EXPECT_TRUE(report.control->events[0].delivered);
  EXPECT_TRUE(report.control->events[0].redirected);
  EXPECT_EQ(report.results.at(0).status, Status::kOk);
  EXPECT_EQ(report.results.at(0).text, "43");
  EXPECT_FALSE(fs::exists(socket));
}

// A clean exit of the process must not hide a refusal inside the dialogue: the status is
// `kNonzero`, and both the error text and the authentication kind reflect the JSON-RPC error. The
// script's replies carry the fixed ids 1 and 2, so it relies on the requests being numbered in
// that order. Its closing `cat` keeps it alive until its input ends.
TEST(ControlledRun, ADialogueTheToolRefusesIsAFailure) {
  TempDir dir;
  // copilot --acp, not signed in: it answers initialize, refuses session/new, exits 0.
  const fs::path copilot = dir.file(
      "copilot",
      "#!/bin/sh\n"
      "IFS= read -r line\n"
      "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'\n"
      "IFS= read -r line\n"
      "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"error\":{\"code\":-32000,\"message\":\"Authentication "
      "required\"}}'\n"
      "cat > /dev/null\n",
      0755);
  RunRequest request;
  request.no_config = true;
  request.harnesses = {"copilot"};
  request.bins = {"copilot=" + copilot.string()};
  request.prompts = {"Say hello."};
  request.control = true;
  request.session = "s";
  request.session_dir = dir.root() / "sessions";
  request.timeout = 60;
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  const RunResult& result = outcome->report.results.at(0);
  EXPECT_EQ(result.status, Status::kNonzero);
  EXPECT_EQ(result.failure_kind, FailureKind::kAuth);
  EXPECT_EQ(result.error, "harness `copilot` refused the controlled turn: Authentication required");
  EXPECT_EQ(result.text, std::nullopt);
  EXPECT_EQ(outcome->exit_code, 1);
}

// Controlled opencode runs on the fake tool server, their pool kept under a
// private state directory.
class HttpControlledRun : public ::testing::Test {
 protected:
  // A pooled server outlives its run, so each entry is reconciled here with no time allowed. This
  // body runs before `state_` is destroyed, while the paths are still valid. The error code lets a
  // test that never made the directory pass through with an empty loop instead of an exception.
  ~HttpControlledRun() override {
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(servers(), none)) {
      (void)server_pool::reconcile(entry.path(), 0s);
    }
  }

  // Tests also use the absence of this directory as proof that no server was brought up.
  fs::path servers() const { return state_.root() / "tessary" / "servers"; }

  // The one pool entry the runs share.
  fs::path entry() const {
    // Takes whichever entry the directory yields first, which is sound only while the runs of a
    // test share one. With no directory or an empty one it gives a path that names no entry.
    std::error_code none;
    for (const auto& found : fs::directory_iterator(servers(), none)) return found.path();
    return servers() / "none";
  }
  // Read from disk at each call, so a value kept from an earlier call can be compared with what a
  // later run wrote.
  std::optional<server_pool::ServerRecord> record() const {
    return server_pool::read_record(entry());
  }

  // Each run opens its own conversation: a named session cannot continue on
  // this mechanism.
  RunRequest opencode(std::string prompt, std::string session = "print 42") const {
    // The default session "print 42" yields the `print-42.sock` that the interrupt test waits for.
    // A test that makes several runs passes a different name for each.
    RunRequest request;
    request.no_config = true;
    request.harnesses = {"opencode"};
    request.bins = {"opencode=" + std::string(server_pool::kFakeToolServer)};
    request.prompts = {std::move(prompt)};
    request.control = true;
    request.session = std::move(session);
    request.session_dir = state_.root() / "sessions";
    request.timeout = 60;
    return request;
  }

  // GoogleTest builds a new fixture for each test, so servers pooled by one are not looked up by
  // the next.
  ScopedStateHome state_;
};

// Three runs follow one pool entry: the first starts a server, the second must reuse it, and the
// third must replace it after its idle time is made to look too long.
TEST_F(HttpControlledRun, ATurnRunsOnAPooledServerKeptForItsGrace) {
  const auto first = run_supervised(opencode("say hello"), {});
  ASSERT_TRUE(first) << first.error().message();
  const RunResult& result = first->report.results.at(0);
  EXPECT_EQ(result.status, Status::kOk) << result.error.value_or("");
  EXPECT_EQ(result.text, "hello");
  EXPECT_EQ(result.text_source, "http:opencode-http");
  EXPECT_TRUE(result.session_id.value_or("").starts_with("ses_"));
  // The reported command line is the server's launch, not a command that carries the prompt.
  EXPECT_EQ(result.argv.at(0), "serve");
  ASSERT_TRUE(first->report.control);
  EXPECT_EQ(first->report.control->mechanism, ControlMechanism::kOpencodeHttp);

  // The server outlives the run, idle, and the next run within the grace
  // gets the same process.
  const auto kept = record();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->address.transport(), ServerTransport::kTcp);
  // A set idle time shows that the finished run gave the server back, and the ageing step below
  // needs a value to subtract from.
  ASSERT_TRUE(kept->idle_since);
  EXPECT_TRUE(kept->is_running());
  const auto second = run_supervised(opencode("say hello", "second"), {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->report.results.at(0).text, "hello");
  EXPECT_EQ(record()->pid, kept->pid);

  // Idle past the grace: the next run stops it and starts another.
  server_pool::ServerRecord aged = *record();
  // Moving the stored time back by 61 passes the grace without a real wait. The pid is left alone,
  // so the record still names the live process that the third run has to stop.
  aged.idle_since = *aged.idle_since - 61;
  ASSERT_TRUE(server_pool::write_record(entry(), aged));
  const auto third = run_supervised(opencode("say hello", "third"), {});
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->report.results.at(0).text, "hello");
  EXPECT_NE(record()->pid, kept->pid);
  // A new pid alone would also fit a server dropped from the pool but left running; asking the old
  // record shows that its process is gone.
  EXPECT_FALSE(kept->is_running());
}

// The refusal is a result, not an error of `run_supervised`: the outcome holds a value with
// `kSpawnError` and exit code 1. The empty command line and the missing pool directory show that
// it came before any launch.
TEST_F(HttpControlledRun, AModelWithoutAProviderIsRefusedBeforeAnyServerStarts) {
  RunRequest request = opencode("say hello");
  request.models = {"claude-haiku"};
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  const RunResult& result = outcome->report.results.at(0);
  EXPECT_EQ(result.status, Status::kSpawnError);
  EXPECT_TRUE(result.error.value_or("").starts_with(
      "a controlled `opencode` turn names its model to the session it opens"))
      << result.error.value_or("");
  EXPECT_TRUE(result.argv.empty());
  EXPECT_EQ(outcome->exit_code, 1);
  EXPECT_FALSE(fs::exists(servers()));
}

// With no server started there is no port to show, so the plan keeps the literal `{address}` in
// its place.
TEST_F(HttpControlledRun, APlanShowsTheServerLaunch) {
  RunRequest request = opencode("say hello");
  request.plan = true;
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  const RunResult& result = outcome->report.results.at(0);
  EXPECT_EQ(result.status, Status::kPlanned);
  EXPECT_EQ(result.argv, (std::vector<std::string>{"serve", "--port", "{address}"}));
  EXPECT_FALSE(fs::exists(servers()));
}

TEST_F(HttpControlledRun, InterruptAndRedirectOverTheSocket) {
  std::optional<std::expected<RunOutcome, TessaryError>> outcome;
  std::thread run([&] { outcome = run_supervised(opencode("never idle"), {}); });
  const fs::path socket = state_.root() / "sessions" / "control" / "print-42.sock";
  // Until the turn is open on the server there is nothing to interrupt.
  const std::string no_turn = ControlResponse::refused(std::string(kNoTurnInFlight),
                                                       ControlReason::kNoActiveTurn)
                                  .to_line();
  std::string answer;
  const auto bound = std::chrono::steady_clock::now() + 60s;
  // Both waiting states, no socket yet and no turn yet, are retried; another answer ends the loop,
  // so an accepted interrupt is not sent twice. The first pass skips the sleep because `answer` is
  // still empty.
  do {
    if (!answer.empty()) std::this_thread::sleep_for(10ms);
    answer = fs::exists(socket)
                 ? ask(socket, R"({"v":2,"verb":"interrupt","input":"say hello"})" "\n")
                 : "connect failed";
  } while ((answer == no_turn || answer == "connect failed") &&
           std::chrono::steady_clock::now() < bound);
  // The first prompt would not finish by itself; the run ends because the redirected "say hello"
  // does, hence the text "hello" below. Should no interrupt land, the request's 60 s timeout ends
  // it.
  run.join();
  EXPECT_EQ(answer, "{\"v\":2,\"ok\":true,\"mechanism\":\"opencode-http\",\"redirected\":true}\n");
  ASSERT_TRUE(outcome && *outcome) << (*outcome).error().message();
  const RunReport& report = (*outcome)->report;
  EXPECT_EQ(report.results.at(0).status, Status::kOk) << report.results.at(0).error.value_or("");
  EXPECT_EQ(report.results.at(0).text, "hello") << report.results.at(0).stdout_text;
  ASSERT_TRUE(report.control);
  // The count is left open, since the loop may have sent requests that were turned down; only the
  // last event has to be the delivered one.
  ASSERT_FALSE(report.control->events.empty());
  EXPECT_TRUE(report.control->events.back().delivered);
  EXPECT_TRUE(report.control->events.back().redirected);
}

// The prompt makes the fake server answer with the value of the named variable, so "green" proves
// that the run's assignment reached the server's environment.
TEST_F(HttpControlledRun, TheRunsSettingsReachTheServerAndItsExtraArgumentsAreRefused) {
  RunRequest request = opencode("env TESSARY_FAKE_MARK");
  request.env = {"TESSARY_FAKE_MARK=green"};
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->report.results.at(0).text, "green")
      << outcome->report.results.at(0).error.value_or("");

  // The server's command takes none of the run command's arguments.
  for (const bool plan : {false, true}) {
    // Checked for a real run and for a plan, so a plan cannot show a launch that the run would
    // refuse. Here the outcome itself is the error, and its message joins the arguments with a
    // space: `--agent plan`.
    RunRequest extra = opencode("say hello", "extra");
    extra.extra_args = {"--agent", "plan"};
    extra.plan = plan;
    const auto refused = run_supervised(extra, {});
    ASSERT_FALSE(refused) << plan;
    EXPECT_EQ(refused.error().kind(), TessaryError::Kind::kControlExtraArgs) << plan;
    EXPECT_EQ(refused.error().message(),
              TessaryError::control_extra_args("opencode", "--agent plan").message());
  }
  // Nor is it started as a job, so a launch prefix could not wrap it.
  RunRequest wrapped = opencode("say hello", "wrapped");
  wrapped.launch_prefix = {"/usr/bin/env", "WRAPPED=1"};
  const auto refused = run_supervised(wrapped, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            TessaryError::control_launch_prefix("opencode", "/usr/bin/env WRAPPED=1").message());
}

TEST_F(HttpControlledRun, ACancelEndsTheTurn) {
  // Cancelled before it starts, no server is brought up.
  RunControls early;
  // The controls are passed by value, but the copy shares the flag through its `shared_ptr`, so a
  // store through the caller's object reaches the run.
  early.cancel->store(true);
  const auto unstarted = run_supervised(opencode("say hello"), early);
  ASSERT_TRUE(unstarted) << unstarted.error().message();
  EXPECT_EQ(unstarted->report.results.at(0).status, Status::kCancelled);
  EXPECT_FALSE(fs::exists(servers()));

  // Cancelled from another thread while the turn waits on a run that never
  // ends, the turn stops before its deadline would.
  RunControls controls;
  std::optional<std::expected<RunOutcome, TessaryError>> outcome;
  std::thread run([&] { outcome = run_supervised(opencode("never idle", "later"), controls); });
  // EXPECT and not ASSERT, as an early return here would destroy a joinable thread. The wait for
  // the socket makes the cancel hit a run already under way, unlike the first case.
  EXPECT_TRUE(appears(state_.root() / "sessions" / "control" / "later.sock"));
  controls.cancel->store(true);
  run.join();
  ASSERT_TRUE(outcome && *outcome) << (*outcome).error().message();
  const RunResult& result = (*outcome)->report.results.at(0);
  EXPECT_EQ(result.status, Status::kCancelled) << result.error.value_or("");
  EXPECT_NE((*outcome)->exit_code, 0);
}

// The script replays a recorded stream with one tool call and its result. The observer must see
// both in order, and the history must not gain a second copy of the call.
TEST(StreamedRun, EachEventReachesTheObserverAndTheHistoryOnce) {
  TempDir dir;
  const fs::path claude = dir.file(
      "claude", "#!/bin/sh\ncat '" HALVORA_SOURCE_DIR
                "/tessary-core/testdata/runs/claude-stream-json-ok.stdout'\n",
      0755);
  RunRequest request;
  request.no_config = true;
  request.harnesses = {"claude-code"};
  request.bins = {"claude-code=" + claude.string()};
  request.prompts = {"Say hello."};
  request.stream = true;
  request.history = true;
  request.history_dir = dir.root() / "history";
  request.dir = dir.dir("project");
  RunControls controls;
  std::vector<std::string> seen;
  // Answering false lets the run go on to its end. The identity and kind are copied into a string,
  // as the view is not kept beyond the call.
  controls.on_event = [&](std::string_view identity, const ActionEvent& event) {
    seen.push_back(std::string(identity) + " " + event.kind);
    return false;
  };
  const auto outcome = run_supervised(request, std::move(controls));
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->streamed);
  EXPECT_EQ(seen, (std::vector<std::string>{"claude-code tool_call", "claude-code tool_result"}));
  const std::string history = read_file(*outcome->report.history_path);
  std::size_t calls = 0;
  // Counts occurrences in the raw text, each search starting one character past the last match.
  // Two copies of the call would give 2.
  for (std::size_t at = history.find("\"kind\":\"tool_call\""); at != std::string::npos;
       at = history.find("\"kind\":\"tool_call\"", at + 1)) {
    ++calls;
  }
  EXPECT_EQ(calls, 1u) << history;
}

// Covers the line splitting beneath streamed runs, then a stop asked for by the handler.
TEST(StreamingJob, LinesAndStops) {
  std::vector<std::string> lines;
  const LineHandler collect = [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  };
  const Capture whole = run_job_streaming_supervised(
      Job{.argv = {"/bin/sh", "-c", "printf 'a\\r\\n\\r\\n\\nb'"}}, nullptr, {}, collect);
  // Traced: `a\r\n` gives "a", `\r\n` and `\n` each give an empty line, and the unterminated "b"
  // is handed over at end of output. Carriage returns before a newline are dropped, blank lines
  // are not.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_EQ(whole.status, Status::kOk);

  // The handler below stops at a size of exactly 3; with the four earlier lines still here the
  // sizes would be 5, 6 and 7, and the job would sleep on.
  lines.clear();
  const auto before = std::chrono::steady_clock::now();
  const Capture stopped = run_job_streaming_supervised(
      Job{.argv = {"/bin/sh", "-c", "echo 1; echo 2; echo 3; sleep 30"}}, nullptr, {},
      [&](std::string_view line) {
        lines.emplace_back(line);
        return lines.size() == 3;
      });
  // The command sleeps for 30 s after its output, so ending within 10 s shows that the stop, not
  // the command's own exit, ended the job. Such a stop counts as `kOk` but has no exit code, and
  // the output read so far is kept.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(stopped.status, Status::kOk);
  EXPECT_EQ(stopped.exit_code, std::nullopt);
  EXPECT_EQ(stopped.stdout_text, "1\n2\n3\n");
}

// One output line carries two tool calls, which tests that a stop takes effect between events of
// the same line and not just between lines.
TEST(StreamingJob, AnObserverStopEndsTheRun) {
  TempDir dir;
  const fs::path claude = dir.file(
      "claude",
      "#!/bin/sh\n"
      "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\","
      "\"name\":\"Bash\",\"input\":{}},{\"type\":\"tool_use\",\"id\":\"t2\",\"name\":\"Read\","
      "\"input\":{}}]}}'\n"
      "sleep 30\n",
      0755);
  RunRequest request;
  request.no_config = true;
  request.harnesses = {"claude-code"};
  request.bins = {"claude-code=" + claude.string()};
  request.prompts = {"p"};
  request.stream = true;
  RunControls controls;
  int seen = 0;
  // True for the first event only. Were the second offered, `seen` would reach 2 and the check
  // below would fail.
  controls.on_event = [&](std::string_view, const ActionEvent&) { return ++seen == 1; };
  const auto before = std::chrono::steady_clock::now();
  const auto outcome = run_supervised(request, std::move(controls));
  ASSERT_TRUE(outcome);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(seen, 1);  // the second event of the line is not offered
  EXPECT_EQ(outcome->report.results.at(0).status, Status::kOk);
}

}  // namespace
}  // namespace tessary
