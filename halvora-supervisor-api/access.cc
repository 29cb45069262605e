/*
 * Makes the checked values a turn's agent is given, and the sentences its failures are told in.
 * The constructors of `TurnSession` and `TurnPass` are private, so outside code gets a new one
 * through `make`, which checks the text first and answers a bad one with `Unavailable`.
 * `environment` can therefore write out a pass without checking it again.
 */
#include "halvora-supervisor-api/access.h"

#include "codec/utf8.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace halvora {
namespace {

// One overload for each alternative of `cause`; an alternative added without one does not compile.
struct Sentence {
  std::string operator()(const SupervisorError::InvalidAnswer& e) const {
    return fmt::format("the agent's answer failed validation: {}", e.detail);
  }
  std::string operator()(const SupervisorError::IdentityRefused& e) const {
    return fmt::format("the harness refused the identity: {}", e.detail);
  }
  std::string operator()(const SupervisorError::Unavailable& e) const {
    return fmt::format("the harness is unavailable: {}", e.detail);
  }
  std::string operator()(const SupervisorError::TooLong& e) const {
    // Without a detail the colon is dropped too.
    if (e.detail.empty()) return "the turn took too long";
    return "the turn took too long: " + e.detail;
  }
  std::string operator()(const SupervisorError::OutOfBounds& e) const {
    return "the turn ran out of its bounds: " + e.detail;
  }
};

std::unexpected<SupervisorError> unavailable(std::string detail) {
  return std::unexpected(SupervisorError{SupervisorError::Unavailable{std::move(detail)}});
}

// Empty text is blank, as the loop never runs. Bytes that decode to no code point, such as a lone
// 0xFF, make the text not blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = codec::next_code_point(text, i);
    if (!c || !codec::is_unicode_space(*c)) return false;
  }
  return true;
}

}  // namespace

// Only `cause` is read: advice or the tool's words appear here just as far as the detail already
// holds them.
std::string SupervisorError::message() const { return std::visit(Sentence{}, cause); }

std::expected<TurnSession, SupervisorError> TurnSession::make(std::string name) {
  if (is_blank(name)) return unavailable("a run in no session is issued no credential");
  return TurnSession(std::move(name));
}

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
  return SocketAddress(address, port);
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& address, std::uint16_t port) {
  return SocketAddress(address, port);
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<0>(&address_)) {
    inet_ntop(AF_INET, v4->data(), text, sizeof text);
    return fmt::format("{}:{}", text, port_);
  }
  const auto& v6 = std::get<1>(address_);
  // inet_ntop writes the deprecated IPv4-compatible addresses (::a:b, a not 0)
  // with a dotted tail; the standard form keeps dots for IPv4-mapped ones only.
  if (std::all_of(v6.begin(), v6.begin() + 12, [](std::uint8_t b) { return b == 0; }) &&
      (v6[12] != 0 || v6[13] != 0)) {
    // Bytes 1, 2, 3, 4 at the end give 1 << 8 | 2 = 0x102 and 3 << 8 | 4 = 0x304, so
    // "[::102:304]". An address such as ::1 has zeros in bytes 12 and 13 and goes to `inet_ntop`.
    return fmt::format("[::{:x}:{:x}]:{}", v6[12] << 8 | v6[13], v6[14] << 8 | v6[15], port_);
  }
  inet_ntop(AF_INET6, v6.data(), text, sizeof text);
  // The brackets keep the address's own colons apart from the one before the port.
  return fmt::format("[{}]:{}", text, port_);
}

std::expected<TurnPass, SupervisorError> TurnPass::make(std::optional<SocketAddress> server,
                                                        std::string credential) {
  // Where `char` is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
  // unsigned they fail the upper one.
  const bool intact = !credential.empty() && std::ranges::all_of(credential, [](char c) {
    return c >= 0x21 && c <= 0x7E;
  });
  if (!intact) {
    return unavailable("the credential minted for this run is not one a request carries intact");
  }
  return TurnPass(std::move(server), std::move(credential));
}

std::vector<std::pair<std::string, std::string>> TurnPass::environment() const {
  std::vector<std::pair<std::string, std::string>> assignments;
  if (server_) assignments.emplace_back("HALVORA_SERVER", "http://" + server_->to_string());
  assignments.emplace_back("HALVORA_CREDENTIAL", credential_);
  return assignments;
}

}  // namespace halvora
