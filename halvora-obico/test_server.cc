/*
 * A single worker thread plays a scripted HTTP peer: for each reply it accepts one connection,
 * reads one request, records it and sends the reply's bytes. The constructor binds the socket and
 * opens the stop pipe before it starts the thread, so the port is known and clients can queue once
 * it returns. The destructor writes to that pipe to end a wait in `readable`, and joins before it
 * closes any descriptor the thread uses. `requests_` is shared between the threads under `mutex_`.
 */
#include "halvora-obico/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace halvora::obico::testing {
namespace {

// The length a request head declares for its body.
std::size_t declared_length(std::string_view head) {
  for (std::string_view name : {"Content-Length:", "content-length:"}) {
    const std::size_t at = head.find(name);
    // The view ends before the blank line, but the request it points into goes on with CRLF, so
    // the parse stops there even when this header is the last.
    if (at != std::string_view::npos) return std::strtoul(head.data() + at + name.size(), nullptr, 10);
  }
  return 0;
}

}  // namespace

TestServer::TestServer(std::vector<Reply> replies) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the test server could not listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, replies = std::move(replies)]() mutable { serve(std::move(replies)); });
}

TestServer::~TestServer() {
  [[maybe_unused]] auto written = write(stop_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stop_[0]);
  close(stop_[1]);
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestServer::readable(int fd) const {
  pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
  }
  // The stop byte is never read from the pipe, so once it is written each later wait returns false
  // as well.
  return (fds[1].revents & POLLIN) == 0;
}

void TestServer::serve(std::vector<Reply> replies) {
  for (const Reply& reply : replies) {
    if (!readable(listener_)) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept uses up its reply; the next connection gets the one after it.
    if (connection < 0) continue;
    std::string request;
    char buffer[4096];
    // The whole request first: closing on unread bytes would reset the connection.
    for (;;) {
      const std::size_t end = request.find("\r\n\r\n");
      // The 4 is the blank line's CRLF CRLF: a head of 100 bytes declaring 5 is whole at 109.
      if (end != std::string::npos &&
          request.size() >= end + 4 + declared_length(std::string_view(request).substr(0, end))) {
        break;
      }
      if (!readable(connection)) return (void)close(connection);
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // `requests()`.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    for (std::size_t sent = 0; sent < reply.bytes.size();) {
      const ssize_t n = send(connection, reply.bytes.data() + sent, reply.bytes.size() - sent,
                             MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    while (reply.hold && readable(connection) && recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    close(connection);
  }
}

}  // namespace halvora::obico::testing
