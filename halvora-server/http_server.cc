#include "halvora-server/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "halvora-types/log.h"

namespace halvora_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

HttpResponse plain(http::status status, unsigned version, std::string body) {
  HttpResponse response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

bool expects_continue(const HttpHead& head) {
  const auto expect = head[http::field::expect];
  return beast::iequals(expect, "100-continue");
}

// Tells a handled answer's service its outcome exactly once: the write's,
// or not written when the answer is dropped before it was written.
class Outcome {
 public:
  explicit Outcome(std::move_only_function<void(bool)> report) : report_(std::move(report)) {}
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() { report(false); }

  void report(bool written) {
    if (auto report = std::exchange(report_, nullptr)) report(written);
  }

 private:
  std::move_only_function<void(bool)> report_;
};

}  // namespace

class Session;

// Each I/O thread runs a context of its own and serves the connections
// given to it: no I/O thread hands a connection's work to another, or waits
// for another's lock, between a request and its answer.
std::vector<std::unique_ptr<asio::io_context>> contexts_for(std::size_t io_threads) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < std::max<std::size_t>(io_threads, 1); ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  return contexts;
}

struct HttpServer::Shared {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  explicit Shared(HttpServerOptions options)
      : contexts(contexts_for(options.io_threads)),
        acceptor(*contexts.front()),
        options(options),
        pool(options.pool_threads) {
    for (const auto& context : contexts) guards.push_back(asio::make_work_guard(*context));
  }

  // The context of the next connection, in turn.
  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  tcp::acceptor acceptor;  // on the first context
  std::shared_ptr<HttpService> service;
  HttpServerOptions options;
  BlockingPool pool;
  std::vector<Guard> guards;
  std::size_t next = 0;  // only the acceptor's handler turns it
  std::atomic<std::size_t> drains{0};

  std::mutex mutex;
  std::condition_variable all_gone;
  // Written under `mutex`; read without it on every request.
  std::atomic<bool> stopping = false;
  std::set<std::shared_ptr<Session>> sessions;  // owned here until each ends
};

// One connection; every step runs on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Shared> shared)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        drain_timer_(stream_.get_executor()) {}

  void run() {
    // An answer written from a pool thread must not wait for room in the
    // socket: what does not fit at once is left to the strand.
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // On stop: a connection waiting for its next head is closed now; one in a
  // request closes once it has answered.
  void close_if_idle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

 private:
  void read_head() {
    if (stopping()) return close();
    idle_ = true;
    head_.emplace();
    // The limit is the plan's, and the plan comes after the head.
    head_->body_limit(boost::none);
    stream_.expires_after(shared_->options.io_timeout);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->on_head(error);
                            });
  }

  void on_head(beast::error_code error) {
    idle_ = false;
    if (error) {
      // A head that is no HTTP gets a plain refusal; a connection that went
      // away or timed out is just closed.
      if (error.category() == beast::error_code(http::error::end_of_stream).category() &&
          error != http::error::end_of_stream && error != http::error::partial_message) {
        return write(plain(http::status::bad_request, 11, "the request is not HTTP/1.1 it can read"),
                     false);
      }
      return close();
    }
    const HttpHead& head = head_->get();
    BodyPlan plan;
    try {
      plan = shared_->service->plan(head);
    } catch (const std::exception& e) {
      halvora::log::error("an HTTP request could not be planned: {}", e.what());
      return write(plain(http::status::internal_server_error, head.version(), "internal error"),
                   false);
    }
    switch (plan.kind) {
      case BodyPlan::Kind::answer_and_close:
        return write(std::move(*plan.answer), false);
      case BodyPlan::Kind::answer_after_drain:
        if (shared_->drains.fetch_add(1) >= shared_->options.max_drains) {
          shared_->drains.fetch_sub(1);
          return write(std::move(*plan.answer), false);
        }
        draining_ = true;
        give_up_draining_after(shared_->options.drain_bound);
        break;
      case BodyPlan::Kind::read:
        break;
    }
    plan_ = std::move(plan);
    body_.emplace(std::move(*head_));
    body_->body_limit(plan_.limit);
    if (const auto declared = body_->content_length(); declared && *declared > plan_.limit) {
      return on_body(http::error::body_limit);
    }
    if (expects_continue(body_->get())) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                         body_->get().version());
      return http::async_write(stream_, *interim,
                               [self = shared_from_this(), interim](beast::error_code e, std::size_t) {
                                 if (e) return self->on_body(e);
                                 self->read_body();
                               });
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(shared_->options.io_timeout);
    http::async_read(stream_, buffer_, *body_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->on_body(error);
                     });
  }

  // A body that does not come in time ends the drain: the pending read is
  // cancelled, and the refusal goes out all the same.
  void give_up_draining_after(std::chrono::milliseconds bound) {
    const std::uint64_t drain = ++drains_begun_;
    drain_timer_.expires_after(bound);
    drain_timer_.async_wait([self = shared_from_this(), drain](beast::error_code error) {
      if (!error && self->draining_ && self->drains_begun_ == drain) self->stream_.cancel();
    });
  }

  void end_drain() {
    if (!draining_) return;
    draining_ = false;
    drain_timer_.cancel();
    shared_->drains.fetch_sub(1);
  }

  void on_body(beast::error_code error) {
    const bool was_draining = draining_;
    end_drain();
    if (was_draining) {
      // Whatever ended the drain, the refusal is the answer; the connection
      // stays only when the whole body was read.
      const bool keep_alive = !error && body_->get().keep_alive();
      body_.reset();
      return write(std::move(*plan_.answer), keep_alive);
    }
    if (error == http::error::body_limit) {
      return write(shared_->service->too_large(body_->get()), false);
    }
    if (error) return close();
    HttpRequest request = body_->release();
    body_.reset();
    stream_.expires_never();
    const bool keep_alive = request.keep_alive();
    const unsigned version = request.version();
    shared_->pool.post([self = shared_from_this(), request = std::move(request),
                        admitted = std::move(plan_.admitted), keep_alive, version]() mutable {
      std::optional<Handled> handled;
      try {
        handled.emplace(self->shared_->service->handle(std::move(request), std::move(admitted)));
      } catch (const std::exception& e) {
        halvora::log::error("an HTTP request failed while it was handled: {}", e.what());
        handled.emplace(plain(http::status::internal_server_error, version, "internal error"));
      }
      std::shared_ptr<Outcome> outcome;
      if (handled->on_written) {
        outcome = std::make_shared<Outcome>(std::move(handled->on_written));
      }
      self->answer(std::move(handled->response), keep_alive, std::move(outcome));
    });
  }

  // An answer ready to go out, with the serializer that writes it.
  struct Answer {
    explicit Answer(HttpResponse response) : message(std::move(response)) {}
    HttpResponse message;
    http::serializer<false, http::string_body> serializer{message};
  };

  std::shared_ptr<Answer> prepared(HttpResponse response, bool& keep_alive, bool gone) {
    if (stopping() || gone) keep_alive = false;
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return std::make_shared<Answer>(std::move(response));
  }

  // Runs on the pool thread that handled the request. Until the answer is
  // out, no step of the strand touches the socket, so this thread writes
  // what the socket takes at once: the client has its answer without
  // waiting for the connection's I/O thread to wake. What the socket does
  // not take goes to the strand, so that a slow client holds no pool thread.
  void answer(HttpResponse response, bool keep_alive, std::shared_ptr<Outcome> outcome) {
    const bool gone = outcome && client_gone();
    auto held = prepared(std::move(response), keep_alive, gone);
    beast::error_code error;
    while (!error && !held->serializer.is_done()) {
      http::write_some(stream_.socket(), held->serializer, error);
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      return asio::post(stream_.get_executor(), [self = shared_from_this(), held, keep_alive,
                                                 outcome = std::move(outcome), gone]() mutable {
        self->send(std::move(held), keep_alive, std::move(outcome), gone);
      });
    }
    asio::post(stream_.get_executor(), [self = shared_from_this(), error, keep_alive,
                                        outcome = std::move(outcome), gone] {
      self->answered(error, keep_alive, outcome, gone);
    });
  }

  // An answer of the strand's own: a refusal, or one the transport makes.
  void write(HttpResponse response, bool keep_alive) {
    auto held = prepared(std::move(response), keep_alive, false);
    send(std::move(held), keep_alive, nullptr, false);
  }

  // Writes what is left of `held` from the strand.
  void send(std::shared_ptr<Answer> held, bool keep_alive, std::shared_ptr<Outcome> outcome,
            bool gone) {
    stream_.expires_after(shared_->options.io_timeout);
    http::async_write(stream_, held->serializer,
                      [self = shared_from_this(), held, keep_alive, outcome = std::move(outcome),
                       gone](beast::error_code error, std::size_t) {
                        self->answered(error, keep_alive, outcome, gone);
                      });
  }

  // `outcome`, when the service asked for one, is told whether the answer
  // reached a client that was still there.
  void answered(beast::error_code error, bool keep_alive, const std::shared_ptr<Outcome>& outcome,
                bool gone) {
    if (outcome) outcome->report(!error && !gone);
    if (error || !keep_alive) return close();
    read_head();
  }

  bool stopping() const { return shared_->stopping.load(); }

  // Whether the client closed its side or reset the connection while its
  // request was handled; bytes of a next request mean it is still there.
  bool client_gone() {
    char byte = 0;
    const ssize_t got =
        ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got >= 0) return got == 0;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // The last step: the server's set lets go, and the session ends once the
    // handler holding it returns.
    std::lock_guard lock(shared_->mutex);
    shared_->sessions.erase(shared_from_this());
    if (shared_->sessions.empty()) shared_->all_gone.notify_all();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  BodyPlan plan_;
  bool idle_ = false;
  bool draining_ = false;
  std::uint64_t drains_begun_ = 0;
  asio::steady_timer drain_timer_;
  bool closed_ = false;
};

namespace {

void accept(const std::shared_ptr<HttpServer::Shared>& shared) {
  shared->acceptor.async_accept(
      asio::make_strand(shared->next_context()),
      [shared](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !shared->acceptor.is_open()) return;
        if (!error) {
          // An answer goes out whole at once; nothing is held back for more.
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          auto session = std::make_shared<Session>(std::move(socket), shared);
          bool admitted = false;
          {
            std::lock_guard lock(shared->mutex);
            if (!shared->stopping) admitted = shared->sessions.insert(session).second;
          }
          if (admitted) session->run();
        }
        accept(shared);
      });
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Shared> shared, tcp::endpoint bound)
    : shared_(std::move(shared)), bound_(bound) {}

std::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::bind(
    const tcp::endpoint& endpoint, HttpServerOptions options) {
  auto shared = std::make_shared<Shared>(options);
  beast::error_code error;
  auto failed = [&] { return std::unexpected(std::error_code(error.value(), std::system_category())); };
  shared->acceptor.open(endpoint.protocol(), error);
  if (error) return failed();
  shared->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) return failed();
  shared->acceptor.bind(endpoint, error);
  if (error) return failed();
  shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failed();
  const tcp::endpoint bound = shared->acceptor.local_endpoint(error);
  if (error) return failed();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(shared), bound));
}

void HttpServer::start(std::shared_ptr<HttpService> service) {
  shared_->service = std::move(service);
  accept(shared_);
  for (std::size_t i = 0; i < shared_->options.io_threads; ++i) {
    io_threads_.emplace_back([shared = shared_, i] { shared->contexts[i]->run(); });
  }
}

void HttpServer::stop() {
  std::call_once(stopped_, [this] {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
      sessions.assign(shared_->sessions.begin(), shared_->sessions.end());
    }
    asio::post(*shared_->contexts.front(), [shared = shared_] {
      beast::error_code ignored;
      shared->acceptor.close(ignored);
    });
    for (const auto& session : sessions) session->close_if_idle();
    sessions.clear();
    if (!io_threads_.empty()) {
      std::unique_lock lock(shared_->mutex);
      shared_->all_gone.wait(lock, [&] { return shared_->sessions.empty(); });
    }
    // With every session gone and the acceptor closed, the I/O threads run
    // out of work and return; without threads, the queued close runs here.
    for (auto& guard : shared_->guards) guard.reset();
    if (io_threads_.empty()) {
      for (const auto& context : shared_->contexts) context->run();
    }
    for (auto& thread : io_threads_) thread.join();
    shared_->pool.join();
  });
}

HttpServer::~HttpServer() { stop(); }

}  // namespace halvora_server
