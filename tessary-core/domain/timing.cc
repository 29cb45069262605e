/*
 * Works out when an agent's tool calls began and ended and how long the model itself was busy,
 * from output lines and the times at which they were observed. `apply_timing` feeds the parsed
 * lines in order to one `Pass`, which tracks open model segments and collects a `Boundary` for
 * each call id. Its `finish` then writes times and statuses into the events and sums up the run.
 * Times exist in two forms side by side: millisecond offsets for arithmetic and text stamps for
 * display.
 */
#include "tessary-core/domain/timing.h"

#include <algorithm>
#include <limits>

#include "codec/source.h"
#include "codec/utf8.h"
#include "tessary-core/domain/history.h"

namespace tessary::events {
namespace {

using codec::Value;
using Interval = std::pair<std::uint64_t, std::uint64_t>;

// Stops at zero, so times that run backwards give no duration instead of wrapping to a huge
// unsigned number.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A line read as `parse_line` does, its bytes that are not UTF-8 replaced.
std::optional<Value> parse_lossy_line(std::string_view line, std::size_t budget) {
  auto parsed = parse_line(line, budget);
  // The second attempt is made only for bytes that are not UTF-8; a line that is bad JSON for
  // another reason is not parsed again.
  if (!parsed && !codec::valid_utf8(line)) parsed = parse_line(codec::decode_lossy(line), budget);
  return parsed;
}

// Calls `take(value, observation)` for every line of `text` that parses,
// each line with the observation whose span completed it. Scans every byte
// once and copies none.
template <class Take>
void for_each_line(std::string_view text, std::span<const OutputObservation> observations,
                   Take take) {
  // The budget comes from the size of the whole text and is the same for each line.
  const std::size_t budget = value_budget(text.size());
  std::size_t line_start = 0;
  for (const OutputObservation& observation : observations) {
    const std::size_t end = std::min(text.size(), observation.begin + observation.size);
    // Bytes of an unfinished line that belong to earlier observations are not searched again. With
    // "ab" observed first and "c\nd" second, the line "abc" is found in the second span and gets
    // its time, and `line_start` moves on to "d".
    for (std::size_t newline = text.find('\n', std::max(line_start, observation.begin));
         newline != std::string_view::npos && newline < end;
         newline = text.find('\n', line_start)) {
      if (auto value = parse_lossy_line(text.substr(line_start, newline - line_start), budget)) {
        take(*value, observation);
      }
      line_start = newline + 1;
    }
  }
  // A last line without a newline gets the last observation. With no observations there is no time
  // to give, and nothing is taken.
  if (line_start < text.size() && !observations.empty()) {
    if (auto value = parse_lossy_line(text.substr(line_start), budget)) {
      take(*value, observations.back());
    }
  }
}

bool is_turn_start(const Value& line, NativeTrace kind) {
  switch (kind) {
    case NativeTrace::kCodexEvents: return string_is(line, {"type"}, "turn.started");
    case NativeTrace::kOpencodeParts:
      return string_is(line, {"type"}, "step_start") ||
             string_is(line, {"part", "type"}, "step-start");
    // With no native trace a turn never starts, so model time stays unset and the summary cannot
    // be complete.
    case NativeTrace::kNone: break;
  }
  return false;
}

bool non_empty_string(const Value* value) {
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// A block of model output: reasoning, thinking or text with something in it.
bool is_output_block(const Value& block) {
  const auto type = string_at(block, {"type"});
  if (!type || (*type != "reasoning" && *type != "thinking" && *type != "text")) {
    return false;
  }
  const Value* text = block.find("text");
  // `text` wins whenever it is present, so an empty `text` is not made up for by a filled
  // `thinking`.
  return non_empty_string(text != nullptr ? text : block.find("thinking"));
}

template <class Pred>
bool any_block(const Value& line, Pred pred) {
  const Value* blocks = block_list(line);
  if (blocks == nullptr || !blocks->is_array()) return false;
  return std::any_of(blocks->as_array().begin(), blocks->as_array().end(), pred);
}

bool any_block_typed(const Value& line, std::string_view type) {
  return any_block(line, [&](const Value& block) { return string_is(block, {"type"}, type); });
}

bool is_output_line(const Value& line) {
  // Three line shapes count as output: an assistant message with blocks, a `part` and an `item`.
  // Each must carry a non-empty string, so an empty placeholder does not set the first-output
  // time.
  if (string_is(line, {"type"}, "assistant") && any_block(line, is_output_block)) return true;
  const auto part_type = string_at(line, {"part", "type"});
  if (part_type && (*part_type == "reasoning" || *part_type == "text") &&
      non_empty_string(member_at(line, {"part", "text"}))) {
    return true;
  }
  const auto item_type = string_at(line, {"item", "type"});
  return item_type && (*item_type == "agent_message" || *item_type == "reasoning") &&
         non_empty_string(member_at(line, {"item", "text"}));
}

bool is_codex_tool_line(const Value& line, std::string_view type) {
  const auto item_type = string_at(line, {"item", "type"});
  return string_is(line, {"type"}, type) && item_type && is_codex_tool_type(*item_type);
}

bool is_opencode_tool(const Value& line) { return string_is(line, {"part", "type"}, "tool"); }

bool is_tool_start(const Value& line) {
  return (string_is(line, {"type"}, "tool_call") && string_is(line, {"subtype"}, "started")) ||
         is_codex_tool_line(line, "item.started") || any_block_typed(line, "tool_use") ||
         (is_opencode_tool(line) && member_at(line, {"part", "state", "time", "start"}) &&
          !member_at(line, {"part", "state", "time", "end"}));
}

bool is_tool_end(const Value& line) {
  return (string_is(line, {"type"}, "tool_call") && string_is(line, {"subtype"}, "completed")) ||
         is_codex_tool_line(line, "item.completed") || any_block_typed(line, "tool_result") ||
         (is_opencode_tool(line) && member_at(line, {"part", "state", "time", "end"}));
}

// The id of a call: `primary` when present (it must be a string), else `fallback`.
std::optional<std::string_view> call_id(const Value* primary, const Value* fallback) {
  const Value* id = primary != nullptr ? primary : fallback;
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->as_string();
}

// Epoch milliseconds, when `value` is a non-negative integer.
std::optional<std::uint64_t> epoch_ms(const Value* value) {
  // Negative numbers, fractions and strings are of another kind and give none.
  if (value == nullptr || value->kind() != codec::Kind::kUnsigned) return std::nullopt;
  return value->as_unsigned();
}

// The length of the union of the intervals.
std::uint64_t union_length(std::vector<Interval> intervals) {
  // Sorting by start lets one sweep do the work: an interval either extends the current one or
  // lies wholly after it. [0,5], [3,8] and [10,12] give 8 + 2 = 10, so calls running in parallel
  // are not counted twice.
  std::sort(intervals.begin(), intervals.end());
  std::uint64_t total = 0;
  std::optional<Interval> current;
  for (const Interval& next : intervals) {
    if (current && next.first <= current->second) {
      current->second = std::max(current->second, next.second);
      continue;
    }
    if (current) total += current->second - current->first;
    current = next;
  }
  // The last merged interval is still open when the loop ends.
  if (current) total += current->second - current->first;
  return total;
}

// One replay of a run's output lines.
class Pass {
 public:
  explicit Pass(NativeTrace kind) : kind_(kind) {}

  // Must be called in line order, before `finish`. The steps build on each other: a turn start
  // opens a segment, output marks it, a tool start closes it and a tool end opens the next. For
  // example, a turn at 100, a tool start at 900, its end at 1500, output at 2000 and a finish at
  // 2100 give the segments [100,900] and [1500,2000], 1300 ms of model time.
  void take(const Value& line, std::uint64_t at, const std::string& text) {
    if (is_turn_start(line, kind_)) {
      // Only the first turn sets this, since the time to first token is measured from it.
      if (!provider_turn_seen_) turn_start_ = at;
      // A further turn start inside an open segment must not move its beginning, or the time
      // before it would be lost.
      if (!segment_open_) segment_start_ = at;
      provider_turn_seen_ = segment_open_ = true;
    }
    if (is_output_line(line)) {
      last_output_ = at;
      if (!first_output_) first_output_ = at;
      activity_seen_ = output_in_segment_ = true;
    }
    if (is_tool_start(line)) {
      activity_seen_ = true;
      // The call itself is the model's work, so the segment counts up to the tool start even
      // without any output, unlike in `close_segment`.
      if (segment_open_) model_.emplace_back(segment_start_, std::max(segment_start_, at));
      segment_open_ = output_in_segment_ = false;
    }
    // Waits for a turn to have been seen, so that model time is not counted without one. When
    // calls overlap, each end moves the segment start, so the last end is the one that holds.
    if (is_tool_end(line) && provider_turn_seen_) {
      segment_open_ = true;
      segment_start_ = at;
      output_in_segment_ = false;
    }
    if (is_provider_finish(line, kind_)) {
      finish_seen_ = true;
      close_segment();
    }
    Mark mark{at, text};
    if (!codex_boundary(line, mark)) return;
    cursor_boundary(line, mark);
    block_boundaries(line, mark);
    opencode_boundary(line, mark);
  }

  TimingSummary finish(std::vector<ActionEvent>& events, Status status,
                       std::optional<std::uint64_t> duration_ms, bool observed_only) {
    // Depends on the order of the enumerators: kTimeout and all values after it count as
    // interrupted. Such a run may lack a finish line, so its open segment is closed here; after a
    // finish line this does nothing.
    const bool interrupted = status >= Status::kTimeout;
    if (interrupted) close_segment();
    for (ActionEvent& event : events) {
      if (event.kind != kToolCall || !event.tool_call_id) continue;
      // An event whose id has no boundary keeps the times and status it came with.
      if (const Boundary* found = boundaries_.find(*event.tool_call_id)) {
        time_event(event, *found, status, observed_only);
      }
    }
    TimingSummary summary;
    summary.provider_turn_seen = provider_turn_seen_;
    summary.tool_ms = tool_ms(duration_ms);
    // Set only when some start was seen, which keeps an unmeasured run apart from one that
    // measured 0 ms.
    if (std::ranges::any_of(boundaries_.all(),
                            [](const Boundary& b) { return b.started.has_value(); })) {
      summary.observed_tool_ms = summary.tool_ms;
    }
    if (provider_turn_seen_) {
      summary.model_ms = union_length(model_);
      if (first_output_) summary.time_to_first_token_ms = minus(*first_output_, turn_start_);
    }
    // With no events the last condition holds by itself, so a run without tools is complete once
    // it has a turn, some output and a finish or interruption.
    summary.complete = provider_turn_seen_ && activity_seen_ && (finish_seen_ || interrupted) &&
                       std::ranges::all_of(events, accounted_for);
    return summary;
  }

 private:
  // Ends the open model segment, counting it up to the last output when the
  // model said something in it.
  void close_segment() {
    // A segment without output is dropped, and waiting after the last output is not counted as
    // model time.
    if (segment_open_ && output_in_segment_) {
      model_.emplace_back(segment_start_, std::max(segment_start_, last_output_));
    }
    segment_open_ = output_in_segment_ = false;
  }

  // False for a Codex tool item without an id, whose line then gives no boundary.
  bool codex_boundary(const Value& line, const Mark& mark) {
    const Value* item = line.find("item");
    if (item == nullptr) return true;
    const auto type = string_at(*item, {"type"});
    if (!type || !is_codex_tool_type(*type)) return true;
    const auto id = string_at(*item, {"id"});
    if (!id) return false;
    Boundary& b = boundaries_.boundary(*id);
    // Other line types, such as an update, create the entry but leave its marks alone.
    if (string_is(line, {"type"}, "item.completed")) {
      b.finished = mark;
      b.status = codex_tool_status(*item);
    } else if (string_is(line, {"type"}, "item.started")) {
      b.started = mark;
    }
    return true;
  }

  void cursor_boundary(const Value& line, const Mark& mark) {
    if (!string_is(line, {"type"}, "tool_call")) return;
    const auto id = call_id(line.find("call_id"), member_at(line, {"tool_call", "toolCallId"}));
    if (!id) return;
    Boundary& b = boundaries_.boundary(*id);
    if (string_is(line, {"subtype"}, "completed")) {
      b.finished = mark;
      b.status = member_at(line, {"tool_call", "error"}) ? ToolCallStatus::kFailed
                                                         : ToolCallStatus::kCompleted;
    } else if (string_is(line, {"subtype"}, "started")) {
      b.started = mark;
    }
  }

  void block_boundaries(const Value& line, const Mark& mark) {
    const Value* blocks = block_list(line);
    if (blocks == nullptr || !blocks->is_array()) return;
    // One message can hold several blocks, so several calls may share the same mark.
    for (const Value& block : blocks->as_array()) {
      if (const auto id = string_at(block, {"tool_use_id"});
          id && string_is(block, {"type"}, "tool_result")) {
        const Value* error = block.find("is_error");
        // Only a literal true counts as failure; a missing member or another value leaves the call
        // completed.
        const bool failed = error != nullptr && *error == Value(true);
        Boundary& b = boundaries_.boundary(*id);
        b.finished = mark;
        b.status = failed ? ToolCallStatus::kFailed : ToolCallStatus::kCompleted;
      } else if (const auto use = string_at(block, {"id"});
                 use && string_is(block, {"type"}, "tool_use")) {
        boundaries_.boundary(*use).started = mark;
      }
    }
  }

  void opencode_boundary(const Value& line, const Mark& mark) {
    if (!is_opencode_tool(line)) return;
    // `is_opencode_tool` has read `part.type`, so the member exists here.
    const Value& part = *line.find("part");
    const auto id = call_id(part.find("callID"), part.find("id"));
    if (!id) return;
    Boundary& b = boundaries_.boundary(*id);
    const Value* state = part.find("state");
    if (state == nullptr || !state->is_object()) return;
    const auto start = epoch_ms(member_at(*state, {"time", "start"}));
    const auto end = epoch_ms(member_at(*state, {"time", "end"}));
    if (start) {
      // The line's own offset is when the state was printed, so the start is placed back by the
      // tool's reported duration. A line at 5000 ms whose times are 1200 ms apart gives a start at
      // 3800 and a finish at 5000. With no end yet, the start is the line's offset, and a later
      // line with both times replaces it. The text stamps come from the tool's clock.
      const std::uint64_t took = end ? minus(*end, *start) : 0;
      b.started = Mark{minus(mark.first, took), format_rfc3339_millis(*start)};
    }
    if (end) {
      b.finished = Mark{mark.first, format_rfc3339_millis(*end)};
      const bool failed =
          string_is(*state, {"status"}, "failed") || string_is(*state, {"status"}, "error");
      b.status = failed ? ToolCallStatus::kFailed : ToolCallStatus::kCompleted;
    }
  }

  static void time_event(ActionEvent& event, const Boundary& b, Status status, bool observed_only) {
    // Overwrites what the event held before, with none where a mark is missing.
    event.started_at = b.started ? std::optional(b.started->second) : std::nullopt;
    event.finished_at = b.finished ? std::optional(b.finished->second) : std::nullopt;
    event.duration_ms = b.started && b.finished
                            ? std::optional(minus(b.finished->first, b.started->first))
                            : std::nullopt;
    if (b.status) {
      event.status = b.status;
    } else if (b.started && !b.finished) {
      // A call that began but never finished takes its status from how the run ended.
      event.status =
          status == Status::kTimeout ? ToolCallStatus::kTimeout : ToolCallStatus::kInterrupted;
    } else {
      // No outcome is known, so the status is cleared, and `accounted_for` then keeps the summary
      // from being complete.
      event.status.reset();
    }
    if (observed_only && b.started) event.timing_source = TimingSource::kStdoutObserved;
  }

  // A call with its id, start and outcome, and its finish when it ended.
  static bool accounted_for(const ActionEvent& event) {
    if (event.kind != kToolCall) return true;
    if (!event.tool_call_id || !event.started_at || !event.status) return false;
    const bool ended =
        *event.status == ToolCallStatus::kCompleted || *event.status == ToolCallStatus::kFailed;
    // Interrupted and timed-out calls need no finish; completed and failed ones need both a finish
    // and a duration.
    return !ended || (event.finished_at && event.duration_ms);
  }

  std::uint64_t tool_ms(std::optional<std::uint64_t> duration_ms) const {
    std::vector<Interval> intervals;
    for (const Boundary& b : boundaries_.all()) {
      if (!b.started) continue;
      // An unfinished call runs to the end of the run: started at 300 in a run of 1000 ms, it
      // counts 700. If the run's duration is unknown, the call is left out.
      const std::optional<std::uint64_t> end = b.finished ? b.finished->first : duration_ms;
      if (end) intervals.emplace_back(b.started->first, std::max(b.started->first, *end));
    }
    return union_length(std::move(intervals));
  }

  NativeTrace kind_;
  bool provider_turn_seen_ = false;
  std::uint64_t turn_start_ = 0;
  // True from a turn start or tool end until the next tool start or finish.
  bool segment_open_ = false;
  std::uint64_t segment_start_ = 0;
  bool output_in_segment_ = false;
  std::optional<std::uint64_t> first_output_;
  // Not cleared between segments, so it is used only while `output_in_segment_` is true.
  std::uint64_t last_output_ = 0;
  bool activity_seen_ = false;
  bool finish_seen_ = false;
  std::vector<Interval> model_;
  Boundaries boundaries_;
};

}  // namespace

Boundary& Boundaries::boundary(std::string_view id) {
  // The map holds positions, which stay right while the list grows. The size is read before the
  // push, so the first id gets 0 and the second 1, and calls keep the order in which they were
  // first seen.
  auto [at, added] = by_id_.try_emplace(std::string(id), list_.size());
  if (added) list_.push_back(Boundary{.id = std::string(id)});
  return list_[at->second];
}

const Boundary* Boundaries::find(std::string_view id) const {
  auto at = by_id_.find(std::string(id));
  return at == by_id_.end() ? nullptr : &list_[at->second];
}

// The order of the tests is the rule: interruption and timeout first, then a non-null error, then
// the status word, and the exit code only when none of these decided. So "completed" with an error
// is failed. An unknown word on anything but a command gives none.
std::optional<ToolCallStatus> codex_tool_status(const Value& item) {
  const auto status = string_at(item, {"status"});
  if (status) {
    if (*status == "aborted" || *status == "canceled" || *status == "cancelled" ||
        *status == "interrupted") {
      return ToolCallStatus::kInterrupted;
    }
    if (*status == "timeout" || *status == "timed_out") return ToolCallStatus::kTimeout;
  }
  if (const Value* error = item.find("error"); error != nullptr && !error->is_null()) {
    return ToolCallStatus::kFailed;
  }
  if (status) {
    if (*status == "error" || *status == "failed" || *status == "declined") {
      return ToolCallStatus::kFailed;
    }
    if (*status == "success" || *status == "completed" || *status == "succeeded") {
      return ToolCallStatus::kCompleted;
    }
  }
  if (!string_is(item, {"type"}, "command_execution")) return std::nullopt;
  const Value* exit_code = item.find("exit_code");
  if (exit_code == nullptr) return std::nullopt;
  switch (exit_code->kind()) {
    case codec::Kind::kSigned: return ToolCallStatus::kFailed;  // always below zero
    case codec::Kind::kUnsigned:
      // Codes beyond the signed 64-bit range are no exit code.
      if (exit_code->as_unsigned() > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
      return exit_code->as_unsigned() == 0 ? ToolCallStatus::kCompleted : ToolCallStatus::kFailed;
    default: return std::nullopt;
  }
}

bool is_provider_finish(const Value& value, NativeTrace kind) {
  switch (kind) {
    case NativeTrace::kCodexEvents: return string_is(value, {"type"}, "turn.completed");
    case NativeTrace::kOpencodeParts:
      return string_is(value, {"type"}, "step_finish") ||
             string_is(value, {"part", "type"}, "step-finish");
    case NativeTrace::kNone: break;
  }
  return false;
}

TimingSummary apply_timing(std::vector<ActionEvent>& events, std::string_view text,
                           std::span<const OutputObservation> observations, Status status,
                           std::optional<std::uint64_t> duration_ms, NativeTrace kind,
                           bool observed_only) {
  // One pass over the text fills the state, and only then are the events changed in place.
  Pass pass(kind);
  for_each_line(text, observations, [&](const Value& line, const OutputObservation& observation) {
    pass.take(line, observation.offset_ms, observation.observed_at);
  });
  return pass.finish(events, status, duration_ms, observed_only);
}

}  // namespace tessary::events
