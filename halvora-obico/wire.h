// The documents an Obico server posts to the webhook: failure alerts and
// printer notifications. Read only; members not named here are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora::obico {

enum class ObicoEventType {
  kPrintStarted,
  kPrintDone,
  kPrintCancelled,
  kPrintPaused,
  kPrintResumed,
  kFilamentChange,
  kHeaterCooledDown,
  kHeaterTargetReached,
};

// Seconds since the Unix epoch as Obico wrote them: an integer or a fraction.
// Obico writes an instant it does not know as "", which reads as no instant.
struct ObicoTimestamp {
  codec::Value seconds;  // a number

  friend bool operator==(const ObicoTimestamp&, const ObicoTimestamp&) = default;
};

struct ObicoPrinterInfo {
  std::int64_t id = 0;
  std::string name;  // read and not used
};

struct ObicoPrintInfo {
  std::int64_t id = 0;
  std::string filename;
  std::optional<ObicoTimestamp> started_at;
  std::optional<ObicoTimestamp> ended_at;

  // What Obico sends for a printer with no print: id 0 and no file.
  bool is_stub() const { return id == 0 && filename.empty(); }
};

struct ObicoFailureEvent {
  bool is_warning = false;
  bool print_paused = false;
};

struct ObicoNotificationEvent {
  ObicoEventType type = ObicoEventType::kPrintStarted;
  // Obico sends neither with a notification; read when a sender does.
  bool is_warning = false;
  bool print_paused = false;
};

struct ObicoFailureAlert {
  ObicoFailureEvent event;
  ObicoPrinterInfo printer;
  ObicoPrintInfo print;
  std::string img_url;
};

struct ObicoPrinterNotification {
  ObicoNotificationEvent event;
  ObicoPrinterInfo printer;
  std::optional<ObicoPrintInfo> print;
  std::optional<std::string> img_url;
};

// The event type whose posts are failure alerts; any other is a notification.
inline constexpr std::string_view kPrintFailure = "PrintFailure";

codec::Read<ObicoFailureAlert> read_failure_alert(codec::Source& source);
codec::Read<ObicoPrinterNotification> read_printer_notification(codec::Source& source);

}  // namespace halvora::obico
