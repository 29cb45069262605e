/*
 * Turns the two payloads into JSON objects and maps wire event types to notification types and
 * their names. Both to_json methods write their own members first and leave the print's members to
 * add_print.
 */
#include "halvora-obico/events.h"

namespace halvora::obico {
namespace {

// An absent member is left out rather than written as null, so a post without a print adds no keys
// here.
void add_print(codec::Node& node, const PayloadPrint& print) {
  if (print.obico_print_id) node.add("obico_print_id", *print.obico_print_id);
  if (print.file_name) node.add("file_name", *print.file_name);
  if (print.started_at) node.add("started_at", print.started_at->to_json());
  if (print.ended_at) node.add("ended_at", print.ended_at->to_json());
}

}  // namespace

std::string_view obico_source() { return "obico"; }

ObicoNotificationType notification_type_of(ObicoEventType type) {
  // The cast needs both enums in the same order. Only the last members are compared, so keep the
  // earlier ones aligned by hand.
  static_assert(static_cast<int>(ObicoEventType::kHeaterTargetReached) ==
                static_cast<int>(ObicoNotificationType::kHeaterTarget));
  return static_cast<ObicoNotificationType>(type);
}

std::string_view to_string(ObicoNotificationType type) {
  constexpr std::string_view kNames[] = {"started", "done",    "cancelled",     "paused",
                                         "resumed", "filament_change", "heater_cooled",
                                         "heater_target"};
  // Indexed by the enum's value: kFilamentChange is 5 and finds "filament_change".
  return kNames[static_cast<std::size_t>(type)];
}

codec::Node ObicoFailureAlertPayload::to_json() const {
  auto node = codec::Node::object().add("is_warning", is_warning).add("print_paused", print_paused);
  add_print(node, print);
  return node;
}

codec::Node ObicoPrinterNotificationPayload::to_json() const {
  auto node = codec::Node::object().add("notification_type", to_string(notification_type));
  add_print(node, print);
  return node;
}

}  // namespace halvora::obico
