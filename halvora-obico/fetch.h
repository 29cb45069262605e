// Downloading an image: the picture an alert links to, or the camera's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-vision-api/port.h"

namespace halvora::obico::fetch {

// Where an address connects to: its scheme, and its host (in lower case,
// IPv6 in brackets) and port as they are connected to.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  friend bool operator==(const Origin&, const Origin&) = default;
};

struct Options {
  std::int64_t max_bytes = 0;
  std::chrono::milliseconds timeout{10'000};
  // Origins fetched from even when they lie inside the network: those of the
  // configured Obico server and camera. Another port or scheme of the same
  // host is not trusted.
  std::vector<Origin> trusted;
  // "user:password", sent as HTTP Basic authentication: the camera's login.
  std::optional<std::string> login = std::nullopt;
  // What an answer of 401 is told with: what to do about the login.
  std::string_view unauthorized_hint = {};
};

std::optional<Origin> origin_of(const WebAddress& address);

// The body and its content type, or why not. An address whose host lies
// inside the network is refused before any connection unless it is trusted;
// a name is resolved once and connected to only at the addresses checked.
VisionResult<FetchedImage> image(const WebAddress& address, const Options& options);

// Collects a body of at most `max_bytes`, holding no more than that.
class BodyWithin {
 public:
  explicit BodyWithin(std::int64_t max_bytes) : max_bytes_(max_bytes < 0 ? 0 : max_bytes) {}

  // Refuses the piece that takes the body over its limit.
  std::optional<VisionError> take(std::string_view piece);
  std::vector<std::uint8_t> release() && { return std::move(bytes_); }

 private:
  std::int64_t max_bytes_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace halvora::obico::fetch
