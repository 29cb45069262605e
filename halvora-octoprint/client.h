// The printer port over OctoPrint's REST interface. It holds its settings
// and nothing else; each operation is one request (two for a start), tried once.
#pragma once

#include <string>

#include "halvora-octoprint/config.h"
#include "halvora-printer-api/port.h"

namespace halvora::octoprint {

// "/api/files/local/" and the name percent-encoded byte by byte, all but
// letters, digits and "-._~".
std::string local_file_path(const FileName& file);

class OctoPrintPrinter final : public PrinterPort {
 public:
  explicit OctoPrintPrinter(OctoPrintConfig config) : config_(std::move(config)) {}

  // A printer OctoPrint holds offline or in error is a state: the snapshot
  // then carries the job's state and no heaters.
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
  PrinterResult<std::vector<ToolFilament>> extruded_to(FileName file,
                                                       std::uint64_t position_bytes) override;

 private:
  OctoPrintConfig config_;
};

}  // namespace halvora::octoprint
