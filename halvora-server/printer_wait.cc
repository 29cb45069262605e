/*
 * Polls a printer from a thread of its own until one read succeeds, then calls a callback once and
 * ends. The thread works on the object's raw pointer, so stop(), which the destructor also runs,
 * joins it before the members go.
 */
#include "halvora-server/printer_wait.h"

#include "halvora-types/log.h"

namespace halvora_server {

std::unique_ptr<PrinterWait> PrinterWait::start(Read read, std::function<void()> answered,
                                                Options options, const ThreadMaker& make) {
  std::unique_ptr<PrinterWait> wait(new PrinterWait(std::move(read), std::move(answered), options));
  wait->thread_ = make([raw = wait.get()] { raw->run(); });
  return wait;
}

PrinterWait::~PrinterWait() { stop(); }

void PrinterWait::stop() {
  stop_.raise();
  if (thread_.joinable()) thread_.join();
}

bool PrinterWait::answered() const { return done_; }

void PrinterWait::run() {
  // The warning at start said it once; the next line is a minute on.
  auto next_told = std::chrono::steady_clock::now() + options_.tell_every;
  for (;;) {
    if (stop_.sleep_for(options_.interval)) return;
    auto why = read_();
    if (!why) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_told) {
      halvora::log::warning("the printer still cannot be read ({}); reading it again every {} s",
                            *why,
                            std::chrono::duration_cast<std::chrono::seconds>(options_.interval).count());
      next_told = now + options_.tell_every;
    }
  }
  answered_();
  // Set after the callback has returned, so answered() stays false while it runs and after a stop
  // that came first.
  done_ = true;
}

}  // namespace halvora_server
