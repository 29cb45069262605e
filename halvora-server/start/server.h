// The server's spine: start-up builds every part from the configuration file
// in a fixed order and gives a `Running` server or the first reason it could
// not start; a running server stops gracefully on SIGTERM or SIGINT.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "halvora-core/store.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/port.h"
#include "halvora-server/start/agent.h"
#include "halvora-server/start/config.h"
#include "halvora-server/credentials/credential.h"
#include "halvora-server/http/http_server.h"
#include "halvora-server/loops/ingress.h"
#include "halvora-notify/at_once.h"
#include "halvora-notify/notifier.h"
#include "halvora-server/loops/observation.h"
#include "halvora-server/loops/printer_wait.h"
#include "halvora-server/loops/printer_watch.h"
#include "halvora-server/loops/reconcile.h"
#include "halvora-server/loops/room.h"
#include "halvora-server/start/start_error.h"
#include "halvora-tessary/supervisor.h"

namespace halvora_server {

class TurnCredentials;

// How long a stop may take, from the signal to the exit.
inline constexpr std::chrono::seconds kStopBound{30};
// Of it, how long the requests in flight have to be answered.
inline constexpr std::chrono::seconds kRequestsBound{10};
// The exit status of a stop cut short at its bound.
inline constexpr int kStopOverran = 8;

class Running {
 public:
  Running(ServerConfig config, std::vector<std::string> warnings, Reconciliation reconciliation,
          std::shared_ptr<halvora::Supervisor> supervisor, halvora::Stores stores,
          std::shared_ptr<const OperatorCredential> operator_credential,
          std::shared_ptr<TurnCredentials> turns, std::unique_ptr<HttpServer> http);
  // Stops, unless that was done.
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  const ServerConfig& config() const { return config_; }
  // In the order raised.
  const std::vector<std::string>& warnings() const { return warnings_; }
  const Reconciliation& reconciliation() const { return reconciliation_; }
  boost::asio::ip::tcp::endpoint bound_address() const { return http_->local_endpoint(); }
  const std::shared_ptr<halvora::Supervisor>& supervisor() const { return supervisor_; }
  const halvora::Stores& stores() const { return stores_; }
  // Whom the API admits: the operator as settled at start, and the live turns.
  const std::shared_ptr<const OperatorCredential>& operator_credential() const {
    return operator_credential_;
  }
  const std::shared_ptr<TurnCredentials>& turns() const { return turns_; }

  // Takes SIGTERM and SIGINT from now on, so a stop asked for right after
  // the serving line is announced is not lost to the default action.
  std::expected<void, StartError> watch_stop_signals();
  // Waits for SIGTERM or SIGINT (watching them first if need be), then
  // stops within `kStopBound`. A second signal during the stop ends the
  // process at once, with status 128 and the signal's number, and so does the
  // bound passing, with status `kStopOverran`; either first writes on
  // standard error what was left unfinished. The agents still running end
  // with the process. `stopping` is told once the signal has come, before
  // the stop begins.
  std::expected<void, StartError> serve_until_signalled(std::function<void()> stopping = {});
  // The stop, once however often it is asked for: no supervision turn starts
  // (what alerts are queued for one are recorded as not supervised), and
  // the waits of requests end (answered 503); no connection is taken, a
  // body still coming is cut off (503), and the requests in flight are
  // answered, those that take more than `kRequestsBound` left behind; the turns
  // under way are ended (their agents' process groups terminated, their
  // credentials revoked, their claims released, each recorded as failed
  // because the server stopped); the posts still queued are read; the
  // write-ahead log is folded back.
  void stop();
  // What the stop had not done yet, as the words naming it; empty once done.
  std::string unfinished() const;
  // How long the stop took, once it is done.
  std::chrono::milliseconds stop_took() const { return took_; }

  // Kept from start to stop: the webhook and its intake worker, the
  // observation loop, the turns they start and the agent that runs them.
  void keep(std::shared_ptr<WebhookService> webhook, std::shared_ptr<Intake> intake,
            std::unique_ptr<ObservationLoop> loop,
            std::shared_ptr<TurnTasks> turn_tasks,
            std::shared_ptr<halvora::TessarySupervisor> agent);
  // A printer that did not answer at start, waited for until the stop.
  void wait_for_printer(std::unique_ptr<PrinterWait> wait);
  // The printer read every interval, until the stop.
  void watch_printer(std::unique_ptr<PrinterWatch> watch) { printer_watch_ = std::move(watch); }
  // A state directory with no room at start, waited for until the stop.
  void wait_for_room(std::unique_ptr<PrinterWait> wait) { room_wait_ = std::move(wait); }
  // Who is told of what, until the stop.
  void tell_through(std::shared_ptr<halvora::notify::Notifier> notifier) { notifier_ = std::move(notifier); }
  // The state directory's room, watched until the stop, and what is told
  // of it at once.
  void watch_room(std::shared_ptr<Room> room, std::shared_ptr<halvora::notify::AtOnce> at_once) {
    room_ = std::move(room);
    at_once_ = std::move(at_once);
  }
  // Told of each change of the state directory's room (true: none), and at
  // once when there is none now.
  void listen_to_room(Room::Listener listener);
  // What the stop does last: fold the store's write-ahead log back into the
  // database, or say why not.
  void fold_log_on_stop(std::function<std::expected<void, std::string>()> fold);
  // What runs each time a burst of requests is over (see `HttpServer`).
  void when_quiet(std::function<void()> quiet) { http_->when_quiet(std::move(quiet)); }
  // The posts the webhook took; their count of handled posts.
  const std::shared_ptr<Intake>& intake() const { return intake_; }

 private:
  ServerConfig config_;
  std::vector<std::string> warnings_;
  Reconciliation reconciliation_;
  std::shared_ptr<halvora::Supervisor> supervisor_;
  halvora::Stores stores_;
  std::shared_ptr<const OperatorCredential> operator_credential_;
  std::shared_ptr<TurnCredentials> turns_;
  std::unique_ptr<HttpServer> http_;
  struct Signals;
  std::shared_ptr<Signals> signals_;
  std::shared_ptr<WebhookService> webhook_;
  std::shared_ptr<Intake> intake_;
  std::unique_ptr<ObservationLoop> loop_;
  std::shared_ptr<TurnTasks> turn_tasks_;
  std::shared_ptr<halvora::TessarySupervisor> agent_;
  std::function<std::expected<void, std::string>()> fold_log_;
  std::unique_ptr<PrinterWait> printer_wait_;
  std::unique_ptr<PrinterWatch> printer_watch_;
  std::unique_ptr<PrinterWait> room_wait_;
  std::shared_ptr<halvora::notify::Notifier> notifier_;
  std::shared_ptr<Room> room_;
  std::shared_ptr<halvora::notify::AtOnce> at_once_;
  std::once_flag stopped_;
  std::chrono::milliseconds took_{0};
  // The step of the stop under way: none begun below zero, all done past the last.
  std::atomic<int> stage_{-1};
};

struct Server {
  // Loads the configuration and opens the printer port, then the rest as
  // `start_with` does, opening the store once every check has passed: a
  // refused start leaves the state directory as it found it.
  static StartResult<std::unique_ptr<Running>> start(const std::filesystem::path& config_path);
  // The rest of start-up, from the checks (the picture-link key, the printer
  // probe, the listening address, the agent, the operator's credential) to serving. `warnings`
  // holds those raised before it; the intake's, the observation loop's and
  // the turns' threads come from `threads`. A thread that cannot be started
  // is a start error. A printer that does not answer is read again as
  // `wait_options` say.
  static StartResult<std::unique_ptr<Running>> start_with(
      ServerConfig config, std::shared_ptr<halvora::PrinterPort> printer, halvora::Stores stores,
      std::vector<std::string> warnings = {}, ThreadMaker threads = make_thread,
      PrinterWait::Options wait_options = {},
      std::shared_ptr<halvora::NotifyStore> notify_store = nullptr);
};

// "127.0.0.1:8420", "[::1]:8420".
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

// The warning for a listening address beyond the host, if it is one.
std::optional<std::string> exposed_listen(const boost::asio::ip::tcp::endpoint& listen);

// The warning of a start whose printer could not be read: `why`, the
// printer's or the system's words, cut to fit.
std::string printer_unread_at_start(std::string_view why, std::chrono::milliseconds interval);

// The warning of a start on a state directory whose file system is full.
std::string full_state_sentence(const std::filesystem::path& state_dir,
                                std::chrono::milliseconds interval);

// The warning for a configuration file others than its owner can read, if it is one.
std::optional<std::string> readable_by_others(const std::filesystem::path& config_path);

// Why the state directory is not used, when users other than its owner may
// read, write or enter it; nothing when it is private or cannot be looked at
// (the store then says why).
std::optional<std::string> state_directory_open_to_others(const std::filesystem::path& state_dir);

}  // namespace halvora_server
