// The one result of each harness of a run: executed (from its capture),
// skipped, unprovisioned or only planned; and the exit code of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/domain/structured.h"

namespace tessary {

// The format a tool's output is read in: the one it was actually asked for.
// opencode is asked for stream-json with its json event lines.
OutputFormat read_format(const HarnessSpec& spec, OutputFormat requested);

struct Executed {
  std::string program = {};
  std::vector<std::string> argv = {};  // after the program
  OutputFormat format = OutputFormat::kText;
  std::optional<std::string> batch_prompt = std::nullopt;
  std::optional<std::string> model = std::nullopt;
};

// Takes the capture's output over rather than copying it: it may be as
// large as the job's output cap.
RunResult executed_result(const HarnessSpec& spec, Executed run, Capture capture,
                          const Schema* schema, std::uint32_t attempts);
RunResult skipped_result(const HarnessSpec& spec, Executed run);
RunResult unprovisioned_result(const HarnessSpec& spec, Executed run, std::string_view key,
                               std::string_view source_name, std::string_view path);
RunResult planned_result(const HarnessSpec& spec, Executed run, bool found);

// Names the result by its selector: `harness_id` and `variant`.
void apply_result_identity(RunResult& result, std::string_view identity);

// Whether a result did not succeed; with `require_available`, a skipped
// harness whose program was not found counts too.
bool failed(const RunResult& result, bool require_available);

// 0 when no result failed, else 1.
int exit_code(std::span<const RunResult> results, bool require_available);

}  // namespace tessary
