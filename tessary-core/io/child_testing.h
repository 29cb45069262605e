// Helpers for tests that run real child processes.
#pragma once

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace tessary {

// True once `pid` is gone or left as a zombie, within `within` (by default
// a generous bound).
inline bool process_ends(pid_t pid,
                         std::chrono::milliseconds within = std::chrono::seconds(10)) {
  using namespace std::chrono_literals;
  const auto bound = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < bound) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && line.substr(paren + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A line "NAME:   N kB" of this process's status file, in KiB.
inline std::uint64_t status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// The memory one piece of work took: what the process held when it began
// and the most it held while it ran, in MiB, and the size of the output the
// work says it kept. Measured in a child, so that the peak is the work's
// alone, after `warm_up` when given (what a long-running process has done
// once and holds from then on: its caches, its allocator's arenas);
// negative sizes when the child failed.
struct Peak {
  double idle_mib = -1;
  double peak_mib = -1;
  std::size_t kept = 0;

  double beyond_idle_mib() const { return peak_mib - idle_mib; }
};

// The child is killed, and the sizes are negative, when it has not told
// within `within`: a child forked from a process with threads may hang on a
// lock one of them held, and the test must fail rather than wait for ever.
inline Peak peak_of(const std::function<std::size_t()>& work,
                    const std::function<void()>& warm_up = nullptr,
                    std::chrono::milliseconds within = std::chrono::minutes(2)) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    if (warm_up) warm_up();
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    const double idle = static_cast<double>(status_kib("VmRSS")) / 1024;
    const std::size_t kept = work();
    const double result[3] = {idle, static_cast<double>(status_kib("VmHWM")) / 1024,
                              static_cast<double>(kept)};
    [[maybe_unused]] auto written = ::write(pipe_fds[1], result, sizeof result);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double result[3] = {-1, -1, 0};
  bool told = false;
  if (child > 0) {
    const auto bound = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          bound - std::chrono::steady_clock::now());
      pollfd ready = {pipe_fds[0], POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(
                                               left.count(), 0)));
      if (polled < 0 && errno == EINTR) continue;
      if (polled > 0) told = ::read(pipe_fds[0], result, sizeof result) == sizeof result;
      break;
    }
    if (!told) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ::close(pipe_fds[0]);
  if (!told) result[0] = result[1] = -1;
  return {result[0], result[1], static_cast<std::size_t>(result[2])};
}

}  // namespace tessary
