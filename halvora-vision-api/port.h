// The seam between the core and a failure-detection provider that watches
// the printer's camera.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "halvora-types/raw.h"
#include "halvora-vision-api/address.h"
#include "halvora-vision-api/alert.h"

namespace halvora {

struct VisionError {
  struct Unreadable {
    std::string reason;
    RawBytes body;  // what could not be read
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct TooLarge {
    std::int64_t limit = 0;  // bytes
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  struct UnacceptedType {
    std::string content_type;
    friend bool operator==(const UnacceptedType&, const UnacceptedType&) = default;
  };
  struct Unreachable {
    std::string detail;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct NotConfigured {
    std::string detail;
    friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
  };

  std::variant<Unreadable, TimedOut, TooLarge, UnacceptedType, Unreachable, NotConfigured> cause;

  // "the body could not be read ({reason}); {body in Base64}", ...
  std::string message() const;

  friend bool operator==(const VisionError&, const VisionError&) = default;
};

template <class T>
using VisionResult = std::expected<T, VisionError>;

struct FetchedImage {
  std::vector<std::uint8_t> bytes;
  std::string content_type;

  friend bool operator==(const FetchedImage&, const FetchedImage&) = default;
};

// Shared between the intake worker, the supervision of prints and the expiry
// thread; its operations may be called concurrently.
class VisionPort {
 public:
  virtual ~VisionPort() = default;

  // Turns one post into an alert; it does no waiting.
  virtual VisionResult<NormalizedAlert> normalize(std::vector<std::uint8_t> body,
                                                  std::optional<std::string> content_type) = 0;
  virtual VisionResult<FetchedImage> fetch_image(WebAddress address) = 0;
  // Tells the provider that a detection it reported was handled.
  virtual VisionResult<void> clear_detection(Detection detection) = 0;
};

}  // namespace halvora
