// What the server tells systemd, through its notify protocol (libsystemd's
// sd_notify): that it serves, that it stops, and, while systemd watches it
// (`WatchdogSec=`), that it still answers. Nothing is sent where no service
// manager asked for it (NOTIFY_SOCKET unset).
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

namespace halvora::service {

// The server serves: `systemctl start` returns, and `systemctl status`
// shows `status`.
void ready(std::string_view status);
// What `systemctl status` shows from now on, the server serving still.
void status(std::string_view status);
// The stop has begun.
void stopping();
// The server will not start: `systemctl status` shows `status` beside the
// unit's failed state.
void refused(std::string_view status);
// The server answered: systemd's watchdog starts over.
void alive();
// How often systemd must hear `alive` at the least, when it watches this
// process.
std::optional<std::chrono::microseconds> watchdog_interval();

// Whether the server at `endpoint` (a wildcard address is reached on the
// loopback address of its family) answers a request for one of its page's
// files with an HTTP status line within `bound`; why not otherwise.
std::expected<void, std::string> answers(const boost::asio::ip::tcp::endpoint& endpoint,
                                         std::chrono::milliseconds bound);

// A thread that runs a probe every `every` and tells systemd the server is
// alive each time it passed. A probe that fails is written once as a
// warning, and once as a notice when one passes again.
class Watchdog {
 public:
  using Probe = std::function<std::expected<void, std::string>()>;

  // Null, with a warning written, when no thread could be started.
  static std::unique_ptr<Watchdog> start(std::chrono::milliseconds every, Probe probe);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on alive without a probe: the stop answers no request, and
  // ends within a bound of its own.
  void stopping();

  Watchdog(std::chrono::milliseconds every, Probe probe);

 private:
  void run();

  std::chrono::milliseconds every_;
  Probe probe_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace halvora::service
