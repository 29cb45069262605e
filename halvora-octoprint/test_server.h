// A scripted HTTP peer for the adapter's tests: it listens on a free port of
// 127.0.0.1, reads one request per connection and answers it with the next
// scripted bytes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvora-octoprint/config.h"

namespace halvora::octoprint::testing {

struct Reply {
  std::string bytes;
  // Keep the connection open after answering, until the client closes it.
  bool hold_open = false;
  // With a pause, the bytes after the first `at_once` go one at a time, this
  // far apart, until the client closes.
  std::chrono::milliseconds drip{0};
  std::size_t at_once = 0;
};

// "HTTP/1.1 {status} X" with a length and `body`.
inline Reply answer(int status, std::string_view body, std::string_view extra_head = "") {
  return Reply{"HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
               std::string(extra_head) + "\r\n" + std::string(body)};
}

struct Request {
  std::string head;  // request line and fields, without the blank line
  std::string body;

  std::string line() const { return head.substr(0, head.find("\r\n")); }
};

class TestServer {
 public:
  explicit TestServer(std::vector<Reply> replies) : replies_(replies.begin(), replies.end()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "the test server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(wake_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Endpoint endpoint(std::string prefix = "") const {
    return Endpoint{.host = "127.0.0.1", .path_prefix = std::move(prefix), .port = port_};
  }

  // The requests received so far, in order.
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` or the wake-up; false on the wake-up.
  bool await(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  bool send_all(int client, std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Lets `gap` pass; false once the client closed or the server stops.
  bool pause(int client, std::chrono::milliseconds gap) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(gap.count()));
    return ready == 0;
  }

  void serve() {
    while (await(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string received;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
      if (!await(client)) return;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    Request request{received.substr(0, head_end), received.substr(head_end + 4)};
    std::size_t length = 0;
    if (const auto at = request.head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(request.head.substr(at + 16));
    }
    while (request.body.size() < length) {
      if (!await(client)) return;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.body.append(buffer, static_cast<std::size_t>(got));
    }
    Reply reply{"HTTP/1.1 599 unscripted\r\nContent-Length: 0\r\n\r\n"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    std::string_view rest = reply.bytes;
    if (reply.drip.count() > 0) {
      if (!send_all(client, rest.substr(0, reply.at_once))) return;
      rest.remove_prefix(std::min(reply.at_once, rest.size()));
      for (; !rest.empty(); rest.remove_prefix(1)) {
        if (!send_all(client, rest.substr(0, 1)) || !pause(client, reply.drip)) return;
      }
    }
    if (!send_all(client, rest)) return;
    if (reply.hold_open) {
      while (await(client) && ::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Reply> replies_;
  std::vector<Request> requests_;
};

}  // namespace halvora::octoprint::testing
