// Cancellation of every running job by SIGINT or SIGTERM, for programs that
// let the library own their interrupt: the first signal asks the jobs to end,
// a second one gives up at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <system_error>

namespace tessary {

// Set by the first interrupt or termination signal; never cleared, so one
// interrupt cancels every run of the process, later ones included.
std::atomic<bool>& signal_cancel();
// How many such signals arrived.
std::atomic<std::uint64_t>& signal_count();

// Installs the handler for SIGINT, then SIGTERM, restarting interrupted
// system calls; the first failure is returned.
std::expected<void, std::error_code> install_signal_cancel();

// Ends the process at once: no exit handlers, nothing flushed.
[[noreturn]] void exit_now(int status);

}  // namespace tessary
