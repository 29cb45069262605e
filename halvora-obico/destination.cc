/*
 * Reads literal IP addresses into bytes in network order and names the kind of internal network
 * they belong to, if any. IPv6 addresses that embed an IPv4 one are passed on to the IPv4 rules.
 */
#include "halvora-obico/destination.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace halvora::obico {
namespace {

// Needs four bytes. The masks keep the prefix bits: 172.31 gives 31 & 0xF0 = 16 and is private,
// while 172.32 gives 32 and is not.
std::optional<std::string_view> internal_v4(const std::uint8_t* b) {
  if (b[0] == 0) return "unspecified";
  if (b[0] == 127) return "loopback";
  if (b[0] == 169 && b[1] == 254) return "link-local";
  // With the carrier-grade NAT range, 100.64.0.0/10: a provider's network, not the internet.
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
      (b[0] == 100 && (b[1] & 0xC0) == 64)) {
    return "private";
  }
  return std::nullopt;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton wants a terminated string, which a view does not promise.
  const std::string z(text);
  IpAddress address;
  if (inet_pton(AF_INET, z.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, z.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

std::optional<std::string_view> internal_kind(const IpAddress& address) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return internal_v4(b);
  constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return internal_v4(b + 12);
  const bool zero_head = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_head && b[15] == 0) return "unspecified";
  if (zero_head && b[15] == 1) return "loopback";
  // IPv4-compatible, "::a.b.c.d": judged as the IPv4 address it embeds.
  if (std::all_of(b, b + 12, [](std::uint8_t x) { return x == 0; })) return internal_v4(b + 12);
  // A ten-bit prefix, fe80 to febf: 0xBF & 0xC0 is still 0x80.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return "link-local";
  // Unique local addresses, and the site-local ones they replaced.
  if ((b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0)) return "private";
  return std::nullopt;
}

}  // namespace halvora::obico
