#include "tessary-core/io/keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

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

// The grace between SIGTERM and SIGKILL: at most a second, in steps of 10 ms.
constexpr int kGraceSteps = 100;
constexpr long kGraceStepNs = 10'000'000;

// Far more children than a process supervises at once; past it a child is
// not watched.
constexpr std::size_t kMostWatched = 4096;

std::atomic<int> g_socket{-1};
std::atomic<pid_t> g_pid{-1};

// Where this process's command line lies in its memory, as its stat file
// tells (fields 48 and 49): the keeper overwrites its copy with its own name.
struct ArgumentArea {
  char* begin = nullptr;
  std::size_t size = 0;
};

ArgumentArea argument_area() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return {};
  // The fields after the name, from the third (the state) on.
  std::istringstream fields(line.substr(paren + 2));
  std::string field;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  for (int number = 3; number <= 49 && fields >> field; ++number) {
    if (number == 48) start = std::stoull(field);
    if (number == 49) end = std::stoull(field);
  }
  if (start == 0 || end <= start) return {};
  return {reinterpret_cast<char*>(start), end - start};
}

// What `ps`, `pidof` and /proc show of the keeper: its own name, not the
// program it was forked from, so that a signal meant for that program by
// name does not end the keeper with it.
void take_name(const char* name, ArgumentArea area) {
  ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
  if (area.size == 0) return;
  // The area keeps its size and ends in a NUL, so the kernel shows it as
  // the name and empty arguments.
  std::memset(area.begin, 0, area.size);
  std::memcpy(area.begin, name, std::min(std::strlen(name), area.size - 1));
}

// The keeper's whole life. It was forked from a process whose other threads
// may have held any lock, so it runs system calls only and allocates nothing.
[[noreturn]] void keep(int socket, const char* name, ArgumentArea area) {
  take_name(name, area);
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
  // The grace ends early once nothing watched is left: a stand-in that ends
  // what its command detached (reaper.h) must not be killed while it does,
  // however loaded the host.
  for (int step = 0; step < kGraceSteps; ++step) {
    bool left = false;
    for (std::size_t i = 0; i < count && !left; ++i) left = ::kill(watched[i], 0) == 0;
    if (!left) break;
    timespec pause = {0, kGraceStepNs};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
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

std::expected<void, IoError> keep_children_with_this_process(std::string_view name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (g_socket.load() >= 0) return {};
  // Prepared here: the keeper allocates nothing.
  const std::string own_name(name);
  const ArgumentArea area = argument_area();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return std::unexpected(IoError::of(last_error()));
  }
  const pid_t pid = ::fork();
  if (pid == 0) keep(pair[1], own_name.c_str(), area);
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
  g_pid.store(pid);
  return {};
}

namespace keeper {

pid_t pid() { return g_pid.load(); }

void finish() {
  const int socket = g_socket.exchange(-1);
  if (socket < 0) return;
  // Shut, not closed: a thread that took the descriptor a moment ago then
  // fails to send, instead of sending to whatever is opened under its number.
  ::shutdown(socket, SHUT_RDWR);
  // Its grace is at most a second; another waiter of this process may have
  // reaped it first (ECHILD).
  const pid_t pid = g_pid.exchange(-1);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void watch(pid_t target) { send(kWatch, target); }
void forget(pid_t target) { send(kForget, target); }

}  // namespace keeper
}  // namespace tessary
