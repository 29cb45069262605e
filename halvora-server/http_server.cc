#include "halvora-server/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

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

std::string_view trimmed(beast::string_view value) {
  std::string_view text(value.data(), value.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Why a head's framing is refused; none when it is sound. A body is
// declared by one plain `Content-Length`, or by `Transfer-Encoding: chunked`
// alone: a proxy in front may read any other form differently, and what it
// took for a body this server would read as the next request.
std::optional<HttpResponse> framing_refusal(const HttpHead& head) {
  const unsigned version = head.version();
  const auto refused = [&](http::status status, std::string_view why) {
    return plain(status, version, std::string(why));
  };
  std::size_t lengths = 0;
  std::size_t codings = 0;
  std::size_t hosts = 0;
  bool listed_length = false;
  bool only_chunked = true;
  for (const auto& field : head) {
    switch (field.name()) {
      case http::field::content_length:
        ++lengths;
        listed_length = listed_length || trimmed(field.value()).find(',') != std::string_view::npos;
        break;
      case http::field::transfer_encoding:
        ++codings;
        only_chunked = only_chunked && beast::iequals(trimmed(field.value()), "chunked");
        break;
      case http::field::host:
        ++hosts;
        break;
      default:
        break;
    }
  }
  if (lengths > 1 || listed_length) {
    return refused(http::status::bad_request, "a request declares its body's length once, as one number");
  }
  if (codings > 0 && lengths > 0) {
    return refused(http::status::bad_request,
                   "a request declares its body either by `Content-Length` or by "
                   "`Transfer-Encoding`, never both");
  }
  if (codings > 1 || !only_chunked) {
    return refused(http::status::not_implemented,
                   "this server reads no transfer coding but `chunked`, alone");
  }
  if (version >= 11 && hosts != 1) {
    return refused(http::status::bad_request, "an HTTP/1.1 request carries one `Host` header");
  }
  return std::nullopt;
}

// A request's body as the transport reads it: kept whole, handed to the
// service's sink as it arrives, or dropped.
struct ReadBody {
  struct value_type {
    std::string text;
    std::shared_ptr<BodySink> sink;
    bool discard = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The declared length was checked against the plan's limit before.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& error) {
      if (length && !body_.sink && !body_.discard) body_.text.reserve(*length);
      error = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& error) {
      std::size_t taken = 0;
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        const std::string_view bytes(static_cast<const char*>(buffer.data()), buffer.size());
        if (body_.sink) {
          body_.sink->take(bytes);
        } else if (!body_.discard) {
          body_.text.append(bytes);
        }
        taken += bytes.size();
      }
      error = {};
      return taken;
    }

    void finish(beast::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

// The answer to a connection beyond the bound, written without waiting.
void refuse_crowded(tcp::socket& socket) {
  static const std::string kAnswer = [] {
    constexpr std::string_view kText =
        "this server is serving as many connections as it may; ask again in a moment";
    return fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        kText.size(), kText);
  }();
  (void)::send(socket.native_handle(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Descriptors kept for everything else the server opens: the store, the
// printer's and Obico's connections, the agents' pipes.
constexpr std::size_t kReservedDescriptors = 256;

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

  Shared(HttpServerOptions options, std::size_t max_connections)
      : contexts(contexts_for(options.io_threads)),
        acceptor(*contexts.front()),
        accept_pause(*contexts.front()),
        options(options),
        max_connections(max_connections),
        pool(options.pool_threads_kept, options.pool_threads + options.max_waiting,
             {.after = options.pool_retire_after, .quiet = {}}) {
    for (const auto& context : contexts) guards.push_back(asio::make_work_guard(*context));
  }

  // The context of the next connection, in turn.
  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  tcp::acceptor acceptor;  // on the first context
  asio::steady_timer accept_pause;
  std::shared_ptr<HttpService> service;
  HttpServerOptions options;
  std::size_t max_connections;
  BlockingPool pool;
  std::vector<Guard> guards;
  std::size_t next = 0;  // only the acceptor's handler turns it
  bool starved = false;  // likewise: the last accept found no descriptor
  std::atomic<std::size_t> drains{0};
  std::atomic<std::size_t> waiting{0};

  std::mutex mutex;
  std::condition_variable all_gone;
  // Written under `mutex`; read without it on every request.
  std::atomic<bool> stopping = false;
  std::set<std::shared_ptr<Session>> sessions;  // owned here until each ends
  // The connections waiting for the first byte of a request, the longest
  // waiting first: the ones closed to make room.
  std::map<std::uint64_t, std::weak_ptr<Session>> quiet;
  std::uint64_t quiet_serial = 0;
};

// One connection; every step runs on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Shared> shared)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        body_timer_(stream_.get_executor()) {}

  void run() {
    // An answer written from a pool thread must not wait for room in the
    // socket: what does not fit at once is left to the strand.
    beast::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
  }

  // On stop: a connection waiting for its next head is closed now; a body
  // still coming is cut off and answered 503; one in a request closes once
  // it has answered.
  void end_for_stop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) return self->close();
      if (self->reading_body_ && !self->draining_) {
        self->cut_by_stop_ = true;
        self->stream_.cancel();
      }
    });
  }

  // To make room: closed if it still has sent nothing of a next request.
  void close_if_quiet() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->awaiting_first_byte_) self->close();
    });
  }

  // Under the server's mutex.
  std::uint64_t& quiet_key() { return quiet_key_; }

  // A connection beyond the bound, never served: answered 503 and closed.
  void refuse() {
    closed_ = true;
    refuse_crowded(stream_.socket());
  }

 private:
  static constexpr std::size_t kFirstRead = 1024;

  void read_head() {
    if (stopping()) return close();
    idle_ = true;
    head_.emplace();
    // The limit is the plan's, and the plan comes after the head.
    head_->body_limit(boost::none);
    if (buffer_.size() > 0) return read_rest_of_head();
    // Nothing of the next request yet: a connection that sends nothing is
    // given less time than one in the middle of a request.
    awaiting_first_byte_ = true;
    set_quiet(true);
    stream_.expires_after(shared_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              self->awaiting_first_byte_ = false;
                              self->set_quiet(false);
                              if (error) return self->close();
                              self->buffer_.commit(n);
                              self->read_rest_of_head();
                            });
  }

  void read_rest_of_head() {
    stream_.expires_after(shared_->options.io_timeout);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->on_head(error);
                            });
  }

  void set_quiet(bool quiet) {
    std::lock_guard lock(shared_->mutex);
    if (quiet) {
      quiet_key_ = ++shared_->quiet_serial;
      shared_->quiet.emplace(quiet_key_, weak_from_this());
    } else if (quiet_key_ != 0) {
      shared_->quiet.erase(std::exchange(quiet_key_, 0));
    }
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
    if (auto refused = framing_refusal(head)) return write(std::move(*refused), false);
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
        break;
      case BodyPlan::Kind::read:
        break;
    }
    plan_ = std::move(plan);
    body_.emplace(std::move(*head_));
    body_->body_limit(plan_.limit);
    // A refused request's body is read only to keep the connection; a
    // sink's only to be handed on.
    body_->get().body().discard = draining_;
    if (!draining_) body_->get().body().sink = plan_.sink;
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

  // The body must come whole within its bound (the drain's, for a refused
  // request); a read cut off at the bound leaves the socket open for the
  // answer.
  void read_body() {
    // A body that would begin to come only after the stop began is not waited for.
    if (stopping() && !draining_ && !body_->is_done()) {
      cut_by_stop_ = true;
      return on_body(asio::error::operation_aborted);
    }
    stream_.expires_never();
    const auto bound = draining_ ? std::min<std::chrono::milliseconds>(shared_->options.drain_bound,
                                                                        shared_->options.io_timeout)
                                 : std::chrono::milliseconds(shared_->options.io_timeout);
    const std::uint64_t read = ++bodies_begun_;
    reading_body_ = true;
    body_timer_.expires_after(bound);
    body_timer_.async_wait([self = shared_from_this(), read](beast::error_code error) {
      if (error || !self->reading_body_ || self->bodies_begun_ != read) return;
      self->overdue_ = true;
      self->stream_.cancel();
    });
    http::async_read(stream_, buffer_, *body_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       self->on_body(error);
                     });
  }

  void end_drain() {
    if (!draining_) return;
    draining_ = false;
    shared_->drains.fetch_sub(1);
  }

  void on_body(beast::error_code error) {
    reading_body_ = false;
    body_timer_.cancel();
    const bool overdue = std::exchange(overdue_, false);
    const bool cut_by_stop = std::exchange(cut_by_stop_, false);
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
    if (error) {
      // A body that cannot be read whole is answered, unless the client has
      // gone; what is left of it is never read.
      const unsigned version = body_->get().version();
      body_.reset();
      if (cut_by_stop) {
        return write(plain(http::status::service_unavailable, version, "the server is stopping"),
                     false);
      }
      if (overdue) {
        return write(plain(http::status::bad_request, version,
                           fmt::format("Failed to buffer the request body: it did not arrive "
                                       "whole within the {} s a body is given",
                                       shared_->options.io_timeout.count())),
                     false);
      }
      if (error.category() == beast::error_code(http::error::end_of_stream).category()) {
        return write(plain(http::status::bad_request, version,
                           "Failed to buffer the request body: " + error.message()),
                     false);
      }
      return close();
    }
    auto message = body_->release();
    body_.reset();
    HttpRequest request(std::move(message.base()), std::move(message.body().text));
    stream_.expires_never();
    const bool keep_alive = request.keep_alive();
    const unsigned version = request.version();
    std::optional<HttpResponse> crowded = std::move(plan_.crowded);
    plan_.crowded.reset();
    plan_.sink.reset();
    const bool waits = crowded.has_value();
    if (waits && shared_->waiting.fetch_add(1) >= shared_->options.max_waiting) {
      shared_->waiting.fetch_sub(1);
      return write(std::move(*crowded), keep_alive);
    }
    shared_->pool.post([self = shared_from_this(), request = std::move(request),
                        admitted = std::move(plan_.admitted), keep_alive, version, waits]() mutable {
      std::optional<Handled> handled;
      try {
        handled.emplace(self->shared_->service->handle(std::move(request), std::move(admitted)));
      } catch (const std::exception& e) {
        halvora::log::error("an HTTP request failed while it was handled: {}", e.what());
        handled.emplace(plain(http::status::internal_server_error, version, "internal error"));
      }
      if (waits) self->shared_->waiting.fetch_sub(1);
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
    body_timer_.cancel();
    std::lock_guard lock(shared_->mutex);
    if (quiet_key_ != 0) shared_->quiet.erase(std::exchange(quiet_key_, 0));
    shared_->sessions.erase(shared_from_this());
    if (shared_->sessions.empty()) shared_->all_gone.notify_all();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<ReadBody>> body_;
  BodyPlan plan_;
  bool idle_ = false;
  bool awaiting_first_byte_ = false;
  std::uint64_t quiet_key_ = 0;  // under the server's mutex
  bool draining_ = false;
  bool reading_body_ = false;
  bool overdue_ = false;
  bool cut_by_stop_ = false;
  std::uint64_t bodies_begun_ = 0;
  asio::steady_timer body_timer_;
  bool closed_ = false;
};

namespace {

void accept(const std::shared_ptr<HttpServer::Shared>& shared);

// A failed accept (no descriptor left, most often) is tried again after a
// pause: at once, it would fail again and again on one processor.
void accept_after_pause(const std::shared_ptr<HttpServer::Shared>& shared) {
  shared->accept_pause.expires_after(shared->options.accept_pause);
  shared->accept_pause.async_wait([shared](beast::error_code error) {
    if (error || !shared->acceptor.is_open()) return;
    accept(shared);
  });
}

void admit(const std::shared_ptr<HttpServer::Shared>& shared, tcp::socket socket) {
  // An answer goes out whole at once; nothing is held back for more.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(std::move(socket), shared);
  std::shared_ptr<Session> making_room;
  bool admitted = false;
  bool crowded = false;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->stopping) {
      if (shared->sessions.size() >= shared->max_connections) {
        // The connection that has sent nothing for longest goes; with none
        // such, every connection is in a request and the newcomer is refused.
        while (!making_room && !shared->quiet.empty()) {
          const auto oldest = shared->quiet.begin();
          making_room = oldest->second.lock();
          if (making_room) making_room->quiet_key() = 0;
          shared->quiet.erase(oldest);
        }
        crowded = !making_room;
      }
      if (!crowded) admitted = shared->sessions.insert(session).second;
    }
  }
  if (making_room) making_room->close_if_quiet();
  if (admitted) return session->run();
  if (crowded) session->refuse();
}

void accept(const std::shared_ptr<HttpServer::Shared>& shared) {
  shared->acceptor.async_accept(
      asio::make_strand(shared->next_context()),
      [shared](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !shared->acceptor.is_open()) return;
        if (error) {
          const bool starved = error == asio::error::no_descriptors ||
                               error == boost::system::errc::too_many_files_open_in_system;
          if (starved && !std::exchange(shared->starved, true)) {
            halvora::log::warning(
                "the system has no descriptor left for a new connection ({}); connections wait "
                "until one is closed. Raise the service's limit on open files",
                error.message());
          }
          return accept_after_pause(shared);
        }
        shared->starved = false;
        admit(shared, std::move(socket));
        accept(shared);
      });
}

}  // namespace

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max() / 2;
  return static_cast<std::size_t>(limit.rlim_cur);
}

HttpServer::HttpServer(std::shared_ptr<Shared> shared, tcp::endpoint bound)
    : shared_(std::move(shared)), bound_(bound) {}

std::expected<std::unique_ptr<HttpServer>, std::error_code> HttpServer::bind(
    const tcp::endpoint& endpoint, HttpServerOptions options) {
  const std::size_t descriptors = raise_descriptor_limit();
  const std::size_t room = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors
                                                                 : descriptors / 2;
  auto shared = std::make_shared<Shared>(options, std::max<std::size_t>(
                                                      std::min(options.max_connections, room), 1));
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

void HttpServer::when_quiet(std::function<void()> quiet) {
  shared_->pool.when_quiet(std::move(quiet));
}

void HttpServer::stop() { (void)stop(std::chrono::steady_clock::time_point::max()); }

std::size_t HttpServer::stop(std::chrono::steady_clock::time_point answered_by) {
  std::size_t left = 0;
  std::call_once(stopped_, [this, answered_by, &left] {
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
      sessions.assign(shared_->sessions.begin(), shared_->sessions.end());
    }
    asio::post(*shared_->contexts.front(), [shared = shared_] {
      beast::error_code ignored;
      shared->acceptor.close(ignored);
      shared->accept_pause.cancel();
    });
    for (const auto& session : sessions) session->end_for_stop();
    sessions.clear();
    if (!io_threads_.empty()) {
      std::unique_lock lock(shared_->mutex);
      shared_->all_gone.wait_until(lock, answered_by, [&] { return shared_->sessions.empty(); });
      left = shared_->sessions.size();
    }
    if (left > 0) {
      // The requests still handled are left to end with the process: their
      // connections, and the pool they run on, are never let go.
      for (const auto& context : shared_->contexts) context->stop();
      for (auto& thread : io_threads_) thread.join();
      return;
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
  return left;
}

HttpServer::~HttpServer() { stop(); }

}  // namespace halvora_server
