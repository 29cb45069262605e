// Hostile clients that hold a server's connections as long as it lets them:
// posts that declare 2 MiB and send it slowly (to the webhook without the
// secret, at 512 bytes a second, unless told otherwise), and heads of which
// only the first byte is ever sent. Whichever connection the server closes
// is opened again on the next tick, as a hostile client would; and readers
// that pipeline page reads and never read an answer. Shared by the
// end-to-end tests and the benchmarks that measure the same loads.
// Header-only, plain POSIX.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvora::strangers {

// Lifts this process's soft limit on descriptors to its hard limit; gives
// the limit in force.
inline std::uint64_t raise_own_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

class Strangers {
 public:
  struct Options {
    std::string address;  // "127.0.0.1:port"
    int slow_posts = 1100;
    int one_byte_heads = 1100;
    std::chrono::milliseconds tick{250};
    std::size_t bytes_a_second = 512;
    // Each slow post's head and the first byte of its body; empty: a post
    // to the webhook without the secret.
    std::string post_head{};
    // Connections that send `pipelined_request` over and over, a few each
    // tick, and never read what the server answers.
    int pipelined_readers = 0;
    std::string pipelined_request{};
  };

  explicit Strangers(Options options) : options_(std::move(options)) {
    const std::size_t colon = options_.address.rfind(':');
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(options_.address.substr(colon + 1))));
    ::inet_pton(AF_INET, options_.address.substr(0, colon).c_str(), &to_.sin_addr);
    post_head_ =
        !options_.post_head.empty()
            ? options_.post_head
            : "POST /obico/webhook HTTP/1.1\r\nHost: " + options_.address +
                  "\r\nContent-Type: application/json\r\nX-Halvora-Token: not-the-secret\r\n"
                  "Content-Length: 2097152\r\n\r\n{";
    for (int i = 0; i < options_.slow_posts; ++i) slots_.push_back({true, -1});
    for (int i = 0; i < options_.one_byte_heads; ++i) slots_.push_back({false, -1});
    for (int i = 0; i < options_.pipelined_readers; ++i) slots_.push_back({false, -1, true});
    if (options_.pipelined_request.empty()) {
      options_.pipelined_request =
          "GET /page.js HTTP/1.1\r\nHost: " + options_.address + "\r\n\r\n";
    }
    for (int i = 0; i < kPipelinedEachTick; ++i) pipelined_ += options_.pipelined_request;
    // Every connection opened once before the constructor returns.
    tick();
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        std::this_thread::sleep_for(options_.tick);
        tick();
      }
    });
  }
  ~Strangers() {
    stop_ = true;
    thread_.join();
    for (auto& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;

  // Connections opened again after the server closed them.
  std::uint64_t reopened() const { return reopened_.load(); }
  // Connections open now, of those the strangers mean to hold.
  std::size_t open() const { return open_.load(); }

 private:
  struct Slot {
    bool post;
    int fd;
    bool pipelined = false;
  };
  static constexpr int kPipelinedEachTick = 8;

  int connect_once() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval bound{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0) {
      ::close(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  // Whether the server has closed its end; what it answered is dropped. A
  // pipelining reader reads nothing: it sees a reset, or fails to send.
  static bool closed_by_server(const Slot& slot) {
    if (!slot.pipelined) return closed_by_server(slot.fd);
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0;
  }
  static bool closed_by_server(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) continue;
      if (got == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
  }

  static bool send_some(int fd, std::string_view bytes) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  }

  void tick() {
    const std::size_t per_tick = std::max<std::size_t>(
        1, options_.bytes_a_second * static_cast<std::size_t>(options_.tick.count()) / 1000);
    const std::string trickle(per_tick, ' ');
    std::size_t open = 0;
    for (auto& slot : slots_) {
      if (stop_.load()) return;
      if (slot.fd >= 0 && closed_by_server(slot)) {
        ::close(slot.fd);
        slot.fd = -1;
      }
      if (slot.fd < 0) {
        slot.fd = connect_once();
        if (slot.fd < 0) continue;
        const std::string_view first = slot.pipelined ? std::string_view(pipelined_)
                                       : slot.post    ? std::string_view(post_head_)
                                                      : std::string_view("G");
        if (!send_some(slot.fd, first)) {
          ::close(slot.fd);
          slot.fd = -1;
          continue;
        }
        if (opened_all_) reopened_.fetch_add(1);
      } else if ((slot.post && !send_some(slot.fd, trickle)) ||
                 (slot.pipelined && !send_some(slot.fd, pipelined_))) {
        ::close(slot.fd);
        slot.fd = -1;
        continue;
      }
      ++open;
    }
    opened_all_ = true;
    open_ = open;
  }

  Options options_;
  sockaddr_in to_{};
  std::string post_head_;
  std::string pipelined_;
  std::vector<Slot> slots_;
  bool opened_all_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> reopened_ = 0;
  std::atomic<std::size_t> open_ = 0;
  std::thread thread_;
};

}  // namespace halvora::strangers
