#include "halvora-server/start/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "codec/refusal.h"
#include "halvora-core/clock.h"
#include "halvora-obico/vision.h"
#include "halvora-octoprint/client.h"
#include "halvora-server/api/api.h"
#include "halvora-server/start/credential_files.h"
#include "halvora-server/start/memory.h"
#include "halvora-server/page/page.h"
#include "halvora-server/api/shared_pictures.h"
#include "halvora-server/start/picture_key.h"
#include "halvora-server/http/routes.h"
#include "halvora-server/credentials/turn_credentials.h"
#include "halvora-store-sqlite/hold.h"
#include "halvora-store-sqlite/notify_store.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-types/crypto.h"
#include "halvora-types/log.h"
#include "tessary-core/io/adoption.h"
#include "tessary-core/io/keeper.h"
#include "halvora-types/service_words.h"

namespace halvora_server {
namespace {

using halvora::PrinterError;

// Not the server's own name, so that `kill $(pidof halvora)` does not end
// the process that ends the agents with the server.
constexpr std::string_view kKeeperName = "halvora-keeper";

// A debug record: ending what an agent left behind is the server's ordinary
// work (a tool may run its commands in process groups of their own), not
// something for the operator to act on.
void log_adopted(pid_t pid) {
  halvora::log::debug(
      "process {} of an agent left its turn; it is ended once the turns under way have ended",
      pid);
}

// Why the server cannot become the parent of what its agents leave behind.
// Every Linux kernel since 3.4 makes a process a child subreaper; an
// emulator of another architecture's programs may not: Debian 12's qemu-user
// (7.2) answers EINVAL, and nothing but another host mends that.
StartError adoption_refused(const tessary::IoError& error) {
  if (error.code == std::errc::invalid_argument) {
    return StartError::unfit_host(
        "the server could not take over what the agents leave behind: the system refused the "
        "prctl that makes it their processes' parent once theirs ends (PR_SET_CHILD_SUBREAPER: "
        "Invalid argument). Every Linux kernel has it, but an emulator may not: qemu-user "
        "(Debian 12's 7.2) does not, so the server cannot run under qemu-user. Run it on a "
        "kernel of its own architecture (a Raspberry Pi for arm64), or in a machine emulated "
        "whole (qemu-system-aarch64)");
  }
  return StartError::harness(fmt::format(
      "the server could not take over what the agents leave behind: {}", error.message()));
}

// Why the printer cannot be used: nothing answers at its address, or it
// refuses the key. Anything else it answers, an error included, is an answer.
struct Unusable {
  bool refused_key = false;
  std::string why;
};
std::optional<Unusable> unusable(halvora::PrinterPort& printer) {
  auto snapshot = printer.snapshot();
  if (snapshot) return std::nullopt;
  if (const auto* e = std::get_if<PrinterError::Unreachable>(&snapshot.error().cause)) {
    return Unusable{false, fmt::format("nothing answers at `octoprint.url`: {}", e->detail)};
  }
  if (const auto* e = std::get_if<PrinterError::CredentialsRefused>(&snapshot.error().cause)) {
    return Unusable{true, e->answer};
  }
  return std::nullopt;
}

// The one printer read of start-up: a printer that refuses the key is a
// configuration to correct; one nobody can reach yet is waited for, and
// its sentence given.
StartResult<std::optional<std::string>> probe(halvora::PrinterPort& printer) {
  auto found = unusable(printer);
  if (!found) return std::nullopt;
  if (found->refused_key) {
    return std::unexpected(StartError::configuration(config::ConfigError::field(
        ConfigField::kOctoprintApiKey,
        fmt::format("the OctoPrint instance refused it: {}", found->why))));
  }
  return std::move(found->why);
}

// What a later read says of a printer that did not answer at start.
std::optional<std::string> still_unusable(halvora::PrinterPort& printer) {
  auto found = unusable(printer);
  if (!found) return std::nullopt;
  if (!found->refused_key) return std::move(found->why);
  return fmt::format(
      "it refuses `octoprint.api_key` ({}): correct the key, or add it in OctoPrint", found->why);
}

// The start-up reconciliation, run once `moment` ("the printer answered at
// last") has come.
void reconcile_when_answered(LeftForLater left, halvora::Supervisor& supervisor,
                             const ReconcileStores& stores, std::string_view moment) {
  auto done = reconcile_late(std::move(left), supervisor, stores);
  if (!done) {
    halvora::log::error("{}, and what the store held could not be reconciled with the printer: {}",
                        moment, done.error().message());
    return;
  }
  if (const std::string* notice = done->unobserved.notice()) halvora::log::warning("{}", *notice);
}

halvora::SocketAddress socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return halvora::SocketAddress::v6(endpoint.address().to_v6().to_bytes(), endpoint.port());
  }
  return halvora::SocketAddress::v4(endpoint.address().to_v4().to_bytes(), endpoint.port());
}

halvora::CoreConfig core_config(const ServerConfig& config) {
  halvora::CoreConfig core(context_command(), config.safety.allowed, config.safety.actions,
                           config.safety.agent_min_interval_s);
  if (config.camera_snapshot_url) core.camera_snapshot_url = config.camera_snapshot_url->text();
  core.expiry_interval = std::chrono::milliseconds(250);
  core.detector_pause_wait = std::chrono::seconds(20);
  core.observation_interval = config.observation_interval;
  core.printer_unread_after = config.printer_unread_after;
  core.spending = config.spending;
  core.spools = config.spools;
  core.recent_events = 20;
  return core;
}

// The agent's port, after whose every turn what its output cost goes back
// to the system: up to twice the output cap, freed by threads whose arenas
// keep the pages otherwise.
class GivingBackTurns final : public halvora::SupervisorPort {
 public:
  explicit GivingBackTurns(std::shared_ptr<halvora::SupervisorPort> port)
      : port_(std::move(port)) {}

  halvora::SupervisorResult<halvora::TurnOutcome> run_turn(
      halvora::TurnRequest request, std::shared_ptr<halvora::TurnAccess> access) override {
    auto outcome = port_->run_turn(std::move(request), std::move(access));
    give_memory_back();
    return outcome;
  }
  halvora::SupervisorResult<void> close_session(halvora::PrintId print_id,
                                                std::string reason) override {
    return port_->close_session(print_id, std::move(reason));
  }
  halvora::TurnTool turn_tool() const override { return port_->turn_tool(); }
  std::optional<std::string> refusal() const override { return port_->refusal(); }

 private:
  std::shared_ptr<halvora::SupervisorPort> port_;
};


// The turns the last server ended in are over: each a failed turn, its
// event not supervised. What could not be closed is said in `problems`.
void close_interrupted(halvora::TessarySupervisor& agent, halvora::Supervisor& supervisor,
                       std::vector<std::string>& problems) {
  auto interrupted = agent.close_interrupted_turns();
  for (auto& problem : interrupted.problems) problems.push_back(std::move(problem));
  for (const auto& turn : interrupted.closed) {
    supervisor.close_interrupted_turn(turn.print_id, turn.event_id, turn.began_at,
                                      std::string(halvora::kServerEnded));
    supervisor.record_port_failure(turn.print_id, turn.event_id,
                                   halvora::PortFailureSite::kSupervisionTurn,
                                   std::string(halvora::kServerEnded));
  }
}

constexpr std::string_view kRoomAgain = "there was room again in the state directory";

std::optional<std::string> no_room(const std::filesystem::path& state_dir) {
  if (!halvora::sqlite::schema::short_of_room(state_dir)) return std::nullopt;
  return "the state directory's file system is full";
}

}  // namespace

std::optional<std::string> exposed_listen(const boost::asio::ip::tcp::endpoint& listen) {
  if (listen.address().is_loopback()) return std::nullopt;
  return fmt::format(
      "{} is not a loopback address, so credentials and the webhook secret reach this server in "
      "clear; see README, \"Beyond the host: a TLS proxy\"",
      address_text(listen));
}

// Said once at a start on a state directory with no room: what is full,
// what does not work until there is room, and what to do.
std::string full_state_sentence(const std::filesystem::path& state_dir,
                                std::chrono::milliseconds interval) {
  const std::string every = interval_text(interval);
  return config::naming_paths({state_dir}, [&](const std::vector<std::string>& shown) {
    return fmt::format(
        "the file system of the state directory {} is full: until there is room (looked for every "
        "{}), turns cannot run and nothing new is recorded; see README, \"A full disk\"",
        shown[0], every);
  });
}

std::string printer_unread_at_start(std::string_view why, std::chrono::milliseconds interval) {
  const std::string every = interval_text(interval);
  constexpr std::string_view kSaid =
      "halvora: warning: the printer cannot be read (); the server serves and reads it again "
      "every ; see README, \"6. Start the service\"";
  return fmt::format(
      "the printer cannot be read ({}); the server serves and reads it again every {}; see "
      "README, \"6. Start the service\"",
      codec::quoted_words(why, config::kWarningCharacters - kSaid.size() - every.size()), every);
}

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Readable by the server's own group is how the package installs it
// (root:halvora, 0640): root edits it, the service reads it. Another group,
// everyone, or a group that may rewrite it is told of.
std::optional<std::string> readable_by_others(const std::filesystem::path& config_path) {
  struct stat info {};
  if (::stat(config_path.c_str(), &info) != 0) return std::nullopt;
  const bool by_others = (info.st_mode & 0007) != 0;
  const bool by_another_group =
      (info.st_mode & 0070) != 0 && (info.st_gid != ::getegid() || (info.st_mode & 0020) != 0);
  if (!by_others && !by_another_group) return std::nullopt;
  return config::naming_paths({config_path}, [](const std::vector<std::string>& shown) {
    return fmt::format(
        "the configuration file {} can be read by users other than its owner, and it holds the "
        "server's secrets; see README, \"Files\"",
        shown[0]);
  });
}

std::optional<std::string> state_directory_open_to_others(const std::filesystem::path& state_dir) {
  struct stat info {};
  if (::stat(state_dir.c_str(), &info) != 0 || (info.st_mode & 0077) == 0) return std::nullopt;
  return fmt::format(
      "{} can be reached by users other than its owner (mode {:o}), and it holds the database, "
      "the pictures and the key that signs their addresses; make it the server's alone with "
      "`chmod 700 {}` and start the server again with {}",
      config::shown(state_dir), info.st_mode & 07777, config::shown(state_dir),
      halvora::kRestartTheServer);
}

Running::Running(ServerConfig config, std::vector<std::string> warnings,
                 Reconciliation reconciliation, std::shared_ptr<halvora::Supervisor> supervisor,
                 halvora::Stores stores, std::shared_ptr<const OperatorCredential> operator_credential,
                 std::shared_ptr<TurnCredentials> turns, std::unique_ptr<HttpServer> http)
    : config_(std::move(config)),
      warnings_(std::move(warnings)),
      reconciliation_(std::move(reconciliation)),
      supervisor_(std::move(supervisor)),
      stores_(std::move(stores)),
      operator_credential_(std::move(operator_credential)),
      turns_(std::move(turns)),
      http_(std::move(http)) {}

Running::~Running() { stop(); }

void Running::keep(std::shared_ptr<WebhookService> webhook, std::shared_ptr<Intake> intake,
                   std::unique_ptr<ObservationLoop> loop, std::shared_ptr<TurnTasks> turn_tasks,
                   std::shared_ptr<halvora::TessarySupervisor> agent) {
  webhook_ = std::move(webhook);
  intake_ = std::move(intake);
  loop_ = std::move(loop);
  turn_tasks_ = std::move(turn_tasks);
  agent_ = std::move(agent);
}

void Running::wait_for_printer(std::unique_ptr<PrinterWait> wait) {
  printer_wait_ = std::move(wait);
}

void Running::listen_to_room(Room::Listener listener) {
  if (room_ && room_->listen(listener)) listener(true);
}

void Running::fold_log_on_stop(std::function<std::expected<void, std::string>()> fold) {
  fold_log_ = std::move(fold);
}

namespace {

// The steps of the stop, in their order, as `unfinished` names them.
constexpr std::array<std::string_view, 6> kStopSteps = {
    "keeping supervision turns from starting",
    "answering the requests in flight",
    "ending the supervision turns under way",
    "reading the failure-detection posts still queued",
    "ending the pass that sets timed changes back",
    "folding the write-ahead log back into the database",
};
enum Step { kNoTurns, kRequests, kTurns, kPosts, kExpiry, kLog, kDone };

}  // namespace

void Running::stop() {
  std::call_once(stopped_, [this] {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + kStopBound;
    stage_ = kNoTurns;
    if (turn_tasks_) turn_tasks_->close();
    // Every wait a request may be in (a start's wait for the analysis, a
    // look's) ends here, and its request is answered 503.
    supervisor_->stop_turns();
    // The observation loop and the printer wait may be in a printer read,
    // the wait also in the late reconciliation: told now, they are waited
    // for once the requests are answered, so their time is not spent on it.
    if (loop_) loop_->raise_stop();
    if (printer_wait_) printer_wait_->raise_stop();
    if (printer_watch_) printer_watch_->raise_stop();
    if (room_wait_) room_wait_->raise_stop();
    // A notice under way ends at its bound; what is left is told after the restart.
    if (notifier_) notifier_->raise_stop();

    stage_ = kRequests;
    if (const std::size_t left = http_->stop(began + kRequestsBound); left > 0) {
      halvora::log::warning(
          "{} request(s) were still being answered when the stop's {} seconds for them ran out; "
          "they end with the server",
          left, kRequestsBound.count());
    }
    // No post comes any more: the refused ones still untold are told now.
    if (webhook_) webhook_->report_refused();
    if (loop_) loop_->stop();
    if (printer_wait_) printer_wait_->stop();
    if (printer_watch_) printer_watch_->stop();
    if (room_wait_) room_wait_->stop();
    if (room_) room_->stop();

    stage_ = kTurns;
    if (agent_) agent_->stop_turns();
    if (turn_tasks_ && !turn_tasks_->wait_until(deadline)) {
      halvora::log::warning(
          "a supervision turn was still running when the server's stop ran out of time");
    }

    stage_ = kPosts;
    if (intake_) intake_->stop(deadline);
    if (notifier_) notifier_->stop();
    if (at_once_) at_once_->stop();

    // No pass may write after the log is folded, nor outlive the process:
    // what falls due from now on the next start's reconciliation sets back.
    stage_ = kExpiry;
    supervisor_->stop_expiry();

    stage_ = kLog;
    if (fold_log_) {
      if (auto folded = fold_log_(); !folded) {
        halvora::log::warning(
            "the database's write-ahead log was not folded back into the database file ({}); "
            "the next start reads it as it is",
            folded.error());
      }
    }
    took_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    stage_ = kDone;
  });
}

std::string Running::unfinished() const {
  std::string left;
  for (int step = std::max(stage_.load(), 0); step < kDone; ++step) {
    if (!left.empty()) left += ", ";
    left += kStopSteps[static_cast<std::size_t>(step)];
    if (step == kTurns && turn_tasks_) {
      left += fmt::format(" ({} running)", turn_tasks_->running());
    }
  }
  return left;
}

struct Running::Signals {
  boost::asio::io_context io;
  boost::asio::signal_set set{io};
};

std::expected<void, StartError> Running::watch_stop_signals() {
  if (signals_) return {};
  auto signals = std::make_shared<Signals>();
  boost::system::error_code error;
  signals->set.add(SIGTERM, error);
  if (error) {
    return std::unexpected(
        unhandled("the termination signal", std::error_code(error.value(), std::system_category())));
  }
  signals->set.add(SIGINT, error);
  if (error) {
    return std::unexpected(
        unhandled("the interrupt signal", std::error_code(error.value(), std::system_category())));
  }
  signals_ = std::move(signals);
  return {};
}

std::expected<void, StartError> Running::serve_until_signalled(std::function<void()> stopping) {
  if (auto watched = watch_stop_signals(); !watched) return watched;
  boost::asio::io_context& io = signals_->io;
  signals_->set.async_wait([](const boost::system::error_code&, int) {});
  io.run_one();
  io.restart();
  if (stopping) stopping();

  // The stop runs on a thread of its own, so that a second signal or the
  // bound can cut it short here; it is not waited for then.
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  bool done = false;
  int second = 0;
  signals_->set.async_wait([&](const boost::system::error_code& error, int signal) {
    if (error) return;
    second = signal;
    io.stop();
  });
  std::thread stopper([this, &io, &done] {
    stop();
    boost::asio::post(io, [&io, &done] {
      done = true;
      io.stop();
    });
  });
  io.run_until(deadline);
  if (done) {
    stopper.join();
    return {};
  }
  const std::string left = unfinished();
  // The keeper ends the turns' agents still running, as it would at the
  // exit, but before it: nothing is left for a service manager to kill.
  tessary::keeper::finish();
  if (second != 0) {
    halvora::log::error("a second {} ended the stop at once; left unfinished: {}",
                        second == SIGINT ? "interrupt signal" : "termination signal", left);
    std::_Exit(128 + second);
  }
  halvora::log::error("the stop passed its {}-second bound; left unfinished: {}",
                      kStopBound.count(), left);
  std::_Exit(kStopOverran);
}

namespace {

// The stores a start serves from, opened once every check has passed, and
// what the running server does with them besides.
struct OpenedStores {
  halvora::Stores stores;
  std::shared_ptr<halvora::NotifyStore> notify_store;
  std::function<void(Running&)> keep = [](Running&) {};
};
using StoreOpener = std::function<StartResult<OpenedStores>()>;

// What the state directory held before a start made anything in it: none
// where it was not there; its entries' names where they could be listed.
struct HeldBefore {
  bool there = true;
  std::optional<std::set<std::string>> names;
};

std::optional<std::set<std::string>> entries_of(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error) return std::nullopt;
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(entry.path().filename().string());
  return names;
}

HeldBefore held_before(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) return {false, std::nullopt};
  return {true, entries_of(dir)};
}

// Takes back what a refused start made in the state directory: the entries
// that were not there before, and the directory itself when it was not
// there; nothing where what it held could not be listed. Asked only once no
// other server held the directory.
void take_back(const std::filesystem::path& dir, const HeldBefore& before) {
  std::error_code ignored;
  if (!before.there) {
    std::filesystem::remove_all(dir, ignored);
    return;
  }
  if (!before.names) return;
  for (const std::string& name : entries_of(dir).value_or(std::set<std::string>{})) {
    if (!before.names->contains(name)) std::filesystem::remove_all(dir / name, ignored);
  }
}

// A state directory another server holds is refused before anything is made
// in it. Its lock file is not made here: without one, no server holds it.
StartResult<void> refuse_held_state_directory(const std::filesystem::path& state_dir) {
  struct stat info {};
  if (::lstat((state_dir / halvora::sqlite::kLockFile).c_str(), &info) != 0) return {};
  auto hold = halvora::sqlite::DirectoryHold::take(state_dir);
  if (!hold) return std::unexpected(StartError::store(std::move(hold.error())));
  return {};
}

StartResult<std::unique_ptr<Running>> launch(ServerConfig config,
                                             std::shared_ptr<halvora::PrinterPort> printer,
                                             const StoreOpener& open_stores,
                                             std::vector<std::string> warnings, ThreadMaker threads,
                                             PrinterWait::Options wait_options, bool own_directory);

}  // namespace

StartResult<std::unique_ptr<Running>> Server::start(const std::filesystem::path& config_path) try {
  settle_allocator();
  auto config = ServerConfig::load(config_path);
  if (!config) return std::unexpected(StartError::configuration(config.error()));
  if (const auto keys = untouched_placeholders(*config); !keys.empty()) {
    return std::unexpected(StartError::untouched_sample(config_path, keys));
  }
  std::vector<std::string> warnings;
  if (auto warning = readable_by_others(config_path)) warnings.push_back(std::move(*warning));
  if (auto open = state_directory_open_to_others(config->state_dir)) {
    return std::unexpected(StartError::state_directory_refused(std::move(*open)));
  }
  if (auto held = refuse_held_state_directory(config->state_dir); !held) {
    return std::unexpected(std::move(held.error()));
  }
  // The store's image digests and every identifier need libcrypto; without
  // it the server stops here instead of at its first request.
  if (auto loaded = halvora::crypto::load(); !loaded) {
    return std::unexpected(StartError::store(loaded.error()));
  }
  // Before the store and the listening socket are opened, and before any
  // thread starts: the keeper is forked.
  if (auto kept = tessary::keep_children_with_this_process(kKeeperName); !kept) {
    return std::unexpected(StartError::harness(fmt::format(
        "no process could be started to end the agents with this server: {}",
        kept.error().message())));
  }
  // What an agent starts and detaches from its turn comes back to the server
  // once its parent ends, and is ended with the turn.
  if (auto adopting = tessary::adopt_orphans(log_adopted); !adopting) {
    return std::unexpected(adoption_refused(adopting.error()));
  }
  auto printer = std::make_shared<halvora::octoprint::OctoPrintPrinter>(config->octoprint);
  const StoreOpener open_store = [state_dir = config->state_dir,
                                 pictures = config->pictures_max_bytes]() -> StartResult<OpenedStores> {
    auto store = halvora::SqliteStore::open(state_dir);
    if (!store) return std::unexpected(StartError::store(store.error().message()));
    (*store)->bound_pictures(pictures);
    // A connection for each request thread kept while idle; a burst opens
    // more, which are closed again once it is over.
    constexpr std::size_t kKept = HttpServerOptions{}.pool_threads_kept;
    if (auto opened = (*store)->open_connections(kKept); !opened) {
      return std::unexpected(StartError::store(opened.error().message()));
    }
    return OpenedStores{
        halvora::Stores::of(*store), std::make_shared<halvora::SqliteNotifyStore>(*store),
        [store = *store, kKept](Running& running) {
          // After a burst, its connections' page caches and the allocator's
          // pages freed on the threads that have ended go back to the system:
          // a small host sharing memory with OctoPrint and an agent tool
          // keeps no peak.
          running.when_quiet([store, kKept] {
            store->close_idle_connections(kKept);
            give_memory_back();
          });
          running.fold_log_on_stop([store]() -> std::expected<void, std::string> {
            auto folded = store->fold_log();
            if (!folded) return std::unexpected(folded.error().message());
            if (!*folded) return std::unexpected("a reader outside the server still used part of it");
            return {};
          });
        }};
  };
  return launch(std::move(*config), std::move(printer), open_store, std::move(warnings),
                make_thread, {}, true);
} catch (const std::filesystem::filesystem_error&) {
  throw;
} catch (const std::system_error& e) {
  return std::unexpected(StartError::thread(e));
}

StartResult<std::unique_ptr<Running>> Server::start_with(
    ServerConfig config, std::shared_ptr<halvora::PrinterPort> printer, halvora::Stores stores,
    std::vector<std::string> warnings, ThreadMaker threads,
    PrinterWait::Options wait_options, std::shared_ptr<halvora::NotifyStore> notify_store) {
  const StoreOpener given = [&]() -> StartResult<OpenedStores> {
    return OpenedStores{std::move(stores), std::move(notify_store)};
  };
  return launch(std::move(config), std::move(printer), given, std::move(warnings),
                std::move(threads), wait_options, false);
}

namespace {

// The checks first, none of which makes anything in the state directory;
// then the agent's files, taken back when the agent is refused; then the
// store, and the rest.
StartResult<std::unique_ptr<Running>> launch(ServerConfig config,
                                             std::shared_ptr<halvora::PrinterPort> printer,
                                             const StoreOpener& open_stores,
                                             std::vector<std::string> warnings, ThreadMaker threads,
                                             PrinterWait::Options wait_options,
                                             bool own_directory) try {
  if (auto usable = refuse_unusable_picture_link_key(config.state_dir); !usable) {
    return std::unexpected(std::move(usable.error()));
  }
  auto probed = probe(*printer);
  if (!probed) return std::unexpected(std::move(probed.error()));
  const bool printer_waited_for = probed->has_value();
  std::vector<std::string> printer_warnings;
  if (printer_waited_for) {
    printer_warnings.push_back(printer_unread_at_start(**probed, wait_options.interval));
  }

  auto vision = halvora::obico::ObicoVision::make(
      halvora::obico::ObicoLimits{.max_bytes = 8 * 1024 * 1024,
                                  .timeout = std::chrono::seconds(10)});
  if (!vision) return std::unexpected(StartError::state_directory(vision.error().message()));
  auto vision_port = std::make_shared<halvora::obico::ObicoVision>(
      vision->with_api(config.obico).with_camera(config.camera_snapshot_url, config.camera_login));

  auto http = HttpServer::bind(config.listen);
  if (!http) {
    return std::unexpected(StartError::listen(address_text(config.listen), http.error().message()));
  }

  // Checked before anything is written there.
  const bool full = halvora::sqlite::schema::short_of_room(config.state_dir);
  // The agent's files are made in the state directory before its sandbox
  // is tried with them, and the store's before its database is read. A
  // start on a directory of its own takes back what it made when it is
  // refused, holding the directory meanwhile so that no other server's
  // files are among what it takes back.
  const HeldBefore before = held_before(config.state_dir);
  if (auto made = halvora::sqlite::create_private_directories(config.state_dir); !made) {
    return std::unexpected(StartError::store(std::move(made.error())));
  }
  std::optional<halvora::sqlite::DirectoryHold> hold;
  if (own_directory) {
    auto taken = halvora::sqlite::DirectoryHold::take(config.state_dir);
    if (!taken) {
      // Only the directory made here goes; another server may hold what is in it.
      std::error_code ignored;
      if (!before.there) std::filesystem::remove(config.state_dir, ignored);
      return std::unexpected(StartError::store(std::move(taken.error())));
    }
    hold = std::move(*taken);
  }
  const auto refused = [&](StartError error) {
    if (hold) take_back(config.state_dir, before);
    return std::unexpected(std::move(error));
  };
  auto agent = agent_for(config);
  if (!agent) return refused(std::move(agent.error()));
  auto credential = operator_credential(config);
  if (!credential) return refused(std::move(credential.error()));
  for (auto& warning : printer_warnings) warnings.push_back(std::move(warning));
  for (auto& warning : agent->warnings) warnings.push_back(std::move(warning));
  if (!full && !agent->kept.empty()) {
    warnings.push_back(kept_files_sentence(config.state_dir));
  }
  for (auto& warning : credential->warnings) warnings.push_back(std::move(warning));
  if (auto warning = exposed_listen(config.listen)) warnings.push_back(std::move(*warning));

  // The store takes the directory for itself.
  hold.reset();
  auto opened = open_stores();
  if (!opened) {
    if (own_directory) {
      if (auto again = halvora::sqlite::DirectoryHold::take(config.state_dir)) hold = std::move(*again);
    }
    return refused(std::move(opened.error()));
  }
  halvora::Stores stores = std::move(opened->stores);
  std::shared_ptr<halvora::NotifyStore> notify_store = std::move(opened->notify_store);

  auto clock = std::make_shared<halvora::SystemClock>();
  auto due = overdue(*stores.action, clock->now());
  if (!due) return std::unexpected(StartError::reconciliation(due.error().message()));

  std::shared_ptr<halvora::TessarySupervisor> agent_port = std::move(agent->port);
  auto supervisor = halvora::Supervisor::create(core_config(config), printer, stores,
                                                vision_port,
                                                std::make_shared<GivingBackTurns>(agent_port), clock);
  // What the timeline last said of the printer's reads before any read, so that an
  // answer after a restart is told as well.
  if (auto recalled = supervisor->recall_printer_unread(); !recalled) {
    warnings.push_back(fmt::format(
        "whether the printer was recorded as unread could not be read ({}); if it was, no "
        "message says when it answers again; see README, \"6. Start the service\"",
        codec::quoted_words(recalled.error().message(), 45)));
  }
  if (printer_waited_for) supervisor->printer_said_unreadable();
  // The turns' agents reach the server where it is bound, port 0 resolved.
  auto turns = std::make_shared<TurnCredentials>(socket_address((*http)->local_endpoint()));
  (void)supervisor->install_turn_authority(turns);

  // With no room, closing them and the reconciliation wait until there is.
  if (!full) close_interrupted(*agent_port, *supervisor, warnings);

  const ReconcileStores reconciled{stores.print, stores.session, stores.event, stores.action};
  std::unique_ptr<PrinterWait> printer_wait;
  auto reconciliation = printer_waited_for || full
                            ? halvora::CoreResult<Reconciliation>(Reconciliation{})
                            : reconcile(std::move(*due), *supervisor, reconciled);
  if (!reconciliation) {
    return std::unexpected(StartError::reconciliation(reconciliation.error().message()));
  }
  std::unique_ptr<PrinterWait> room_wait;
  if (full) {
    std::optional<LeftForLater> left;
    if (!printer_waited_for) {
      auto later = left_for_later(std::move(*due), *stores.print);
      if (!later) return std::unexpected(StartError::reconciliation(later.error().message()));
      left = std::move(*later);
    }
    warnings.push_back(full_state_sentence(config.state_dir, wait_options.interval));
    room_wait = PrinterWait::start(
        [state_dir = config.state_dir] { return no_room(state_dir); },
        [left = std::move(left), agent_port, supervisor, reconciled,
         state_dir = config.state_dir]() mutable {
          std::vector<std::string> problems;
          close_interrupted(*agent_port, *supervisor, problems);
          for (const std::string& problem : problems) halvora::log::warning("{}", problem);
          if (left) {
            reconcile_when_answered(std::move(*left), *supervisor, reconciled, kRoomAgain);
          }
          halvora::log::notice(
              "there is room again on the file system of the state directory {}: supervision "
              "turns run and events are recorded again. Restart the service at a quiet moment, "
              "for the database to be read through more than one connection again",
              config::shown(state_dir));
        },
        // The start's sentence said it; nothing is said again while it waits.
        PrinterWait::Options{
            .interval = wait_options.interval, .tell_every = std::nullopt, .moment = kRoomAgain},
        threads);
  }
  if (printer_waited_for) {
    auto left = left_for_later(std::move(*due), *stores.print);
    if (!left) return std::unexpected(StartError::reconciliation(left.error().message()));
    printer_wait = PrinterWait::start(
        [printer] { return still_unusable(*printer); },
        [left = std::move(*left), supervisor, reconciled]() mutable {
          supervisor->printer_answers();
          reconcile_when_answered(std::move(left), *supervisor, reconciled,
                                  "the printer answered at last");
        },
        wait_options, threads);
  }

  std::shared_ptr<Room> room = Room::start(
      config.state_dir,
      Room::Options{.interval = wait_options.interval, .look = {}, .full_at_start = full}, threads);
  const KnownFull known_full = [room] { return room->full(); };
  auto turn_tasks = std::make_shared<TurnTasks>(threads);
  auto intake = Intake::start(supervisor, stores.event, vision_port, turn_tasks, {}, threads);
  auto loop = ObservationLoop::start(supervisor, config.observation_interval, turn_tasks, threads);
  auto watch = PrinterWatch::start(
      supervisor, PrinterWatch::interval_for(config.printer_unread_after), threads);
  auto admitted = std::make_shared<const OperatorCredential>(std::move(credential->credential));
  auto webhook = webhook_service(intake, stores.event, config.shared_secret, config.answer_bound,
                                 {}, known_full);
  // Pictures' signed addresses are below `public_url`; without it there are none.
  std::string link_key;
  if (config.public_url) {
    auto key = picture_link_key(config.state_dir);
    if (!key) return std::unexpected(std::move(key.error()));
    link_key = std::move(*key);
  }
  std::shared_ptr<halvora::notify::Notifier> notifier;
  if (notify_store) {
    notifier = halvora::notify::Notifier::start(
        halvora::notify::NotifierOptions{.targets = config.notify,
                                         .public_url = config.public_url,
                                         .link_key = link_key,
                                         .state_dir = config.state_dir},
        std::move(notify_store), stores);
  }
  auto camera = std::make_shared<LiveCamera>(vision_port, config.camera_snapshot_url);
  auto served = with_page(
      make_api({supervisor, stores, turns, admitted, notifier, std::move(camera), known_full}));
  if (!link_key.empty()) served = with_shared_pictures(std::move(served), link_key, stores.image);
  (*http)->start(merged(std::move(served), webhook));
  auto running = std::make_unique<Running>(std::move(config), std::move(warnings),
                                           std::move(*reconciliation), std::move(supervisor),
                                           std::move(stores), std::move(admitted),
                                           std::move(turns), std::move(*http));
  running->keep(std::move(webhook), std::move(intake), std::move(loop), std::move(turn_tasks),
                std::move(agent_port));
  if (printer_wait) running->wait_for_printer(std::move(printer_wait));
  running->watch_printer(std::move(watch));
  if (room_wait) running->wait_for_room(std::move(room_wait));
  if (notifier) running->tell_through(std::move(notifier));
  std::shared_ptr<halvora::notify::AtOnce> at_once;
  if (!running->config().notify.empty()) {
    at_once = std::make_shared<halvora::notify::AtOnce>(running->config().notify);
  }
  running->watch_room(room, at_once);
  running->listen_to_room([intake = running->intake()](bool no_room) {
    if (!no_room) intake->room_again();
  });
  if (at_once) {
    const std::string state_dir = config::shown(running->config().state_dir);
    running->listen_to_room([at_once, state_dir](bool no_room) {
      if (no_room) {
        at_once->tell(halvora::NoticeKind::kNoRoom, "halvora: no room on the server's disk",
                      fmt::format("The file system of the state directory {} is full: no print is "
                                  "supervised, and failure alerts are refused, until there is "
                                  "room. Free space there (README, \"A full disk\").",
                                  state_dir));
      } else {
        at_once->tell(halvora::NoticeKind::kNoRoom, "halvora: room again on the server's disk",
                      fmt::format("There is room again on the file system of the state directory "
                                  "{}: supervision resumes, and the alerts kept meanwhile are "
                                  "recorded.",
                                  state_dir));
      }
    });
  }
  opened->keep(*running);
  return running;
} catch (const std::filesystem::filesystem_error&) {
  throw;
} catch (const std::system_error& e) {
  return std::unexpected(StartError::thread(e));
}

}  // namespace

}  // namespace halvora_server
