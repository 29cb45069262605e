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

struct Options {
  std::int64_t max_bytes = 0;
  std::chrono::milliseconds timeout{10'000};
  // Hosts fetched from even when they lie inside the network: those of the
  // configured Obico server and camera.
  std::vector<std::string> trusted_hosts;
};

// The host of an address as it is connected to (IPv6 in brackets), in lower case.
std::optional<std::string> host_of(const WebAddress& address);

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
