/*
 * Builds, checks, reads and writes the versioned JSON records of harness runs and their action
 * events. A run result enters through `from_result`, which picks the schema version its contents
 * call for, and `history_line_text` turns records into compact text tagged with `type`. Tagged
 * text comes back through `parse_history_line` or `read_session_file_line`, which parse it once
 * for the tag and again for the fields, then apply `valid`. Index lines are read by
 * `read_index_entries` or, for the id alone, `index_entry_id`, without `valid`. Later features are
 * tied to a lowest revision, compared by rank in `kVersions`. Calls share only constant tables.
 */
#include "tessary-core/domain/history_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

using codec::Field;
using codec::Node;
using codec::Presence;
using codec::Source;

// The position here is the rank `version_rank` returns, so the entries must stay oldest first. A
// new revision goes at the end, with the array size and `kLatestVersion` changed to match.
constexpr std::array<std::string_view, 8> kVersions = {"1.0", "1.1", "1.2", "1.3",
                                                       "1.4", "1.5", "1.6", "1.7"};
// The revision new records and events start from, and the one event lines
// written with a run line carry.
constexpr std::string_view kBaseVersion = "1.1";
// Event lines take this one whenever they are built by `of_run`, or by `streamed` for an event
// with a timing source.
constexpr std::string_view kLatestVersion = "1.7";

// Refusal for a line without a usable `type`. The two below are for lines whose fields could be
// read but whose record then fails its own `valid`.
constexpr std::string_view kLineRefusal = "invalid history schema v1.0 line";
constexpr std::string_view kRunLineRefusal = "invalid history schema v1.0 run line";
constexpr std::string_view kEventLineRefusal = "invalid history schema v1.0 event line";

// Free functions over the source's members, in the form `codec::optional` takes as its reader
// argument.
codec::Read<std::uint64_t> read_u64(Source& src) { return src.u64(); }
codec::Read<std::string> read_string(Source& src) { return src.string(); }

codec::Read<std::int32_t> read_i32(Source& src) { return src.i32(); }

// --- Status ranges the revisions speak of. ------------------------------------

// nonzero, timeout, cancelled, spawn-error or skipped.
bool failed(Status status) { return status >= Status::kNonzero && status <= Status::kSkipped; }
// timeout, cancelled, spawn-error, skipped or planned: a run that may lack its end.
bool may_lack_finish(Status status) { return status >= Status::kTimeout; }
// nonzero, timeout or cancelled: the statuses that keep a work verdict.
bool keeps_work(Status status) {
  // This helper and the two above compare by the order in which `Status` declares its values, so
  // adding or moving a value there changes their answers and with them which records are accepted.
  return status >= Status::kNonzero && status <= Status::kCancelled;
}

// model + tool, saturating at the largest duration.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // Testing against `max - b` keeps the addition from wrapping. A wrapped sum would come out
  // small, and `measured_shape` would then accept a duration shorter than its parts.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// The first revision that may carry a given failure kind. Kinds not named here fall to "1.0",
// which any known version satisfies.
std::string_view failure_kind_minimum(FailureKind kind) {
  switch (kind) {
    case FailureKind::kSessionNotFound: return "1.5";
    case FailureKind::kUntrustedDirectory:
    case FailureKind::kInputTooLarge: return "1.6";
    default: return "1.0";
  }
}

// Rules on the status, failure kind, error and work that `valid` and
// `complete` share.
bool admits_outcome(const HistoryRunRecord& r) {
  // Each feature is checked against the revision that introduced it, so a cancelled run marked
  // "1.3" is refused while the same run marked "1.4" passes. An unknown version fails any of these
  // comparisons.
  const std::string_view v = r.schema_version;
  if (r.status == Status::kCancelled && !version_at_least(v, "1.4")) return false;
  if (r.failure_kind && !version_at_least(v, failure_kind_minimum(*r.failure_kind))) return false;
  // An error text needs revision 1.3 and a failed status; a deferred tool call is the one failure
  // kind that admits an error beside another status. A planned run is not among the failed ones.
  if (r.error && (!version_at_least(v, "1.3") ||
                  !(failed(r.status) || r.failure_kind == FailureKind::kToolDeferred))) {
    return false;
  }
  // No work verdict is fine at any revision. One that is present needs 1.7 and a status of
  // nonzero, timeout or cancelled, so spawn errors and skipped runs cannot carry it.
  return !r.work || (version_at_least(v, "1.7") && keeps_work(r.status));
}

// An absent text and an empty one are treated alike, so an empty `started_at` does not count as a
// measured start.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A failed run of which only the start and the total duration are known. Time to first token may
// be given but cannot exceed the duration: 400 beside 300 is refused. Model or tool time, or an
// end, rules this shape out.
bool started_only_shape(const HistoryRunRecord& r) {
  return !r.observed_tool_ms && !r.finished_at && !r.model_ms && !r.tool_ms &&
         non_empty(r.started_at) && version_at_least(r.schema_version, "1.3") && failed(r.status) &&
         r.duration_ms &&
         (!r.time_to_first_token_ms || *r.time_to_first_token_ms <= *r.duration_ms);
}

// No timing beyond `duration_ms`, which may be present or absent here, since a total alone says
// nothing of how the time was divided.
bool untimed_shape(const HistoryRunRecord& r) {
  return !r.observed_tool_ms && !r.started_at && !r.finished_at && !r.model_ms && !r.tool_ms &&
         !r.time_to_first_token_ms;
}

// The observed tool time stands beside the total duration and nothing else. The other three shapes
// demand that it be absent, so a record that carries it can pass `valid` only through this one.
bool observed_shape(const HistoryRunRecord& r) {
  return r.observed_tool_ms && version_at_least(r.schema_version, "1.2") && r.duration_ms &&
         !r.started_at && !r.finished_at && !r.model_ms && !r.tool_ms && !r.time_to_first_token_ms;
}

// Start, model and tool time measured, the duration covering both, and an
// end unless the run was cut short.
bool measured_shape(const HistoryRunRecord& r) {
  // The duration may exceed the sum but not fall below it: model 700 and tool 300 need at least
  // 1000. A missing end passes for timeout, cancelled, spawn-error, skipped and planned, but not
  // for a nonzero exit.
  return !r.observed_tool_ms && non_empty(r.started_at) && r.model_ms && r.tool_ms &&
         r.duration_ms && *r.duration_ms >= saturating_sum(*r.model_ms, *r.tool_ms) &&
         (r.finished_at || may_lack_finish(r.status));
}

// Events of other kinds pass unexamined. A tool call needs an id, a start and a status, whatever
// its state.
bool tool_call_traced(const ActionEvent& event) {
  if (event.kind != events::kToolCall) return true;
  if (!non_empty(event.tool_call_id) || !event.started_at || !event.status) return false;
  const bool ended =
      *event.status == ToolCallStatus::kCompleted || *event.status == ToolCallStatus::kFailed;
  // A call that completed or failed must also have its end and duration. One in another state has
  // not ended, so their absence is accepted.
  return !ended || (event.finished_at && event.duration_ms);
}

// The run's own timing is checked before its events. Absent events are accepted, and an empty list
// passes as well, because `all_of` holds for an empty range.
bool measured_trace_valid(const HistoryRecord& record) {
  if (!measured_shape(record.run)) return false;
  if (!record.events) return true;
  return std::all_of(record.events->begin(), record.events->end(), tool_call_traced);
}

// Without an observed tool time, no event may hold timing or a status, as it would contradict a
// run that claims to be untimed. With one, the events are not looked at here.
bool untimed_trace_valid(const HistoryRecord& record) {
  if (record.run.observed_tool_ms || !record.events) return true;
  return std::none_of(record.events->begin(), record.events->end(), [](const ActionEvent& e) {
    return e.started_at || e.finished_at || e.duration_ms || e.status;
  });
}

// What an observed tool time allows beside it, by revision.
bool observed_time_admitted(const HistoryRecord& record) {
  const HistoryRunRecord& r = record.run;
  // From 1.2 on, an observed tool time excludes the measured fields and needs a duration; a record
  // without one passes at once.
  if (version_at_least(r.schema_version, "1.2")) {
    return !r.observed_tool_ms || (r.duration_ms && !r.started_at && !r.finished_at &&
                                   !r.model_ms && !r.tool_ms && !r.time_to_first_token_ms);
  }
  // Before 1.2 neither the run's observed time nor a timing source on an event existed, so either
  // one makes the record inadmissible. A version missing from `kVersions` lands here too, as
  // `version_at_least` is false for it.
  const bool timed_event =
      record.events && std::any_of(record.events->begin(), record.events->end(),
                                   [](const ActionEvent& e) { return e.timing_source; });
  return !timed_event && !r.observed_tool_ms;
}

// The fields present decide which rule applies, and the order of the tests matters. An end, or a
// start with model time, claims a full measurement and is held to it; only then is a lone start
// tried as the started-only shape.
bool timing_complete(const HistoryRecord& record) {
  const HistoryRunRecord& r = record.run;
  if (r.finished_at || (r.started_at && r.model_ms)) return measured_trace_valid(record);
  if (r.started_at) return started_only_shape(r);
  // These times mean nothing without a start, so a record that has one of them but no `started_at`
  // is incomplete.
  if (r.model_ms || r.tool_ms || r.time_to_first_token_ms) return false;
  // A failed run may lack timing altogether, whatever the harness. Any other status gets by
  // without it only when the harness is known to offer no native trace and the events agree.
  if (failed(r.status)) return true;
  return harness_lacks_trace(r.harness) && untimed_trace_valid(record);
}

// --- Reading and writing records. ---------------------------------------------

constexpr Field kRunFields[] = {
    {"schema_version"},
    {"history_id"},
    {"session"},
    {"name"},
    {"labels", Presence::kDefaulted},
    {"project"},
    {"timestamp"},
    {"harness"},
    {"variant", Presence::kOptional},
    {"harness_id", Presence::kOptional},
    {"model", Presence::kOptional},
    {"prompt"},
    {"permission_mode"},
    {"status"},
    {"exit_code", Presence::kOptional},
    {"duration_ms", Presence::kOptional},
    {"started_at", Presence::kOptional},
    {"finished_at", Presence::kOptional},
    {"model_ms", Presence::kOptional},
    {"tool_ms", Presence::kOptional},
    {"time_to_first_token_ms", Presence::kOptional},
    {"observed_tool_ms", Presence::kOptional},
    {"text", Presence::kOptional},
    {"text_source", Presence::kOptional},
    {"usage"},
    {"session_id", Presence::kOptional},
    {"failure_kind", Presence::kOptional},
    {"work", Presence::kOptional},
    {"error", Presence::kOptional},
};
// The position of a field in `kRunFields` is the number `read_run_field` switches on. Inserting a
// field in the middle without renumbering the cases would read values into the wrong members.
constexpr codec::RecordShape kRunShape{"struct HistoryRunRecord", kRunFields,
                                       /*skip_unknown=*/true};

// Reads one value into the member that field number stands for. It checks that value alone; rules
// that span several fields are left to `HistoryRunRecord::valid`.
codec::Status read_run_field(HistoryRunRecord& r, std::size_t field, Source& v) {
  using codec::assign;
  using codec::optional;
  switch (field) {
    case 0: return assign(r.schema_version, v.string());
    case 1: return assign(r.history_id, read_history_id(v));
    case 2: return assign(r.session, v.string());
    case 3: return assign(r.name, v.string());
    case 4: return assign(r.labels, read_history_labels(v));
    case 5: return assign(r.project, v.string());
    case 6: return assign(r.timestamp, v.string());
    case 7: return assign(r.harness, v.string());
    case 8: return optional(r.variant, v, read_string);
    case 9: return optional(r.harness_id, v, read_string);
    case 10: return optional(r.model, v, read_string);
    case 11: return assign(r.prompt, v.string());
    case 12: return assign(r.permission_mode, read_permission_mode(v));
    case 13: return assign(r.status, read_status(v));
    case 14: return optional(r.exit_code, v, read_i32);
    case 15: return optional(r.duration_ms, v, read_u64);
    case 16: return optional(r.started_at, v, read_string);
    case 17: return optional(r.finished_at, v, read_string);
    case 18: return optional(r.model_ms, v, read_u64);
    case 19: return optional(r.tool_ms, v, read_u64);
    case 20: return optional(r.time_to_first_token_ms, v, read_u64);
    case 21: return optional(r.observed_tool_ms, v, read_u64);
    case 22: return optional(r.text, v, read_string);
    case 23: return optional(r.text_source, v, read_string);
    case 24: return assign(r.usage, Usage::read(v));
    case 25: return optional(r.session_id, v, read_string);
    case 26: return optional(r.failure_kind, v, read_failure_kind);
    case 27: return optional(r.work, v, read_run_work);
    // Field 28, the error. `FailureText::from_str` refuses an empty or overlong text rather than
    // cutting it, so a stored text is read back unchanged or not at all.
    default:
      return optional(r.error, v, [](Source& s) {
        return s.parsed([](std::string text) { return FailureText::from_str(std::move(text)); });
      });
  }
}

constexpr Field kEventLineFields[] = {
    {"schema_version"},
    {"run_id"},
    {"harness"},
    {"variant", Presence::kOptional},
    {"harness_id", Presence::kOptional},
    {"event"},
};
// As with the run shape, the order of `kEventLineFields` must match the cases of
// `read_event_field`, with the event itself taken by the default case.
constexpr codec::RecordShape kEventLineShape{"struct HistoryEventLine", kEventLineFields,
                                             /*skip_unknown=*/true};

codec::Status read_event_field(HistoryEventLine& line, std::size_t field, Source& v) {
  switch (field) {
    case 0: return codec::assign(line.schema_version, v.string());
    case 1: return codec::assign(line.run_id, read_history_id(v));
    case 2: return codec::assign(line.harness, v.string());
    case 3: return codec::optional(line.variant, v, read_string);
    case 4: return codec::optional(line.harness_id, v, read_string);
    default: return codec::assign(line.event, ActionEvent::read(v));
  }
}

constexpr codec::Variant kLineVariants[] = {
    {"run", codec::VariantForm::kStruct, &kRunShape},
    {"event", codec::VariantForm::kStruct, &kEventLineShape},
};
// The position in `kLineVariants` is the `which` that `read_tagged_line` receives: 0 for a run,
// anything else for an event.
constexpr codec::TaggedShape kLineShape{"type", "internally tagged enum HistoryLine",
                                        kLineVariants};

// Both records are declared up front because the variant is known only from the text. The fields
// go into the matching one, the other is dropped, and `valid` runs last because its rules need all
// the fields together.
codec::Read<HistoryLine> read_tagged_line(Source& src) {
  HistoryRunRecord run;
  HistoryEventLine event;
  auto variant = src.tagged(kLineShape, [&](std::size_t which, std::size_t field, Source& v) {
    return which == 0 ? read_run_field(run, field, v) : read_event_field(event, field, v);
  });
  if (!variant) return std::unexpected(std::move(variant.error()));
  if (*variant == 0) {
    if (!run.valid()) return codec::refuse(std::string(kRunLineRefusal));
    return HistoryLine(std::move(run));
  }
  if (!event.valid()) return codec::refuse(std::string(kEventLineRefusal));
  return HistoryLine(std::move(event));
}

// The tag of a value: none for anything but an object with a text `type`.
std::optional<std::string_view> line_tag(const codec::Value& value) {
  const codec::Value* tag = value.find("type");
  if (tag == nullptr || !tag->is_string()) return std::nullopt;
  return tag->as_string();
}

// A line already parsed as `value`, read again from its text for its records.
codec::Read<HistoryLine> read_line(std::string_view text, const codec::Value& value) {
  // The tag is tested before the fields are read, so that a missing or unknown `type` gives the
  // general line refusal instead of the codec's own message.
  const auto tag = line_tag(value);
  if (!tag || (*tag != "run" && *tag != "event")) {
    return codec::refuse(std::string(kLineRefusal));
  }
  return codec::from_text(text, read_tagged_line);
}

// The tag goes in at the front, ahead of the record's own members. `record` must be an object that
// has no `type` member yet, since the insertion does not look for one.
Node with_type(std::string_view type, Node record) {
  record.as_object().insert(record.as_object().begin(), {"type", Node(type)});
  return record;
}

}  // namespace

// --- Identifiers and texts. ------------------------------------------------------

std::string HistoryIdError::message() const {
  return "must be a canonical hyphenated UUID with a version between 1 and 8 and the RFC 4122 "
         "variant";
}

// The packed form does the checking, and the text is then lowered. Two spellings of one id that
// differ only in case therefore give the same text, which matters where ids are compared, as in
// `read_index_entries`.
std::expected<HistoryId, HistoryIdError> HistoryId::from_str(std::string_view text) {
  if (!PackedHistoryId::from_str(text)) return std::unexpected(HistoryIdError{});
  std::string canonical(text);
  for (char& c : canonical) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return HistoryId(std::move(canonical));
}

namespace {

// The value of each hex digit, either case; 16 for any other byte.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  // The table is built at compile time. Filling it with 16 first means only the digits need
  // setting, and 16 has a bit that no digit value from 0 to 15 uses.
  std::array<std::uint8_t, 256> values{};
  values.fill(16);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return values;
}();

// The bits of a run of at most 16 hex digits; `bad` collects 16 when one is
// no digit, so that a text is refused once, at its end.
std::uint64_t hex_bits(std::string_view digits, std::uint8_t& bad) {
  // Each digit moves the earlier ones up four bits, so "1f" gives 1, then 1 * 16 + 15 = 31. A byte
  // that is no digit adds 0 here and leaves its mark in `bad`. More than 16 digits would push the
  // first ones out.
  std::uint64_t bits = 0;
  for (const char c : digits) {
    const std::uint8_t value = kHexValue[static_cast<unsigned char>(c)];
    bad |= value;
    bits = (bits << 4) | (value & 15);
  }
  return bits;
}

}  // namespace

// Accepts either case but no braces, missing hyphens or other lengths. The size test comes first,
// so the indexing and the `substr` calls after it stay within the text.
std::optional<PackedHistoryId> PackedHistoryId::from_str(std::string_view text) {
  // 8-4-4-4-12 digits: the high half holds the first three groups.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  std::uint8_t bad = 0;
  // The high half is 32 + 16 + 16 bits from the first three groups, the low half 16 + 48 from the
  // last two. All five groups add to the same `bad`, which is tested once afterwards.
  const PackedHistoryId bits{
      (hex_bits(text.substr(0, 8), bad) << 32) | (hex_bits(text.substr(9, 4), bad) << 16) |
          hex_bits(text.substr(14, 4), bad),
      (hex_bits(text.substr(19, 4), bad) << 48) | hex_bits(text.substr(24, 12), bad)};
  if ((bad & 16) != 0) return std::nullopt;
  // The version is the first digit of the third group and the variant the top two bits of the
  // fourth. Groups "41d4" and "a716" give version 4 and, as a is 1010 in binary, variant 10, so
  // they pass; a fourth group starting with c gives 11 and is refused.
  const unsigned version = static_cast<unsigned>(bits.high >> 12) & 0xF;
  const unsigned variant = static_cast<unsigned>(bits.low >> 62);
  if (version < 1 || version > 8 || variant != 0b10) return std::nullopt;
  return bits;
}

// Writes the halves back as five zero-padded lowercase groups. The result is dereferenced without
// a test, so the bits must hold a version and variant that `from_str` accepts, which a default or
// hand-made value may not.
HistoryId PackedHistoryId::unpacked() const {
  return *HistoryId::from_str(fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32,
                                          (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                                          low & 0xFFFFFFFFFFFF));
}

codec::Read<HistoryId> read_history_id(Source& src) {
  return src.parsed([](std::string text) { return HistoryId::from_str(text); });
}

std::string FailureTextError::message() const {
  return fmt::format("must be non-empty and at most {} characters", kFailureTextMax);
}

// Makes any text fit the limit instead of refusing it: blank text gives nothing, and text that is
// too long is cut and marked with an ellipsis.
std::optional<FailureText> FailureText::normalized(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  std::size_t cut = 0;  // the byte where the 2048th character starts
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // UTF-8 continuation bytes have 10 as their top bits. Skipping them counts characters rather
    // than bytes and keeps the cut from landing inside one.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    if (count == kFailureTextMax - 1) cut = i;
    // One character is given up for the ellipsis. With a limit of 2048, a text of 2049 characters
    // keeps its first 2047 and ends at exactly 2048, while one of 2048 is returned whole.
    if (++count > kFailureTextMax) return FailureText(std::string(trimmed.substr(0, cut)) + "…");
  }
  return FailureText(std::string(trimmed));
}

// The strict counterpart of `normalized`: it neither trims nor shortens, and refuses what is empty
// or beyond the limit.
std::expected<FailureText, FailureTextError> FailureText::from_str(std::string text) {
  const std::size_t count = code_points(text).size();
  if (count == 0 || count > kFailureTextMax) return std::unexpected(FailureTextError{});
  return FailureText(std::move(text));
}

// Only an exact match with a known revision has a rank; other spellings give nothing.
std::optional<unsigned> version_rank(std::string_view version) {
  for (std::size_t i = 0; i < kVersions.size(); ++i) {
    if (kVersions[i] == version) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// Ranks are compared, not texts. If either version is unknown the answer is false, so an
// unrecognised revision is never taken for a recent one.
bool version_at_least(std::string_view version, std::string_view minimum) {
  const auto rank = version_rank(version);
  const auto floor = version_rank(minimum);
  return rank && floor && *rank >= *floor;
}

// The three identity fields must agree. Harness "x" with variant "y" needs the id "x:y", and
// without a variant the id must be "x" itself. An absent id is accepted, but the variant's name is
// checked either way.
bool identity_fields_valid(std::string_view harness, const std::optional<std::string>& variant,
                           const std::optional<std::string>& harness_id) {
  if (variant && !VariantName::from_str(*variant)) return false;
  if (!harness_id) return true;
  return variant ? *harness_id == fmt::format("{}:{}", harness, *variant) : *harness_id == harness;
}

// False for a harness `by_id` does not know, so `timing_complete` does not excuse missing timing
// for an unknown one.
bool harness_lacks_trace(std::string_view harness) {
  const HarnessSpec* spec = by_id(harness);
  return spec != nullptr && spec->native_trace == NativeTrace::kNone;
}

// --- Run records. -----------------------------------------------------------------

bool HistoryRunRecord::valid() const {
  // The version is checked first because the later rules are phrased in terms of it. After that,
  // the timing fields must fit one of four shapes; a mixture that fits none is refused.
  if (!version_rank(schema_version) || !identity_fields_valid(harness, variant, harness_id) ||
      !admits_outcome(*this)) {
    return false;
  }
  return observed_shape(*this) || untimed_shape(*this) || started_only_shape(*this) ||
         measured_shape(*this);
}

// Absent values are written in two ways: some members, such as `model` and `finished_at`, appear
// as null, while others, such as `variant` and `started_at`, are left out. Version and id must
// stay first, since `written_layout_id` matches that start of the record.
Node HistoryRunRecord::to_json() const {
  Node node = Node::object();
  node.add("schema_version", schema_version)
      .add("history_id", history_id.text())
      .add("session", session)
      .add("name", name);
  if (!labels.labels().empty()) node.add("labels", tessary::to_json(labels));
  node.add("project", project).add("timestamp", timestamp).add("harness", harness);
  if (variant) node.add("variant", *variant);
  if (harness_id) node.add("harness_id", *harness_id);
  node.add("model", codec::or_null(model))
      .add("prompt", prompt)
      .add("permission_mode", tessary::name(permission_mode))
      .add("status", tessary::name(status))
      .add("exit_code", exit_code ? Node(static_cast<std::int64_t>(*exit_code)) : Node())
      .add("duration_ms", codec::or_null(duration_ms));
  if (started_at) node.add("started_at", *started_at);
  node.add("finished_at", codec::or_null(finished_at));
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> timings[] = {
      {"model_ms", &model_ms},
      {"tool_ms", &tool_ms},
      {"time_to_first_token_ms", &time_to_first_token_ms},
      {"observed_tool_ms", &observed_tool_ms},
  };
  for (const auto& [member, value] : timings) {
    if (*value) node.add(std::string(member), **value);
  }
  node.add("text", codec::or_null(text))
      .add("text_source", codec::or_null(text_source))
      .add("usage", usage.to_json())
      .add("session_id", codec::or_null(session_id))
      .add("failure_kind", failure_kind ? tessary::to_json(*failure_kind) : Node());
  if (work) node.add("work", tessary::name(*work));
  if (error) node.add("error", error->text());
  return node;
}

// Reads a record without a type tag and does not call `valid`. A caller that needs the rules
// across fields must apply them itself, as `read_tagged_line` does.
codec::Read<HistoryRunRecord> HistoryRunRecord::read(Source& src) {
  HistoryRunRecord record;
  auto done = src.record(kRunShape, [&](std::size_t field, Source& value) {
    return read_run_field(record, field, value);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

// Joins what the caller knows of the run, which is moved out of `context`, with the outcome in
// `result`, which is copied. The version is set last because it depends on the other fields.
HistoryRecord HistoryRecord::from_result(HistoryContext context, const RunResult& result) {
  HistoryRunRecord r;
  r.history_id = std::move(context.history_id);
  r.session = std::move(context.session);
  r.name = std::move(context.name);
  r.labels = std::move(context.labels);
  r.project = std::move(context.project);
  r.timestamp = std::move(context.timestamp);
  r.harness = result.harness;
  r.variant = result.variant;
  r.harness_id = result.harness_id;
  r.model = std::move(context.model);
  // The prompt in the result takes precedence; the context's is only the fallback.
  r.prompt = result.prompt.value_or(std::move(context.prompt));
  r.permission_mode = context.permission_mode;
  r.status = result.status;
  r.exit_code = result.exit_code;
  r.duration_ms = result.duration_ms;
  r.text = result.text;
  r.text_source = result.text_source;
  r.usage = result.usage;
  r.session_id = result.session_id;
  r.failure_kind = result.failure_kind;

  // The telemetry holds one of three alternatives, so measured times and an observed tool time are
  // never both filled in. `started_only` is kept for the choice of version below, where a start
  // alone calls for 1.3.
  bool started_only = false;
  if (result.telemetry) {
    if (const auto* measured = std::get_if<ProviderMeasured>(&*result.telemetry)) {
      r.model_ms = measured->model_ms;
      r.tool_ms = measured->tool_ms;
      r.time_to_first_token_ms = measured->time_to_first_token_ms;
      r.started_at = measured->started_at;
      r.finished_at = measured->finished_at;
    } else if (const auto* started = std::get_if<StartedOnly>(&*result.telemetry)) {
      r.started_at = started->started_at;
      started_only = true;
    } else {
      r.observed_tool_ms = std::get<ObservedOnly>(*result.telemetry).observed_tool_ms;
    }
  }

  // A reported error that is more than white space comes first. Otherwise a failed run takes its
  // error from the standard error text, and if that is blank as well `normalized` gives nothing
  // and the record has no error.
  if (result.error && !trim(*result.error).empty()) {
    r.error = FailureText::normalized(*result.error);
  } else if (failed(result.status)) {
    r.error = FailureText::normalized(result.stderr_text);
  }

  // The first match decides, so demands for later revisions must be tested before weaker ones. A
  // cancelled run with an error gets 1.4, which still admits errors, and an observed time beside
  // an error gets 1.3, above the 1.2 it needs. The work verdict is copied only in this branch, so
  // a result with a failure kind loses it.
  if (!result.failure_kind && keeps_work(result.status) && result.work) {
    r.schema_version = "1.7";
    r.work = result.work;
  } else if (result.failure_kind == FailureKind::kSessionNotFound) {
    r.schema_version = "1.5";
  } else if (result.failure_kind == FailureKind::kUntrustedDirectory ||
             result.failure_kind == FailureKind::kInputTooLarge) {
    r.schema_version = "1.6";
  } else if (result.status == Status::kCancelled) {
    r.schema_version = "1.4";
  } else if (r.error || started_only) {
    r.schema_version = "1.3";
  } else if (r.observed_tool_ms) {
    r.schema_version = "1.2";
  } else {
    r.schema_version = std::string(kBaseVersion);
  }
  return HistoryRecord{std::move(r), result.events};
}

// Stricter than `valid` on timing, because it also looks at the events and at whether the harness
// could have given a trace. It does not check the identity fields, so it does not replace `valid`.
bool HistoryRecord::complete() const {
  return observed_time_admitted(*this) && admits_outcome(run) && timing_complete(*this);
}

// --- Event lines and whole lines. ------------------------------------------------

HistoryEventLine HistoryEventLine::of_run(const HistoryRunRecord& run, ActionEvent event) {
  return HistoryEventLine{std::string(kLatestVersion),
                          run.history_id,
                          run.harness,
                          run.variant,
                          run.harness_id,
                          std::move(event)};
}

// For events written while the run is still going, when there is no run record to copy from.
// Harness and variant are both taken from `identity`, which is also kept whole as the harness id.
HistoryEventLine HistoryEventLine::streamed(const HistoryId& run_id, std::string_view identity,
                                            ActionEvent event) {
  const std::string_view version = event.timing_source ? kLatestVersion : kBaseVersion;
  std::optional<std::string> variant;
  if (auto after = selector_variant(identity)) variant = std::string(*after);
  return HistoryEventLine{std::string(version),
                          run_id,
                          std::string(selector_base(identity)),
                          std::move(variant),
                          std::string(identity),
                          std::move(event)};
}

bool HistoryEventLine::valid() const {
  if (!version_rank(schema_version)) return false;
  // An event's timing source came with revision 1.2, the same floor that `observed_time_admitted`
  // applies to the events of a whole record.
  if (event.timing_source && !version_at_least(schema_version, "1.2")) return false;
  return identity_fields_valid(harness, variant, harness_id);
}

Node HistoryEventLine::to_json() const {
  Node node = Node::object();
  node.add("schema_version", schema_version).add("run_id", run_id.text()).add("harness", harness);
  if (variant) node.add("variant", *variant);
  if (harness_id) node.add("harness_id", *harness_id);
  node.add("event", event.to_json());
  return node;
}

codec::Read<HistoryEventLine> HistoryEventLine::read(Source& src) {
  HistoryEventLine line;
  auto done = src.record(kEventLineShape, [&](std::size_t field, Source& value) {
    return read_event_field(line, field, value);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return line;
}

std::string history_line_text(const HistoryLine& line) {
  if (const auto* run = std::get_if<HistoryRunRecord>(&line)) {
    return codec::compact(with_type("run", run->to_json()));
  }
  return codec::compact(with_type("event", std::get<HistoryEventLine>(line).to_json()));
}

// Text that is not JSON gives the codec's own error, while JSON of the wrong kind gives one of the
// line refusals. The parsed value serves only to find the tag.
codec::Read<HistoryLine> parse_history_line(std::string_view text) {
  auto value = codec::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_line(text, *value);
}

// There are three outcomes: a record, an empty result for text that is broken or refused, and an
// empty result marked untagged for JSON without a text `type`. The mark lets a caller tell lines
// of another format from damaged ones.
SessionFileLine read_session_file_line(std::string_view text) {
  auto value = codec::parse(text);
  if (!value) return {};
  if (!line_tag(*value)) return {std::nullopt, /*untagged=*/true};
  auto line = read_line(text, *value);
  if (!line) return {};
  return {std::move(*line), false};
}

// --- Index lines. -------------------------------------------------------------------

Node HistoryIndexEntry::to_json() const {
  Node node = Node::object();
  node.add("session_path", session_path).add("record", record.to_json());
  return node;
}

codec::Read<HistoryIndexEntry> HistoryIndexEntry::read(Source& src) {
  static constexpr Field kFields[] = {{"session_path"}, {"record"}};
  // Field 0 is the path and the other one the record, in the order of `kFields`.
  static constexpr codec::RecordShape kShape{"struct HistoryIndexEntry", kFields,
                                             /*skip_unknown=*/true};
  HistoryIndexEntry entry;
  auto done = src.record(kShape, [&](std::size_t field, Source& value) -> codec::Status {
    if (field == 0) return codec::assign(entry.session_path, value.string());
    return codec::assign(entry.record, HistoryRunRecord::read(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entry;
}

// Lenient by line: an empty, badly encoded or unreadable piece is passed over and the rest still
// counts. Entries keep the order of the text.
std::vector<HistoryIndexEntry> read_index_entries(std::string_view bytes) {
  std::vector<HistoryIndexEntry> entries;
  std::set<HistoryId> seen;
  for (std::string_view piece : split(bytes, '\n')) {
    if (piece.empty() || !valid_utf8(piece)) continue;
    auto entry = codec::from_text(piece, HistoryIndexEntry::read);
    // The first entry for an id wins and later ones are dropped. The id is noted only after the
    // whole entry was read, so a damaged line does not hide a good one further on.
    if (!entry || !seen.insert(entry->record.history_id).second) continue;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

namespace {

// Where the string that opens at `open` (a quote) closes, or npos.
std::size_t string_close(std::string_view line, std::size_t open) {
  // A quote is escaped when an odd number of backslashes stands before it. After one backslash the
  // search goes on; after two, which spell a single backslash, the string closes. The backward
  // count stops at the opening quote at the latest, so `open` must point at one.
  for (std::size_t at = open + 1;; ++at) {
    at = line.find('"', at);
    if (at == std::string_view::npos) return at;
    std::size_t escapes = 0;
    while (line[at - 1 - escapes] == '\\') ++escapes;
    if (escapes % 2 == 0) return at;
  }
}

}  // namespace

namespace {

// The id's text when the line has the layout this code writes: the session
// path, then the record with its schema version and id first. Any other
// line is left to the general reading, which gives the same answer for this
// one.
std::optional<std::string_view> written_layout_id(std::string_view line) {
  static constexpr std::string_view kHead = R"({"session_path":")";
  static constexpr std::string_view kRecord = R"(,"record":{"schema_version":")";
  static constexpr std::string_view kId = R"(,"history_id":")";
  if (!line.starts_with(kHead)) return std::nullopt;
  // The head ends with the quote that opens the path, hence the index one before its size. The
  // same holds for `kRecord` below.
  const std::size_t path_close = string_close(line, kHead.size() - 1);
  if (path_close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(path_close + 1);
  if (!rest.starts_with(kRecord)) return std::nullopt;
  const std::size_t version_close = string_close(rest, kRecord.size() - 1);
  if (version_close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(version_close + 1);
  if (!rest.starts_with(kId)) return std::nullopt;
  rest.remove_prefix(kId.size());
  // A plain search is enough here: a valid id contains no escapes, and whatever else is cut out is
  // refused later by `PackedHistoryId::from_str`.
  const std::size_t id_close = rest.find('"');
  if (id_close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, id_close);
}

}  // namespace

// Finds the id without parsing the record. A line in the written layout is settled by the quick
// match, even if its id proves invalid; others are scanned for compact text, with no space around
// the colons. Nothing after the id is examined, so an answer does not mean that the line is well
// formed.
std::optional<PackedHistoryId> index_entry_id(std::string_view line) {
  if (auto text = written_layout_id(line)) return PackedHistoryId::from_str(*text);
  // One pass up to the id: strings are skipped whole, so that nothing in
  // one (a prompt quoting an entry) is taken for a member.
  int depth = 0;
  bool record_next = false;  // the next object opened is the record's
  bool in_record = false;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      const std::size_t close = string_close(line, at);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view text = line.substr(at + 1, close - at - 1);
      at = close;
      // Only a string followed by a colon is a member name; values are passed over. Finding the
      // colon also proves that `close + 2` is at most the line's length, which `substr` requires,
      // and the quote tested further down does the same for `close + 3`.
      if (line.substr(close + 1, 1) != ":") continue;
      // Depth 1 is the entry itself, so a `record` member nested deeper, for instance among the
      // labels, is not mistaken for this one.
      if (depth == 1 && text == "record") record_next = line.substr(close + 2, 1) == "{";
      if (depth != 2 || !in_record || text != "history_id") continue;
      if (line.substr(close + 2, 1) != "\"") return std::nullopt;
      const std::size_t id_close = line.find('"', close + 3);
      if (id_close == std::string_view::npos) return std::nullopt;
      return PackedHistoryId::from_str(line.substr(close + 3, id_close - close - 3));
    }
    if (c == '{' || c == '[') {
      ++depth;
      in_record = depth == 2 && c == '{' && record_next;
      record_next = false;
    } else if (c == '}' || c == ']') {
      if (depth == 2) in_record = false;
      --depth;
    }
  }
  return std::nullopt;
}

// Unlike a run record, which omits empty labels, this line always has its `labels` member. The
// event line goes in without a `type` tag, as `to_json` does not add one.
std::string event_index_entry_text(std::string_view session_path, const HistoryLabels& labels,
                                   const HistoryEventLine& line) {
  Node node = Node::object();
  node.add("session_path", session_path).add("labels", to_json(labels)).add("line", line.to_json());
  return codec::compact(node);
}

}  // namespace tessary
