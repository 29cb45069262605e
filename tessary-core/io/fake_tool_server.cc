// A stand-in for tool servers in tests. "fake_tool_server serve --port N"
// serves the OpenCode routes a controlled turn uses on a loopback port,
// "fake_tool_server server -H unix://PATH" the Crush routes on a Unix socket,
// and both stream their events. The prompt text chooses the behaviour:
// "refuse" is answered 400 ("refuse late" only once the session's next
// prompt is admitted), "never idle" is admitted and never finishes,
// "ask" asks a permission first ("ask elsewhere" for another session),
// "close" ends the event stream mid-turn, "env NAME" answers the server's
// value of NAME ("unset" without one); anything else answers "hello"
// (OpenCode) or just completes (Crush). An interrupted OpenCode run reports
// itself idle before the interrupt is answered, except "late idle", whose
// idle comes only after the session's next prompt is admitted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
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
std::set<std::string> late_idle;  // sessions running "late idle"
std::set<std::string> idle_owed;  // sessions whose interrupted run's idle is held back
std::map<std::string, int> refusals_held;  // "refuse late" prompts, unanswered

// Whether `session` was in `set`, taking it out.
bool take(std::set<std::string>& set, const std::string& session) {
  std::lock_guard lock(mutex);
  return set.erase(session) != 0;
}

void put(std::set<std::string>& set, const std::string& session) {
  std::lock_guard lock(mutex);
  set.insert(session);
}

// The held "refuse late" connection of `session`, or -1.
int take_held_refusal(const std::string& session) {
  std::lock_guard lock(mutex);
  const auto found = refusals_held.find(session);
  if (found == refusals_held.end()) return -1;
  const int fd = found->second;
  refusals_held.erase(found);
  return fd;
}

void write_all(int fd, std::string_view bytes) { tessary::http::ScriptedServer::write(fd, bytes); }

void answer(int fd, int status, std::string_view body) {
  write_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

// Sends one event to every subscriber, waiting briefly for the first one
// unless told not to: a turn subscribes before it prompts, but its
// connection may be served later.
void broadcast(const std::string& json, bool await_subscriber = true) {
  std::unique_lock lock(mutex);
  if (await_subscriber) {
    changed.wait_for(lock, std::chrono::seconds(10), [] { return !subscribers.empty(); });
  }
  const std::string data = "data: " + json + "\n\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  for (const int fd : subscribers) write_all(fd, std::string(size) + data + "\r\n");
}

// Streams events to `fd` until the client goes.
void follow(int fd) {
  write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
  {
    std::lock_guard lock(mutex);
    subscribers.push_back(fd);
  }
  changed.notify_all();
  char buffer[256];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  std::lock_guard lock(mutex);
  std::erase(subscribers, fd);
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
  const std::string marker = std::string("\"").append(key).append("\":\"");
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
  const std::string line = request.substr(0, request.find("\r\n"));
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  const auto is = [&](std::string_view method, std::string_view prefix, std::string_view suffix = "") {
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    return line.starts_with(method) && path.starts_with(prefix) && path.ends_with(suffix);
  };

  // The session named in an "/api/session/{id}{suffix}" path.
  const auto session_of = [&](std::string_view suffix) {
    const std::size_t from = line.find("/api/session/") + 13;
    return line.substr(from, line.find(suffix) - from);
  };

  const auto has = [&](std::string_view method, std::string_view fragment) {
    return line.starts_with(method) && line.find(fragment) != std::string::npos;
  };

  if (has("GET", "/v1/health")) {
    answer(fd, 200, "{}");
  } else if (has("GET", "/v1/workspaces/ws1/events?client_id=")) {
    follow(fd);
  } else if (has("POST", "/v1/workspaces/ws1/sessions?client_id=")) {
    answer(fd, 200, R"({"data":{"id":"s1"}})");
  } else if (has("POST", "/v1/workspaces/ws1/permissions/skip?client_id=")) {
    answer(fd, 200, "{}");
  } else if (has("POST", "/v1/workspaces/ws1/permissions/grant?client_id=")) {
    answer(fd, 200, "{}");
    broadcast(R"({"type":"message","payload":{"action":")" + json_text(body, "action") + "\"}}");
    broadcast(R"({"type":"run_complete"})");
  } else if (has("POST", "/v1/workspaces/ws1/agent?client_id=")) {
    const std::string text = json_text(body, "prompt");
    answer(fd, 200, "{}");
    broadcast(R"({"type":"message","payload":{"prompt":")" + text + "\"}}");
    if (text == "ask") {
      broadcast(R"({"type":"permission_request","payload":{"payload":{"id":"p1","session_id":"s1"}}})");
    } else if (text != "never idle") {
      broadcast(R"({"type":"run_complete"})");
    }
  } else if (has("POST", "/v1/workspaces")) {
    answer(fd, 200, R"({"id":"ws1"})");
  } else if (is("GET", "/api/health")) {
    answer(fd, 200, R"({"healthy":true,"version":"fake"})");
  } else if (is("GET", "/api/event")) {
    follow(fd);
  } else if (is("POST", "/api/session", "/prompt")) {
    const std::string text = json_text(body, "text");
    const std::string session = session_of("/prompt");
    if (text == "refuse") {
      answer(fd, 400, "prompt refused");
    } else if (text == "refuse late") {
      // Refused only once the session's next prompt is admitted.
      std::lock_guard lock(mutex);
      refusals_held[session] = fd;
      return;
    } else {
      answer(fd, 200, "{}");
      broadcast(R"({"type":"session.next.prompt.admitted","data":{}})");
      if (take(idle_owed, session)) broadcast(R"({"type":"session.idle","data":{}})");
      if (const int held = take_held_refusal(session); held >= 0) {
        answer(held, 400, "prompt refused");
        ::close(held);
      }
      if (text == "late idle") {
        put(late_idle, session);
      } else if (text == "ask") {
        broadcast(R"({"type":"permission.asked","data":{"id":"per_1","sessionID":")" + session + "\"}}");
      } else if (text == "ask elsewhere") {
        broadcast(R"({"type":"permission.asked","data":{"id":"per_2","sessionID":"ses_elsewhere"}})");
        finish("hello");
      } else if (text == "close") {
        close_subscribers();
      } else if (text.starts_with("env ")) {
        const char* value = std::getenv(text.substr(4).c_str());
        finish(value != nullptr ? value : "unset");
      } else if (text != "never idle") {
        finish("hello");
      }
    }
  } else if (is("POST", "/api/session", "/reply")) {
    answer(fd, 200, "{}");
    finish("answered " + json_text(body, "reply"));
  } else if (is("POST", "/api/session", "/interrupt")) {
    const std::string session = session_of("/interrupt");
    if (take(late_idle, session)) {
      put(idle_owed, session);
    } else {
      // An interrupt may come when no turn follows the events any more.
      broadcast(R"({"type":"session.idle","data":{}})", false);
    }
    answer(fd, 200, "{}");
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

int listen_on(int argc, char** argv) {
  const std::string_view mode = argc == 4 ? argv[1] : "";
  if (mode == "serve" && std::string_view(argv[2]) == "--port") {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return listener;
  }
  const std::string_view where = argc == 4 ? argv[3] : "";
  if (mode == "server" && std::string_view(argv[2]) == "-H" && where.starts_with("unix://")) {
    const std::string path(where.substr(7));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return listener;
  }
  std::fprintf(stderr, "usage: fake_tool_server serve --port N | server -H unix://PATH\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const int listener = listen_on(argc, argv);
  if (listener < 0 || ::listen(listener, 64) != 0) {
    std::perror("fake_tool_server");
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
