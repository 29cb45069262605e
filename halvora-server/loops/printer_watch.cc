/*
 * One thread has the supervisor read its snapshot, sleeps for the interval and starts again, until
 * the stop flag is raised or the supervisor is gone.
 */
#include "halvora-server/loops/printer_watch.h"

#include <algorithm>

namespace halvora_server {

std::unique_ptr<PrinterWatch> PrinterWatch::start(std::weak_ptr<halvora::Supervisor> supervisor,
                                                  std::chrono::milliseconds interval,
                                                  const ThreadMaker& make) {
  std::unique_ptr<PrinterWatch> watch(new PrinterWatch(std::move(supervisor), interval));
  watch->thread_ = make([raw = watch.get()] { raw->run(); });
  return watch;
}

PrinterWatch::~PrinterWatch() { stop(); }

void PrinterWatch::raise_stop() { stop_.raise(); }

void PrinterWatch::stop() {
  raise_stop();
  if (thread_.joinable()) thread_.join();
}

std::chrono::milliseconds PrinterWatch::interval_for(std::chrono::seconds unread_after) {
  using std::chrono::milliseconds;
  // An `unread_after` of 10 s gives 2 s; 0 is lifted to 100 ms, and 10 minutes, a fifth of which
  // is 120 s, is cut to 60 s.
  return std::clamp<milliseconds>(std::chrono::duration_cast<milliseconds>(unread_after) / 5,
                                  milliseconds(100), milliseconds(60'000));
}

void PrinterWatch::run() {
  do {
    // The strong reference ends with each pass, before the sleep, so a waiting watch does not keep
    // the supervisor alive.
    auto supervisor = supervisor_.lock();
    if (!supervisor) return;
    // The outcome is the core's to judge; nothing of it is needed here.
    (void)supervisor->read_snapshot();
  } while (!stop_.sleep_for(interval_));
}

}  // namespace halvora_server
