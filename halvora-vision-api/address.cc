#include "halvora-vision-api/address.h"

#include "codec/utf8.h"
#include "halvora-types/log.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace halvora {
namespace {

constexpr WebAddressError kNotHttp{"it must be an http:// or https:// URL"};
constexpr WebAddressError kSpaceOrControl{
    "it carries a space or a control character, which no URL does"};
constexpr WebAddressError kNoHost{"it names no host, or names one no URL can"};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A malformed sequence counts as a control character: no URL carries one.
bool carries_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = codec::next_code_point(text, i);
    if (!c || codec::is_unicode_space(*c) || is_control(*c)) return true;
  }
  return false;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// One or more digits, leading zeros allowed, up to 65535.
bool is_port(std::string_view text) {
  if (text.empty() || !all_digits(text)) return false;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  return text.size() < 5 || (text.size() == 5 && text <= "65535");
}

bool is_ipv4(std::string_view host) {
  int parts = 0;
  for (std::size_t begin = 0; begin <= host.size(); ++parts) {
    const std::size_t dot = std::min(host.find('.', begin), host.size());
    const std::string_view part = host.substr(begin, dot - begin);
    const bool number = !part.empty() && part.size() <= 3 && all_digits(part) &&
                        (part.size() == 1 || part.front() != '0') &&
                        (part.size() < 3 || part <= "255");
    if (!number) return false;
    begin = dot + 1;
  }
  return parts == 4;
}

bool is_label(std::string_view label) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  return !label.empty() && label.size() <= 63 && std::ranges::all_of(label, allowed) &&
         label.front() != '-' && label.back() != '-';
}

bool is_ipv6(std::string_view text) {
  in6_addr address;
  return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool is_authority(std::string_view authority) {
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !is_ipv6(authority.substr(1, close - 1))) return false;
    const std::string_view after = authority.substr(close + 1);
    return after.empty() || (after.front() == ':' && is_port(after.substr(1)));
  }
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return is_a_host_name(authority);
  return is_a_host_name(authority.substr(0, colon)) && is_port(authority.substr(colon + 1));
}

}  // namespace

std::expected<WebAddress, WebAddressError> WebAddress::make(std::string_view text) {
  const std::string_view trimmed = codec::trim_unicode_space(text);
  std::size_t scheme = 0;
  if (starts_with_ignoring_case(trimmed, "http://")) scheme = 7;
  if (starts_with_ignoring_case(trimmed, "https://")) scheme = 8;
  if (scheme == 0) return std::unexpected(kNotHttp);
  const std::string_view rest = trimmed.substr(scheme);
  if (carries_space_or_control(rest)) return std::unexpected(kSpaceOrControl);
  // Where the log finds user information: before the path, up to the last "@".
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
    return std::unexpected(kUserInformation);
  }
  if (!is_authority(rest.substr(0, rest.find_first_of("/?#")))) return std::unexpected(kNoHost);
  return WebAddress(std::string(trimmed));
}

std::string WebAddress::shown() const { return log::shown_url(text_); }

bool is_a_host_name(std::string_view host) {
  const std::size_t last_dot = host.rfind('.');
  const std::string_view last =
      last_dot == std::string_view::npos ? host : host.substr(last_dot + 1);
  if (!last.empty() && all_digits(last)) return is_ipv4(host);
  if (host.empty()) return false;
  for (std::size_t begin = 0; begin <= host.size();) {
    const std::size_t dot = std::min(host.find('.', begin), host.size());
    if (!is_label(host.substr(begin, dot - begin))) return false;
    begin = dot + 1;
  }
  return true;
}

}  // namespace halvora
