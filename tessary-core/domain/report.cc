/*
 * Turns the report enums into their text and JSON forms and reads them back, checks the text of a
 * run's instants, and settles a result's work verdict. Names and readers share the same variant
 * tables, so what is written can be read back. The verdict step first asks whether the result
 * shows work, uses that to keep or drop a classified failure, and then sets or clears the verdict
 * by status.
 */
#include "tessary-core/domain/report.h"

#include "tessary-core/domain/choice.h"

namespace tessary {
namespace {

// The three status tables run in parallel and follow the enum's declaration order. A new status
// needs the same position in each of them, or names and parsed values shift against each other.
constexpr std::array<Status, 7> kStatuses = {
    Status::kOk,         Status::kNonzero, Status::kTimeout, Status::kCancelled,
    Status::kSpawnError, Status::kSkipped, Status::kPlanned};
constexpr std::array<codec::Variant, 7> kStatusVariants = {{
    {"ok"},
    {"nonzero"},
    {"timeout"},
    {"cancelled"},
    {"spawn-error"},
    {"skipped"},
    {"planned"},
}};
constexpr std::array<std::string_view, 7> kStatusDisplay = {
    "Ok", "Nonzero", "Timeout", "Cancelled", "SpawnError", "Skipped", "Planned"};

constexpr std::array<RunWork, 2> kWorks = {RunWork::kDone, RunWork::kNone};
constexpr std::array<codec::Variant, 2> kWorkVariants = {{{"done"}, {"none"}}};

constexpr std::array<codec::Variant, 3> kFormatVariants = {{{"text"}, {"json"}, {"stream-json"}}};

constexpr std::array<RunMode, 2> kRunModes = {RunMode::kParallel, RunMode::kFallback};
constexpr std::array<codec::Variant, 2> kRunModeVariants = {{{"parallel"}, {"fallback"}}};

// Relies on enumerators being numbered from 0 without gaps: `kSpawnError` is 4 and picks
// "spawn-error" from one table and "SpawnError" from the other.
template <class E>
std::size_t at(E value) {
  return static_cast<std::size_t>(value);
}

}  // namespace

std::string_view name(Status status) { return kStatusVariants[at(status)].name; }
std::string_view display_name(Status status) { return kStatusDisplay[at(status)]; }
std::string_view name(RunWork work) { return kWorkVariants[at(work)].name; }
std::string_view name(OutputFormat format) { return kFormatVariants[at(format)].name; }
std::string_view name(RunMode mode) { return kRunModeVariants[at(mode)].name; }

codec::Value to_json(Status status) { return codec::Value(name(status)); }

codec::Value to_json(std::optional<RunWork> work) {
  if (!work) return codec::Value();
  return codec::Value(name(*work));
}

codec::Read<Status> read_status(codec::Source& src) {
  return read_unit_choice(src, kStatusVariants, kStatuses);
}
codec::Read<RunWork> read_run_work(codec::Source& src) {
  return read_unit_choice(src, kWorkVariants, kWorks);
}
codec::Read<OutputFormat> read_output_format(codec::Source& src) {
  return read_unit_choice(src, kFormatVariants, kOutputFormats);
}
codec::Read<RunMode> read_run_mode(codec::Source& src) {
  return read_unit_choice(src, kRunModeVariants, kRunModes);
}

std::optional<RunInstant> RunInstant::from_str(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  // Equal length keeps the indexing below in bounds; the loop then wants a digit at each `d` and
  // the very same character elsewhere.
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  // The shape alone would let 2023-02-29 or hour 24 through, so the calendar check comes second.
  // The text is stored as given, not in a normalized form.
  if (!normalize_timestamp(text)) return std::nullopt;
  return RunInstant(std::string(text));
}

bool shows_work_evidence(const RunResult& result) {
  if (result.events && !result.events->empty()) return true;
  const Usage& usage = result.usage;
  for (const auto& count : {usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
                            usage.cache_write_tokens}) {
    if (count.value_or(0) > 0) return true;
  }
  // A cost that is not a number fails the comparison and counts as none.
  return usage.cost_usd && *usage.cost_usd > 0;
}

RunResult with_work_evidence(RunResult result) {
  const bool evidence = shows_work_evidence(result);
  if (result.failure_kind) {
    // A failure falls only when all four conditions hold. A nonzero run with a rate limit and an
    // event keeps its failure, and so gets no verdict.
    const bool disproved = *result.failure_kind != FailureKind::kToolDeferred &&
                           result.status == Status::kOk && result.exit_code == 0 && evidence;
    if (!disproved) {
      result.work.reset();
      return result;
    }
    // Kind and source go together, so no source is left without a kind.
    result.failure_kind.reset();
    result.failure_source.reset();
  }
  switch (result.status) {
    case Status::kNonzero:
    case Status::kTimeout:
    case Status::kCancelled: result.work = evidence ? RunWork::kDone : RunWork::kNone; break;
    // Clears a verdict the caller may have passed in.
    default: result.work.reset(); break;
  }
  return result;
}

}  // namespace tessary
