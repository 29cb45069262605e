#include "halvora-tessary/supervisor.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string_view>
#include <mutex>

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-tessary/fake_agent_testing.h"
#include "halvora-tessary/seccomp.h"
#include "halvora-types/log.h"
#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/process.h"
#include "tessary-core/io/session.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using test_support::claude_result;
using test_support::FakeClaude;

const PrintId kPrint = *PrintId::from_str("0192f0c1-3b6e-7d2a-9c41-5e8f7a6b4c3d");
const std::string kFirst = "print-" + kPrint.to_string();
const std::string kSecond = kFirst + "-2";

codec::Value answer_value() {
  return codec::to_value(AgentAssessment{"The first layer lifts at a corner.", Confidence::kMedium,
                                         true, "Ran `halvora status`.", "Nothing needs doing yet.",
                                         false}
                             .to_json());
}

// The commands the server allows its agent, in the order of its operations.
std::vector<std::string> agent_commands() {
  std::vector<std::string> commands;
  for (std::string_view operation :
       {"prints", "status", "context", "image", "history", "manifest-get", "look", "manifest-set",
        "spools", "spool", "printer-history", "preflight", "pause", "resume", "cancel",
        "start-print", "set-feedrate-factor", "set-flowrate-factor", "set-tool-target-c",
        "set-bed-target-c", "set-fan-percent", "acknowledge-failure", "register-spool",
        "load-spool", "unload-spool", "adjust-spool", "retire-spool"}) {
    commands.push_back("halvora " + std::string(operation));
  }
  return commands;
}

// The environment variable, set for the scope (unset for a null value).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Turn : public ::testing::Test {
 public:
  void SetUp() override {
    schema = dirs.file("state/assets/assessment-schema.json", assessment_schema_document());
    template_file = dirs.file("state/assets/turn-prompt.md", builtin_turn_prompt());
    skill = dirs.file("skills/printing/SKILL.md", "---\nname: printing\n---\nWatch the print closely.\n");
    halvora_bin = dirs.dir("opt/halvora/bin");
  }

  SupervisorConfig config(std::string_view harness = "claude-code") const {
    std::vector<AgentCommand> commands;
    for (const std::string& text : agent_commands()) commands.push_back(*AgentCommand::make(text));
    return SupervisorConfig{
        .state_dir = state(),
        .skill_path = skill,
        .prompt_template_path = template_file,
        .assessment_schema_path = schema,
        .harness = *HarnessIdentity::make(harness),
        .working_dir = skill.parent_path(),
        .environment = {*EnvAssignment::make("CLAUDE_CONFIG_DIR=" + (state() / "harness/claude-code").string()),
                        *EnvAssignment::make("PATH=" + halvora_bin.string() + ":" + fake.old_path())},
        .agent_commands = std::move(commands),
        .turn_timeout_s = 60,
    };
  }

  std::shared_ptr<TessarySupervisor> open(SupervisorConfig settings, TurnSeam seam = {}) const {
    auto opened = TessarySupervisor::observed(std::move(settings), std::move(seam));
    if (!opened) ADD_FAILURE() << opened.error().message();
    return opened ? *opened : nullptr;
  }

  TurnRequest request() const {
    return TurnRequest{
        .print_id = kPrint,
        .event = EventRecord{.id = *EventId::from_str("0192f0c1-3b6e-7d2a-9c41-00000000000e"),
                             .print_id = kPrint,
                             .source = "obico",
                             .received_at = *Timestamp::from_str("2026-03-01T10:00:00Z"),
                             .image = std::nullopt,
                             .body = EventBody{*EventKind::from_str("obico_failure_alert"),
                                               codec::Value::object({{"score", 0.8}})},
                             .raw = std::nullopt},
        .situation = TurnSituation{.printer_state = "printing"},
        .image_path = std::nullopt,
        .context_command = "halvora context --print-id " + kPrint.to_string()};
  }

  fs::path state() const { return dirs.root() / "state"; }
  PrintLedger ledger() const {
    auto read = PrintLedger::read(state(), kPrint);
    if (!read) ADD_FAILURE() << read.error().message;
    return read ? *read : PrintLedger(kPrint);
  }

  // Binds the session of this name in the harness's store to another tool.
  void bind_elsewhere(const std::string& name) const {
    const fs::path project = skill.parent_path();
    auto written = tessary::session::write(
        tessary::session::session_path(state() / "harness-sessions", project, name), project,
        *tessary::HarnessIdentity::parse("codex"), name, "codex-thread-1", std::nullopt);
    ASSERT_TRUE(written) << written.error().message();
  }

  FakeClaude fake;
  tessary::TempDir dirs;
  fs::path schema, template_file, skill, halvora_bin;
  std::shared_ptr<FakeTurnAccess> access =
      std::make_shared<FakeTurnAccess>(SocketAddress::v4({127, 0, 0, 1}, 8321));
};

TEST_F(Turn, RunsTheAgentOnceAndRecordsTheSessionAndTheTurn) {
  ScopedVariable operator_credential("HALVORA_CREDENTIAL", "the-operators-own");
  fake.answer(claude_result("done", answer_value()));
  auto supervisor = open(config());
  auto outcome = supervisor->run_turn(request(), access);
  ASSERT_TRUE(outcome) << outcome.error().message();

  EXPECT_EQ(codec::to_value(outcome->assessment.to_json()), answer_value());
  EXPECT_EQ(outcome->session.session_name, kFirst);
  EXPECT_EQ(outcome->session.harness_identity, "claude-code");
  EXPECT_FALSE(outcome->continued);
  const PrintLedger recorded = ledger();
  ASSERT_EQ(recorded.sessions().size(), 1u);
  EXPECT_EQ(recorded.sessions()[0], outcome->session);
  ASSERT_EQ(recorded.turns().size(), 1u);
  EXPECT_EQ(recorded.turns()[0].session_name, kFirst);
  EXPECT_EQ(recorded.turns()[0].failure, std::nullopt);
  ASSERT_EQ(access->sessions().size(), 1u);
  EXPECT_EQ(access->sessions()[0].name(), kFirst);

  ASSERT_EQ(fake.calls(), 1);
  const std::vector<std::string> args = fake.args(1);
  std::vector<std::string> rules = {"--tools", "Read", "Grep", "Glob", "Bash", "--allowedTools",
                                    "Read",    "Grep", "Glob"};
  for (const std::string& command : agent_commands()) rules.push_back("Bash(" + command + ":*)");
  EXPECT_NE(std::ranges::search(args, rules).begin(), args.end()) << ::testing::PrintToString(args);
  const auto after = [&](std::string_view flag) -> std::string {
    auto found = std::ranges::find(args, flag);
    return found == args.end() || found + 1 == args.end() ? "<absent>" : *(found + 1);
  };
  EXPECT_EQ(after("--append-system-prompt"), "Watch the print closely.\n");
  EXPECT_NE(after("--json-schema"), "<absent>");
  EXPECT_EQ(std::ranges::count(args, "--resume"), 0);
  EXPECT_EQ(after("-p"), *supervisor->prompt_for(request(), kFirst));

  auto env = fake.env(1);
  EXPECT_EQ(env["HALVORA_SERVER"], "http://127.0.0.1:8321");
  EXPECT_EQ(env["HALVORA_CREDENTIAL"], "turn-credential-1");
  EXPECT_EQ(env["PATH"], halvora_bin.string() + ":" + fake.old_path());
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], (state() / "harness/claude-code").string());
  for (const auto& [name, value] : env) EXPECT_NE(value, "the-operators-own") << name;
}

// The tool gets the locale, PATH, HOME, its own sign-in's variables and
// those the configuration passes, with the turn's own on top; nothing else
// of the server's environment, whatever it is called.
TEST_F(Turn, TheToolGetsOnlyTheEnvironmentItNeeds) {
  ScopedVariable planted("HALVORA_PLANTED_SECRET", "planted-in-the-server");
  ScopedVariable octoprint("OCTOPRINT_API_KEY", "planted-in-the-server");
  ScopedVariable term("TERM", "xterm");
  ScopedVariable xdg("XDG_CONFIG_HOME", "/elsewhere");
  ScopedVariable home("HOME", "/var/lib/halvora");
  ScopedVariable lang("LANG", "de_DE.UTF-8");
  ScopedVariable time("LC_TIME", "en_GB.UTF-8");
  ScopedVariable zone("TZ", "Europe/Berlin");
  ScopedVariable key("ANTHROPIC_API_KEY", "sk-ant-signed-in");
  ScopedVariable other_tools("OPENAI_API_KEY", "planted-in-the-server");
  ScopedVariable proxy("HTTPS_PROXY", "http://proxy:3128");
  fake.answer(claude_result("done", answer_value()));
  SupervisorConfig settings = config();
  settings.passed_environment = {"HTTPS_PROXY", "NO_SUCH_VARIABLE"};
  auto outcome = open(settings)->run_turn(request(), access);
  ASSERT_TRUE(outcome) << outcome.error().message();
  std::map<std::string, std::string> env = fake.env(1);
  EXPECT_EQ(env["HOME"], "/var/lib/halvora");
  EXPECT_EQ(env["LANG"], "de_DE.UTF-8");
  EXPECT_EQ(env["LC_TIME"], "en_GB.UTF-8");
  EXPECT_EQ(env["TZ"], "Europe/Berlin");
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-ant-signed-in");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://proxy:3128");
  EXPECT_EQ(env["HALVORA_CREDENTIAL"], "turn-credential-1");
  EXPECT_EQ(env["PATH"], halvora_bin.string() + ":" + fake.old_path());
  EXPECT_EQ(env["CLAUDE_CONFIG_DIR"], (state() / "harness/claude-code").string());
  for (const char* name : {"HALVORA_PLANTED_SECRET", "OCTOPRINT_API_KEY", "TERM",
                           "XDG_CONFIG_HOME", "OPENAI_API_KEY", "NO_SUCH_VARIABLE"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  for (const auto& [name, value] : env) EXPECT_NE(value, "planted-in-the-server") << name;

  // Each tool keeps its own sign-in's variables and no other tool's.
  EXPECT_EQ(turn_inherited_environment("codex", {}),
            (std::vector<std::string>{"PATH", "HOME", "LANG", "LC_*", "TZ", "OPENAI_API_KEY",
                                      "CODEX_API_KEY", "OPENAI_BASE_URL"}));
  EXPECT_EQ(turn_inherited_environment("no-such-tool", {"HTTPS_PROXY", "PATH"}),
            (std::vector<std::string>{"PATH", "HOME", "LANG", "LC_*", "TZ", "HTTPS_PROXY"}));
}

TEST_F(Turn, TheNextTurnContinuesTheSessionAndAfterACloseOpensTheNextNumberedOne) {
  fake.answer(claude_result("done", answer_value(), "conversation-1"));
  auto supervisor = open(config());
  auto first = supervisor->run_turn(request(), access);
  ASSERT_TRUE(first) << first.error().message();
  auto second = supervisor->run_turn(request(), access);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->continued);
  EXPECT_EQ(second->session.session_name, kFirst);
  EXPECT_EQ(second->session.created_at, first->session.created_at);
  const std::vector<std::string> resumed = fake.args(2);
  EXPECT_NE(std::ranges::search(resumed, std::vector<std::string>{"--resume", "conversation-1"}).begin(),
            resumed.end());

  ASSERT_TRUE(supervisor->close_session(kPrint, "the print ended"));
  ASSERT_TRUE(supervisor->close_session(kPrint, "closed twice"));  // changes nothing
  auto third = supervisor->run_turn(request(), access);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->session.session_name, kSecond);
  EXPECT_FALSE(third->continued);
  EXPECT_EQ(std::ranges::count(fake.args(3), "--resume"), 0);

  const PrintLedger recorded = ledger();
  ASSERT_EQ(recorded.sessions().size(), 2u);
  EXPECT_EQ(recorded.sessions()[0].close_reason, "the print ended");
  EXPECT_TRUE(recorded.sessions()[1].is_open());
  EXPECT_EQ(recorded.turns().size(), 3u);
  EXPECT_EQ(recorded.turns()[2].session_name, kSecond);
}

TEST_F(Turn, CloseSessionWritesALedgerForAPrintWithoutOne) {
  auto supervisor = open(config());
  ASSERT_TRUE(supervisor->close_session(kPrint, "never supervised"));
  EXPECT_EQ(ledger(), PrintLedger(kPrint));
  EXPECT_TRUE(fs::exists(PrintLedger::path(state(), kPrint)));
}

TEST_F(Turn, AConflictingSessionIsClosedAndTheRetryTakesTheNextName) {
  bind_elsewhere(kFirst);
  fake.answer(claude_result("done", answer_value()));
  auto outcome = open(config())->run_turn(request(), access);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->session.session_name, kSecond);

  const PrintLedger recorded = ledger();
  ASSERT_EQ(recorded.sessions().size(), 2u);
  EXPECT_EQ(recorded.sessions()[0].session_name, kFirst);
  EXPECT_EQ(recorded.sessions()[0].harness_identity, "codex");
  EXPECT_EQ(recorded.sessions()[0].close_reason,
            "the harness refused to continue this session on `claude-code`: it was created on `codex`");
  EXPECT_TRUE(recorded.sessions()[1].is_open());
  ASSERT_EQ(recorded.turns().size(), 1u);
  EXPECT_EQ(recorded.turns()[0].session_name, kSecond);
  ASSERT_EQ(access->sessions().size(), 2u);
  EXPECT_EQ(access->sessions()[1].name(), kSecond);
  EXPECT_EQ(fake.calls(), 1);
}

TEST_F(Turn, AConflictOnTheOpenSessionClosesIt) {
  fake.answer(claude_result("done", answer_value()));
  auto supervisor = open(config());
  ASSERT_TRUE(supervisor->run_turn(request(), access));
  bind_elsewhere(kFirst);
  auto outcome = supervisor->run_turn(request(), access);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->session.session_name, kSecond);
  const PrintLedger recorded = ledger();
  ASSERT_EQ(recorded.sessions().size(), 2u);
  EXPECT_EQ(recorded.sessions()[0].harness_identity, "claude-code");
  EXPECT_TRUE(recorded.sessions()[0].closed_at);
}

struct Failure {
  std::string name;
  std::function<void(Turn&)> arrange;
  std::string message;
  // The failure recorded with the turn; none when not looked at.
  std::optional<std::string> recorded;
  std::uint64_t timeout_s = 60;
};

TEST_F(Turn, FailuresEndTheTurnWithTheirOwnText) {
  const std::string cut_text = std::string(1999, 'a') + "\u00e9\u00e9";  // 2001 characters
  const std::string whole_text = std::string(1999, 'a') + "\u00e9";     // 2000 characters
  const std::string no_value = "the agent's answer failed validation: no JSON value could be extracted from the response";
  const Failure cases[] = {
      {"time-out", [](Turn& t) { t.fake.answer(claude_result("late", answer_value()), 0, "sleep 30\n"); },
       "the turn took too long",
       "the turn took too long: `claude-code` was stopped at the turn's bound of 1 s: no detail", 1},
      {"no JSON", [](Turn& t) { t.fake.answer(claude_result("  I think it is fine \n", std::nullopt)); },
       no_value + "; the agent answered: I think it is fine", no_value + "; the agent answered: I think it is fine"},
      {"blank answer", [](Turn& t) { t.fake.answer(claude_result(" \n ", std::nullopt)); }, no_value, no_value},
      {"cut", [&](Turn& t) { t.fake.answer(claude_result(cut_text, std::nullopt)); },
       no_value + "; the agent answered: " + cut_text.substr(0, cut_text.size() - 2) + " \u2026", std::nullopt},
      {"whole", [&](Turn& t) { t.fake.answer(claude_result(whole_text, std::nullopt)); },
       no_value + "; the agent answered: " + whole_text, std::nullopt},
      {"schema", [](Turn& t) {
         t.fake.answer(claude_result("done", codec::Value::object({{"summary", "fine"}})));
       }, "the agent's answer failed validation: ", std::nullopt},
      // A PATH with no tool on it, whatever this machine has installed.
      {"not installed", [](Turn&) { ::setenv("PATH", "/nonexistent", 1); },
       "the harness is unavailable: the harness did not run the turn (Skipped): `claude` not found on "
       "PATH; harness skipped. Install it: npm install -g @anthropic-ai/claude-code",
       std::nullopt},
      {"conflict twice", [](Turn& t) { t.bind_elsewhere(kFirst); t.bind_elsewhere(kSecond); },
       "the harness is unavailable: session `" + kSecond + "` was created on harness `codex`, so it "
       "cannot be continued on `claude-code` (a named session is bound to one harness; use a "
       "different --session name)",
       std::nullopt},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state() / "supervisor-sessions");
    fs::remove_all(state() / "harness-sessions");
    SupervisorConfig settings = config();
    settings.turn_timeout_s = c.timeout_s;
    // This host may have claude-code installed: that turn's PATH leaves it out.
    if (c.name == "not installed") {
      settings.environment[1] = *EnvAssignment::make("PATH=" + halvora_bin.string());
    }
    c.arrange(*this);
    auto outcome = open(std::move(settings))->run_turn(request(), access);
    ::setenv("PATH", (fake.bin().string() + ":" + fake.old_path()).c_str(), 1);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message().starts_with(c.message)) << outcome.error().message();
    if (c.recorded) {
      const PrintLedger recorded = ledger();
      ASSERT_EQ(recorded.turns().size(), 1u);
      EXPECT_EQ(recorded.turns()[0].failure, c.recorded);
    }
  }
}

// A tool that cannot be started is told by the cause, without the harness
// library's advice, which names a program the package does not ship.
TEST_F(Turn, AToolThatCannotBeStartedIsToldByItsCause) {
  const fs::path broken = state() / "broken-bin";
  fs::create_directories(broken);
  {
    std::ofstream tool(broken / "claude");
    tool << "not a program\n";
  }
  fs::permissions(broken / "claude", fs::perms(0755));
  SupervisorConfig settings = config();
  settings.environment[1] = *EnvAssignment::make("PATH=" + broken.string());
  ::setenv("PATH", broken.c_str(), 1);
  auto outcome = open(std::move(settings))->run_turn(request(), access);
  ::setenv("PATH", (fake.bin().string() + ":" + fake.old_path()).c_str(), 1);
  ASSERT_FALSE(outcome);
  const std::string said = outcome.error().message();
  EXPECT_NE(said.find("claude"), std::string::npos) << said;
  EXPECT_EQ(said.find("tessary detect"), std::string::npos) << said;
  EXPECT_EQ(said.find("Suggestion"), std::string::npos) << said;
}

// The tool's output with `placeholder` spelled as `spelled`: a lone
// surrogate escape or a value nested deeper than the reader reads, which no
// writer here makes.
std::string respelled(std::string output, std::string_view placeholder, std::string_view spelled) {
  const std::size_t at = output.find(placeholder);
  EXPECT_NE(at, std::string::npos) << placeholder;
  if (at != std::string::npos) output.replace(at, placeholder.size(), spelled);
  return output;
}

std::string brackets(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What the reader refuses in a tool's output or an agent's answer costs only
// what it stands in: a lone surrogate escape is read as U+FFFD and a value
// nested too deep as null, the rest of the answer, the usage and the session
// kept; where that leaves the answer wanting, the turn says what was lost.
TEST_F(Turn, AnAnswerTheReaderRefusesKeepsWhatCanBeRead) {
  codec::Value halved = answer_value();
  halved.as_object()["why"] = codec::Value("Nothing needs doing HALF yet.");
  const std::string halved_text = codec::compact(halved);
  const std::string deep = [] {
    std::string text = codec::compact(answer_value());
    const std::string why = R"("why":"Nothing needs doing yet.")";
    return text.replace(text.find(why), why.size(), R"("why":)" + brackets(1000000));
  }();
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> why;  // the assessment's, when the turn keeps one
    std::string failure;             // else what the failure says of it
  } cases[] = {
      // The tool's own JSON.stringify writes what it could not pair as an escape.
      {"lone halves in the tool's output",
       respelled(respelled(claude_result("done HALF", halved), "HALF", "\\ud800"), "HALF", "\\udc00"),
       "Nothing needs doing \uFFFD yet.", ""},
      {"a record nested 10,000 deep beside the answer",
       respelled(claude_result("done", answer_value()), "\"usage\":",
                 "\"permission_denials\":[{\"tool_input\":" + brackets(10000) + "}],\"usage\":"),
       "Nothing needs doing yet.", ""},
      {"a lone half in an answer the tool did not check",
       claude_result(respelled(halved_text, "HALF", "\\ud83d"), std::nullopt),
       "Nothing needs doing \uFFFD yet.", ""},
      {"a member a million deep in an answer the tool did not check",
       claude_result(deep, std::nullopt), std::nullopt,
       "is not of type \"string\" (schema #/properties/why/type); a value nested deeper than 128 "
       "levels (at line 1 column 276) was read as null; the agent answered: {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state() / "supervisor-sessions");
    fs::remove_all(state() / "harness-sessions");
    fake.answer(c.output);
    auto outcome = open(config())->run_turn(request(), access);
    if (!c.why) {
      if (outcome) {
        ADD_FAILURE() << "the turn kept an assessment";
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<SupervisorError::InvalidAnswer>(outcome.error().cause));
      EXPECT_TRUE(outcome.error().message().starts_with("the agent's answer failed validation: "));
      EXPECT_NE(outcome.error().message().find(c.failure), std::string::npos) << outcome.error().message();
      continue;
    }
    if (!outcome) {
      ADD_FAILURE() << outcome.error().message();
      continue;
    }
    EXPECT_EQ(outcome->assessment.why, *c.why);
    EXPECT_EQ(outcome->assessment.summary, "The first layer lifts at a corner.");
    EXPECT_EQ(outcome->spent.session_id, "5d3c1a52-0f1e-4c1b-9e57-2a4b1f0c9d11");
    EXPECT_TRUE(outcome->spent.usage);
  }
}

std::string agent_output(std::string_view name) {
  return tessary::read_file(fs::path(HALVORA_SOURCE_DIR) / "tessary-core/testdata/agent-output" /
                            name);
}

TEST_F(Turn, AToolsFailureReachesTheTurnInTheToolsOwnWords) {
  struct Case {
    std::string name;
    std::string harness;
    std::string out;
    std::string err;
    int code;
    std::optional<fs::path> config_file;
    std::string message;
  };
  const std::string unavailable = "the harness is unavailable: ";
  const Case cases[] = {
      {"claude-code not signed in", "claude-code", agent_output("claude-json.stdout"), "", 1,
       "/etc/halvora/config.toml",
       unavailable + "the harness failed (Auth): the provider refused the key or sign-in of "
                     "`claude-code`. Sign the tool in: run `halvora sign-in --config "
                     "/etc/halvora/config.toml` as the service's user. `claude-code` exited with "
                     "status 1; it said: Not logged in \u00b7 Please run /login"},
      {"no configuration file known", "claude-code", agent_output("claude-json.stdout"), "", 1,
       std::nullopt,
       unavailable + "the harness failed (Auth): the provider refused the key or sign-in of "
                     "`claude-code`. Sign the tool in: run `halvora sign-in --config <file>` as "
                     "the service's user. `claude-code` exited with status 1; it said: Not logged "
                     "in \u00b7 Please run /login"},
      {"qwen not signed in", "qwen", agent_output("qwen-stream-json.stdout"),
       agent_output("qwen-stream-json.stderr"), 1, "/etc/halvora/config.toml",
       unavailable + "the harness failed (Auth): the provider refused the key or sign-in of "
                     "`qwen`. Sign `qwen` in as the service's user; `halvora sign-in` signs in "
                     "`claude-code` and `codex` only. `qwen` exited with status 1; it said: No "
                     "auth type is selected. Please configure an auth type (e.g. via settings or "
                     "`--auth-type`) before running in non-interactive mode."},
      {"codex in an untrusted directory", "codex", "",
       agent_output("codex-exec-json-untrusted-dir.stderr"), 1, std::nullopt,
       unavailable + "the harness failed (UntrustedDirectory): `codex` exited with status 1: "
                     "Reading additional input from "
                     "stdin...\nNot inside a trusted directory and --skip-git-repo-check was not "
                     "specified."},
      {"opencode's error record", "opencode", agent_output("opencode-run-json.stdout"), "", 1,
       std::nullopt,
       unavailable + "`opencode` failed with exit status 1: UnknownError: getaddrinfo EAI_AGAIN "
                     "opencode.ai"},
      {"a crash told on standard error", "claude-code", "", "  it broke\n", 3, std::nullopt,
       unavailable + "`claude-code` failed with exit status 3: it broke"},
      {"a silent failure", "claude-code", "", "", 2, std::nullopt,
       unavailable + "`claude-code` failed with exit status 2: no detail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state() / "supervisor-sessions");
    fs::remove_all(state() / "harness-sessions");
    const fs::path err = dirs.file("stderr-of-the-tool", c.err);
    fake.answer(c.out, c.code, "cat '" + err.string() + "' >&2\n");
    SupervisorConfig settings = config(c.harness);
    settings.program = fake.bin() / "claude";
    settings.config_file = c.config_file;
    auto outcome = open(std::move(settings))->run_turn(request(), access);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), c.message);
    const PrintLedger recorded = ledger();
    ASSERT_EQ(recorded.turns().size(), 1u);
    EXPECT_EQ(recorded.turns()[0].failure, c.message);
  }
}

// A tool refused its sign-in while the server's environment hands it a key
// takes that key before any sign-in of its own: the failure names the
// variable and where it is set, not a sign-in that would change nothing.
TEST_F(Turn, ARefusedKeyFromTheServersEnvironmentIsNamedWithWhereItIsSet) {
  struct Case {
    std::string name;
    std::string harness;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> passed;
    std::string advice;  // what the failure says to do, before the tool's words
    std::optional<std::string> qwen_settings = std::nullopt;
  };
  const std::string hands = "The server's environment hands the tool ";
  const std::string where =
      "where the server's environment is set (the service unit: `systemctl edit halvora`)";
  const std::string restart =
      ", then restart the server with `systemctl restart halvora` where the package is installed, "
      "else `halvora server --config <path>` again";
  const std::string sign_in =
      "Sign the tool in: run `halvora sign-in --config /etc/halvora/config.toml` as the service's "
      "user";
  const std::string qwen_sign_in =
      "Sign `qwen` in as the service's user; `halvora sign-in` signs in `claude-code` and `codex` "
      "only";
  const Case cases[] = {
      {"claude-code's key", "claude-code", {{"ANTHROPIC_API_KEY", "sk-ant-refused"}}, {},
       hands + "`ANTHROPIC_API_KEY`, which it uses before any sign-in of its own: give it a key "
               "the provider takes, or remove it, " + where + restart},
      // qwen reads OPENAI_API_KEY before its own key under the OpenAI-style
      // sign-in alone, and no provider table names DASHSCOPE_API_KEY.
      {"qwen signed in with its own key", "qwen",
       {{"OPENAI_API_KEY", "sk-refused"}, {"DASHSCOPE_API_KEY", "ds"}}, {},
       hands + "`OPENAI_API_KEY`, which it uses before any sign-in of its own: give it a key the "
               "provider takes, or remove it, " + where + restart,
       R"({"security": {"auth": {"selectedType": "openai", "apiKey": "sk-own"}}})"},
      {"qwen's own key, an unused one beside it", "qwen", {{"DASHSCOPE_API_KEY", "ds"}}, {},
       qwen_sign_in, R"({"security": {"auth": {"selectedType": "openai", "apiKey": "sk-own"}}})"},
      {"qwen signed in to its own service", "qwen", {{"OPENAI_API_KEY", "sk"}}, {}, qwen_sign_in,
       R"({"security": {"auth": {"selectedType": "qwen-oauth"}}})"},
      {"qwen without settings or a whole OpenAI set", "qwen", {{"OPENAI_API_KEY", "sk"}}, {},
       qwen_sign_in},
      {"qwen's provider table, its variable unknown", "qwen", {{"OPENAI_API_KEY", "sk"}}, {},
       qwen_sign_in + "; where the server's environment hands the tool the key it used (the "
                      "service unit: `systemctl edit halvora`), give it a key the provider takes "
                      "or remove it" + restart,
       R"({"modelProviders": {"openai": [{"id": "m", "envKey": "MY_KEY"}]}})"},
      {"qwen's settings unread", "qwen", {{"OPENAI_API_KEY", "sk"}, {"DASHSCOPE_API_KEY", "ds"}},
       {},
       qwen_sign_in + "; where the server's environment hands the tool the key it used (the "
                      "service unit: `systemctl edit halvora`), give it a key the provider takes "
                      "or remove it" + restart,
       "{not json"},
      {"a token the setting passes", "claude-code", {{"CORP_GATEWAY_TOKEN", "t"}},
       {"CORP_GATEWAY_TOKEN"},
       hands + "`CORP_GATEWAY_TOKEN`, which it uses before any sign-in of its own: give it a key "
               "the provider takes, or remove it, " + where +
           ", or leave `CORP_GATEWAY_TOKEN` out of `supervisor.pass_environment`" + restart},
      {"an address is no key", "claude-code", {{"ANTHROPIC_BASE_URL", "https://llm.invalid"}}, {},
       sign_in},
      {"an empty key", "claude-code", {{"ANTHROPIC_API_KEY", ""}}, {}, sign_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state() / "supervisor-sessions");
    fs::remove_all(state() / "harness-sessions");
    std::vector<std::unique_ptr<ScopedVariable>> env;
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                             "OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL",
                             "DASHSCOPE_API_KEY", "CORP_GATEWAY_TOKEN"}) {
      env.push_back(std::make_unique<ScopedVariable>(name, nullptr));
    }
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedVariable>(name, value));
    const fs::path home = dirs.root() / "home-of-the-tool";
    fs::remove_all(home);
    fs::create_directories(home / ".qwen");
    if (c.qwen_settings) dirs.file("home-of-the-tool/.qwen/settings.json", *c.qwen_settings);
    ScopedVariable home_var("HOME", home.c_str());
    const bool qwen = c.harness == "qwen";
    const fs::path err = dirs.file("stderr-of-the-tool",
                                   qwen ? agent_output("qwen-stream-json.stderr") : std::string());
    fake.answer(agent_output(qwen ? "qwen-stream-json.stdout" : "claude-json.stdout"), 1,
                "cat '" + err.string() + "' >&2\n");
    SupervisorConfig settings = config(c.harness);
    settings.program = fake.bin() / "claude";
    settings.config_file = "/etc/halvora/config.toml";
    settings.passed_environment = c.passed;
    auto outcome = open(std::move(settings))->run_turn(request(), access);
    ASSERT_FALSE(outcome);
    const std::string message = outcome.error().message();
    const std::string tool = "`" + c.harness + "`";
    EXPECT_TRUE(message.starts_with(
        "the harness is unavailable: the harness failed (Auth): the provider refused the key or "
        "sign-in of " + tool + ". " + c.advice + ". " + tool + " exited with status 1; it said: "))
        << message;
  }
}

// A tool that retries until it is stopped says why in its last words: the
// turn's failure carries them, and how the tool was stopped.
TEST_F(Turn, AToolStoppedAtTheBoundIsReportedInItsLastWords) {
  struct Case {
    std::string name;
    std::string harness;
    std::string out;
    std::string err;
    std::string words;
  };
  const std::string retries = std::string(1500, 'x') + "\nwaiting for network";
  const Case cases[] = {
      {"codex offline", "codex", agent_output("codex-exec-json.stdout"),
       agent_output("codex-exec-json.stderr"),
       "Reconnecting... waiting for network (Connection failed: error sending request)"},
      {"the end of a long standard error", "claude-code", "", retries,
       "\u2026 " + retries.substr(retries.size() - 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state() / "supervisor-sessions");
    fs::remove_all(state() / "harness-sessions");
    const fs::path out = dirs.file("stdout-of-the-tool", c.out);
    const fs::path err = dirs.file("stderr-of-the-tool", c.err);
    fake.answer("", 0, "cat '" + out.string() + "'; cat '" + err.string() + "' >&2; sleep 30\n");
    SupervisorConfig settings = config(c.harness);
    settings.program = fake.bin() / "claude";
    // Time enough for the fake (a shell and the processes it runs) to have
    // said its words on a loaded machine before the bound stops it.
    settings.turn_timeout_s = 5;
    auto outcome = open(std::move(settings))->run_turn(request(), access);
    ASSERT_FALSE(outcome);
    const std::string message = "the turn took too long: `" + c.harness +
                                "` was stopped at the turn's bound of 5 s: " + c.words;
    EXPECT_EQ(outcome.error().message(), message);
    const PrintLedger recorded = ledger();
    ASSERT_EQ(recorded.turns().size(), 1u);
    EXPECT_EQ(recorded.turns()[0].failure, message);
  }
}

TEST_F(Turn, ARunTheToolTurnedAwayBindsTheSessionToNothing) {
  fake.answer(agent_output("claude-json.stdout"), 1);
  auto supervisor = open(config());
  ASSERT_FALSE(supervisor->run_turn(request(), access));
  fake.answer(claude_result("done", answer_value(), "conversation-1"));
  auto signed_in = supervisor->run_turn(request(), access);
  ASSERT_TRUE(signed_in) << signed_in.error().message();
  EXPECT_EQ(signed_in->session.session_name, kFirst);
  EXPECT_EQ(std::ranges::count(fake.args(2), "--resume"), 0)
      << "the id the refused run printed names no conversation";
  auto next = supervisor->run_turn(request(), access);
  ASSERT_TRUE(next) << next.error().message();
  const std::vector<std::string> resumed = fake.args(3);
  EXPECT_NE(std::ranges::search(resumed, std::vector<std::string>{"--resume", "conversation-1"})
                .begin(),
            resumed.end());
}

TEST_F(Turn, ASessionTheToolNoLongerKnowsIsClosedAndTheTurnTakesTheNextOne) {
  const fs::path err =
      dirs.file("not-found.stderr", agent_output("claude-resume-notfound-json.stderr"));
  const std::string forgotten =
      "if [ \"$n\" -ge 2 ]; then cat '" + err.string() + "' >&2; exit 1; fi\n";
  fake.answer(claude_result("done", answer_value(), "conversation-1"));
  auto supervisor = open(config());
  ASSERT_TRUE(supervisor->run_turn(request(), access));

  // Only the resumed run fails: the fresh one answers.
  fake.answer(claude_result("done", answer_value(), "conversation-2"), 0,
              "if [ \"$n\" = 2 ]; then cat '" + err.string() + "' >&2; exit 1; fi\n");
  auto outcome = supervisor->run_turn(request(), access);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->session.session_name, kSecond);
  EXPECT_FALSE(outcome->continued);
  ASSERT_EQ(fake.calls(), 3);
  const std::vector<std::string> second = fake.args(2);
  EXPECT_NE(std::ranges::search(second, std::vector<std::string>{"--resume", "conversation-1"})
                .begin(),
            second.end());
  EXPECT_EQ(std::ranges::count(fake.args(3), "--resume"), 0);
  ASSERT_EQ(access->sessions().size(), 3u);
  EXPECT_EQ(access->sessions()[2].name(), kSecond);

  PrintLedger recorded = ledger();
  ASSERT_EQ(recorded.sessions().size(), 2u);
  EXPECT_EQ(recorded.sessions()[0].close_reason,
            "`claude-code` no longer knows this session's conversation: No conversation found "
            "with session ID: 0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
  EXPECT_TRUE(recorded.sessions()[1].is_open());
  ASSERT_EQ(recorded.turns().size(), 2u);
  EXPECT_EQ(recorded.turns()[1].session_name, kSecond);
  EXPECT_EQ(recorded.turns()[1].failure, std::nullopt);

  // Once in a turn: a second session the tool does not know ends it.
  fake.answer(claude_result("done", answer_value(), "conversation-3"), 0, forgotten);
  auto again = supervisor->run_turn(request(), access);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "the harness is unavailable: the harness failed (SessionNotFound): `claude-code` "
            "exited with status 1: No conversation "
            "found with session ID: 0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8");
  EXPECT_EQ(fake.calls(), 5);
  recorded = ledger();
  ASSERT_EQ(recorded.sessions().size(), 3u);
  EXPECT_TRUE(recorded.sessions()[1].closed_at);
  EXPECT_EQ(recorded.turns().back().session_name, session_name_of(kPrint, 3));
  EXPECT_EQ(recorded.turns().back().failure, again.error().message());
}

TEST_F(Turn, FailuresAfterTheRunRecordTheTurnAndThoseBeforeItDoNot) {
  {
    fake.answer(claude_result("done", codec::Value::object({{"summary", "fine"}})));
    auto outcome = open(config())->run_turn(request(), access);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<SupervisorError::InvalidAnswer>(outcome.error().cause));
    const PrintLedger recorded = ledger();
    ASSERT_EQ(recorded.sessions().size(), 1u);
    ASSERT_EQ(recorded.turns().size(), 1u);
    EXPECT_EQ(recorded.turns()[0].failure, outcome.error().message());
  }
  {
    bind_elsewhere(kSecond);
    bind_elsewhere(session_name_of(kPrint, 3));
    ASSERT_TRUE(open(config())->close_session(kPrint, "over"));
    auto outcome = open(config())->run_turn(request(), access);
    ASSERT_FALSE(outcome);
    const PrintLedger recorded = ledger();
    ASSERT_EQ(recorded.sessions().size(), 2u);  // the conflicting name, closed
    EXPECT_TRUE(recorded.sessions()[1].closed_at);
    EXPECT_EQ(recorded.turns().size(), 1u);
  }
}

// The answer's schema is read by its name in every turn: what an agent
// planted there in one turn (a FIFO, a link, a hard link to a file outside),
// or at the session store's name, is replaced before the next, which goes
// on, and nothing outside changes.
TEST_F(Turn, WhatATurnPlantedAtTheSchemasNameIsReplacedBeforeTheNext) {
  SupervisorConfig settings = config();
  settings.rewritten_each_turn = {{"assets/assessment-schema.json", assessment_schema_document()}};
  auto supervisor = open(settings);
  const fs::path victim = dirs.file("outside/victim", "{\"not\": \"the schema\"}", 0640);
  const std::pair<std::string, std::function<void()>> plants[] = {
      {"a FIFO", [&] { ::mkfifo(schema.c_str(), 0600); }},
      {"a link to a file outside", [&] { fs::create_symlink(victim, schema); }},
      {"a link to a directory outside", [&] { fs::create_directory_symlink(victim.parent_path(), schema); }},
      {"a hard link to a file outside", [&] { fs::create_hard_link(victim, schema); }},
      {"the session store a link to a directory outside",
       [&] {
         fs::remove_all(state() / "harness-sessions");
         fs::create_directory_symlink(victim.parent_path(), state() / "harness-sessions");
       }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    fs::remove(schema);
    plant();
    fake.answer(claude_result("done", answer_value()));
    auto outcome = supervisor->run_turn(request(), access);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(tessary::read_file(schema), assessment_schema_document());
    struct stat info {};
    ASSERT_EQ(::lstat(schema.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(tessary::read_file(victim), "{\"not\": \"the schema\"}");
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(std::distance(fs::directory_iterator(victim.parent_path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::is_symlink(state() / "harness-sessions"));
  }
}

TEST_F(Turn, AnUnreadableLedgerStopsTheTurnBeforeTheAgentRuns) {
  dirs.file(fs::relative(PrintLedger::path(state(), kPrint), dirs.root()), "{");
  auto outcome = open(config())->run_turn(request(), access);
  ASSERT_FALSE(outcome);
  const std::string file = PrintLedger::path(state(), kPrint).string();
  EXPECT_TRUE(outcome.error().message().starts_with(
      "the harness is unavailable: the supervision ledger of print " + kPrint.to_string() +
      " is unreadable: " + file + " is not a ledger this build reads (it writes V1): "))
      << outcome.error().message();
  EXPECT_TRUE(outcome.error().message().ends_with(". Removing " + kPrint.to_string() +
                                                  ".json starts this print's sessions over"));
  EXPECT_EQ(fake.calls(), 0);
  EXPECT_TRUE(access->sessions().empty());
  EXPECT_FALSE(open(config())->close_session(kPrint, "over"));
}

TEST_F(Turn, AFailedLedgerWriteAfterAReadableAnswerFailsTheTurn) {
  fake.answer(claude_result("done", answer_value()));
  int requests = 0;
  int outcomes = 0;
  TurnSeam seam{
      .on_request = [&](const tessary::RunRequest&) { ++requests; },
      .processes = nullptr,
      .on_outcome =
          [&](const tessary::RunOutcome&) {
            ++outcomes;
            // A directory the server cannot write in: another user's, or,
            // where this one is no superuser, one closed to its own writes.
            const fs::path ledgers = PrintLedger::directory(state());
            fs::create_directories(ledgers);
            if (::geteuid() == 0) {
              EXPECT_EQ(::chown(ledgers.c_str(), 65534, 65534), 0);
            } else {
              ::chmod(ledgers.c_str(), 0500);
            }
          },
  };
  auto outcome = open(config(), seam)->run_turn(request(), access);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().message().starts_with("the harness is unavailable: the supervision ledger of print " +
                                                    kPrint.to_string() + " could not be written: "))
      << outcome.error().message();
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(outcomes, 1);
}

// The server's stop ends the agent under way, and whatever it started, and
// no later turn starts one.
TEST_F(Turn, TheStopEndsTheRunningAgentWithWhatItStartedAndEveryLaterTurn) {
  const fs::path agent_pid = dirs.root() / "agent.pid";
  const fs::path started_pid = dirs.root() / "started.pid";
  fake.answer(claude_result("done", answer_value()), 0,
              "echo $$ > '" + agent_pid.string() + "'\nsleep 300 &\necho $! > '" +
                  started_pid.string() + "'\nwait\n");
  auto supervisor = open(config());
  auto turn = std::async(std::launch::async, [&] { return supervisor->run_turn(request(), access); });
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(started_pid); }));
  const auto pid_in = [](const fs::path& file) {
    std::ifstream in(file);
    pid_t pid = -1;
    in >> pid;
    return pid;
  };
  const pid_t agent = pid_in(agent_pid);
  const pid_t started = pid_in(started_pid);

  supervisor->stop_turns();
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string stopped = "the harness is unavailable: " + std::string(kServerStopped);
  auto outcome = turn.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), stopped);
  EXPECT_TRUE(tessary::process_ends(agent));
  EXPECT_TRUE(tessary::process_ends(started));
  ASSERT_EQ(ledger().turns().size(), 1u);
  EXPECT_EQ(ledger().turns()[0].failure, stopped);

  auto later = supervisor->run_turn(request(), access);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), stopped);
  EXPECT_EQ(fake.calls(), 1);
}

// Records the children the harness starts and the output each may keep.
class Children : public tessary::ProcessSupervisor {
 public:
  void before_spawn(const tessary::Command& command) override {
    std::lock_guard lock(mutex_);
    programs_.push_back(command.program);
    caps_.push_back(command.output_cap);
  }
  void after_spawn(pid_t) override {}
  std::vector<std::string> programs() const {
    std::lock_guard lock(mutex_);
    return programs_;
  }
  std::vector<std::uint64_t> caps() const {
    std::lock_guard lock(mutex_);
    return caps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> programs_;
  std::vector<std::uint64_t> caps_;
};

TEST_F(Turn, TheSeamIsShownTheRequestTheChildAndTheOutcome) {
  fake.answer(claude_result("done", answer_value()));
  auto children = std::make_shared<Children>();
  std::optional<std::string> asked;
  std::optional<std::size_t> results;
  TurnSeam seam{
      .on_request = [&](const tessary::RunRequest& run) { asked = run.session; },
      .processes = children,
      .on_outcome = [&](const tessary::RunOutcome& run) { results = run.report.results.size(); },
  };
  ASSERT_TRUE(open(config(), seam)->run_turn(request(), access));
  EXPECT_EQ(asked, kFirst);
  EXPECT_EQ(results, 1u);
  EXPECT_EQ(children->programs(), std::vector<std::string>{(fake.bin() / "claude").string()});
  // An agent's output is held in the server's memory: the turn's child keeps
  // no more of each stream than the turn's cap.
  EXPECT_EQ(children->caps(), std::vector<std::uint64_t>{std::uint64_t{16} << 20});
}

TEST_F(Turn, AnAccessRefusalEndsTheTurnUnchanged) {
  access->revoke();
  auto outcome = open(config())->run_turn(request(), access);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "the harness is unavailable: the turn this run belongs to has already returned");
  EXPECT_EQ(fake.calls(), 0);
  EXPECT_EQ(ledger(), PrintLedger(kPrint));
}

// A sandboxed turn starts under bubblewrap, its own picture shown; an
// unconfined one starts the tool itself.
TEST_F(Turn, ASandboxedTurnStartsItsToolInItsSandbox) {
  const TurnPass pass = *TurnPass::make(SocketAddress::v4({10, 0, 0, 2}, 80), "turn-secret");
  SupervisorConfig settings = config();
  EXPECT_TRUE(open(settings)->run_request(kFirst, "p", pass).launch_prefix.empty());
  settings.sandbox = SandboxLayout{.bwrap = "/usr/bin/bwrap",
                                   .state_dir = state(),
                                   .working_dir = settings.working_dir};
  const fs::path picture = state() / "images" / "ab" / "abcd";
  const tessary::RunRequest request =
      open(settings)->run_request(kFirst, "p", pass, picture);
  EXPECT_EQ(request.launch_prefix,
            (std::vector<std::string>{"/usr/bin/bwrap", "--args", "3", "--"}));
  ASSERT_TRUE(request.launch_input);
  EXPECT_EQ(*request.launch_input, sandbox_launch(*settings.sandbox, picture, {}).input);
  EXPECT_NE(request.launch_input->find('\0' + picture.string() + '\0'), std::string::npos);
  EXPECT_TRUE(request.launch_fds.empty());

  // The filter's descriptor is passed where bubblewrap's words say.
  auto filter = sealed_filter_file(std::string(8, '\0'));
  ASSERT_TRUE(filter) << filter.error();
  settings.sandbox->user_namespace_filter = *filter;
  const tessary::RunRequest filtered = open(settings)->run_request(kFirst, "p", pass, picture);
  EXPECT_EQ(filtered.launch_fds, std::vector<int>{(*filter)->get()});
  EXPECT_NE(filtered.launch_input->find(std::string("\0--seccomp\0", 11) +
                                        std::to_string(tessary::kFirstPassedFd) + '\0'),
            std::string::npos);
}

// A skill too long for a command line reaches the tool in a file its sandbox
// shows it, made for this turn alone and gone with it; the tool's home
// directories are made for it to be given.
TEST_F(Turn, ASkillOverTheArgumentLimitReachesTheToolInItsSandbox) {
  if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "no /usr/bin/bwrap: install bubblewrap";
  const std::string prose = std::string(70 << 10, 'w') + "\n";
  dirs.file("skills/printing/SKILL.md", "---\nname: printing\n---\n" + prose);
  const fs::path fake_root = fake.bin().parent_path();
  fake.answer(claude_result("done", answer_value()), 0,
              "prev=''\n"
              "for a in \"$@\"; do\n"
              "  if [ \"$prev\" = --append-system-prompt-file ]; then\n"
              "    cat \"$a\" > \"$log/$n.system\" || exit 1\n"
              "  fi\n"
              "  prev=$a\n"
              "done\n");
  const fs::path home = dirs.dir("home");
  SupervisorConfig settings = config();
  // As the server lays it out: the tool and the skill shown, the tool's own
  // files writable; the stand-in keeps its log beside it.
  settings.sandbox = SandboxLayout{.bwrap = "/usr/bin/bwrap",
                                   .state_dir = state(),
                                   .readable = {settings.working_dir, fake_root},
                                   .writable = {fake_root / "log", home / ".claude"},
                                   .made = {home / ".claude"},
                                   .working_dir = settings.working_dir};
  auto outcome = open(settings)->run_turn(request(), access);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(fake.calls(), 1);
  const std::vector<std::string> args = fake.args(1);
  const auto file = std::ranges::find(args, "--append-system-prompt-file");
  ASSERT_NE(file, args.end()) << ::testing::PrintToString(args);
  EXPECT_TRUE(fs::path(*(file + 1)).string().starts_with((state() / "turn-inputs").string())) << *(file + 1);
  EXPECT_EQ(tessary::read_file(fake_root / "log" / "1.system"), prose);
  EXPECT_TRUE(fs::is_empty(state() / "turn-inputs"));
  EXPECT_TRUE(fs::is_directory(home / ".claude"));
}

TEST_F(Turn, TheRunRequest) {
  SupervisorConfig settings = config();
  settings.model = *ModelName::make("opus");
  settings.program = "/opt/claude/bin/claude.exe";
  settings.environment.push_back(*EnvAssignment::make("HALVORA_SERVER=http://elsewhere"));
  settings.environment.push_back(*EnvAssignment::make("HALVORA_CREDENTIAL=configured"));
  settings.environment.push_back(*EnvAssignment::make("HALVORA_SERVERS=kept"));
  auto supervisor = open(settings);
  const TurnPass pass = *TurnPass::make(SocketAddress::v4({10, 0, 0, 2}, 80), "turn-secret");
  const tessary::RunRequest request = supervisor->run_request(kFirst, "the prompt", pass);

  EXPECT_EQ(request.timeout, 60u);
  EXPECT_EQ(request.harnesses, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(request.prompts, std::vector<std::string>{"the prompt"});
  EXPECT_EQ(request.models, std::vector<std::string>{"opus"});
  EXPECT_EQ(request.env, (std::vector<std::string>{settings.environment[0].text(), settings.environment[1].text(),
                                                   "HALVORA_SERVERS=kept", "HALVORA_SERVER=http://10.0.0.2:80",
                                                   "HALVORA_CREDENTIAL=turn-secret"}));
  EXPECT_EQ(request.bins, std::vector<std::string>{"claude-code=/opt/claude/bin/claude.exe"});
  EXPECT_EQ(request.system, "Watch the print closely.\n");
  EXPECT_EQ(request.session, kFirst);
  EXPECT_EQ(request.session_dir, state() / "harness-sessions");
  EXPECT_EQ(request.schema, schema);
  EXPECT_EQ(request.schema_max_retries, 0u);
  EXPECT_EQ(request.dir, skill.parent_path());
  EXPECT_TRUE(request.no_config);
  EXPECT_EQ(request.mode, tessary::PermissionMode::kDefault);
  EXPECT_EQ(request.extra_args.size(), 9u + agent_commands().size());
}

TEST_F(Turn, EachToolMayRunTheAgentCommandsAndNoOtherShellCommand) {
  const TurnPass pass = *TurnPass::make(std::nullopt, "turn-secret");
  const std::vector<AgentCommand> commands = {*AgentCommand::make("halvora context"),
                                              *AgentCommand::make("halvora pause")};
  const std::vector<std::string> claude = {"--tools",  "Read", "Grep", "Glob",
                                           "Bash",     "--allowedTools", "Read", "Grep",
                                           "Glob",     "Bash(halvora context:*)",
                                           "Bash(halvora pause:*)"};
  const std::string opencode =
      R"(OPENCODE_CONFIG_CONTENT={"permission":{"bash":{"*":"deny","halvora context":"allow",)"
      R"("halvora context *":"allow","halvora pause":"allow","halvora pause *":"allow",)"
      R"("*>*":"deny","*<*":"deny","*|*":"deny","*;*":"deny","*&*":"deny","*$*":"deny",)"
      R"("*`*":"deny","*\n*":"deny"}}})";
  struct Case {
    std::string harness;
    bool commands;
    tessary::PermissionMode mode;
    std::vector<std::string> extra_args;
    std::optional<std::string> tool_env = std::nullopt;
  };
  using enum tessary::PermissionMode;
  const Case cases[] = {
      {"claude-code", true, kDefault, claude},
      {"claude-code:fast", true, kDefault, claude},
      {"claude-code", false, kReadOnly, {}},
      // A turn runs in the skill's directory, where codex checks for a git repository.
      {"codex", true, kReadOnly, {"--skip-git-repo-check"}},
      {"codex:fast", false, kReadOnly, {"--skip-git-repo-check"}},
      {"opencode", true, kReadOnly, {}, opencode},
      {"opencode", false, kReadOnly, {}},
      {"qwen", true, kReadOnly, {}},
      {"no-such-tool", true, kReadOnly, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness + (c.commands ? " with commands" : ""));
    SupervisorConfig settings = config(c.harness);
    settings.agent_commands = c.commands ? commands : std::vector<AgentCommand>{};
    const tessary::RunRequest request = open(settings)->run_request(kFirst, "p", pass);
    EXPECT_EQ(request.extra_args, c.extra_args);
    EXPECT_EQ(request.mode, c.mode);
    std::vector<std::string> env;
    for (const EnvAssignment& assignment : settings.environment) env.push_back(assignment.text());
    env.push_back("HALVORA_CREDENTIAL=turn-secret");
    if (c.tool_env) env.push_back(*c.tool_env);
    EXPECT_EQ(request.env, env);
    EXPECT_TRUE(request.bins.empty());
    EXPECT_TRUE(request.models.empty());
  }
}

// The executable `name` on `path`, a PATH value.
std::optional<fs::path> on_path(std::string_view name, std::string_view path) {
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t colon = std::min(path.find(':', from), path.size());
    const fs::path candidate = fs::path(path.substr(from, colon - from)) / name;
    if (colon > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return std::nullopt;
}

// What opencode's own check, `opencode debug agent plan --tool bash`, did
// with `command` under the configuration `config`, in `dir`: the plan agent
// a turn runs checks the command against its rules and the configuration's,
// and runs it or refuses it. The check runs offline, in a home of its own.
struct OpencodeCheck {
  bool refused = false;
  std::string said;  // both streams, for the failure's message
};

OpencodeCheck opencode_check(const fs::path& opencode, const fs::path& dir, const fs::path& bin,
                             const std::string& config, const std::string& command) {
  const std::string params = codec::compact(
      codec::Node::object().add("command", command).add("description", "a permission check"));
  const fs::path home = dir / "home";
  tessary::Command check{
      .program = opencode.string(),
      .args = {"debug", "agent", "plan", "--pure", "--tool", "bash", "--params", params},
      .env_set = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                  {"HOME", home.string()},
                  {"XDG_CONFIG_HOME", (home / ".config").string()},
                  {"XDG_DATA_HOME", (home / ".local/share").string()},
                  {"XDG_CACHE_HOME", (home / ".cache").string()},
                  {"XDG_STATE_HOME", (home / ".local/state").string()},
                  {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                  {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                  {"OPENCODE_CONFIG_CONTENT", config}},
      .env_remove = {},
      .cwd = dir};
  auto process = tessary::Process::spawn_supervised(std::move(check), nullptr);
  if (!process) return {false, "opencode did not start: " + process.error().message()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  process->drain_pipes_until(deadline);
  (void)process->wait_until(deadline);
  tessary::Finished finished = std::move(*process).finish(true);
  const std::string said = finished.stdout_text + finished.stderr_text;
  return {said.find("The user has specified a rule which prevents you from using this specific "
                    "tool call") != std::string::npos,
          said};
}

// The rule a turn passes opencode, asked of opencode itself: the commands
// run, and a command holding a shell metacharacter is refused, even one
// that starts as a command does. opencode checks each command of a line on
// its own, so a line that joins commands runs only when each of them is an
// allowed command; the cases join one that is not.
TEST_F(Turn, OpencodesOwnCheckRunsTheCommandsAndRefusesEveryMetacharacter) {
  const std::optional<fs::path> opencode = on_path("opencode", fake.old_path());
  if (!opencode) GTEST_SKIP() << "opencode is not installed here (npm install -g opencode-ai)";
  const TurnPass pass = *TurnPass::make(std::nullopt, "turn-secret");
  const tessary::RunRequest request = open(config("opencode"))->run_request(kFirst, "p", pass);
  const auto env = std::ranges::find_if(
      request.env, [](const std::string& e) { return e.starts_with("OPENCODE_CONFIG_CONTENT="); });
  ASSERT_NE(env, request.env.end());
  const std::string rule = env->substr(env->find('=') + 1);
  // Each run of the stand-in leaves its arguments in a file where it ran.
  const fs::path bin = dirs.dir("opencode-check/bin");
  dirs.file("opencode-check/bin/halvora", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> ran\n", 0755);

  struct Case {
    std::string command;
    bool runs;
  };
  const std::string id = " --print-id " + kPrint.to_string();
  const std::vector<Case> cases = {
      {"halvora context" + id, true},
      {"halvora pause" + id + " --reason 'the first layer lifts'", true},
      {"halvora context" + id + " > written", false},
      {"halvora context" + id + " >> written", false},
      {"halvora context" + id + " 2>&1", false},
      {"halvora context" + id + " < /etc/hostname", false},
      {"halvora context" + id + " <<< here", false},
      {"halvora context" + id + " | tee written", false},
      {"halvora context" + id + "; touch written", false},
      {"halvora context" + id + " && touch written", false},
      {"halvora context" + id + " & touch written", false},
      {"halvora context" + id + "\ntouch written", false},
      {"halvora context --print-id $(touch written)", false},
      {"halvora context --print-id `touch written`", false},
      {"halvora context --print-id $HOME", false},
      {"halvora pause" + id + " --reason 'a > b'", false},
      {"halvora pause" + id + " --reason 'a | b'", false},
      {"halvora pause" + id + " --reason 'a; b'", false},
      {"halvora pause" + id + " --reason 'a & b'", false},
      {"halvora pause" + id + " --reason 'a\nb'", false},
      {"touch written", false},
  };
  // A few checks at a time: each starts a whole opencode.
  constexpr std::size_t kAtOnce = 4;
  std::vector<OpencodeCheck> checked(cases.size());
  for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
    std::vector<std::future<OpencodeCheck>> running;
    for (std::size_t i = first; i < std::min(first + kAtOnce, cases.size()); ++i) {
      const fs::path dir = dirs.dir("opencode-check/" + std::to_string(i));
      running.push_back(std::async(std::launch::async, [&, dir, i] {
        return opencode_check(*opencode, dir, bin, rule, cases[i].command);
      }));
    }
    for (std::size_t i = 0; i < running.size(); ++i) checked[first + i] = running[i].get();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command);
    const fs::path dir = dirs.root() / "opencode-check" / std::to_string(i);
    EXPECT_EQ(checked[i].refused, !c.runs) << checked[i].said;
    EXPECT_EQ(fs::exists(dir / "ran"), c.runs) << checked[i].said;
    EXPECT_FALSE(fs::exists(dir / "written")) << checked[i].said;
  }
}

TEST_F(Turn, ThePrompt) {
  auto supervisor = open(config());
  TurnRequest with_image = request();
  with_image.image_path = "/var/lib/halvora/images/ab.jpg";
  const auto prompt = [&](const TurnRequest& r) { return *supervisor->prompt_for(r, kFirst); };
  EXPECT_NE(prompt(request()).find("## The picture\n\n(this event arrived with no image)\n"), std::string::npos);
  EXPECT_NE(prompt(with_image).find("## The picture\n\n/var/lib/halvora/images/ab.jpg\n"), std::string::npos);
  EXPECT_NE(prompt(request()).find("--actor '{\"agent\":{\"session_name\":\"" + kFirst + "\"}}'"),
            std::string::npos);
  EXPECT_NE(prompt(request()).find("```json\n" + request().event.to_pretty() + "\n```"), std::string::npos);
  EXPECT_NE(prompt(request()).find("```json\n" + request().situation.to_pretty() + "\n```"), std::string::npos);
  EXPECT_NE(prompt(request()).find("```console\n" + request().context_command + "\n```"), std::string::npos);
}

TEST_F(Turn, OpenReadsTheSkillThenTheTemplate) {
  struct Case {
    std::string name;
    std::function<void(SupervisorConfig&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"no skill", [&](SupervisorConfig& s) {
         s.skill_path = dirs.root() / "missing.md";
         s.prompt_template_path = dirs.root() / "missing-too.md";
       }, "the harness is unavailable: " + (dirs.root() / "missing.md").string() + " is unreadable: No such file or directory"},
      {"unclosed", [&](SupervisorConfig& s) { s.skill_path = dirs.file("open.md", "---\nname: x\n"); },
       "the harness is unavailable: " + (dirs.root() / "open.md").string() +
           ": it opens a frontmatter block with a `---` line and no later line closes it, so nothing in it can be told apart from the prose"},
      {"no template", [&](SupervisorConfig& s) { s.prompt_template_path = dirs.root() / "gone.md"; },
       "the harness is unavailable: " + (dirs.root() / "gone.md").string() + " is unreadable: No such file or directory"},
      {"bad template", [&](SupervisorConfig& s) { s.prompt_template_path = dirs.file("t.md", "{{situation}}"); },
       "the harness is unavailable: " + (dirs.root() / "t.md").string() +
           ": the prompt template declares no {{event}} slot"},
  };
  for (const Case& c : cases) {
    SupervisorConfig settings = config();
    c.arrange(settings);
    auto opened = TessarySupervisor::open(std::move(settings));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message(), c.message) << c.name;
  }
}

// An outcome of one result from `harness` in the session named.
tessary::RunOutcome outcome_of(std::optional<std::string> session, std::vector<std::string> harnesses) {
  tessary::RunOutcome outcome;
  if (session) {
    outcome.report.session.emplace();
    outcome.report.session->name = *session;
  }
  for (std::string& harness : harnesses) {
    outcome.report.results.emplace_back().harness = harness;
  }
  return outcome;
}

TEST(TurnReport, ChecksTheOutcomeInOrder) {
  struct Case {
    tessary::RunOutcome outcome;
    std::string identity;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {outcome_of(std::nullopt, {}), "claude-code",
       "the harness exposed no session, so the conversation cannot be continued"},
      {outcome_of("print-x", {"claude-code"}), "claude-code",
       "the harness answered about session `print-x`, and this turn asked about `print-a`"},
      {outcome_of("print-a", {}), "claude-code", "the harness answered no result, so no turn was taken"},
      {outcome_of("print-a", {"claude-code", "claude-code"}), "claude-code",
       "2, and this turn asked one to answer once"},
      {outcome_of("print-a", {"codex"}), "claude-code",
       "`codex` answered this turn, and it was asked of `claude-code`"},
      {outcome_of("print-a", {"codex"}), "claude-code:fast",
       "`codex` answered this turn, and it was asked of `claude-code:fast`"},
      {outcome_of("print-a", {"claude-code"}), "claude-code", ""},
      {outcome_of("print-a", {"claude-code"}), "claude-code:fast", ""},
  };
  for (const Case& c : cases) {
    auto report = TurnReport::of(c.outcome, "print-a", *HarnessIdentity::make(c.identity));
    if (c.message.empty()) {
      ASSERT_TRUE(report) << report.error().message();
      EXPECT_EQ(report->asked_session, "print-a");
      continue;
    }
    ASSERT_FALSE(report) << c.message;
    EXPECT_EQ(report.error().message(), "the harness is unavailable: " + c.message);
  }
}

TEST(CutAnswer, KeepsTwoThousandCharacters) {
  EXPECT_EQ(cut_answer(std::string(2000, 'x')), std::string(2000, 'x'));
  EXPECT_EQ(cut_answer(std::string(2001, 'x')), std::string(2000, 'x') + " \u2026");
  EXPECT_EQ(cut_answer("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9 \u2026");
  EXPECT_EQ(cut_answer(""), "");
}

// What a run reported of its spending reaches the turn as it was reported:
// a figure the tool left out stays out, and a figure no turn can have (a
// cost that is no amount of money, below zero or above US$1,000; more than
// 10^12 tokens of a kind) is no report, with a warning naming the tool and
// the figure.
TEST(SpendOf, KeepsWhatTheToolReportedAndNothingElse) {
  struct Case {
    std::string name;
    tessary::Usage usage;
    std::optional<TurnUsage> kept;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt},
      {"every figure",
       {.input_tokens = 1200, .output_tokens = 80, .cache_read_tokens = 3, .cache_write_tokens = 4,
        .cost_usd = 0.0123},
       TurnUsage{.input_tokens = 1200, .output_tokens = 80, .cache_read_tokens = 3,
                 .cache_write_tokens = 4, .cost_usd = 0.0123}},
      {"tokens alone", {.output_tokens = 7}, TurnUsage{.output_tokens = 7}},
      {"a reported zero cost", {.cost_usd = 0.0}, TurnUsage{.cost_usd = 0.0}},
      {"a cost that is no number", {.input_tokens = 5, .cost_usd = std::nan("")},
       TurnUsage{.input_tokens = 5}},
      {"a negative cost alone", {.cost_usd = -1.0}, std::nullopt},
      {"the most a turn costs", {.cost_usd = 1000.0}, TurnUsage{.cost_usd = 1000.0}},
      {"a cost above it", {.output_tokens = 9, .cost_usd = 1000.01}, TurnUsage{.output_tokens = 9}},
      {"a cost that overflows a sum", {.cost_usd = 1e308}, std::nullopt},
      {"an infinite cost", {.cost_usd = HUGE_VAL}, std::nullopt},
      {"tokens no turn takes",
       {.input_tokens = 1'000'000'000'001, .output_tokens = 1'000'000'000'000, .cost_usd = 0.5},
       TurnUsage{.output_tokens = 1'000'000'000'000, .cost_usd = 0.5}},
  };
  std::vector<std::string> warned;
  log::install([&](log::Level level, std::string_view line) {
    if (level == log::Level::kWarning) warned.emplace_back(line);
  });
  struct Unhook {
    ~Unhook() { log::install({}); }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessary::RunResult result;
    result.usage = c.usage;
    result.model = "sonnet";
    result.session_id = "3f1c";
    result.harness = "claude-code";
    warned.clear();
    const TurnSpend spent = spend_of(result);
    EXPECT_EQ(spent.usage, c.kept);
    EXPECT_EQ(spent.model, "sonnet");
    EXPECT_EQ(spent.session_id, "3f1c");
    const bool refused = (c.usage.cost_usd && (!c.kept || !c.kept->cost_usd)) ||
                         (c.usage.input_tokens && (!c.kept || !c.kept->input_tokens));
    ASSERT_EQ(warned.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_TRUE(warned[0].starts_with("claude-code reported ")) << warned[0];
    }
  }

  // A figure the tool wrote as no number at all is no report either; it is
  // told as one beyond what a turn can have is, in one wording, as the tool
  // wrote it (a string with its quotes), and the turn keeps the rest.
  tessary::RunResult result;
  result.harness = "claude-code";
  result.usage = {.input_tokens = 5,
                  .cost_usd = -0.5,
                  .unreadable = {"output tokens written -5", "cache read tokens written \"12\""}};
  warned.clear();
  EXPECT_EQ(spend_of(result).usage, TurnUsage{.input_tokens = 5});
  const auto told = [](std::string_view figure) {
    return fmt::format("claude-code reported {} for a supervision turn, which no turn can have (a "
                       "turn's cost is a number from US$0.00 to US$1000.00, each kind of its "
                       "tokens a whole number from 0 to 1000000000000), so the turn is recorded "
                       "and counted without that figure; the tool's report is at fault",
                       figure);
  };
  EXPECT_EQ(warned, (std::vector<std::string>{told("output tokens written -5"),
                                              told("cache read tokens written \"12\""),
                                              told("a cost written -0.5")}));
}

}  // namespace
}  // namespace halvora
