/*
 * Carries alerts from their arrival to a claimed supervision turn, and records events and port
 * failures on the way. `receive_event` first records the alert, matching it to the running print
 * and appending its event, and then follows it up: the picture is stored, a filament change
 * handled, a person's wait ended where the alert calls for it, and the print claimed or the
 * arrival handed over. Batches answer one result per alert, in the order given, so one alert's
 * error can stand beside another's success.
 */
#include "halvora-core/supervisor.h"

#include "codec/refusal.h"
#include "halvora-types/log.h"

namespace halvora {

CoreResult<EventRecord> Supervisor::append_event(const PrintId& print_id, EventSource source,
                                                 EventBody body) {
  // The supervisor's own events have no raw form and are stamped with its clock; an alert's draft,
  // made in `record_alerts`, keeps the alert's raw form and time of receipt.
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

// Of a tool's words, what a log line shows.
constexpr std::size_t kToolWordsShown = 200;

std::string logged_detail(std::string_view detail, std::string_view tool_words) {
  // Splits the detail around the first place the tool's words stand, so that only they are held to
  // the short limit and the server's sentence on either side keeps the full one. Without such
  // words, or when the detail does not contain them, the detail is escaped as one piece.
  const std::size_t at = tool_words.empty() ? std::string_view::npos : detail.find(tool_words);
  if (at == std::string_view::npos) return codec::escape_text(detail, log::kLineCharacters);
  return codec::escape_text(detail.substr(0, at), log::kLineCharacters) +
         codec::escape_text(tool_words, kToolWordsShown) +
         codec::escape_text(detail.substr(at + tool_words.size()), log::kLineCharacters);
}

std::string_view failed_part(PortFailureSite site) {
  switch (site) {
    case PortFailureSite::kPrinterSnapshot: return "reading the printer's state";
    case PortFailureSite::kPrinterJob: return "reading the printer's job";
    case PortFailureSite::kImageWrite: return "fetching or keeping a picture";
    case PortFailureSite::kSupervisionTurn: return "a supervision turn";
    case PortFailureSite::kCameraLook: return "a look through the camera";
    case PortFailureSite::kDetectorAcknowledgement: return "acknowledging the detector's alert";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn of a site left out.
  return "a port";
}

}  // namespace

void Supervisor::record_port_failure(const PrintId& print_id, const EventId& event_id,
                                     PortFailureSite site, std::string detail,
                                     std::string_view tool_words) {
  // The operator reads the log, not the timeline, to learn that something
  // failed: the server's own sentence, with what it quotes escaped, and of
  // the tool's words (an agent writes its tool's standard error) a short
  // excerpt; the event keeps them all.
  log::warning("{} for print {} failed ({}): {}", failed_part(site), print_id.to_string(), name(site),
               logged_detail(detail, tool_words));
  // Only once the failure is said, so that a read answered meanwhile cannot
  // say the printer answers again before it.
  if (site == PortFailureSite::kPrinterSnapshot || site == PortFailureSite::kPrinterJob) {
    printer_said_unreadable();
  }
  auto body = EventBody::of(PortFailurePayload{event_id, site, std::move(detail)});
  // A body that will not render is dropped, and a failed append is ignored below: the log line has
  // already told of the failure.
  if (!body) return;
  (void)append_system_event(print_id, std::move(*body));
}

void Supervisor::record_read_failure(const PrintId& print_id,
                                     const std::optional<EventId>& event_id, PortFailureSite site,
                                     std::string detail) {
  // Without an event to tie it to, the failure is neither logged nor recorded.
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

std::vector<CoreResult<std::optional<PrintRecord>>> Supervisor::resolve_prints(
    std::span<const NormalizedAlert> alerts) {
  // Each slot starts as a success holding no print, so the early returns below answer "no print"
  // and not an error, and the alerts are still recorded.
  std::vector<CoreResult<std::optional<PrintRecord>>> prints(alerts.size(),
                                                             std::optional<PrintRecord>());
  // Only the printer's current job is supervised: an alert of another file,
  // of an earlier run, or read while the printer cannot be, names no print,
  // and opens none.
  std::vector<std::size_t> named;
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    if (alerts[i].correlation && alerts[i].correlation->file_name) named.push_back(i);
  }
  if (named.empty()) return prints;
  {
    // Held while the job is read, the open prints settled and the alerts matched. The block must
    // end before the loop below, whose calls acquire the same turn themselves.
    auto printer_turn = printer_turn_.acquire(own_key_);
    auto observed = observe_job();
    if (!observed) return prints;
    auto settled = settle_and_adopt(*observed);
    if (settled) {
      for (const std::size_t i : named) {
        prints[i] = match_running(settled->running, *alerts[i].correlation);
      }
      return prints;
    }
    // A lone alert takes the error itself. This also ends the recursion, since the loop below
    // passes spans of one.
    if (named.size() == 1) {
      prints[named.front()] = std::unexpected(std::move(settled.error()));
      return prints;
    }
  }
  // Each reads the job again, as it would have alone.
  for (const std::size_t i : named) {
    prints[i] = std::move(resolve_prints(alerts.subspan(i, 1)).front());
  }
  return prints;
}

CoreResult<std::optional<PrintRecord>> Supervisor::match_running(
    std::optional<PrintRecord>& running, const Correlation& correlation) {
  // The file name and the start must both fit, or the alert names no print.
  if (!running || running->file_name != correlation.file_name) return std::nullopt;
  if (!listing::may_have_started_it(*running, correlation.started_at)) return std::nullopt;
  if (correlation.provider_print_id && !running->provider_print_id) {
    auto attached = stores_.print->attach_obico_print(running->id, *correlation.provider_print_id);
    if (!attached) return core_error(attached);
    // Written back through the reference, so the next alert of the batch sees the id attached and
    // does not attach it again.
    running = std::move(*attached);
  }
  return running;
}

std::vector<CoreResult<EventRecord>> Supervisor::append_in_order(
    std::span<const EventDraft> drafts) {
  std::vector<CoreResult<EventRecord>> appended;
  appended.reserve(drafts.size());
  if (drafts.size() > 1) {
    // Several drafts are first tried as one append. If that fails, each is appended alone, so
    // every draft gets its own result; this relies on a failed batch having stored nothing, or its
    // events would appear twice.
    if (auto all = stores_.event->append_events(drafts)) {
      for (auto& record : *all) appended.emplace_back(std::move(record));
      return appended;
    }
  }
  for (const EventDraft& draft : drafts) {
    auto record = stores_.event->append_event(draft);
    if (!record) {
      appended.emplace_back(core_error(record));
    } else {
      appended.emplace_back(std::move(*record));
    }
  }
  return appended;
}

CoreResult<RecordedAlert> Supervisor::record_alert(const NormalizedAlert& alert) {
  return std::move(record_alerts(std::span(&alert, 1)).front());
}

std::vector<CoreResult<RecordedAlert>> Supervisor::record_alerts(
    std::span<const NormalizedAlert> alerts) {
  auto prints = resolve_prints(alerts);
  std::vector<EventDraft> drafts;
  drafts.reserve(alerts.size());
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    // An alert whose print could not be resolved gets no draft, so `drafts` may be shorter than
    // `alerts`.
    if (!prints[i]) continue;
    const NormalizedAlert& alert = alerts[i];
    const auto& print = *prints[i];
    drafts.push_back(EventDraft{.source = alert.source,
                                .body = alert.body,
                                .raw = alert.raw,
                                .received_at = alert.received_at,
                                .print_id = print ? std::optional(print->id) : std::nullopt});
  }
  auto appended = append_in_order(drafts);
  std::vector<CoreResult<RecordedAlert>> recorded;
  recorded.reserve(alerts.size());
  auto next = appended.begin();
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    if (!prints[i]) {
      recorded.emplace_back(std::unexpected(std::move(prints[i].error())));
      continue;
    }
    // Advances only for alerts that had a draft. Of three alerts with the second unresolved,
    // `appended` holds two results, and the third alert takes the second of them.
    auto& event = *next++;
    if (!event) {
      recorded.emplace_back(std::unexpected(std::move(event.error())));
      continue;
    }
    RecordedAlert out{.event = std::move(*event), .print = std::move(*prints[i])};
    if (out.print) {
      out.image = alerts[i].image;
      out.detection = alerts[i].detection;
      out.filament_change = alerts[i].filament_change;
    }
    recorded.emplace_back(std::move(out));
  }
  return recorded;
}

CoreResult<Received> Supervisor::follow_alert(RecordedAlert recorded) {
  Received received{std::nullopt, std::move(recorded.event)};
  if (!recorded.print) return received;
  PrintRecord& print = *recorded.print;
  if (recorded.image) {
    // A picture that cannot be had does not stop the follow-up: `store_picture` has recorded the
    // failure, and the event is answered without an image.
    if (auto stored = store_picture(print.id, received.event.id, *recorded.image,
                                    PortFailureSite::kImageWrite)) {
      received.event.image = *stored;
    }
  }
  // A print already over still gets its picture stored, but no signal handled and no turn.
  if (print.ended_at) return received;
  if (recorded.filament_change) {
    // An error here ends the follow-up before a wait is ended or a turn claimed, though the event
    // is already stored.
    if (auto handled = handle_signal(print, received.event.body.kind.name()); !handled) {
      return std::unexpected(handled.error());
    }
  }

  // A failure alert is news a waiting person has not seen: the wait ends and
  // a turn starts at once. Any other notice leaves the wait as it is, and
  // starts no turn during it.
  if (recorded.detection || trigger_of(received.event.body.kind) == kAlertTrigger) {
    end_wait(print.id, PrintWaitEndedPayload{.cause = WaitEndCause::kFailureAlert,
                                             .alert_event_id = received.event.id});
  } else if (waiting_for_person(print.id)) {
    return received;
  }

  // Built only now, so that the event it is made from already refers to the stored picture.
  Arrival arrival = Arrival::of(received.event, recorded.detection);
  if (recorded.detection && recorded.detection->paused) {
    // Noted before the print is claimed, so that the turn the claim leads to finds the pause in
    // the table.
    note_detector_pause(print.id, arrival.event.id, *recorded.detection);
  }
  if (inboxes_.claim_or_hand_over(print.id, arrival)) {
    // `print` refers into `recorded`, which this function owns, so it may be moved out once the
    // claim has succeeded.
    received.turn = PendingTurn{std::move(print), std::move(arrival), {}};
  }
  return received;
}

CoreResult<Received> Supervisor::receive_event(const NormalizedAlert& alert) {
  auto recorded = record_alert(alert);
  if (!recorded) return std::unexpected(recorded.error());
  return follow_alert(std::move(*recorded));
}

std::expected<ImageRef, std::string> Supervisor::store_picture(const PrintId& print_id,
                                                               const EventId& event_id,
                                                               const WebAddress& address,
                                                               PortFailureSite site) {
  // Both failures below pass through here, recorded against the event and then returned, so a
  // caller need not record them again.
  const auto failed = [&](std::string words) -> std::expected<ImageRef, std::string> {
    record_port_failure(print_id, event_id, site, words);
    return std::unexpected(std::move(words));
  };
  auto fetched = vision_->fetch_image(address);
  if (!fetched) return failed(fetched.error().message());
  auto stored = stores_.image->put_image(print_id, event_id, address.shown(),
                                         fetched->content_type, fetched->bytes);
  if (!stored) return failed(stored.error().message());
  return ImageRef{stored->id, stored->sha256};
}

}  // namespace halvora
