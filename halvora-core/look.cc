/*
 * Gathers what a turn or the operator sees of a print and writes it as JSON. The caller waits for
 * arrivals first and passes them to the look, which records an event, asks the camera for a frame
 * and reads the printer and its job. The event comes before the frame because the picture is
 * stored under the event's id. Failing to record the event fails the look and gives the arrivals
 * back; a missing frame, printer or job only leaves that part empty. Who looks decides whether
 * arrivals leave the queue, so the same looker must be passed at each step.
 */
#include "halvora-core/look.h"

#include <limits>

#include "halvora-core/context.h"
#include "halvora-core/supervisor.h"

namespace halvora {

std::expected<codec::Node, WriteError> Look::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("event", event.to_json());
  if (!arrived.empty()) {
    codec::Node list = codec::Node::array();
    for (const auto& e : arrived) list.push(e.to_json());
    node.add("arrived", std::move(list));
  }
  if (frame) node.add("frame", frame->to_json());
  if (image_path) node.add("image_path", codec::Node(image_path->string()));
  if (camera_failure) node.add("camera_failure", *camera_failure);
  // Writing the printer or the job can fail, and then the whole look is given up rather than
  // returned in part.
  if (auto added = add_written(node, "printer", printer); !added) return std::unexpected(added.error());
  if (auto added = add_written(node, "job", job); !added) return std::unexpected(added.error());
  node.add("detector_paused", codec::Node(detector_paused));
  return node;
}

std::vector<Arrival> Supervisor::await_arrivals(const PrintId& print_id,
                                                std::chrono::nanoseconds wait, Looker looker) {
  if (looker == Looker::kOperator) return inboxes_.wait_and_read(print_id, wait);
  return inboxes_.wait_and_take(print_id, wait);
}

void Supervisor::return_arrivals(const PrintId& print_id, std::vector<Arrival> arrivals,
                                 Looker looker) {
  // The operator's arrivals never left the queue, so putting them back would queue them twice.
  if (looker == Looker::kOperator) return;
  auto dropped = inboxes_.put_back(print_id, std::move(arrivals));
  // What the inbox did not take back is declined only once turns have stopped.
  if (!dropped.empty() && turns_stopped()) decline_returned(print_id, dropped);
}

CoreResult<Look> Supervisor::take_look(const PrintId& print_id, std::vector<Arrival> taken,
                                       std::chrono::nanoseconds waited, Looker looker) {
  // Whole seconds, rounded toward zero and held to the field's range: 2.9 s is recorded as 2, a
  // negative wait as 0, and anything above the 32-bit limit as that limit.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  CameraLookPayload payload{
      .waited_s = seconds > std::numeric_limits<std::uint32_t>::max()
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(std::max<std::int64_t>(seconds, 0)),
      .delivered = {}};
  // The operator's look leaves its arrivals queued for the next turn; only a
  // turn's look hands them over.
  if (looker == Looker::kTurn) {
    for (const auto& arrival : taken) payload.delivered.push_back(arrival.event.id);
  }

  // The steps that can fail the look share one lambda, so the arrivals are given back in a single
  // place. The print is looked up first, so an unknown id gets its own error before any event is
  // appended.
  const auto recorded = [&]() -> CoreResult<std::pair<PrintRecord, EventRecord>> {
    auto stored = stores_.print->print(print_id);
    if (!stored) return core_error(stored);
    if (!*stored) return std::unexpected(CoreError(CoreError::UnknownPrint{print_id}));
    auto body = EventBody::of(payload);
    if (!body) return std::unexpected(CoreError(body.error()));
    auto event = append_system_event(print_id, std::move(*body));
    if (!event) return std::unexpected(event.error());
    return std::pair(std::move(**stored), std::move(*event));
  }();
  if (!recorded) {
    // The arrivals are still this turn's to deliver.
    return_arrivals(print_id, std::move(taken), looker);
    return std::unexpected(recorded.error());
  }
  // A person looks before deciding: the look is no answer, and the print
  // goes on waiting for one.
  auto [print, event] = std::move(*recorded);

  Look look{.event = std::move(event),
            .arrived = events_of(taken),
            .frame = std::nullopt,
            .image_path = std::nullopt,
            .printer = std::nullopt,
            .job = std::nullopt,
            .detector_paused = false,
            .camera_failure = std::nullopt};
  if (config_.camera_snapshot_url) {
    auto frame = take_frame(*config_.camera_snapshot_url, look.event, print_id);
    if (frame) {
      look.frame = std::move(*frame);
    } else {
      look.camera_failure = std::move(frame.error());
    }
  }
  // The stored event was appended before the picture existed, so the frame is set on this copy by
  // hand.
  look.event.image = look.frame;
  if (look.frame) look.image_path = image_path(*look.frame);
  if (auto snapshot = read_snapshot()) look.printer = std::move(*snapshot);
  if (auto job = read_job()) look.job = std::move(*job);
  // An ended print keeps the position it had; the job now on the printer may be another one.
  if (look.job && !print.ended_at) keep_position(print, *look.job, clock_->now());
  // Both must hold, so without a printer reading this stays false even when the pause was noted.
  look.detector_paused = detector_paused(print_id) && look.printer &&
                         look.printer->connection.kind() == PrinterState::Kind::kPaused;
  return look;
}

std::expected<ImageRef, std::string> Supervisor::take_frame(const std::string& snapshot_url,
                                                            const EventRecord& event,
                                                            const PrintId& print_id) {
  auto address = WebAddress::make(snapshot_url);
  if (!address) {
    // An address that does not parse is recorded against the look's event and reaches the caller
    // as the camera's failure text.
    record_port_failure(print_id, event.id, PortFailureSite::kCameraLook, address.error().message());
    return std::unexpected(address.error().message());
  }
  return store_picture(print_id, event.id, *address, PortFailureSite::kCameraLook);
}

std::optional<std::filesystem::path> Supervisor::image_path(const ImageRef& image) {
  auto lookup = stores_.image->image(image.id);
  // A failed lookup only drops the path; the look still carries the frame's reference.
  if (!lookup) return std::nullopt;
  return lookup->file;
}

}  // namespace halvora
