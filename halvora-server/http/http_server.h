// The HTTP transport: Beast over Asio. A few I/O threads read heads and
// bodies and never block; every `handle` runs on a bounded pool of its own,
// so a request that waits (a look waits up to 90 s) holds a pool thread,
// never an I/O thread, and the requests that wait long run on threads of
// their own beside those the others need. The pool thread writes what of its
// answer the socket takes at once; the rest goes out from the I/O thread.
//
// Framing is strict, for the sake of a proxy in front that may read a
// request otherwise: a body is declared by one `Content-Length` or by
// `Transfer-Encoding: chunked` alone, no header line is folded, and
// anything else is refused and the connection closed (see http_head.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "halvora-server/http/blocking_pool.h"
#include "halvora-server/http/http_service.h"

namespace halvora_server {

struct HttpServerOptions {
  // Each serves the connections dealt to it in turn, from accept to close.
  std::size_t io_threads = 2;
  // The threads that handle requests; those that wait long (looks) take
  // further threads of the same pool, up to `max_waiting` more.
  std::size_t pool_threads = 64;
  // Of them, those started at once and kept while the server is idle; the
  // others are started as requests need them and end when idle this long.
  std::size_t pool_threads_kept = 2;
  std::chrono::milliseconds pool_retire_after{5000};
  // Refused requests whose bodies are drained at once; beyond it the answer
  // goes out and the connection is closed.
  std::size_t max_drains = 16;
  // How long a refused request's body is drained at most before its answer
  // goes out anyway and the connection is closed.
  std::chrono::milliseconds drain_bound{2000};
  // How long a connection may sit reading one head or body, or writing one answer.
  std::chrono::seconds io_timeout{60};
  // How long a connection may sit without sending the first byte of a request.
  std::chrono::seconds idle_timeout{10};
  // How long a request's head may take to arrive whole from its first byte;
  // then the connection is closed.
  std::chrono::seconds head_timeout{10};
  // Connections served at once, lowered further to stay below the limit on
  // open descriptors. Beyond it, a stranger is closed to make room: of the
  // connections still reading a head or draining a refusal to a sender that
  // did not authenticate, the one that has sent least of its request; else
  // a request of a share holder whose body is still coming (see
  // `BodyPlan::share`); else a request waiting for its turn (see
  // `Handled::later`), answered 503; a newcomer of the last second only when
  // none of these is there, and only for the room needed. When every one is
  // in a request, the newcomer is answered 503 and closed.
  std::size_t max_connections = 1024;
  // A stranger younger than this is passed over while an older one can go:
  // it has had no time yet to send its request. Of such newcomers, for the
  // same reason, the oldest goes first, whatever each has sent.
  std::chrono::milliseconds newcomer_grace{1000};
  // Requests the service marks as waiting long (looks) at once; beyond it,
  // the service's crowded answer goes out.
  std::size_t max_waiting = 256;
  // The pause before accepting again when the system has no descriptor to give.
  std::chrono::milliseconds accept_pause{100};
};

// Lifts this process's soft limit on open descriptors to its hard limit (a
// service manager's default soft limit of 1024 is a few hundred clients);
// gives the limit now in force.
std::size_t raise_descriptor_limit();

class HttpServer {
 public:
  // Binds and listens; nothing is accepted until `start`.
  static std::expected<std::unique_ptr<HttpServer>, std::error_code> bind(
      const boost::asio::ip::tcp::endpoint& endpoint, HttpServerOptions options = {});

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The address as the system bound it (the port it chose for port 0).
  boost::asio::ip::tcp::endpoint local_endpoint() const { return bound_; }

  // Serves `service` until `stop`; once only.
  void start(std::shared_ptr<HttpService> service);
  // Runs on a pool thread each time a burst is over and its extra threads
  // have ended: the moment to give back what the burst left behind.
  void when_quiet(std::function<void()> quiet);

  // Graceful: no new connection is accepted, idle connections are closed,
  // a body still coming is cut off and answered 503 ("the server is
  // stopping") while one already arrived is served, and every request
  // already handled is answered before it returns. Safe to call more than once; only the first call stops.
  void stop();
  // The same, waiting for the answers only until `answered_by`: gives how
  // many requests were still in flight then, left to end with the process.
  std::size_t stop(std::chrono::steady_clock::time_point answered_by);

  // What each connection still a stranger has sent of its request so far,
  // in no order: the standing by which one is chosen to make room.
  std::vector<std::uint64_t> strangers_sent() const;
  // Likewise, each request of a share holder whose body is still coming:
  // its holder, and what it has sent, head included.
  std::vector<std::pair<std::string, std::uint64_t>> held_sent() const;
  // How many requests wait for their turn.
  std::size_t turns_awaited() const;

  // Only for the transport's sessions.
  struct Shared;

 private:
  HttpServer(std::shared_ptr<Shared> shared, boost::asio::ip::tcp::endpoint bound);

  std::shared_ptr<Shared> shared_;
  boost::asio::ip::tcp::endpoint bound_;
  std::vector<std::thread> io_threads_;
  std::once_flag stopped_;
};

}  // namespace halvora_server
