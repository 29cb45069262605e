/*
 * Exercises the notifications to systemd, the watchdog and the probe of the server's own port over
 * real sockets and threads. Messages for systemd arrive at a socket whose path stands in
 * NOTIFY_SOCKET, and probes go to a loopback listener that plays one scripted peer. The
 * environment and the installed log sink belong to the whole process, so the helpers set them on
 * construction and undo them on destruction. Each helper therefore has to be declared before
 * whatever uses it, and tests that share them cannot run side by side in one process.
 */
#include "halvora/service.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvora-types/log.h"
#include "halvora/notify_socket_testing.h"

namespace halvora::service {
namespace {

using namespace std::chrono_literals;

// systemd's end of the notify protocol in a directory of the test's own,
// named in NOTIFY_SOCKET for as long as it lives.
class FakeNotifySocket {
 public:
  // The variable is set only in the body, when socket_ has already been constructed, so its path
  // is not announced before that.
  FakeNotifySocket() : dir_(made_dir()), socket_(dir_ / "notify") {
    ::setenv("NOTIFY_SOCKET", socket_.path().c_str(), 1);
  }
  // The body runs before the members are destroyed: the variable goes first, then the directory,
  // and socket_ last.
  ~FakeNotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir_);
  }

  bool bound() const { return socket_.bound(); }
  // The default bounds how long a missing message can hold a test up; the tests pass 0ms where
  // they want only what has already arrived.
  std::optional<std::string> next(std::chrono::milliseconds within = 10s) { return socket_.next(within); }

 private:
  static std::filesystem::path made_dir() {
    // mkdtemp writes the chosen name over the six X in place, so this must be a writable array and
    // not a pointer to a literal. The returned path copies the text before the array goes.
    char pattern[] = "/tmp/halvora-notify-XXXXXX";
    return ::mkdtemp(pattern);
  }
  // Declared before socket_, because members are initialised in declaration order and the socket's
  // path is made from this one.
  std::filesystem::path dir_;
  notify_testing::NotifySocket socket_;
};

// Each message is read before the next is sent, so a mismatch belongs to one call.
TEST(ServiceNotifyTest, SaysServingStoppingAndAliveAsSystemdReadsThem) {
  FakeNotifySocket systemd;
  ASSERT_TRUE(systemd.bound());
  ready("serving on 127.0.0.1:8420");
  EXPECT_EQ(systemd.next(), "READY=1\nSTATUS=serving on 127.0.0.1:8420");
  alive();
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");
  stopping();
  EXPECT_EQ(systemd.next(), "STOPPING=1\nSTATUS=stopping");
}

TEST(ServiceNotifyTest, WatchedOnlyWhenSystemdWatchesThisProcess) {
  struct Case {
    const char* usec;
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> interval;
  };
  const std::string own = std::to_string(::getpid());
  const std::string another = std::to_string(::getpid() + 1);
  // The interval is in microseconds: 30000000 gives 30 s. It counts when no pid is named or when
  // the pid is this process's; a zero, a text that is no number and an unset variable give no
  // interval.
  const Case cases[] = {
      {"30000000", std::nullopt, 30s},
      {"30000000", own, 30s},
      {"30000000", another, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"soon", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both variables are set or cleared in every round, so neither the case before nor the
    // environment the tests were started in shows through.
    if (c.usec) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (c.pid) {
      ::setenv("WATCHDOG_PID", c.pid->c_str(), 1);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    EXPECT_EQ(watchdog_interval(), c.interval) << (c.usec ? c.usec : "unset") << " "
                                               << c.pid.value_or("-");
  }
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

// The lines written through the log while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // The sink holds `this`, so the object has to stay where it is while installed. It may be
    // called from another thread than the one reading lines(), hence the lock on both sides.
    log::install([this](log::Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(level)) + ": " + std::string(text));
    });
  }
  // Replaced in the body, while mutex_ and lines_ still exist for a line that arrives just before.
  ~CapturedLog() { log::install(nullptr); }
  // Hands out a copy, so the caller can examine it without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Waits until `count` has reached `at_least`, within a generous bound.
bool reaches(const std::atomic<int>& count, int at_least) {
  // The steady clock keeps the bound at ten seconds even if the wall clock is set meanwhile.
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (count.load() < at_least) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// systemd hears that the server is alive only after it answered: a server
// that stopped answering is let go, said once, and said again once it
// answers. During the stop, which answers nothing, it is alive without a probe.
TEST(ServiceWatchdogTest, AliveOnlyWhileTheServerAnswersAndThroughoutTheStop) {
  FakeNotifySocket systemd;
  ASSERT_TRUE(systemd.bound());
  CapturedLog log;
  std::atomic<bool> answering = true;
  std::atomic<int> probes = 0;
  // The probe refers to the locals above, so the watchdog is declared after them and is destroyed
  // before them.
  auto watchdog = Watchdog::start(5ms, [&]() -> std::expected<void, std::string> {
    ++probes;
    if (answering) return {};
    return std::unexpected("no answer within 5 ms");
  });
  ASSERT_NE(watchdog, nullptr);
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");

  answering = false;
  // A probe begun before the change may still have passed.
  const int from = probes.load() + 1;
  // The count rises as a probe begins. If 7 had begun, `from` is 8, the first probe sure to see
  // the change; waiting for 9 lets a last message owed to probe 7 go out before the loop below
  // empties the socket.
  ASSERT_TRUE(reaches(probes, from + 1));
  while (systemd.next(0ms)) {
  }
  // In the same example this waits for 12, three failing probes after the drain, before checking
  // that none of them led to a message.
  ASSERT_TRUE(reaches(probes, from + 4));
  EXPECT_EQ(systemd.next(0ms), std::nullopt) << "alive though it did not answer";

  answering = true;
  EXPECT_EQ(systemd.next(), "WATCHDOG=1");

  watchdog->stopping();
  answering = false;
  const int probed = probes.load();
  // More than one is awaited, since an earlier message may still be unread when the stop begins.
  for (int ping = 0; ping < 3; ++ping) EXPECT_EQ(systemd.next(), "WATCHDOG=1");
  // One more is allowed for a probe already on its way to the counter when it was read.
  EXPECT_LE(probes.load(), probed + 1) << "probed during the stop";
  watchdog.reset();

  const std::vector<std::string> said = log.lines();
  // Several probes failed in a row, yet one warning and one notice are expected, and nothing about
  // the stop.
  ASSERT_EQ(said.size(), 2u) << ::testing::PrintToString(said);
  EXPECT_EQ(said[0],
            "warning: the server did not answer a request of its own (no answer within 5 ms); "
            "unless it answers again, systemd's watchdog ends it and the unit starts it again");
  EXPECT_EQ(said[1], "notice: the server answers its own requests again");
}

// A listener on loopback that does `serve` with each connection it takes.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads back
    // below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started once the socket listens, so a client can connect as soon as it knows the port. The
    // thread accepts a single connection and ends.
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      // Taken when the destructor shuts the socket down before anyone connected.
      if (connection < 0) return;
      serve(connection);
      ::close(connection);
    });
  }
  // The shutdown wakes an accept that still blocks, without which the join would hang. The
  // descriptor is closed only after the join, so its number cannot be reused while the thread may
  // still use it.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// The request whole, then `answer`; held open until the prober has gone.
std::function<void(int)> answering_with(std::string answer) {
  return [answer](int connection) {
    std::string request;
    char buffer[512];
    // TCP may deliver the request in pieces, so they are gathered until the blank line that ends
    // an HTTP header.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // An empty answer sends nothing and leaves the prober to run out of time. MSG_NOSIGNAL turns a
    // peer that has gone into an error instead of a SIGPIPE that would end the test program.
    if (!answer.empty()) (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    // Returning earlier would close the connection, and the case that is never answered would look
    // like one that was closed.
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
  };
}

// The request whole, then the connection closed without a word.
void closing_after_request(int connection) {
  std::string request;
  char buffer[512];
  // Read to the end first: closing with unread bytes can reset the connection instead of ending it
  // in order.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(ServiceProbeTest, AnAnswerOfAnyStatusPassesAndNothingElse) {
  namespace ip = boost::asio::ip;
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    std::optional<std::string> fails;  // how, when it does
    ip::address address = ip::address_v4::loopback();
  };
  const Case cases[] = {
      {"a page answered", answering_with("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
       std::nullopt},
      {"a refusal is an answer too", answering_with("HTTP/1.1 503 Service Unavailable\r\n\r\n"),
       std::nullopt},
      {"the wildcard address is reached on loopback", answering_with("HTTP/1.1 200 OK\r\n\r\n"),
       std::nullopt, ip::address_v4::any()},
      {"taken but never answered", answering_with(""), "no answer within 300 ms"},
      {"closed once the request came", closing_after_request,
       "the connection was closed without an answer"},
      {"no HTTP", answering_with("SSH-2.0-OpenSSH_9.2\r\n"), "what came back is no HTTP answer"},
  };
  for (const Case& c : cases) {
    // A fresh listener for each case, as each takes only one connection.
    Listener listener(c.serve);
    const auto answered = answers(ip::tcp::endpoint(c.address, listener.port()), 300ms);
    if (c.fails) {
      ASSERT_FALSE(answered) << c.name;
      EXPECT_EQ(answered.error(), *c.fails) << c.name;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(answered) << c.name << ": " << answered.error();
    }
  }
  // Nobody listening: a port just freed.
  unsigned short freed = 0;
  { freed = Listener([](int) {}).port(); }
  // The temporary listener died at the end of its statement, its thread joined and its socket
  // closed, so nothing listens on the port now.
  const auto refused = answers(ip::tcp::endpoint(ip::address_v4::loopback(), freed), 300ms);
  ASSERT_FALSE(refused);
  // Only the start is compared, as the rest is the reason for the failed connection.
  EXPECT_TRUE(refused.error().starts_with("no connection: ")) << refused.error();
}

}  // namespace
}  // namespace halvora::service
