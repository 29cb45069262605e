/*
 * Serves one shared picture to many callers by letting a single caller fetch while the others
 * wait. `frame` answers from the last outcome while it is fresh; otherwise the first caller marks
 * a fetch under way, drops the lock for the slow call and then publishes the result to the
 * waiters. Failures are kept and shared like pictures.
 */
#include "halvora-server/camera.h"

#include <utility>

#include <fmt/format.h>

#include "halvora-types/log.h"

namespace halvora_server {

LiveCamera::LiveCamera(std::shared_ptr<halvora::VisionPort> vision,
                       std::optional<halvora::WebAddress> address,
                       std::chrono::milliseconds interval, Clock clock)
    : vision_(std::move(vision)),
      address_(std::move(address)),
      interval_(interval),
      clock_(std::move(clock)) {}

std::expected<LiveCamera::Frame, std::string> LiveCamera::frame() {
  std::unique_lock lock(mutex_);
  // A count that changed during the wait shows that a fetch ended after this call began, so its
  // outcome is taken even if the interval has passed.
  const std::uint64_t seen = fetches_;
  while (true) {
    if (last_ && clock_() - last_at_ < interval_) return *last_;
    if (!fetching_) break;
    fetched_.wait(lock);
    // The fetch waited for is this asker's, however long it took.
    if (fetches_ != seen && last_) return *last_;
  }
  fetching_ = true;
  lock.unlock();
  std::optional<Outcome> outcome;
  try {
    outcome.emplace(fetch());
  } catch (...) {
    lock.lock();
    // Without this reset a throw would leave the waiters asleep; the count stays as it was, so one
    // of them fetches next.
    fetching_ = false;
    fetched_.notify_all();
    throw;
  }
  lock.lock();
  // Said once when the camera stops giving pictures, and once when it gives them again.
  const bool was_failing = last_ && !last_->has_value();
  if (!*outcome && !was_failing) {
    halvora::log::warning("the camera gave the operator's page no picture: {}", outcome->error());
  } else if (*outcome && was_failing) {
    halvora::log::notice("the camera gives the operator's page pictures again");
  }
  last_ = std::move(outcome);
  // Counted from the end of the fetch: one that takes 3 s with a 5 s interval puts the next at
  // least 8 s after its start.
  last_at_ = clock_();
  ++fetches_;
  fetching_ = false;
  fetched_.notify_all();
  return *last_;
}

LiveCamera::Outcome LiveCamera::fetch() {
  auto fetched = vision_->fetch_image(*address_);
  if (!fetched) {
    return std::unexpected(fmt::format(
        "the camera at {} gave no picture ({}); the page keeps the last picture it has. See "
        "that the camera is on and answers at `camera.snapshot_url`",
        address_->shown(), fetched.error().message()));
  }
  return Frame{std::make_shared<const halvora::FetchedImage>(std::move(*fetched)), clock_()};
}

std::chrono::seconds LiveCamera::age(const Frame& frame) const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_() - frame.taken);
}

std::uint64_t LiveCamera::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

}  // namespace halvora_server
