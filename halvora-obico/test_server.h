// A loopback HTTP server for tests: it answers the connections it accepts,
// in turn, with the replies it was given, and keeps the requests it read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvora::obico::testing {

class TestServer {
 public:
  struct Reply {
    std::string bytes;  // sent as they are
    // Then keep the connection open until the client closes it.
    bool hold = false;
  };

  // Listens on 127.0.0.1 at a port of the system's choosing.
  explicit TestServer(std::vector<Reply> replies);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // Each request read, head and body, as it arrived.
  std::vector<std::string> requests() const;

 private:
  void serve(std::vector<Reply> replies);
  // Waits for `fd` to be readable; false once the server is stopping.
  bool readable(int fd) const;

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace halvora::obico::testing
