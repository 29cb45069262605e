// An in-memory printer for tests. Commands act on what it holds as a small
// OctoPrint would (a pause needs a running print, a start a known file and an
// idle printer); tests set what it holds, read what the commands did, and may
// make any operation fail.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "halvora-printer-api/port.h"

namespace halvora {

class FakePrinter : public PrinterPort {
 public:
  // The port's operations, in the interface's order.
  enum class Operation {
    kSnapshot,
    kJob,
    kStart,
    kPause,
    kResume,
    kCancel,
    kSetFeedrateFactor,
    kSetFlowrateFactor,
    kSetToolTargetC,
    kSetBedTargetC,
    kSetFanPercent,
    kFileFacts,
    kPrintedFiles,
    kExtrudedTo,
  };

  // Operational and idle, with one tool, a bed, both factors at 1 and the fan off.
  FakePrinter();

  void set_snapshot(PrinterSnapshot snapshot);
  void set_job(JobSnapshot job);
  // The state of the connection and of the job alike.
  void set_state(PrinterState state);
  // Replaces a file of the same name.
  void add_file(FileFacts facts);
  // Whether the fan may be commanded; when not, setting it is unsupported.
  void set_fan_commandable(bool commandable);
  // The next call of `operation` fails with `error`, which it does instead of
  // acting; several failures queue up.
  void fail_next(Operation operation, PrinterError error);

  // Every call so far, failed ones included.
  std::vector<Operation> calls() const;

  PrinterResult<PrinterSnapshot> snapshot() override;
  PrinterResult<JobSnapshot> job() override;
  PrinterResult<void> start(FileName file) override;
  PrinterResult<void> pause() override;
  PrinterResult<void> resume() override;
  PrinterResult<void> cancel() override;
  PrinterResult<void> set_feedrate_factor(double factor) override;
  PrinterResult<void> set_flowrate_factor(double factor) override;
  PrinterResult<void> set_tool_target_c(std::int64_t tool, double target_c) override;
  PrinterResult<void> set_bed_target_c(double target_c) override;
  PrinterResult<void> set_fan_percent(double percent) override;
  PrinterResult<FileFacts> file_facts(FileName file) override;
  PrinterResult<std::vector<FileFacts>> printed_files() override;
  // Feeds each tool of the file's analysis in proportion to how far into the
  // file the position lies; a file without a size or an analysis is unreadable.
  PrinterResult<std::vector<ToolFilament>> extruded_to(FileName file,
                                                       std::uint64_t position_bytes) override;

 private:
  // Under the lock: records the call and takes its queued failure, if any.
  std::optional<PrinterError> begin(Operation operation);
  // Under the lock; refuses an unknown file as the printer does.
  PrinterResult<const FileFacts*> find_file(const FileName& file) const;
  // Under the lock: moves to `to` from one of `from`, or refuses as the
  // printer does a command invalid in its present state.
  PrinterResult<void> transition(std::initializer_list<PrinterState> from, PrinterState to,
                                 std::string_view refusal);
  void change_state(PrinterState state);

  mutable std::mutex mutex_;
  PrinterSnapshot snapshot_;
  JobSnapshot job_;
  std::map<FileName, FileFacts> files_;
  bool fan_commandable_ = true;
  std::map<Operation, std::deque<PrinterError>> failures_;
  std::vector<Operation> calls_;
};

}  // namespace halvora
