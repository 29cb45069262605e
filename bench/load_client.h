// What the load programs share: a loopback client's socket, one request on a
// connection of its own, Obico's alert, and the server's resident memory,
// read from /proc.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace halvora::bench {

// "host:port", an IPv4 address.
inline sockaddr_in parse_address(const std::string& address) {
  sockaddr_in to{};
  const auto colon = address.rfind(':');
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  return to;
}

// The words every load program begins with.
struct LoadArguments {
  std::string address;  // host:port
  sockaddr_in to{};
  int pid = 0;  // the server's
  std::string credential;  // the operator's
  std::string print;
};

// <host:port> <server pid> <operator credential> <print id>, which up to
// `optional` more words, named in `more` for the usage, may follow; the
// usage and exit status 2 otherwise.
inline LoadArguments load_arguments(int argc, char** argv, int optional = 0,
                                    std::string_view more = "") {
  if (argc < 5 || argc > 5 + optional) {
    std::fprintf(stderr, "usage: %s <host:port> <server pid> <operator credential> <print id>%s\n",
                 argv[0], std::string(more).c_str());
    std::exit(2);
  }
  return {.address = argv[1],
          .to = parse_address(argv[1]),
          .pid = std::atoi(argv[2]),
          .credential = argv[3],
          .print = argv[4]};
}

// A connected socket with Nagle off; -1 when none.
inline int connect_to(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads until the server closes; the status of the answer, 0 when none came.
inline int read_status_until_close(int fd) {
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  if (received.size() < 12) return 0;
  return std::atoi(received.c_str() + 9);
}

// One request on a connection of its own, which the request closes
// ("Connection: close"); its answer time in ms, a failed connection's
// included. `status` is 0 when no answer came.
inline double ask(const sockaddr_in& to, std::string_view request, int* status) {
  const auto began = std::chrono::steady_clock::now();
  const int fd = connect_to(to);
  *status = 0;
  if (fd >= 0) {
    if (send_all(fd, request)) *status = read_status_until_close(fd);
    ::close(fd);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
      .count();
}

// Obico's failure alert to the webhook, with the secret that
// bench/server_config.sh configures, on a connection of its own.
inline std::string obico_alert_request(std::string_view address) {
  static constexpr std::string_view kBody =
      R"({"event":{"type":"PrintFailure","is_warning":false,"print_paused":false},)"
      R"("printer":{"id":7,"name":"bench"},"print":{"id":42,"filename":"benchy.gcode",)"
      R"("started_at":1740830400,"ended_at":null},"img_url":""})";
  return fmt::format(
      "POST /obico/webhook HTTP/1.1\r\nHost: {}\r\nX-Halvora-Token: bench-secret\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      address, kBody.size(), kBody);
}

// A line of /proc/<pid>/status, as a number ("VmRSS", "Threads"); -1 when absent.
inline long status_field(int pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

inline long rss_kb(int pid) { return status_field(pid, "VmRSS"); }

inline double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace halvora::bench
