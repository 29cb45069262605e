#include "tessary-core/io/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tessary-core/io/posix.h"

extern char** environ;

namespace tessary {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kWord = "--tessary-reaper";
// Well within the grace that whoever started it gives its group between
// SIGTERM and SIGKILL (`kStandInGrace`; 100 ms where that is not known):
// what is left is ended before that SIGKILL could orphan it.
constexpr auto kGrace = 50ms;
// Once SIGKILL is sent, how often it looks for what the kernel has handed
// over since (the children of what it killed).
constexpr auto kRound = 5ms;
// Without a pidfd, how often it checks that whoever started it still runs.
constexpr auto kStarterCheck = 100ms;

std::atomic<bool> g_can_stand_in{false};

void say(std::string_view name, std::string_view text) {
  std::string line = std::string(name) + ": " + std::string(text) + "\n";
  (void)!::write(2, line.data(), line.size());
}

// Which of this process's children a signal goes to.
enum class Reach { kAll, kOutsideOwnGroup, kOwnGroup };

// The parent of `pid` as its stat file tells, or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return -1;
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(line.substr(paren + 2));
  std::string state;
  long parent = -1;
  fields >> state >> parent;
  return static_cast<pid_t>(parent);
}

// SIGKILL to everything below `parent`, whose own children are listed before
// it is killed: one pass ends a chain that would otherwise come back one
// process at a time. A pid is signalled through a descriptor taken while it
// was still the child of `parent`, so a pid freed and taken again is never
// signalled.
void kill_below(pid_t parent) {
  for (const pid_t child : children_of(parent)) {
    const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (fd.get() < 0 || parent_of(child) != parent) continue;
    kill_below(child);
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }
}

// `signal` to each child of this process that `reach` names, or to its
// group when it leads one; with SIGKILL, to everything below it first.
void signal_children(int signal, Reach reach) {
  const pid_t own_group = ::getpgrp();
  for (const pid_t child : children_of_this_process()) {
    const pid_t group = ::getpgid(child);
    if (reach != Reach::kAll && (group == own_group) != (reach == Reach::kOwnGroup)) continue;
    if (signal == SIGKILL) kill_below(child);
    ::kill(group == child ? -child : child, signal);
  }
}

int milliseconds_until(Clock::time_point at) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Ends this process as the command ended: its exit status, or its signal
// (without a core file: the command's was written, if any).
int exit_as(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int signal = WTERMSIG(status);
  const rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  return 128 + signal;
}

int reap(pid_t starter, char** command, std::string_view name) {
  const auto not_started = [&](const std::string& why) {
    say(name, std::string("`") + command[0] + "` was not started: " + why);
    return 127;
  };
  const std::string own_name(name.substr(0, 15));
  ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(own_name.c_str()), 0, 0, 0);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return not_started(std::string("what it would detach could not be kept (") +
                       std::strerror(errno) + ")");
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, signal);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  const UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) {
    return not_started(std::string("no signal descriptor (") + std::strerror(errno) + ")");
  }
  // Watched before its death is looked for, so that no death falls between.
  const UniqueFd starter_fd(static_cast<int>(::syscall(SYS_pidfd_open, starter, 0)));
  if (::getppid() != starter) {
    return not_started("the process that asked for it has ended");
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults = handled;
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, command[0], nullptr, &attributes, command, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    return not_started(std::strerror(spawned));
  }
  // The command has its own copies: these would only hold its pipes open
  // while what it left is ended.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (const int stream : {0, 1, 2}) ::dup2(null, stream);
    ::close(null);
  }

  std::optional<int> status;  // the command's wait status
  std::optional<Clock::time_point> ending;
  // Told to stop, or its starter gone: whoever signals this process's group
  // follows with SIGKILL after its grace, if anyone does, so what that SIGKILL
  // would not reach is killed now, before this process could be killed too
  // and leave it to whoever adopts orphans then.
  bool hasty = false;
  bool killing = false;
  int watched = starter_fd.get();
  const auto begin_ending = [&] {
    if (!ending) ending = Clock::now();
  };
  const auto stop = [&](int signal) {
    if (hasty || killing) return;
    hasty = true;
    begin_ending();
    // In case the signal came to this process alone.
    signal_children(signal, Reach::kOwnGroup);
  };
  for (;;) {
    bool none_left = false;
    for (;;) {
      int wait_status = 0;
      const pid_t got = ::waitpid(-1, &wait_status, WNOHANG);
      if (got == pid) status = wait_status;
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      none_left = got < 0 && errno == ECHILD;
      break;
    }
    if (none_left) break;
    if (status && !ending) {
      begin_ending();
      signal_children(SIGTERM, Reach::kAll);
    }
    if (ending && Clock::now() >= *ending + kGrace) killing = true;
    if (killing) {
      signal_children(SIGKILL, Reach::kAll);
    } else if (hasty) {
      signal_children(SIGKILL, Reach::kOutsideOwnGroup);
    }

    // A killed child's own children are handed over before its SIGCHLD,
    // which wakes the next round; the round's bound is a fallback.
    int timeout = -1;
    if (killing) {
      timeout = static_cast<int>(kRound.count());
    } else if (ending) {
      timeout = milliseconds_until(*ending + kGrace);
    } else if (starter_fd.get() < 0) {
      timeout = static_cast<int>(kStarterCheck.count());
    }
    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {watched, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      // Nothing can wake it any more: it ends what is left now.
      begin_ending();
      killing = true;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info;
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (static_cast<int>(info.ssi_signo) != SIGCHLD) stop(static_cast<int>(info.ssi_signo));
      }
    }
    const bool starter_gone =
        watched >= 0 ? fds[1].revents != 0 : (starter_fd.get() < 0 && ::getppid() != starter);
    if (starter_gone) {
      watched = -1;
      stop(SIGTERM);
    }
  }
  // The command is a child until reaped, so its status is known by now.
  return exit_as(status.value_or(SIGKILL));
}

}  // namespace

std::optional<int> run_reaper_if_asked(int argc, char** argv, std::string_view name) {
  if (argc < 2 || argv[1] != kWord) {
    g_can_stand_in.store(true);
    return std::nullopt;
  }
  const std::string_view starter = argc > 2 ? std::string_view(argv[2]) : std::string_view();
  pid_t pid = 0;
  const auto [end, failed] = std::from_chars(starter.data(), starter.data() + starter.size(), pid);
  if (argc < 4 || failed != std::errc() || end != starter.data() + starter.size() || pid <= 0) {
    say(name, std::string("is started by the program it is part of, as `") + argv[0] + " " +
                  std::string(kWord) + " PID PROGRAM [ARGUMENT...]`");
    return 2;
  }
  return reap(pid, argv + 3, name);
}

bool stands_in(const std::vector<std::string>& args) {
  return !args.empty() && args.front() == kWord;
}

std::vector<std::string> reaper_prefix() {
  if (!g_can_stand_in.load()) return {};
  // Not this program's path: the file may have been replaced since it
  // started, and the stand-in must be this very program.
  return {"/proc/self/exe", std::string(kWord), std::to_string(::getpid())};
}

}  // namespace tessary
