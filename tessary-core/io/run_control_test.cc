#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tessary-core/io/run.h"
#include "tessary-core/io/runner.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool appears(const fs::path& path) {
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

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

  std::optional<std::expected<RunOutcome, TessaryError>> outcome;
  std::thread run([&] { outcome = run_supervised(request, {}); });
  const fs::path socket = dir.root() / "sessions" / "control" / "print-42.sock";
  const bool opened = appears(log / "1");
  const std::string answer =
      opened ? ask(socket, R"({"v":2,"verb":"interrupt","input":"Print 43"})" "\n",
                   RequestEnd::kKeepOpen)
             : "";
  run.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(answer, "{\"v\":2,\"ok\":true,\"mechanism\":\"claude-control-request\",\"redirected\":true}\n");
  ASSERT_TRUE(outcome && *outcome) << (*outcome).error().message();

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
  for (std::size_t at = history.find("\"kind\":\"tool_call\""); at != std::string::npos;
       at = history.find("\"kind\":\"tool_call\"", at + 1)) {
    ++calls;
  }
  EXPECT_EQ(calls, 1u) << history;
}

TEST(StreamingJob, LinesAndStops) {
  std::vector<std::string> lines;
  const LineHandler collect = [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  };
  const Capture whole = run_job_streaming_supervised(
      Job{.argv = {"/bin/sh", "-c", "printf 'a\\r\\n\\r\\n\\nb'"}}, nullptr, {}, collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_EQ(whole.status, Status::kOk);

  lines.clear();
  const auto before = std::chrono::steady_clock::now();
  const Capture stopped = run_job_streaming_supervised(
      Job{.argv = {"/bin/sh", "-c", "echo 1; echo 2; echo 3; sleep 30"}}, nullptr, {},
      [&](std::string_view line) {
        lines.emplace_back(line);
        return lines.size() == 3;
      });
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(stopped.status, Status::kOk);
  EXPECT_EQ(stopped.exit_code, std::nullopt);
  EXPECT_EQ(stopped.stdout_text, "1\n2\n3\n");
}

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
