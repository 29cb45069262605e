/*
 * Turns JSON posts into normalized alerts, serves stored images by address and records cleared
 * detections, all in memory. A post is parsed once and the resulting value is read twice, first
 * for the event body and then for the members beside it. Each of the three port operations first
 * takes a failure queued for it, and only without one does its real work. One mutex guards the
 * images, the queued failures, the clearing switch and the cleared list.
 */
#include "halvora-vision-api/fake_vision.h"

#include <fmt/format.h>

#include "codec/source.h"

namespace halvora {
namespace {

// Order matters: read_detection picks its target by index, so 0 is printer, 1 is warning and 2 is
// paused.
constexpr codec::Field kDetectionFields[] = {
    {"printer"}, {"warning", codec::Presence::kDefaulted}, {"paused", codec::Presence::kDefaulted}};
constexpr codec::RecordShape kDetectionShape{"struct Detection", kDetectionFields};

// The members beside `kind` and `payload`, which the event body's reader takes.
enum Member {
  // These values index kPostFields, so both lists must keep the same order; kDetection is 5, as
  // "detection" is the sixth entry.
  kImage,
  kFileName,
  kStartedAt,
  kEndedAt,
  kProviderPrintId,
  kDetection,
  kFilamentChange
};
constexpr codec::Field kPostFields[] = {
    {"image", codec::Presence::kOptional},      {"file_name", codec::Presence::kOptional},
    {"started_at", codec::Presence::kOptional}, {"ended_at", codec::Presence::kOptional},
    {"provider_print_id", codec::Presence::kOptional},
    {"detection", codec::Presence::kOptional},  {"filament_change", codec::Presence::kDefaulted},
};
// Unknown members are skipped because kind and payload sit in the same object and are not listed
// here.
constexpr codec::RecordShape kPostShape{"struct FakePost", kPostFields, /*skip_unknown=*/true};

struct Post {
  std::optional<WebAddress> image;
  Correlation correlation;
  std::optional<Detection> detection;
  bool filament_change = false;
};

codec::Read<Detection> read_detection(codec::Source& source) {
  Detection d;
  auto done = source.record(kDetectionShape, [&](std::size_t field, codec::Source& value) {
    if (field == 0) return codec::assign(d.printer, value.i64());
    return codec::assign(field == 1 ? d.warning : d.paused, value.boolean());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return d;
}

codec::Read<WebAddress> read_address(codec::Source& source) {
  return source.parsed([](const std::string& text) { return WebAddress::make(text); });
}

codec::Read<Post> read_post(codec::Source& source) {
  Post p;
  // The four correlation members lie flat in the JSON but are gathered into one nested struct.
  Correlation& c = p.correlation;
  auto done = source.record(kPostShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case kImage: return codec::optional(p.image, value, &read_address);
      case kFileName:
        return codec::optional(c.file_name, value, [](codec::Source& v) { return v.string(); });
      case kStartedAt: return codec::optional(c.started_at, value, &Timestamp::read);
      case kEndedAt: return codec::optional(c.ended_at, value, &Timestamp::read);
      case kProviderPrintId:
        return codec::optional(c.provider_print_id, value, [](codec::Source& v) { return v.i64(); });
      case kDetection: return codec::optional(p.detection, value, &read_detection);
      // Only kFilamentChange is left for this branch; a field added to the table needs its own
      // case above.
      default: return codec::assign(p.filament_change, value.boolean());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

bool is_json(const std::optional<std::string>& content_type) {
  if (!content_type) return true;
  // Parameters are cut off before an exact, case-sensitive comparison: "application/json;
  // charset=utf-8" has its semicolon at 16, leaving "application/json". Without a semicolon, find
  // gives npos and the whole text is kept.
  const std::string_view media = std::string_view(*content_type).substr(0, content_type->find(';'));
  return media == "application/json";
}

}  // namespace

void FakeVision::add_image(const WebAddress& address, FetchedImage image) {
  std::lock_guard lock(mutex_);
  // Adding an address again replaces its earlier image.
  images_.insert_or_assign(address.text(), std::move(image));
}

void FakeVision::set_clearing_configured(bool configured) {
  std::lock_guard lock(mutex_);
  clearing_configured_ = configured;
}

void FakeVision::fail_next(Operation operation, VisionError error) {
  std::lock_guard lock(mutex_);
  // Failures queue per operation, first in, first out: two queued for one operation fail its next
  // two calls and leave the others alone.
  failures_[operation].push_back(std::move(error));
}

std::vector<Detection> FakeVision::cleared() const {
  std::lock_guard lock(mutex_);
  return cleared_;
}

// Takes no lock itself, since the callers already hold the non-recursive mutex_. An operation
// never queued and one whose queue has drained both give none.
std::optional<VisionError> FakeVision::take_failure(Operation operation) {
  auto queued = failures_.find(operation);
  if (queued == failures_.end() || queued->second.empty()) return std::nullopt;
  VisionError error = std::move(queued->second.front());
  queued->second.pop_front();
  return error;
}

VisionResult<NormalizedAlert> FakeVision::normalize(std::vector<std::uint8_t> body,
                                                    std::optional<std::string> content_type) {
  // Read before locking, so the clock never runs under mutex_.
  const Timestamp received_at = clock_();
  {
    // Only the failure queue needs the lock; the parsing below works on arguments and locals.
    std::lock_guard lock(mutex_);
    if (auto failure = take_failure(Operation::kNormalize)) return std::unexpected(*failure);
  }
  if (!is_json(content_type)) {
    // Dereferencing is sound here because is_json accepts a missing content type.
    return std::unexpected(VisionError{VisionError::UnacceptedType{*content_type}});
  }
  // Copies the body into the error, so it may be called only while body has not yet been moved
  // from.
  const auto unreadable = [&](const codec::Refusal& refusal) {
    return std::unexpected(VisionError{VisionError::Unreadable{refusal.text(), RawBytes(body)}});
  };
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto value = codec::parse(text);
  if (!value) return unreadable(value.error());
  // The event body is read first, so its refusal is the one reported when both reads would fail.
  auto event = codec::from_value(*value, &EventBody::read);
  if (!event) return unreadable(event.error());
  auto post = codec::from_value(*value, &read_post);
  if (!post) return unreadable(post.error());

  const Correlation& c = post->correlation;
  // One member is enough: a post with just a file_name gets a correlation, while a post with none
  // of the four gets nullopt rather than an empty struct.
  const bool correlated = c.file_name || c.started_at || c.ended_at || c.provider_print_id;
  return NormalizedAlert{
      .source = std::string(kSource),
      .body = std::move(*event),
      .raw = RawBytes(std::move(body)),
      .image = std::move(post->image),
      .correlation = correlated ? std::optional(c) : std::nullopt,
      .detection = post->detection,
      .received_at = received_at,
      .filament_change = post->filament_change,
  };
}

VisionResult<FetchedImage> FakeVision::fetch_image(WebAddress address) {
  std::lock_guard lock(mutex_);
  // A queued failure wins even when the address has an image.
  if (auto failure = take_failure(Operation::kFetchImage)) return std::unexpected(*failure);
  auto found = images_.find(address.text());
  if (found == images_.end()) {
    return std::unexpected(VisionError{
        VisionError::Unreachable{fmt::format("nothing answers at {}", address.text())}});
  }
  // Returns a copy, so the same address can be fetched again.
  return found->second;
}

VisionResult<void> FakeVision::clear_detection(Detection detection) {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(Operation::kClearDetection)) return std::unexpected(*failure);
  if (!clearing_configured_) {
    return std::unexpected(
        VisionError{VisionError::NotConfigured{"no provider address and token are configured"}});
  }
  // Reached only when no failure was queued and clearing is configured; repeated detections are
  // recorded each time.
  cleared_.push_back(detection);
  return {};
}

}  // namespace halvora
