/*
 * Drives run_supervised and write_output_dir end to end, with small shell scripts standing in for
 * the agent programs. FakeAgents writes such a script into a temporary directory, the request
 * points a harness at it through `bins`, and the test compares the returned report with the
 * arguments and standard input the script recorded. Longer canned outputs come from the testdata
 * directory of the source tree. A log holds only the latest launch of its script, because each
 * launch overwrites it. Error sentences are compared in full, so a change of wording has to be
 * made here too.
 */
#include "tessary-core/io/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// HALVORA_SOURCE_DIR has to expand to a string literal, since it is joined with the next literal
// at compile time. The name is appended unchanged, so a caller passes either a full file name or a
// stem to which it adds `.stdout` or `.stderr` itself.
std::string testdata(std::string_view name) {
  return std::string(HALVORA_SOURCE_DIR "/tessary-core/testdata/") + std::string(name);
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so a wrong fixture name shows up only later, as a failed expectation on the report.
std::string read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A last line without a newline still counts, and a file that cannot be opened gives an empty
// list. Used on an `args` log, one entry is one argument as long as no argument holds a newline
// itself.
std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) out.push_back(line);
  return out;
}

// A fake agent tool: it writes its arguments (one per line) and its standard
// input into `log`, then prints `output` and exits with `code`.
class FakeAgents {
 public:
  // The name chooses the file names in the temporary directory, not the harness, so `slow` can
  // stand in for `claude-code`. `before` is pasted into the script as shell code and has to end
  // with a newline, or it would run into the `cat` that follows it.
  fs::path agent(std::string_view name, std::string_view output, int code = 0,
                 std::string_view before = "") {
    // The script redirects into this directory, and a shell redirection does not create one, so it
    // has to be there before the launch.
    const fs::path log = dir_.dir(std::string(name) + ".log");
    // The output sits in a file of its own and is printed with `cat`, so quotes, dollar signs and
    // newlines in a fixture reach standard output without the shell reading them.
    const fs::path out = dir_.file(std::string(name) + ".out", output);
    // The order inside the script matters. Arguments are logged first, so the `args` file proves a
    // start even if the script is killed later. Then standard input is drained to its end, which
    // means the script goes no further until the run closes or withholds that input. Only then
    // come `before`, the output and the exit code.
    return dir_.file(std::string(name),
                     "#!/bin/sh\n"
                     "printf '%s\\n' \"$@\" > '" + (log / "args").string() + "'\n"
                     "cat > '" + (log / "stdin").string() + "'\n" + std::string(before) +
                     "cat '" + out.string() + "'\n"
                     "exit " + std::to_string(code) + "\n",
                     0755);
  }
  // Takes the name that was given to agent() and returns the directory that holds `args` and
  // `stdin`, not a file.
  fs::path log(std::string_view name) const { return dir_.root() / (std::string(name) + ".log"); }
  const TempDir& dir() const { return dir_; }

 private:
  // Scripts, outputs and logs share this directory with whatever a test adds through dir(), so a
  // test's own file names must not collide with `name`, `name.out` or `name.log`.
  TempDir dir_;
};

// The smallest request that runs one harness on one prompt. The harness id appears twice, as the
// selection and as the key of the `id=path` entry in `bins`; the two have to match for the fake to
// be used.
RunRequest one(std::string harness, const fs::path& program, std::string prompt = "Say hello.") {
  RunRequest request;
  request.no_config = true;
  request.harnesses = {harness};
  request.bins = {harness + "=" + program.string()};
  request.prompts = {std::move(prompt)};
  return request;
}

TEST(RunSupervised, StreamJsonMainRoad) {
  FakeAgents fakes;
  const fs::path claude =
      fakes.agent("claude", read(testdata("runs/claude-stream-json-ok.stdout")));
  RunRequest request = one("claude-code", claude);
  // The request names no output format. The report and the recorded arguments below show that
  // stream-json was picked for it, which is where the tool events come from.
  request.events = true;
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->exit_code, 0);
  // A summary sentence appears only when something went wrong; compare the time-out test, which
  // expects one with exit code 1.
  EXPECT_EQ(outcome->summary, std::nullopt);
  EXPECT_FALSE(outcome->streamed);
  const RunReport& report = outcome->report;
  // Both versions are literals here, so a bump of either has to be repeated in this test.
  EXPECT_EQ(report.schema_version, "0.9");
  EXPECT_EQ(report.version, "0.12.3");
  EXPECT_EQ(report.prompt, "Say hello.");
  EXPECT_EQ(report.batch, std::nullopt);
  EXPECT_EQ(report.history_path, std::nullopt);
  ASSERT_EQ(report.results.size(), 1u);
  const RunResult& result = report.results[0];
  EXPECT_EQ(result.status, Status::kOk);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output_format, OutputFormat::kStreamJson);
  // The source label in the next check records which part of the stream the answer was taken from,
  // so a parser that finds the same words elsewhere still fails.
  EXPECT_EQ(result.text, "The print looks fine.");
  EXPECT_EQ(result.text_source, "stream-json:result");
  EXPECT_EQ(result.session_id, "5b0c0f7e-1d7a-4e0e-9c55-2a7d3c1f9e10");
  EXPECT_EQ(result.usage.input_tokens, 1200u);
  EXPECT_EQ(result.usage.output_tokens, 80u);
  EXPECT_EQ(result.usage.cache_read_tokens, 300u);
  // Compared without a tolerance, so the cost must come through as exactly the double that the
  // literal 0.0123 stands for.
  EXPECT_EQ(result.usage.cost_usd, 0.0123);
  EXPECT_EQ(result.usage_source, "json");
  EXPECT_EQ(result.events_source, "stream-json:content-blocks");
  ASSERT_TRUE(result.events);
  ASSERT_EQ(result.events->size(), 2u);
  EXPECT_EQ((*result.events)[0].kind, "tool_call");
  EXPECT_EQ((*result.events)[0].name, "Bash");
  EXPECT_EQ((*result.events)[1].kind, "tool_result");
  EXPECT_EQ((*result.events)[1].output, "printing, 42% done");
  EXPECT_EQ(result.harness_id, "claude-code");
  EXPECT_EQ(result.work, std::nullopt);
  // The whole list is compared in order, so an added, dropped or moved flag fails here. The prompt
  // contains a space and is still one entry, which shows it was passed as a single argument.
  EXPECT_EQ(lines(fakes.log("claude") / "args"),
            (std::vector<std::string>{"-p", "Say hello.", "--permission-mode", "dontAsk",
                                      "--output-format", "stream-json", "--verbose"}));
}

TEST(RunSupervised, TimeoutAndMissingPrograms) {
  FakeAgents fakes;
  // The script would sleep for 30 seconds, far past the 1 second limit below, so only the deadline
  // can end it in time. The sleep is a child of the shell, so the run has to deal with more than
  // the process it started.
  RunRequest slow = one("claude-code", fakes.agent("slow", "", 0, "sleep 30\n"));
  slow.timeout = 1;
  const auto timed_out = run_supervised(slow, {});
  ASSERT_TRUE(timed_out);
  const RunResult& result = timed_out->report.results.at(0);
  EXPECT_EQ(result.status, Status::kTimeout);
  // Two sentences are nested here: the outer one names the harness, and the part from the program
  // path on is the text that job::finish writes for a time-out.
  EXPECT_EQ(result.error, "harness `claude-code` hit its tessary deadline: `" +
                              (fakes.dir().root() / "slow").string() +
                              "` exceeded the 1s timeout and was killed. Suggestion: raise "
                              "--timeout or simplify the prompt");
  // One result of one failed, so the exit code is 1 and the summary reads 1/1.
  EXPECT_EQ(timed_out->exit_code, 1);
  EXPECT_EQ(timed_out->summary,
            "tessary: 1/1 harness run(s) did not succeed (see results[].status and "
            "results[].error)");

  // The path is never created. A program that is not there gives kSkipped with exit code 0, not a
  // spawn error, because by default an absent harness does not fail the run.
  RunRequest missing = one("codex", fakes.dir().root() / "no-such-codex");
  const auto skipped = run_supervised(missing, {});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->report.results.at(0).status, Status::kSkipped);
  EXPECT_EQ(skipped->report.results.at(0).error,
            "`" + (fakes.dir().root() / "no-such-codex").string() +
                "` not found on PATH; harness skipped. Install it: npm install -g @openai/codex");
  EXPECT_EQ(skipped->exit_code, 0);
  // The same request with this flag turns the skip into exit code 1, although nothing else about
  // it changes.
  missing.require_available = true;
  EXPECT_EQ(run_supervised(missing, {})->exit_code, 1);
}

// Replays stored outputs of the tools and checks how the failure is classified. The status is
// kNonzero in each row, since that follows from the exit code; the kind and its source are what
// tell the rows apart.
TEST(RunSupervised, FailureKindsOfRealOutputs) {
  struct Case {
    std::string harness, fixture;
    int code;
    std::optional<FailureKind> kind;
    // The stream in which the telling text was found, so a classifier that looks at the wrong
    // stream fails even if it arrives at the right kind.
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"claude-code", "claude-json", 1, FailureKind::kAuth, "stdout"},
      {"claude-code", "claude-resume-notfound-json", 1, FailureKind::kSessionNotFound, "stderr"},
      {"codex", "codex-exec-json-untrusted-dir", 1, FailureKind::kUntrustedDirectory, "stderr"},
      {"qwen", "qwen-text", 1, FailureKind::kAuth, "stderr"},
      {"copilot", "copilot-resume-notfound", 1, FailureKind::kSessionNotFound, "stderr"},
  };
  for (const Case& c : cases) {
    // A fresh directory per row lets all of them use the script name `agent` without touching each
    // other's files.
    FakeAgents fakes;
    const std::string stem = testdata("agent-output/" + c.fixture);
    // The stored error output goes in through `before`, so the script writes it to standard error
    // first and prints the stored standard output after it.
    const fs::path agent = fakes.agent(
        "agent", read(stem + ".stdout"), c.code, "cat '" + stem + ".stderr' >&2\n");
    const auto outcome = run_supervised(one(c.harness, agent), {});
    ASSERT_TRUE(outcome) << c.fixture;
    const RunResult& result = outcome->report.results.at(0);
    EXPECT_EQ(result.status, Status::kNonzero) << c.fixture;
    EXPECT_EQ(result.failure_kind, c.kind) << c.fixture;
    EXPECT_EQ(result.failure_source, c.source) << c.fixture;
    EXPECT_EQ(result.work, std::nullopt) << c.fixture;
    EXPECT_EQ(outcome->exit_code, 1) << c.fixture;
  }
}

TEST(RunSupervised, APromptPastTheArgumentLimitGoesToStdin) {
  // The two sizes stand on either side of the limit: 65536 bytes still travel as an argument, and
  // one byte more moves the prompt to standard input.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    FakeAgents fakes;
    const std::string prompt(size, 'p');
    const auto outcome =
        run_supervised(one("claude-code", fakes.agent("claude", "{}"), prompt), {});
    ASSERT_TRUE(outcome);
    const std::vector<std::string> args = lines(fakes.log("claude") / "args");
    // The prompt is one line of `p`, so lines() gives it back as a single entry that can be
    // searched for as a whole.
    const bool in_argv = std::ranges::find(args, prompt) != args.end();
    EXPECT_EQ(in_argv, size == 65536) << size;
    // Checks that the prompt takes one route only. With 65536 bytes standard input must be empty,
    // and with 65537 it must hold the entire prompt.
    EXPECT_EQ(read(fakes.log("claude") / "stdin"), size == 65536 ? "" : prompt) << size;
  }
}

// A prompt that starts with dashes could be read by the tool as one of its own flags, here one
// that changes its permissions. It must therefore be absent from the arguments and arrive
// unchanged on standard input.
TEST(RunSupervised, APromptThatLooksLikeAnOptionGoesToStdin) {
  FakeAgents fakes;
  const auto outcome = run_supervised(
      one("claude-code", fakes.agent("claude", "{}"), "--dangerously-skip-permissions"), {});
  ASSERT_TRUE(outcome);
  const std::vector<std::string> args = lines(fakes.log("claude") / "args");
  EXPECT_EQ(std::ranges::count(args, "--dangerously-skip-permissions"), 0);
  EXPECT_EQ(read(fakes.log("claude") / "stdin"), "--dangerously-skip-permissions");
}

TEST(RunSupervised, StructuredOutputRetry) {
  FakeAgents fakes;
  const fs::path schema = fakes.dir().file(
      "schema.json", R"({"type":"object","required":["verdict"],"properties":{"verdict":{"const":"ok"}}})");
  // Each launch appends one line to this file, and the script counts the lines to learn which
  // attempt it is. The first sees 1 and answers in prose, the second sees 2 and prints the JSON
  // the schema accepts.
  const fs::path counter = fakes.dir().root() / "runs";
  // qwen takes the schema as a prompt instruction and answers in plain text.
  const fs::path agent = fakes.agent(
      "qwen", "", 0,
      "echo x >> '" + counter.string() + "'\n"
      "if [ $(wc -l < '" + counter.string() + "') -ge 2 ]; then echo '{\"verdict\":\"ok\"}'; "
      "else echo 'I think it is fine'; fi\n");
  RunRequest request = one("qwen", agent);
  request.schema = schema;
  const auto recovered = run_supervised(request, {});
  ASSERT_TRUE(recovered);
  const RunResult& result = recovered->report.results.at(0);
  // Counts launches, not retries: the prose answer was the first and the JSON answer the second.
  EXPECT_EQ(result.attempts, 2u);
  EXPECT_EQ(result.structured_valid, true);
  EXPECT_EQ(result.structured_output, codec::Value::object({{"verdict", "ok"}}));
  EXPECT_EQ(recovered->exit_code, 0);
  // The request did not set this value, so 2 is the default. It allows up to three launches, of
  // which two were needed.
  EXPECT_EQ(recovered->report.schema_max_retries, 2u);

  // Without this the counter would stand at 2 already, the first launch would answer with valid
  // JSON, and the case without retries would not be tested.
  fs::remove(counter);
  // Zero retries still means one launch. Its prose answer then stays as the result, with the check
  // failed and exit code 1.
  request.schema_max_retries = 0;
  const auto once = run_supervised(request, {});
  ASSERT_TRUE(once);
  EXPECT_EQ(once->report.results.at(0).attempts, 1u);
  EXPECT_EQ(once->report.results.at(0).structured_valid, false);
  EXPECT_EQ(once->report.results.at(0).structured_errors,
            "no JSON value could be extracted from the response");
  EXPECT_EQ(once->exit_code, 1);
}

// A tool that writes without end holds the run's memory near its output cap:
// each stream it fills costs little more than the cap beyond what the process
// held before, once it had run one such run. A run of a supervision turn, its
// answer held to a schema.
TEST(RunSupervised, ACappedRunsMemoryStaysNearItsCaps) {
  struct Case {
    const char* name;
    const char* tool;
    double caps;  // the bound, in caps
  };
  // 16 << 20 is 16777216 bytes, or 16 MiB.
  const std::uint64_t cap = std::uint64_t{16} << 20;
  // With the newline that `yes` adds, each line is 80 bytes, so the cap is reached by a great many
  // short lines and any cost kept per line shows up in the measurement.
  const std::string line(79, 'x');
  // The first tool replaces the shell by `exec`, so one process fills one stream. The second
  // starts another `yes` in the background for standard error, so both streams fill at once and
  // the bound doubles from 1.5 caps to 3.
  for (const Case& c : {Case{"standard output", "exec yes {}", 1.5},
                        Case{"both streams", "yes {} >&2 & exec yes {}", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string tool = std::string("#!/bin/sh\n") + c.tool + "\n";
    // Puts the line in place of each `{}`; the second tool has two. The loop ends because the line
    // itself contains no braces.
    for (std::size_t at; (at = tool.find("{}")) != std::string::npos;) tool.replace(at, 2, line);
    RunRequest request = one("claude-code", dir.file("claude", tool, 0755));
    request.schema = dir.file("schema.json", R"({"type":"object"})");
    // The endless output never becomes a valid answer, so with retries allowed the tool could be
    // launched again and more than one run would be measured.
    request.schema_max_retries = 0;
    request.history = false;
    request.permit_prompts = true;
    request.mode = PermissionMode::kReadOnly;
    // The larger stream is the one that met the cap.
    const auto kept = [&](const RunRequest& run) -> std::size_t {
      auto outcome = run_supervised(run, {});
      // Zero stands for a run that gave no usable result. It can never equal the cap, so the
      // assertion on `peak.kept` reports it.
      if (!outcome || outcome->report.results.size() != 1) return 0;
      const RunResult& result = outcome->report.results[0];
      return std::max(result.stdout_text.size(), result.stderr_text.size());
    };
    // The same run with a cap of 65536 bytes, 256 times smaller, so it goes through the same code
    // but ends early and keeps little.
    RunRequest small = request;
    small.output_cap = 64 << 10;
    request.output_cap = cap;
    const Peak peak = peak_of([&] { return kept(request); }, [&] { (void)kept(small); });
    // A run that stopped before its cap would pass the memory bound for free, so the bound is
    // checked only after the kept text proves to be exactly as long as the cap.
    ASSERT_EQ(peak.kept, cap) << "the run was not stopped at its cap";
    // The cap shifted right by 20 is 16, so the bounds come to 24 MiB for one stream and 48 MiB
    // for both.
    EXPECT_LE(peak.beyond_idle_mib(), c.caps * static_cast<double>(cap >> 20))
        << "held " << peak.idle_mib << " MiB before the run, " << peak.peak_mib << " at most";
  }
}

TEST(RunSupervised, FallbackChain) {
  FakeAgents fakes;
  RunRequest request;
  request.no_config = true;
  request.run_mode = RunMode::kFallback;
  request.harnesses = {"codex", "claude-code", "qwen"};
  request.prompts = {"Say hello."};
  // The first candidate does not exist, the second answers and the third would answer as well. The
  // position of the entries matters, because the second half of the test replaces `bins[1]`.
  request.bins = {"codex=" + (fakes.dir().root() / "missing").string(),
                  "claude-code=" +
                      fakes.agent("claude", read(testdata("runs/claude-stream-json-ok.stdout")))
                          .string(),
                  "qwen=" + fakes.agent("qwen", "hello").string()};
  const auto answered = run_supervised(request, {});
  ASSERT_TRUE(answered);
  // The skipped codex keeps its own entry beside the answer from claude-code, which makes two.
  ASSERT_EQ(answered->report.results.size(), 2u);  // qwen never ran
  const FallbackReport& chain = *answered->report.fallback;
  ASSERT_EQ(chain.fall_through.size(), 1u);
  EXPECT_EQ(chain.fall_through[0].harness, "codex");
  EXPECT_EQ(chain.fall_through[0].reason, FallThroughReason::kNotInstalled);
  EXPECT_EQ(chain.answered_by, "claude-code");
  EXPECT_EQ(answered->exit_code, 0);

  // Now neither candidate can answer: codex is still absent, and the new script exits with 1 and
  // prints the output that the failure test above classifies as kAuth. A sign-in failure lets the
  // chain move on just as an absent program does. The entry for qwen stays in `bins` although qwen
  // is no longer selected.
  request.harnesses = {"codex", "claude-code"};
  request.bins[1] = "claude-code=" +
                    fakes.agent("unsigned", read(testdata("agent-output/claude-json.stdout")), 1)
                        .string();
  const auto nobody = run_supervised(request, {});
  ASSERT_TRUE(nobody);
  EXPECT_EQ(nobody->exit_code, 1);
  // Candidates are listed in the order they were tried, each with its reason. The sentence says
  // that nothing executed even though the second script was started, because it failed on sign-in.
  EXPECT_EQ(nobody->summary,
            "tessary: no selected harness could be run — all 2 fallback candidate(s) failed to "
            "start (codex [not-installed], claude-code [auth]); nothing executed");
}

// Runs one request twice under the same session name. The first run stores the session and the
// second has to find it and continue it, so the name, the session directory and the project
// directory must stay the same between them.
TEST(RunSupervised, NamedSessionIsStoredAndContinued) {
  FakeAgents fakes;
  const fs::path claude =
      fakes.agent("claude", read(testdata("runs/claude-stream-json-ok.stdout")));
  RunRequest request = one("claude-code", claude);
  request.session = "print-7";
  request.session_dir = fakes.dir().dir("sessions");
  request.dir = fakes.dir().dir("project");
  const auto first = run_supervised(request, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->report.session);
  EXPECT_EQ(first->report.session->name, "print-7");
  EXPECT_FALSE(first->report.session->resumed);
  // This run reports plain JSON, while the history test below gets stream JSON from the same
  // fixture; the name of a session therefore has a say in the format.
  EXPECT_EQ(first->report.results[0].output_format, OutputFormat::kJson);
  EXPECT_TRUE(fs::exists(first->report.session->path));

  const auto second = run_supervised(request, {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->report.session->resumed);
  // The log was overwritten by the second launch, so these are the arguments of the resumed run.
  const std::vector<std::string> args = lines(fakes.log("claude") / "args");
  const auto resume = std::ranges::find(args, "--resume");
  // Has to stop the test on failure, because the next check reads the element after this position.
  ASSERT_NE(resume, args.end());
  // This id appears in the fixture and not in the request, so it can only have come from the
  // output of the first run by way of the stored session.
  EXPECT_EQ(*(resume + 1), "5b0c0f7e-1d7a-4e0e-9c55-2a7d3c1f9e10");

  // The script, directories and session name stay as they were, so the harness id is the only
  // difference and must be enough to refuse the run.
  request.harnesses = {"codex"};
  request.bins = {"codex=" + claude.string()};
  EXPECT_EQ(run_supervised(request, {}).error().message(),
            "session `print-7` was created on harness `claude-code`, so it cannot be continued on "
            "`codex` (a named session is bound to one harness; use a different --session name)");
}

TEST(RunSupervised, HistoryRecordsOneRunPerResult) {
  FakeAgents fakes;
  RunRequest request = one("claude-code", fakes.agent("claude", read(testdata("runs/claude-stream-json-ok.stdout"))));
  request.history = true;
  // The path is only joined here, not created, so the run has to cope with a history directory
  // that does not exist yet.
  request.history_dir = fakes.dir().root() / "history";
  request.dir = fakes.dir().dir("project");
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->report.history_path);
  const std::string text = read(*outcome->report.history_path);
  // Looks for the key alone, since its value is not known beforehand; the file's text is printed
  // if the key is absent.
  EXPECT_NE(text.find("\"history_id\""), std::string::npos) << text;
  EXPECT_EQ(outcome->report.results[0].output_format, OutputFormat::kStreamJson);
}

TEST(RunSupervised, Refusals) {
  // Builds a request with one harness and one prompt, then lets the case change it. Each case gets
  // its own copy, so no change leaks into the next, and the message points at the one thing that
  // was altered.
  const auto with = [](auto change) {
    RunRequest request;
    request.no_config = true;
    request.harnesses = {"claude-code"};
    request.prompts = {"p"};
    change(request);
    return request;
  };
  struct Case {
    RunRequest request;
    std::string message;
  };
  const Case cases[] = {
      {with([](RunRequest& r) { r.prompts.clear(); }),
       "no prompt provided: pass --prompt <text> or --prompt-file <path>"},
      {with([](RunRequest& r) { r.prompt_files = {"-", "-"}; }),
       "--prompt-file - (stdin) can be given only once, but it was passed 2 times"},
      {with([](RunRequest& r) {
         // The limit holds across flags: one `-` from the prompt files and one from the system
         // file make the 2 in the message, though neither flag is repeated.
         r.prompt_files = {"-"};
         r.system = "s";
         r.system_file = "-";
       }),
       "stdin ('-') can be read only once, but 2 inputs request it (across --prompt-file and "
       "--system-file)"},
      {with([](RunRequest& r) {
         // A second prompt is all it takes to make a run a batch.
         r.prompts = {"a", "b"};
         r.run_mode = RunMode::kFallback;
       }),
       "`--run-mode fallback` is incompatible with a batch run (more than one prompt) (fallback "
       "tries harnesses in order for one prompt; a batch fans one harness over many prompts)"},
      {with([](RunRequest& r) {
         r.models = {"m1", "m2"};
         r.stream = true;
       }),
       "a multi-model run (more than one --model / config `models`) is incompatible with --stream "
       "(streaming emits one incremental output; a parallel model fan-out produces several "
       "results at once. Use --run-mode fallback to stream the first (harness, model) pair that "
       "runs)"},
      {with([](RunRequest& r) { r.control = true; }),
       "--control requires --session <NAME>: a run with no caller-owned handle has no address an "
       "`tessary interrupt` process could resolve"},
      {with([](RunRequest& r) {
         // A session is named here so that the refusal of the previous case does not apply and the
         // check of the harness itself is reached.
         r.control = true;
         r.session = "s";
         r.harnesses = {"qwen"};
       }),
       "harness `qwen` has no out-of-band turn control, so --control cannot be honored "
       "(control-capable: claude-code, codex, opencode, goose, crush, copilot)"},
      {with([](RunRequest& r) {
         r.harnesses = {"codex"};
         r.mode = PermissionMode::kEdit;
       }),
       "harness `codex` does not support `--mode edit`. supported modes: read-only, plan, "
       "default, auto, bypass"},
      {with([](RunRequest& r) {
         r.harnesses = {"goose"};
         r.reasoning = "high";
       }),
       "harness `goose` cannot take a reasoning/effort setting headlessly: it exposes no "
       "reasoning flag (effort is provider/model config there). harnesses that can: claude-code, "
       "codex, copilot, cursor"},
      {with([](RunRequest& r) {
         // Several harnesses are fine without --stream, as the parallel test below shows; it is
         // the combination that is refused.
         r.harnesses = {"claude-code", "codex"};
         r.stream = true;
       }),
       "invalid --stream: --stream runs a single harness; select exactly one with --harness <id>, "
       "or use --run-mode fallback to stream the first candidate that runs (a multi-harness "
       "parallel stream would interleave unrelated event streams on one stdout)"},
      {with([](RunRequest& r) {
         // The mirror of the case above: several prompts and several harnesses are each allowed
         // alone, but not together.
         r.harnesses = {"claude-code", "codex"};
         r.prompts = {"a", "b"};
       }),
       "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix is "
       "per harness/model), but 2 were selected: claude-code, codex. Select one with --harness "
       "<id>"},
      {with([](RunRequest& r) {
         // The second field asks for a fork, as the message shows; the refusal concerns the fork
         // and not the resuming as such.
         r.harnesses = {"codex"};
         r.resume = ResumeRequest{"abc", true};
       }),
       "harness `codex` does not support --fork (it resumes linearly, appending in place). "
       "supported: claude-code, opencode"},
      {with([](RunRequest& r) {
         r.prompts = {"a", "b"};
         r.session = "s";
       }),
       "--session cannot be combined with a batch run (more than one prompt): a named session is "
       "one continued conversation, not a fan-out"},
      {with([](RunRequest& r) { r.timeout = 18446744073709551615u; }),
       "timeout 18446744073709551615s is too large to represent as a deadline on this platform"},
      {with([](RunRequest& r) { r.mock_harnesses = {"claude-code:work"}; }),
       "--mock-harness `claude-code:work` must name a selected harness"},
      {with([](RunRequest& r) { r.env = {"=x"}; }),
       "invalid --env `=x`: expected the form KEY=VALUE"},
  };
  for (const Case& c : cases) {
    const auto outcome = run_supervised(c.request, {});
    // Stops the whole test at the first request that is accepted, since the next line reads the
    // error. A message that merely differs lets the remaining rows run.
    ASSERT_FALSE(outcome) << c.message;
    EXPECT_EQ(outcome.error().message(), c.message);
  }
}

TEST(RunSupervised, DryRunPlansEverythingAndRunsNothing) {
  FakeAgents fakes;
  RunRequest request = one("claude-code", fakes.agent("claude", "{}"));
  request.plan = true;
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->report.results.at(0).status, Status::kPlanned);
  EXPECT_TRUE(outcome->report.plan);
  // Writing `args` is the script's first action, so its absence shows that the script was never
  // started, not merely that it ended early.
  EXPECT_FALSE(fs::exists(fakes.log("claude") / "args"));
  EXPECT_EQ(outcome->exit_code, 0);
}

TEST(WriteOutputDir, FileNamesPerResult) {
  TempDir dir;
  // Only standard output is filled in. The `.stderr` files expected below therefore come from
  // empty text, which shows that an empty stream still gets its file.
  const auto result = [](std::string harness, std::string out) {
    RunResult r;
    r.harness = std::move(harness);
    r.stdout_text = std::move(out);
    return r;
  };
  const std::vector<RunResult> results = {result("claude-code", "a"), result("codex", "b"),
                                          result("claude-code", "c")};
  // Neither `nested` nor `out` exists yet, so both levels have to be created.
  const fs::path out = dir.root() / "nested" / "out";
  ASSERT_TRUE(write_output_dir(out, results));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  // A harness that occurs once gets its bare name, and one that occurs more often gets an index.
  // The index is the position in `results`, not a count per harness: claude-code stands at 0 and
  // 2, so there is no claude-code-1.
  EXPECT_EQ(names, (std::vector<std::string>{"claude-code-0.stderr", "claude-code-0.stdout",
                                             "claude-code-2.stderr", "claude-code-2.stdout",
                                             "codex.stderr", "codex.stdout"}));
  EXPECT_EQ(read(out / "claude-code-2.stdout"), "c");
  // A regular file where a directory is needed makes creating anything below it fail. The end of
  // the expected message is the system's own text for that error.
  dir.file("blocked", "");
  EXPECT_EQ(write_output_dir(dir.root() / "blocked" / "x", results).error().message(),
            "could not write output to `" + (dir.root() / "blocked" / "x").string() +
                "`: Not a directory");
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

TEST(RunSupervised, ForkBatchResumesTheWarmUpSession) {
  FakeAgents fakes;
  RunRequest request =
      one("claude-code", fakes.agent("claude", read(testdata("runs/claude-stream-json-ok.stdout"))));
  request.prompts = {"first", "second", "third"};
  request.system = "be brief";
  request.batch_strategy = BatchStrategy::kMinTokens;
  // One job at a time keeps the log predictable. With more, the second and third jobs could
  // overlap and either could be the last to write `args`.
  request.max_parallel = 1;
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome) << outcome.error().message();
  const RunReport& report = outcome->report;
  EXPECT_EQ(report.batch, (BatchReport{3, true, true}));
  ASSERT_EQ(report.results.size(), 3u);
  EXPECT_EQ(report.results[0].prompt, "first");
  EXPECT_EQ(report.results[2].prompt, "third");
  // The last job ran last: a fork of the warm-up's session, without the system text.
  const std::vector<std::string> args = lines(fakes.log("claude") / "args");
  // Position 0 holds `-p`, so the prompt is at 1.
  EXPECT_EQ(args[1], "third");
  EXPECT_NE(std::ranges::find(args, "--fork-session"), args.end());
  EXPECT_EQ(std::ranges::find(args, "--append-system-prompt"), args.end());
  // The log of the first job is long overwritten, so its arguments are taken from the report
  // instead. They carry the system text, which the forks leave out because the session they
  // continue already began with it.
  const std::vector<std::string>& first = report.results[0].argv;
  EXPECT_NE(std::ranges::find(first, "--append-system-prompt"), first.end());
}

TEST(RunSupervised, ParallelResultsComeInSelectionOrder) {
  FakeAgents fakes;
  RunRequest request;
  request.no_config = true;
  request.harnesses = {"qwen", "claude-code", "goose"};
  request.prompts = {"p"};
  // With two jobs at a time, claude-code and goose can both finish while qwen is still sleeping.
  // An order by completion would then put qwen last, which the check below would catch.
  request.max_parallel = 2;
  request.bins = {"qwen=" + fakes.agent("qwen", "slow answer", 0, "sleep 0.5\n").string(),
                  "claude-code=" + fakes.agent("claude", "{}").string(),
                  "goose=" + fakes.agent("goose", "quick").string()};
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome);
  std::vector<std::string> order;
  for (const RunResult& result : outcome->report.results) order.push_back(result.harness);
  EXPECT_EQ(order, (std::vector<std::string>{"qwen", "claude-code", "goose"}));
  // The order of names alone would not reveal swapped contents, so the text of the slow job is
  // checked as well.
  EXPECT_EQ(outcome->report.results[0].text, "slow answer");
}

TEST(RunSupervised, ApprovalWaitGetsASafetyDeadline) {
  FakeAgents fakes;
  RunRequest request = one("cursor", fakes.agent("cursor", "", 0, "sleep 30\n"));
  // The script sleeps for 30 seconds in place of a tool that waits for approval, and the limit
  // ends it after one. With a time-out given, the warning names it as the backstop.
  request.timeout = 1;
  testing::internal::CaptureStderr();
  const auto bounded = run_supervised(request, {});
  const std::string warning = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->report.results[0].status, Status::kTimeout);
  EXPECT_EQ(warning,
            "tessary: warning: `--mode default` may block on an interactive approval prompt for "
            "harness `cursor` headlessly; relying on the requested --timeout as the deadline "
            "backstop. Sync allow-rules (and pass --permit-prompts to silence this), or use --mode "
            "bypass / read-only.\n");
  // The same run again with the prompts permitted. It still times out, but that is a result and
  // not an error, so the outcome holds and only the warning disappears.
  request.permit_prompts = true;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_supervised(request, {}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RunSupervised, OpencodeStreamJsonIsReadAsItsJsonEvents) {
  FakeAgents fakes;
  // The adjacent literals form a single line of JSON, and the newline added at the end completes
  // it as one event.
  const std::string tool_part =
      R"({"type":"tool_use","sessionID":"ses_1","part":{"type":"tool","tool":"bash","callID":"c1",)"
      R"("state":{"status":"completed","input":{"command":"ls"},"output":"a.gcode"}}})"
      "\n";
  RunRequest request = one("opencode", fakes.agent("opencode", tool_part));
  request.output_format = OutputFormat::kStreamJson;
  const auto outcome = run_supervised(request, {});
  ASSERT_TRUE(outcome);
  const RunResult& result = outcome->report.results[0];
  const std::vector<std::string> args = lines(fakes.log("opencode") / "args");
  EXPECT_NE(std::ranges::find(args, "--format"), args.end());
  // The report keeps the format that was asked for, while the events source shows that the output
  // was read as opencode's own JSON parts.
  EXPECT_EQ(result.output_format, OutputFormat::kStreamJson);
  EXPECT_EQ(result.events_source, "json:opencode-parts");
  EXPECT_EQ(result.session_id, "ses_1");
}

}  // namespace
}  // namespace tessary
