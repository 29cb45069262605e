#include "halvora/serve.h"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "halvora-server/start/server.h"
#include "halvora/journal.h"
#include "halvora/service.h"
#include "halvora-types/log.h"
#include "halvora-types/timestamp.h"
#include "tessary-core/io/keeper.h"
#include "tessary-core/io/warnings.h"
#include "halvora-types/service_words.h"

namespace halvora {
namespace {

constexpr std::string_view kKeyRefusedStatus =
    "the provider refused the agent's key; see the print's page";

using journal::Priority;

// Set once, before any thread writes.
bool g_to_journal = false;

// Every line the server writes to standard error, one way (journal.h).
// Lines from several threads stay whole.
void say(Priority priority, std::string_view line) {
  static std::mutex mutex;
  const std::string written = journal::line(g_to_journal, priority, line, Timestamp::now());
  std::lock_guard lock(mutex);
  std::fwrite(written.data(), 1, written.size(), stderr);
  std::fflush(stderr);
}

Priority priority_of(log::Level level) {
  switch (level) {
    case log::Level::kError: return Priority::kError;
    case log::Level::kWarning: return Priority::kWarning;
    case log::Level::kNotice:
    case log::Level::kDebug: break;
  }
  return Priority::kNotice;
}

// One line per warning or error; debug records go nowhere.
void log_to_stderr() {
  g_to_journal = journal::is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  log::install([](log::Level level, std::string_view message) {
    if (level == log::Level::kDebug) return;
    say(priority_of(level), fmt::format("halvora: {}: {}", log::level_name(level), message));
  });
  // The agent library's warnings are the server's too, with the instant.
  tessary::set_warning_sink([](std::string_view text) { log::warning("tessary: {}", text); });
}

// A start that only the operator can mend (the configuration as the package
// installed it, a configuration refused, a state directory refused): a
// status of its own, which the systemd unit does not restart on, since
// nothing changes until the operator has acted.
constexpr int kWaitsForOperator = 10;

// The refusal's first line says what is wrong; a configuration that does not
// read shows its line under it, framed (halvora-server/start/config.cc). Each
// line is written as one, after the instant or the priority.
int will_not_start(const std::string& why, int status = 4) {
  std::string_view rest = why;
  std::string_view heading = "halvora will not start: ";
  for (;;) {
    const std::size_t end = rest.find('\n');
    say(Priority::kError, fmt::format("{}{}", heading, rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
    heading = "";
  }
  return status;
}

// What the server writes when it cannot start: the configuration's refusal
// names what is wrong, and with it what to do.
std::string refusal(const halvora_server::StartError& error) {
  if (error.kind() != halvora_server::StartError::Kind::kConfiguration) return error.message();
  return fmt::format("{}; correct it, then start the server again with {}", error.message(),
                     halvora::kRestartTheServer);
}

// The keeper is ended on every way out, so that nothing of the server is
// left for the service manager to kill.
struct KeeperEnded {
  ~KeeperEnded() { tessary::keeper::finish(); }
};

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
  const KeeperEnded keeper_ended;
  auto running = halvora_server::Server::start(config);
  if (!running) {
    if (running.error().kind() == halvora_server::StartError::Kind::kUntouchedSample) {
      // The whole sentence for the journal, then the short lines that
      // `systemctl status`, showing the journal's last lines, shows whole.
      say(Priority::kError, fmt::format("halvora: {}", running.error().message()));
      for (const std::string& line : running.error().short_lines()) say(Priority::kError, line);
      service::refused(running.error().status());
      return kWaitsForOperator;
    }
    return will_not_start(refusal(running.error()),
                          running.error().waits_for_operator() ? kWaitsForOperator : 4);
  }
  if (auto watched = (*running)->watch_stop_signals(); !watched) {
    return will_not_start(watched.error().message());
  }
  for (const auto& warning : (*running)->warnings()) {
    say(Priority::kWarning, fmt::format("halvora: warning: {}", warning));
  }
  if (const std::string* notice = (*running)->reconciliation().unobserved.notice()) {
    say(Priority::kWarning, fmt::format("halvora: {}", *notice));
  }
  const std::string address = halvora_server::address_text((*running)->bound_address());
  say(Priority::kInfo, fmt::format("halvora is serving on {}", address));
  service::ready(fmt::format("serving on {}", address));
  // The status line `systemctl status` shows says what to do first: a full
  // disk before a refused key, whose words fit its 80 columns.
  struct Said {
    std::mutex mutex;
    bool no_room = false;
    bool refused = false;  // until a turn is answered
    void tell(const std::string& address) {
      if (no_room) {
        service::status(fmt::format("serving on {}; the state directory's file system is full: "
                                    "no print is supervised until there is room",
                                    address));
      } else if (refused) {
        service::status(std::string(kKeyRefusedStatus));
      } else {
        service::status(fmt::format("serving on {}", address));
      }
    }
  };
  const auto said = std::make_shared<Said>();
  (*running)->listen_to_room([address, said](bool no_room) {
    std::lock_guard lock(said->mutex);
    said->no_room = no_room;
    said->tell(address);
  });
  (*running)->supervisor()->listen_to_turns([address, said](const PrintId&, bool key_refused) {
    std::lock_guard lock(said->mutex);
    if (said->refused == key_refused) return;
    said->refused = key_refused;
    said->tell(address);
  });
  // Told four times within systemd's interval, so that one slow answer
  // under load is not taken for a hung server.
  std::unique_ptr<service::Watchdog> watchdog;
  if (const auto interval = service::watchdog_interval()) {
    const auto every = std::max(std::chrono::milliseconds(10),
                                std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 4));
    watchdog = service::Watchdog::start(
        every, [endpoint = (*running)->bound_address(), bound = every]() {
          return service::answers(endpoint, bound);
        });
  }
  auto served = (*running)->serve_until_signalled([&watchdog] {
    service::stopping();
    if (watchdog) watchdog->stopping();
  });
  const auto took = (*running)->stop_took();
  running->reset();
  watchdog.reset();
  if (!served) return will_not_start(served.error().message());
  say(Priority::kInfo,
      fmt::format("halvora stopped; the stop took {:.1f} s", std::chrono::duration<double>(took).count()));
  return 0;
}

}  // namespace halvora
