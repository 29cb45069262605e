#include "halvora-server/http/http_server.h"

#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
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
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "halvora-core/error.h"
#include "halvora-server/http/http_head.h"
#include "halvora-types/log.h"

namespace halvora_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

std::size_t field_count(const HttpHead& head) {
  return static_cast<std::size_t>(std::distance(head.begin(), head.end()));
}

}  // namespace

// Named, not file-local: a session holds one, and GCC warns of a class whose
// fields are file-local types where this file is compiled in a batch.
namespace transport {

// A request's body as the transport reads it: kept whole, handed to the
// service's sink as it arrives, or dropped.
struct ReadBody {
  struct value_type {
    std::string text;
    std::shared_ptr<BodySink> sink;
    bool discard = false;
    // The connection's count of what it has sent of its request.
    std::atomic<std::uint64_t>* progress = nullptr;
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
      if (body_.progress) body_.progress->fetch_add(taken, std::memory_order_relaxed);
      error = {};
      return taken;
    }

    void finish(beast::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace transport

namespace {

using transport::ReadBody;

// The answer to a connection beyond the bound, or to a request that gave
// its place to a newcomer, written without waiting.
void send_crowded(tcp::socket& socket) {
  static const std::string kAnswer = [] {
    constexpr std::string_view kText =
        "this server is serving as many connections as it may; ask again in a moment";
    return fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        kText.size(), kText);
  }();
  (void)::send(socket.native_handle(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void refuse_crowded(tcp::socket& socket) {
  send_crowded(socket);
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

Responder::Responder(std::move_only_function<void(HttpResponse)> send)
    : send_([send = std::move(send)](HttpResponse response, SharedBytes shared) mutable {
        if (shared.owner) response.body().assign(shared.bytes);
        send(std::move(response));
      }) {}

Responder::~Responder() {
  if (!send_) return;
  HttpResponse unanswered{http::status::service_unavailable, 11};
  unanswered.set(http::field::content_type, "text/plain; charset=utf-8");
  unanswered.body() = "the server could not answer this request; ask again";
  send_(std::move(unanswered), {});
}

void Responder::operator()(HttpResponse response) { (*this)(std::move(response), {}); }

void Responder::operator()(HttpResponse head, SharedBytes body) {
  if (auto send = std::exchange(send_, nullptr)) send(std::move(head), std::move(body));
}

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
  // Each share holder's requests in flight.
  std::unordered_map<std::string, std::size_t> held;
  // Of them, those chosen to make room and not yet closed.
  std::size_t making_room = 0;
  // This server's own names, for a target in absolute form.
  HeadSite site;
};

// One connection; every step runs on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Shared> shared)
      : stream_(std::move(socket)),
        shared_(std::move(shared)),
        descriptor_(stream_.socket().native_handle()),
        body_timer_(stream_.get_executor()),
        taken_timer_(stream_.get_executor()),
        turn_timer_(stream_.get_executor()) {}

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
      if (self->turn_at_.load() != 0) self->turn_timer_.cancel();
      if (self->reading_body_ && !self->draining_) {
        self->cut_by_stop_ = true;
        self->stream_.cancel();
      }
    });
  }

  // Whether it may be closed to make room, and what ranks it among those
  // that may: whose share its request takes (none for a stranger), what it
  // has sent of its request, then how long it has waited. Read under the
  // server's mutex, from any thread.
  struct Standing {
    const std::string* holder;
    std::uint64_t progress;
    Clock::time_point since;
    // Set for a request waiting for its turn: when that comes.
    std::optional<Clock::time_point> turn{};
  };
  std::optional<Standing> standing() const {
    if (doomed_.load()) return std::nullopt;
    if (const Clock::rep turn = turn_at_.load(); turn != 0) {
      return Standing{nullptr, 0, {}, Clock::time_point(Clock::duration(turn))};
    }
    const bool held = holder_reading_.load();
    if (!held && !stranger_.load()) return std::nullopt;
    std::uint64_t progress = progress_.load(std::memory_order_relaxed);
    // Nothing read yet: what has arrived counts. A client whose request
    // waited among strangers to be accepted has sent it whole by then, and
    // must not go for the I/O thread's not having read it yet.
    if (progress == 0 && descriptor_open_) {
      int waiting = 0;
      if (::ioctl(descriptor_, FIONREAD, &waiting) == 0 && waiting > 0) progress = waiting;
    }
    return Standing{held ? &holder_ : nullptr, progress,
                    Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed)))};
  }

  // To make room, under the server's mutex: closed if it may still be once
  // its strand looks. Counted as room being made until then.
  void close_to_make_room() {
    doomed_ = true;
    ++shared_->making_room;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // Answered, as its sender showed who it is; its turn goes unused.
      if (self->turn_at_.load() != 0) {
        send_crowded(self->stream_.socket());
        return self->close();
      }
      // What the kernel still holds for it goes with it.
      if (self->stranger_.load() || self->holder_reading_.load()) return self->close(true);
      std::lock_guard lock(self->shared_->mutex);
      if (self->doomed_.exchange(false)) --self->shared_->making_room;
    });
  }

  // A connection beyond the bound, never served: answered 503 and closed.
  void refuse() {
    closed_ = true;
    refuse_crowded(stream_.socket());
  }

 private:
  static constexpr std::size_t kFirstRead = 1024;
  static constexpr std::chrono::milliseconds kFirstTakenPoll{5};
  static constexpr std::chrono::milliseconds kLastTakenPoll{1000};
  static constexpr std::size_t kHeadRead = 4096;

  // Until its head is whole, a connection is a stranger: it may be closed
  // to make room, the one that has sent least first.
  void become_stranger(bool stranger) {
    if (stranger) since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    stranger_ = stranger;
  }

  void read_head() {
    if (stopping()) return close();
    idle_ = true;
    stranger_answer_ = false;
    head_.emplace();
    progress_.store(buffer_.size(), std::memory_order_relaxed);
    become_stranger(true);
    // The whole head must come within its time of the first byte, however
    // slowly its bytes trickle in.
    if (buffer_.size() > 0) {
      stream_.expires_after(shared_->options.head_timeout);
      return scan_head();
    }
    // Nothing of the next request yet: a connection that sends nothing is
    // given less time than one in the middle of a request.
    stream_.expires_after(shared_->options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                              if (error) return self->close();
                              self->stream_.expires_after(self->shared_->options.head_timeout);
                              self->took_head_bytes(n);
                            });
  }

  void took_head_bytes(std::size_t n) {
    buffer_.commit(n);
    progress_.store(buffer_.size(), std::memory_order_relaxed);
    scan_head();
  }

  // Reads the head from what has arrived, or reads on.
  void scan_head() {
    const auto data = buffer_.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    HeadRead read = halvora_server::read_head(bytes, *head_, shared_->site);
    switch (read.state) {
      case HeadRead::State::more:
        return stream_.async_read_some(
            buffer_.prepare(kHeadRead),
            [self = shared_from_this()](beast::error_code error, std::size_t n) {
              if (error) return self->close();
              self->took_head_bytes(n);
            });
      case HeadRead::State::refused:
        idle_ = false;
        become_stranger(false);
        return write(plain(read.refusal->status, read.refusal->version,
                           std::move(read.refusal->why)),
                     false);
      case HeadRead::State::whole:
        // What came after the head is counted as its body is read.
        progress_.store(read.used, std::memory_order_relaxed);
        buffer_.consume(read.used);
        return on_head();
    }
  }

  void on_head() {
    idle_ = false;
    become_stranger(false);
    const HttpHead& head = head_->get();
    try {
      plan_ = shared_->service->plan(head);
    } catch (const std::exception& e) {
      halvora::log::error("an HTTP request could not be planned: {}", e.what());
      plan_ = {};
      return write(plain(http::status::internal_server_error, head.version(), "internal error"),
                   false);
    }
    if (plan_.stranger && answer_untaken()) return await_taken();
    follow_plan();
  }

  // A stranger that asks again before it has taken its last answer waits,
  // its request unanswered, until it has. Answered on, a client that never
  // reads would have the kernel hold answer after answer for it, up to the
  // largest send buffer, until the system's sockets run short of memory and
  // drop every client's packets, the operator's among them. Meanwhile it
  // may be closed to make room, and is closed when the stop begins or once
  // it has waited as long as a write may.
  void await_taken() {
    idle_ = true;
    become_stranger(true);
    poll_taken(Clock::now() + shared_->options.io_timeout, kFirstTakenPoll);
  }

  void poll_taken(Clock::time_point until, std::chrono::milliseconds pause) {
    taken_timer_.expires_after(pause);
    taken_timer_.async_wait([self = shared_from_this(), until, pause](beast::error_code error) {
      if (error || self->closed_) return;
      if (self->stopping()) return self->close(true);
      if (self->unsent()) {
        if (Clock::now() >= until) return self->close(true);
        // A client that reads takes its answer at once; one that does not
        // is looked at less and less often.
        return self->poll_taken(until, std::min(pause * 2, kLastTakenPoll));
      }
      self->idle_ = false;
      self->become_stranger(false);
      self->follow_plan();
    });
  }

  // The plan carried out: the share it takes, then its body read, drained
  // or left.
  void follow_plan() {
    if (plan_.share && plan_.kind != BodyPlan::Kind::answer_and_close && !take_share()) {
      return refuse_beyond_share();
    }
    switch (plan_.kind) {
      case BodyPlan::Kind::answer_and_close:
        return write(std::move(*plan_.answer), false);
      case BodyPlan::Kind::answer_after_drain:
        if (shared_->drains.fetch_add(1) >= shared_->options.max_drains) {
          shared_->drains.fetch_sub(1);
          // A request that declared no body lost nothing to the bound.
          return send_refusal(head_->is_done(), false);
        }
        draining_ = true;
        // A stranger's drain is given up on first when room is needed.
        if (plan_.stranger) become_stranger(true);
        break;
      case BodyPlan::Kind::read:
        break;
    }
    begin_body();
  }

  // The body's parser takes over the head; the body is read once the client
  // is told to send it, when it waits to be.
  void begin_body() {
    body_.emplace(std::move(*head_));
    body_->body_limit(plan_.limit);
    head_fields_ = field_count(body_->get());
    // A refused request's body is read only to keep the connection, or for
    // the sink; a sink's only to be handed on.
    body_->get().body().sink = plan_.sink;
    body_->get().body().discard = draining_ && !plan_.sink;
    body_->get().body().progress = &progress_;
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
    // After the stop began, a body is read from what has already arrived,
    // and not waited for when it needs more.
    if (stopping() && !draining_) {
      beast::error_code error;
      take_arrived(error);
      if (error || body_->is_done()) return on_body(error);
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

  // Feeds the body's parser what is buffered, short of reading the socket.
  void take_arrived(beast::error_code& error) {
    body_->eager(true);
    while (!body_->is_done() && buffer_.size() > 0) {
      const std::size_t used = body_->put(buffer_.data(), error);
      buffer_.consume(used);
      if (error == http::error::need_more) {
        error = {};
        return;
      }
      if (error || used == 0) return;
    }
  }

  // A place among its holder's requests in flight, if one is left.
  bool take_share() {
    const BodyPlan::Share& share = *plan_.share;
    std::lock_guard lock(shared_->mutex);
    const auto [place, added] = shared_->held.try_emplace(share.holder, 0);
    if (place->second >= share.most) {
      if (added) shared_->held.erase(place);
      return false;
    }
    ++place->second;
    holder_ = share.holder;
    since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    holder_reading_ = true;
    return true;
  }

  // Once the request's answer is ready, or its connection closed: on the
  // strand, or on the pool thread that answers while the strand waits.
  void give_back_share() {
    holder_reading_ = false;
    if (holder_.empty()) return;  // written only here and when taken
    std::lock_guard lock(shared_->mutex);
    if (const auto place = shared_->held.find(holder_);
        place != shared_->held.end() && --place->second == 0) {
      shared_->held.erase(place);
    }
    holder_.clear();
  }

  // Beyond its holder's share, the refusal goes out at once: a body that has
  // come whole is read and the connection kept; one still to come is not
  // waited for, and the connection closes.
  void refuse_beyond_share() {
    plan_.answer = std::move(plan_.share->refusal);
    plan_.share.reset();
    plan_.sink.reset();
    body_.emplace(std::move(*head_));
    body_->body_limit(plan_.limit);
    body_->get().body().discard = true;
    beast::error_code error;
    take_arrived(error);
    const bool whole = !error && body_->is_done();
    const bool keep_alive = whole && body_->get().keep_alive();
    body_.reset();
    send_refusal(whole, keep_alive);
  }

  void end_drain() {
    if (!draining_) return;
    draining_ = false;
    shared_->drains.fetch_sub(1);
  }

  void on_body(beast::error_code error) {
    reading_body_ = false;
    holder_reading_ = false;
    body_timer_.cancel();
    const bool overdue = std::exchange(overdue_, false);
    const bool cut_by_stop = std::exchange(cut_by_stop_, false);
    const bool was_draining = draining_;
    end_drain();
    // The parser adds a chunked body's trailer fields to the head, after the
    // plan authenticated and routed it: such a request is not served.
    const bool trailed = !error && field_count(body_->get()) != head_fields_;
    if (was_draining) {
      // Whatever ended the drain, the refusal is the answer; the connection
      // stays only when the whole body was read, and no trailer came.
      const bool whole = !error;
      const bool keep_alive = whole && !trailed && body_->get().keep_alive();
      body_.reset();
      return send_refusal(whole, keep_alive);
    }
    if (error == http::error::body_limit) {
      return write(shared_->service->too_large(body_->get()), false);
    }
    if (trailed) {
      const unsigned version = body_->get().version();
      body_.reset();
      return write(plain(http::status::bad_request, version,
                         "a chunked body ends with no trailer fields: this server reads every "
                         "header from the head alone"),
                   false);
    }
    if (error) return answer_unread_body(error, overdue, cut_by_stop);
    hand_to_pool();
  }

  // A body that cannot be read whole is answered, unless the client has
  // gone; what is left of it is never read.
  void answer_unread_body(beast::error_code error, bool overdue, bool cut_by_stop) {
    const unsigned version = body_->get().version();
    body_.reset();
    if (cut_by_stop) {
      return write(plain(http::status::service_unavailable, version,
                         std::string(halvora::kStoppingSentence)),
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
    close();
  }

  // The request read whole goes to the pool to be handled; one that waits
  // long is answered crowded at once when too many already wait.
  void hand_to_pool() {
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
      self->handle(std::move(request), std::move(admitted), keep_alive, version, waits);
    });
  }

  // On a pool thread: the service's answer, now or when it is ready.
  void handle(HttpRequest request, std::any admitted, bool keep_alive, unsigned version,
              bool waits) {
    std::optional<Handled> handled;
    try {
      handled.emplace(shared_->service->handle(std::move(request), std::move(admitted)));
    } catch (const std::exception& e) {
      halvora::log::error("an HTTP request failed while it was handled: {}", e.what());
      handled.emplace(plain(http::status::internal_server_error, version, "internal error"));
    }
    if (waits) shared_->waiting.fetch_sub(1);
    if (auto later = std::move(handled->answer_later)) {
      if (handled->turn && *handled->turn > Clock::now()) {
        // Waiting from here on, where the choice of whom to close sees it.
        turn_at_ = handled->turn->time_since_epoch().count();
        return asio::post(stream_.get_executor(),
                          [self = shared_from_this(), later = std::move(later), keep_alive,
                           version, turn = *handled->turn]() mutable {
                            self->await_turn(std::move(later), keep_alive, version, turn);
                          });
      }
      return answer_later(std::move(later), keep_alive);
    }
    std::shared_ptr<Outcome> outcome;
    if (handled->on_written) {
      outcome = std::make_shared<Outcome>(std::move(handled->on_written));
    }
    answer(std::move(handled->response), {}, keep_alive, std::move(outcome));
  }

  void answer_later(std::move_only_function<void(Responder)> later, bool keep_alive) {
    later(Responder(Responder::Send(
        [self = shared_from_this(), keep_alive](HttpResponse response, SharedBytes shared) {
          self->answer(std::move(response), std::move(shared), keep_alive, nullptr);
        })));
  }

  // On the strand: the request waits for its turn on a timer, then goes
  // back to the pool to be answered.
  void await_turn(std::move_only_function<void(Responder)> later, bool keep_alive,
                  unsigned version, Clock::time_point turn) {
    if (closed_) return;
    // A stop that began since the request was handled has passed this
    // connection by: nothing would cancel the wait.
    if (stopping()) {
      turn_at_ = 0;
      return write(plain(http::status::service_unavailable, version,
                         std::string(halvora::kStoppingSentence)),
                   false);
    }
    turn_timer_.expires_at(turn);
    turn_timer_.async_wait([self = shared_from_this(), later = std::move(later), keep_alive,
                            version](beast::error_code error) mutable {
      self->turn_at_ = 0;
      if (self->closed_) return;
      if (error || self->stopping()) {
        return self->write(plain(http::status::service_unavailable, version,
                                 std::string(halvora::kStoppingSentence)),
                           false);
      }
      // Its client gave up waiting: nothing is done for it.
      if (self->client_gone()) return self->close();
      self->shared_->pool.post([self, later = std::move(later), keep_alive]() mutable {
        self->answer_later(std::move(later), keep_alive);
      });
    });
  }

  // An answer ready to go out, with the serializer that writes it: its body
  // its own bytes, or bytes it shares with other answers, held until it is
  // written or dropped.
  struct Answer {
    Answer(HttpResponse response, SharedBytes shared, bool keep_alive)
        : own(std::move(response.body())),
          kept(std::move(shared.owner)),
          message(std::move(response.base())) {
      const std::string_view bytes = kept ? shared.bytes : std::string_view(own);
      message.body() = http::span_body<const char>::value_type(bytes.data(), bytes.size());
      message.keep_alive(keep_alive);
      message.prepare_payload();
    }
    std::string own;
    std::shared_ptr<const void> kept;
    http::response<http::span_body<const char>> message;
    http::serializer<false, http::span_body<const char>> serializer{message};
  };

  std::shared_ptr<Answer> prepared(HttpResponse response, SharedBytes shared, bool& keep_alive,
                                   bool gone) {
    if (stopping() || gone) keep_alive = false;
    return std::make_shared<Answer>(std::move(response), std::move(shared), keep_alive);
  }

  // Runs on the pool thread that handled the request. Until the answer is
  // out, no step of the strand touches the socket, so this thread writes
  // what the socket takes at once: the client has its answer without
  // waiting for the connection's I/O thread to wake. What the socket does
  // not take goes to the strand, so that a slow client holds no pool thread.
  void answer(HttpResponse response, SharedBytes shared, bool keep_alive,
              std::shared_ptr<Outcome> outcome) {
    // A client that has its answer may ask again at once.
    give_back_share();
    const bool gone = outcome && client_gone();
    auto held = prepared(std::move(response), std::move(shared), keep_alive, gone);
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

  // The refusal the plan decided, once its drain has ended: after the
  // plan's call on the pool, when it asked for one (which sees whether the
  // body came `whole`); from the strand otherwise. A connection closed to
  // make room is not answered, but its call is made all the same.
  void send_refusal(bool whole, bool keep_alive) {
    become_stranger(false);
    stranger_answer_ = plan_.stranger;
    HttpResponse refusal = std::move(*plan_.answer);
    auto drained = std::exchange(plan_.drained, nullptr);
    plan_.sink.reset();
    if (!drained) {
      if (closed_) return;
      return write(std::move(refusal), keep_alive);
    }
    const bool closed = closed_;
    shared_->pool.post([self = shared_from_this(), drained = std::move(drained),
                        refusal = std::move(refusal), whole, keep_alive, closed]() mutable {
      try {
        drained(whole);
      } catch (const std::exception& e) {
        halvora::log::error("a refused HTTP request could not be recorded: {}", e.what());
      }
      if (!closed) self->answer(std::move(refusal), {}, keep_alive, nullptr);
    });
  }

  // An answer of the strand's own: a refusal, or one the transport makes.
  void write(HttpResponse response, bool keep_alive) {
    auto held = prepared(std::move(response), {}, keep_alive, false);
    send(std::move(held), keep_alive, nullptr, false);
  }

  // Writes what is left of `held` from the strand.
  void send(std::shared_ptr<Answer> held, bool keep_alive, std::shared_ptr<Outcome> outcome,
            bool gone) {
    // A stranger that does not read its answer may be closed to make room,
    // as one that does not send its request may: from here on only the
    // strand touches the socket.
    if (stranger_answer_) become_stranger(true);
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
    answers_written_ = true;
    give_back_share();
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

  // Whether an answer of this connection is still in the kernel, not yet
  // taken by the client: a client that has read an answer has acknowledged
  // it by the time its next request arrives.
  bool answer_untaken() const { return answers_written_ && unsent(); }

  // Whether the kernel holds bytes of this connection not yet acknowledged.
  bool unsent() const {
    int queued = 0;
    return ::ioctl(descriptor_, TIOCOUTQ, &queued) == 0 && queued > 0;
  }

  // `drop_unsent`: what the kernel holds to send is let go at once (the
  // connection is reset), rather than kept for a client that does not read.
  void close(bool drop_unsent = false) {
    if (closed_) return;
    closed_ = true;
    if (drop_unsent && unsent()) {
      const linger reset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    {
      // No choice of whom to close looks at the socket from here on.
      std::lock_guard lock(shared_->mutex);
      descriptor_open_ = false;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // The last step: the server's set lets go, and the session ends once the
    // handler holding it returns.
    body_timer_.cancel();
    taken_timer_.cancel();
    turn_timer_.cancel();
    become_stranger(false);
    give_back_share();
    std::lock_guard lock(shared_->mutex);
    if (doomed_.exchange(false)) --shared_->making_room;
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
  // Read from other threads, to choose the connection that makes room.
  std::atomic<bool> stranger_ = true;
  std::atomic<bool> doomed_ = false;  // chosen to make room
  // The share holder whose place its request takes; written on the strand
  // under the server's mutex.
  std::string holder_;
  // Its request takes a share holder's place and its body is still coming.
  std::atomic<bool> holder_reading_ = false;
  const int descriptor_;
  bool descriptor_open_ = true;  // under the server's mutex
  std::atomic<std::uint64_t> progress_ = 0;
  std::atomic<Clock::rep> since_ = Clock::now().time_since_epoch().count();
  bool draining_ = false;
  // The answer being written is a stranger's: the strand closes it to make
  // room as it would a stranger still sending its request.
  bool stranger_answer_ = false;
  // An answer has been written on this connection.
  bool answers_written_ = false;
  bool reading_body_ = false;
  bool overdue_ = false;
  bool cut_by_stop_ = false;
  // The head's fields when its body began; more at its end came as trailers.
  std::size_t head_fields_ = 0;
  std::uint64_t bodies_begun_ = 0;
  asio::steady_timer body_timer_;
  asio::steady_timer taken_timer_;
  // Holds a request whose answer waits for its turn; the turn's instant
  // meanwhile, read from other threads to choose the connection that makes room.
  asio::steady_timer turn_timer_;
  std::atomic<Clock::rep> turn_at_ = 0;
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

// How many strangers go at once when room is needed: a thirty-second of the
// bound.
constexpr std::size_t room_made_at_once(std::size_t max_connections) {
  return std::max<std::size_t>(1, max_connections / 32);
}

// Under the server's mutex: the connections to close to make room, up to
// `count`. Strangers first, those that have sent least of their requests,
// and of those the ones waiting longest; then the requests of share holders
// whose bodies are still coming, the holder's that holds most first, the
// least advanced of them first; then requests waiting for their turn, the
// last turn first; newcomers last, the oldest of them first, and no more of
// them than the `needed` room; none when every connection is in a request
// of its own.
std::vector<std::shared_ptr<Session>> least_progress(const HttpServer::Shared& shared,
                                                     std::size_t count, std::size_t needed) {
  enum Tier { kStranger, kHeld, kTurn, kNewcomer };
  using Rank = std::tuple<Tier, std::size_t, std::uint64_t, Clock::time_point>;
  const auto now = Clock::now();
  std::vector<std::pair<Rank, std::shared_ptr<Session>>> closable;
  for (const auto& session : shared.sessions) {
    const auto standing = session->standing();
    if (!standing) continue;
    // A client that asks again the moment it is refused, on as many
    // connections as the server serves, would otherwise have every newcomer
    // refused, Obico's alerts among them.
    if (standing->turn) {
      closable.emplace_back(
          Rank{kTurn, 0,
               std::numeric_limits<std::uint64_t>::max() -
                   static_cast<std::uint64_t>(standing->turn->time_since_epoch().count()),
               {}},
          session);
      continue;
    }
    if (standing->holder) {
      const auto place = shared.held.find(*standing->holder);
      const std::size_t held = place == shared.held.end() ? 0 : place->second;
      closable.emplace_back(
          Rank{kHeld, std::numeric_limits<std::size_t>::max() - held, standing->progress,
               standing->since},
          session);
      continue;
    }
    // Under a crowd that comes back as fast as it is closed, every stranger
    // is a newcomer: what each has sent would close a client whose request
    // has not reached the server yet before one that has stalled on a byte.
    const bool newcomer = now - standing->since < shared.options.newcomer_grace;
    closable.emplace_back(newcomer ? Rank{kNewcomer, 0, 0, standing->since}
                                    : Rank{kStranger, 0, standing->progress, standing->since},
                           session);
  }
  const auto by_rank = [](const auto& a, const auto& b) { return a.first < b.first; };
  count = std::min(count, closable.size());
  std::partial_sort(closable.begin(), closable.begin() + static_cast<std::ptrdiff_t>(count),
                    closable.end(), by_rank);
  std::vector<std::shared_ptr<Session>> chosen;
  for (std::size_t i = 0; i < count; ++i) {
    // A newcomer has had no time to send its request: one closed beyond the
    // room needed, under a crowd that churns the batch's worth on every
    // admission, leaves a client that connected a moment ago none at all
    // to send it in, the operator's among them.
    if (std::get<0>(closable[i].first) == kNewcomer && chosen.size() >= needed) break;
    chosen.push_back(std::move(closable[i].second));
  }
  return chosen;
}

void admit(const std::shared_ptr<HttpServer::Shared>& shared, tcp::socket socket) {
  // An answer goes out whole at once; nothing is held back for more.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto session = std::make_shared<Session>(std::move(socket), shared);
  bool admitted = false;
  bool crowded = false;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->stopping) {
      if (shared->sessions.size() - shared->making_room >= shared->max_connections) {
        // Strangers go, a few at once so that a crowd does not look over
        // every connection each (newcomers only as many as this one needs);
        // with none, every connection is in a request and the newcomer is
        // refused.
        const std::size_t needed =
            shared->sessions.size() - shared->making_room - shared->max_connections + 1;
        const auto making_room =
            least_progress(*shared, room_made_at_once(shared->max_connections), needed);
        for (const auto& stranger : making_room) stranger->close_to_make_room();
        crowded = making_room.empty();
      }
      if (!crowded) admitted = shared->sessions.insert(session).second;
    }
  }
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

// Holds what a stop left in flight until the process ends, where a leak
// checker sees it held rather than lost.
void kept_to_the_end(std::shared_ptr<HttpServer::Shared> shared) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<std::shared_ptr<HttpServer::Shared>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(shared));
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
  const std::string host = bound.address().to_string();
  shared->site.authorities.push_back(
      bound.address().is_v6() ? fmt::format("[{}]:{}", host, bound.port())
                              : fmt::format("{}:{}", host, bound.port()));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(shared), bound));
}

void HttpServer::start(std::shared_ptr<HttpService> service) {
  shared_->service = std::move(service);
  accept(shared_);
  for (std::size_t i = 0; i < shared_->options.io_threads; ++i) {
    io_threads_.emplace_back([shared = shared_, i] { shared->contexts[i]->run(); });
  }
}

std::vector<std::uint64_t> HttpServer::strangers_sent() const {
  std::vector<std::uint64_t> sent;
  std::lock_guard lock(shared_->mutex);
  for (const auto& session : shared_->sessions) {
    const auto standing = session->standing();
    if (standing && !standing->holder && !standing->turn) sent.push_back(standing->progress);
  }
  return sent;
}

std::size_t HttpServer::turns_awaited() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(shared_->sessions, [](const auto& session) {
    const auto standing = session->standing();
    return standing && standing->turn;
  }));
}

std::vector<std::pair<std::string, std::uint64_t>> HttpServer::held_sent() const {
  std::vector<std::pair<std::string, std::uint64_t>> sent;
  std::lock_guard lock(shared_->mutex);
  for (const auto& session : shared_->sessions) {
    const auto standing = session->standing();
    if (standing && standing->holder) sent.emplace_back(*standing->holder, standing->progress);
  }
  return sent;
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
      kept_to_the_end(shared_);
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
