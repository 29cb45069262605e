/*
 * Turns SIGINT and SIGTERM into a process-wide flag and count that other code polls through the
 * two accessors. After install_signal_cancel() succeeds, the handler is the writer here.
 */
#include "tessary-core/io/cancel.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tessary {
namespace {

std::atomic<bool> g_cancel{false};
std::atomic<std::uint64_t> g_count{0};

// A lock inside an atomic could deadlock if the signal interrupted its holder.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Only lock-free atomics and _exit: safe inside a signal handler.
extern "C" void handler(int) {
  g_cancel.store(true);
  // fetch_add returns the old count: 0 lets the process continue, 1 ends it.
  if (g_count.fetch_add(1) != 0) ::_exit(130);
}

}  // namespace

std::atomic<bool>& signal_cancel() { return g_cancel; }
std::atomic<std::uint64_t>& signal_count() { return g_count; }

std::expected<void, std::error_code> install_signal_cancel() {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // If SIGTERM fails, the SIGINT handler stays installed.
  for (const int signal : {SIGINT, SIGTERM}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
  }
  return {};
}

void exit_now(int status) { ::_exit(status); }

}  // namespace tessary
