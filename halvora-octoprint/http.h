// A small blocking HTTP/1.1 client for OctoPrint: one new connection per
// exchange, `Connection: close`, no redirects, proxies, TLS, compression or
// retries. The time-out bounds the whole exchange, from the connect to the
// last byte read: a peer that sends slowly cannot hold it longer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "halvora-octoprint/config.h"

namespace halvora::octoprint::http {

// A buffered answer, or a streamed head, larger than this is refused: a peer
// must not make the adapter hold what it pleases in memory.
inline constexpr std::size_t kMaxAnswer = std::size_t{64} << 20;
// The head block (status line and fields) is held to less.
inline constexpr std::size_t kMaxHead = std::size_t{64} << 10;
inline constexpr std::size_t kMaxHeadLines = 100;
inline constexpr std::size_t kReadSize = 16384;

struct TransportFailure {
  enum class Kind {
    kUnreachable,  // no connection, or the exchange broke off
    kUnreadable,   // the bytes are no HTTP answer this client reads
  };
  Kind kind;
  std::string message;

  friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
};

template <class T>
using Result = std::expected<T, TransportFailure>;

struct Response {
  std::uint16_t status = 0;
  std::string body;  // after transfer decoding

  // The body as text: invalid UTF-8 replaced, surrounding white space dropped.
  std::string text() const;

  friend bool operator==(const Response&, const Response&) = default;
};

// Receives a streamed body.
class Sink {
 public:
  virtual ~Sink() = default;
  // The next piece; true when the sink has enough and the download is to stop.
  virtual bool take(std::string_view piece) = 0;
  // The whole body arrived and no `take` asked to stop.
  virtual void end() = 0;
};

enum class Method { kGet, kPost };
std::string_view method_name(Method method);

// The request bytes; `path` is sent as given.
std::string compose(const Endpoint& endpoint, std::string_view api_key, Method method,
                    std::string_view path, const std::optional<std::string>& body);

// One exchange, the answer read whole until the server closes; any status.
Result<Response> send(const Endpoint& endpoint, std::string_view api_key, Method method,
                      std::string_view path, const std::optional<std::string>& body,
                      std::chrono::milliseconds timeout);

// A 2xx body went to the sink.
struct Streamed {
  friend bool operator==(const Streamed&, const Streamed&) = default;
};

// A GET whose 2xx body is handed to `sink` as it arrives; any other answer is
// read whole and returned.
Result<std::variant<Streamed, Response>> stream(const Endpoint& endpoint, std::string_view api_key,
                                                std::string_view path,
                                                std::chrono::milliseconds timeout, Sink& sink);

// A whole answer, leniently: unknown and malformed fields are passed over.
Result<Response> parse(std::string_view bytes);

// "HTTP/1.0" or "HTTP/1.1", then a three-digit status from 100 to 599.
Result<std::uint16_t> status_of(std::string_view line);

// A strict header field: a token name, a colon and a value without control
// bytes; the name lowercased and the value trimmed.
Result<std::pair<std::string, std::string>> field_of(std::string_view line);

}  // namespace halvora::octoprint::http
