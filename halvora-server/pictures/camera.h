// The camera's picture as it is now, for the operator's page that shows the
// print live: fetched at most once an interval however many pages ask, each
// asker beyond the first sharing the fetch under way, and never recorded.
// Those that share a fetch are told its outcome when it comes; only the
// asker that made it waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  using Outcome = std::expected<Frame, std::string>;
  using Then = std::move_only_function<void(Outcome)>;

  // `address` none: the server has no camera.
  LiveCamera(std::shared_ptr<halvora::VisionPort> vision,
             std::optional<halvora::WebAddress> address, std::chrono::milliseconds interval = kInterval,
             Clock clock = &std::chrono::steady_clock::now);

  bool configured() const { return address_.has_value(); }

  // The picture fetched within the interval, or the one the fetch under way
  // gives, or a new one; a camera that failed within the interval is not
  // asked again before it passes, and the failure is a sentence that says
  // what to do. Only where `configured()`.
  Outcome frame();
  // The same, given to `then`: at once when it is known, on the thread of
  // the fetch under way once that ends, or on this thread after a fetch
  // made here; those that shared a fetch are told one per `kBetweenReads`,
  // in the order they asked. A sentence that says what to do, and `then` let go untold,
  // where `kMostWaiting` share the fetch under way already, or where a new
  // picture is due and `kMostHeld` are still held.
  using Taken = std::expected<void, std::string>;
  [[nodiscard]] Taken frame_then(Then& then);

  // Askers that may share one fetch: a page asks every few seconds, so
  // these are many pages, or a client that does not wait for its answers.
  static constexpr std::size_t kMostWaiting = 512;
  // Pictures held at once, the latest among them: the answers that carry a
  // picture share its bytes and hold them until they are written, so
  // clients that do not read their answers hold at most these, however many.
  static constexpr std::size_t kMostHeld = 3;

  // The instant the next read may be served: reads are served one per
  // `kBetweenReads` at most, each after the one before. A page asks every
  // few seconds and is served at once; a client that asks again the moment
  // it is answered or refused, on hundreds of connections, would otherwise
  // take every cycle the server has, Obico's alerts' among them.
  std::chrono::steady_clock::time_point turn();
  static constexpr std::chrono::milliseconds kBetweenReads{5};

  // The camera's pictures still held, by this camera or by anyone it gave
  // one to.
  std::size_t held() const;

  // How long ago the camera gave `frame`, in whole seconds.
  std::chrono::seconds age(const Frame& frame) const;

  // The fetches made so far.
  std::uint64_t fetches() const;

 private:
  Outcome fetch();
  // Under the mutex.
  std::size_t held_locked();

  std::shared_ptr<halvora::VisionPort> vision_;
  std::optional<halvora::WebAddress> address_;
  std::chrono::milliseconds interval_;
  Clock clock_;

  mutable std::mutex mutex_;
  bool fetching_ = false;
  std::vector<Then> waiting_;  // for the fetch under way
  std::uint64_t fetches_ = 0;
  std::vector<std::weak_ptr<const halvora::FetchedImage>> given_;
  std::optional<Outcome> last_;
  std::chrono::steady_clock::time_point last_at_{};
  std::optional<std::chrono::steady_clock::time_point> last_turn_;
};

}  // namespace halvora_server
