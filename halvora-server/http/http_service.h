// The seam between the HTTP transport (Beast over Asio) and what it serves:
// the API router and the webhook route. The transport reads a request's head,
// asks the service what to do with the body, reads the body within the limit
// it was given, and hands the whole request to the service on the blocking
// pool. Every answer declares its length; none is chunked.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace halvora_server {

using HttpHead = boost::beast::http::request_header<>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Takes a body's bytes as they arrive, for a body the service must read but
// not keep whole (a post read before its sender is known). Fed on an I/O
// thread: must not block.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void take(std::string_view bytes) = 0;
};

// What the transport does once a request's head has been read.
struct BodyPlan {
  enum class Kind {
    // Read the body, at most `limit` bytes, then call `handle` on the pool;
    // a longer body is answered with `too_large` instead.
    read,
    // Answer `answer` without reading the body; the connection is closed.
    answer_and_close,
    // Read and discard the body (at most `limit` bytes), then answer
    // `answer`. The transport bounds how many drains run at once and how
    // long each runs; beyond that bound it answers and closes without
    // draining, and a drain cut short closes the connection too.
    answer_after_drain,
  };

  Kind kind = Kind::read;
  std::size_t limit = 0;
  std::optional<HttpResponse> answer{};
  // Whatever the service decided from the head (the admitted caller, say);
  // handed back to `handle` untouched.
  std::any admitted{};
  // For `read`: where the body goes instead of the request, which then
  // reaches `handle` with an empty body. For `answer_after_drain`: where
  // what the drain read goes.
  std::shared_ptr<BodySink> sink{};
  // For `read`: set when `handle` may wait long (a look). Such a request
  // holds none of the threads the others need; while as many wait as the
  // transport allows, this is answered instead.
  std::optional<HttpResponse> crowded{};
  // For `answer_after_drain`: the request is refused because its sender did
  // not show who it is. Until it is answered, its connection may be closed
  // to make room for others when the server serves as many as it may.
  bool stranger = false;
  // For `answer_after_drain`: called on the blocking pool once the drain has
  // ended, however it ended (or at once when there was no drain), before
  // the answer goes out; `whole` tells whether the body was read to its end.
  std::move_only_function<void(bool whole)> drained{};

  // A sender whose requests in flight the transport bounds (a supervision
  // turn's credential): counted by `holder`, at most `most` at once from the
  // head to the answer. Beyond it, `refusal` goes out at once instead, and
  // the connection closes unless the body had already come whole. At the
  // connection bound, such a request whose body is still coming is closed
  // to make room before any other sender's: the holder's that holds most,
  // its least advanced first.
  struct Share {
    std::string holder;
    std::size_t most = 0;
    HttpResponse refusal;
  };
  std::optional<Share> share{};
};

// Bytes an answer's body shares with other answers (one picture read by
// many): held, never copied, until the last answer that shares them has been
// written or dropped.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// Where an answer given later goes: called once, on any thread, with the
// answer. One let go unanswered answers 503 instead, so that no request is
// left without an answer.
class Responder {
 public:
  using Send = std::move_only_function<void(HttpResponse, SharedBytes)>;
  explicit Responder(Send send) : send_(std::move(send)) {}
  // For a caller that takes whole answers: shared bytes arrive as the body.
  explicit Responder(std::move_only_function<void(HttpResponse)> send);
  Responder(Responder&& other) noexcept : send_(std::exchange(other.send_, nullptr)) {}
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void operator()(HttpResponse response);
  // `head`'s own body is left empty; `body` goes out in its place.
  void operator()(HttpResponse head, SharedBytes body);

 private:
  Send send_;
};

// What `handle` answers: the response and, for a service that must know
// whether its answer got out, a call the transport makes exactly once with
// the outcome. `written` is false when the client had gone by the time the
// answer was ready (it closed its side or reset the connection) or the
// write failed. A client that goes away after the answer reached the
// system's send buffer is not seen. Called on an I/O thread: must not block.
struct Handled {
  Handled(HttpResponse response) : response(std::move(response)) {}  // NOLINT: implicit

  // An answer given later, once what it waits for is there: the request
  // holds no pool thread meanwhile. `answer` is called once, with where the
  // answer goes: before `handle`'s thread is let go, or, given `turn`, on a
  // pool thread once that instant has come. A request waiting for its turn
  // holds no thread either; it is answered 503 if the server stops first,
  // and dropped unanswered if its client has gone by then.
  static Handled later(std::move_only_function<void(Responder)> answer,
                       std::optional<std::chrono::steady_clock::time_point> turn = {}) {
    Handled handled{HttpResponse{}};
    handled.answer_later = std::move(answer);
    handled.turn = turn;
    return handled;
  }

  HttpResponse response;
  std::move_only_function<void(bool written)> on_written{};
  std::move_only_function<void(Responder)> answer_later{};
  std::optional<std::chrono::steady_clock::time_point> turn{};
};

// Shared between the transport's threads.
class HttpService {
 public:
  virtual ~HttpService() = default;

  // On an I/O thread: must not block.
  virtual BodyPlan plan(const HttpHead& head) = 0;
  // On the blocking pool; may block (store, printer, a look's wait).
  virtual Handled handle(HttpRequest request, std::any admitted) = 0;
  // The answer to a body longer than the plan's limit.
  virtual HttpResponse too_large(const HttpHead& head) = 0;
};

}  // namespace halvora_server
