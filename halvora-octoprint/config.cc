/*
 * Turns a URL and an API key into a checked endpoint and configuration, or into a ConfigError
 * holding the first rule they break. OctoPrintConfig::make passes the URL to Endpoint::parse and
 * looks at the key only once that succeeds. An error stores its cause as data, and the sentence is
 * built only when message() visits that cause with Sentence.
 */
#include "halvora-octoprint/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "codec/refusal.h"
#include "codec/utf8.h"
#include "halvora-types/log.h"

namespace halvora::octoprint {
namespace {

constexpr std::string_view kScheme = "http://";

// The cast matters where plain char is signed: a UTF-8 byte from 0x80 up would be negative there,
// so it would pass the test for being below 0x20.
bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// A decimal number of at most 16 bits, one leading "+" allowed.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count towards
  // the five: "00080" gives 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Must come before the cast, which would wrap 65536 to port 0.
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// One overload for each alternative of ConfigError::cause and no catch-all, so a new alternative
// without a sentence here fails to compile in message().
struct Sentence {
  std::string operator()(const ConfigError::EmptyApiKey&) const {
    return "the OctoPrint API key is empty, and this instance authenticates every request";
  }
  std::string operator()(const ConfigError::WrongScheme& e) const {
    return fmt::format(
        "the OctoPrint base URL {} is not spelled with {}, which is the one scheme this adapter "
        "speaks",
        codec::quote_literal(log::shown_url(e.url)), kScheme);
  }
  std::string operator()(const ConfigError::NoHost& e) const {
    return fmt::format("the OctoPrint base URL {} names no host",
                       codec::quote_literal(log::shown_url(e.url)));
  }
  std::string operator()(const ConfigError::NoPort& e) const {
    return fmt::format("the OctoPrint base URL names {}, which is no port",
                       codec::quote_literal(e.port));
  }
  std::string operator()(const ConfigError::ControlInUrl& e) const {
    return fmt::format(
        "the OctoPrint base URL {} contains a control character, which no request can carry",
        codec::quote_literal(log::shown_url(e.url)));
  }
  std::string operator()(const ConfigError::ControlInApiKey&) const {
    return "the OctoPrint API key contains a control character, which no request header can "
           "carry";
  }
  std::string operator()(const ConfigError::UserInUrl& e) const {
    return fmt::format(
        "the OctoPrint base URL {} carries user information, which this adapter never sends: "
        "OctoPrint is asked with `octoprint.api_key` alone, so leave the user and password out",
        codec::quote_literal(log::shown_url(e.url)));
  }
};

}  // namespace

std::string ConfigError::message() const { return std::visit(Sentence{}, cause); }

std::expected<Endpoint, ConfigError> Endpoint::parse(std::string_view url) {
  const std::string_view text = codec::trim_unicode_space(url);
  if (!text.starts_with(kScheme)) {
    return std::unexpected(ConfigError{ConfigError::WrongScheme{std::string(url)}});
  }
  // Looks at the trimmed text, so a newline at the end of the URL has already been dropped while
  // one inside it is refused.
  if (has_control(text)) {
    return std::unexpected(ConfigError{ConfigError::ControlInUrl{std::string(url)}});
  }
  std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // Must run before the split at the colon: in "user:secret@h" the last colon stands before the
  // password, and NoPort would then quote "secret@h" in its message. An "@" in the path is
  // allowed.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(ConfigError{ConfigError::UserInUrl{std::string(url)}});
  }
  Endpoint endpoint;
  std::string_view host = authority;
  // The last colon is taken because an IPv6 literal has its own: "[::1]:8080" splits into host
  // "[::1]" and port 8080.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    const auto port = port_of(port_text);
    if (!port) return std::unexpected(ConfigError{ConfigError::NoPort{std::string(port_text)}});
    endpoint.port = *port;
    host = authority.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(ConfigError{ConfigError::NoHost{std::string(url)}});
  endpoint.host = std::string(host);
  while (path.ends_with('/')) path.remove_suffix(1);
  endpoint.path_prefix = std::string(path);
  return endpoint;
}

std::string Endpoint::to_string() const {
  return fmt::format("http://{}:{}{}", host, port, path_prefix);
}

std::string Endpoint::shown() const { return log::shown_url(to_string()); }

std::expected<OctoPrintConfig, ConfigError> OctoPrintConfig::make(std::string_view url,
                                                                  std::string api_key) {
  auto endpoint = Endpoint::parse(url);
  // Built in place: g++ 12 loses track of the variant moved through a
  // temporary std::unexpected and warns of an uninitialized string.
  if (!endpoint) {
    return std::expected<OctoPrintConfig, ConfigError>(std::unexpect, std::move(endpoint).error());
  }
  // Trimming serves this test alone; the key is stored as given.
  if (codec::trim_unicode_space(api_key).empty()) {
    return std::unexpected(ConfigError{ConfigError::EmptyApiKey{}});
  }
  // Checks the untrimmed key, so unlike the URL a key that ends in a newline is refused.
  if (has_control(api_key)) return std::unexpected(ConfigError{ConfigError::ControlInApiKey{}});
  return OctoPrintConfig{.endpoint = std::move(*endpoint), .api_key = std::move(api_key)};
}

}  // namespace halvora::octoprint
