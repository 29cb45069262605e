#include "halvora/serve.h"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "halvora-server/start/server.h"
#include "halvora-types/log.h"
#include "halvora-types/timestamp.h"
#include "tessary-core/io/warnings.h"

namespace halvora {
namespace {

// Every line the server writes to standard error, one way: the instant, then
// the line. Lines from several threads stay whole.
void say(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  fmt::print(stderr, "{} {}\n", Timestamp::now().to_string(), line);
  std::fflush(stderr);
}

// One line per warning or error; debug records go nowhere.
void log_to_stderr() {
  log::install([](log::Level level, std::string_view message) {
    if (level == log::Level::kDebug) return;
    say(fmt::format("halvora: {}: {}", log::level_name(level), message));
  });
  // The agent library's warnings are the server's too, with the instant.
  tessary::set_warning_sink([](std::string_view text) { log::warning("tessary: {}", text); });
}

// The configuration as the package installed it: a status of its own, which
// the systemd unit does not restart on, since nothing changes until the
// operator has filled it in.
constexpr int kUntouchedSample = 10;

int will_not_start(const std::string& why, int status = 4) {
  say(fmt::format("halvora will not start: {}", why));
  return status;
}

}  // namespace

int run_server(const std::filesystem::path& config) {
  // Before the configuration and its credentials are read: another process
  // of the same user (an agent tool among them) can then neither read this
  // one's memory or environment through /proc nor trace it. The agent tools
  // are programs of their own, which the kernel makes readable again.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return will_not_start(fmt::format("its memory could not be closed to other processes: {}",
                                      std::strerror(errno)));
  }
  log_to_stderr();
  auto running = halvora_server::Server::start(config);
  if (!running) {
    const bool sample = running.error().kind() == halvora_server::StartError::Kind::kUntouchedSample;
    return will_not_start(running.error().message(), sample ? kUntouchedSample : 4);
  }
  if (auto watched = (*running)->watch_stop_signals(); !watched) {
    return will_not_start(watched.error().message());
  }
  for (const auto& warning : (*running)->warnings()) {
    say(fmt::format("halvora: warning: {}", warning));
  }
  if (const std::string* notice = (*running)->reconciliation().unobserved.notice()) {
    say(fmt::format("halvora: {}", *notice));
  }
  say(fmt::format("halvora is serving on {}", halvora_server::address_text((*running)->bound_address())));
  auto served = (*running)->serve_until_signalled();
  const auto took = (*running)->stop_took();
  running->reset();
  if (!served) return will_not_start(served.error().message());
  say(fmt::format("halvora stopped; the stop took {:.1f} s", std::chrono::duration<double>(took).count()));
  return 0;
}

}  // namespace halvora
