#include "halvora-server/pictures/camera.h"

#include <exception>
#include <future>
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

LiveCamera::Outcome LiveCamera::frame() {
  std::promise<Outcome> given;
  auto outcome = given.get_future();
  Then then = [&given](Outcome frame) { given.set_value(std::move(frame)); };
  if (!frame_then(then)) {
    return std::unexpected(fmt::format(
        "{} requests already wait for the camera's next picture, as many as this server lets "
        "wait; ask again in a moment",
        kMostWaiting));
  }
  return outcome.get();
}

bool LiveCamera::frame_then(Then& then) {
  std::unique_lock lock(mutex_);
  if (last_ && clock_() - last_at_ < interval_) {
    Outcome known = *last_;
    lock.unlock();
    then(std::move(known));
    return true;
  }
  if (fetching_) {
    // The fetch waited for is this asker's, however long it takes.
    if (waiting_.size() >= kMostWaiting) return false;
    waiting_.push_back(std::move(then));
    return true;
  }
  fetching_ = true;
  waiting_.push_back(std::move(then));
  lock.unlock();
  Outcome outcome = std::unexpected(std::string("the camera could not be asked for a picture"));
  try {
    outcome = fetch();
  } catch (const std::exception& e) {
    outcome = std::unexpected(
        fmt::format("the camera could not be asked for a picture: {}", e.what()));
  } catch (...) {
    // The default outcome; the fetch must end, or its waiters never would.
  }
  lock.lock();
  // Said once when the camera stops giving pictures, and once when it gives them again.
  const bool was_failing = last_ && !last_->has_value();
  if (!outcome && !was_failing) {
    halvora::log::warning("the camera gave the operator's page no picture: {}", outcome.error());
  } else if (outcome && was_failing) {
    halvora::log::notice("the camera gives the operator's page pictures again");
  }
  last_ = outcome;
  last_at_ = clock_();
  ++fetches_;
  fetching_ = false;
  std::vector<Then> told = std::exchange(waiting_, {});
  lock.unlock();
  for (Then& waiter : told) waiter(outcome);
  return true;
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
