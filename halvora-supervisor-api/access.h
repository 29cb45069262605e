// The turn access seam: a supervision turn's agent acts on the system through
// the HTTP API with a credential minted for that turn alone. Also the
// supervisor port's one failure type, in which the seam's refusals travel.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvora-supervisor-api/spend.h"

namespace halvora {

struct SupervisorError {
  // The agent's answer is no valid assessment.
  struct InvalidAnswer {
    std::string detail;
    friend bool operator==(const InvalidAnswer&, const InvalidAnswer&) = default;
  };
  // The agent tool refused the session's identity.
  struct IdentityRefused {
    std::string detail;
    friend bool operator==(const IdentityRefused&, const IdentityRefused&) = default;
  };
  // Whatever kept the turn from running or from being recorded.
  struct Unavailable {
    std::string detail;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  // The turn ran out of time; `detail` says how the tool was stopped and
  // what it said last.
  struct TooLong {
    std::string detail;
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };

  // The turn's processes reached a bound of the turn's (its memory, its
  // tasks) and were ended; `detail` says which.
  struct OutOfBounds {
    std::string detail;
    friend bool operator==(const OutOfBounds&, const OutOfBounds&) = default;
  };

  std::variant<InvalidAnswer, IdentityRefused, Unavailable, TooLong, OutOfBounds> cause;
  // What the run spent before it failed, when a run was made.
  TurnSpend spent{};
  // What the agent tool itself said, as `message()` quotes it, when it does:
  // the log shows a short excerpt of it there.
  std::string tool_words{};
  // The provider refused the tool's key or sign-in: what to do is said
  // first, where the operator looks before the log.
  bool key_refused = false;
  // What to do about the refusal, which `message()` ends with: the page
  // says it ahead of the tool's words.
  std::string advice{};

  // "the agent's answer failed validation: {detail}", ...
  std::string message() const;

  friend bool operator==(const SupervisorError&, const SupervisorError&) = default;
};

// How a refused sign-in's failure begins what to do when the server's
// environment hands the tool a key, which the tool takes before any sign-in:
// the variables' names follow, each between backquotes, up to ", which".
inline constexpr std::string_view kHandedKeysLead = "The server's environment hands the tool ";

// The name of the session a pass is issued for, kept exactly as given.
class TurnSession {
 public:
  // Refuses a name that is empty or only white space.
  static std::expected<TurnSession, SupervisorError> make(std::string name);

  const std::string& name() const { return name_; }

  friend bool operator==(const TurnSession&, const TurnSession&) = default;

 private:
  explicit TurnSession(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

// An IP address with a port.
class SocketAddress {
 public:
  static SocketAddress v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
  static SocketAddress v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port);

  // "127.0.0.1:8080", "[::1]:8080".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  using Address = std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>>;
  SocketAddress(Address address, std::uint16_t port) : address_(address), port_(port) {}

  Address address_;
  std::uint16_t port_;
};

// What one turn's agent is given.
class TurnPass {
 public:
  // Refuses a credential a request could not carry intact as a bearer token:
  // empty, or with a byte outside printable ASCII or a space.
  static std::expected<TurnPass, SupervisorError> make(std::optional<SocketAddress> server,
                                                       std::string credential);

  const std::string& credential() const { return credential_; }
  // Where the HTTP API listens, when the issuer knows it.
  const std::optional<SocketAddress>& server() const { return server_; }

  // HALVORA_SERVER (only when the server is known), then HALVORA_CREDENTIAL.
  std::vector<std::pair<std::string, std::string>> environment() const;

  friend bool operator==(const TurnPass&, const TurnPass&) = default;

 private:
  TurnPass(std::optional<SocketAddress> server, std::string credential)
      : server_(std::move(server)), credential_(std::move(credential)) {}

  std::optional<SocketAddress> server_;
  std::string credential_;
};

// Issues a turn's pass; shared between threads. Every refusal is
// `SupervisorError::Unavailable`.
class TurnAccess {
 public:
  virtual ~TurnAccess() = default;

  virtual std::expected<TurnPass, SupervisorError> issue(const TurnSession& session) = 0;
};

}  // namespace halvora
