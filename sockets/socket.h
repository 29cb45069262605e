// Stream sockets with a deadline: a connect that gives up, and reads and
// writes that wait only for the time left. Shared by the HTTP clients of
// tessary and of the printer adapter; it knows nothing of either.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace sockets {

using Deadline = std::chrono::steady_clock::time_point;

// Now plus `timeout`.
Deadline deadline_after(std::chrono::milliseconds timeout);

// An open socket, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// A stream socket connected to `address` by the deadline, left non-blocking
// and closed on exec. A peer that never completes the connection fails with
// `std::errc::timed_out`.
std::expected<Socket, std::error_code> connect(const sockaddr* address, socklen_t size,
                                               Deadline deadline);

// Waits until the socket is ready for `events` (POLLIN, POLLOUT);
// `std::errc::timed_out` once the deadline has passed.
std::expected<void, std::error_code> wait(int fd, short events, Deadline deadline);

// Every byte, before the deadline; never raises SIGPIPE.
std::expected<void, std::error_code> send_all(int fd, std::string_view bytes, Deadline deadline);

// At most `buffer.size()` bytes, as soon as any arrive before the deadline;
// 0 when the peer closed.
std::expected<std::size_t, std::error_code> receive(int fd, std::span<char> buffer,
                                                    Deadline deadline);

}  // namespace sockets
