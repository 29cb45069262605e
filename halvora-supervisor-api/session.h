// One agent session on a print, as the supervisor port's ledger keeps it, and
// the payloads of the events that open and close one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

struct SupervisionSession {
  PrintId print_id;
  std::string session_name;
  std::string harness_identity;  // the agent tool the session runs on
  Timestamp created_at;          // when its current conversation began
  Timestamp last_turn_at;
  std::optional<Timestamp> closed_at{};
  std::optional<std::string> close_reason{};

  bool is_open() const { return !closed_at; }

  codec::Node to_json() const;
  // Members in any order; `closed_at` and `close_reason` may be missing or null.
  static codec::Read<SupervisionSession> read(codec::Source& source);

  friend bool operator==(const SupervisionSession&, const SupervisionSession&) = default;
};

struct SupervisionSessionOpenedPayload {
  static constexpr std::string_view kKind = "supervision_session_opened";

  std::string session_name;
  std::string harness_identity;

  codec::Node to_json() const;
};

struct SupervisionSessionClosedPayload {
  static constexpr std::string_view kKind = "supervision_session_closed";

  std::string session_name;
  std::string close_reason;

  codec::Node to_json() const;
};

}  // namespace halvora
