/*
 * Exercises the deadline socket calls against real kernel sockets on the local host. `Listener`
 * provides an address that connects, refuses or stalls, depending on whether it is alive and its
 * queue is full; `Pair` provides two connected ends for reading and writing. The time-out tests
 * check the error and an upper bound on the time taken, and those for connect and receive also
 * check that the call did not give up early.
 */
#include "sockets/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace sockets {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener that accepts nobody: with a queue of one, every later
// connection waits for an accept that never comes.
class Listener {
 public:
  // Binds and listens on loopback TCP or on a Unix socket in a fresh temporary directory. The TCP
  // port stays 0 from the zeroed storage, so the kernel picks a free one, and getsockname then
  // writes the real port back into `address_`.
  explicit Listener(int family) : family_(family) {
    socket_ = Socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (family == AF_INET) {
      sockaddr_in& in = *reinterpret_cast<sockaddr_in*>(&address_);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size_ = sizeof in;
    } else {
      // A writable array, because mkdtemp replaces the X characters in place.
      char pattern[] = "/tmp/sockets-test-XXXXXX";
      dir_ = ::mkdtemp(pattern);
      sockaddr_un& un = *reinterpret_cast<sockaddr_un*>(&address_);
      un.sun_family = AF_UNIX;
      const std::string path = (dir_ / "s").string();
      std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
      size_ = sizeof un;
    }
    EXPECT_EQ(::bind(socket_.fd(), address(), size_), 0);
    EXPECT_EQ(::listen(socket_.fd(), 0), 0);
    EXPECT_EQ(::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address_), &size_), 0);
  }
  ~Listener() {
    // Closing a Unix socket leaves its file behind, so the directory is removed as well; for TCP
    // `dir_` is empty.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return size_; }
  int fd() const { return socket_.fd(); }

  // Fills the queue with connections nobody accepts.
  void fill() {
    // The results are ignored: once the queue is full an attempt may stay in progress or be
    // refused, and either will do.
    for (int i = 0; i < 3; ++i) {
      Socket filler(::socket(family_, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(filler.fd(), address(), size_);
      // Kept open until the listener goes; a filler closed at the end of each turn could give up
      // its place.
      fillers_.push_back(std::move(filler));
    }
  }

 private:
  int family_;
  Socket socket_;
  sockaddr_storage address_{};
  socklen_t size_ = sizeof address_;
  std::filesystem::path dir_;
  std::vector<Socket> fillers_;
};

TEST(ConnectTest, ConnectsOrSaysWhyNot) {
  for (int family : {AF_INET, AF_UNIX}) {
    SCOPED_TRACE(family);
    Listener listener(family);
    // Succeeds without any accept, since the kernel completes connections into the listen queue.
    auto connected = connect(listener.address(), listener.size(), deadline_after(5s));
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_GE(connected->fd(), 0);
  }
  // A port that was just free: nothing listens there.
  sockaddr_storage closed{};
  socklen_t size;
  {
    // The inner scope closes the listener after its address is copied, leaving a valid address
    // with nobody behind it.
    Listener gone(AF_INET);
    closed = *reinterpret_cast<const sockaddr_storage*>(gone.address());
    size = gone.size();
  }
  auto refused = connect(reinterpret_cast<const sockaddr*>(&closed), size, deadline_after(5s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::connection_refused);
}

TEST(ConnectTest, APeerThatNeverAcceptsRunsIntoTheDeadline) {
  // The families stall differently: TCP stays in progress and waits in poll, while a Unix socket
  // gets EAGAIN and is retried every 10 ms.
  for (int family : {AF_INET, AF_UNIX}) {
    SCOPED_TRACE(family);
    Listener listener(family);
    listener.fill();
    const auto start = Clock::now();
    auto connected = connect(listener.address(), listener.size(), deadline_after(300ms));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), std::errc::timed_out);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
  }
}

// Two ends of a connection on this host.
struct Pair {
  Pair() {
    int fds[2];
    // These ends are blocking, so the deadlines rely on MSG_DONTWAIT in `receive` and `send_all`.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = Socket(fds[0]);
    theirs = Socket(fds[1]);
  }
  Socket ours;
  Socket theirs;
};

TEST(ReceiveTest, TakesWhatArrivedAndSeesTheClose) {
  Pair pair;
  ASSERT_EQ(::write(pair.theirs.fd(), "abc", 3), 3);
  char buffer[16];
  auto got = receive(pair.ours.fd(), buffer, deadline_after(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer, *got), "abc");
  // Assigning an empty `Socket` closes the old descriptor, which the other end reads as 0 bytes.
  pair.theirs = Socket();
  got = receive(pair.ours.fd(), buffer, deadline_after(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);
}

// The deadline bounds the whole exchange, not each read: a peer that sends a
// byte at a time, each well within the time-out, still runs into it.
TEST(ReceiveTest, ADrippingPeerRunsIntoTheDeadline) {
  Pair pair;
  std::atomic<bool> stop = false;
  std::thread dripper([&] {
    while (!stop) {
      if (::send(pair.theirs.fd(), "x", 1, MSG_NOSIGNAL) != 1) return;
      ::poll(nullptr, 0, 50);
    }
  });
  const auto start = Clock::now();
  // Computed once for the whole loop; a new deadline per call would never be reached with a byte
  // arriving about every 50 ms.
  const Deadline deadline = deadline_after(400ms);
  std::size_t total = 0;
  std::expected<std::size_t, std::error_code> got;
  char buffer[16];
  while ((got = receive(pair.ours.fd(), buffer, deadline)) && *got > 0) total += *got;
  const auto took = Clock::now() - start;
  // Stop and join come before the assertions, because a failed ASSERT returns at once and
  // destroying a joinable thread ends the process.
  stop = true;
  dripper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::errc::timed_out);
  EXPECT_GT(total, 0u);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);
}

TEST(SendAllTest, APeerThatNeverReadsRunsIntoTheDeadline) {
  Pair pair;
  // 16 MiB is meant to exceed what the socket buffers hold, so `send_all` has to wait for a
  // reader.
  const std::string lots(16 << 20, 'x');
  const auto start = Clock::now();
  auto sent = send_all(pair.ours.fd(), lots, deadline_after(300ms));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), std::errc::timed_out);
  EXPECT_LT(Clock::now() - start, 10s);

  // A closed peer is an error, not a signal.
  pair.theirs = Socket();
  sent = send_all(pair.ours.fd(), "x", deadline_after(5s));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace sockets
