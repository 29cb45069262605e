// The one interface through which the system reads and commands the printer,
// and its one failure type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "halvora-printer-api/adjustable.h"
#include "halvora-printer-api/file.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-types/file_name.h"

namespace halvora {

struct PrinterError {
  // Connecting, sending or reading failed or timed out.
  struct Unreachable {
    std::string detail;
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  // The printer refused the credentials.
  struct CredentialsRefused {
    std::string answer;
    friend bool operator==(const CredentialsRefused&, const CredentialsRefused&) = default;
  };
  // Any other refusal by status.
  struct Refused {
    std::uint16_t status = 0;
    std::string answer;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // The printer refused the command in its present state.
  struct InvalidState {
    std::string answer;
    friend bool operator==(const InvalidState&, const InvalidState&) = default;
  };
  // The printer cannot set that adjustable.
  struct Unsupported {
    Adjustable adjustable;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  // The answer cannot be read as what the operation expects.
  struct Unreadable {
    std::string detail;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };

  std::variant<Unreachable, CredentialsRefused, Refused, InvalidState, Unsupported, Unreadable>
      cause;

  // The error's only text form: "the printer is unreachable: {detail}", ...
  std::string message() const;
  // Nothing could be read from the printer at all: it did not answer, or it
  // refused the key. Any other error is an answer about what was asked.
  bool unanswered() const;

  friend bool operator==(const PrinterError&, const PrinterError&) = default;
};

template <class T>
using PrinterResult = std::expected<T, PrinterError>;

// Shared between the core and the server and called from many threads at
// once; an implementation may block inside an operation. One call is one
// attempt: nothing is retried, and a failed call leaves no state behind.
class PrinterPort {
 public:
  virtual ~PrinterPort() = default;

  // Its state, heaters, factors and fan.
  virtual PrinterResult<PrinterSnapshot> snapshot() = 0;
  // The current job.
  virtual PrinterResult<JobSnapshot> job() = 0;
  // Selects the file and starts printing it.
  virtual PrinterResult<void> start(FileName file) = 0;
  virtual PrinterResult<void> pause() = 0;
  virtual PrinterResult<void> resume() = 0;
  virtual PrinterResult<void> cancel() = 0;
  // A ratio: 1 is 100 percent.
  virtual PrinterResult<void> set_feedrate_factor(double factor) = 0;
  virtual PrinterResult<void> set_flowrate_factor(double factor) = 0;
  virtual PrinterResult<void> set_tool_target_c(std::int64_t tool, double target_c) = 0;
  virtual PrinterResult<void> set_bed_target_c(double target_c) = 0;
  virtual PrinterResult<void> set_fan_percent(double percent) = 0;
  virtual PrinterResult<FileFacts> file_facts(FileName file) = 0;
  // Every listed file that carries print tallies, by origin, then by name,
  // each compared byte by byte.
  virtual PrinterResult<std::vector<FileFacts>> printed_files() = 0;
  // The length each tool has been fed once the file has run up to
  // `position_bytes`: one entry per tool that feeds, by ascending tool, no volume.
  virtual PrinterResult<std::vector<ToolFilament>> extruded_to(FileName file,
                                                               std::uint64_t position_bytes) = 0;
};

}  // namespace halvora
