/*
 * Reads the two kinds of Obico post, a failure alert and a printer notification, from a
 * `codec::Source` into structs. Constant tables list the fields of each record, and the lambda
 * given to `source.record` picks the member by the field's position in its table, so table and
 * lambda must keep the same order. The two public readers call the private ones for event, printer
 * and print. An error at any depth is passed up in place of the result, so a caller never sees a
 * half-filled struct.
 */
#include "halvora-obico/wire.h"

namespace halvora::obico {
namespace {

using codec::Field;
using codec::Presence;
using codec::RecordShape;
using codec::Source;
using codec::Status;

// The names a notification's `type` is matched against. A failure event is matched against its own
// list of one, below.
constexpr std::string_view kEventTypeNames[] = {
    "PrintStarted", "PrintDone",    "PrintCancelled",   "PrintPaused",
    "PrintResumed", "FilamentChange", "HeaterCooledDown", "HeaterTargetReached",
};
constexpr auto kEventTypes = codec::unit_variants(kEventTypeNames);
constexpr codec::Variant kFailureEventTypes[] = {{kPrintFailure}};

// The position is the key: 0 is `id` and 1 is `name` in `read_printer`. Swapping two entries here
// without changing the reader would put values in the wrong members.
constexpr Field kPrinterFields[] = {{"id"}, {"name"}};
constexpr RecordShape kPrinterShape{"struct ObicoPrinterInfo", kPrinterFields, true};

// An array may stop after `filename`.
constexpr Field kPrintFields[] = {
    {"id"}, {"filename"}, {"started_at", Presence::kDefaulted}, {"ended_at", Presence::kDefaulted}};
constexpr RecordShape kPrintShape{"struct ObicoPrintInfo", kPrintFields, true};

constexpr Field kFailureEventFields[] = {{"type"}, {"is_warning"}, {"print_paused"}};
constexpr RecordShape kFailureEventShape{"struct ObicoFailureEvent", kFailureEventFields, true};

// The same three fields as a failure event, but the two flags are marked as defaulted, so a
// notification may leave them out.
constexpr Field kNotificationEventFields[] = {
    {"type"}, {"is_warning", Presence::kDefaulted}, {"print_paused", Presence::kDefaulted}};
constexpr RecordShape kNotificationEventShape{"struct ObicoNotificationEvent",
                                              kNotificationEventFields, true};

constexpr Field kAlertFields[] = {{"event"}, {"printer"}, {"print"}, {"img_url"}};
constexpr RecordShape kAlertShape{"struct ObicoFailureAlert", kAlertFields, true};

// The last two fields are marked optional and go through `codec::optional` in
// `read_printer_notification`; the mark and that call belong together.
constexpr Field kNotificationFields[] = {
    {"event"}, {"printer"}, {"print", Presence::kOptional}, {"img_url", Presence::kOptional}};
constexpr RecordShape kNotificationShape{"struct ObicoPrinterNotification", kNotificationFields,
                                         true};

// A plain function around the member call, so that `codec::optional` can take its address as it
// takes that of `read_print`.
codec::Read<std::string> read_string(Source& source) { return source.string(); }

// A number, or "" for no instant; null is taken by the caller.
Status read_timestamp(std::optional<ObicoTimestamp>& slot, Source& source) {
  // The result has two layers: an error from the source, or a flag that says whether a null stood
  // here. The null must be dealt with first, since the checks below would refuse it as neither
  // number nor string.
  auto null = source.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  // Cleared before any return that reports success, so null and "" both leave the slot empty
  // whatever it held.
  slot.reset();
  if (*null) return {};
  auto value = source.value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_number()) {
    // The number is kept as the codec value it was read as; nothing here converts it or checks its
    // range.
    slot = ObicoTimestamp{std::move(*value)};
    return {};
  }
  // Booleans, arrays and objects end here; strings go on to the checks below.
  if (!value->is_string()) {
    return std::unexpected(
        source.refusal("data did not match any variant of untagged enum ObicoTimestampWire"));
  }
  if (value->as_string().empty()) return {};
  // Any text is refused, even digits: "1700000000" in quotes is an error, while the bare number is
  // accepted.
  return std::unexpected(source.refusal(codec::invalid_value(
      codec::found::string(value->as_string()), "a Unix timestamp number or an empty string")));
}

codec::Read<ObicoPrinterInfo> read_printer(Source& source) {
  ObicoPrinterInfo printer;
  auto done = source.record(kPrinterShape, [&](std::size_t field, Source& value) -> Status {
    if (field == 0) return codec::assign(printer.id, value.i64());
    return codec::assign(printer.name, value.string());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return printer;
}

codec::Read<ObicoPrintInfo> read_print(Source& source) {
  ObicoPrintInfo print;
  auto done = source.record(kPrintShape, [&](std::size_t field, Source& value) -> Status {
    switch (field) {
      case 0: return codec::assign(print.id, value.i64());
      case 1: return codec::assign(print.filename, value.string());
      // `read_timestamp` fills the slot itself and returns a status, so unlike the fields above it
      // needs no `codec::assign`.
      case 2: return read_timestamp(print.started_at, value);
      default: return read_timestamp(print.ended_at, value);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return print;
}

codec::Read<ObicoFailureEvent> read_failure_event(Source& source) {
  ObicoFailureEvent event;
  auto done = source.record(kFailureEventShape, [&](std::size_t field, Source& value) -> Status {
    switch (field) {
      case 0: {
        // Read only to check it: a name outside the one-entry list is an error, and an accepted
        // name says nothing new, so it is not stored.
        auto type = codec::read_name<int>(value, kFailureEventTypes);
        if (!type) return std::unexpected(std::move(type.error()));
        return {};
      }
      case 1: return codec::assign(event.is_warning, value.boolean());
      default: return codec::assign(event.print_paused, value.boolean());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return event;
}

codec::Read<ObicoNotificationEvent> read_notification_event(Source& source) {
  ObicoNotificationEvent event;
  auto done =
      source.record(kNotificationEventShape, [&](std::size_t field, Source& value) -> Status {
        switch (field) {
          case 0:
            // Here the name does tell events apart, so unlike in `read_failure_event` it is kept.
            return codec::assign(event.type, codec::read_name<ObicoEventType>(value, kEventTypes));
          case 1: return codec::assign(event.is_warning, value.boolean());
          default: return codec::assign(event.print_paused, value.boolean());
        }
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return event;
}

}  // namespace

codec::Read<ObicoFailureAlert> read_failure_alert(Source& source) {
  ObicoFailureAlert alert;
  auto done = source.record(kAlertShape, [&](std::size_t field, Source& value) -> Status {
    switch (field) {
      case 0: return codec::assign(alert.event, read_failure_event(value));
      case 1: return codec::assign(alert.printer, read_printer(value));
      // Read directly, without `codec::optional`: an alert has to carry its print, as it has to
      // carry its image address.
      case 2: return codec::assign(alert.print, read_print(value));
      default: return codec::assign(alert.img_url, value.string());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return alert;
}

codec::Read<ObicoPrinterNotification> read_printer_notification(Source& source) {
  ObicoPrinterNotification notification;
  auto done = source.record(kNotificationShape, [&](std::size_t field, Source& value) -> Status {
    switch (field) {
      case 0: return codec::assign(notification.event, read_notification_event(value));
      case 1: return codec::assign(notification.printer, read_printer(value));
      // The reader is passed as a pointer for `codec::optional` to use on a print that is there; a
      // notification such as `PrintStarted` may come without one.
      case 2: return codec::optional(notification.print, value, &read_print);
      default: return codec::optional(notification.img_url, value, &read_string);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return notification;
}

}  // namespace halvora::obico
