#include "halvora-server/loops/printer_wait.h"

#include <exception>

#include <fmt/format.h>

#include "halvora-types/log.h"

namespace halvora_server {

std::unique_ptr<PrinterWait> PrinterWait::start(Read read, std::function<void()> answered,
                                                Options options, const ThreadMaker& make) {
  std::unique_ptr<PrinterWait> wait(new PrinterWait(std::move(read), std::move(answered), options));
  wait->thread_ = make([raw = wait.get()] { raw->run(); });
  return wait;
}

PrinterWait::~PrinterWait() { stop(); }

void PrinterWait::raise_stop() { stop_.raise(); }

void PrinterWait::stop() {
  raise_stop();
  if (thread_.joinable()) thread_.join();
}

bool PrinterWait::answered() const { return done_; }

void PrinterWait::run() {
  // The warning at start said it once; the next line is a minute on.
  auto next_told = std::chrono::steady_clock::now() + options_.tell_every.value_or(
                                                          std::chrono::milliseconds::zero());
  for (;;) {
    if (stop_.sleep_for(options_.interval)) return;
    auto why = read_();
    // A stop asked for during the read leaves the reconciliation to the
    // next start, which reads the store afresh.
    if (stop_.raised()) return;
    if (!why) break;
    const auto now = std::chrono::steady_clock::now();
    if (options_.tell_every && now >= next_told) {
      halvora::log::warning("the printer still cannot be read ({}); reading it again every {}",
                            *why, interval_text(options_.interval));
      next_told = now + *options_.tell_every;
    }
  }
  // The thread's last frame: what escapes here would end the server.
  try {
    answered_();
  } catch (const std::exception& e) {
    halvora::log::warning(
        "{}, and what start-up left for that moment failed ({}); the server serves on without "
        "it: restart the service, whose start does it again",
        options_.moment, e.what());
  }
  done_ = true;
}

std::string interval_text(std::chrono::milliseconds interval) {
  if (interval.count() == 0 || interval % std::chrono::seconds(1) != interval.zero()) {
    return fmt::format("{} ms", interval.count());
  }
  return fmt::format("{} s", interval.count() / 1000);
}

}  // namespace halvora_server
