// What the black-box tests stand on: the built programs, child processes that
// cannot outlive the test, temporary state directories, a tiny blocking HTTP
// client, the fake peers started and read back, and the server's
// configuration file written from plain settings.
//
// Children are started from the calling thread with PR_SET_PDEATHSIG, which
// fires when that thread ends: start them from the test's own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "halvora/notify_socket_testing.h"

namespace halvora::e2e {

using namespace std::chrono_literals;

// --- The built programs --------------------------------------------------------
std::filesystem::path fake_octoprint_program();
std::filesystem::path fake_obico_program();
std::filesystem::path fake_receiver_program();
std::filesystem::path fake_anthropic_program();
std::filesystem::path fake_openai_program();
std::filesystem::path obico_poster_program();
std::filesystem::path fake_agent_program();
// `halvora` of this build, or the one in the directory HALVORA_E2E_PROGRAMS names.
std::filesystem::path halvora_program();
// The server program, which the client finds beside itself.
std::filesystem::path halvora_server_program();
// A directory holding the fake agent under the name the harness library looks
// for claude-code by ("claude"); put it first on PATH.
std::filesystem::path agent_bin_dir();

// What a turn's failure says to do when the provider refuses the
// `ANTHROPIC_API_KEY` the server's environment hands claude-code.
inline constexpr std::string_view kHandedAnthropicKeyAdvice =
    "The server's environment hands the tool `ANTHROPIC_API_KEY`, which it uses before any "
    "sign-in of its own: give it a key the provider takes, or remove it, where the server's "
    "environment is set (the service unit: `systemctl edit halvora`), then restart the server "
    "with `systemctl restart halvora` where the package is installed, else `halvora server "
    "--config <path>` again";

// --- Temporary directories -------------------------------------------------------
// A fresh directory under the system's temporary directory, removed with
// everything in it when dropped.
class TempDir {
 public:
  TempDir();
  // Below `base`: for what must stay at a short path (a Unix socket's
  // address holds 107 bytes) whatever TMPDIR is.
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The built programs where a user other than this process's can run them.
// A checkout under a `mktemp -d` directory lies behind one only its owner may
// enter, so a server started as a service user could neither run the build
// nor show it in a turn's sandbox. While one of these lives, the functions
// above name hard links to the programs (copies across file systems) in a
// directory everyone may enter; where the build is open to others already,
// they go on naming the build.
class ProgramsForOtherUsers {
 public:
  static std::expected<std::unique_ptr<ProgramsForOtherUsers>, std::string> make();
  ~ProgramsForOtherUsers();
  ProgramsForOtherUsers(const ProgramsForOtherUsers&) = delete;
  ProgramsForOtherUsers& operator=(const ProgramsForOtherUsers&) = delete;

 private:
  ProgramsForOtherUsers() = default;
  std::unique_ptr<TempDir> dir_;
};

// As root, the programs where a root server's agent, which runs as another
// user, can run them (a turn without the sandbox runs them by their paths);
// otherwise none is needed. Throws where they cannot be placed.
std::unique_ptr<ProgramsForOtherUsers> programs_for_a_root_servers_agent();

// --- Users -------------------------------------------------------------------------
// The command lines of the processes `uid` runs, by pid, zombies left out.
std::vector<std::pair<pid_t, std::string>> processes_of(uid_t uid);

// Who a server runs as where a test deploys it as the README does: a
// scratch system user, made here and removed with whatever it still runs
// once the test is done, or this process's own user when it is not root.
class ServiceUser {
 public:
  static std::expected<std::unique_ptr<ServiceUser>, std::string> make(
      const std::filesystem::path& home);
  ServiceUser(const ServiceUser&) = delete;
  ServiceUser& operator=(const ServiceUser&) = delete;
  ~ServiceUser();

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Whether it is a scratch user, not this process's own.
  bool made() const { return made_; }

  // Makes the user own `path` and everything in it.
  std::expected<void, std::string> owns(const std::filesystem::path& path) const;
  // `argv` run as the user.
  std::vector<std::string> as_user(std::vector<std::string> argv) const;

 private:
  ServiceUser() = default;
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// --- Child processes ----------------------------------------------------------------
struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Set in the child's environment over the inherited one; an empty value
  // of `std::nullopt` removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::filesystem::path> working_dir{};
  // Text written to the child's standard input, which is then closed.
  std::string input{};
  // The child's soft and hard limit on open descriptors, as a service
  // manager would set them.
  std::optional<std::uint64_t> open_files{};
  // The user and group the child runs as (the test must be root to ask).
  std::optional<std::pair<uid_t, gid_t>> user{};
  // A control group the child joins before its program runs, by its
  // directory (the test must be allowed to write its `cgroup.procs`).
  std::optional<std::filesystem::path> cgroup{};
};

// A child in its own process group, killed with SIGKILL if the test process
// dies. Dropping it kills the whole group and reaps the child, so no process
// outlives a test, passed or failed. Its standard output and error are
// collected as they arrive.
class Child {
 public:
  static std::expected<Child, std::string> start(ChildOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // The next whole line of standard output, without its line feed.
  std::expected<std::string, std::string> read_line(std::chrono::milliseconds bound = 10s);
  // The first line of standard error that begins with `prefix`, after the
  // instant a server's line starts with, with both cut off; looks at lines
  // already collected too.
  std::expected<std::string, std::string> await_stderr(std::string_view prefix,
                                                       std::chrono::milliseconds bound = 10s);
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Sends `signal` to the whole group.
  void signal(int signal) const;
  // The exit status (128 + the signal for a killed child) once the child
  // ended; none when it runs past `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound = 10s);
  // Kills the whole group and reaps the child; idempotent.
  void kill();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// --- A tiny blocking HTTP client ---------------------------------------------------------
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  const std::string* header(std::string_view name) const;
  // The body as JSON; a JSON null when it is none.
  codec::Value json() const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::chrono::milliseconds timeout = 10s;
};

// One exchange on a fresh connection to "host:port" (IPv4 or "[IPv6]"),
// with `Connection: close`.
std::expected<HttpAnswer, std::string> http(std::string_view address, const HttpRequest& request);
// "http://host:port/path?query" split into the address and the target.
std::expected<std::pair<std::string, std::string>, std::string> split_url(std::string_view url);
std::expected<HttpAnswer, std::string> http_url(std::string_view url, HttpRequest request);

// --- The fake peers ---------------------------------------------------------------------
// A started peer: its address ("127.0.0.1:{port}") and its request log.
struct Peer {
  Child child;
  std::string address;
  std::filesystem::path log;

  std::string url(std::string_view path = "") const {
    return "http://" + address + std::string(path);
  }
  // Every logged request, in order: "method", "path", "body", "headers", "status", "at_ms".
  std::vector<codec::Value> requests() const;
  // The logged requests with that method whose target begins with `path`.
  std::vector<codec::Value> requests_to(std::string_view method, std::string_view path) const;
  // A control request to "/_fake/{route}".
  std::expected<HttpAnswer, std::string> control(std::string_view route,
                                                 const std::optional<codec::Value>& body) const;
  // The answer body of GET "/_fake/state".
  codec::Value state() const;
};

struct OctoPrintOptions {
  std::string api_key = "octoprint-key";
  int tools = 1;
  std::optional<std::string> printing{};  // a file the printer prints from the start
  // The port to listen on ("127.0.0.1:{port}"), as a printer started again
  // would be found; the system's choice when none.
  std::optional<std::uint16_t> port{};
  // How long a pause, a resume and a cancel pass through `Pausing`,
  // `Resuming` and `Cancelling`; the fake's own half second when unset.
  std::optional<double> pausing_s{};
  std::optional<double> resuming_s{};
  std::optional<double> cancelling_s{};
};
// Files it knows from the start: "benchy.gcode" (tool0 2500.5 mm) and
// "calibration cube.gcode" (tool0 400 mm), both analysed.
std::expected<Peer, std::string> start_fake_octoprint(const TempDir& dir,
                                                      const OctoPrintOptions& options = {});
// The fake printer's state once it is past `Pausing`, `Resuming` and
// `Cancelling` ("Paused", "Printing", "Operational", ...); its last state
// when `bound` runs out first.
std::string settled_state(const Peer& octoprint, std::chrono::milliseconds bound = 10s);

struct ObicoOptions {
  std::string token = "obico-token";
  // The `Authorization` the camera wants ("Basic ..."); none: it serves anyone.
  std::optional<std::string> camera_authorization = std::nullopt;
};
// Acknowledges alerts at "/api/v1/printers/{id}/acknowledge_alert/" for the
// token and serves a PNG at every "/images/..." path, and another PNG, a
// camera's frame, at every "/webcam/..." path.
std::expected<Peer, std::string> start_fake_obico(const TempDir& dir,
                                                  const ObicoOptions& options = {});

// Answers every request 200 with `{}`, on the port asked for or one of the
// system's choosing; its log is `log_name` in `dir`, kept across its starts.
std::expected<Peer, std::string> start_fake_receiver(const TempDir& dir,
                                                     std::string_view log_name = "receiver-requests",
                                                     std::optional<std::uint16_t> port = std::nullopt);

// Anthropic's Messages API as claude-code uses it: a conversation offered
// Bash is asked to run `command`, and ends with text once its result comes
// back; see e2e/fake_anthropic.cc.
std::expected<Peer, std::string> start_fake_anthropic(const TempDir& dir, std::string_view command);

// OpenAI's chat completions and responses as codex, opencode and qwen use
// them, in the same way; see e2e/fake_openai.cc.
std::expected<Peer, std::string> start_fake_openai(const TempDir& dir, std::string_view command);

// --- Obico's webhook bodies ------------------------------------------------------------------
struct ObicoPrint {
  std::int64_t id = 42;
  std::string filename = "benchy.gcode";
  std::optional<double> started_at{};  // seconds since the epoch
  std::optional<double> ended_at{};
};

// {"event": {"type": "PrintFailure", ...}, "printer", "print", "img_url"}
std::string failure_alert_body(std::int64_t printer_id, const ObicoPrint& print,
                               std::string_view img_url, bool is_warning = false,
                               bool print_paused = false);
// A printer notification of `type` ("PrintStarted", "PrintDone", "FilamentChange", ...).
std::string notification_body(std::string_view type, std::int64_t printer_id,
                              const std::optional<ObicoPrint>& print,
                              const std::optional<std::string>& img_url = std::nullopt);

enum class TokenIn { kHeader, kQuery };
// POSTs `body` to the webhook at `url` with the shared secret in the header
// `x-halvora-token` or the query parameter `token`.
std::expected<HttpAnswer, std::string> post_webhook(std::string_view url, std::string_view token,
                                                    std::string body,
                                                    TokenIn in = TokenIn::kHeader);

// --- The server's configuration ---------------------------------------------------------------
struct Range {
  double min = 0;
  double max = 0;
};

// The agent's user of a server the tests run as root ("nobody"); none for a
// test that is not root, whose server runs its agent as itself.
std::optional<std::string> default_agent_user();

// Gives `path` to that user, where there is one: a place an unconfined
// agent of a root server writes to.
void give_to_agent_user(const std::filesystem::path& path);

struct ServerSettings {
  std::filesystem::path state_dir{};
  std::string listen = "127.0.0.1:0";
  std::string octoprint_url{};
  std::string octoprint_api_key = "octoprint-key";
  std::optional<std::string> octoprint_fan{};
  std::optional<std::uint64_t> octoprint_unread_after_s{};
  // Adjustable name ("feedrate", "tool_target:0", ...) to its range.
  std::map<std::string, Range> allowed = {{"feedrate", {0.5, 1.5}},
                                          {"flowrate", {0.8, 1.2}},
                                          {"bed_target", {0, 110}},
                                          {"tool_target:0", {0, 260}},
                                          {"fan", {0, 100}}};
  // Actor class ("agent", "operator", "system") to action kind names.
  std::map<std::string, std::vector<std::string>> actions = {
      {"agent",
       {"pause", "resume", "set_feedrate_factor", "set_flowrate_factor", "set_fan_percent",
        "acknowledge_failure"}},
      {"operator",
       {"pause", "resume", "cancel", "start_print", "set_feedrate_factor", "set_flowrate_factor",
        "set_tool_target_c", "set_bed_target_c", "set_fan_percent", "acknowledge_failure",
        "register_spool", "load_spool", "unload_spool", "adjust_spool", "retire_spool"}},
      {"system",
       {"resume", "set_feedrate_factor", "set_flowrate_factor", "set_tool_target_c",
        "set_bed_target_c", "set_fan_percent", "acknowledge_failure"}}};
  std::int64_t agent_min_interval_s = 0;
  std::string harness = "claude-code";
  std::optional<std::string> model{};
  std::filesystem::path skill_path{};
  std::optional<std::filesystem::path> prompt_template_path{};
  std::optional<std::uint64_t> observation_interval_s{};
  std::optional<std::string> sandbox{};  // absent: the default, bubblewrap
  std::optional<std::uint64_t> sandbox_tmp_mib{};
  std::optional<double> max_cost_usd_per_day{};
  std::optional<std::uint64_t> max_tokens_per_day{};
  std::optional<bool> alerts_past_the_bound{};
  std::optional<std::uint64_t> turn_memory_mib{};
  std::optional<std::uint64_t> turn_tasks{};
  // Whom a root server runs its turns' agent as: `default_agent_user()`.
  std::optional<std::string> agent_user = default_agent_user();
  // What a turn's tool gets of the server's environment beside what it
  // always does: the fake agent's settings (`FakeAgent::environment`), and
  // the sanitizers' for the programs a turn runs.
  std::vector<std::string> pass_environment = {
      "HALVORA_FAKE_AGENT_SCRIPT", "HALVORA_FAKE_AGENT_LOG", "HALVORA_FAKE_AGENT_HALVORA",
      "HALVORA_FAKE_AGENT_SINK",   "ASAN_OPTIONS",           "UBSAN_OPTIONS",
      "LSAN_OPTIONS"};
  std::optional<std::uint64_t> answer_bound_ms{};
  std::string shared_secret = "webhook-secret";
  std::optional<std::string> api_credential{};
  std::optional<std::string> api_credential_verifier{};
  std::optional<std::string> camera_snapshot_url{};
  std::optional<std::filesystem::path> camera_credentials_file{};
  std::optional<std::string> obico_url{};
  std::optional<std::string> obico_access_token{};
  std::optional<std::string> spools_preflight{};
  std::optional<double> spools_buffer_percent{};
  std::optional<double> spools_buffer_min_g{};
  std::optional<std::int64_t> spools_analysis_wait_seconds{};
  std::optional<std::string> public_url{};
  // Written as they are at the end of the file: `[[notify]]` tables.
  std::string notify_tables{};
};

// A TOML basic string: quoted, with `"`, `\` and control characters escaped.
std::string toml_string(std::string_view text);
// The configuration file's text; optional settings left unset are left out.
std::string server_config_toml(const ServerSettings& settings);
// Writes the file, readable by its owner alone, and returns its path.
std::filesystem::path write_server_config(const std::filesystem::path& file,
                                          const ServerSettings& settings);
// Where the package keeps the skill beside a configuration in `config_dir`:
// apart from it, as a turn's sandbox shows the skill's directory whole and a
// configuration inside it could only be hidden alone.
std::filesystem::path skill_beside(const std::filesystem::path& config_dir);
// A short skill file, enough for the server to accept `supervisor.skill_path`;
// its directories made as needed.
std::filesystem::path write_skill(const std::filesystem::path& file);

// --- The server ----------------------------------------------------------------------------
struct Server {
  Child child;
  std::string address;  // as announced: "halvora is serving on {address}"

  std::string url(std::string_view path = "") const {
    return "http://" + address + std::string(path);
  }
};

// Starts `halvora server --config {config}` and waits for its announcement;
// the error carries what the server wrote to standard error. With a
// `wrapper`, that command is run with the server's words after its own, and
// it announces the address on its standard error.
std::expected<Server, std::string> start_server(
    const std::filesystem::path& config,
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
    std::chrono::milliseconds bound = 30s, std::optional<std::uint64_t> open_files = std::nullopt,
    std::optional<std::pair<uid_t, gid_t>> user = std::nullopt,
    std::optional<std::filesystem::path> cgroup = std::nullopt,
    const std::vector<std::string>& wrapper = {});

// --- The fake agent -------------------------------------------------------------------------
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The fake agent as a server's turns run it: its script and its log, named
// in the directory its tool keeps its own files in, in the home the server
// is given, and kept by the test's sink, which a turn reaches (of what a
// turn writes in the home only the tool's sign-in and conversations last).
class AgentSink;
struct FakeAgent {
  std::filesystem::path home;
  // `home/.claude`; `.codex`, `.qwen` and `.local/share/opencode` hold its
  // files by hard links.
  std::filesystem::path own_dir;
  std::filesystem::path script;
  std::filesystem::path log;
  // Where a turn's agent reaches the two (and hands the test files, into
  // `outbox`): a Unix socket, served while a copy of this lives. A turn
  // keeps nothing it writes in the home but the tool's sign-in and
  // conversations.
  std::filesystem::path sink = {};
  std::filesystem::path outbox = {};
  std::shared_ptr<AgentSink> served = nullptr;

  // Serves the sink, its outbox `dir/agent-outbox`. The socket is in a
  // directory of its own under /var/tmp, which a turn's sandbox shows and
  // its agent, whichever user it runs as, may pass through; a test hands a
  // turn files there (`mailbox()`).
  void serve(const std::filesystem::path& dir);
  std::filesystem::path mailbox() const { return sink.parent_path(); }
  // The words of a script line that hands the test, in `outbox`, what
  // `command` (a shell's) writes: `@run sh -c '<command> | <agent> --put NAME'`.
  std::string put_line(std::string_view command, std::string_view name) const;

  // The script of its turns; a line "---" separates one turn's section from
  // the next (see e2e/fake_agent.cc).
  void write_script(std::string_view text) const;
  // What the server must be started with for its turns to run the fake
  // agent: PATH led by `agent_bin_dir()`, HOME, the script, the log, and
  // the `halvora` program its commands run.
  Environment environment() const;
  // The logged entries whose "event" is `event`: "start", "command",
  // "answer" or "exit", in order.
  std::vector<codec::Value> entries(std::string_view event) const;
};

// A fake agent whose script and log live in `dir`; an empty script runs
// nothing and answers that all is well.
FakeAgent fake_agent_in(const TempDir& dir, std::string_view script = "");

// --- The `halvora` command ------------------------------------------------------------------
struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `halvora` with `words` against the server at `server_url`, with
// HALVORA_SERVER and HALVORA_CREDENTIAL set (the credential left unset when
// none is given) and no client settings file of the user's in reach.
std::expected<CommandRun, std::string> run_halvora(std::vector<std::string> words,
                                                   std::string_view server_url,
                                                   const std::optional<std::string>& credential,
                                                   std::chrono::milliseconds bound = 30s);

// --- The whole system ------------------------------------------------------------------------
struct SystemOptions {
  OctoPrintOptions octoprint{.printing = "benchy.gcode"};
  ObicoOptions obico{};
  std::string agent_script{};
  // Applied to the settings after the peers' addresses, the state directory
  // and the secrets are filled in.
  std::function<void(ServerSettings&)> adjust{};
  // The server's limit on open descriptors, soft and hard alike.
  std::optional<std::uint64_t> open_files{};
  // A control group the server runs in, as a service's would.
  std::optional<std::filesystem::path> server_cgroup{};
  // The agent runs without the sandbox: as root, its user (another) then
  // runs the programs from where it can reach them (`ProgramsForOtherUsers`).
  bool unconfined = false;
  // The server runs as this user, made by the test (which must outlive the
  // system): the system's directory is then the user's, and its agent runs
  // as that user too.
  const ServiceUser* user = nullptr;
  // The command the server runs under (see `start_server`), as a service
  // manager would put it under one: a journal of the test's own, say.
  std::vector<std::string> server_wrapper{};
  // Variables of the server's environment beside the fake agent's, as a
  // service unit would set them.
  Environment server_env{};
};

// The server with its peers and the fake agent, all on loopback in one
// temporary directory, every process ended when it is dropped.
class System {
 public:
  static constexpr std::string_view kOperatorCredential = "operator-credential-for-tests";
  static constexpr std::string_view kWebhookSecret = "webhook-secret-for-tests";

  // Starts the peers, writes the configuration and starts the server.
  static std::expected<std::unique_ptr<System>, std::string> start(SystemOptions options = {});

  // Stops the server with `signal` (SIGKILL for a crash), waits for it, runs
  // `while_stopped`, and starts it again on the same state directory and
  // configuration.
  std::expected<void, std::string> restart(int signal,
                                           const std::function<void()>& while_stopped = {});

  // A request to the HTTP API as the operator.
  std::expected<HttpAnswer, std::string> api(std::string_view method, std::string_view target,
                                             const std::optional<codec::Value>& body = {}) const;
  // Lists the prints, which adopts the printer's job, and gives the active
  // print's id.
  std::expected<std::string, std::string> active_print() const;
  // Posts a webhook body with the shared secret.
  std::expected<HttpAnswer, std::string> post_alert(std::string body) const;
  // Runs `halvora` as the operator.
  std::expected<CommandRun, std::string> halvora(std::vector<std::string> words) const;

  // First, so that it outlives the server and the agent that run from it.
  // Set for an unconfined agent alone: a sandboxed one is shown the build,
  // where the fake tool reads its replays.
  std::unique_ptr<ProgramsForOtherUsers> programs;
  TempDir dir;
  std::optional<Peer> octoprint;
  std::optional<Peer> obico;
  FakeAgent agent;
  ServerSettings settings;
  std::filesystem::path config;
  std::optional<std::uint64_t> open_files;
  std::optional<std::filesystem::path> server_cgroup;
  std::optional<std::pair<uid_t, gid_t>> user;
  std::vector<std::string> server_wrapper;
  Environment server_env;
  std::optional<Server> server;

  // What the server is started with: the fake agent's variables, then `server_env`.
  Environment server_environment() const;
};

// Polls `condition` every few milliseconds until it holds or `bound` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s);

// Every line of a JSON-lines file that parses; none when the file is missing.
std::vector<codec::Value> read_json_lines(const std::filesystem::path& file);
// A file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A line the server wrote, without the instant each of its lines starts with
// ("2026-03-01T12:00:00.5Z halvora is serving on ..."); a line without one as it is.
std::string_view without_instant(std::string_view line);
// Every line of `text` so.
std::string without_instants(std::string_view text);
// A file's permission bits (setuid, setgid and sticky included); 0 when it
// cannot be stat'ed.
unsigned mode_of(const std::filesystem::path& path);

// Sends `bytes` as they are (a request's head and as much of its body as the
// test wants sent) and returns everything the server sends until it closes
// the connection; an error when it has not closed within `bound`.
std::expected<std::string, std::string> http_partial(std::string_view address,
                                                     std::string_view bytes,
                                                     std::chrono::milliseconds bound = 10s);

// --- systemd ---------------------------------------------------------------------------
// systemd's end of the notify protocol: a datagram socket the server is
// told of in NOTIFY_SOCKET.
using FakeNotifySocket = halvora::notify_testing::NotifySocket;

// --- A file system of its own ------------------------------------------------------------
// Runs a program to its end (a minute at most): an error with its status and
// what it wrote to standard error unless it exits 0.
std::expected<void, std::string> run_program(std::vector<std::string> argv);

// Writes `file` until the file system has no block left: large writes first,
// then ever smaller ones down to a byte, each synced so that nothing the
// kernel still holds frees a block later.
std::expected<void, std::string> fill(const std::filesystem::path& file);

// An ext4 file system in a file of `dir`, mounted through a loop device at
// `dir/mnt` (as root); unmounted (lazily when it must be) and its image
// removed however the test ends. Declare it before what runs on it, so that
// those end before the unmount. Its mount is seen only by this process, which
// it moves into a mount namespace of its own, and by the children it starts.
class LoopMount {
 public:
  explicit LoopMount(const std::filesystem::path& dir);
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;
  ~LoopMount();

  // Why this machine cannot make one; none when it can.
  static std::optional<std::string> unavailable();

  // Makes the file system, `bytes` large, with `mkfs.ext4` given `options`
  // as well, and mounts it with the mount options given.
  std::expected<void, std::string> make(std::uint64_t bytes,
                                        std::vector<std::string> options = {},
                                        std::string mount_options = "loop");
  std::expected<void, std::string> mount();
  std::expected<void, std::string> unmount();

  const std::filesystem::path& point() const { return point_; }

 private:
  std::filesystem::path image_;
  std::filesystem::path point_;
  std::string mount_options_ = "loop";
  bool mounted_ = false;
};

}  // namespace halvora::e2e
