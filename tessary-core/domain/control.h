// The control protocol (version 2) through which another process interrupts
// or redirects the live turn of a controlled run, the stream-json frames of
// that turn, and the name of the run's control socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessary-core/domain/harness.h"
#include "tessary-core/errors.h"

namespace tessary {

inline constexpr std::uint32_t kControlProtocolVersion = 2;
inline constexpr std::size_t kRedirectLimit = 8192;  // characters

enum class ControlReason { kUnsupported, kNoActiveTurn, kNotRunning };
std::string_view name(ControlReason reason);

// An interrupt, and the text that redirects the turn after it.
struct ControlRequest {
  std::optional<std::string> input;

  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

// The request of one line, or the sentence that refuses it.
std::expected<ControlRequest, std::string> parse_request(std::string_view line);

struct ControlResponse {
  struct Accepted {
    ControlMechanism mechanism;
    bool redirected = false;
  };
  struct Refused {
    std::string error;
    ControlReason reason;
  };
  std::variant<Accepted, Refused> answer;

  static ControlResponse refused(std::string error, ControlReason reason) {
    return {Refused{std::move(error), reason}};
  }
  bool ok() const { return std::holds_alternative<Accepted>(answer); }
  // One compact JSON object and a line feed.
  std::string to_line() const;
};

// One request a live turn's handle answered.
struct ControlEvent {
  bool delivered = false;
  bool redirected = false;              // with a delivered request
  std::optional<ControlReason> reason;  // with a refused one
  std::string at;                       // YYYY-MM-DDTHH:MM:SSZ

  friend bool operator==(const ControlEvent&, const ControlEvent&) = default;
};

inline constexpr std::string_view kNoTurnInFlight = "the run is alive but no turn is in flight";

// The stream-json frames of a claude-code turn, each ending in a line feed.
std::string prompt_frame(std::string_view text);
std::string interrupt_frame(std::string_view request_id);
// A stream-json line that ends the turn: an object whose `type` is "result".
bool is_turn_end(std::string_view line);

// Twelve hexadecimal digits of the 64-bit FNV-1a hash of `text`.
std::string digest(std::string_view text);
// The socket file name for a session within `budget` bytes, or none.
std::optional<std::string> socket_file_name(std::string_view session, std::size_t budget);
// The socket of a session in the store's "control" directory, or the refusal
// of the shortest path that could be made.
std::expected<std::filesystem::path, SocketAddressTooLong> socket_path(
    const std::filesystem::path& store, std::string_view session);

}  // namespace tessary
