// What the vision port makes of one post from the failure-detection provider,
// and the payload of the event that records a post the system could not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "halvora-types/event.h"
#include "halvora-types/raw.h"
#include "halvora-types/timestamp.h"
#include "halvora-vision-api/address.h"

namespace halvora {

// The provider's report of one detection; `clear_detection` is handed it back.
struct Detection {
  std::int64_t printer = 0;  // the provider's own number for the printer
  bool warning = false;      // reported as a warning
  bool paused = false;       // the provider paused the print

  friend bool operator==(const Detection&, const Detection&) = default;
};

// What a post says of the print it concerns, each part when given; the core
// matches it against the prints it knows.
struct Correlation {
  std::optional<std::string> file_name{};
  std::optional<Timestamp> started_at{};
  std::optional<Timestamp> ended_at{};
  // The provider's own number for the print, which the core finds a print by first.
  std::optional<std::int64_t> provider_print_id{};

  friend bool operator==(const Correlation&, const Correlation&) = default;
};

struct NormalizedAlert {
  EventSource source;                 // the provider's source name, which its events carry
  EventBody body;                     // a kind the adapter declares, and its payload
  RawBytes raw;                       // the post's body exactly as received
  std::optional<WebAddress> image{};  // where the alert's picture can be fetched
  std::optional<Correlation> correlation{};
  std::optional<Detection> detection{};  // present when the post reports one
  Timestamp received_at;                 // taken once, as normalising began
  // The post announces a filament change under way.
  bool filament_change = false;

  friend bool operator==(const NormalizedAlert&, const NormalizedAlert&) = default;
};

// A post without a valid shared secret, or one the port refused.
struct MalformedExternalEventPayload {
  static constexpr std::string_view kKind = "malformed_external_event";

  std::string detail;

  codec::Node to_json() const { return codec::Node::object().add("detail", detail); }
};

}  // namespace halvora
