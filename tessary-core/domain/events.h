// Tool calls seen in an agent tool's output: the record the output readers
// fill, its JSON form, and the recognition of each tool's dialect.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace tessary {

enum class OutputFormat;

enum class ToolCallStatus { kCompleted, kFailed, kTimeout, kInterrupted };

enum class TimingSource { kProviderMeasured, kStdoutObserved };

// "completed", "failed", "timeout", "interrupted".
std::string_view name(ToolCallStatus status);
// "provider_measured", "stdout_observed".
std::string_view name(TimingSource source);

codec::Read<ToolCallStatus> read_tool_call_status(codec::Source& src);
codec::Read<TimingSource> read_timing_source(codec::Source& src);

struct ActionEvent {
  std::string kind = {};  // "tool_call" or "tool_result"
  std::optional<std::string> name = std::nullopt;
  std::optional<codec::Value> input = std::nullopt;
  std::optional<std::string> output = std::nullopt;
  std::uint64_t index = 0;
  std::optional<std::string> tool_call_id = std::nullopt;
  std::optional<std::string> started_at = std::nullopt;
  std::optional<std::string> finished_at = std::nullopt;
  std::optional<std::uint64_t> duration_ms = std::nullopt;
  std::optional<ToolCallStatus> status = std::nullopt;
  std::optional<TimingSource> timing_source = std::nullopt;

  // Every member in declaration order; an absent one is null, except
  // `timing_source`, which is left out (older history lines lack it).
  codec::Node to_json() const;
  // From an object by member name (others ignored) or an array of the eleven
  // values in order; `kind` and `index` are required.
  static codec::Read<ActionEvent> read(codec::Source& src);

  friend bool operator==(const ActionEvent&, const ActionEvent&) = default;
};

// An event as its dialect gives it, before it is numbered and timed.
struct PartialEvent {
  std::string kind = {};
  std::optional<std::string> name = std::nullopt;
  std::optional<codec::Value> input = std::nullopt;
  std::optional<std::string> output = std::nullopt;
  std::optional<std::string> tool_call_id = std::nullopt;

  friend bool operator==(const PartialEvent&, const PartialEvent&) = default;
};

namespace events {

inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kToolResult = "tool_result";

// A dialect recognised in one value, with the events it holds (possibly none).
struct Recognized {
  std::string_view dialect;  // "opencode-parts", "codex-items", ...
  std::vector<PartialEvent> events;

  friend bool operator==(const Recognized&, const Recognized&) = default;
};

struct Extraction {
  std::vector<ActionEvent> events;
  std::string source;  // "{format}:{dialect}" of the first recognised value

  friend bool operator==(const Extraction&, const Extraction&) = default;
};

// The Codex item types that are tool calls.
bool is_codex_tool_type(std::string_view type);

// The dialect of one JSON value and its events; nothing when no shape fits.
std::optional<Recognized> recognize(const codec::Value& value);

// One value's events numbered from `next_index`, unmerged and untimed: what a
// streaming reader takes per line.
std::vector<ActionEvent> events_from_value(const codec::Value& value, std::uint64_t next_index);

// Every tool event of a whole output, with calls and their later updates
// merged by call id; nothing when no value of the output was recognised.
std::optional<Extraction> extract_events(std::string_view output, OutputFormat format);

enum class Order { kForward, kBackward };

// Called with each value of an output; returns true to stop.
using Visit = codec::FunctionRef<bool(codec::Value& value)>;

// The most that reading an output of `output_size` bytes builds as one value
// in memory: twice the output, and never less than 64 MiB. A value that
// would take more is not read, so an output cannot make its reader hold
// many times its own size.
std::size_t value_budget(std::size_t output_size);

// One line as a value, when it can be a record of a tool's dialect (an
// object) or an answer (a string) and fits `budget`; other lines are not
// parsed at all.
std::optional<codec::Value> parse_line(std::string_view line, std::size_t budget);

// The trimmed output when it is one JSON document. Only one of its values is
// held at a time: an array keeps where its elements are and parses each
// when it is visited; any other document is parsed whole.
class WholeDocument {
 public:
  static std::optional<WholeDocument> read(std::string_view output);

  bool is_array() const { return !value_.has_value(); }
  // The document, when it is no array.
  codec::Value& value() { return *value_; }
  // The elements of an array document that are objects, the only ones a
  // record can be, in `order`; true when `visit` stopped the walk.
  bool visit_elements(Order order, Visit visit) const;

 private:
  WholeDocument() = default;

  std::string_view text_;
  std::optional<codec::Value> value_;
  // Where each object element lies in `text_`, as offsets and lengths.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> objects_;
};

// Visits each line of `text` (split at line feeds, trimmed) that parses as
// one JSON document, in `order`, one at a time, as `parse_line` reads them.
// True when `visit` stopped the walk.
bool visit_json_lines(std::string_view text, Order order, Visit visit);

// Visits the values of an output: the object elements when it is one JSON
// array, the value when it is one other JSON document, else its lines that
// parse.
bool visit_output_values(std::string_view output, Order order, Visit visit);

// Whether a bare token is a number JSON cannot hold (NaN, Infinity, 1e400),
// which a tool's record is read with as a string of its own spelling.
bool unholdable_number(std::string_view token);

// Lookups into agent-tool JSON, where any member may be missing or of another
// type: the member at `path` below `value`, or nullptr.
const codec::Value* member_at(const codec::Value& value,
                              std::initializer_list<std::string_view> path);
// The string at `path`, or nullptr when it is missing or no string.
std::optional<std::string_view> string_at(const codec::Value& value,
                             std::initializer_list<std::string_view> path);
// True when the member at `path` is the string `text`.
bool string_is(const codec::Value& value, std::initializer_list<std::string_view> path,
               std::string_view text);
// A message's content blocks: `/message/content` when present, else `content`
// (either may be of any type).
const codec::Value* block_list(const codec::Value& value);

}  // namespace events
}  // namespace tessary
