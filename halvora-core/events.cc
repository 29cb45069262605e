#include "halvora-core/supervisor.h"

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

void Supervisor::record_port_failure(const PrintId& print_id, const EventId& event_id,
                                     PortFailureSite site, std::string detail) {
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
