/*
 * Answers a request for the camera's picture from the last outcome while it is fresh, from a fetch
 * already running, or by fetching on the caller's own thread. A failure is kept and repeated for
 * the interval just as a picture is. The mutex guards the last outcome, the queued callbacks and
 * the weak references to pictures given out, and is released around the fetch and the callbacks.
 */
#include "halvora-server/pictures/camera.h"

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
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
  // A refusal leaves the callback uncalled, so waiting on the future after one would never end.
  if (auto taken = frame_then(then); !taken) return std::unexpected(std::move(taken.error()));
  return outcome.get();
}

LiveCamera::Taken LiveCamera::frame_then(Then& then) {
  std::unique_lock lock(mutex_);
  if (last_ && clock_() - last_at_ < interval_) {
    // Copied under the lock but told without it: a callback that asks this camera again would
    // otherwise lock the same mutex twice.
    Outcome known = *last_;
    lock.unlock();
    then(std::move(known));
    return {};
  }
  if (fetching_) {
    // The fetch waited for is this asker's, however long it takes.
    if (waiting_.size() >= kMostWaiting) {
      return std::unexpected(fmt::format(
          "{} requests already wait for the camera's next picture, as many as this server lets "
          "wait; ask again in a moment",
          kMostWaiting));
    }
    waiting_.push_back(std::move(then));
    return {};
  }
  // A new picture would be held beside those that clients have not yet read.
  if (held_locked() >= kMostHeld) {
    return std::unexpected(fmt::format(
        "{} of the camera's pictures are still held for answers their readers have not taken, "
        "as many as this server holds; read the answers already asked for, or ask again once "
        "they are read or have timed out",
        kMostHeld));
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
  // Timed after the fetch, so a slow camera still gets a whole interval before it is asked again.
  last_at_ = clock_();
  if (outcome) given_.push_back(outcome->image);
  ++fetches_;
  fetching_ = false;
  // Emptied under the same lock that clears `fetching_`, so a later asker meets the new outcome or
  // starts its own fetch rather than joining a queue already told.
  std::vector<Then> told = std::exchange(waiting_, {});
  lock.unlock();
  // Told one after another, as reads are served: hundreds told at once
  // would all ask again at once.
  for (std::size_t i = 0; i < told.size(); ++i) {
    // With 512 callbacks the last is told at least 511 * 5 ms, about 2.6 s, after the first, and
    // this thread is held until then.
    if (i > 0) std::this_thread::sleep_for(kBetweenReads);
    told[i](outcome);
  }
  return {};
}

// Only hands out the instant; the waiting is left to the caller. Three calls at 0 ms get 0, 5 and
// 10 ms, and one at 1 s gets 1 s.
std::chrono::steady_clock::time_point LiveCamera::turn() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  last_turn_ = last_turn_ ? std::max(now, *last_turn_ + kBetweenReads) : now;
  return *last_turn_;
}

// Dropping entries whose picture is gone keeps the list short. `last_` keeps the latest good
// picture alive, so that one counts too.
std::size_t LiveCamera::held_locked() {
  std::erase_if(given_, [](const auto& image) { return image.expired(); });
  return given_.size();
}

std::size_t LiveCamera::held() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::ranges::count_if(given_, [](const auto& image) { return !image.expired(); }));
}

LiveCamera::Outcome LiveCamera::fetch() {
  // Needs `address_` set: dereferencing an empty optional is undefined.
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
