#include "sockets/socket.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace sockets {
namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code timed_out() { return std::make_error_code(std::errc::timed_out); }

// Whole milliseconds to the deadline, rounded up so that a poll never wakes
// just before it; 0 once it has passed.
int milliseconds_left(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
}

// A Unix socket whose listener's queue is full refuses at once instead of
// waiting: try again, a little later, until the deadline.
constexpr int kRetrySliceMs = 10;

}  // namespace

Deadline deadline_after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::release() { return std::exchange(fd_, -1); }

std::expected<void, std::error_code> wait(int fd, short events, Deadline deadline) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  while (true) {
    const int left = milliseconds_left(deadline);
    if (left == 0) return std::unexpected(timed_out());
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(last_error());
    // An error or a hang-up is ready too: the next call on the socket says which.
    if (ready > 0) return {};
  }
}

std::expected<Socket, std::error_code> connect(const sockaddr* address, socklen_t size,
                                               Deadline deadline) {
  Socket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return std::unexpected(last_error());
  while (true) {
    if (::connect(socket.fd(), address, size) == 0) return socket;
    if (errno == EAGAIN) {
      const int left = milliseconds_left(deadline);
      if (left == 0) return std::unexpected(timed_out());
      ::poll(nullptr, 0, std::min(left, kRetrySliceMs));
      continue;
    }
    // An interrupted connect goes on by itself, as one in progress does.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(last_error());
    if (auto ready = wait(socket.fd(), POLLOUT, deadline); !ready) {
      return std::unexpected(ready.error());
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(last_error());
    }
    if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
    return socket;
  }
}

std::expected<void, std::error_code> send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    if (milliseconds_left(deadline) == 0) return std::unexpected(timed_out());
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait(fd, POLLOUT, deadline); !ready) return ready;
      continue;
    }
    if (sent < 0) return std::unexpected(last_error());
    if (sent == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<std::size_t, std::error_code> receive(int fd, std::span<char> buffer,
                                                    Deadline deadline) {
  while (true) {
    // Past the deadline nothing more is taken, however fast the peer sends.
    if (milliseconds_left(deadline) == 0) return std::unexpected(timed_out());
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    if (auto ready = wait(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
  }
}

}  // namespace sockets
