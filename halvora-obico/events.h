// The two event kinds made from Obico's posts, and the source their events carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "halvora-obico/wire.h"
#include "halvora-types/timestamp.h"

namespace halvora::obico {

// The source of every event made from an Obico post.
std::string_view obico_source();

enum class ObicoNotificationType {
  kStarted,
  kDone,
  kCancelled,
  kPaused,
  kResumed,
  kFilamentChange,
  kHeaterCooled,
  kHeaterTarget,
};

// One for one with ObicoEventType.
ObicoNotificationType notification_type_of(ObicoEventType type);
std::string_view to_string(ObicoNotificationType type);

// The print members of both payloads; all absent for a post without a print.
struct PayloadPrint {
  std::optional<std::int64_t> obico_print_id;
  std::optional<std::string> file_name;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
};

struct ObicoFailureAlertPayload {
  static constexpr std::string_view kKind = "obico_failure_alert";

  bool is_warning = false;
  bool print_paused = false;
  PayloadPrint print;

  codec::Node to_json() const;
};

struct ObicoPrinterNotificationPayload {
  static constexpr std::string_view kKind = "obico_printer_notification";

  ObicoNotificationType notification_type = ObicoNotificationType::kStarted;
  PayloadPrint print;

  codec::Node to_json() const;
};

}  // namespace halvora::obico
