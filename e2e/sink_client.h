// The client side of the fake agent's sink (e2e/harness.h, `FakeAgent`): a
// turn's programs reach the test through it, as nothing they write in the
// home outlasts the turn but the tool's sign-in and conversations.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::e2e {

// What the sink named by HALVORA_FAKE_AGENT_SINK answers `request`; none
// without one, or where it cannot be reached.
inline std::optional<std::string> ask_sink(std::string_view request) {
  const char* path = std::getenv("HALVORA_FAKE_AGENT_SINK");
  if (path == nullptr || *path == '\0') return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::write(fd, request.data() + at, request.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Hands the test `bytes` as the file `name` of the fake agent's outbox.
inline bool put_to_sink(std::string_view name, std::string_view bytes) {
  std::string request = "put ";
  request.append(name).append("\n").append(bytes);
  return ask_sink(request) == "ok";
}

}  // namespace halvora::e2e
