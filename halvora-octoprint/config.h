// Where the OctoPrint server is, the key it expects and how long one network
// step may take.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace halvora::octoprint {

// Whether the printer's fan may be commanded; under `kAbsent` every fan
// command is refused without a request.
enum class FanMode { kCommandable, kAbsent };

struct ConfigError {
  struct EmptyApiKey {
    friend bool operator==(const EmptyApiKey&, const EmptyApiKey&) = default;
  };
  struct WrongScheme {
    std::string url;  // untrimmed
    friend bool operator==(const WrongScheme&, const WrongScheme&) = default;
  };
  struct NoHost {
    std::string url;  // untrimmed
    friend bool operator==(const NoHost&, const NoHost&) = default;
  };
  struct NoPort {
    std::string port;  // the text after the last colon
    friend bool operator==(const NoPort&, const NoPort&) = default;
  };
  // A control character would end a request line or header early, letting the
  // rest of the text pass as headers of its own.
  struct ControlInUrl {
    std::string url;  // untrimmed
    friend bool operator==(const ControlInUrl&, const ControlInUrl&) = default;
  };
  struct ControlInApiKey {
    friend bool operator==(const ControlInApiKey&, const ControlInApiKey&) = default;
  };
  // A password in the URL would reach every message that names the printer,
  // and no request carries it.
  struct UserInUrl {
    std::string url;  // untrimmed
    friend bool operator==(const UserInUrl&, const UserInUrl&) = default;
  };

  std::variant<EmptyApiKey, WrongScheme, NoHost, NoPort, ControlInUrl, ControlInApiKey, UserInUrl>
      cause;

  // Whether the refusal concerns the key rather than the URL.
  bool about_api_key() const {
    return std::holds_alternative<EmptyApiKey>(cause) ||
           std::holds_alternative<ControlInApiKey>(cause);
  }
  std::string message() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

struct Endpoint {
  std::string host;         // as written in the URL, brackets of an IPv6 literal included
  std::string path_prefix;  // empty, or "/..." without a trailing "/"
  std::uint16_t port = 80;

  // "http://" followed by a trimmed URL: an authority with an optional port,
  // then an optional path, whose trailing slashes are dropped.
  static std::expected<Endpoint, ConfigError> parse(std::string_view url);

  // "http://{host}:{port}{path_prefix}", the port always written.
  std::string to_string() const;
  // The same as a message shows it, without a query or fragment.
  std::string shown() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct OctoPrintConfig {
  static constexpr std::chrono::seconds kTimeout{10};

  Endpoint endpoint;
  std::string api_key;  // exactly as supplied, surrounding white space included
  std::chrono::milliseconds timeout = kTimeout;
  FanMode fan = FanMode::kCommandable;

  // The URL is checked first, then the key.
  static std::expected<OctoPrintConfig, ConfigError> make(std::string_view url,
                                                          std::string api_key);
};

}  // namespace halvora::octoprint
