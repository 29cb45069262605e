// The vocabulary of run reports and run settings, and the result of one
// harness run with its work verdict.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/usage.h"

namespace tessary {

// The status of one harness run; later values compare greater.
enum class Status { kOk, kNonzero, kTimeout, kCancelled, kSpawnError, kSkipped, kPlanned };

// The work verdict of a failed run: it left evidence of work, or none.
enum class RunWork { kDone, kNone };

enum class OutputFormat { kText, kJson, kStreamJson };

enum class RunMode { kParallel, kFallback };

inline constexpr std::array<OutputFormat, 3> kOutputFormats = {
    OutputFormat::kText, OutputFormat::kJson, OutputFormat::kStreamJson};

// "ok", "nonzero", ..., "planned".
std::string_view name(Status status);
// "Ok", "Nonzero", ..., "Planned": a status inside a message.
std::string_view display_name(Status status);
std::string_view name(RunWork work);
// "text", "json", "stream-json".
std::string_view name(OutputFormat format);
std::string_view name(RunMode mode);

codec::Value to_json(Status status);
// An absent verdict is null.
codec::Value to_json(std::optional<RunWork> work);

codec::Read<Status> read_status(codec::Source& src);
codec::Read<RunWork> read_run_work(codec::Source& src);
codec::Read<OutputFormat> read_output_format(codec::Source& src);
codec::Read<RunMode> read_run_mode(codec::Source& src);

// An instant of a run: exactly YYYY-MM-DDTHH:MM:SS.mmmZ, naming a real time.
class RunInstant {
 public:
  static std::optional<RunInstant> from_str(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const RunInstant&, const RunInstant&) = default;

 private:
  explicit RunInstant(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Timing measured from the tool's own trace.
struct ProviderMeasured {
  std::optional<std::uint64_t> model_ms;
  std::optional<std::uint64_t> tool_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::string started_at;                  // a RunInstant text
  std::optional<std::string> finished_at;  // a RunInstant text

  friend bool operator==(const ProviderMeasured&, const ProviderMeasured&) = default;
};

// Tool time seen from the arrival of standard output.
struct ObservedOnly {
  std::uint64_t observed_tool_ms = 0;

  friend bool operator==(const ObservedOnly&, const ObservedOnly&) = default;
};

// Only the start of a failed run that has no measurement.
struct StartedOnly {
  std::string started_at;  // a UtcInstant text

  friend bool operator==(const StartedOnly&, const StartedOnly&) = default;
};

using ExecutionTelemetry = std::variant<ProviderMeasured, ObservedOnly, StartedOnly>;

// One line of a job's standard output as it arrived.
// Lines of standard output read at one instant, as a span of the output's
// text, which holds them once.
struct OutputObservation {
  std::uint64_t offset_ms = 0;  // since the job started
  std::string observed_at;      // RFC 3339 UTC with milliseconds
  std::size_t begin = 0;        // the lines' span of the text, newlines included
  std::size_t size = 0;

  friend bool operator==(const OutputObservation&, const OutputObservation&) = default;
};

// What one job run yields. Only ok, nonzero, timeout, cancelled and
// spawn-error come from a job.
struct Capture {
  Status status = Status::kOk;
  std::optional<std::int32_t> exit_code;  // a normal exit's code, 0 to 255
  std::string stdout_text;                // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  std::vector<OutputObservation> observations;  // spans of `stdout_text`, in order
  std::optional<std::string> error;             // the job's own failure sentence
  std::string started_at;                       // RFC 3339 UTC with milliseconds
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> duration_ms;
  // Stopped at the job's output cap: the output is cut short, and what the
  // tool would have answered is unknown.
  bool output_capped = false;

  friend bool operator==(const Capture&, const Capture&) = default;
};

// The result of one harness of a run.
struct RunResult {
  std::string harness;     // the registry id
  std::string harness_id;  // the selector text
  std::optional<std::string> variant;
  std::string program;
  std::vector<std::string> argv;  // the arguments after the program
  std::optional<std::string> prompt;
  std::optional<std::string> model;
  OutputFormat output_format = OutputFormat::kText;
  bool found = false;
  Status status = Status::kPlanned;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<ExecutionTelemetry> telemetry;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> text;
  std::optional<std::string> text_source;
  Usage usage;
  std::optional<std::string> usage_source;
  std::optional<std::string> session_id;
  std::optional<std::vector<ActionEvent>> events;
  std::optional<std::string> events_source;
  std::optional<codec::Value> structured_output;
  std::optional<bool> structured_valid;
  std::optional<std::string> structured_errors;
  std::optional<std::uint32_t> attempts;
  std::optional<FailureKind> failure_kind;
  std::optional<std::string> failure_source;
  std::optional<std::string> error;
  std::optional<RunWork> work;

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// Tool-call events, a token count above zero, or a cost above zero.
bool shows_work_evidence(const RunResult& result);

// Sets the work verdict, dropping a classified failure that the run's clean
// exit and evidence of work disprove.
RunResult with_work_evidence(RunResult result);

}  // namespace tessary
