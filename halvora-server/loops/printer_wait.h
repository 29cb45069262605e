// A printer that did not answer at start: the server serves all the same,
// and a thread of its own reads the printer again every interval until it
// answers, saying on standard error at most once a minute that it still
// cannot, then runs what start-up left for that moment.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "halvora-server/loops/tasks.h"

namespace halvora_server {

class PrinterWait {
 public:
  struct Options {
    std::chrono::milliseconds interval{10'000};
    // The least time between two lines saying the printer still cannot be
    // read; none where the start's warning is all that is said.
    std::optional<std::chrono::milliseconds> tell_every = std::chrono::milliseconds(60'000);
    // The moment `answered` runs at, in the words of its failure's warning.
    std::string_view moment = "the printer answered";
  };
  // Why the printer cannot be used yet, in a sentence; none once it answers.
  using Read = std::function<std::optional<std::string>()>;

  // Reads one interval from now, then each interval after, until `read`
  // gives none; then runs `answered`, once, on the wait's thread, an
  // exception from it told on standard error. The thread comes from `make`,
  // which throws when it cannot start one.
  static std::unique_ptr<PrinterWait> start(Read read, std::function<void()> answered,
                                            Options options, const ThreadMaker& make = make_thread);
  ~PrinterWait();
  PrinterWait(const PrinterWait&) = delete;
  PrinterWait& operator=(const PrinterWait&) = delete;

  // Asks the wait to end without waiting for it: a read under way runs to
  // its end, and `answered` does not run after it; the next start does
  // what it was to do.
  void raise_stop();
  // `raise_stop`, then waits for the thread; `answered`, if under way, runs
  // to its end first.
  void stop();
  // Whether the printer has answered and `answered` has run.
  bool answered() const;

 private:
  PrinterWait(Read read, std::function<void()> answered, Options options)
      : read_(std::move(read)), answered_(std::move(answered)), options_(options) {}
  void run();

  Read read_;
  std::function<void()> answered_;
  Options options_;
  StopFlag stop_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// "10 s" in whole seconds, else "250 ms": how often the printer is read again.
std::string interval_text(std::chrono::milliseconds interval);

}  // namespace halvora_server
