#include "halvora-core/supervisor.h"

#include "halvora-types/log.h"

namespace halvora {

CoreResult<EventRecord> Supervisor::append_event(const PrintId& print_id, EventSource source,
                                                 EventBody body) {
  EventDraft draft{.source = std::move(source),
                   .body = std::move(body),
                   .raw = std::nullopt,
                   .received_at = clock_->now(),
                   .print_id = print_id};
  auto record = stores_.event->append_event(draft);
  if (!record) return core_error(record);
  return std::move(*record);
}

CoreResult<EventRecord> Supervisor::append_system_event(const PrintId& print_id, EventBody body) {
  return append_event(print_id, kinds::system_source(), std::move(body));
}

namespace {

std::string_view failed_part(PortFailureSite site) {
  switch (site) {
    case PortFailureSite::kPrinterSnapshot: return "reading the printer's state";
    case PortFailureSite::kPrinterJob: return "reading the printer's job";
    case PortFailureSite::kImageWrite: return "fetching or keeping a picture";
    case PortFailureSite::kSupervisionTurn: return "a supervision turn";
    case PortFailureSite::kCameraLook: return "a look through the camera";
    case PortFailureSite::kDetectorAcknowledgement: return "acknowledging the detector's alert";
  }
  return "a port";
}

}  // namespace

void Supervisor::record_port_failure(const PrintId& print_id, const EventId& event_id,
                                     PortFailureSite site, std::string detail) {
  // The operator reads the log, not the timeline, to learn that something failed.
  log::warning("{} for print {} failed ({}): {}", failed_part(site), print_id.to_string(), name(site), detail);
  auto body = EventBody::of(PortFailurePayload{event_id, site, std::move(detail)});
  if (!body) return;
  (void)append_system_event(print_id, std::move(*body));
}

void Supervisor::record_read_failure(const PrintId& print_id,
                                     const std::optional<EventId>& event_id, PortFailureSite site,
                                     std::string detail) {
  if (event_id) record_port_failure(print_id, *event_id, site, std::move(detail));
}

}  // namespace halvora

namespace halvora {

std::optional<std::string> events::state_name(const PrinterState& state) {
  auto name = state.plain_name();
  if (!name) return std::nullopt;
  return std::string(*name);
}

bool events::shows_ended(const PrinterState& state) {
  using K = PrinterState::Kind;
  return state.kind() == K::kOperational || state.kind() == K::kError ||
         state.kind() == K::kOffline;
}

CoreResult<std::optional<PrintRecord>> Supervisor::resolve_print(const Correlation& correlation,
                                                                 bool& opened) {
  auto printer_turn = printer_turn_.acquire(own_key_);
  if (correlation.provider_print_id) {
    auto known = stores_.print->print_by_provider_id(*correlation.provider_print_id);
    if (!known) return core_error(known);
    if (*known) return std::move(*known);
  }
  if (correlation.file_name) {
    auto open = stores_.print->open_prints();
    if (!open) return core_error(open);
    for (const auto& print : *open) {
      if (print.provider_print_id || print.file_name != correlation.file_name) continue;
      if (!listing::may_have_started_it(print, correlation.started_at)) continue;
      if (!correlation.provider_print_id) return print;
      auto attached = stores_.print->attach_obico_print(print.id, *correlation.provider_print_id);
      if (!attached) return core_error(attached);
      return std::move(*attached);
    }
  }
  auto created = stores_.print->open_print(correlation.provider_print_id, correlation.file_name);
  if (!created) return core_error(created);
  opened = true;
  return std::move(*created);
}

CoreResult<Received> Supervisor::receive_event(const NormalizedAlert& alert) {
  std::optional<PrintRecord> print;
  bool opened = false;
  if (alert.correlation) {
    auto resolved = resolve_print(*alert.correlation, opened);
    if (!resolved) return std::unexpected(resolved.error());
    print = std::move(*resolved);
  }

  EventDraft draft{.source = alert.source,
                   .body = alert.body,
                   .raw = alert.raw,
                   .received_at = alert.received_at,
                   .print_id = print ? std::optional(print->id) : std::nullopt};
  auto recorded = stores_.event->append_event(draft);
  if (!recorded) return core_error(recorded);
  Received received{std::nullopt, *recorded};
  if (!print) return received;
  if (opened) {
    auto started = record_print_started(print->id, print->file_name, std::nullopt, std::nullopt);
    if (!started) return std::unexpected(started.error());
  }

  EventRecord event = std::move(*recorded);
  if (alert.image) {
    event.image = store_picture(print->id, event.id, *alert.image, PortFailureSite::kImageWrite);
  }
  if (print->ended_at) return received;
  if (alert.filament_change) {
    if (auto handled = handle_signal(*print, alert.body.kind.name()); !handled) {
      return std::unexpected(handled.error());
    }
  }

  Arrival arrival{std::move(event), alert.detection};
  if (alert.detection && alert.detection->paused) {
    note_detector_pause(print->id, arrival.event.id, *alert.detection);
  }
  if (inboxes_.claim_or_hand_over(print->id, arrival)) {
    received.turn = PendingTurn{std::move(*print), std::move(arrival), {}};
  }
  return received;
}

std::optional<ImageRef> Supervisor::store_picture(const PrintId& print_id, const EventId& event_id,
                                                  const WebAddress& address, PortFailureSite site) {
  auto fetched = vision_->fetch_image(address);
  if (!fetched) {
    record_port_failure(print_id, event_id, site, fetched.error().message());
    return std::nullopt;
  }
  auto stored = stores_.image->put_image(print_id, event_id, address.text(),
                                         fetched->content_type, fetched->bytes);
  if (!stored) {
    record_port_failure(print_id, event_id, site, stored.error().message());
    return std::nullopt;
  }
  return ImageRef{stored->id, stored->sha256};
}

}  // namespace halvora
