// An in-memory failure-detection provider for tests. It reads posts of its
// own small JSON form:
//
//   {"kind": "failure_alert", "payload": {...}, "image": "http://cam/1.jpg",
//    "file_name": "benchy.gcode", "started_at": "...", "ended_at": "...",
//    "provider_print_id": 42,
//    "detection": {"printer": 1, "warning": false, "paused": true},
//    "filament_change": false}
//
// of which `kind` and `payload` are required; it serves the images tests give it and
// records the detections it is asked to clear.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-vision-api/port.h"

namespace halvora {

class FakeVision : public VisionPort {
 public:
  enum class Operation { kNormalize, kFetchImage, kClearDetection };
  using Clock = std::function<Timestamp()>;

  static constexpr std::string_view kSource = "fake_vision";

  explicit FakeVision(Clock clock = &Timestamp::now) : clock_(std::move(clock)) {}

  void add_image(const WebAddress& address, FetchedImage image);
  // Whether detections can be cleared; when not, clearing is not configured.
  void set_clearing_configured(bool configured);
  // The next call of `operation` fails with `error` instead of acting.
  void fail_next(Operation operation, VisionError error);

  // The detections cleared so far, in order.
  std::vector<Detection> cleared() const;

  // Takes posts without a content type or of type application/json.
  VisionResult<NormalizedAlert> normalize(std::vector<std::uint8_t> body,
                                          std::optional<std::string> content_type) override;
  VisionResult<FetchedImage> fetch_image(WebAddress address) override;
  VisionResult<void> clear_detection(Detection detection) override;

 private:
  // Under the lock: the call's queued failure, if any.
  std::optional<VisionError> take_failure(Operation operation);

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, FetchedImage> images_;
  bool clearing_configured_ = true;
  std::map<Operation, std::deque<VisionError>> failures_;
  std::vector<Detection> cleared_;
};

}  // namespace halvora
