// A stand-in for an OpenCode server in tests: "fake_tool_server serve --port
// N" serves the routes a controlled turn uses and streams its events. The
// prompt text chooses the behaviour: "refuse" is answered 400, "never idle"
// is admitted and never finishes, "ask" asks a permission first, "close"
// ends the event stream mid-turn; anything else answers "hello".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessary-core/io/http_testing.h"

namespace {

std::mutex mutex;
std::condition_variable changed;
std::vector<int> subscribers;
int sessions = 0;

void write_all(int fd, std::string_view bytes) { tessary::http::ScriptedServer::write(fd, bytes); }

void answer(int fd, int status, std::string_view body) {
  write_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// Sends one event to every subscriber, waiting briefly for the first one:
// a turn subscribes before it prompts, but its connection may be served later.
void broadcast(const std::string& json) {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, std::chrono::seconds(10), [] { return !subscribers.empty(); });
  const std::string data = "data: " + json + "\n\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  for (const int fd : subscribers) write_all(fd, std::string(size) + data + "\r\n");
}

void close_subscribers() {
  std::lock_guard lock(mutex);
  for (const int fd : subscribers) {
    write_all(fd, "0\r\n\r\n");
    ::shutdown(fd, SHUT_RDWR);
  }
  subscribers.clear();
}

std::string json_text(std::string_view body, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const std::size_t at = body.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + marker.size();
  return std::string(body.substr(start, body.find('"', start) - start));
}

void finish(std::string_view text) {
  broadcast(R"({"type":"session.next.text.ended","data":{"text":")" + std::string(text) + "\"}}");
  broadcast(R"({"type":"session.idle","data":{}})");
}

void serve(int fd) {
  const std::string request = tessary::http::ScriptedServer::read_request(fd);
  if (request.find("\r\n\r\n") == std::string::npos) {
    ::close(fd);
    return;
  }
  char buffer[256];
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  const auto is = [&](std::string_view method, std::string_view prefix, std::string_view suffix = "") {
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    return line.starts_with(method) && path.starts_with(prefix) && path.ends_with(suffix);
  };

  if (is("GET", "/api/health")) {
    answer(fd, 200, R"({"healthy":true,"version":"fake"})");
  } else if (is("GET", "/api/event")) {
    write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    {
      std::lock_guard lock(mutex);
      subscribers.push_back(fd);
    }
    changed.notify_all();
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    std::lock_guard lock(mutex);
    std::erase(subscribers, fd);
  } else if (is("POST", "/api/session", "/prompt")) {
    const std::string text = json_text(body, "text");
    if (text == "refuse") {
      answer(fd, 400, "prompt refused");
    } else {
      answer(fd, 200, "{}");
      broadcast(R"({"type":"session.next.prompt.admitted","data":{}})");
      if (text == "ask") {
        const std::size_t from = line.find("/api/session/") + 13;
        const std::string session = line.substr(from, line.find("/prompt") - from);
        broadcast(R"({"type":"permission.asked","data":{"id":"per_1","sessionID":")" + session + "\"}}");
      } else if (text == "close") {
        close_subscribers();
      } else if (text != "never idle") {
        finish("hello");
      }
    }
  } else if (is("POST", "/api/session", "/reply")) {
    answer(fd, 200, "{}");
    finish("answered " + json_text(body, "reply"));
  } else if (is("POST", "/api/session", "/interrupt")) {
    answer(fd, 200, "{}");
    broadcast(R"({"type":"session.idle","data":{}})");
  } else if (is("POST", "/api/session")) {
    int n;
    {
      std::lock_guard lock(mutex);
      n = ++sessions;
    }
    answer(fd, 200, R"({"id":"ses_)" + std::to_string(n) + "\"}");
  } else {
    // Like OpenCode, unknown paths get its web page.
    answer(fd, 200, "<!doctype html><html></html>");
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "serve" || std::string_view(argv[2]) != "--port") {
    std::fprintf(stderr, "usage: fake_tool_server serve --port N\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("fake_tool_server");
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
