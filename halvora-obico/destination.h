// Where a fetched address leads: a webhook names its image address, and one
// inside the network (this host, the LAN) is not fetched on its word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::obico {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first four for IPv4

  // A literal IPv4 or IPv6 address, the latter with or without brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
};

// "loopback", "link-local", "private" or "unspecified" for an address inside
// a network (the shared carrier-grade NAT range counts as private); none for
// one outside. An IPv4-mapped or IPv4-compatible IPv6 address is judged as
// the IPv4 address it carries.
std::optional<std::string_view> internal_kind(const IpAddress& address);

}  // namespace halvora::obico
