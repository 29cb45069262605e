#include "tessary-core/io/keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tessary {
namespace {

// One datagram: the socket pair keeps each whole, so no message is ever read
// in pieces.
struct Message {
  std::int32_t op;
  std::int32_t target;
};
constexpr std::int32_t kWatch = 1;
constexpr std::int32_t kForget = 2;

// Far more children than a process supervises at once; past it a child is
// not watched.
constexpr std::size_t kMostWatched = 4096;

std::atomic<int> g_socket{-1};

// The keeper's whole life. It was forked from a process whose other threads
// may have held any lock, so it runs system calls only and allocates nothing.
[[noreturn]] void keep(int socket) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    ::sigaction(signal, &ignore, nullptr);
  }
  ::setpgid(0, 0);
  (void)!::chdir("/");
  // Nothing of the process is held open here: not its end of the pair, which
  // must close when the process ends, nor its files, sockets or pipes.
  if (socket != 3) {
    ::dup2(socket, 3);
    socket = 3;
  }
  ::close_range(4, ~0U, 0);
  const int null = ::open("/dev/null", O_RDWR);
  for (int stream = 0; stream < 3; ++stream) ::dup2(null, stream);
  if (null > 3) ::close(null);

  static pid_t watched[kMostWatched];
  std::size_t count = 0;
  for (;;) {
    Message message{};
    const ssize_t got = ::recv(socket, &message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    // A failing socket says nothing of the process: what it runs is left alone.
    if (got < 0) ::_exit(1);
    if (got == 0) break;
    if (got != static_cast<ssize_t>(sizeof message)) continue;
    if (message.op == kWatch && count < kMostWatched) {
      watched[count++] = message.target;
    } else if (message.op == kForget) {
      for (std::size_t i = count; i-- > 0;) {
        if (watched[i] != message.target) continue;
        watched[i] = watched[--count];
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(watched[i], SIGTERM);
  if (count > 0) {
    timespec grace = {0, 100'000'000};
    while (::nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(watched[i], SIGKILL);
  ::_exit(0);
}

void send(std::int32_t op, pid_t target) {
  const int socket = g_socket.load();
  if (socket < 0) return;
  const Message message{op, static_cast<std::int32_t>(target)};
  // A keeper that is gone can be told nothing; the child runs on unwatched.
  while (::send(socket, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<void, IoError> keep_children_with_this_process() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (g_socket.load() >= 0) return {};
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(IoError::of(last_error()));
  }
  const pid_t pid = ::fork();
  if (pid == 0) keep(pair[1]);
  const std::error_code failed = pid < 0 ? last_error() : std::error_code();
  // The keeper leaves this process's group before this call returns, not
  // only once it is first scheduled: a signal to the whole group right after
  // (SIGKILL to a program that has just started its children) must not reach
  // it too.
  if (pid > 0) ::setpgid(pid, pid);
  ::close(pair[1]);
  if (pid < 0) {
    ::close(pair[0]);
    return std::unexpected(IoError::of(failed));
  }
  g_socket.store(pair[0]);
  return {};
}

namespace keeper {

void watch(pid_t target) { send(kWatch, target); }
void forget(pid_t target) { send(kForget, target); }

}  // namespace keeper
}  // namespace tessary
