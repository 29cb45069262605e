// `halvora server` as an operator runs it, against the fake OctoPrint: what
// it refuses to start on, what it writes into its state directory, what it
// tells the operator, what it reconciles, and how it stops.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <iterator>
#include <sstream>

#include "e2e/harness.h"
#include "halvora-server/credentials/credential.h"
#include "halvora-server/start/server.h"
#include "halvora-server/credentials/turn_credentials.h"
#include "halvora-types/log.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-tessary/prompt.h"

namespace halvora::e2e {
namespace {

// How many times `needle` occurs in `text`.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A raw connection, for a request the test sends a piece at a time.
class Connection {
 public:
  explicit Connection(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Connection() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes.
  std::string receive_all() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ServerCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    auto peer = start_fake_octoprint(dir_);
    ASSERT_TRUE(peer) << peer.error();
    octoprint_.emplace(std::move(*peer));
    settings_.state_dir = dir_ / "state";
    settings_.octoprint_url = octoprint_->url();
    settings_.skill_path = write_skill(skill_beside(dir_.path()));
  }

  std::filesystem::path config() const {
    const auto path = write_server_config(dir_ / "config.toml", settings_);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"PATH", agent_bin_dir().string() + ":/usr/bin:/bin"}};
  }

  // Runs a server that must not start; gives its exit status and standard error.
  std::pair<std::optional<int>, std::string> refused(const std::filesystem::path& file) const {
    auto child = Child::start({.argv = {halvora_program().string(), "server", "--config",
                                        file.string()},
                               .env = env()});
    EXPECT_TRUE(child);
    if (!child) return {};
    auto status = child->wait(30s);
    return {status, without_instants(child->stderr_text())};
  }

  // As the set-up makes it: the server's user's alone.
  void make_state_directory() const {
    std::filesystem::create_directories(settings_.state_dir);
    std::filesystem::permissions(settings_.state_dir, std::filesystem::perms::owner_all);
  }

  TempDir dir_;
  std::optional<Peer> octoprint_;
  ServerSettings settings_;
};

TEST_F(ServerCommandTest, StartsWithTheMinimalConfigurationAndServes) {
  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();
  EXPECT_TRUE(server->address.starts_with("127.0.0.1:"));
  EXPECT_NE(server->address, "127.0.0.1:0");

  // The API admits nobody without a credential; nothing else is served.
  auto answer = http(server->address, {.method = "GET", .target = "/v1/prints"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 401);
  ASSERT_NE(answer->header("www-authenticate"), nullptr);
  ASSERT_NE(answer->header("content-length"), nullptr);
  answer = http(server->address, {.method = "GET", .target = "/elsewhere"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "");

  server->child.signal(SIGTERM);
  EXPECT_EQ(server->child.wait(30s), 0);
  EXPECT_EQ(server->child.stdout_text(), "");
}

// The server program where no client stands beside it: it serves all the
// same, and says at start that its turns' agents have no `halvora`.
TEST_F(ServerCommandTest, WithoutTheClientBesideItTheServerSaysItsAgentsHaveNone) {
  const auto alone = dir_ / "alone";
  std::filesystem::create_directory(alone);
  const auto program = alone / "halvora-server";
  std::filesystem::copy_file(halvora_server_program(), program);
  auto child = Child::start({.argv = {program.string(), "server", "--config", config().string()},
                             .env = env()});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->await_stderr("halvora is serving on ", 30s)) << child->stderr_text();
  const std::string said = child->stderr_text();
  EXPECT_NE(said.find("cannot be run, so a turn's agent has no `halvora` to report with"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find((alone / "halvora").string()), std::string::npos) << said;
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(30s), 0);
}

TEST_F(ServerCommandTest, RefusesWhatItCannotStartOn) {
  struct Case {
    std::string name;
    std::function<void(ServerSettings&)> change;
    std::string begins;
  };
  const Case cases[] = {
      {"the printer refuses the key",
       [](ServerSettings& s) { s.octoprint_api_key = "wrong-key"; },
       "halvora will not start: the configuration field `octoprint.api_key` cannot be accepted: "
       "the OctoPrint instance refused it: "},
      {"a listen address naming a host",
       [](ServerSettings& s) { s.listen = "localhost:8420"; },
       "halvora will not start: the configuration field `listen` cannot be accepted: "
       "\"localhost:8420\" is no address to listen on: invalid socket address syntax; "},
  };
  std::vector<Case> harnesses;
  for (std::string tool : {"copilot", "goose", "crush"}) {
    harnesses.push_back(
        {tool, [tool](ServerSettings& s) { s.harness = tool; },
         "halvora will not start: the configuration field `supervisor.harness` cannot be "
         "accepted: `" + tool + "` cannot take supervision turns: when it runs without a terminal "
         "it reports no session id, so a print's conversation could not be continued from one "
         "turn to the next; the tools that can take supervision turns are claude-code, codex, "
         "opencode, qwen, cursor; correct it, then start the server again with `systemctl "
         "restart halvora` where the package is installed, else `halvora server --config <path>` "
         "again\n"});
  }
  for (std::string unknown : {"foo", "claude"}) {
    harnesses.push_back(
        {unknown, [unknown](ServerSettings& s) { s.harness = unknown; },
         "halvora will not start: the configuration field `supervisor.harness` cannot be "
         "accepted: `" + unknown + "` is no agent tool this program can run"});
  }
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), harnesses.begin(), harnesses.end());
  for (const auto& c : all) {
    ServerSettings saved = settings_;
    c.change(settings_);
    auto [status, stderr_text] = refused(config());
    settings_ = saved;
    // Nothing changes until the operator has: the unit does not restart on 10.
    EXPECT_EQ(status, 10) << c.name;
    EXPECT_TRUE(stderr_text.ends_with("; correct it, then start the server again with `systemctl "
                                      "restart halvora` where the package is installed, else "
                                      "`halvora server --config <path>` again\n"))
        << c.name << ": " << stderr_text;
    EXPECT_TRUE(stderr_text.starts_with(c.begins)) << c.name << ": " << stderr_text;
    EXPECT_EQ(count(stderr_text, "halvora is serving on"), 0u) << c.name;
  }
}

// The entries below `dir`, each its path from there; none when it is not there.
std::optional<std::vector<std::string>> entries_below(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(dir, error);
  if (error) return std::nullopt;
  std::vector<std::string> found;
  for (const auto& entry : walk) found.push_back(entry.path().lexically_relative(dir).string());
  std::ranges::sort(found);
  return found;
}

// A start refused at any of its checks leaves the state directory as it
// found it, whether it was not there yet (reading the configuration makes
// it, empty), empty, or as an earlier start left it: nothing is made there
// before every check has passed, and what the agent's sandbox is tried with
// is taken back when it is refused.
TEST_F(ServerCommandTest, ARefusedStartLeavesTheStateDirectoryAsItWas) {
  namespace fs = std::filesystem;
  const fs::path state = settings_.state_dir;
  // A port another program listens on.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string busy = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));

  struct Case {
    std::string name;
    std::function<void(ServerSettings&)> change;
    Environment env;
    std::string says;
    bool needs_directory = false;  // what it plants goes in the state directory
  };
  const Environment usual = env();
  const Case cases[] = {
      {"the printer refuses the key", [](ServerSettings& s) { s.octoprint_api_key = "wrong-key"; },
       usual, "the OctoPrint instance refused it"},
      {"the listening address is taken", [&](ServerSettings& s) { s.listen = busy; }, usual,
       "could not be listened on"},
      {"no sandbox can be made", [](ServerSettings&) {}, {{"PATH", "/nowhere"}},
       "no `bwrap` is on this server's PATH"},
      {"a picture-link key of the wrong length",
       [&](ServerSettings&) {
         std::ofstream(state / "picture-link.key") << std::string(16, 'k');
         fs::permissions(state / "picture-link.key", fs::perms(0600));
       },
       usual, "holds 16 bytes where the server's key holds 32", true},
  };
  struct Start {
    std::string name;
    std::function<void()> make;
  };
  const fs::path earlier = state.parent_path() / "state-as-an-earlier-start-left-it";
  const auto copied_whole = [](const fs::path& from, const fs::path& to) -> ::testing::AssertionResult {
    auto copy = Child::start({.argv = {"/bin/cp", "-a", from.string(), to.string()}});
    if (!copy) return ::testing::AssertionFailure() << copy.error();
    if (copy->wait(30s) != 0) return ::testing::AssertionFailure() << copy->stderr_text();
    return ::testing::AssertionSuccess();
  };
  const Start starts[] = {
      {"not there", [&] { fs::remove_all(state); }},
      {"empty", [&] {
         fs::remove_all(state);
         make_state_directory();
       }},
      {"as an earlier start left it", [&] {
         fs::remove_all(state);
         // One earlier start, its directory copied whole (modes and owners
         // kept) for each case: a server started per case left the same.
         if (!fs::exists(earlier)) {
           auto server = start_server(config(), env());
           ASSERT_TRUE(server) << server.error();
           server->child.signal(SIGTERM);
           EXPECT_EQ(server->child.wait(30s), 0);
           ASSERT_TRUE(copied_whole(state, earlier));
           return;
         }
         ASSERT_TRUE(copied_whole(earlier, state));
       }},
  };
  for (const Start& start : starts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(start.name + ", " + c.name);
      start.make();
      if (c.needs_directory && !fs::exists(state)) continue;
      const ServerSettings saved = settings_;
      c.change(settings_);
      const auto path = config();
      settings_ = saved;
      const auto before = entries_below(state);
      auto child = Child::start(
          {.argv = {halvora_program().string(), "server", "--config", path.string()}, .env = c.env});
      ASSERT_TRUE(child) << child.error();
      const auto status = child->wait(30s);
      EXPECT_NE(status, 0);
      EXPECT_NE(child->stderr_text().find(c.says), std::string::npos) << child->stderr_text();
      EXPECT_EQ(entries_below(state).value_or(std::vector<std::string>{}),
                before.value_or(std::vector<std::string>{}));
    }
  }

  // Held by a running server: the second start is refused before making
  // anything, the running one's files left as they are.
  fs::remove_all(state);
  auto running = start_server(config(), env());
  ASSERT_TRUE(running) << running.error();
  const auto before = entries_below(state);
  auto [status, said] = refused(config());
  EXPECT_NE(status, 0);
  EXPECT_NE(said.find("is in use by another halvora server"), std::string::npos) << said;
  EXPECT_EQ(entries_below(state), before);
  running->child.signal(SIGTERM);
  EXPECT_EQ(running->child.wait(30s), 0);
  ::close(taken);
}

// What others could read or write in the state directory is not trusted:
// a state directory or a picture-link key open to other users keeps the
// server from starting, whether or not it signs addresses this time, as
// does a key of the wrong length, which is never replaced behind the
// operator's back. Each refusal says what to run, and makes nothing there.
TEST_F(ServerCommandTest, RefusesAStateDirectoryOrPictureKeyOpenToOthers) {
  namespace fs = std::filesystem;
  const std::string public_url = "http://127.0.0.1:9";
  const fs::path state = settings_.state_dir;
  const fs::path key = state / "picture-link.key";
  const auto write_key = [&](std::size_t bytes, fs::perms mode) {
    std::ofstream(key) << std::string(bytes, 'k');
    fs::permissions(key, mode);
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string says;  // with <state> and <key> for their paths
    bool signs = true;  // `public_url` is set
  };
  const std::string open_key =
      "the key that signs pictures' addresses, <key>, can be read or written by users other "
      "than its owner (mode 644), and with it anyone can sign a working address to any "
      "picture. Make it the server's alone with `chmod 600 <key>`, or, if another user may "
      "have read it, remove it (`rm <key>`)";
  const Case cases[] = {
      {"a state directory others may read and enter",
       [&] { fs::permissions(state, fs::perms(0755)); },
       "the state directory could not be prepared: <state> can be reached by users other than "
       "its owner (mode 755), and it holds the database, the pictures and the key that signs "
       "their addresses; make it the server's alone with `chmod 700 <state>`"},
      {"a state directory its group may enter", [&] { fs::permissions(state, fs::perms(0710)); },
       "(mode 710)"},
      {"a key others may read", [&] { write_key(32, fs::perms(0644)); }, open_key},
      {"a key its group may write", [&] { write_key(32, fs::perms(0620)); }, "(mode 620)"},
      {"a key others may read, kept from a start that signed addresses",
       [&] { write_key(32, fs::perms(0644)); }, open_key, false},
      {"a key its group may write, kept likewise", [&] { write_key(32, fs::perms(0620)); },
       "(mode 620)", false},
      {"a key a byte short", [&] { write_key(31, fs::perms(0600)); },
       "the key that signs pictures' addresses, <key>, holds 31 bytes where the server's key "
       "holds 32, so it is not the key the addresses sent were signed with. Put back the key "
       "it held, or remove it (`rm <key>`)"},
      {"a key a byte long", [&] { write_key(33, fs::perms(0600)); }, "holds 33 bytes"},
      {"a key half as long, kept from a start that signed addresses",
       [&] { write_key(16, fs::perms(0600)); }, "holds 16 bytes where the server's key holds 32",
       false},
      // Longer than what the server reads of such a file, so never read whole.
      {"a key of 5000 bytes", [&] { write_key(5000, fs::perms(0600)); },
       "holds 5000 bytes where the server's key holds 32"},
      {"a key of 5000 bytes, kept likewise", [&] { write_key(5000, fs::perms(0600)); },
       "holds 5000 bytes where the server's key holds 32", false},
  };
  for (const Case& c : cases) {
    make_state_directory();
    c.plant();
    settings_.public_url = c.signs ? std::optional<std::string>(public_url) : std::nullopt;
    const std::string planted = fs::exists(key) ? read_file(key) : "";
    const auto before = entries_below(state);
    auto [status, stderr_text] = refused(config());
    EXPECT_EQ(entries_below(state), before) << c.name;
    EXPECT_EQ(status, 10) << c.name << ": " << stderr_text;
    std::string says = c.says;
    const std::vector<std::pair<std::string, std::string>> paths = {
        {"<state>", fs::canonical(state).string()},
        {"<key>", (fs::canonical(state) / "picture-link.key").string()}};
    for (const auto& [mark, path] : paths) {
      for (auto at = says.find(mark); at != std::string::npos; at = says.find(mark)) {
        says.replace(at, mark.size(), path);
      }
    }
    EXPECT_NE(stderr_text.find(says), std::string::npos) << c.name << ": " << stderr_text;
    EXPECT_EQ(count(stderr_text, "halvora is serving on"), 0u) << c.name;
    if (!planted.empty()) {
      EXPECT_EQ(read_file(key), planted) << c.name << ": the key was replaced";
    }
    fs::remove_all(state);
  }

  // Made by the server, the key and its directory are the server's alone.
  settings_.public_url = public_url;
  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(mode_of(state) & 0777, 0700u);
  EXPECT_EQ(mode_of(key) & 0777, 0600u);
  EXPECT_EQ(read_file(key).size(), 32u);
}

// Under systemd: it says when it serves, that it answers while it does (its
// watchdog's probe reaching the server it runs), and when it stops; its
// lines in the journal carry the journal's priority instead of an instant.
TEST_F(ServerCommandTest, TellsSystemdWhatItDoesAndWritesForItsJournal) {
  FakeNotifySocket systemd(dir_ / "notify");
  ASSERT_TRUE(systemd.bound());
  // The journal's stream is standard error itself, named as systemd names it.
  auto child = Child::start(
      {.argv = {"/bin/sh", "-c",
                "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2); "
                "exec \"$0\" server --config \"$1\"",
                halvora_program().string(), config().string()},
       .env = {{"PATH", agent_bin_dir().string() + ":/usr/bin:/bin"},
               {"NOTIFY_SOCKET", systemd.path().string()},
               {"WATCHDOG_USEC", "400000"}}});
  ASSERT_TRUE(child) << child.error();
  auto address = child->await_stderr("<6>halvora is serving on ", 30s);
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(systemd.next(), "READY=1\nSTATUS=serving on " + *address);
  // Only once its own request was answered.
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");

  child->signal(SIGTERM);
  std::optional<std::string> told;
  while ((told = systemd.next()) == "WATCHDOG=1") {
  }
  EXPECT_EQ(told, "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(child->wait(30s), 0);

  const std::string said = child->stderr_text();
  std::istringstream lines(said);
  std::size_t warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    const bool prefixed = line.size() > 3 && line[0] == '<' && line[2] == '>' &&
                          std::string_view("3456").find(line[1]) != std::string_view::npos;
    EXPECT_TRUE(prefixed) << line;
    if (line.find("halvora: warning: ") != std::string::npos) {
      ++warnings;
      EXPECT_TRUE(line.starts_with("<4>halvora: warning: ")) << line;
    }
  }
  EXPECT_GT(warnings, 0u) << "no warning to see the priority of: " << said;
  EXPECT_NE(said.find("\n<6>halvora stopped; the stop took "), std::string::npos) << said;
}

// Outside the journal, the variable inherited with a standard error that
// goes elsewhere changes nothing: each line starts with its instant.
TEST_F(ServerCommandTest, ElsewhereEachLineStartsWithItsInstant) {
  auto server = start_server(config(), {{"PATH", agent_bin_dir().string() + ":/usr/bin:/bin"},
                                        {"JOURNAL_STREAM", "8:12345"}});
  ASSERT_TRUE(server) << server.error();
  server->child.signal(SIGTERM);
  EXPECT_EQ(server->child.wait(30s), 0);
  std::istringstream lines(server->child.stderr_text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 20 && line.starts_with("20") && line[10] == 'T') << line;
  }
}

// The processes named `name` whose parent is this process, zombies included.
std::vector<pid_t> own_children_named(std::string_view name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == name) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}

// Whether it stops or its start is refused after its keeper was forked,
// the server has ended and reaped the keeper before it exits: a service
// manager that kills whatever is left of the service finds nothing. This
// process adopts what the server leaves, so a keeper that outlived it, even
// by a moment, is found here.
TEST_F(ServerCommandTest, LeavesNoProcessOfItsOwnBehind) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  {
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
    server->child.signal(SIGTERM);
    EXPECT_EQ(server->child.wait(30s), 0);
    EXPECT_EQ(own_children_named("halvora-keeper"), std::vector<pid_t>{}) << "after a stop";
  }
  {
    auto first = start_server(config(), env());
    ASSERT_TRUE(first) << first.error();
    ServerSettings second = settings_;
    second.state_dir = dir_ / "state-2";
    second.listen = first->address;
    auto [status, stderr_text] = refused(write_server_config(dir_ / "second.toml", second));
    EXPECT_EQ(status, 4) << stderr_text;
    EXPECT_EQ(own_children_named("halvora-keeper"), std::vector<pid_t>{})
        << "after a start refused";
  }
  for (const pid_t left : own_children_named("halvora-keeper")) {
    ::kill(left, SIGKILL);
    ::waitpid(left, nullptr, 0);
  }
}

// Where the system refuses the subreaper's prctl, as qemu-user does for an
// emulated program, the server names that cause and where it can run, and
// exits with the status the unit does not restart on: no restart mends it.
TEST_F(ServerCommandTest, NamesTheEmulatorsMissingPrctlAndIsNotRestarted) {
  auto child = Child::start({.argv = {std::string(HALVORA_E2E_REFUSING_PRCTL), halvora_program().string(),
                                      "server", "--config", config().string()},
                             .env = env()});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait(30s), 10) << child->stderr_text();
  EXPECT_EQ(without_instants(child->stderr_text()),
            "halvora will not start: the server could not take over what the agents leave "
            "behind: the system refused the prctl that makes it their processes' parent once "
            "theirs ends (PR_SET_CHILD_SUBREAPER: Invalid argument). Every Linux kernel has it, "
            "but an emulator may not: qemu-user (Debian 12's 7.2) does not, so the server cannot "
            "run under qemu-user. Run it on a kernel of its own architecture (a Raspberry Pi for "
            "arm64), or in a machine emulated whole (qemu-system-aarch64)\n");
}

TEST_F(ServerCommandTest, AnAddressInUseIsRefusedAndFreedNothingElse) {
  auto first = start_server(config(), env());
  ASSERT_TRUE(first) << first.error();
  ServerSettings second = settings_;
  second.state_dir = dir_ / "state-2";
  second.listen = first->address;
  auto [status, stderr_text] = refused(write_server_config(dir_ / "second.toml", second));
  EXPECT_EQ(status, 4) << stderr_text;
  EXPECT_TRUE(stderr_text.starts_with("halvora will not start: " + first->address +
                                      " could not be listened on: "))
      << stderr_text;
}

TEST_F(ServerCommandTest, StartsWhilePrinterConnectionIsClosed) {
  ASSERT_TRUE(octoprint_->control("connection", *codec::parse(R"({"closed": true})")));
  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();
}

TEST_F(ServerCommandTest, WritesTheAgentsAssetsByteForByteAndPrivately) {
  {
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
  }
  const auto assets = settings_.state_dir / "assets";
  EXPECT_EQ(read_file(assets / "turn-prompt.md"), builtin_turn_prompt());
  EXPECT_EQ(read_file(assets / "turn-prompt.md").size(), 2486u);
  const std::string schema = read_file(assets / "assessment-schema.json");
  EXPECT_EQ(schema, assessment_schema_document());
  EXPECT_EQ(schema.find("\"$schema\""), std::string::npos);
  EXPECT_TRUE(schema.ends_with("}"));
  EXPECT_EQ(mode_of(assets), 0700u);
  EXPECT_EQ(mode_of(assets / "turn-prompt.md"), 0600u);
  EXPECT_EQ(mode_of(assets / "assessment-schema.json"), 0600u);
  EXPECT_EQ(mode_of(settings_.state_dir / "harness" / "claude-code"), 0700u);

  // With a template of the operator's own, the built-in one is not written.
  std::filesystem::remove(assets / "turn-prompt.md");
  std::ofstream(dir_ / "mine.md") << builtin_turn_prompt();
  settings_.prompt_template_path = dir_ / "mine.md";
  auto again = start_server(config(), env());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(std::filesystem::exists(assets / "turn-prompt.md"));
}

TEST_F(ServerCommandTest, ConvertsALegacyCredentialFile) {
  make_state_directory();
  std::ofstream(settings_.state_dir / "api-credential") << "operator-secret\r\n";
  std::ofstream(settings_.state_dir / "client.toml") << "credential = \"x\"\n";
  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();

  const auto verifier = settings_.state_dir / "api-credential.verifier";
  EXPECT_EQ(read_file(verifier),
            halvora_server::CredentialVerifier(halvora_server::sha256("operator-secret")).to_string() +
                "\n");
  EXPECT_EQ(mode_of(verifier), 0600u);
  EXPECT_FALSE(std::filesystem::exists(settings_.state_dir / "api-credential"));
  EXPECT_FALSE(std::filesystem::exists(settings_.state_dir / "client.toml"));
}

// Whether `text` has a line that says `begins`, after its instant, and
// ends with `ends`.
bool has_line(const std::string& text, std::string_view begins, std::string_view ends) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(begins) != std::string::npos && line.ends_with(ends)) return true;
  }
  return false;
}

// A legacy credential that cannot be converted is left where it is, named
// in a warning, and the server starts: whatever was planted there must not
// keep it down.
TEST_F(ServerCommandTest, LeavesALegacyCredentialItCannotConvertAsideAndStarts) {
  make_state_directory();
  std::ofstream(settings_.state_dir / "api-credential") << "secret\n\n";
  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();
  // Its path cut in its middle where the line needs it.
  EXPECT_TRUE(has_line(server->child.stderr_text(), "halvora: warning: the credential file /",
                       "/api-credential is left aside: it carries a control character or a character "
                       "outside printable\u2026; see README, \"5. The operator's credential\""))
      << server->child.stderr_text();
  EXPECT_TRUE(std::filesystem::exists(settings_.state_dir / "api-credential"));
  EXPECT_FALSE(std::filesystem::exists(settings_.state_dir / "api-credential.verifier"));
}

// What an agent, running as the server's user, plants in the state directory
// cannot keep the server from starting again, and nothing is written through
// it: FIFOs (which would hold the start), links and a hard link to a file
// outside, a link for the ledgers' directory and one for the tools' sign-ins.
TEST_F(ServerCommandTest, StartsAgainWhateverWasPlantedInItsStateDirectory) {
  // Unconfined, as an agent that can plant anything there runs.
  settings_.sandbox = "none";
  {
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
  }
  const auto state = settings_.state_dir;
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "victim") << "the victim's own bytes";
  std::filesystem::permissions(outside / "victim", std::filesystem::perms(0644));
  std::filesystem::remove(state / "assets" / "assessment-schema.json");
  ASSERT_EQ(::mkfifo((state / "assets" / "assessment-schema.json").c_str(), 0600), 0);
  std::filesystem::remove(state / "assets" / "turn-prompt.md");
  std::filesystem::create_hard_link(outside / "victim", state / "assets" / "turn-prompt.md");
  ASSERT_EQ(::mkfifo((state / "api-credential").c_str(), 0600), 0);
  std::filesystem::create_symlink(outside / "victim", state / "api-credential.verifier");
  std::filesystem::remove_all(state / "supervisor-sessions");
  std::filesystem::create_directory_symlink(outside, state / "supervisor-sessions");
  std::filesystem::remove_all(state / "harness");
  std::filesystem::create_directory_symlink(outside, state / "harness");

  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();
  const std::string text = server->child.stderr_text();
  EXPECT_TRUE(has_line(text, "halvora: warning: the credential file /",
                       "/api-credential is left aside: it cannot be read: it is not a regular file; see "
                       "README, \"5. The operator's credential\""))
      << text;
  EXPECT_TRUE(has_line(text, "halvora: warning: the verifier file /",
                       "/api-credential.verifier cannot be used: it cannot be read: it is a symbolic "
                       "link,\u2026; see README, \"5. The operator's credential\""))
      << text;
  EXPECT_EQ(read_file(state / "assets" / "assessment-schema.json"), assessment_schema_document());
  EXPECT_EQ(read_file(state / "assets" / "turn-prompt.md"), builtin_turn_prompt());
  EXPECT_EQ(mode_of(state / "assets" / "turn-prompt.md"), 0600u);
  EXPECT_EQ(read_file(outside / "victim"), "the victim's own bytes");
  EXPECT_EQ(mode_of(outside / "victim"), 0644u);
  EXPECT_EQ(mode_of(state / "harness" / "claude-code"), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), std::filesystem::directory_iterator()), 1);
  server->child.signal(SIGTERM);
  EXPECT_EQ(server->child.wait(30s), 0);
}

constexpr std::string_view kNoCgroups =
    "halvora: warning: supervision turns run without control groups of their own: ";

// The configuration file readable by others, a plaintext credential and a
// listen address outside the host: one line each, before the serving line.
TEST_F(ServerCommandTest, PrintsEachWarningOnceBeforeServing) {
  settings_.api_credential = "operator-secret";
  settings_.listen = "0.0.0.0:0";
  const auto path = write_server_config(dir_ / "config.toml", settings_);
  std::filesystem::permissions(path, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  auto server = start_server(path, env());
  ASSERT_TRUE(server) << server.error();
  const std::string text = server->child.stderr_text();
  const std::string lines[] = {
      // Its path whole, or cut in its middle where TMPDIR is long.
      "halvora: warning: the configuration file /",
      "halvora: warning: the server configuration carries `api.credential`",
      "halvora: warning: 0.0.0.0:0 is not a loopback address",
  };
  std::size_t after = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(count(text, line), 1u) << line << "\n" << text;
    const auto at = text.find(line);
    EXPECT_GE(at, after) << line;
    after = at;
  }
  EXPECT_EQ(count(text, " can be read by users other than its owner"), 1u) << text;
  EXPECT_LT(after, text.find("halvora is serving on "));
  // Each line starts with its instant, as the journal's own lines do.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const std::size_t space = line.find(' ');
    EXPECT_TRUE(space != std::string::npos && halvora::Timestamp::from_str(line.substr(0, space)) &&
                line.substr(space + 1).starts_with("halvora"))
        << line;
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // Where this host gives the server no control groups for its turns, it
  // says that once as well.
  const std::size_t no_cgroups = count(text, kNoCgroups);
  EXPECT_LE(no_cgroups, 1u) << text;
  EXPECT_EQ(count(text, "halvora: warning: ") - no_cgroups, 3u) << text;
}

// Readable by the server's own group alone is how the package installs the
// file (root:halvora, 0640); another group, or everyone, is warned of.
TEST_F(ServerCommandTest, WarnsOfAConfigurationOthersOrAnotherGroupMayRead) {
  const std::string warning = "halvora: warning: the configuration file ";
  struct Case {
    const char* name;
    std::filesystem::perms mode;
    bool other_group;  // given to a group the server is not in (as root)
    bool warned;
  };
  const Case cases[] = {
      {"owner alone", std::filesystem::perms(0600), false, false},
      {"its own group", std::filesystem::perms(0640), false, false},
      {"its own group, which may rewrite it", std::filesystem::perms(0660), false, true},
      {"another group", std::filesystem::perms(0640), true, true},
      {"everyone", std::filesystem::perms(0604), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_group && ::geteuid() != 0) continue;
    const auto path = config();
    std::filesystem::permissions(path, c.mode);
    if (c.other_group) {
      const group* nogroup = ::getgrnam("nogroup");
      ASSERT_NE(nogroup, nullptr);
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), nogroup->gr_gid), 0);
    }
    auto server = start_server(path, env());
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(count(server->child.stderr_text(), warning), c.warned ? 1u : 0u)
        << server->child.stderr_text();
    server->child.signal(SIGTERM);
    EXPECT_EQ(server->child.wait(30s), 0);
  }
}

// The sample's placeholders left in: a line naming each placeholder and
// what to do, then short lines a service manager's status shows whole, and
// a status of its own, which the unit does not restart on.
TEST_F(ServerCommandTest, RefusesTheSamplesPlaceholdersWithAStatusOfItsOwn) {
  settings_.octoprint_api_key = "change-me-octoprint-api-key";
  settings_.shared_secret = "change-me-webhook-secret";
  FakeNotifySocket systemd(dir_ / "notify");
  ASSERT_TRUE(systemd.bound());
  auto environment = env();
  environment.emplace_back("NOTIFY_SOCKET", systemd.path().string());
  auto child = Child::start(
      {.argv = {halvora_program().string(), "server", "--config", config().string()}, .env = environment});
  ASSERT_TRUE(child) << child.error();
  const auto status = child->wait(30s);
  const std::string stderr_text = without_instants(child->stderr_text());
  EXPECT_EQ(status, 10) << stderr_text;
  // Beside the unit's failed state, what to do.
  EXPECT_EQ(systemd.next(), "STATUS=not set up: as root, edit " + (dir_ / "config.toml").string());
  EXPECT_EQ(stderr_text,
            "halvora: the configuration " + (dir_ / "config.toml").string() +
                " still holds the sample's placeholders: as root, give `octoprint.api_key` an API "
                "key of OctoPrint's (OctoPrint: Settings, Application Keys); give "
                "`ingress.shared_secret` a secret of your own, which Obico's webhook address then "
                "carries; then start the service with `systemctl restart halvora`\n"
                "halvora is not set up: as root,\n"
                "edit " + (dir_ / "config.toml").string() + ":\n"
                "octoprint.api_key: OctoPrint's key\n"
                "ingress.shared_secret: your secret\n"
                "then: systemctl restart halvora\n");
  // Nothing was made in the state directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state" / "halvora.sqlite3"));
}

// A server that could never supervise, or that nobody could command, still
// starts, and says so once, before serving.
TEST_F(ServerCommandTest, WarnsOfWhatWouldKeepItFromSupervising) {
  const auto warnings_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = text.find("halvora: warning: ", at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      // Said or not as this host gives the server control groups.
      if (!text.substr(at, end - at).starts_with(kNoCgroups)) lines.push_back(text.substr(at, end - at));
      at = end;
    }
    return lines;
  };
  {
    // Without `bwrap` on its PATH, the server makes no sandbox for its turns
    // and does not start.
    auto child = Child::start({.argv = {halvora_program().string(), "server", "--config",
                                        config().string()},
                               .env = {{"PATH", "/nowhere"}}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(30s), 4);
    EXPECT_EQ(without_instants(child->stderr_text()),
              "halvora will not start: every supervision turn runs its agent in a bubblewrap sandbox, and no "
              "`bwrap` is on this server's PATH (/nowhere): install Debian's `bubblewrap` package, or set "
              "`supervisor.sandbox = \"none\"` to run the agent unconfined, where it can read this server's "
              "configuration and files and act around its policy\n");
  }
  {
    // No operator credential at all, the agent tool nowhere on the PATH, and
    // the agent unconfined.
    settings_.sandbox = "none";
    auto server = start_server(config(), {{"PATH", "/nowhere"}});
    settings_.sandbox.reset();
    ASSERT_TRUE(server) << server.error();
    const auto lines = warnings_of(server->child.stderr_text());
    ASSERT_EQ(lines.size(), 3u) << server->child.stderr_text();
    EXPECT_EQ(lines[0],
              "halvora: warning: `claude` is not on this server's PATH (/nowhere), so every supervision "
              "turn of `claude-code` will fail; see README, \"The agent tools\"");
    EXPECT_EQ(lines[1],
              "halvora: warning: `supervisor.sandbox` is `none`, so every supervision turn's agent runs "
              "unconfined: it can read this server's secrets and act around its policy; see README, \"The "
              "agent's sandbox\"");
    EXPECT_EQ(lines[2],
              "halvora: warning: no operator credential is configured, so this server admits no operator: run "
              "`halvora credential issue`; see README, \"5. The operator's credential\"");
  }
  {
    settings_.api_credential = "operator-secret";
    settings_.api_credential_verifier =
        halvora_server::CredentialVerifier(halvora_server::sha256("other")).to_string();
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
    const auto lines = warnings_of(server->child.stderr_text());
    ASSERT_EQ(lines.size(), 1u) << server->child.stderr_text();
    EXPECT_EQ(lines.back(),
              "halvora: warning: the server configuration carries `api.credential` beside "
            "`api.credential_verifier`: a secret in clear that admits nobody; delete it; see README, "
            "\"5. The operator's credential\"");
    EXPECT_EQ(server->child.stderr_text().find("operator-secret"), std::string::npos);
    auto answer = http(server->address, {.method = "GET",
                                         .target = "/v1/prints",
                                         .headers = {{"Authorization", "Bearer operator-secret"}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 401);
  }
  if (::geteuid() == 0) {
    // Root, with no user named for its agent: it starts, and says what to set.
    settings_.agent_user.reset();
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
    const auto lines = warnings_of(server->child.stderr_text());
    ASSERT_EQ(lines.size(), 2u) << server->child.stderr_text();
    EXPECT_TRUE(lines[0].starts_with("halvora: warning: this server runs as root and its state directory "))
        << lines[0];
    EXPECT_NE(lines[0].find(", and a turn's agent never runs as root: set `supervisor.agent_user`; see "
                            "README, \"The service user\""),
              std::string::npos)
        << lines[0];
  }
}

TEST_F(ServerCommandTest, ReconcilesAnOpenPrintIntoItsEvents) {
  ASSERT_TRUE(octoprint_->control("job", *codec::parse(R"({"file": "benchy.gcode", "state": "Printing", "completion": 10})")));
  PrintId print_id;
  {
    make_state_directory();
    auto store = SqliteStore::open(settings_.state_dir);
    ASSERT_TRUE(store) << store.error().message();
    auto print = (*store)->open_print(std::nullopt, "benchy.gcode");
    ASSERT_TRUE(print) << print.error().message();
    print_id = print->id;
    ASSERT_TRUE((*store)->put_session({.print_id = print_id,
                                       .session_name = "turn-session",
                                       .harness_identity = "claude-code",
                                       .created_at = Timestamp::now(),
                                       .last_turn_at = Timestamp::now()}));
  }
  {
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
    server->child.signal(SIGTERM);
    EXPECT_EQ(server->child.wait(30s), 0);
  }
  auto store = SqliteStore::open(settings_.state_dir);
  ASSERT_TRUE(store) << store.error().message();
  auto events = (*store)->history({.print_id = print_id});
  ASSERT_TRUE(events) << events.error().message();
  std::vector<std::string> payloads;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    if (it->body.kind.name() == "startup_reconciliation") payloads.push_back(it->body.to_text());
  }
  EXPECT_EQ(payloads,
            (std::vector<std::string>{
                R"({"kind":"startup_reconciliation","payload":{"outcome":"print_adopted","print_id":")" +
                    print_id.to_string() + R"("}})",
                R"({"kind":"startup_reconciliation","payload":{"outcome":{"session_resumed":{"session_name":"turn-session"}},"print_id":")" +
                    print_id.to_string() + R"("}})"}));
}

// A stop signal does not wait for a body still coming: the request is
// answered 503 at once, and the server exits 0, saying so.
TEST_F(ServerCommandTest, StopsOnEitherSignalCuttingOffABodyStillComing) {
  // Admitted, so that the body is read for the request rather than drained
  // for a refusal.
  settings_.api_credential = "operator-credential";
  for (int signal : {SIGTERM, SIGINT}) {
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
    Connection connection(server->address);
    ASSERT_TRUE(connection.connected());
    connection.send(
        "POST /v1/spools/actions/register_spool HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer operator-credential\r\n"
        "Content-Length: 10\r\n\r\nhalf-");
    // Give the server the head before the signal: a connection still
    // waiting for one is closed by the stop.
    ASSERT_TRUE(http(server->address, {.target = "/v1"}));
    std::this_thread::sleep_for(200ms);
    server->child.signal(signal);
    const std::string answer = connection.receive_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nthe server is stopping; ask again once it is back")) << answer;
    EXPECT_EQ(server->child.wait(30s), 0) << signal;
    EXPECT_NE(server->child.stderr_text().find(" halvora stopped; the stop took "),
              std::string::npos)
        << server->child.stderr_text();
  }
}

// A stop that waits, here for a request held up by a slow printer, ends at
// once on a second signal, naming what it left unfinished.
TEST_F(ServerCommandTest, ASecondSignalEndsAStopThatWaits) {
  struct Case {
    const char* name;
    int second;
    int status;
    std::string line;
  };
  const std::string left =
      "left unfinished: answering the requests in flight, ending the supervision turns under "
      "way (0 running), reading the failure-detection posts still queued, ending the pass that "
      "sets timed changes back, folding the write-ahead log back into the database";
  const Case cases[] = {
      {"a second SIGTERM", SIGTERM, 128 + SIGTERM,
       "halvora: error: a second termination signal ended the stop at once; " + left},
      {"a second SIGINT", SIGINT, 128 + SIGINT,
       "halvora: error: a second interrupt signal ended the stop at once; " + left},
  };
  settings_.api_credential = "operator-credential";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server(config(), env());
    ASSERT_TRUE(server) << server.error();
    // The listing reads the printer's job, which now takes its time.
    ASSERT_TRUE(octoprint_->control(
        "fail", *codec::parse(R"({"delay_ms": 8000, "count": 1, "method": "GET", "path": "/api/job"})")));
    Connection connection(server->address);
    ASSERT_TRUE(connection.connected());
    connection.send(
        "GET /v1/prints HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer operator-credential\r\n\r\n");
    std::this_thread::sleep_for(1s);
    server->child.signal(SIGTERM);
    ASSERT_FALSE(server->child.wait(3s)) << "the stop did not wait for the request";
    server->child.signal(c.second);
    EXPECT_EQ(server->child.wait(5s), c.status) << server->child.stderr_text();
    EXPECT_NE(server->child.stderr_text().find(c.line), std::string::npos)
        << server->child.stderr_text();
  }
}

// A stop asked for the moment the server announces itself is still a
// graceful one.
TEST_F(ServerCommandTest, AStopRightAfterTheAnnouncementIsGraceful) {
  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();
  server->child.signal(SIGTERM);
  EXPECT_EQ(server->child.wait(30s), 0);
}

// Whether opening `file` fails, and how, for a process of `user` (this
// process's own user when none): 0 when it opens.
int open_error_as(const std::optional<std::pair<uid_t, gid_t>>& user, const std::string& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 ||
                 ::setuid(user->first) != 0)) {
      ::_exit(255);
    }
    const int fd = ::open(file.c_str(), O_RDONLY);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Everything under `path`, owned by `user`.
void give_to(const std::filesystem::path& path, std::pair<uid_t, gid_t> user) {
  ASSERT_EQ(::chown(path.c_str(), user.first, user.second), 0) << path;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user.first, user.second), 0) << entry.path();
  }
}

// The server's memory holds the credentials of the requests it reads, and
// its environment may hold secrets: another process of the same user, an
// agent tool among them, can read neither.
TEST_F(ServerCommandTest, AnotherProcessOfItsUserCannotReadItsMemoryOrEnvironment) {
  // Root reads any process's memory; as root the server and its reader run
  // as a user of no rights instead.
  std::optional<std::pair<uid_t, gid_t>> user;
  const auto file = config();
  auto environment = env();
  std::unique_ptr<ProgramsForOtherUsers> programs;
  if (::geteuid() == 0) {
    user = {65534, 65534};
    auto reachable = ProgramsForOtherUsers::make();
    ASSERT_TRUE(reachable) << reachable.error();
    programs = std::move(*reachable);
    give_to(dir_.path(), *user);
    // A home of its own, as a service user has: the turns' sandbox shows
    // the tool's entries there.
    environment.emplace_back("HOME", dir_.path().string());
  }
  auto server = start_server(file, environment, 30s, std::nullopt, user);
  ASSERT_TRUE(server) << server.error();
  const std::string proc = "/proc/" + std::to_string(server->child.pid());
  for (const char* part : {"/mem", "/environ"}) {
    EXPECT_EQ(open_error_as(user, proc + part), EACCES) << part;
  }
}

// The process that ends the agents with the server is not named as the
// server: `kill -9 $(pidof halvora)` ends the server and leaves it its work.
TEST_F(ServerCommandTest, ItsKeeperGoesByANameOfItsOwn) {
  auto server = start_server(config(), env());
  ASSERT_TRUE(server) << server.error();
  const std::string proc = "/proc/" + std::to_string(server->child.pid());
  std::ifstream children(proc + "/task/" + std::to_string(server->child.pid()) + "/children");
  std::optional<pid_t> keeper;
  for (pid_t child = 0; children >> child;) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "halvora-keeper") keeper = child;
  }
  ASSERT_TRUE(keeper) << "no child of the server is named halvora-keeper";
  std::ifstream cmdline_file("/proc/" + std::to_string(*keeper) + "/cmdline");
  std::string cmdline(std::istreambuf_iterator<char>(cmdline_file), {});
  EXPECT_EQ(cmdline.substr(0, cmdline.find_last_not_of('\0') + 1), "halvora-keeper");

  // On a loaded host pidof now and then passes over a process it cannot
  // read in time, so it is asked again until it lists the server.
  std::string said;
  std::vector<pid_t> named;
  const bool lists_the_server = eventually([&] {
    auto pidof = Child::start({.argv = {"pidof", "halvora"}});
    if (!pidof || !pidof->wait(10s)) return false;
    said = pidof->stdout_text();
    std::istringstream listed(said);
    named.clear();
    for (pid_t pid = 0; listed >> pid;) named.push_back(pid);
    return std::ranges::find(named, server->child.pid()) != named.end();
  }, 30s);
  EXPECT_TRUE(lists_the_server) << "pidof said: " << said;
  EXPECT_TRUE(std::ranges::find(named, *keeper) == named.end()) << said;
}

// --- The running server in this process, to see what it holds ---------------

// A stop that passes its bound, here in folding the log, ends the process
// with a status of its own, not the one of a configuration to correct.
TEST_F(ServerCommandTest, AStopPastItsBoundEndsTheProcessWithAStatusOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto file = config();
  // The child runs the test again from its start and ends without its
  // destructors: its own directory is made inside this one, to go with it.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::optional<std::string> saved = tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
  ::setenv("TMPDIR", dir_.path().c_str(), 1);
  EXPECT_EXIT(
      {
        log::install([](log::Level, std::string_view message) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
        });
        auto running = halvora_server::Server::start(file);
        if (!running) std::_Exit(99);
        (*running)->fold_log_on_stop([]() -> std::expected<void, std::string> {
          std::this_thread::sleep_for(10min);
          return {};
        });
        if (!(*running)->watch_stop_signals()) std::_Exit(98);
        std::raise(SIGTERM);
        (void)(*running)->serve_until_signalled();
        std::_Exit(0);
      },
      testing::ExitedWithCode(halvora_server::kStopOverran),
      "the stop passed its 30-second bound; left unfinished: folding the write-ahead log back "
      "into the database");
  saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_NE(halvora_server::kStopOverran, 4);
}

// Once the stop has ended a turn, that turn's credential admits nothing:
// asked of the stopped server itself, which still holds every credential it
// did not revoke.
TEST_F(ServerCommandTest, AStopRevokesTheCredentialOfTheTurnItEnds) {
  auto printing = start_fake_octoprint(dir_, {.printing = "benchy.gcode"});
  ASSERT_TRUE(printing) << printing.error();
  auto obico = start_fake_obico(dir_);
  ASSERT_TRUE(obico) << obico.error();
  // The agent hands its credential to the test.
  const FakeAgent agent = fake_agent_in(dir_);
  const auto kept = agent.outbox / "credential";
  agent.write_script(
      "@bound 600000\n"
      "@run /bin/sh -c 'printf %s \"$HALVORA_CREDENTIAL\" | \"$0\" --put credential; "
      "exec sleep 600' {agent}\n");
  for (const auto& [name, value] : agent.environment()) ::setenv(name.c_str(), value->c_str(), 1);
  settings_.octoprint_url = printing->url();
  settings_.obico_url = obico->url();
  settings_.obico_access_token = "obico-token";
  auto running = halvora_server::Server::start(config());
  ASSERT_TRUE(running) << running.error().message();
  const std::string address = halvora_server::address_text((*running)->bound_address());
  auto posted = post_webhook(
      "http://" + address + "/obico/webhook", settings_.shared_secret,
      failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"}, obico->url("/images/a.png")));
  ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(kept); }, 60s));
  const std::string credential = read_file(kept);
  ASSERT_TRUE((*running)->turns()->admit(credential)) << "the turn's credential was never live";

  (*running)->stop();
  EXPECT_FALSE((*running)->turns()->admit(credential));
}

}  // namespace
}  // namespace halvora::e2e
