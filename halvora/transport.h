// One operation's request over a fresh TCP connection: HTTP/1.1 with
// `Connection: close`, the whole answer read until the server closes it, and
// only an answer that declares its length exactly is taken. No time-outs, no
// redirects, no chunked bodies, no TLS.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/config.h"

namespace halvora::transport {

// Every way an exchange can fail.
struct Unreachable {
  std::string place;   // "http://" and the address
  std::string detail;  // what went wrong

  std::string message() const;

  friend bool operator==(const Unreachable&, const Unreachable&) = default;
};

struct Answer {
  std::uint16_t status = 0;
  std::string body;  // invalid UTF-8 replaced

  friend bool operator==(const Answer&, const Answer&) = default;
};

// The request's bytes.
std::string compose(const config::ClientSettings& settings, std::string_view method,
                    std::string_view target, const std::optional<std::string>& body);

// The status and body of a whole answer, or the detail of why it is refused.
std::expected<Answer, std::string> read_answer(std::string_view bytes);

std::expected<Answer, Unreachable> send(const config::ClientSettings& settings,
                                        std::string_view method, std::string_view target,
                                        const std::optional<std::string>& body);

// The kind of a system error in one word ("ConnectionRefused", "TimedOut").
std::string kind_of(int error_number);

}  // namespace halvora::transport
