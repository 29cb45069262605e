// The operator's page in a real browser: the built server with its fake peers
// and the fake agent, and Debian's headless chromium driven through
// e2e/page_browser.py, which reports each check it made. The browser and its
// driver run in the script's process group, which the harness kills when
// the test ends, passed or failed; their files go to the test's directory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "halvora-core/kinds.h"
#include "halvora-core/turn_record.h"
#include "halvora-store-sqlite/sqlite.h"

namespace halvora::e2e {
namespace {

using codec::Value;

constexpr std::string_view kPython = "/usr/bin/python3";
constexpr std::string_view kMark = "HALVORA_PAGE_TEST_BROWSER";

// Kills every process whose environment carries `mark`: the browser's, which
// its driver may have put in process groups of their own.
void kill_marked(const std::string& mark) {
  for (int round = 0; round < 20; ++round) {
    bool found = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "environ", std::ios::binary);
      const std::string environment(std::istreambuf_iterator<char>(in), {});
      if (environment.find(mark) == std::string::npos) continue;
      found = true;
      ::kill(std::stoi(name), SIGKILL);
    }
    if (!found) return;
    std::this_thread::sleep_for(50ms);
  }
}

std::string source_text(std::string_view name) {
  std::ifstream in(std::filesystem::path(HALVORA_SOURCE_DIR) / name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PageTest : public ::testing::Test {
 protected:
  // `prepare` steers the fake printer before the print is adopted.
  void start(SystemOptions options, const std::function<void(System&)>& prepare = {}) {
    for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
      ASSERT_TRUE(std::filesystem::exists(program))
          << program << " is missing: `scripts/dev test` installs chromium, chromium-driver and "
          << "python3-selenium";
    }
    auto started = System::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
    if (prepare) {
      ASSERT_NO_FATAL_FAILURE(prepare(*system_));
    }
    auto active = system_->active_print();
    ASSERT_TRUE(active) << active.error();
    print_id_ = *active;
  }

  // Posts a failure alert about `file` and waits for its turn's assessment.
  // An alert on `file`, then its turn's record of `kind` on the timeline.
  void alert_and_await(std::string_view file, std::string_view kind) {
    auto posted = system_->post_alert(failure_alert_body(
        7, {.id = 42, .filename = std::string(file)}, system_->obico->url("/images/alert-1.png")));
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_EQ(posted->status, 202) << posted->body;
    const std::string history = fmt::format("/v1/prints/{}/history?kinds={}", print_id_, kind);
    const std::string quoted = fmt::format("\"{}\"", kind);
    ASSERT_TRUE(eventually(
        [&] {
          auto read = system_->api("GET", history);
          return read && read->body.find(quoted) != std::string::npos;
        },
        120s))
        << system_->server->child.stderr_text();
  }
  void alert_and_await_assessment(std::string_view file) { alert_and_await(file, "agent_assessment"); }

  // Runs one scenario of the browser script; its report is the failure's text.
  ::testing::AssertionResult browse(std::string scenario, std::vector<std::string> extra = {}) {
    const std::filesystem::path home = system_->dir / "browser-home";
    std::filesystem::create_directories(home);
    std::vector<std::string> argv = {std::string(kPython),
                                     std::string(HALVORA_SOURCE_DIR) + "/e2e/page_browser.py",
                                     std::move(scenario),
                                     "--server",
                                     system_->server->url(),
                                     "--credential",
                                     std::string(System::kOperatorCredential),
                                     "--print-id",
                                     print_id_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Chromium keeps its sockets in TMPDIR, which must stay short; removed
    // after the sweep below.
    const TempDir sockets("/var/tmp");
    const std::string mark = fmt::format("{}={}", kMark, home.string());
    // Whatever becomes of the script, nothing it started outlives this call.
    struct Sweep {
      const std::string& mark;
      ~Sweep() { kill_marked(mark); }
    } sweep{mark};
    auto child = Child::start({.argv = std::move(argv),
                               .env = {{std::string(kMark), home.string()},
                                       {"HOME", home.string()},
                                       {"TMPDIR", sockets.path().string()},
                                       {"XDG_CONFIG_HOME", (home / "config").string()},
                                       {"XDG_CACHE_HOME", (home / "cache").string()},
                                       {"PYTHONDONTWRITEBYTECODE", "1"}}});
    if (!child) return ::testing::AssertionFailure() << child.error();
    const std::optional<int> status = child->wait(240s);
    child->kill();
    const std::string report = child->stdout_text() + child->stderr_text();
    if (status == 0) {
      std::cout << report;
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the browser script " << (status ? fmt::format("exited {}", *status) : "ran too long")
           << ":\n" << report << "\nthe server wrote:\n" << system_->server->child.stderr_text();
  }

  // Waits until the server says the print waits for a person.
  void await_wait() {
    const std::string status = fmt::format("/v1/prints/{}/status", print_id_);
    ASSERT_TRUE(eventually(
        [&] {
          auto read = system_->api("GET", status);
          return read && read->body.find("\"waiting_for_person\"") != std::string::npos;
        },
        60s))
        << system_->server->child.stderr_text();
  }

  // Restarts the server, and while it is down lets `write` add to its
  // store: what failed, or nothing.
  std::string restart_writing(const std::function<std::string(SqliteStore&)>& write) {
    std::string failed;
    auto restarted = system_->restart(SIGTERM, [&] {
      auto store = SqliteStore::open(system_->settings.state_dir);
      failed = store ? write(**store) : store.error().message();
    });
    return restarted ? failed : restarted.error();
  }

  // Where and how the scenario posts a failure alert about `file` itself,
  // as Obico would, to watch the page while its turn runs.
  std::vector<std::string> alert_args(std::string_view file) const {
    return {"--alert-url", system_->server->url("/obico/webhook"), "--alert-token",
            std::string(System::kWebhookSecret), "--alert-body",
            failure_alert_body(7, {.id = 42, .filename = std::string(file)},
                               system_->obico->url("/images/alert-1.png"))};
  }

  // The fake printer's address and request log, for the scenarios that
  // check what the printer did.
  std::vector<std::string> printer_args() const {
    return {"--printer", system_->octoprint->url(), "--printer-log", system_->octoprint->log.string()};
  }

  TempDir receiver_dir_;
  std::unique_ptr<System> system_;
  std::string print_id_;
};

// The demo's print: the alert's picture, the escalation, acting and a
// refusal, all through a proxy that serves the server under a path prefix.
TEST_F(PageTest, TheDemosPrintIsToldWithItsPictureAndActedOn) {
  // A printer that pauses and resumes at once: the page's pause follows its
  // resume within a second, and a printer still resuming refuses it.
  ASSERT_NO_FATAL_FAILURE(
      start({.octoprint = {.printing = "benchy.gcode", .pausing_s = 0, .resuming_s = 0},
             .agent_script = source_text("e2e/demo/agent-script")}));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment("benchy.gcode"));
  EXPECT_TRUE(browse("demo"));
}

// The demo's escalated print beside a finished one, with a periodic look and
// notifications on its timeline: the control screen at a laptop's and a
// phone's size, the list, and the README's pictures when asked for.
TEST_F(PageTest, TheDemosEscalatedPrintIsAControlScreen) {
  auto receiver = start_fake_receiver(receiver_dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  // A printer that pauses and resumes at once: each size's pause follows its
  // resume within a second, and a printer still resuming refuses it.
  SystemOptions options{
      .octoprint = {.printing = "calibration cube.gcode", .pausing_s = 0, .resuming_s = 0},
      .agent_script = source_text("e2e/demo/agent-script")};
  options.adjust = [&](ServerSettings& s) {
    s.observation_interval_s = 4;
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.jpg";
    s.notify_tables = fmt::format(
        "[[notify]]\nname = \"phone\"\nurl = \"{}\"\nevents = [\"escalation\"]\n"
        "[[notify]]\nname = \"email\"\ncommand = [\"true\"]\nevents = [\"escalation\"]\n",
        receiver->url("/hook"));
  };
  // A calibration cube printed to its end, then the demo's benchy, 42 % in.
  const auto finish_a_cube_first = [](System& system) {
    auto adopted = system.active_print();
    ASSERT_TRUE(adopted) << adopted.error();
    for (const auto& [route, body] :
         {std::pair{"finish", Value::object({{"success", true}})},
          {"job", Value::object({{"file", "benchy.gcode"}, {"state", "Printing"}, {"completion", 42}})}}) {
      auto listed = system.api("GET", "/v1/prints");
      ASSERT_TRUE(listed && listed->status == 200);
      auto steered = system.octoprint->control(route, body);
      ASSERT_TRUE(steered) << steered.error();
      ASSERT_EQ(steered->status / 100, 2) << route << " " << steered->body;
    }
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options), finish_a_cube_first));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment("benchy.gcode"));
  // The pictures and the test wait for the look and the notices to be recorded.
  const std::string history = fmt::format("/v1/prints/{}/history?limit=1000", print_id_);
  ASSERT_TRUE(eventually(
      [&] {
        auto read = system_->api("GET", history);
        return read && read->body.find("\"periodic_observation\"") != std::string::npos &&
               read->body.find("\"target\":\"email\"") != std::string::npos &&
               read->body.find("\"target\":\"phone\"") != std::string::npos;
      },
      120s))
      << system_->server->child.stderr_text();
  std::vector<std::string> extra;
  // Set to a directory to keep the first screens there (the README's are made so).
  if (const char* screenshots = std::getenv("HALVORA_PAGE_SCREENSHOTS")) {
    extra = {"--screenshot", screenshots};
  }
  EXPECT_TRUE(browse("screen", extra));
}

TEST_F(PageTest, WhatOthersDoAppearsWithoutAReload) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_TRUE(browse("live"));
}

TEST_F(PageTest, OutsideTextIsShownAsTextAndTheLayoutFitsAPhone) {
  const std::string file = "<img src=x onerror=alert(1)>-" + std::string(90, 'w') + ".gcode";
  const std::string summary = "<img src=x onerror=alert(2)> <script>alert(3)</script>";
  // The printer prints a file of that name, as OctoPrint would once it was uploaded.
  const auto print_hostile_file = [&](System& system) {
    for (const auto& [route, body] :
         {std::pair{"files", Value::object({{"name", file}, {"filament", nullptr}})},
          {"job", Value::object({{"file", file}, {"state", "Printing"}})}}) {
      auto steered = system.octoprint->control(route, body);
      ASSERT_TRUE(steered) << steered.error();
      ASSERT_EQ(steered->status, 200) << route << " " << steered->body;
    }
  };
  ASSERT_NO_FATAL_FAILURE(start({.octoprint = {},
                                 .agent_script = "context\n@summary " + summary +
                                                 "\n@confidence low\n@continue yes\n"
                                                 "@why <b>not bold</b>\n@escalate yes\n"},
                                print_hostile_file));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment(file));
  EXPECT_TRUE(browse("hostile", {"--file-name", file, "--summary", summary}));
}

// The demo's escalation leaves the print paused and waiting. On the page: the
// live camera's picture follows the camera; each reminder sent is told on
// the escalation; keeping it paused to watch acknowledges the alert and
// sends the printer nothing; carrying on resumes it. Each answer's words say
// what reached the printer.
TEST_F(PageTest, AWaitingPrintIsAnsweredFromThePage) {
  SystemOptions options{.agent_script = source_text("e2e/demo/agent-script")};
  options.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
    // Reminded after 1 s, then 3 s, 7 s...
    s.notify_tables =
        "[[notify]]\nname = \"email\"\ncommand = [\"true\"]\nevents = [\"escalation\"]\n"
        "remind_after_s = 1\n";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment("benchy.gcode"));
  ASSERT_NO_FATAL_FAILURE(await_wait());
  EXPECT_TRUE(browse("answer", {"--camera", system_->obico->url()}));
}

// The agent pauses and escalates; a second alert finds its pause refused
// for its interval while the print is paused: the page says it found the
// print paused, as the messages do.
TEST_F(PageTest, APauseRefusedOnAPausedPrintIsToldAsFindingItPaused) {
  SystemOptions options{.agent_script =
                            "pause --print-id {print_id} --actor {actor} --reason 'loose strands'\n"
                            "@summary loose strands\n@confidence high\n@continue no\n@why x\n"
                            "@escalate yes\n"};
  options.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
    s.agent_min_interval_s = 3600;
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment("benchy.gcode"));
  ASSERT_NO_FATAL_FAILURE(await_wait());
  auto posted = system_->post_alert(failure_alert_body(
      7, {.id = 42, .filename = "benchy.gcode"}, system_->obico->url("/images/alert-2.png")));
  ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
  const std::string history = fmt::format("/v1/prints/{}/history?kinds=agent_assessment", print_id_);
  ASSERT_TRUE(eventually(
      [&] {
        auto read = system_->api("GET", history);
        return read && read->body.find("\"agent_assessment\"") != read->body.rfind("\"agent_assessment\"");
      },
      120s))
      << system_->server->child.stderr_text();
  EXPECT_TRUE(browse("found-paused"));
}

// The provider refuses the key the server's environment hands the tool: the
// print's first screen, the turn's line, the failure's card and `history`
// say so and what to do, the tool's words after it, until a later turn is
// answered.
TEST_F(PageTest, ARefusedKeyIsToldOnTheFirstScreenWithWhatToDoFirst) {
  SystemOptions options{.agent_script = "@usage none\n@error Invalid API key \u00b7 Please run /login\n"
                                        "---\n@summary all well\n"};
  options.server_env = {{"ANTHROPIC_API_KEY", "sk-ant-refused-by-the-provider"}};
  options.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(alert_and_await("benchy.gcode", "turn_ended"));
  EXPECT_TRUE(browse("key-refused", alert_args("benchy.gcode")));
  // `halvora history` says it in the same order, the failure's detail and
  // the turn's cause alike.
  auto said = system_->halvora({"history", "--print-id", print_id_});
  ASSERT_TRUE(said && said->status == 0) << (said ? said->err : said.error());
  for (const std::string_view member : {".payload.detail: ", ".payload.cause: "}) {
    SCOPED_TRACE(member);
    std::optional<std::string> quoting;
    std::istringstream lines(said->out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(member) != std::string::npos && line.find("Invalid API key") != std::string::npos) {
        quoting = line;
      }
    }
    ASSERT_TRUE(quoting) << said->out;
    EXPECT_LT(quoting->find("ANTHROPIC_API_KEY"), quoting->find("Invalid API key")) << *quoting;
  }
}

// A refused key's turn recorded while its cause ended with what to do, as
// the server wrote it before: the page still says what to do first.
TEST_F(PageTest, ARefusedKeyRecordedBeforeIsToldWithWhatToDoFirst) {
  SystemOptions options;
  options.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  const std::string failed = restart_writing([&](SqliteStore& store) -> std::string {
    const Timestamp now = Timestamp::now();
    const std::string advice(kHandedAnthropicKeyAdvice);
    const TurnStartedPayload started{.trigger = "look", .tool = "claude-code", .started_at = now};
    TurnEndedPayload ended = TurnEndedPayload::of(
        started, now, TurnEnding::kFailed,
        "the harness is unavailable: the harness failed (Auth): `claude-code` exited with status 1: "
        "Invalid API key \u00b7 Please run /login. " + advice);
    ended.advice = advice;
    const PrintId print = *PrintId::from_str(print_id_);
    auto start = EventDraft::of("system", started, now, print);
    if (!start) return start.error().message();
    auto end = EventDraft::of("system", ended, now, print);
    if (!end) return end.error().message();
    const std::vector<EventDraft> drafts = {std::move(*start), std::move(*end)};
    auto appended = store.append_events(drafts);
    return appended ? "" : appended.error().message();
  });
  ASSERT_EQ(failed, "");
  EXPECT_TRUE(browse("key-refused-before"));
}

// A printer that takes three seconds to pause, resume and cancel.
constexpr OctoPrintOptions kSlowPrinter{
    .printing = "benchy.gcode", .pausing_s = 3, .resuming_s = 3, .cancelling_s = 3};

// Pause, Resume, Look now and Cancel… pressed on a print no one is asked
// about: each reaches the printer (or, the look, does not), the page says
// "pausing…" while the printer says so and "paused" only once it is, offers
// the buttons that fit, and the timeline records each.
TEST_F(PageTest, EveryButtonDoesWhatItSaysOnAPrinterThatTakesItsTime) {
  SystemOptions options{.octoprint = kSlowPrinter};
  options.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  EXPECT_TRUE(browse("buttons", printer_args()));
}

// A printer that readies itself for 12 seconds before it prints: the page
// says it is starting, not printing, and offers Cancel… alone meanwhile.
TEST_F(PageTest, APrintStartingIsToldAsStarting) {
  SystemOptions options{.octoprint = kSlowPrinter};
  options.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  EXPECT_TRUE(browse("starting", printer_args()));
}

// The state directory's file system fills while the server serves: the
// first screen says the printer's print is not supervised, and why.
TEST_F(PageTest, AFullDiskIsToldOnTheFirstScreen) {
  if (auto why = LoopMount::unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  LoopMount disk(dir.path());
  auto made = disk.make(32 << 20, {"-m", "0"});
  ASSERT_TRUE(made) << made.error();
  const std::filesystem::path state = disk.point() / "state";
  SystemOptions options;
  options.adjust = [&](ServerSettings& s) { s.state_dir = state; };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  auto filled = fill(state / "filler");
  ASSERT_TRUE(filled) << filled.error();
  // A write refused for want of room tells the server at once.
  auto posted = system_->post_alert(failure_alert_body(
      7, {.id = 42, .filename = "benchy.gcode"}, system_->obico->url("/images/alert-1.png")));
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_TRUE(browse("no-room"));
  // The server ends before its file system is unmounted.
  system_.reset();
}

// What the server records of a restart and of a look at the camera is told
// in words on the timeline, never as its records' member names; a print it
// does not know is said to be unknown, with no button to press.
TEST_F(PageTest, ARestartAndALookAreToldInWords) {
  SystemOptions options{.octoprint = kSlowPrinter};
  options.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  // A start's filament check, recorded while the server is down: one tool
  // with no spool, one with enough; and the start that loaded that spool.
  const std::string failed = restart_writing([&](SqliteStore& store) -> std::string {
    const Timestamp now = Timestamp::now();
    const SpoolId spool = SpoolId::mint();
    PreflightCheckedPayload checked{
        .preflight = {.file_name = "benchy.gcode",
                      .tools = {{.tool = 0, .verdict = PreflightVerdict::kUnchecked},
                                {.tool = 1,
                                 .spool_id = spool,
                                 .spool_name = "PLA black",
                                 .required_g = 40,
                                 .buffer_g = 5,
                                 .remaining_g = 120,
                                 .verdict = PreflightVerdict::kPassed}},
                      .verdict = PreflightVerdict::kUnchecked,
                      .checked_at = now}};
    auto draft = EventDraft::of("system", checked, now, *PrintId::from_str(print_id_));
    if (!draft) return draft.error().message();
    PrintStartedPayload started{.file_name = "benchy.gcode", .loaded = {{.tool = 1, .spool_id = spool}}};
    auto start = EventDraft::of("system", started, now, *PrintId::from_str(print_id_));
    if (!start) return start.error().message();
    const std::vector<EventDraft> drafts = {std::move(*draft), std::move(*start)};
    auto appended = store.append_events(drafts);
    return appended ? "" : appended.error().message();
  });
  ASSERT_EQ(failed, "");
  EXPECT_TRUE(browse("restarted"));
}

// Each turn pauses the print and escalates: each alert leaves it waiting.
constexpr std::string_view kPausingEveryTurn =
    "context\n"
    "pause --print-id {print_id} --actor {actor} --reason 'loose strands beside the part'\n"
    "@summary loose strands beside the part: the print is failing\n@confidence high\n"
    "@continue no\n@escalate yes\n"
    "---\n"
    "context\n"
    "pause --print-id {print_id} --actor {actor} --reason 'strands again'\n"
    "@summary strands again\n@confidence high\n@continue no\n@escalate yes\n";

// The answers to a waiting print, on a printer that takes its time: "Keep it
// paused" keeps the wait and sends nothing, "Resume it" resumes and
// acknowledges; a new alert's turn pauses it again, which the outcome line
// tells, and "Stop it…" cancels and acknowledges with `stop`, both recorded
// while the printer cancels.
TEST_F(PageTest, EveryAnswerIsCarriedOutWholeOnAPrinterThatTakesItsTime) {
  SystemOptions options{.octoprint = kSlowPrinter, .agent_script = std::string(kPausingEveryTurn)};
  // No look starts a turn of its own meanwhile: the alerts alone do.
  options.adjust = [](ServerSettings& s) {
    s.observation_interval_s = 3600;
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment("benchy.gcode"));
  ASSERT_NO_FATAL_FAILURE(await_wait());
  auto args = printer_args();
  std::ranges::copy(alert_args("benchy.gcode"), std::back_inserter(args));
  // The scenario posts the second alert and sees its wait begin.
  ASSERT_TRUE(browse("keep-and-resume", args));
  ASSERT_NO_FATAL_FAILURE(await_wait());
  EXPECT_TRUE(browse("stop", printer_args()));
}

// The same answers on a printer that pauses, resumes and cancels at once: a
// stop's acknowledgement meets a print already over at the printer, and is
// carried out all the same.
TEST_F(PageTest, EveryAnswerIsCarriedOutWholeOnAPrinterThatTakesNoTime) {
  SystemOptions options{
      .octoprint = {.printing = "benchy.gcode", .pausing_s = 0, .resuming_s = 0, .cancelling_s = 0},
      .agent_script = std::string(kPausingEveryTurn)};
  options.adjust = [](ServerSettings& s) {
    s.observation_interval_s = 3600;
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  auto args = printer_args();
  args.push_back("--printer-takes-no-time");
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment("benchy.gcode"));
  ASSERT_NO_FATAL_FAILURE(await_wait());
  auto with_alert = args;
  std::ranges::copy(alert_args("benchy.gcode"), std::back_inserter(with_alert));
  ASSERT_TRUE(browse("keep-and-resume", with_alert));
  ASSERT_NO_FATAL_FAILURE(await_wait());
  EXPECT_TRUE(browse("stop", args));
}

// Cancel… on a printer that cancels at once: the print is over as soon as
// the printer took the cancel, and the page says so at once, even while a
// look's turn holds the print and the server can record its end only after.
TEST_F(PageTest, ACancelThePrinterFinishedAtOnceIsToldCancelledAtOnce) {
  SystemOptions options{.octoprint = {.printing = "benchy.gcode", .cancelling_s = 0},
                        .agent_script = "@sleep 60000\n@summary fine\n@confidence high\n"
                                        "@continue yes\n@escalate no\n"};
  options.adjust = [](ServerSettings& s) {
    s.observation_interval_s = 1;
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  EXPECT_TRUE(browse("cancel-at-once", printer_args()));
}

// A wait of hours, seeded while the server is down: 120 looks since the
// escalation, more than a page of the timeline, and a dear turn of an hour
// ago that reaches the daily spending bound. The first screen says both at a
// laptop's and a phone's size; the assessment is read on its own and stays
// above the timeline; the looks are one folded line.
TEST_F(PageTest, ALongWaitKeepsItsAssessmentInViewAndItsLooksFolded) {
  SystemOptions options{.agent_script = source_text("e2e/demo/agent-script")};
  options.adjust = [](ServerSettings& s) {
    s.max_cost_usd_per_day = 0.04;
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.png";
  };
  ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
  ASSERT_NO_FATAL_FAILURE(alert_and_await_assessment("benchy.gcode"));
  ASSERT_NO_FATAL_FAILURE(await_wait());
  constexpr int kLooks = 120;
  const std::string failed = restart_writing([&](SqliteStore& store) -> std::string {
    const PrintId print = *PrintId::from_str(print_id_);
    // The looks fall while the server is down, a millisecond apart from now
    // on: after all it recorded, and before all it records once started
    // again (its reconciliation first), or those would split their run.
    const auto stopped = std::chrono::system_clock::now().time_since_epoch();
    const auto look_at = [&](int n) {
      const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(stopped + (n + 1) * 1ms);
      return *Timestamp::from_unix(at.count() / 1'000'000'000, at.count() % 1'000'000'000);
    };
    const Timestamp now = Timestamp::now();
    std::vector<EventDraft> drafts;
    for (int n = 0; n < kLooks; ++n) {
      const Timestamp at = look_at(n);
      PeriodicObservationPayload look{
          .interval_s = 60,
          .printer = PrinterSnapshot{.connection = PrinterState::paused(), .observed_at = at},
          .job = JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::paused()}};
      auto draft = EventDraft::of("system", look, at, print);
      if (!draft) return draft.error().message();
      drafts.push_back(std::move(*draft));
    }
    const Timestamp then = *now.plus_seconds(-3600);
    TurnStartedPayload began{.trigger = "alert", .tool = "claude-code", .started_at = then};
    TurnEndedPayload ended = TurnEndedPayload::of(began, then, TurnEnding::kAnswered, std::nullopt);
    ended.usage = TurnUsage{.input_tokens = 100, .output_tokens = 10, .cost_usd = 0.05};
    auto dear = EventDraft::of("system", ended, then, print);
    if (!dear) return dear.error().message();
    drafts.push_back(std::move(*dear));
    if (auto appended = store.append_events(drafts); !appended) return appended.error().message();
    const Timestamp last = look_at(kLooks - 1);
    return eventually([&] { return Timestamp::now() > last; }) ? "" : "the clock stood still";
  });
  ASSERT_EQ(failed, "");
  EXPECT_TRUE(browse("long-wait"));
}

}  // namespace
}  // namespace halvora::e2e
