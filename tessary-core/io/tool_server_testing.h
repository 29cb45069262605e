// Test support for tool servers: a free loopback port and launch plans for
// the fake OpenCode server built beside the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "tessary-core/io/server_pool.h"

namespace tessary::server_pool {

// The build must define the macro as a string literal, or this header does not compile.
inline constexpr std::string_view kFakeToolServer = TESSARY_FAKE_TOOL_SERVER;

// Binding with the port left at zero lets the system pick one, and getsockname reads it back.
// Closing the socket gives the port up, so nothing reserves it for the caller.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  ::close(fd);
  // The port is stored in network byte order.
  return ntohs(addr.sin_port);
}

inline constexpr std::array<std::string_view, 1> kServe = {"serve"};
inline constexpr std::array<std::string_view, 2> kPortArgs = {"--port", "{address}"};
inline constexpr ServeCommand kFakeServe{kServe, kPortArgs, {}, ServerTransport::kTcp};

// The conversion is dereferenced unchecked, so `port` must be one that Port::from accepts.
inline ServerAddress tcp_address(std::uint16_t port) {
  return ServerAddress{ServerAddress::Tcp{*Port::from(port)}};
}

// Asks for a port anew on each call; the plan is dereferenced unchecked, so `program` must be
// acceptable to LaunchPlan::make.
inline LaunchPlan fake_plan(std::string_view program = kFakeToolServer) {
  return *LaunchPlan::make(program, kFakeServe, {}, tcp_address(free_port()), {});
}

}  // namespace tessary::server_pool
