/*
 * Writes a turn's situation as JSON, with the events that arrived meanwhile as an array in their
 * stored order.
 */
#include "halvora-supervisor-api/port.h"

namespace halvora {
namespace {

// An absent value becomes an explicit null, so the key stays in the object and an unknown
// `detector_warned` differs from false.
template <class T>
codec::Node or_null(const std::optional<T>& value) {
  if (!value) return codec::Node(nullptr);
  return codec::Node(*value);
}

}  // namespace

codec::Node TurnSituation::to_json() const {
  codec::Node arrivals = codec::Node::array();
  for (const auto& event : arrived_while_busy) arrivals.push(event.to_json());
  return codec::Node::object()
      .add("printer_state", or_null(printer_state))
      .add("detector_warned", or_null(detector_warned))
      .add("detector_paused_the_print", or_null(detector_paused_the_print))
      .add("arrived_while_busy", std::move(arrivals))
      .add("arrivals_left_out", std::uint64_t{arrivals_left_out});
}

}  // namespace halvora
