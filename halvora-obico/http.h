// One blocking HTTP(S) exchange over libcurl, as the Obico adapter makes
// them: bounded by a whole-request time-out, no redirect followed, no retry,
// no proxy, and the verdict on the response's head given before any of its
// body is read.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvora-vision-api/port.h"

namespace halvora::obico::http {

// Readies libcurl once per process; the reason when it cannot serve the
// adapter (no HTTPS among its protocols, or it would not start).
std::optional<std::string> initialise();

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case

  // The first field of that lower-case name.
  const std::string* field(std::string_view name) const;
};

// ASCII letters in lower case, as header names and hosts compare.
std::string ascii_lower(std::string_view text);

// "404 Not Found"; the code alone when it has no standard reason phrase.
std::string status_text(int status);

struct Request {
  std::string url;
  bool post = false;  // a POST (without a body unless `body` gives one), else a GET
  // The POST's body, sent as it is; its `Content-Type` is among `headers`.
  std::optional<std::string> body{};
  std::vector<std::string> headers{};  // "Name: value"
  // "user:password", sent as HTTP Basic authentication with the request.
  std::optional<std::string> login{};
  std::chrono::milliseconds timeout{10'000};
  // "host:port:address[,address...]": connect there, and nowhere else, for that host.
  std::vector<std::string> pinned{};
};

struct TransportFailure {
  bool timed_out = false;
  std::string summary;  // the kind of fault, without the address
  std::string detail;   // the fuller description, which may name the host
};

enum class Next { kReadBody, kDone };

// Called once, with the final response's head; an error ends the exchange there.
using OnHead = std::function<std::expected<Next, VisionError>(const Head&)>;
// Called with each piece of the body; an error ends the exchange there.
using OnChunk = std::function<std::optional<VisionError>(std::string_view)>;

using Failure = std::variant<VisionError, TransportFailure>;

// The head of the answer, once `on_head` and `on_chunk` have taken it whole;
// or the error one of them gave, or what stopped the exchange.
std::expected<Head, Failure> exchange(const Request& request, const OnHead& on_head,
                                      const OnChunk& on_chunk);

}  // namespace halvora::obico::http
