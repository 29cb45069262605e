#include "halvora/serve.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "halvora-server/server.h"
#include "halvora-types/log.h"
#include "halvora-types/timestamp.h"

namespace halvora {
namespace {

// One line per warning or error, with the instant; debug records go nowhere.
void log_to_stderr() {
  log::install([](log::Level level, std::string_view message) {
    if (level == log::Level::kDebug) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    fmt::print(stderr, "{} halvora: {}: {}\n", Timestamp::now().to_string(),
               log::level_name(level), message);
    std::fflush(stderr);
  });
}

int will_not_start(const std::string& why) {
  fmt::print(stderr, "halvora will not start: {}\n", why);
  return 4;
}

}  // namespace

int run_server(const std::filesystem::path& config) {
  log_to_stderr();
  auto running = halvora_server::Server::start(config);
  if (!running) return will_not_start(running.error().message());
  for (const auto& warning : (*running)->warnings()) {
    fmt::print(stderr, "halvora: warning: {}\n", warning);
  }
  if (const std::string* notice = (*running)->reconciliation().unobserved.notice()) {
    fmt::print(stderr, "halvora: {}\n", *notice);
  }
  fmt::print(stderr, "halvora is serving on {}\n",
             halvora_server::address_text((*running)->bound_address()));
  std::fflush(stderr);
  auto served = (*running)->serve_until_signalled();
  running->reset();
  if (!served) return will_not_start(served.error().message());
  return 0;
}

}  // namespace halvora
