// A blocking HTTP client for tool servers on this host: one connection per
// request over loopback TCP or a Unix-domain socket, and a reader that
// follows a server's event stream one payload at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "tessary-core/domain/http.h"
#include "tessary-core/domain/server_address.h"
#include "tessary-core/io/posix.h"

namespace tessary::http {

struct Endpoint {
  std::variant<std::uint16_t, std::filesystem::path> where;  // port on 127.0.0.1, or a socket

  // A stdio server cannot be dialled (`kNotDialable`).
  static std::expected<Endpoint, std::string> of(const ServerAddress& address);
  // "127.0.0.1:{port}" or "localhost".
  std::string host() const;
};

// One connected stream, closed when dropped; each read and each write waits
// at most the time-out.
class Socket {
 public:
  Socket() = default;
  Socket(UniqueFd fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}

  // Every byte; never raises SIGPIPE.
  std::expected<void, IoError> write_all(std::string_view bytes);
  // At most `buffer.size()` bytes; 0 when the peer closed; `timed_out` when
  // nothing came within the time-out.
  std::expected<std::size_t, std::error_code> read(std::span<char> buffer);

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::chrono::milliseconds timeout_{0};
};

struct Response {
  std::uint16_t status;
  std::string body;  // UTF-8, invalid sequences replaced
};

class Client {
 public:
  Client(Endpoint endpoint, std::chrono::milliseconds timeout)
      : endpoint_(std::move(endpoint)), timeout_(timeout) {}

  // Connects within the time-out, and bounds every later read and write by it.
  std::expected<Socket, IoError> dial() const;
  // One request on a fresh connection; any status is a response.
  std::expected<Response, IoError> send(const Request& request) const;

  const Endpoint& endpoint() const { return endpoint_; }

 private:
  Endpoint endpoint_;
  std::chrono::milliseconds timeout_;
};

std::expected<void, IoError> write_request(Socket& socket, const Request& request,
                                           const Endpoint& endpoint);

namespace poll {
struct Event {
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};
struct Silent {
  friend bool operator==(const Silent&, const Silent&) = default;
};
struct Rejected {
  std::uint16_t status;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Unreadable {
  std::string text;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace poll
using StreamPoll = std::variant<poll::Event, poll::Silent, poll::Rejected, poll::Unreadable, poll::Closed>;

// One subscription to a server's events, read by one thread.
class EventStream {
 public:
  explicit EventStream(Socket socket) : socket_(std::move(socket)) {}

  // The next payload, or why there is none: nothing within the socket's
  // time-out, a refused or unreadable subscription, or the end of the stream.
  StreamPoll poll();

 private:
  void absorb(std::string_view bytes);

  Socket socket_;
  std::string head_;
  bool head_done_ = false;
  bool chunked_ = false;
  ChunkedDecoder decoder_;
  SseAccumulator events_;
  std::deque<std::string> queue_;
};

}  // namespace tessary::http
