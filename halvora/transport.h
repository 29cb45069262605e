// One operation's request over a fresh TCP connection: HTTP/1.1 with
// `Connection: close`, the whole answer read until the server closes it, and
// only an answer that declares its length exactly is taken. The whole
// exchange has one deadline, and the answer's head and body are bounded, so
// that a server that stalls or answers without end cannot hold the command.
// No redirects, no chunked bodies, no TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/config.h"

namespace halvora::transport {

// The longest head and body of an answer this program reads: far beyond
// anything the server's API answers.
inline constexpr std::size_t kHeadLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

// How long one exchange may take, connect to last byte, unless it says otherwise.
inline constexpr std::chrono::seconds kExchangeDeadline{60};

// Every way an exchange can fail.
struct Unreachable {
  std::string place;   // "http://" and the address
  std::string detail;  // what went wrong
  // The server answered, with a head or body beyond this program's bounds.
  bool too_large = false;

  std::string message() const;

  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

struct Answer {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced

  friend bool operator==(const Answer&, const Answer&) = default;
};

// An answer whose body is bytes of their own type (a picture), kept as they came.
struct Content {
  std::uint16_t status = 0;
  std::string content_type;  // empty when the answer declares none
  std::string bytes;

  friend bool operator==(const Content&, const Content&) = default;
};

// The request's bytes; `accept` is what it asks the answer to be.
std::string compose(const config::ClientSettings& settings, std::string_view method,
                    std::string_view target, const std::optional<std::string>& body,
                    std::string_view accept = "application/json");

// The status and body of a whole answer, or the detail of why it is refused.
std::expected<Answer, std::string> read_answer(std::string_view bytes);
// The same, the body's bytes untouched and with their declared type.
std::expected<Content, std::string> read_content(std::string_view bytes);

// The exchange ends, whatever the server does, once `deadline` has passed.
std::expected<Answer, Unreachable> send(const config::ClientSettings& settings,
                                        std::string_view method, std::string_view target,
                                        const std::optional<std::string>& body,
                                        std::chrono::milliseconds deadline = kExchangeDeadline);

// A GET of bytes that are no JSON document, under the same bounds.
std::expected<Content, Unreachable> fetch(const config::ClientSettings& settings,
                                          std::string_view target,
                                          std::chrono::milliseconds deadline = kExchangeDeadline);

// Why a connection failed, in words: "the connection was refused".
std::string reason_of(int error_number);

}  // namespace halvora::transport
