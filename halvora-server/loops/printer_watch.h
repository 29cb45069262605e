// The printer's state read on a thread of its own every interval, whatever
// else reads it: the core judges from its reads' outcomes whether the printer
// has gone unread for its set time, and a quiet printer with no print open
// and no request would otherwise be read only by the observation loop, whose
// interval may be long. It holds the supervisor only weakly.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "halvora-core/supervisor.h"
#include "halvora-server/loops/tasks.h"

namespace halvora_server {

class PrinterWatch {
 public:
  // Reads at once, then every `interval`, until stopped or the supervisor is
  // gone. The thread comes from `make`, which throws when it cannot start one.
  static std::unique_ptr<PrinterWatch> start(std::weak_ptr<halvora::Supervisor> supervisor,
                                             std::chrono::milliseconds interval,
                                             const ThreadMaker& make = make_thread);
  ~PrinterWatch();
  PrinterWatch(const PrinterWatch&) = delete;
  PrinterWatch& operator=(const PrinterWatch&) = delete;

  // Asks the watch to end without waiting; a read under way runs to its end.
  void raise_stop();
  // `raise_stop`, then waits for the thread.
  void stop();

  // A fifth of the time the printer may go unread, so that it is told within
  // a fifth of it late, within 0.1 and 60 s: a read a minute costs OctoPrint nothing.
  static std::chrono::milliseconds interval_for(std::chrono::seconds unread_after);

 private:
  PrinterWatch(std::weak_ptr<halvora::Supervisor> supervisor, std::chrono::milliseconds interval)
      : supervisor_(std::move(supervisor)), interval_(interval) {}
  void run();

  std::weak_ptr<halvora::Supervisor> supervisor_;
  std::chrono::milliseconds interval_;
  StopFlag stop_;
  std::thread thread_;
};

}  // namespace halvora_server
