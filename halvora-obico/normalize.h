// Reading one body posted to the webhook into the alert the core records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-obico/wire.h"
#include "halvora-types/timestamp.h"
#include "halvora-vision-api/port.h"

namespace halvora::obico {

// What a post says of its print's identity and times.
struct Correlation {
  std::int64_t print_id = 0;
  std::string file_name;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;

  // Refusals carry `body`, the post they were read from.
  static VisionResult<Correlation> of(const ObicoPrintInfo& print,
                                      std::span<const std::uint8_t> body);
};

// The instant `seconds` names, none for an absent one; `member` ("started_at"
// or "ended_at") names it in the refusal of a number no instant matches.
VisionResult<std::optional<Timestamp>> instant_of(const std::optional<ObicoTimestamp>& seconds,
                                                  std::string_view member,
                                                  std::span<const std::uint8_t> body);

// The alert a posted body makes, received at `received_at`, or the refusal
// of a body it cannot read (which carries the body).
VisionResult<NormalizedAlert> read(std::vector<std::uint8_t> body,
                                   const std::optional<std::string>& content_type,
                                   Timestamp received_at);

}  // namespace halvora::obico
