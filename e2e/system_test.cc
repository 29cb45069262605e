// The built `halvora server` with its fake peers and the fake agent, spoken to
// only from outside: the webhook, the HTTP API, the `halvora` command, the
// peers' logs and the state directory.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "codec/source.h"
#include "e2e/harness.h"
#include "halvora-store-sqlite/sqlite.h"

namespace halvora::e2e {
namespace {

using codec::Value;

std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The running print the server adopted from the printer.
std::expected<std::string, std::string> active_print(const System& system) {
  auto listing = system.api("GET", "/v1/prints");
  if (!listing) return std::unexpected(listing.error());
  const Value answer = listing->json();
  const std::string active = text_of(answer.find("active"));
  if (listing->status != 200 || active.empty()) {
    return std::unexpected(
        fmt::format("GET /v1/prints answered {} {}", listing->status, listing->body));
  }
  return active;
}

// The print's events, oldest first.
std::vector<Value> timeline(const System& system, const std::string& print_id) {
  auto history = system.api("GET", fmt::format("/v1/prints/{}/history?limit=1000", print_id));
  if (!history || history->status != 200) return {};
  const Value answer = history->json();
  const Value* events = answer.find("events");
  if (!events || !events->is_array()) return {};
  std::vector<Value> oldest_first(events->as_array().begin(), events->as_array().end());
  std::ranges::reverse(oldest_first);
  return oldest_first;
}

std::vector<std::string> kinds_of(const std::vector<Value>& events) {
  std::vector<std::string> kinds;
  for (const Value& event : events) kinds.push_back(text_of(event.find("kind")));
  return kinds;
}

// Whether `wanted` occur in `kinds` in this order, others between them allowed.
bool in_order(const std::vector<std::string>& kinds, const std::vector<std::string>& wanted) {
  auto at = kinds.begin();
  for (const std::string& kind : wanted) {
    at = std::find(at, kinds.end(), kind);
    if (at == kinds.end()) return false;
    ++at;
  }
  return true;
}

std::string joined(const std::vector<std::string>& kinds) {
  return fmt::format("{}", fmt::join(kinds, ", "));
}

std::string alert(const System& system) {
  return failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                            system.obico->url("/images/alert-1.png"));
}

// Posts an alert and waits for the fake agent to answer `turns` turns in all.
::testing::AssertionResult alert_and_await_turn(const System& system, std::size_t turns) {
  auto posted = system.post_alert(alert(system));
  if (!posted) return ::testing::AssertionFailure() << posted.error();
  if (posted->status != 202) {
    return ::testing::AssertionFailure()
           << "the webhook answered " << posted->status << " " << posted->body;
  }
  if (!eventually([&] { return system.agent.entries("answer").size() >= turns; }, 120s)) {
    return ::testing::AssertionFailure()
           << "no turn ended; the server wrote: " << system.server->child.stderr_text();
  }
  return ::testing::AssertionSuccess();
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SystemTest : public ::testing::Test {
 protected:
  // Starts the system and finds the print the server adopted from the printer.
  void start(SystemOptions options = {}) {
    auto started = System::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
    auto active = active_print(*system_);
    ASSERT_TRUE(active) << active.error();
    print_id_ = *active;
  }

  std::unique_ptr<System> system_;
  std::string print_id_;
};

// A printer that cannot be read and an agent that fails each leave one line
// on standard error, stamped with the instant, besides the timeline's events.
TEST_F(SystemTest, APortFailureAndAFailedTurnEachWriteALineWithTheInstant) {
  ASSERT_NO_FATAL_FAILURE(start({.agent_script = "@exit 3\n"}));
  System& system = *system_;
  ASSERT_TRUE(system.octoprint->control(
      "fail", *codec::parse(R"({"status": 500, "count": 1000, "method": "GET", "path": "/api/printer"})")));
  auto posted = system.post_alert(alert(system));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_EQ(posted->status, 202) << posted->body;
  const auto lines_with = [&](std::string_view needle) {
    std::vector<std::string> found;
    const std::string text = system.server->child.stderr_text();
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string line = text.substr(start, end - start);
      if (line.find(needle) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  };
  const std::string turn = "halvora: warning: a supervision turn for print " + print_id_ + " failed";
  ASSERT_TRUE(eventually([&] { return !lines_with(turn).empty(); }, 120s)) << system.server->child.stderr_text();
  const std::string read =
      "halvora: warning: reading the printer's state for print " + print_id_ + " failed (printer_snapshot): ";
  ASSERT_EQ(lines_with(turn).size(), 1u) << system.server->child.stderr_text();
  for (const std::string& needle : {turn, read}) {
    const auto lines = lines_with(needle);
    ASSERT_FALSE(lines.empty()) << needle << "\n" << system.server->child.stderr_text();
    const std::size_t space = lines[0].find(' ');
    ASSERT_NE(space, std::string::npos);
    EXPECT_TRUE(Timestamp::from_str(lines[0].substr(0, space))) << lines[0];
    EXPECT_EQ(lines[0].substr(space + 1, needle.size()), needle);
    EXPECT_EQ(lines[0].find(std::string(System::kOperatorCredential)), std::string::npos);
  }
}

// What an agent can have its tool write to standard error before it makes
// the turn fail: a NUL (where the journal ends a line), line feeds each
// followed by a priority of its own ("<0>" is an emergency), a carriage
// return, a terminal's escape, a C1 line break, a line separator, a direction
// override and DEL; then more than a log line shows of a tool's words.
std::string hostile_tool_script() {
  return "@stderr the tool said\\0<0>emergency\\n<0>emergency too\\r\\n<2>\\x1b[2Kcritical\\xc2\\x85<1>next"
         "\\xe2\\x80\\xa8<0>apart\\xe2\\x80\\xaeesrever\\x7f\\n" +
         std::string(300, 'x') + "\\n\n@exit 1\n";
}

// The failed turn's line, as the log shows it: one line, whatever the tool
// said, with an excerpt of its words escaped.
constexpr std::string_view kHostileExcerpt =
    "the tool said\\0<0>emergency\\n<0>emergency too\\r\\n<2>\\u{1b}[2Kcritical\\u{85}<1>next"
    "\\u{2028}<0>apart\\u{202e}esrever\\u{7f}\\nxxx";

// The lines of `text` that ended, without their line feeds.
std::vector<std::string> whole_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whatever an agent has its tool write, the server's standard error holds
// the server's lines alone, each after its instant; the turn's line carries a
// short escaped excerpt, and its event all of what the tool said.
TEST_F(SystemTest, AnAgentsWordsOnItsToolsStandardErrorStartNoLineOfTheirOwn) {
  ASSERT_NO_FATAL_FAILURE(start({.agent_script = hostile_tool_script()}));
  System& system = *system_;
  auto posted = system.post_alert(alert(system));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_EQ(posted->status, 202) << posted->body;
  const std::string turn = "halvora: warning: a supervision turn for print " + print_id_ + " failed";
  ASSERT_TRUE(eventually([&] { return system.server->child.stderr_text().find(turn) != std::string::npos; },
                         120s))
      << system.server->child.stderr_text();

  const std::string text = system.server->child.stderr_text();
  EXPECT_EQ(text.find('\0'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  std::vector<std::string> turn_lines;
  for (const std::string& line : whole_lines(text)) {
    const std::size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_TRUE(Timestamp::from_str(line.substr(0, space))) << line;
    const std::string_view said = std::string_view(line).substr(space + 1);
    EXPECT_TRUE(said.starts_with("halvora: ") || said.starts_with("halvora is ")) << line;
    if (said.starts_with(turn)) turn_lines.push_back(line);
  }
  ASSERT_EQ(turn_lines.size(), 1u) << text;
  EXPECT_NE(turn_lines[0].find(kHostileExcerpt), std::string::npos) << turn_lines[0];
  EXPECT_TRUE(turn_lines[0].ends_with("x\u2026")) << turn_lines[0];
  EXPECT_LT(turn_lines[0].size(), 600u) << turn_lines[0];

  // The timeline keeps all the tool said.
  bool kept = false;
  for (const Value& event : timeline(system, print_id_)) {
    const Value* payload = event.find("payload");
    if (text_of(event.find("kind")) != "port_failure" || payload == nullptr) continue;
    const std::string detail = text_of(payload->find("detail"));
    kept = kept || (detail.find(std::string("the tool said\0<0>emergency\n<0>", 30)) != std::string::npos &&
                    detail.find(std::string(300, 'x')) != std::string::npos);
  }
  EXPECT_TRUE(kept) << joined(kinds_of(timeline(system, print_id_)));
}

// The same against a real journald: the server's standard error is its
// stream, as under systemd, in a mount namespace of the test's own, with the
// journal kept in the test's directory. Every entry of the stream is the
// server's, none of a priority above the server's own warning.
TEST_F(SystemTest, AnAgentsWordsOnItsToolsStandardErrorWriteNoEntryOfTheJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "a journald of the test's own needs root to mount its runtime directories";
  for (const char* program : {"/lib/systemd/systemd-journald", "/usr/bin/journalctl", "/usr/bin/systemd-cat",
                              "/usr/bin/unshare"}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  }
  TempDir journal;
  const std::filesystem::path wrapper = journal / "under-journald.sh";
  std::ofstream(wrapper) << R"sh(set -eu
# $1: the directory the journal is kept in; the rest: the server's command line.
kept=$1; shift
mkdir -p /run/systemd /run/log
mount -t tmpfs tmpfs /run/systemd
mkdir /run/systemd/journal
mount --bind "$kept" /run/log
/lib/systemd/systemd-journald &
while [ ! -S /run/systemd/journal/stdout ]; do sleep 0.02; done
# As systemd connects a service: its standard error is the stream, named in
# JOURNAL_STREAM, and each line may open with its priority.
systemd-cat -t halvora --level-prefix=true \
  sh -c 'export JOURNAL_STREAM="$(stat -L -c %d:%i /proc/self/fd/2)"; exec "$@"' sh "$@" &
server=$!
# The announcement, read back, for the test to find the server by.
until journalctl -D /run/log/journal -o cat --no-pager 2>/dev/null | grep -m1 '^halvora is serving on ' >&2; do
  kill -0 "$server"
  sleep 0.05
done
wait "$server"
)sh";
  ASSERT_NO_FATAL_FAILURE(start({.agent_script = hostile_tool_script(),
                                 .server_wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "sh",
                                                    wrapper.string(), journal.path().string()}}));
  System& system = *system_;
  auto posted = system.post_alert(alert(system));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_EQ(posted->status, 202) << posted->body;

  // The stream's entries, as journalctl gives them.
  const std::filesystem::path read_back = journal / "read-back.json";
  const auto entries = [&] {
    const std::string command = fmt::format("journalctl -D '{}' -o json --no-pager _TRANSPORT=stdout > '{}'",
                                            (journal / "journal").string(), read_back.string());
    std::vector<Value> found;
    if (std::system(command.c_str()) != 0) return found;
    return read_json_lines(read_back);
  };
  const std::string turn = "halvora: warning: a supervision turn for print " + print_id_ + " failed";
  const auto turn_entries = [&] {
    std::vector<std::string> found;
    for (const Value& entry : entries()) {
      const std::string message = text_of(entry.find("MESSAGE"));
      if (message.starts_with(turn)) found.push_back(message);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !turn_entries().empty(); }, 120s)) << read_file(read_back);

  const std::vector<Value> all = entries();
  for (const Value& entry : all) {
    const std::string shown = codec::compact(entry);
    const Value* message = entry.find("MESSAGE");
    // A message that is no text (journalctl shows its bytes) was no line of the server's.
    ASSERT_TRUE(message != nullptr && message->is_string()) << shown;
    EXPECT_TRUE(message->as_string().starts_with("halvora")) << shown;
    const int priority = std::atoi(text_of(entry.find("PRIORITY")).c_str());
    EXPECT_GE(priority, 4) << shown;
    // Each ended at a line feed: none at a NUL, none cut at the longest line.
    EXPECT_EQ(entry.find("_LINE_BREAK"), nullptr) << shown;
  }
  const std::vector<std::string> turns = turn_entries();
  ASSERT_EQ(turns.size(), 1u) << read_file(read_back);
  EXPECT_NE(turns[0].find(kHostileExcerpt), std::string::npos) << turns[0];
}

// A signed camera address that fails is told in the log by where it leads,
// never by its signature; the configuration keeps it whole.
TEST_F(SystemTest, AFailedCameraLookShowsItsAddressWithoutItsQuery) {
  constexpr std::string_view kSigned = "/camera/snapshot.jpg?X-Amz-Signature=kept-out-of-logs#frame";
  ASSERT_NO_FATAL_FAILURE(start({.adjust = [&](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + std::string(kSigned);
  }}));
  System& system = *system_;
  ASSERT_NE(read_file(system.config).find(std::string(kSigned)), std::string::npos);
  auto look = system.api("GET", fmt::format("/v1/prints/{}/look", print_id_));
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->status, 200) << look->body;
  Child& server = system.server->child;
  const std::string told = fmt::format(
      "failed (camera_look): the source is unreachable: {}/camera/snapshot.jpg?\u2026#\u2026 "
      "answered 404 Not Found",
      *system.settings.obico_url);
  EXPECT_TRUE(eventually([&] { return server.stderr_text().find(told) != std::string::npos; }))
      << server.stderr_text();
  EXPECT_EQ(server.stderr_text().find("kept-out-of-logs"), std::string::npos)
      << server.stderr_text();
  EXPECT_EQ(look->body.find("kept-out-of-logs"), std::string::npos) << look->body;
}

TEST_F(SystemTest, AFailureAlertGivesATurnWhoseAgentPausesThePrint) {
  ASSERT_NO_FATAL_FAILURE(
      start({.agent_script = "context\n"
                             "pause --print-id {print_id} --actor {actor} --reason 'spaghetti'\n"
                             "@summary spaghetti\n@confidence high\n@continue no\n"}));
  System& system = *system_;

  ASSERT_TRUE(alert_and_await_turn(system, 1));
  const auto commands = system.agent.entries("command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].find("status")->as_number(), 0) << text_of(commands[0].find("stderr"));
  EXPECT_EQ(commands[1].find("status")->as_number(), 0) << text_of(commands[1].find("stderr"));

  EXPECT_EQ(system.octoprint->requests_to("POST", "/api/job").size(), 1u);
  EXPECT_EQ(settled_state(*system.octoprint), "Paused");
  std::vector<std::string> kinds;
  EXPECT_TRUE(eventually([&] {
    kinds = kinds_of(timeline(system, print_id_));
    return in_order(
        kinds, {"obico_failure_alert", "action_requested", "action_executed", "agent_assessment"});
  })) << joined(kinds);

  const auto ledger = system.settings.state_dir / "supervisor-sessions" / (print_id_ + ".json");
  auto recorded = codec::parse(file_text(ledger));
  ASSERT_TRUE(recorded) << ledger;
  const Value* turns = recorded->find("turns");
  ASSERT_TRUE(turns && turns->is_array());
  ASSERT_EQ(turns->as_array().size(), 1u);
  EXPECT_EQ(text_of(turns->as_array()[0].find("session_name")), "print-" + print_id_);
  EXPECT_EQ(turns->as_array()[0].find("failure"), nullptr);
}

TEST_F(SystemTest, AnAgentActionOutsideTheEnvelopeIsRefusedAndRecorded) {
  ASSERT_NO_FATAL_FAILURE(start(
      {.agent_script = "set-feedrate-factor --print-id {print_id} --actor {actor} --factor 3.0 "
                       "--reason 'hurry'\n"}));
  System& system = *system_;

  ASSERT_TRUE(alert_and_await_turn(system, 1));
  const auto commands = system.agent.entries("command");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].find("status")->as_number(), 5) << "a 409 refusal exits 5";
  EXPECT_TRUE(system.octoprint->requests_to("POST", "/api/printer/printhead").empty());
  EXPECT_EQ(system.octoprint->state().find("feedrate_percent")->as_number(), 100);
  std::vector<std::string> kinds;
  EXPECT_TRUE(eventually([&] {
    kinds = kinds_of(timeline(system, print_id_));
    return in_order(kinds, {"action_requested", "action_rejected"});
  })) << joined(kinds);
  EXPECT_EQ(std::ranges::count(kinds, "action_executed"), 0) << joined(kinds);
}

// The fake printer reports no feed-rate factor, so the bounded change is made
// on a tool's target temperature, which it does report.
TEST_F(SystemTest, ABoundedToolTargetChangeByTheOperatorIsRestoredAtItsExpiry) {
  ASSERT_NO_FATAL_FAILURE(start());
  System& system = *system_;
  ASSERT_TRUE(system.octoprint->control(
      "temperature", Value::object({{"heater", "tool0"}, {"actual", 210.0}, {"target", 210.0}})));

  auto changed =
      system.api("POST", fmt::format("/v1/prints/{}/actions/set_tool_target_c", print_id_),
                 Value::object({{"actor", "operator"},
                                {"reason", "a hotter nozzle for the overhang"},
                                {"tool", 0},
                                {"target_c", 220.0},
                                {"duration_s", 1}}));
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_EQ(changed->status, 200) << changed->body;
  EXPECT_TRUE(changed->json().find("intervention")) << changed->body;
  EXPECT_EQ(system.octoprint->state().find("heaters")->find("tool0")->find("target")->as_number(),
            220);

  EXPECT_TRUE(eventually(
      [&] {
        return system.octoprint->state()
                   .find("heaters")
                   ->find("tool0")
                   ->find("target")
                   ->as_number() == 210;
      },
      15s))
      << "the target before the change comes back at its expiry";
  std::vector<std::string> kinds;
  EXPECT_TRUE(eventually([&] {
    kinds = kinds_of(timeline(system, print_id_));
    return in_order(kinds, {"action_executed", "intervention_expired"});
  })) << joined(kinds);
}

// The session a turn would leave is written into the store while the server
// is down, so the restart alone is under test.
TEST_F(SystemTest, ARestartReconcilesTheOpenPrintAndResumesItsSession) {
  ASSERT_NO_FATAL_FAILURE(start());
  System& system = *system_;
  system.server->child.signal(SIGTERM);
  ASSERT_EQ(system.server->child.wait(30s), 0) << system.server->child.stderr_text();
  system.server.reset();
  {
    auto store = SqliteStore::open(system.settings.state_dir);
    ASSERT_TRUE(store) << store.error().message();
    auto print_id = PrintId::from_str(print_id_);
    ASSERT_TRUE(print_id) << print_id_;
    ASSERT_TRUE((*store)->put_session({.print_id = *print_id,
                                       .session_name = "print-" + print_id_,
                                       .harness_identity = "claude-code",
                                       .created_at = Timestamp::now(),
                                       .last_turn_at = Timestamp::now()}));
  }

  auto restarted = system.restart(SIGTERM);
  ASSERT_TRUE(restarted) << restarted.error();
  auto again = active_print(system);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, print_id_) << "the open print is adopted, not opened anew";
  std::vector<Value> events;
  std::string outcomes;
  EXPECT_TRUE(eventually([&] {
    events = timeline(system, print_id_);
    outcomes.clear();
    for (const Value& event : events) {
      if (text_of(event.find("kind")) != "startup_reconciliation") continue;
      const Value* payload = event.find("payload");
      const Value* outcome = payload ? payload->find("outcome") : nullptr;
      if (outcome) outcomes += codec::compact(*outcome) + " ";
    }
    return outcomes.find("session_resumed") != std::string::npos;
  })) << joined(kinds_of(events));
  EXPECT_NE(outcomes.find("print_adopted"), std::string::npos) << outcomes;
  EXPECT_NE(outcomes.find(
                fmt::format(R"({{"session_resumed":{{"session_name":"print-{}"}}}})", print_id_)),
            std::string::npos)
      << outcomes;
}

// --- The agent tools, as their stand-ins answer ---------------------------------------

// How each of the print's turns ended, oldest first: "assessed: {summary}",
// or "failed: {the failure}" for a turn whose agent gave no assessment.
std::vector<std::string> turn_ends(const System& system, const std::string& print_id) {
  std::vector<std::string> ends;
  for (const Value& event : timeline(system, print_id)) {
    const std::string kind = text_of(event.find("kind"));
    const Value* payload = event.find("payload");
    if (!payload) continue;
    if (kind == "agent_assessment") {
      const Value* assessment = payload->find("assessment");
      ends.push_back("assessed: " + text_of(assessment ? assessment->find("summary") : nullptr));
    } else if (kind == "port_failure" && text_of(payload->find("site")) == "supervision_turn") {
      ends.push_back("failed: " + text_of(payload->find("detail")));
    }
  }
  return ends;
}

// Posts an alert and waits until the print's turns have ended `count` times.
::testing::AssertionResult alert_and_await_end(const System& system, const std::string& print_id,
                                               std::size_t count) {
  auto posted = system.post_alert(alert(system));
  if (!posted || posted->status != 202) {
    return ::testing::AssertionFailure() << "the webhook took no alert";
  }
  if (!eventually([&] { return turn_ends(system, print_id).size() >= count; }, 120s)) {
    return ::testing::AssertionFailure()
           << "no turn ended; the server wrote: " << system.server->child.stderr_text();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> argv_of(const Value& start) {
  std::vector<std::string> words;
  for (const Value& word : start.find("argv")->as_array()) words.emplace_back(word.as_string());
  return words;
}

std::vector<std::string> sessions_opened(const System& system, const std::string& print_id) {
  std::vector<std::string> names;
  for (const Value& event : timeline(system, print_id)) {
    if (text_of(event.find("kind")) != "supervision_session_opened") continue;
    names.push_back(text_of(event.find("payload")->find("session_name")));
  }
  return names;
}

TEST_F(SystemTest, ACodexTurnRunsInTheSkillsDirectoryWhichIsNoGitRepository) {
  ASSERT_NO_FATAL_FAILURE(start({.agent_script = "@summary codex looked\n",
                                 .adjust = [](ServerSettings& s) { s.harness = "codex"; }}));
  ASSERT_TRUE(alert_and_await_end(*system_, print_id_, 1));
  EXPECT_EQ(turn_ends(*system_, print_id_), std::vector<std::string>{"assessed: codex looked"});
  const auto starts = system_->agent.entries("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(std::ranges::count(argv_of(starts[0]), "--skip-git-repo-check"), 1);
}

// The largest prompt a turn is given, sixteen queued alerts with the first
// 4 KiB of each post, and a skill of 1 MiB reach each tool in its sandbox:
// claude-code takes the skill in a file, the others with the prompt on
// standard input.
TEST_F(SystemTest, TheLargestPromptAndSkillReachEachTool) {
  std::string skill = "---\nname: halvora\ndescription: Supervise a print.\n---\n";
  const std::string line = "Read the context first, then look at the picture.\n";
  while (skill.size() + line.size() <= (std::size_t{1} << 20)) skill += line;
  const std::string prose = skill.substr(skill.find("\n---\n") + 5);
  for (const std::string tool : {"claude-code", "codex", "qwen", "opencode"}) {
    SCOPED_TRACE(tool);
    system_.reset();
    ASSERT_NO_FATAL_FAILURE(start({.adjust = [&](ServerSettings& s) {
      s.harness = tool;
      std::ofstream(s.skill_path, std::ios::binary | std::ios::trunc) << skill;
    }}));
    System& system = *system_;
    // The first turn waits for the queue to fill, for a file put where its
    // sandbox shows it (a file it cannot see would hold it for its whole bound).
    const auto go = system.agent.mailbox() / "go";
    ASSERT_FALSE(std::filesystem::exists(go));
    system.agent.write_script("@await " + go.string() + "\n@summary waited\n---\n@summary read it all\n");
    auto posted = system.post_alert(alert(system));
    ASSERT_TRUE(posted && posted->status == 202);
    ASSERT_TRUE(eventually([&] { return !system.agent.entries("start").empty(); }, 120s))
        << system.server->child.stderr_text();
    const std::string padding = "\"padding\":\"" + std::string(4096, 'p') + "\",";
    for (int n = 2; n <= 21; ++n) {
      std::string body = failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                                            system.obico->url(fmt::format("/images/alert-{}.png", n)));
      body.insert(1, padding);
      auto queued = system.post_alert(body);
      ASSERT_TRUE(queued && queued->status == 202) << (queued ? queued->body : queued.error());
    }
    // Each alert is queued once its picture is fetched.
    ASSERT_TRUE(eventually(
        [&] {
          return std::ranges::count(kinds_of(timeline(system, print_id_)), "obico_failure_alert") >= 21;
        },
        120s));
    std::ofstream(go.string()) << "go";
    ASSERT_TRUE(eventually([&] { return turn_ends(system, print_id_).size() >= 2; }, 120s))
        << system.server->child.stderr_text();
    EXPECT_EQ(turn_ends(system, print_id_),
              (std::vector<std::string>{"assessed: waited", "assessed: read it all"}));
    const auto starts = system.agent.entries("start");
    ASSERT_EQ(starts.size(), 2u);
    const auto answers = system.agent.entries("answer");
    ASSERT_EQ(answers.size(), 2u);
    const Value* waited = answers[0].find("result")->find("duration_ms");
    ASSERT_TRUE(waited && waited->is_number());
    EXPECT_LT(waited->as_number(), 60000) << "the first turn never saw the file that lets it end";
    const std::string prompt = text_of(starts[1].find("prompt"));
    EXPECT_NE(prompt.find("\"arrivals_left_out\": 4"), std::string::npos) << prompt.substr(0, 2000);
    std::size_t heads = 0;
    for (std::size_t at = 0; (at = prompt.find("\"raw_whole_bytes\": ", at)) != std::string::npos; ++at) ++heads;
    EXPECT_GE(heads, 16u);
    if (tool == "claude-code") {
      EXPECT_GT(prompt.size(), std::size_t{64} << 10);
      EXPECT_EQ(text_of(starts[1].find("system")), prose);
    } else {
      EXPECT_NE(prompt.find(prose), std::string::npos);
    }
  }
}

// qwen prints a session id even when it is not signed in, and can forget a
// session it started.
TEST_F(SystemTest, AQwenSessionTheToolDoesNotKnowGivesWayToTheNextInTheSameTurn) {
  ASSERT_NO_FATAL_FAILURE(start({.agent_script = "@replay qwen-stream-json 1\n"
                                                 "---\n@summary signed in now\n"
                                                 "---\n@forget\n"
                                                 "---\n@summary a fresh session\n",
                                 .adjust = [](ServerSettings& s) { s.harness = "qwen"; }}));
  System& system = *system_;
  ASSERT_TRUE(alert_and_await_end(system, print_id_, 1));
  ASSERT_TRUE(alert_and_await_end(system, print_id_, 2));
  ASSERT_TRUE(alert_and_await_end(system, print_id_, 3));
  EXPECT_EQ(turn_ends(system, print_id_),
            (std::vector<std::string>{
                "failed: the harness is unavailable: the harness failed (Auth): the provider "
                "refused the key or sign-in of `qwen`. Sign `qwen` in as the service's user; "
                "`halvora sign-in` signs in `claude-code` and `codex` only. `qwen` exited with "
                "status 1; it said: No auth type is selected. Please configure an auth type (e.g. "
                "via settings or `--auth-type`) before running in non-interactive mode.",
                "assessed: signed in now", "assessed: a fresh session"}));

  const auto starts = system.agent.entries("start");
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(std::ranges::count(argv_of(starts[1]), "--resume"), 0)
      << "the id printed without a sign-in is no session";
  const std::vector<std::string> resumed = argv_of(starts[2]);
  const std::string known = text_of(starts[1].find("session_id"));
  EXPECT_NE(std::ranges::search(resumed, std::vector<std::string>{"--resume", known}).begin(),
            resumed.end());
  const auto refused = system.agent.entries("exit");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(text_of(refused[1].find("stderr")), "No saved session found with ID " + known + "\n");
  EXPECT_EQ(std::ranges::count(argv_of(starts[3]), "--resume"), 0);
  EXPECT_EQ(sessions_opened(system, print_id_),
            (std::vector<std::string>{"print-" + print_id_, "print-" + print_id_ + "-2"}));
}

TEST_F(SystemTest, AFailedToolReachesTheTimelineInItsOwnWords) {
  struct Case {
    std::string harness;
    std::string script;
    std::string failure;  // `{config}` stands for the configuration file
  };
  const Case cases[] = {
      {"claude-code", "@replay claude-json 1\n",
       "failed: the harness is unavailable: the harness failed (Auth): the provider refused the "
       "key or sign-in of `claude-code`. Sign the tool in: run `halvora sign-in --config {config}` "
       "as the service's user. `claude-code` exited with status 1; it said: Not logged in \u00b7 "
       "Please run /login"},
      {"opencode", "@replay opencode-run-json 1\n",
       "failed: the harness is unavailable: `opencode` failed with exit status 1: UnknownError: "
       "getaddrinfo EAI_AGAIN opencode.ai"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.harness);
    system_.reset();
    ASSERT_NO_FATAL_FAILURE(start({.agent_script = c.script, .adjust = [&](ServerSettings& s) {
                                     s.harness = c.harness;
                                   }}));
    ASSERT_TRUE(alert_and_await_end(*system_, print_id_, 1));
    std::string failure = c.failure;
    if (const auto at = failure.find("{config}"); at != std::string::npos) {
      failure.replace(at, 8, system_->config.string());
    }
    EXPECT_EQ(turn_ends(*system_, print_id_), std::vector<std::string>{failure});
  }
}

// One value the query answers, read-only, on the server's database.
std::string query_one(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string answer = "(no answer)";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      answer = std::string("(refused: ") + sqlite3_errmsg(db) + ")";
    } else if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      answer = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return answer;
}

// Each key's count, from a query answering (key, count) rows, read in one
// pass: a query per key would scan the events once for each.
std::map<std::string, std::string> counts_by_key(const std::filesystem::path& database,
                                                 const std::string& sql) {
  std::map<std::string, std::string> counts;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      counts["(refused)"] = sqlite3_errmsg(db);
    } else {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* key = sqlite3_column_text(statement, 0);
        const auto* count = sqlite3_column_text(statement, 1);
        counts[key ? reinterpret_cast<const char*>(key) : "NULL"] =
            count ? reinterpret_cast<const char*>(count) : "NULL";
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return counts;
}

std::string count_of(const std::map<std::string, std::string>& counts, const std::string& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? "0" : found->second;
}

TEST_F(SystemTest, AKilledServerLeavesEveryAnsweredRequestWholeAndNothingHalf) {
  ASSERT_NO_FATAL_FAILURE(start());
  System& system = *system_;

  constexpr int kClients = 8;
  constexpr int kActionsEach = 1000 / kClients;
  constexpr int kSpoolsEach = 200 / kClients;
  constexpr int kKillAfter = 600;  // about half the answers, then the kill
  std::mutex mutex;
  std::vector<std::string> actions;  // answered 200
  std::vector<std::string> spools;
  std::atomic<int> answered = 0;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int n = 0; n < kActionsEach + kSpoolsEach; ++n) {
        const bool spool = n % 6 == 5 && n / 6 < kSpoolsEach;
        auto answer =
            spool ? system.api("POST", "/v1/spools/actions/register_spool",
                               Value::object({{"name", fmt::format("spool {}-{}", client, n)},
                                              {"material", "PLA"},
                                              {"initial_g", 1000.0},
                                              {"reason", "crash test"},
                                              {"actor", "operator"}}))
                  : system.api("POST",
                               fmt::format("/v1/prints/{}/actions/set_fan_percent", print_id_),
                               Value::object({{"percent", static_cast<double>(n % 100)},
                                              {"reason", "crash test"},
                                              {"actor", "operator"}}));
        if (!answer) continue;  // the server is gone
        ++answered;
        if (answer->status != 200) continue;
        const Value body = answer->json();
        std::lock_guard lock(mutex);
        if (spool) {
          spools.push_back(text_of(body.find("spool") ? body.find("spool")->find("id") : nullptr));
        } else {
          actions.push_back(
              text_of(body.find("record") ? body.find("record")->find("id") : nullptr));
        }
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return answered >= kKillAfter; }, 120s));
  system.server->child.signal(SIGKILL);
  for (std::thread& client : clients) client.join();
  RecordProperty("answered_before_kill", std::to_string(actions.size() + spools.size()));
  std::printf("answered 200 before the kill: %zu actions, %zu spools\n", actions.size(),
              spools.size());
  ASSERT_FALSE(actions.empty() || spools.empty()) << "the kill came before both kinds were answered";

  auto restarted = system.restart(SIGKILL);
  ASSERT_TRUE(restarted) << restarted.error();
  const auto database = system.settings.state_dir / "halvora.sqlite3";
  EXPECT_EQ(query_one(database, "PRAGMA integrity_check"), "ok");
  const auto actions_kept = counts_by_key(database, "SELECT id, count(*) FROM actions GROUP BY id");
  const auto executions = counts_by_key(
      database, "SELECT action_id, count(*) FROM executions GROUP BY action_id");
  std::map<std::string_view, std::map<std::string, std::string>> events;
  for (std::string_view kind : {"action_requested", "action_executed"}) {
    events[kind] = counts_by_key(
        database, fmt::format("SELECT json_extract(payload, '$.payload.action_id'), count(*) "
                              "FROM events WHERE kind = '{}' GROUP BY 1",
                              kind));
  }
  for (const std::string& id : actions) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count_of(actions_kept, id), "1");
    EXPECT_EQ(count_of(executions, id), "1");
    for (const auto& [kind, counts] : events) EXPECT_EQ(count_of(counts, id), "1") << kind;
  }
  const auto spools_kept = counts_by_key(database, "SELECT id, count(*) FROM spools GROUP BY id");
  for (const std::string& id : spools) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count_of(spools_kept, id), "1");
  }
  EXPECT_EQ(
      query_one(database,
                "SELECT count(*) FROM actions a WHERE NOT EXISTS (SELECT 1 FROM events e WHERE "
                "e.kind = 'action_requested' AND json_extract(e.payload, '$.payload.action_id') = a.id)"),
      "0");
  EXPECT_EQ(
      query_one(database,
                "SELECT count(*) FROM spools s WHERE NOT EXISTS (SELECT 1 FROM events e WHERE "
                "e.kind = 'spool_registered' AND json_extract(e.payload, '$.payload.spool.id') = s.id)"),
      "0");
}

// An operator who reads the database while the server runs, or backs it up,
// takes nothing from it: the server keeps its lock on the database, so the
// reader leaves the write-ahead log alone, and the commits after it survive
// a crash.
TEST_F(SystemTest, AnOutsideReaderThenAKillLosesNoAnsweredAction) {
  ASSERT_NO_FATAL_FAILURE(start());
  System& system = *system_;
  const auto database = system.settings.state_dir / "halvora.sqlite3";
  std::vector<std::string> answered;
  const auto act = [&](int times) {
    for (int n = 0; n < times; ++n) {
      auto answer =
          system.api("POST", fmt::format("/v1/prints/{}/actions/set_fan_percent", print_id_),
                     Value::object({{"percent", static_cast<double>(40 + n)},
                                    {"reason", "an outside reader"},
                                    {"actor", "operator"}}));
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_EQ(answer->status, 200) << answer->body;
      answered.push_back(text_of(answer->json().find("record")->find("id")));
    }
  };
  ASSERT_NO_FATAL_FAILURE(act(5));
  for (const bool backup : {false, true}) {
    std::vector<std::string> argv = {HALVORA_E2E_OUTSIDE_READER, database.string()};
    if (backup) argv.push_back((system.dir / "backup.sqlite3").string());
    auto reader = Child::start({.argv = argv});
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ(reader->wait(30s), 0) << reader->stderr_text();
  }
  ASSERT_NO_FATAL_FAILURE(act(10));
  system.server->child.signal(SIGKILL);
  ASSERT_TRUE(system.server->child.wait(30s));

  EXPECT_EQ(query_one(database, "PRAGMA integrity_check"), "ok");
  for (const std::string& id : answered) {
    EXPECT_EQ(query_one(database, fmt::format("SELECT count(*) FROM actions WHERE id = '{}'", id)),
              "1")
        << id;
  }
  EXPECT_EQ(query_one(system.dir / "backup.sqlite3", "SELECT count(*) FROM actions"), "5");
}

// One request kind's answer times, in milliseconds.
struct Latencies {
  std::vector<double> ms;

  // The time `fraction` of the answers came within (1 for the slowest).
  double at(double fraction) {
    std::ranges::sort(ms);
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(fraction * ms.size()))];
  }
};

// The script of an agent that holds its turn: it runs a command that keeps
// running, after leaving its credential, its own pid and the command's in `dir`.
std::string holding_script(const TempDir& dir) {
  const std::string at = dir.path().string();
  return fmt::format(
      "@bound 600000\n"
      "@run /bin/sh -c 'printf %s \"$HALVORA_CREDENTIAL\" > {0}/credential; echo $PPID > "
      "{0}/agent.pid; echo $$ > {0}/child.tmp; mv {0}/child.tmp {0}/child.pid; exec sleep 600'\n",
      at);
}

pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// Whether the process has ended (a zombie has), within a generous bound.
bool ends(pid_t pid) {
  return eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && line.substr(paren + 2, 1) == "Z";
  });
}

class HeldTurnTest : public SystemTest {
 protected:
  // Starts the system, runs `before_alert`, posts an alert and waits for
  // the agent's command to run.
  void hold_a_turn(const std::function<void(System&)>& before_alert = {}) {
    // Where the agent, a root server's run as another user, writes.
    give_to_agent_user(pids_.path());
    // The agent tells its pid and its command's from inside the turn, which
    // the sandbox's PID namespace would number on its own: this agent is
    // unconfined (e2e/confinement_test.cc holds a sandboxed turn).
    ASSERT_NO_FATAL_FAILURE(start({.agent_script = holding_script(pids_),
                                   .adjust = [](ServerSettings& s) { s.sandbox = "none"; },
                                   .unconfined = true}));
    if (before_alert) {
      ASSERT_NO_FATAL_FAILURE(before_alert(*system_));
    }
    auto posted = system_->post_alert(alert(*system_));
    ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pids_ / "child.pid"); }, 60s))
        << system_->server->child.stderr_text();
    agent_ = pid_in(pids_ / "agent.pid");
    command_ = pid_in(pids_ / "child.pid");
    credential_ = file_text(pids_ / "credential");
    ASSERT_GT(agent_, 0);
    ASSERT_GT(command_, 0);
    ASSERT_FALSE(credential_.empty());
  }

  TempDir pids_;
  pid_t agent_ = -1;
  pid_t command_ = -1;
  std::string credential_;
};

// A file the fake printer has never analysed: a start of it waits.
constexpr std::string_view kNeverAnalysed = "never-analysed.gcode";

// Registers a spool and loads it, so that a start waits for its file's analysis.
void load_a_spool(System& system) {
  auto registered = system.halvora({"register-spool", "--actor", "operator", "--name", "white",
                                    "--material", "PLA", "--initial-g", "1000", "--reason", "new",
                                    "--json"});
  ASSERT_TRUE(registered && registered->status == 0)
      << (registered ? registered->err : registered.error());
  const Value answer = *codec::parse(registered->out);
  const std::string spool = text_of(answer.find("spool")->find("id"));
  auto loaded = system.halvora({"load-spool", "--spool-id", spool, "--actor", "operator",
                                "--tool", "0", "--reason", "loaded"});
  ASSERT_TRUE(loaded && loaded->status == 0) << (loaded ? loaded->err : loaded.error());
}

// SIGTERM while requests wait (a start for its file's analysis, a look, a
// body still coming) and a turn's agent holds: each wait ends at once with
// 503, the server ends the agent and what it runs, records the turn as
// ended by the stop, and exits 0 within its bound.
TEST_F(HeldTurnTest, AStopEndsEveryWaitAndTheTurnUnderWayAndRecordsIt) {
  ASSERT_NO_FATAL_FAILURE(hold_a_turn(load_a_spool));
  System& system = *system_;
  Child& server = system.server->child;
  const std::string address = system.server->address;
  const std::pair<std::string, std::string> bearer = {
      "Authorization", "Bearer " + std::string(System::kOperatorCredential)};
  auto start = std::async(std::launch::async, [&] {
    return run_halvora({"start-print", "--print-id", print_id_, "--actor", "operator",
                        "--file-name", std::string(kNeverAnalysed), "--manifest",
                        R"({"file_name":"never-analysed.gcode","material":"PLA",)"
                        R"("nozzle_diameter_mm":0.4,"slicer_profile":"0.2mm","allowed":{},)"
                        R"("metadata":{}})",
                        "--reason", "the next job"},
                       system.server->url(), std::string(System::kOperatorCredential), 60s);
  });
  auto look = std::async(std::launch::async, [&] {
    return http(address, {.target = fmt::format("/v1/prints/{}/look?wait_s=90", print_id_),
                          .headers = {bearer},
                          .timeout = 60s});
  });
  auto trickle = std::async(std::launch::async, [&] {
    return http_partial(address,
                        fmt::format("POST /v1/prints/{}/actions/pause HTTP/1.1\r\nHost: t\r\n"
                                    "Authorization: {}\r\nContent-Length: 100\r\n\r\n{{\"actor\"",
                                    print_id_, bearer.second),
                        60s);
  });
  ASSERT_TRUE(eventually([&] {
    return !system.octoprint->requests_to("GET", fmt::format("/api/files/local/{}", kNeverAnalysed))
                .empty();
  }, 60s)) << "the start never waited for the analysis";
  // The look and the body are under way by now too.
  std::this_thread::sleep_for(1s);
  const std::size_t before = server.stderr_text().size();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(30s), 0) << server.stderr_text();

  auto started = start.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, 7) << started->err;
  // Told to come back, not to ask for something else.
  EXPECT_TRUE(started->err.ends_with(
      "halvora: the supervisor answered 503: the server is stopping; ask again once it is back\n"))
      << started->err;
  auto looked = look.get();
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_EQ(looked->status, 503) << looked->body;
  EXPECT_NE(looked->body.find("the server is stopping"), std::string::npos) << looked->body;
  auto cut = trickle.get();
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->starts_with("HTTP/1.1 503")) << *cut;
  EXPECT_NE(cut->find("the server is stopping"), std::string::npos) << *cut;

  // The turn the stop ended is a failed turn, told in one line with the
  // instant; the stop itself leaves nothing unfinished to tell of.
  const std::string said = server.stderr_text().substr(before);
  const std::size_t space = said.find(' ');
  ASSERT_NE(space, std::string::npos) << said;
  EXPECT_TRUE(Timestamp::from_str(said.substr(0, space))) << said;
  EXPECT_TRUE(said.substr(space + 1).starts_with("halvora: warning: a supervision turn for print "))
      << said;
  EXPECT_NE(said.find("the server stopped during this turn"), std::string::npos) << said;
  // Then the one line of the stop's end, with how long it took.
  const std::size_t first_end = said.find('\n');
  ASSERT_NE(first_end, std::string::npos) << said;
  const std::string last = without_instants(said.substr(first_end + 1));
  EXPECT_TRUE(last.starts_with("halvora stopped; the stop took ")) << said;
  EXPECT_TRUE(last.ends_with(" s\n")) << said;
  EXPECT_EQ(std::ranges::count(last, '\n'), 1) << "the stop wrote more than that: " << said;
  EXPECT_TRUE(ends(agent_));
  EXPECT_TRUE(ends(command_));
  // The write-ahead log was folded back: empty, or removed with the last connection.
  const auto log = system_->settings.state_dir / "halvora.sqlite3-wal";
  EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0);

  ASSERT_TRUE(system_->restart(SIGTERM));
  const std::vector<Value> events = timeline(*system_, print_id_);
  const auto stopped = std::ranges::find_if(events, [](const Value& event) {
    const Value* payload = event.find("payload");
    return text_of(event.find("kind")) == "port_failure" && payload &&
           text_of(payload->find("site")) == "supervision_turn" &&
           text_of(payload->find("detail")).find("the server stopped during this turn") !=
               std::string::npos;
  });
  EXPECT_NE(stopped, events.end()) << joined(kinds_of(events));
}

// SIGKILL leaves the server no stop at all: its agent, and what the agent
// runs, end with it all the same; the next start closes the turn it left
// open: a failed turn, its alert not supervised, and the turn in the
// print's ledger.
TEST_F(HeldTurnTest, AKilledServerTakesItsAgentAndItsNextStartClosesTheTurn) {
  ASSERT_NO_FATAL_FAILURE(hold_a_turn());
  Child& server = system_->server->child;
  server.signal(SIGKILL);
  ASSERT_TRUE(server.wait(10s));
  EXPECT_TRUE(ends(agent_));
  EXPECT_TRUE(ends(command_));

  ASSERT_TRUE(system_->restart(SIGKILL));
  const std::vector<Value> events = timeline(*system_, print_id_);
  const auto alerted = std::ranges::find_if(events, [](const Value& event) {
    return text_of(event.find("kind")) == "obico_failure_alert";
  });
  ASSERT_NE(alerted, events.end()) << joined(kinds_of(events));
  const std::string alert_id = text_of(alerted->find("id"));
  std::vector<std::string> failed;
  for (const Value& event : events) {
    const Value* payload = event.find("payload");
    if (text_of(event.find("kind")) != "port_failure" || !payload ||
        text_of(payload->find("site")) != "supervision_turn") {
      continue;
    }
    failed.push_back(text_of(payload->find("event_id")) + ": " + text_of(payload->find("detail")));
  }
  EXPECT_EQ(failed, std::vector<std::string>{alert_id + ": the server ended during this turn, "
                                                        "and its agent with it, before the agent "
                                                        "answered"});
  // The turn's record is closed as interrupted, with no usage: the agent
  // never answered, so nothing was reported.
  std::vector<Value> began;
  std::vector<Value> ended;
  for (const Value& event : events) {
    if (text_of(event.find("kind")) == "turn_started") began.push_back(*event.find("payload"));
    if (text_of(event.find("kind")) == "turn_ended") ended.push_back(*event.find("payload"));
  }
  ASSERT_EQ(began.size(), 1u) << joined(kinds_of(events));
  ASSERT_EQ(ended.size(), 1u) << joined(kinds_of(events));
  EXPECT_EQ(text_of(began[0].find("trigger_event_id")), alert_id);
  EXPECT_EQ(text_of(ended[0].find("trigger_event_id")), alert_id);
  EXPECT_EQ(text_of(ended[0].find("started_at")), text_of(began[0].find("started_at")));
  EXPECT_EQ(text_of(ended[0].find("outcome")), "interrupted");
  EXPECT_EQ(ended[0].find("ended_at"), nullptr) << "its end is unknown, not the next start's instant";
  EXPECT_EQ(text_of(ended[0].find("cause")),
            "the server ended during this turn, and its agent with it, before the agent answered");
  EXPECT_EQ(ended[0].find("usage"), nullptr);

  const std::string ledger = read_file(system_->settings.state_dir / "supervisor-sessions" /
                                       (print_id_ + ".json"));
  const Value written = *codec::parse(ledger);
  const auto& turns = written.find("turns")->as_array();
  ASSERT_EQ(turns.size(), 1u) << ledger;
  EXPECT_EQ(text_of(turns[0].find("failure")),
            "the server ended during this turn, and its agent with it, before the agent answered")
      << ledger;
  EXPECT_EQ(written.find("turn_under_way"), nullptr) << ledger;
}

// The port of an address "127.0.0.1:{port}".
std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

bool reconciled(const std::vector<Value>& events) {
  return std::ranges::any_of(events, [](const Value& event) {
    return text_of(event.find("kind")) == "startup_reconciliation";
  });
}

// OctoPrint coming up after this server is no reason not to serve: the
// server warns, answers (`status` and `context` say the printer could not be
// read), and once the printer answers says so in one line, reconciles and
// supervises, without a restart.
TEST_F(SystemTest, AServerStartedBeforeItsPrinterSupervisesOnceThePrinterAnswers) {
  ASSERT_NO_FATAL_FAILURE(start());
  System& system = *system_;
  const std::uint16_t port = port_of(system.octoprint->address);
  auto restarted = system.restart(SIGTERM, [&] { system.octoprint.reset(); });
  ASSERT_TRUE(restarted) << restarted.error();
  Child& server = system.server->child;
  const std::string said = server.stderr_text();
  // The address's port and the cause are kept whole however the words are cut.
  EXPECT_NE(said.find("halvora: warning: the printer cannot be read (nothing answers at"), std::string::npos)
      << said;
  EXPECT_NE(said.find(fmt::format(":{}: Connection refused); the server serves", port)), std::string::npos)
      << said;
  auto status = system.api("GET", fmt::format("/v1/prints/{}/status", print_id_));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_TRUE(text_of(status->json().find("printer_unread"))
                  .starts_with("the printer could not be read: "))
      << status->body;
  auto context = system.api("GET", fmt::format("/v1/prints/{}/context", print_id_));
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->status, 200) << context->body;
  const Value document = context->json();
  const Value* read = document.find("context");
  ASSERT_NE(read, nullptr) << context->body;
  EXPECT_TRUE(text_of(read->find("printer_unread")).starts_with("the printer could not be read: "))
      << context->body;
  EXPECT_EQ(read->find("printer"), nullptr) << context->body;
  EXPECT_FALSE(reconciled(timeline(system, print_id_))) << "reconciled with no printer";

  auto printer = start_fake_octoprint(system.dir, {.printing = "benchy.gcode", .port = port});
  ASSERT_TRUE(printer) << printer.error();
  system.octoprint.emplace(std::move(*printer));
  std::vector<Value> events;
  EXPECT_TRUE(eventually(
      [&] {
        events = timeline(system, print_id_);
        return reconciled(events);
      },
      30s))
      << joined(kinds_of(events)) << "\n" << server.stderr_text();
  const auto answers_again = [&] {
    const std::string text = server.stderr_text();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find("halvora: notice: the printer answers again", at)) !=
                             std::string::npos;
         ++at) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(answers_again(), 1u) << server.stderr_text();
  auto answered = system.api("GET", fmt::format("/v1/prints/{}/context", print_id_));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->json().find("context")->find("printer_unread"), nullptr) << answered->body;
  ASSERT_TRUE(alert_and_await_turn(system, 1));
  auto active = active_print(system);
  ASSERT_TRUE(active) << active.error();
  EXPECT_TRUE(eventually([&] {
    return in_order(kinds_of(timeline(system, *active)), {"obico_failure_alert", "agent_assessment"});
  })) << joined(kinds_of(timeline(system, *active)));
  EXPECT_FALSE(server.wait(0ms)) << "the server that started before its printer still serves";
  EXPECT_EQ(answers_again(), 1u) << "said once only: " << server.stderr_text();
}

// Each client asks at most every two seconds, an action among every sixteen
// requests. A print's actions pass one at a time from the decision to the
// printer's answer (so that two cannot both pass the agent's minimum
// interval): clients that act without pause only measure the queue they
// make, sixty-four long, behind two printer round trips each.
// The verdict is that every request is answered, none held past a bound a
// loaded sanitizer build meets; the answer times of a release build under
// this load are the paced-load benchmark's figures.
TEST_F(SystemTest, UnderLoadEveryRequestIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start({.agent_script = "context\n"}));
  System& system = *system_;

  constexpr int kClients = 64;
  constexpr auto kFor = 30s;
  constexpr auto kPace = 2s;
  constexpr int kActionEvery = 16;
  std::mutex mutex;
  std::map<std::string, Latencies> took;
  std::vector<std::string> failures;
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + kFor;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      auto next = began + kPace * client / kClients;
      for (int n = 0;; ++n) {
        std::this_thread::sleep_until(next);
        const auto sent = std::chrono::steady_clock::now();
        if (sent >= until) return;
        next = std::max(next + kPace, sent);
        const std::string kind = (n + client) % kActionEvery == 0 ? "action"
                                 : n % 2 == 0                     ? "status"
                                                                  : "timeline";
        auto answer =
            kind == "status" ? system.api("GET", fmt::format("/v1/prints/{}/status", print_id_))
            : kind == "timeline"
                ? system.api("GET", fmt::format("/v1/prints/{}/history?limit=50", print_id_))
                : system.api("POST",
                             fmt::format("/v1/prints/{}/actions/set_fan_percent", print_id_),
                             Value::object({{"percent", static_cast<double>(n % 100)},
                                            {"reason", "load"},
                                            {"actor", "operator"}}));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count();
        std::lock_guard lock(mutex);
        took[kind].ms.push_back(ms);
        if (!answer || answer->status != 200) {
          failures.push_back(fmt::format(
              "{}: {}", kind,
              answer ? std::to_string(answer->status) + " " + answer->body : answer.error()));
        }
      }
    });
  }
  // An alert every two seconds: each gives a turn, or joins the one running.
  int alerts = 0;
  for (auto next = began; next < until; next += 2s) {
    std::this_thread::sleep_until(next);
    const auto sent = std::chrono::steady_clock::now();
    auto posted = system.post_alert(alert(system));
    ++alerts;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    std::lock_guard lock(mutex);
    took["alert"].ms.push_back(ms);
    if (!posted || posted->status != 202) {
      failures.push_back("alert: " + (posted ? std::to_string(posted->status) : posted.error()));
    }
  }
  for (std::thread& client : clients) client.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  for (auto& [kind, times] : took) {
    std::printf("%s: %zu requests, p50 %.1f ms, p99 %.1f ms, slowest %.1f ms\n", kind.c_str(),
                times.ms.size(), times.at(0.5), times.at(0.99), times.at(1));
    RecordProperty(kind + "_p50_ms", std::to_string(times.at(0.5)));
    RecordProperty(kind + "_p99_ms", std::to_string(times.at(0.99)));
    EXPECT_LT(times.at(1), 10000) << kind;
  }

  // Every turn the alerts gave ends, and the print is free: a later alert
  // gives a turn of its own.
  ASSERT_TRUE(eventually(
      [&] { return system.agent.entries("start").size() == system.agent.entries("answer").size(); },
      60s));
  const std::size_t turns = system.agent.entries("answer").size();
  EXPECT_GE(turns, 1u) << alerts << " alerts gave no turn";
  EXPECT_TRUE(alert_and_await_turn(system, turns + 1));
}

}  // namespace
}  // namespace halvora::e2e
