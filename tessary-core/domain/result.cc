/*
 * Builds the single result of a harness, whether it was executed, skipped, left without
 * credentials or only planned, and derives the run's exit code. The four builders start from
 * `base`, fill in their own fields and end in `with_work_evidence`, which needs status, usage,
 * events and failure to be final. The executed path reads the answer, checks it against a schema,
 * then collects usage, events and timing, and last classifies the failure and words the error.
 * `failed` judges a finished result, and `exit_code` combines those judgements.
 */
#include "tessary-core/domain/result.h"

#include <fmt/format.h>

#include <algorithm>

#include "codec/utf8.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/normalize.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/domain/timing.h"
#include "tessary-core/domain/usage.h"

namespace tessary {
namespace {

// Statuses whose output is worth reading; timeout and cancelled count because the tool may have
// printed usage or events before it stopped.
bool ran(Status status) {
  return status == Status::kOk || status == Status::kNonzero || status == Status::kTimeout ||
         status == Status::kCancelled;
}

// `run` is moved from here, so callers must read the program and the rest from the result
// afterwards. `harness_id` starts as the plain id until `apply_result_identity` replaces it.
RunResult base(const HarnessSpec& spec, Executed run) {
  RunResult result;
  result.harness = std::string(spec.id);
  result.harness_id = result.harness;
  result.program = std::move(run.program);
  result.argv = std::move(run.argv);
  result.output_format = run.format;
  result.prompt = std::move(run.batch_prompt);
  result.model = std::move(run.model);
  return result;
}

// Only codex's own default model is priced here; its figures are per million tokens.
void estimate_cost(RunResult& result) {
  Usage& usage = result.usage;
  // A cost the tool reported itself wins over the estimate, and both input and output counts must
  // be known; a missing cache count is taken as zero.
  if (result.harness != "codex" || result.model != "gpt-5-codex" || usage.cost_usd ||
      !usage.input_tokens || !usage.output_tokens) {
    return;
  }
  const std::uint64_t input = *usage.input_tokens;
  // Cached tokens are part of the input, so they are capped at it; otherwise the unsigned
  // subtraction below would wrap around.
  const std::uint64_t cached = std::min(input, usage.cache_read_tokens.value_or(0));
  // With 1,000,000 input tokens, 400,000 of them cached, and 100,000 output tokens, this gives
  // 0.05 + 0.75 + 1.00 = 1.80.
  usage.cost_usd = (static_cast<double>(cached) * 0.125 + static_cast<double>(input - cached) * 1.25 +
                    static_cast<double>(*usage.output_tokens) * 10.0) /
                   1'000'000.0;
}

}  // namespace

OutputFormat read_format(const HarnessSpec& spec, OutputFormat requested) {
  if (spec.id == "opencode" && requested == OutputFormat::kStreamJson) return OutputFormat::kJson;
  return requested;
}

RunResult executed_result(const HarnessSpec& spec, Executed run, Capture capture,
                          const Schema* schema, std::uint32_t attempts) {
  RunResult result = base(spec, std::move(run));
  const OutputFormat format = read_format(spec, result.output_format);
  const Status status = capture.status;
  // A reference into `capture`, so the output may be moved out of it only after the last reader of
  // `out`.
  const std::string& out = capture.stdout_text;

  // Output cut at the cap has no answer: read as one, it would be a second
  // copy of the whole output, as large as the cap.
  std::optional<Extracted> final_text;
  if (ran(status) && !capture.output_capped) final_text = normalize::extract(out, format);

  if (schema != nullptr) {
    result.attempts = attempts;
    // A timed-out or cancelled run records its attempts but gets no check. `structured_valid` then
    // stays absent, which `failed` does not take for an invalid answer.
    if (status == Status::kOk || status == Status::kNonzero) {
      // This must run before the answer is moved into the result below. Capped output is passed as
      // empty text, so a fragment of it cannot satisfy the schema.
      Check check = tessary::check(*schema, spec.native_schema,
                                   final_text ? final_text->text : std::string_view(),
                                   capture.output_capped ? std::string_view() : out);
      // Validity is read before `check.value` is moved. A value that comes with errors is still
      // stored, but marked invalid.
      result.structured_valid = check.value.has_value() && check.errors.empty();
      if (!*result.structured_valid) result.structured_errors = join(check.errors, "; ");
      result.structured_output = std::move(check.value);
    }
  }
  if (final_text) {
    result.text = std::move(final_text->text);
    result.text_source = std::move(final_text->source);
  }

  // The events stay in a local list until timing has been applied to them.
  std::vector<ActionEvent> events;
  if (ran(status)) {
    if (auto usage = signals::extract_usage(out)) {
      result.usage = usage->usage;
      result.usage_source = usage->source;
    }
    result.session_id = signals::extract_session(out);
    if (auto extraction = events::extract_events(out, format)) {
      events = std::move(extraction->events);
      result.events_source = std::move(extraction->source);
      // An empty list marks that extraction succeeded; the real events replace it after timing.
      // Without an extraction the field stays absent.
      result.events = std::vector<ActionEvent>();
    }
  }
  // Must follow the usage extraction, which supplies the token counts and any reported cost.
  estimate_cost(result);

  // The tool's own trace counts only if the output was read in the format that carries it. For
  // opencode asked for stream-json, the comparison uses json, the format `read_format` returned.
  const bool provider = spec.native_trace != NativeTrace::kNone && spec.trace_format == format;
  bool start_only_eligible = false;
  const TimingSummary summary = events::apply_timing(
      events, capture.stdout_text, capture.observations, status, capture.duration_ms,
      provider ? spec.native_trace : NativeTrace::kNone, !provider);
  if (provider) {
    const auto started = RunInstant::from_str(capture.started_at);
    // A measurement needs a complete summary and a start in the exact instant form. A finish that
    // does not parse is merely left out.
    if (summary.complete && started) {
      std::optional<std::string> finished;
      if (capture.finished_at) {
        if (auto at = RunInstant::from_str(*capture.finished_at)) finished = at->text();
      }
      result.telemetry = ProviderMeasured{summary.model_ms, summary.tool_ms,
                                          summary.time_to_first_token_ms, started->text(),
                                          std::move(finished)};
    } else {
      start_only_eligible = true;
    }
  } else if (summary.observed_tool_ms) {
    result.telemetry = ObservedOnly{*summary.observed_tool_ms};
  }
  if (result.events) result.events = std::move(events);
  const bool failed_status = status == Status::kNonzero || status == Status::kTimeout ||
                             status == Status::kCancelled || status == Status::kSpawnError ||
                             status == Status::kSkipped;
  // A failed run without a provider measurement still reports when it started, unless no attempt
  // was made.
  if (start_only_eligible && failed_status && attempts != 0) {
    if (auto at = UtcInstant::from_str(capture.started_at)) result.telemetry = StartedOnly{at->text()};
  }

  std::optional<std::string> detail;
  // Kept beyond the block below because it also chooses the error sentence.
  std::optional<Deferral> deferral;
  // A run stopped at its cap failed for that reason, whatever its output says.
  if ((status == Status::kOk || status == Status::kNonzero) && !capture.output_capped) {
    const HarnessFamily family = harness_family(spec.id);
    deferral = signals::detect_deferred_tool(out);
    std::optional<HarnessFailure> failure;
    if (deferral) {
      // No detail is given: the sentence for a deferral is built from `deferral` itself.
      failure = HarnessFailure{"stdout", std::nullopt, FailureKind::kToolDeferred};
    } else if (auto provided = signals::detect_harness_provider_failure(family, out)) {
      failure = std::move(provided);
    } else if (status == Status::kNonzero) {
      // Reached only for a nonzero exit, so an ok run gets a failure kind only from the two checks
      // above and not from its stderr.
      failure = signals::classify_harness_failure(family, out, capture.stderr_text);
    }
    if (failure) {
      result.failure_kind = failure->kind;
      result.failure_source = failure->source;
      detail = std::move(failure->detail);
    }
  }

  // The order sets which sentence wins: deferral, then timeout, then a failure's detail, then the
  // job's own sentence. A timeout without a job sentence leaves the error absent.
  if (deferral) {
    const std::string what = deferral->tool ? fmt::format("a `{}` tool call", *deferral->tool)
                                            : std::string("a builtin tool call");
    result.error = fmt::format(
        "harness `{}` deferred {} instead of executing it, so the run produced no result — you "
        "appear to be in a bridged/managed deployment where builtin tools are deferred (empty "
        "`tengu_non_deferrable_builtins`). Tool-using runs need a deployment that executes tools "
        "inline: run from a standalone environment/CI, or select a harness that executes tools "
        "inline.",
        spec.id, what);
  } else if (status == Status::kTimeout) {
    if (capture.error) {
      result.error = fmt::format("harness `{}` hit its tessary deadline: {}", spec.id, *capture.error);
    }
  } else if (detail) {
    result.error = fmt::format("harness `{}` refused the request before running it: {}", spec.id,
                               *detail);
  } else {
    result.error = capture.error;
  }

  result.found = true;
  // Moved only now, since `out` and the timing and failure steps above read these texts in place.
  result.stdout_text = std::move(capture.stdout_text);
  result.stderr_text = std::move(capture.stderr_text);
  result.exit_code = capture.exit_code;
  result.duration_ms = capture.duration_ms;
  result.status = status;
  return with_work_evidence(std::move(result));
}

RunResult skipped_result(const HarnessSpec& spec, Executed run) {
  RunResult result = base(spec, std::move(run));
  result.status = Status::kSkipped;
  result.found = false;
  // `run` was moved into `base`, so the name comes from the result.
  result.error = fmt::format("`{}` not found on PATH; harness skipped. Install it: {}",
                             result.program, spec.install_hint);
  return with_work_evidence(std::move(result));
}

RunResult unprovisioned_result(const HarnessSpec& spec, Executed run, std::string_view key,
                               std::string_view source_name, std::string_view path) {
  RunResult result = base(spec, std::move(run));
  result.status = Status::kSkipped;
  // The program exists and only its credentials are missing. `failed` therefore counts this result
  // through its failure kind, even when `require_available` is false.
  result.found = true;
  result.failure_kind = FailureKind::kAuth;
  result.failure_source = "config:env_from";
  result.error = fmt::format(
      "`{}` (from `{}`) points at `{}`, which does not exist, so this identity has no "
      "credentials; harness not run. Create and authenticate that directory, or drop this "
      "candidate from the selection.",
      key, source_name, path);
  return with_work_evidence(std::move(result));
}

RunResult planned_result(const HarnessSpec& spec, Executed run, bool found) {
  RunResult result = base(spec, std::move(run));
  result.status = Status::kPlanned;
  result.found = found;
  return with_work_evidence(std::move(result));
}

void apply_result_identity(RunResult& result, std::string_view identity) {
  result.harness_id = std::string(identity);
  // The test's selectors show the split: "claude-code:work" gives "work", "claude-code:" gives an
  // empty but present variant, and "claude-code" gives none.
  if (auto variant = selector_variant(identity)) {
    result.variant = std::string(*variant);
  } else {
    // Clears a variant left by an earlier identity.
    result.variant.reset();
  }
}

bool failed(const RunResult& result, bool require_available) {
  // An absent `structured_valid` does not equal false, so unchecked results pass this test. An
  // invalid answer or a failure kind fails the result even if its status is ok.
  if (result.structured_valid == false || result.failure_kind) return true;
  switch (result.status) {
    case Status::kNonzero:
    case Status::kTimeout:
    case Status::kCancelled:
    case Status::kSpawnError: return true;
    case Status::kSkipped: return require_available && !result.found;
    default: return false;
  }
}

// An empty list has no failed result and gives 0.
int exit_code(std::span<const RunResult> results, bool require_available) {
  return std::ranges::any_of(results, [&](const RunResult& r) { return failed(r, require_available); })
             ? 1
             : 0;
}

}  // namespace tessary
