// Whether the printer can be read, judged from the outcomes of the core's
// reads: a run of failed reads that has lasted the set time is recorded
// once, and the first read that answers after it once more, so a person is
// told of a printer gone quiet without a message for each failed read.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "halvora-core/kinds.h"
#include "halvora-types/timestamp.h"

namespace halvora {

class UnreadPrinter {
 public:
  explicit UnreadPrinter(std::chrono::seconds after) : after_(after) {}

  // The timeline's last word was that the printer could not be read since
  // `since`: its end is recorded even across a restart.
  void recorded_unread(Timestamp since);
  // A read failed at `at`: what to record once the run of failed reads has
  // lasted the set time; nothing before, nor again until a read answers.
  std::optional<PrinterUnreadPayload> failed(Timestamp at, std::string why);
  // A read answered at `at`: what to record when the printer was recorded unread.
  std::optional<PrinterReadAgainPayload> answered(Timestamp at);

 private:
  std::chrono::seconds after_;
  std::optional<Timestamp> since_;  // the first failed read since one answered
  bool recorded_ = false;
};

}  // namespace halvora
