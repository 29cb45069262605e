// The camera's picture as it is now, for the operator's page that shows the
// print live: fetched at most once an interval however many pages ask, each
// asker beyond the first sharing the fetch under way, and never recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "halvora-vision-api/port.h"

namespace halvora_server {

class LiveCamera {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The page asks every few seconds; a camera is asked no more often.
  static constexpr std::chrono::milliseconds kInterval{5000};

  struct Frame {
    std::shared_ptr<const halvora::FetchedImage> image;
    // When the camera gave it.
    std::chrono::steady_clock::time_point taken;
  };

  // `address` none: the server has no camera.
  LiveCamera(std::shared_ptr<halvora::VisionPort> vision,
             std::optional<halvora::WebAddress> address, std::chrono::milliseconds interval = kInterval,
             Clock clock = &std::chrono::steady_clock::now);

  bool configured() const { return address_.has_value(); }

  // The picture fetched within the interval, or the one the fetch under way
  // gives, or a new one; a camera that failed within the interval is not
  // asked again before it passes, and the failure is a sentence that says
  // what to do. Only where `configured()`.
  std::expected<Frame, std::string> frame();

  // How long ago the camera gave `frame`, in whole seconds.
  std::chrono::seconds age(const Frame& frame) const;

  // The fetches made so far.
  std::uint64_t fetches() const;

 private:
  using Outcome = std::expected<Frame, std::string>;

  Outcome fetch();

  std::shared_ptr<halvora::VisionPort> vision_;
  std::optional<halvora::WebAddress> address_;
  std::chrono::milliseconds interval_;
  Clock clock_;

  mutable std::mutex mutex_;
  std::condition_variable fetched_;
  bool fetching_ = false;
  std::uint64_t fetches_ = 0;
  std::optional<Outcome> last_;
  std::chrono::steady_clock::time_point last_at_{};
};

}  // namespace halvora_server
