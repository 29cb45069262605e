// Token usage and failure kinds of an agent-tool run, the signals read from
// its captured output, and the canonical UTC time-stamp text that run instants
// are checked against.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace tessary {

// Token and cost usage; every figure is optional.
struct Usage {
  std::optional<std::uint64_t> input_tokens = std::nullopt;
  std::optional<std::uint64_t> output_tokens = std::nullopt;
  std::optional<std::uint64_t> cache_read_tokens = std::nullopt;
  std::optional<std::uint64_t> cache_write_tokens = std::nullopt;
  std::optional<double> cost_usd = std::nullopt;
  // The figures the tool gave that read as no count or amount (a count of
  // 1.5 or -3, a cost written NaN), as it wrote them: each is left out
  // above, and the caller says so. Never written out or read back.
  std::vector<std::string> unreadable = {};

  // All five members, an absent figure as null.
  codec::Node to_json() const;
  // Any subset of the members; others are ignored.
  static codec::Read<Usage> read(codec::Source& src);

  friend bool operator==(const Usage&, const Usage&) = default;
};

// The classified cause of a failed agent-tool run, in declared order.
enum class FailureKind {
  kAuth,
  kRateLimit,
  kModelNotFound,
  kQuota,
  kSessionNotFound,
  kToolDeferred,
  kUntrustedDirectory,
  kInputTooLarge,
};

// "auth", "rate_limit", ..., "input_too_large".
std::string_view name(FailureKind kind);
codec::Node to_json(FailureKind kind);
// The bare name, or an object whose one member is named after it.
codec::Read<FailureKind> read_failure_kind(codec::Source& src);

// Usage with how it was found: "json" (one record) or "json:summed-steps".
struct LabelledUsage {
  Usage usage;
  std::string source;

  friend bool operator==(const LabelledUsage&, const LabelledUsage&) = default;
};

// The tool families whose limit errors are worded in their own way.
enum class HarnessFamily { kClaudeCode, kCodex, kOther };

// The family of a registry id.
HarnessFamily harness_family(std::string_view base_id);

// A classified failure and the stream it was seen on.
struct HarnessFailure {
  std::string source;                 // "stderr" or "stdout"
  std::optional<std::string> detail;  // the provider's error object, for input_too_large
  FailureKind kind = FailureKind::kAuth;

  friend bool operator==(const HarnessFailure&, const HarnessFailure&) = default;
};

// A stop on a deferred tool use, naming the tool when the output does.
struct Deferral {
  std::optional<std::string> tool;

  friend bool operator==(const Deferral&, const Deferral&) = default;
};

// Signals read from an agent tool's captured output. None of these fails:
// output that is not JSON, or JSON of another shape, is absent information.
// The records of an output are the whole output as one document, else each
// line that parses; a whole array gives its elements, as some tools write
// their records as one array.
namespace signals {

// The figures of one record, labelled "json", when it carries any.
std::optional<LabelledUsage> single_object_usage(const codec::Value& value);

// The figures of the last record that carries any, else the sum over step records.
std::optional<LabelledUsage> extract_usage(std::string_view stdout_text);

// The tool's own session id: the first record naming one.
std::optional<std::string> extract_session(std::string_view stdout_text);

// True when the record shows tokens or cost spent, or model usage.
bool record_reports_work(const codec::Value& value);

// The failure kind the wording of `text` names, in any letter case.
std::optional<FailureKind> match_failure(std::string_view text);

// `quota` when a Claude Code text says the account hit its usage limit and
// no work was reported.
std::optional<FailureKind> harness_quota_failure(HarnessFamily family, std::string_view text,
                                                 bool reports_work);

// The raw error object around an "input_too_large" code in `text`, when it
// is short and whole.
std::optional<std::string> provider_error_data(std::string_view text);

// The failure the tool's streams show, stderr before stdout.
std::optional<HarnessFailure> classify_harness_failure(HarnessFamily family,
                                                       std::string_view stdout_text,
                                                       std::string_view stderr_text);

// A provider failure reported inside a record of standard output.
std::optional<HarnessFailure> detect_harness_provider_failure(HarnessFamily family,
                                                              std::string_view stdout_text);

// The last record that stops on a deferred tool use.
std::optional<Deferral> detect_deferred_tool(std::string_view stdout_text);

// What the tool itself said of its failure in its last error record: the
// `result` of an error result, else the message of its `error` object
// (prefixed by the error's `name` when it has one), else its `message`.
std::optional<std::string> failure_message(std::string_view stdout_text);

}  // namespace signals

// An RFC 3339 time stamp as the canonical UTC text of its whole second
// (YYYY-MM-DDTHH:MM:SSZ), or none when it is no real instant with a zone.
std::optional<std::string> normalize_timestamp(std::string_view text);

// A zone ("Z", "+HH", "+HHMM", "+HH:MM", or with "-") as seconds east of UTC.
std::optional<std::int32_t> parse_offset(std::string_view zone);

// Days from 1970-01-01 to the date (negative before it).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The number written by two ASCII digits at `at`, both on character boundaries.
std::optional<unsigned> two_digits(std::string_view text, std::size_t at);

// `text` with every control character replaced by a space.
std::string without_control_chars(std::string_view text);

// A time stamp written in UTC, held as its canonical text.
class UtcInstant {
 public:
  // Refuses a text in any zone but UTC, or no real instant; the refusal
  // carries the text with its control characters blanked.
  static std::expected<UtcInstant, std::string> from_str(std::string_view text);

  const std::string& text() const { return text_; }

  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;

 private:
  explicit UtcInstant(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace tessary
