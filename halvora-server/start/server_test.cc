#include "halvora-server/start/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <cctype>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "halvora-core/core_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-server/start/agent.h"
#include "halvora-server/start/config_testing.h"
#include "halvora-server/start/credential_files.h"
#include "halvora-tessary/agent_user.h"
#include "halvora-tessary/sandbox.h"
#include "halvora-tessary/turn_cgroups.h"
#include "halvora-server/http/gate_testing.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::test_support::eventually;
namespace http = boost::beast::http;

constexpr std::string_view kOperator = "operator-credential";

// A printer nobody reaches at start (unless told otherwise); later its reads
// can be held at gates: the printer wait's read of its state, and a request's
// or an observation pass's read of its job.
class HeldPrinter final : public halvora::FakePrinter {
 public:
  halvora::PrinterResult<halvora::PrinterSnapshot> snapshot() override {
    if (snapshots_++ == 0 && unreachable_at_start) {
      return std::unexpected(
          halvora::PrinterError{halvora::PrinterError::Unreachable{"connection refused"}});
    }
    if (hold_snapshots) snapshot_gate.wait();
    return FakePrinter::snapshot();
  }
  halvora::PrinterResult<halvora::JobSnapshot> job() override {
    if (hold_jobs) job_gate.wait();
    return FakePrinter::job();
  }

  std::atomic<bool> unreachable_at_start = true;
  std::atomic<bool> hold_snapshots = false;
  std::atomic<bool> hold_jobs = false;
  test_support::Gate snapshot_gate;
  test_support::Gate job_gate;

 private:
  std::atomic<int> snapshots_ = 0;
};

// The status of the answer to an operator's GET of `target`.
unsigned get_status(const boost::asio::ip::tcp::endpoint& server, std::string target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(server);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "test");
  request.set(http::field::authorization, "Bearer " + std::string(kOperator));
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::beast::error_code error;
  http::read(socket, buffer, response, error);
  return error ? 0 : response.result_int();
}

// A stop that comes while the printer wait is inside a printer read does not
// wait for that read before the requests in flight: it answers them, then
// ends the wait, whose read's answer no longer starts the reconciliation.
TEST(RunningStop, ARequestInFlightIsAnsweredWhileThePrinterWaitIsInARead) {
  test_support::MinimalConfig files;
  halvora::ScratchStore scratch;
  // An open print the printer is still printing: the reconciliation, had
  // it run, would have adopted it.
  auto print = scratch->open_print(std::nullopt, "benchy.gcode");
  ASSERT_TRUE(print) << print.error().message();
  auto printer = std::make_shared<HeldPrinter>();
  printer->set_state(halvora::PrinterState::printing());
  printer->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                        .state = halvora::PrinterState::printing()});
  printer->hold_snapshots = true;
  auto started = Server::start_with(
      files.parse("[api]\ncredential = \"" + std::string(kOperator) + "\"\n"), printer,
      scratch.stores(), {}, make_thread, {.interval = 1ms});
  ASSERT_TRUE(started) << started.error().message();
  Running& running = **started;
  // Opened before the server's end however the test ends, so that its stop
  // finds no read held.
  struct OpenAtEnd {
    HeldPrinter& printer;
    ~OpenAtEnd() {
      printer.snapshot_gate.open();
      printer.job_gate.open();
    }
  } open_at_end{*printer};
  ASSERT_TRUE(printer->snapshot_gate.wait_for_waiters(1)) << "the printer was not read again";

  printer->hold_jobs = true;
  std::atomic<unsigned> status = 0;
  std::thread request([&, at = running.bound_address()] { status = get_status(at, "/v1/prints"); });
  EXPECT_TRUE(printer->job_gate.wait_for_waiters(1)) << "the listing did not read the job";

  std::thread stopper([&] { running.stop(); });
  const bool reached_requests = eventually(
      [&] { return running.unfinished().starts_with("answering the requests in flight"); });
  // Whatever was seen, the gates open, so that nothing is left waiting.
  printer->job_gate.open();
  request.join();
  printer->snapshot_gate.open();
  stopper.join();

  EXPECT_TRUE(reached_requests) << "the stop waited for the printer read; left: "
                                << running.unfinished();
  EXPECT_EQ(status.load(), 200u);
  EXPECT_TRUE(running.unfinished().empty());
  auto events = scratch->history({.print_id = print->id});
  ASSERT_TRUE(events) << events.error().message();
  for (const auto& event : *events) {
    EXPECT_NE(event.body.kind.name(), "startup_reconciliation")
        << "the reconciliation ran after the stop: " << event.body.to_text();
  }
}

// Likewise the observation loop: a pass inside a printer read is waited
// for once the requests are answered, not before.
TEST(RunningStop, TheRequestsAreAnsweredBeforeTheObservationPassInAReadIsWaitedFor) {
  test_support::MinimalConfig files;
  halvora::ScratchStore scratch;
  auto print = scratch->open_print(std::nullopt, "benchy.gcode");
  ASSERT_TRUE(print) << print.error().message();
  auto printer = std::make_shared<HeldPrinter>();
  printer->unreachable_at_start = false;
  printer->set_state(halvora::PrinterState::printing());
  printer->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                        .state = halvora::PrinterState::printing()});
  ServerConfig config = files.parse();
  config.observation_interval = std::chrono::seconds(1);
  auto started = Server::start_with(std::move(config), printer, scratch.stores());
  ASSERT_TRUE(started) << started.error().message();
  Running& running = **started;
  struct OpenAtEnd {
    HeldPrinter& printer;
    ~OpenAtEnd() { printer.job_gate.open(); }
  } open_at_end{*printer};
  printer->hold_jobs = true;
  ASSERT_TRUE(printer->job_gate.wait_for_waiters(1)) << "no observation pass read the job";

  const auto at = running.bound_address();
  std::thread stopper([&] { running.stop(); });
  // The server stops listening while the pass is still held: the stop did
  // not wait for the pass before it ended the requests' part.
  const bool stopped_listening = eventually([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(at, error);
    return error == boost::asio::error::connection_refused;
  });
  const std::string left = running.unfinished();
  printer->job_gate.open();
  stopper.join();
  EXPECT_TRUE(stopped_listening) << "the stop waited for the observation pass; left: " << left;
  EXPECT_TRUE(running.unfinished().empty());
}

// The stop ends the expiry thread and waits for it before it folds the log:
// no pass writes after the fold, and none outlives the process.
TEST(RunningStop, EndsTheExpiryThreadBeforeTheServersEnd) {
  test_support::MinimalConfig files;
  halvora::ScratchStore scratch;
  auto printer = std::make_shared<HeldPrinter>();
  printer->unreachable_at_start = false;
  auto started = Server::start_with(files.parse(), printer, scratch.stores());
  ASSERT_TRUE(started) << started.error().message();
  Running& running = **started;
  EXPECT_EQ(halvora::test_support::threads_named("halvora-expiry"), 1u);
  bool folded_with_expiry_running = true;
  running.fold_log_on_stop([&]() -> std::expected<void, std::string> {
    folded_with_expiry_running = halvora::test_support::threads_named("halvora-expiry") > 0;
    return {};
  });
  running.stop();
  EXPECT_FALSE(folded_with_expiry_running);
  EXPECT_EQ(halvora::test_support::threads_named("halvora-expiry"), 0u);
  EXPECT_TRUE(running.unfinished().empty());
}

// Refuses as std::thread does when a process or memory limit is reached.
std::thread refusing(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "pthread_create");
}

// At start-up a thread that cannot be started is a start error, not an abort.
TEST(StartUp, AThreadThatCannotBeStartedIsAStartError) {
  test_support::MinimalConfig files;
  ServerConfig config = files.parse();
  halvora::ScratchStore scratch;
  auto started = Server::start_with(std::move(config), std::make_shared<halvora::FakePrinter>(),
                                    scratch.stores(), {}, refusing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), StartError::Kind::kThread);
  EXPECT_EQ(started.error().message(),
            "a thread of the server could not be started (pthread_create: Resource temporarily "
            "unavailable): raise the limit on processes or on memory of the user it runs as, or "
            "stop what else runs as that user");
}

// `systemctl status` shows the journal's last ten lines, each cut to the
// terminal: at 80 columns, after "Dec 18 05:40:01 raspberrypi halvora[1234567]: "
// (a host name of 11 characters, a PID of 7 digits), 34 characters are
// left. After the refusal systemd adds its own lines (the exit, the failure,
// the unit failed), so at most seven are ours; the status text, beside the
// unit's state, says it too, within a line of its own.
TEST(UntouchedSample, WhatToEditReadsWholeInSystemctlStatusAt80Columns) {
  const StartError error = StartError::untouched_sample(
      "/etc/halvora/config.toml",
      {"octoprint.api_key", "ingress.shared_secret", "api.credential", "obico.access_token"});
  const std::vector<std::string>& lines = error.short_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "halvora is not set up: as root,");
  EXPECT_LE(lines.size(), 7u);
  constexpr std::string_view kJournal = "Dec 18 05:40:01 raspberrypi halvora[1234567]: ";
  std::string all;
  for (const std::string& line : lines) {
    EXPECT_LE(kJournal.size() + line.size(), 80u) << line;
    all += line + "\n";
  }
  constexpr std::string_view kStatus = "     Status: \"\"";
  EXPECT_EQ(error.status(), "not set up: as root, edit /etc/halvora/config.toml");
  EXPECT_LE(kStatus.size() + error.status().size(), 80u);
  for (const std::string_view said :
       {"/etc/halvora/config.toml", "octoprint.api_key", "ingress.shared_secret", "api.credential",
        "obico.access_token", "systemctl restart halvora"}) {
    EXPECT_NE(all.find(said), std::string::npos) << said << " is not said in:\n" << all;
  }
}

// Every warning a start may say keeps to one line of 200 characters at most,
// as the journal and `systemctl status` show it, and names the README's
// section that explains it; each producer with words from outside as long as
// they come.
TEST(StartWarnings, EachKeepsToTwoHundredCharactersAndNamesItsReadmeSection) {
  // Every path a warning names is long, whatever the temporary directory's
  // length: 300 characters at least.
  const std::filesystem::path deep = std::filesystem::path(std::string(100, 'd')) / std::string(100, 'e') /
                                     std::string(100, 'f');
  test_support::MinimalConfig files(deep / "state");
  const std::filesystem::path state = files.state_dir();
  const std::filesystem::path elsewhere = "/var/lib" / deep / "halvora";
  std::filesystem::create_directories(state);
  std::filesystem::permissions(state, std::filesystem::perms::owner_all);
  std::vector<std::pair<std::string, std::optional<std::string>>> said = {
      {"namespaces, in a container",
       halvora::without_own_namespaces_sentence(
           "the child could not make a user namespace of its own where no other may be made: "
           "Read-only file system")},
      {"namespaces, elsewhere",
       halvora::without_own_namespaces_sentence(
           "Creating new namespace failed: Operation not permitted, as AppArmor keeps user "
           "namespaces from every program but bubblewrap")},
      {"System V limits",
       halvora::without_ipc_limits_sentence()},
      {"/proc", halvora::without_proc_sentence()},
      {"control groups",
       halvora::no_turn_cgroups_sentence(
           "its control group /sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope holds "
           "processes other than this server's (process 123456), so it is not one delegated to "
           "this server alone (a systemd unit's with `Delegate=yes`)")},
      {"unconfined", std::string(kUnconfinedAgent)},
      {"a shared directory", shared_directory_sentence(elsewhere / "halvora-printer-in-the-workshop.toml")},
      {"a shared directory, far down",
       shared_directory_sentence("/usr/local/etc/" + std::string(90, 'd') + "/" + std::string(90, 'f') + ".toml")},
      {"files kept", kept_files_sentence(elsewhere)},
      {"beyond the host", exposed_listen({boost::asio::ip::make_address("192.168.100.200"), 8420})},
      {"a full disk", full_state_sentence(elsewhere, 10s)},
      {"the printer unread at start",
       printer_unread_at_start(
           "nothing answers at `octoprint.url`: connecting to http://printer-in-the-workshop.local:"
           "48217: Connection refused",
           std::chrono::milliseconds(2500))},
  };
  {
    halvora::SandboxLayout layout;
    layout.bwrap = "/usr/local/libexec/bubblewrap/bin/bwrap";
    said.emplace_back("user namespaces, an old bubblewrap", halvora::own_user_namespaces_sentence(layout));
    layout.without_disable_userns =
        "cannot open /proc/sys/user/max_user_namespaces: Read-only file system";
    said.emplace_back("user namespaces, in a container", halvora::own_user_namespaces_sentence(layout));
    layout.without_filter = "libseccomp could not be loaded (libseccomp.so.2: cannot open shared "
                            "object file); install the libseccomp2 package";
    said.emplace_back("user namespaces, no filter, in a container",
                      halvora::own_user_namespaces_sentence(layout));
    layout.without_disable_userns.reset();
    said.emplace_back("user namespaces, no filter, an old bubblewrap",
                      halvora::own_user_namespaces_sentence(layout));
    layout.agent = halvora::AgentUser{.as = {.uid = 65534, .gid = 65534, .groups = {}}, .name = "nobody"};
    layout.without_own_namespaces =
        "the child could not make a user namespace of its own where no other may be made: "
        "Read-only file system";
    said.emplace_back("no turns, a root server in a container", halvora::root_turns_refused_sentence(layout));
    layout.without_own_namespaces = "Creating new namespace failed: Operation not permitted, says the kernel";
    said.emplace_back("no turns, a root server", halvora::root_turns_refused_sentence(layout));
  }
  {
    // Every proxy variable set, in both cases, none passed.
    tessary::FakeEnvironment environment;
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "https_proxy",
                             "http_proxy", "all_proxy", "no_proxy"}) {
      environment.set(name, "http://proxy.example.org:3128");
    }
    said.emplace_back("proxies not passed", unpassed_proxy_sentence({}, environment));
  }
  {
    // A notice's file beside the skill, under a long name and a long path.
    tessary::TempDir dir;
    const std::filesystem::path skill =
        dir.file(std::string(60, 's') + "/" + std::string(60, 'k') + "/SKILL.md", "skill\n");
    const std::filesystem::path file =
        dir.file(std::string(60, 's') + "/" + std::string(60, 'k') + "/" + std::string(80, 'a') + ".yml", "");
    halvora::SandboxLayout layout{.state_dir = state, .working_dir = skill.parent_path()};
    layout.readable = {skill.parent_path()};
    std::vector<halvora::notify::NotifyTarget> notify;
    for (const char* name : {"the workshop's phone and the office's and everyone else who asked", "all"}) {
      notify.push_back({.name = name, .events = {}, .how = halvora::notify::CommandTarget{"/bin/true", {file.string()}}});
    }
    said.emplace_back("notify files", notify_files_sentence(layout, notify));
  }
  {
    // Planted where the agent tool keeps its files, beside the deep state
    // directory: the link and its target are long paths both.
    const std::filesystem::path home = state.parent_path() / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_symlink(state, home / ".claude");
    halvora::SandboxLayout layout{.state_dir = state, .working_dir = home, .home = home};
    layout.writable = layout.made = {home / ".claude"};
    for (std::string& warning : halvora::hold_tool_entries(layout).warnings) {
      said.emplace_back("a planted link", std::move(warning));
    }
  }
  {
    const halvora::SupervisorConfig settings{.state_dir = {},
                                             .skill_path = {},
                                             .prompt_template_path = {},
                                             .assessment_schema_path = {},
                                             .harness = *halvora::HarnessIdentity::make("claude-code"),
                                             .working_dir = {}};
    said.emplace_back("the agent tool missing",
                      missing_agent_tool(settings, "/usr/local/sbin:/usr/local/bin:/usr/sbin:"
                                                   "/usr/bin:/sbin:/bin:/opt/printer-tools/bin"));
  }
  {
    const std::filesystem::path config = state / "config.toml";
    std::ofstream(config) << "\n";
    std::filesystem::permissions(config, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    said.emplace_back("a readable configuration", readable_by_others(config));
  }
  for (const std::optional<std::string>& setting :
       {std::optional<std::string>(), std::optional<std::string>("root"),
        std::optional<std::string>("no-such-user-of-halvora-at-all")}) {
    auto chosen = halvora::choose_agent_user(0, "/", setting);
    said.emplace_back("the agent's user " + setting.value_or("unset"),
                      chosen ? std::nullopt : std::optional<std::string>(chosen.error()));
  }
  {
    // No credential, a plaintext one, both, and files of them that cannot be used.
    ServerConfig config = files.parse();
    config.credential.reset();
    config.credential_verifier.reset();
    auto none = operator_credential(config);
    ASSERT_TRUE(none) << none.error().message();
    std::ofstream(state / "api-credential.verifier") << "not a verifier\n";
    std::filesystem::permissions(state / "api-credential.verifier", std::filesystem::perms::owner_read |
                                                                         std::filesystem::perms::owner_write);
    auto unusable = operator_credential(config);
    ASSERT_TRUE(unusable) << unusable.error().message();
    std::filesystem::remove(state / "api-credential.verifier");
    std::ofstream(state / "api-credential") << "\xff\n";
    std::filesystem::permissions(state / "api-credential", std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_write);
    auto legacy = operator_credential(config);
    ASSERT_TRUE(legacy) << legacy.error().message();
    for (auto* settled : {&*none, &*unusable, &*legacy}) {
      for (std::string& warning : settled->warnings) said.emplace_back("the credential", std::move(warning));
    }
    auto plain = operator_credential(
        files.parse("[api]\ncredential = \"a-credential-of-forty-three-characters-xxxx\"\n"));
    ASSERT_TRUE(plain) << plain.error().message();
    for (std::string& warning : plain->warnings) said.emplace_back("a plaintext credential", std::move(warning));
    auto both = operator_credential(files.parse(
        "[api]\ncredential = \"a-credential-of-forty-three-characters-xxxx\"\n"
        "credential_verifier = \"sha256:" + std::string(64, 'a') + "\"\n"));
    ASSERT_TRUE(both) << both.error().message();
    for (std::string& warning : both->warnings) said.emplace_back("a plaintext credential and a verifier", std::move(warning));
  }
  std::size_t warned = 0;
  for (const auto& [producer, warning] : said) {
    SCOPED_TRACE(producer);
    if (!warning) continue;
    ++warned;
    const std::string line = "halvora: warning: " + *warning;
    EXPECT_LE(std::ranges::count_if(line, [](char c) { return (c & 0xC0) != 0x80; }), 200) << line;
    EXPECT_NE(line.find("see README, \""), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // Every producer above said something, but where the host itself refuses
  // user namespaces to all (a root server's agent then can make none).
  EXPECT_GE(warned, said.size() - 1);
}

// A C++ source's string literals, adjacent ones joined as the compiler joins
// them, with `\"` and `\\` read; each with the line it begins on. Raw
// strings and character literals are passed over.
std::vector<std::pair<int, std::string>> literals_of(const std::string& source) {
  std::vector<std::pair<int, std::string>> found;
  int line = 1;
  bool joining = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\n') ++line;
    if (c == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      const std::size_t end = source.find('\n', i);
      if (end == std::string::npos) break;
      i = end - 1;
      continue;
    }
    // A character literal ('"', '\\'') is passed over whole; a digit
    // separator (1'000) stands alone.
    if (c == '\'' && i + 2 < source.size()) {
      const std::size_t end = source[i + 1] == '\\' ? i + 3 : i + 2;
      if (end < source.size() && source[end] == '\'') i = end;
      continue;
    }
    if (c != '"') {
      if (!std::isspace(static_cast<unsigned char>(c))) joining = false;
      continue;
    }
    if (i > 0 && source[i - 1] == 'R') {
      const std::size_t end = source.find(")\"", i);
      if (end == std::string::npos) break;
      i = end + 1;
      joining = false;
      continue;
    }
    std::string text;
    for (++i; i < source.size() && source[i] != '"'; ++i) {
      if (source[i] == '\\' && i + 1 < source.size()) ++i;
      text += source[i];
    }
    if (joining) {
      found.back().second += text;
    } else {
      found.emplace_back(line, std::move(text));
    }
    joining = true;
  }
  return found;
}

// Every README section a line of the server's names, found in the sources
// rather than listed here, is a heading of README.md (or one of the bold
// names Deployment's items begin with); every warning a start
// pushes where it is worded names one.
TEST(StartWarnings, EverySectionTheSourcesNameIsInTheReadme) {
  const std::filesystem::path root = HALVORA_SOURCE_DIR;
  std::ifstream readme_file(root / "README.md");
  std::set<std::string> headings;
  for (std::string line; std::getline(readme_file, line);) {
    if (line.starts_with("#")) headings.insert(line.substr(line.find_first_not_of("# ")));
    // Deployment's sections are the bold names that lead its items.
    if (line.starts_with("- **") && line.find(".**") != std::string::npos) {
      headings.insert(line.substr(4, line.find(".**") - 4));
    }
  }
  ASSERT_TRUE(headings.contains("The agent's sandbox"));
  constexpr std::string_view kSee = "see README, \"";
  std::size_t sections = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = std::filesystem::relative(entry.path(), root).string();
    if (entry.path().extension() != ".cc" || relative.starts_with("build") ||
        relative.ends_with("_test.cc") || relative.starts_with("e2e/") || relative.starts_with("fuzz/")) {
      continue;
    }
    std::ifstream file(entry.path());
    const std::string source{std::istreambuf_iterator<char>(file), {}};
    for (const auto& [line, text] : literals_of(source)) {
      const std::string where = relative + ":" + std::to_string(line);
      for (std::size_t at = text.find(kSee); at != std::string::npos; at = text.find(kSee, at + 1)) {
        ++sections;
        const std::size_t begins = at + kSee.size();
        const std::string section = text.substr(begins, text.find('"', begins) - begins);
        EXPECT_TRUE(headings.contains(section)) << where << " names README section \"" << section
                                                << "\", which README.md has no heading for";
      }
    }
    // A warning pushed where it is worded names its section.
    for (std::size_t at = source.find("warnings.push_back(fmt::format("); at != std::string::npos;
         at = source.find("warnings.push_back(fmt::format(", at + 1)) {
      const std::size_t quote = source.find('"', at);
      const auto sentence = literals_of(source.substr(quote));
      ASSERT_FALSE(sentence.empty());
      EXPECT_NE(sentence.front().second.find(kSee), std::string::npos)
          << relative << ": a start warning names no README section: " << sentence.front().second;
    }
  }
  EXPECT_GT(sections, 20u) << "the sources were not read from " << root;
}

// Every sentence a start may warn with is held to the rule above: each
// producer the start's and the sandbox's headers declare is found here, and
// is either in that test's table or a refusal, which ends the start instead.
TEST(StartWarnings, EveryProducerIsHeldToTheRule) {
  const std::filesystem::path root = HALVORA_SOURCE_DIR;
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream file(path);
    return std::string{std::istreambuf_iterator<char>(file), {}};
  };
  const std::string tests = read(root / "halvora-server/start/server_test.cc");
  const std::size_t begins = tests.find("TEST(StartWarnings, EachKeepsToTwoHundred");
  ASSERT_NE(begins, std::string::npos);
  const std::string table = tests.substr(begins, tests.find("\nTEST(", begins + 1) - begins);
  // What ends a start rather than warning of it.
  const std::set<std::string> refusals = {"no_bwrap_sentence", "old_bwrap_sentence", "failed_sandbox_sentence"};
  std::size_t found = 0;
  for (const auto& dir : {"halvora-server/start", "halvora-tessary"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / dir)) {
      if (entry.path().extension() != ".h") continue;
      const std::string header = read(entry.path());
      constexpr std::string_view kEnd = "_sentence(";
      for (std::size_t at = header.find(kEnd); at != std::string::npos; at = header.find(kEnd, at + 1)) {
        std::size_t first = at;
        while (first > 0 && (std::islower(static_cast<unsigned char>(header[first - 1])) || header[first - 1] == '_')) {
          --first;
        }
        const std::string name = header.substr(first, at + kEnd.size() - 1 - first);
        ++found;
        if (refusals.contains(name)) continue;
        EXPECT_NE(table.find(name + "("), std::string::npos)
            << entry.path().filename().string() << " declares " << name
            << ", which the table of start warnings never says";
      }
    }
  }
  EXPECT_GT(found, 10u) << "the headers were not read from " << root;
}

}  // namespace
}  // namespace halvora_server
