/*
 * Builds the running server from its configuration and takes it down again. Server::start loads
 * the configuration, libcrypto and the store, then start_with probes the printer, binds the
 * listener, reconciles what an earlier run left and starts the background work, with HTTP last.
 * Expected failures come back as a StartError, and success as a Running that owns the parts. Its
 * stop() ends them in an order that cuts off new work before waiting for turns in flight, and
 * serve_until_signalled() calls it once SIGTERM or SIGINT arrives.
 */
#include "halvora-server/server.h"

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "halvora-core/clock.h"
#include "halvora-obico/vision.h"
#include "halvora-octoprint/client.h"
#include "halvora-server/api.h"
#include "halvora-server/credential_files.h"
#include "halvora-server/routes.h"
#include "halvora-server/turns.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-types/crypto.h"
#include "halvora-types/log.h"

namespace halvora_server {
namespace {

using halvora::PrinterError;

// The one printer read of start-up: a printer nobody can reach, or one that
// refuses the key, is a configuration to correct; anything else is not.
StartResult<void> probe(halvora::PrinterPort& printer) {
  auto snapshot = printer.snapshot();
  if (snapshot) return {};
  if (const auto* e = std::get_if<PrinterError::Unreachable>(&snapshot.error().cause)) {
    return std::unexpected(StartError::configuration(config::ConfigError::field(
        ConfigField::kOctoprintUrl, fmt::format("nothing answers there: {}", e->detail))));
  }
  if (const auto* e = std::get_if<PrinterError::CredentialsRefused>(&snapshot.error().cause)) {
    return std::unexpected(StartError::configuration(config::ConfigError::field(
        ConfigField::kOctoprintApiKey,
        fmt::format("the OctoPrint instance refused it: {}", e->answer))));
  }
  return {};
}

std::optional<std::string> exposed_listen(const boost::asio::ip::tcp::endpoint& listen) {
  if (listen.address().is_loopback()) return std::nullopt;
  return fmt::format(
      "{} is not a loopback address, so the operator's and the turns' credentials and the "
      "webhook secret reach this server in clear; serve it behind a TLS proxy that listens for "
      "the network, and let this server listen on a loopback address",
      address_text(listen));
}

halvora::SocketAddress socket_address(const boost::asio::ip::tcp::endpoint& endpoint) {
  // The family has to be tested first, because to_v4() throws on an IPv6 address.
  if (endpoint.address().is_v6()) {
    return halvora::SocketAddress::v6(endpoint.address().to_v6().to_bytes(), endpoint.port());
  }
  return halvora::SocketAddress::v4(endpoint.address().to_v4().to_bytes(), endpoint.port());
}

halvora::CoreConfig core_config(const ServerConfig& config) {
  // The context command still holds the literal placeholder {print_id}, as in "halvora context
  // --print-id {print_id}".
  halvora::CoreConfig core(context_command(), config.safety.allowed, config.safety.actions,
                           config.safety.agent_min_interval_s);
  if (config.camera_snapshot_url) core.camera_snapshot_url = config.camera_snapshot_url->text();
  core.expiry_interval = std::chrono::milliseconds(250);
  core.detector_pause_wait = std::chrono::seconds(20);
  core.observation_interval = config.observation_interval;
  core.spools = config.spools;
  core.recent_events = 20;
  return core;
}

}  // namespace

std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::optional<std::string> readable_by_others(const std::filesystem::path& config_path) {
  struct stat info {};
  // Any permission bit for the group or others counts: 0640 & 0077 leaves 0040 and warns, 0600
  // leaves 0 and does not. A file that cannot be examined gives no warning.
  if (::stat(config_path.c_str(), &info) != 0 || (info.st_mode & 0077) == 0) return std::nullopt;
  return fmt::format(
      "the configuration file {} can be read by users other than its owner, and it holds the "
      "OctoPrint key, the webhook secret and the Obico token; make it readable by this service's "
      "user alone (`chmod 600 {}`)",
      config::shown(config_path), config::shown(config_path));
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

// After serve_until_signalled() this is a second stop, so stop() and the parts it calls must bear
// being stopped twice.
Running::~Running() { stop(); }

// Takes the parts that were started apart from the constructor; until it is called they are null,
// which stop() allows for.
void Running::keep(std::shared_ptr<Intake> intake, std::unique_ptr<ObservationLoop> loop,
                   std::shared_ptr<TurnTasks> turn_tasks) {
  intake_ = std::move(intake);
  loop_ = std::move(loop);
  turn_tasks_ = std::move(turn_tasks);
}

void Running::stop() {
  // The order matters: first no new requests, then the observation loop and the intake, which both
  // hand work to turn_tasks_, and only then the wait for the turns already running.
  http_->stop();
  if (loop_) loop_->stop();
  if (intake_) intake_->stop();
  // A turn in flight runs to its end, which the agent's time limit bounds;
  // the margin covers what the turn records after its agent is stopped.
  if (turn_tasks_ && !turn_tasks_->close_and_wait(kTurnLimit + std::chrono::seconds(30))) {
    halvora::log::warning(
        "a supervision turn was still running when the server stopped; its agent was left to end "
        "on its own");
  }
}

struct Running::Signals {
  // Declared before the set, which is built on it and must be destroyed first.
  boost::asio::io_context io;
  boost::asio::signal_set set{io};
};

std::expected<void, StartError> Running::watch_stop_signals() {
  // A repeated call keeps the signals already watched.
  if (signals_) return {};
  // Held locally until both signals are added, so a failure leaves signals_ null and drops a
  // half-made registration.
  auto signals = std::make_shared<Signals>();
  boost::system::error_code error;
  // From here the signal no longer ends the process. One that arrives before
  // serve_until_signalled() waits is queued by asio and taken then.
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

std::expected<void, StartError> Running::serve_until_signalled() {
  if (auto watched = watch_stop_signals(); !watched) return watched;
  // The handler has nothing to do: its completion is what lets run_one() return, and until then
  // this thread blocks there.
  signals_->set.async_wait([](const boost::system::error_code&, int) {});
  signals_->io.run_one();
  // The signals stay watched until the stop is over, so another one is
  // taken here instead of ending the process.
  stop();
  return {};
}

StartResult<std::unique_ptr<Running>> Server::start(const std::filesystem::path& config_path) try {
  auto config = ServerConfig::load(config_path);
  if (!config) return std::unexpected(StartError::configuration(config.error()));
  std::vector<std::string> warnings;
  if (auto warning = readable_by_others(config_path)) warnings.push_back(std::move(*warning));
  // The store's image digests and every identifier need libcrypto; without
  // it the server stops here instead of at its first request.
  if (auto loaded = halvora::crypto::load(); !loaded) {
    return std::unexpected(StartError::store(loaded.error()));
  }
  auto store = halvora::SqliteStore::open(config->state_dir);
  if (!store) return std::unexpected(StartError::store(store.error().message()));
  // A connection for each request thread, opened before the first burst of
  // requests would open them all at once.
  if (auto opened = (*store)->open_connections(HttpServerOptions{}.pool_threads); !opened) {
    return std::unexpected(StartError::store(opened.error().message()));
  }
  // Made before the configuration is moved away in the call below.
  auto printer = std::make_shared<halvora::octoprint::OctoPrintPrinter>(config->octoprint);
  return start_with(std::move(*config), std::move(printer), halvora::Stores::of(*store),
                    std::move(warnings));
} catch (const std::filesystem::filesystem_error&) {
  // filesystem_error derives from system_error, so without this clause, placed first, it would be
  // reported as a thread that could not start.
  throw;
} catch (const std::system_error& e) {
  return std::unexpected(StartError::thread(e));
}

StartResult<std::unique_ptr<Running>> Server::start_with(
    ServerConfig config, std::shared_ptr<halvora::PrinterPort> printer, halvora::Stores stores,
    std::vector<std::string> warnings, ThreadMaker threads) try {
  // Asked first, so a wrong address or key is reported before the port is bound or reconciliation
  // records anything.
  if (auto probed = probe(*printer); !probed) return std::unexpected(std::move(probed.error()));

  auto vision = halvora::obico::ObicoVision::make(
      halvora::obico::ObicoLimits{.max_bytes = 8 * 1024 * 1024,
                                  .timeout = std::chrono::seconds(10)});
  if (!vision) return std::unexpected(StartError::state_directory(vision.error().message()));
  auto vision_port = std::make_shared<halvora::obico::ObicoVision>(
      vision->with_api(config.obico).with_camera(config.camera_snapshot_url));

  auto agent = agent_for(config);
  if (!agent) return std::unexpected(std::move(agent.error()));

  auto credential = operator_credential(config);
  if (!credential) return std::unexpected(std::move(credential.error()));
  for (auto& warning : credential->warnings) warnings.push_back(std::move(warning));

  // Only binds: a port already in use fails here, before reconciliation, while requests are served
  // only after start() further down.
  auto http = HttpServer::bind(config.listen);
  if (!http) {
    return std::unexpected(StartError::listen(address_text(config.listen), http.error().message()));
  }
  if (auto warning = exposed_listen(config.listen)) warnings.push_back(std::move(*warning));

  auto clock = std::make_shared<halvora::SystemClock>();
  // Read before this run's supervisor exists, so the list shows the actions as the store held them
  // at start; reconcile() receives it below.
  auto due = overdue(*stores.action, clock->now());
  if (!due) return std::unexpected(StartError::reconciliation(due.error().message()));

  auto supervisor = halvora::Supervisor::create(core_config(config), printer, stores,
                                                vision_port, std::move(*agent), clock);
  // The turns' agents reach the server where it is bound, port 0 resolved.
  auto turns = std::make_shared<TurnCredentials>(socket_address((*http)->local_endpoint()));
  (void)supervisor->install_turn_authority(turns);

  // Runs before the intake, the loop and the HTTP service start, so no new event or request is
  // handled while old prints are being settled.
  auto reconciliation =
      reconcile(std::move(*due), *supervisor, {stores.print, stores.session, stores.event});
  if (!reconciliation) {
    return std::unexpected(StartError::reconciliation(reconciliation.error().message()));
  }

  // Shared by the intake and the loop, so that stop() has one place to wait for the turns of both.
  auto turn_tasks = std::make_shared<TurnTasks>(threads);
  auto intake = Intake::start(supervisor, stores.event, vision_port, turn_tasks, threads);
  auto loop = ObservationLoop::start(supervisor, config.observation_interval, turn_tasks, threads);
  auto admitted = std::make_shared<const OperatorCredential>(std::move(credential->credential));
  (*http)->start(merged(make_api({supervisor, stores, turns, admitted}),
                        webhook_service(intake, stores.event, config.shared_secret,
                                        config.answer_bound)));
  // The moves come last, once the listen address, the secret and the answer bound have been used;
  // the services above were given their own shared pointers.
  auto running = std::make_unique<Running>(std::move(config), std::move(warnings),
                                           std::move(*reconciliation), std::move(supervisor),
                                           std::move(stores), std::move(admitted),
                                           std::move(turns), std::move(*http));
  // From here the returned object's stop() covers the intake, the loop and the turns as well as
  // HTTP.
  running->keep(std::move(intake), std::move(loop), std::move(turn_tasks));
  return running;
} catch (const std::filesystem::filesystem_error&) {
  throw;
} catch (const std::system_error& e) {
  // Standard threads report a failed start as system_error, which becomes a start error here
  // instead of leaving as an exception.
  return std::unexpected(StartError::thread(e));
}

}  // namespace halvora_server
