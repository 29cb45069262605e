// `halvora server`: runs the supervision server in the foreground until
// SIGTERM or SIGINT, then stops it gracefully.
#pragma once

#include <filesystem>

namespace halvora {

// Writes the start-up warnings, the reconciliation's notice and the serving
// line to standard error, waits for a stop signal, and gives the exit
// status: 0 after a graceful stop, 4 when the server could not start or run
// ("halvora will not start: {}").
int run_server(const std::filesystem::path& config);

}  // namespace halvora
