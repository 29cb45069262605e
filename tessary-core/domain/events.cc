/*
 * Turns the recorded output of agent tools into a numbered list of tool calls and results, and
 * reads and writes those events as JSON. Output is first tried as one JSON document and otherwise
 * read line by line; either way each parsed value goes to a visitor, which can stop the walk by
 * returning true. recognize() tries the known dialects on a value, and extract_events() merges
 * repeated reports of one call before it numbers the events. Parsing is held to a memory budget
 * taken from the size of the output, so large texts are measured by a scan before they are built.
 * Values that fail to parse are mended and tried again, so that one odd number does not lose a
 * whole record.
 */
#include "tessary-core/domain/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <array>
#include <unordered_map>
#include <utility>

#include "codec/text_source.h"
#include "tessary-core/domain/choice.h"
#include "tessary-core/domain/mend.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

// Runs parallel to kStatusVariants: entry i of one belongs to entry i of the other. name() also
// uses the enum's value as the index, so the order must match the enum's declaration too.
constexpr std::array<ToolCallStatus, 4> kStatuses = {
    ToolCallStatus::kCompleted, ToolCallStatus::kFailed, ToolCallStatus::kTimeout,
    ToolCallStatus::kInterrupted};
constexpr std::array<codec::Variant, 4> kStatusVariants = {
    {{"completed"}, {"failed"}, {"timeout"}, {"interrupted"}}};

// The same pairing as for the statuses: a new source needs an entry at the same place in both
// arrays and in the enum.
constexpr std::array<TimingSource, 2> kTimingSources = {TimingSource::kProviderMeasured,
                                                        TimingSource::kStdoutObserved};
constexpr std::array<codec::Variant, 2> kTimingVariants = {
    {{"provider_measured"}, {"stdout_observed"}}};

using codec::Presence;
// The position of a field here is the number that ActionEvent::read switches on: "kind" is 0,
// "index" is 4 and "timing_source" is 10. Adding or moving a field means changing that switch as
// well.
constexpr codec::Field kEventFields[] = {
    {"kind"},
    {"name", Presence::kOptional},
    {"input", Presence::kOptional},
    {"output", Presence::kOptional},
    {"index"},
    {"tool_call_id", Presence::kOptional},
    {"started_at", Presence::kOptional},
    {"finished_at", Presence::kOptional},
    {"duration_ms", Presence::kOptional},
    {"status", Presence::kOptional},
    {"timing_source", Presence::kOptional},
};
constexpr codec::RecordShape kEventShape{"struct ActionEvent", kEventFields,
                                         /*skip_unknown=*/true};

// Gives the member function the plain signature that codec::optional is passed below.
codec::Read<std::string> read_string(codec::Source& src) { return src.string(); }

}  // namespace

std::string_view name(ToolCallStatus status) {
  return kStatusVariants[static_cast<std::size_t>(status)].name;
}

std::string_view name(TimingSource source) {
  return kTimingVariants[static_cast<std::size_t>(source)].name;
}

codec::Read<ToolCallStatus> read_tool_call_status(codec::Source& src) {
  return read_unit_choice(src, kStatusVariants, kStatuses);
}

codec::Read<TimingSource> read_timing_source(codec::Source& src) {
  return read_unit_choice(src, kTimingVariants, kTimingSources);
}

// A missing optional field is written as null, so its member is always present. "timing_source" is
// the exception and is left out altogether when unset.
codec::Node ActionEvent::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("kind", kind)
      .add("name", codec::or_null(name))
      .add("input", input ? codec::Node(*input) : codec::Node())
      .add("output", codec::or_null(output))
      .add("index", index)
      .add("tool_call_id", codec::or_null(tool_call_id))
      .add("started_at", codec::or_null(started_at))
      .add("finished_at", codec::or_null(finished_at))
      .add("duration_ms", codec::or_null(duration_ms))
      .add("status", status ? codec::Node(tessary::name(*status)) : codec::Node());
  if (timing_source) node.add("timing_source", tessary::name(*timing_source));
  return node;
}

codec::Read<ActionEvent> ActionEvent::read(codec::Source& src) {
  ActionEvent event;
  // The codec hands over one field at a time with its position in kEventFields. Fields may be
  // missing from the text, in which case the optionals of the fresh event stay empty.
  auto done = src.record(kEventShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case 0: return codec::assign(event.kind, value.string());
      case 1: return codec::optional(event.name, value, read_string);
      case 2:
        return codec::optional(event.input, value, [](codec::Source& s) { return s.value(); });
      case 3: return codec::optional(event.output, value, read_string);
      case 4: return codec::assign(event.index, value.u64());
      case 5: return codec::optional(event.tool_call_id, value, read_string);
      case 6: return codec::optional(event.started_at, value, read_string);
      case 7: return codec::optional(event.finished_at, value, read_string);
      case 8:
        return codec::optional(event.duration_ms, value, [](codec::Source& s) { return s.u64(); });
      case 9: return codec::optional(event.status, value, read_tool_call_status);
      // Stands for field 10, the last one. A field added after it would land here too unless it
      // gets its own case.
      default: return codec::optional(event.timing_source, value, read_timing_source);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return event;
}

namespace events {

namespace {

using codec::Value;

constexpr std::array<std::string_view, 5> kCodexToolTypes = {
    "web_search", "file_change", "mcp_tool_call", "collab_tool_call", "command_execution"};

// Takes a null pointer so that the result of a find() can be passed on directly. A missing member
// and one of another type both give none.
std::optional<std::string> string_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Copies because the event outlives the parsed value, which is dropped after its visit. A member
// that holds JSON null gives a value, while a missing one gives none.
std::optional<Value> copy_of(const Value* value) {
  if (value == nullptr) return std::nullopt;
  return *value;
}

// {name: the value's `name` member}, or none when the member is missing.
std::optional<Value> wrapped(const Value& value, std::string_view name) {
  const Value* member = value.find(name);
  if (member == nullptr) return std::nullopt;
  return Value::object({{name, *member}});
}

// The id member when present (a non-string then gives none), else the fallback.
std::optional<std::string> id_or(const Value* id, const Value* fallback) {
  return string_of(id != nullptr ? id : fallback);
}

// Reads the tool's name and id from the part, but input and output from its "state". A part
// without a state still counts as a call, so that a later report with the same id can fill it in.
std::optional<Recognized> opencode_part(const Value& value) {
  const Value* part = value.find("part");
  if (part == nullptr || !string_is(*part, {"type"}, "tool")) return std::nullopt;
  const Value* state = part->find("state");
  PartialEvent event{.kind = std::string(kToolCall)};
  event.name = string_of(part->find("tool"));
  if (state != nullptr) {
    event.input = copy_of(state->find("input"));
    event.output = string_of(state->find("output"));
  }
  event.tool_call_id = id_or(part->find("callID"), part->find("id"));
  return Recognized{"opencode-parts", {std::move(event)}};
}

// Takes completed calls only, so one call gives one event and this dialect needs no merging. The
// tool's name is hidden in a member name: "shellToolCall" gives "shell".
std::optional<Recognized> cursor_call(const Value& value) {
  if (!string_is(value, {"type"}, "tool_call") || !string_is(value, {"subtype"}, "completed")) {
    return std::nullopt;
  }
  const Value* call = value.find("tool_call");
  if (call == nullptr || !call->is_object()) return std::nullopt;
  constexpr std::string_view kSuffix = "ToolCall";
  // Members are held in byte order, so the first match is the one that sorts first.
  for (const auto& [member, body] : call->as_object()) {
    if (!member.ends_with(kSuffix) || !body.is_object()) continue;
    PartialEvent event{.kind = std::string(kToolCall),
                       .name = std::string(member.substr(0, member.size() - kSuffix.size()))};
    event.input = copy_of(body.find("args"));
    event.output = string_of(member_at(body, {"result", "success", "stdout"}));
    // The id beside the call wins over the one inside it. The one inside is read only when
    // "call_id" is missing, not when it has the wrong type.
    event.tool_call_id = id_or(value.find("call_id"), call->find("toolCallId"));
    return Recognized{"cursor-tool-calls", {std::move(event)}};
  }
  return std::nullopt;
}

// The output of an MCP call: its error message, else its result as JSON text.
std::optional<std::string> mcp_output(const Value& item) {
  // An error message takes precedence even when a result is there too. A result is kept as JSON
  // text, so {"a":1} becomes the string {"a":1}.
  if (auto message = string_of(member_at(item, {"error", "message"}))) return message;
  if (const Value* result = item.find("result")) return codec::compact(*result);
  return std::nullopt;
}

// All three stages of an item give the same kind of event. extract_events() later folds them into
// one by the item's id, so a stage may leave out what it does not know yet.
std::optional<Recognized> codex_item(const Value& value) {
  const auto type = string_at(value, {"type"});
  if (!type ||
      (*type != "item.started" && *type != "item.updated" && *type != "item.completed")) {
    return std::nullopt;
  }
  const Value* item = value.find("item");
  const std::optional<std::string_view> item_type = item != nullptr ? string_at(*item, {"type"}) : std::nullopt;
  // Items such as messages are not tool calls. Returning none leaves the value to the shapes that
  // recognize() tries afterwards.
  if (!item_type || !is_codex_tool_type(*item_type)) return std::nullopt;

  PartialEvent event{.kind = std::string(kToolCall), .name = std::string(*item_type)};
  event.tool_call_id = string_of(item->find("id"));
  if (*item_type == "web_search") {
    event.input = wrapped(*item, "query");
  } else if (*item_type == "file_change") {
    event.input = wrapped(*item, "changes");
  } else if (*item_type == "mcp_tool_call") {
    // These two types carry the real tool name in "tool". The item type serves as the name when
    // that is missing or no string.
    event.name = string_of(item->find("tool")).value_or(std::string(*item_type));
    event.input = copy_of(item->find("arguments"));
    event.output = mcp_output(*item);
  } else if (*item_type == "collab_tool_call") {
    event.name = string_of(item->find("tool")).value_or(std::string(*item_type));
    // Copies just the members that are there. With none of the three the input is an empty object,
    // not a missing input.
    Value input = Value::Object{};
    for (std::string_view member : {"prompt", "receiver_thread_ids", "sender_thread_id"}) {
      if (const Value* found = item->find(member)) input.as_object().emplace(member, *found);
    }
    event.input = std::move(input);
  } else {
    // Reached for "command_execution" alone, as the type was checked above. A type added to
    // kCodexToolTypes without its own branch would be read as a command here.
    event.input = wrapped(*item, "command");
    event.output = string_of(item->find("aggregated_output"));
  }
  return Recognized{"codex-items", {std::move(event)}};
}

std::optional<Recognized> app_server_item(const Value& value) {
  if (!string_is(value, {"method"}, "item/started") &&
      !string_is(value, {"method"}, "item/completed")) {
    return std::nullopt;
  }
  const Value* item = member_at(value, {"params", "item"});
  if (item == nullptr || !item->is_object()) return std::nullopt;
  // Any item of these two notifications counts as recognized, even with no event in it. That
  // settles the dialect, so extract_events() returns an empty list with a source instead of none.
  Recognized found{"codex-app-server-items", {}};
  if (string_is(*item, {"type"}, "commandExecution")) {
    PartialEvent event{.kind = std::string(kToolCall), .name = "command_execution"};
    // A command that is not a string leaves the input empty, while the call itself is still
    // reported.
    if (auto command = string_of(item->find("command"))) {
      event.input = Value::object({{"command", std::move(*command)}});
    }
    event.output = string_of(item->find("aggregatedOutput"));
    event.tool_call_id = string_of(item->find("id"));
    found.events.push_back(std::move(event));
  }
  return found;
}

// The `text` strings of a tool result's content elements, one per line.
std::optional<std::string> result_text(const Value* content) {
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return content->as_string();
  if (!content->is_array()) return std::nullopt;
  std::string joined;
  // A flag rather than a test for an empty `joined`, because an empty first text still takes a
  // line: "" and "a" give a line feed and "a". A single empty text gives none, though a plain
  // string content is returned even when empty.
  bool first = true;
  for (const Value& element : content->as_array()) {
    const auto text = string_at(element, {"text"});
    if (!text) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// One value can hold several blocks, and so several events, in the order of the list. A result is
// an event of its own that points back to its call by "tool_use_id".
std::optional<Recognized> content_blocks(const Value& value) {
  const Value* blocks = block_list(value);
  if (blocks == nullptr || !blocks->is_array()) return std::nullopt;
  std::vector<PartialEvent> found;
  for (const Value& block : blocks->as_array()) {
    if (string_is(block, {"type"}, "tool_use")) {
      found.push_back(PartialEvent{.kind = std::string(kToolCall),
                                   .name = string_of(block.find("name")),
                                   .input = copy_of(block.find("input")),
                                   .output = std::nullopt,
                                   .tool_call_id = string_of(block.find("id"))});
    } else if (string_is(block, {"type"}, "tool_result")) {
      found.push_back(PartialEvent{.kind = std::string(kToolResult),
                                   .name = std::nullopt,
                                   .input = std::nullopt,
                                   .output = result_text(block.find("content")),
                                   .tool_call_id = string_of(block.find("tool_use_id"))});
    }
  }
  // A message with text blocks only is no sign of tool use, so it must not settle the dialect.
  if (found.empty()) return std::nullopt;
  return Recognized{"content-blocks", std::move(found)};
}

// Status, times and duration stay unset, since a partial event does not carry them.
ActionEvent numbered(PartialEvent partial, std::uint64_t index) {
  return ActionEvent{.kind = std::move(partial.kind),
                     .name = std::move(partial.name),
                     .input = std::move(partial.input),
                     .output = std::move(partial.output),
                     .index = index,
                     .tool_call_id = std::move(partial.tool_call_id)};
}

// Dialects that report one call several times as it progresses.
bool merges_by_id(std::string_view dialect) {
  // "content-blocks" must stay out: a call and its result share an id there, and merging would
  // fold the two events into one. "cursor-tool-calls" reports a call once, on completion.
  return dialect == "codex-items" || dialect == "opencode-parts" ||
         dialect == "codex-app-server-items";
}

// Folds a later report of a call into its first one, field by field.
void merge_into(PartialEvent& earlier, PartialEvent later) {
  // A field the later report lacks keeps its earlier value. If "item.started" brings the command
  // and "item.completed" the output, the merged event has both. Kind and id are left alone.
  if (later.name) earlier.name = std::move(later.name);
  if (later.input) earlier.input = std::move(later.input);
  if (later.output) earlier.output = std::move(later.output);
}

}  // namespace

bool is_codex_tool_type(std::string_view type) {
  return std::find(kCodexToolTypes.begin(), kCodexToolTypes.end(), type) != kCodexToolTypes.end();
}

std::optional<Recognized> recognize(const Value& value) {
  // The first shape that matches wins. The loosest one, which just looks for a list of content
  // blocks, comes last so that the specific dialects are asked before it.
  for (auto shape : {opencode_part, cursor_call, codex_item, app_server_item, content_blocks}) {
    if (auto found = shape(value)) return found;
  }
  return std::nullopt;
}

// Numbers the events of one value from `next_index` on. Nothing is merged here, so a started and a
// completed report of the same call give two events; a caller that goes on must add the size of
// the result to its index.
std::vector<ActionEvent> events_from_value(const Value& value, std::uint64_t next_index) {
  std::vector<ActionEvent> out;
  auto found = recognize(value);
  if (!found) return out;
  for (PartialEvent& partial : found->events)
    out.push_back(numbered(std::move(partial), next_index++));
  return out;
}

std::optional<Extraction> extract_events(std::string_view output, OutputFormat format) {
  std::optional<std::string_view> dialect;
  std::vector<PartialEvent> list;
  // The first tool call of each id, for merging later reports into it.
  std::unordered_map<std::string, std::size_t> first_call;
  // The visitor returns false on every path, so the walk covers the whole output. Forward order
  // matters, because later reports are folded into earlier ones.
  visit_output_values(output, Order::kForward, [&](const Value& value) {
    auto found = recognize(value);
    if (!found) return false;
    // The first recognized value names the source for the whole output. Whether to merge is
    // decided anew for each value from its own dialect.
    if (!dialect) dialect = found->dialect;
    const bool merging = merges_by_id(found->dialect);
    for (PartialEvent& event : found->events) {
      if (merging && event.tool_call_id) {
        auto earlier = first_call.find(*event.tool_call_id);
        if (earlier != first_call.end()) {
          merge_into(list[earlier->second], std::move(event));
          continue;
        }
      }
      if (event.kind == kToolCall && event.tool_call_id) {
        // The list's size before the push is the position this event is about to get. try_emplace
        // keeps the first position when an id comes again. Positions are stored, not pointers, as
        // the list may move its elements when it grows.
        first_call.try_emplace(*event.tool_call_id, list.size());
      }
      list.push_back(std::move(event));
    }
    return false;
  });
  // No dialect means nothing was recognized. A recognized output without any call returns an empty
  // list instead, so callers can tell the two apart.
  if (!dialect) return std::nullopt;
  Extraction extraction{.events = {}, .source = fmt::format("{}:{}", name(format), *dialect)};
  extraction.events.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Numbering waits until all merging is done, so the indexes run from 0 without gaps.
    extraction.events.push_back(numbered(std::move(list[i]), i));
  }
  return extraction;
}

namespace {

// What a parsed value costs in memory beyond its text, generously: every
// value a `Value`, array elements room to grow, object members their name
// and a node's links, and long texts their own buffer.
constexpr std::size_t kValueCost = sizeof(Value);
// A growing array may reserve about as much again as it uses, hence one more value for each
// element.
constexpr std::size_t kElementSlack = sizeof(Value);
constexpr std::size_t kMemberCost = sizeof(Value) + sizeof(std::string) + 4 * sizeof(void*);
constexpr std::size_t kShortText = 15;  // kept inside the string itself

// A text of 15 characters costs nothing extra, one of 16 costs 17 with its closing null character.
std::size_t text_cost(std::size_t length) { return length > kShortText ? length + 1 : 0; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the size of the text when only white space is left, so callers must check for the end
// before they read a character.
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// Just past the string that opens at `at`, or npos when it never closes.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips whatever follows a backslash, so an escaped quote does not end the string. A
      // backslash as the last character moves past the end and gives npos.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

struct Extent {
  std::size_t end;   // just past the value
  std::size_t cost;  // its estimated size in memory
};

char closer(char open) { return open == '{' ? '}' : ']'; }

// The end of a number or literal, which the codec's parse checks.
bool ends_scalar(char c) {
  // Opening brackets, quotes and colons end a scalar too, so that in 1"a" the scan stops after the
  // 1 and the missing comma is then noticed.
  return is_json_space(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' ||
         c == '"' || c == ':';
}

// Walks the structure of the value at `at` (brackets, strings, separators)
// without building it, nested at most as deep as the codec reads, counting
// `depth` enclosing containers already. Scalars are not checked: the
// codec's parse does that for whatever is built.
std::optional<Extent> scan_value(std::string_view text, std::size_t at, int depth = 0) {
  enum class Expect { kValue, kMember, kAfterValue };
  constexpr std::size_t kMaxDepth = codec::TextSource::kMaxDepth;
  // Serves as a stack with one character per open container. There is no recursion, so deep
  // nesting cannot use up the call stack.
  std::string open;  // the containers around the current point
  std::size_t cost = 0;
  Expect expect = Expect::kValue;
  for (;;) {
    // Tested before white space is skipped, so the extent ends right after the value. What may
    // follow is for the caller to check.
    if (expect == Expect::kAfterValue && open.empty()) return Extent{at, cost};
    at = skip_space(text, at);
    if (at == text.size()) return std::nullopt;
    const char c = text[at];
    switch (expect) {
      case Expect::kValue:
        // Every value is charged here once, whatever its type. The text [1,2] costs three values,
        // the array and its two numbers, and two slacks, one from the bracket and one from the
        // comma.
        cost += kValueCost;
        expect = Expect::kAfterValue;
        if (c == '{' || c == '[') {
          // Counts the containers already open, here and around the text. With a limit of N the
          // container number N is still entered and the next one is refused.
          if (static_cast<std::size_t>(depth) + open.size() >= kMaxDepth) return std::nullopt;
          open.push_back(c);
          at = skip_space(text, at + 1);
          // An empty container must be closed right here. Going on to expect a value would find
          // the bracket and reject the text.
          if (at < text.size() && text[at] == closer(c)) {
            open.pop_back();
            ++at;
          } else if (c == '{') {
            expect = Expect::kMember;
          } else {
            cost += kElementSlack;
            expect = Expect::kValue;
          }
        } else if (c == '"') {
          const std::size_t end = string_end(text, at);
          if (end == std::string_view::npos) return std::nullopt;
          // Takes off the two quotes. The length is that of the text as written, and an escape is
          // never shorter than what it stands for, so the cost is not too low.
          cost += text_cost(end - at - 2);
          at = end;
        } else {
          const std::size_t start = at;
          while (at < text.size() && !ends_scalar(text[at])) ++at;
          // Also catches a trailing comma: in [1,] a value is expected at the bracket, and the
          // scalar found there has no length.
          if (at == start) return std::nullopt;
        }
        break;
      case Expect::kMember: {
        if (c != '"') return std::nullopt;
        const std::size_t end = string_end(text, at);
        if (end == std::string_view::npos) return std::nullopt;
        cost += kMemberCost + text_cost(end - at - 2);
        at = skip_space(text, end);
        if (at == text.size() || text[at] != ':') return std::nullopt;
        ++at;
        expect = Expect::kValue;
        break;
      }
      case Expect::kAfterValue:
        ++at;
        // Only the bracket that fits the innermost container closes it. A wrong one, as in [1}, is
        // no comma either and ends the scan with none.
        if (c == closer(open.back())) {
          open.pop_back();
        } else if (c != ',') {
          return std::nullopt;
        } else if (open.back() == '[') {
          cost += kElementSlack;
          expect = Expect::kValue;
        } else {
          expect = Expect::kMember;
        }
        break;
    }
  }
}

// A number without exponent short enough that no reader could find it out
// of range, or a string without escapes: what the codec would accept,
// checked without building anything.
bool plain_scalar(std::string_view text) {
  // The text must not be empty, as its first character is read below; a span from scan_value never
  // is. False means not obviously valid, and the caller then lets the codec decide.
  if (text == "true" || text == "false" || text == "null") return true;
  if (text.front() == '"') {
    if (text.size() < 2 || text.back() != '"') return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    const auto escaped_or_control = [](char c) {
      // The cast matters where char is signed: bytes of 0x80 and above would be negative there and
      // count as control characters. valid_utf8 checks them instead.
      return c == '\\' || static_cast<unsigned char>(c) < 0x20;
    };
    return std::ranges::none_of(inner, escaped_or_control) && valid_utf8(inner);
  }
  constexpr std::size_t kPlainDigits = 15;
  // The limit covers sign and point as well as digits, so -12.5 counts as five characters.
  if (text.size() > kPlainDigits) return false;
  std::size_t at = text.front() == '-' ? 1 : 0;
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  const std::size_t whole = digits();
  // Refuses a leading zero but not a lone one: 0 and -0.5 pass, 01 does not.
  if (whole == 0 || (whole > 1 && text[at - whole] == '0')) return false;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) return false;
  }
  // An exponent leaves characters over, so 1e5 gives false and goes to the codec.
  return at == text.size();
}

// No text costs more than this per byte: the densest, an array of one-digit
// numbers, takes a value and its room to grow for every two bytes.
constexpr std::size_t kMostCostPerByte = 64;
// Fails to compile when a value grows beyond what the constant allows. Then the constant has to be
// raised, or parse_as_written would skip the measuring for texts that can exceed the budget.
static_assert(kValueCost + kElementSlack <= 2 * kMostCostPerByte);

bool number_character(char c) {
  // Takes all letters, so that 1e400 and Infinity are each one token and a longer word is not cut
  // in the middle.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// The text with each number JSON cannot hold (NaN, Infinity, 1e400) made a
// string of its own spelling, so that a record a tool wrote with one is
// still read, and the figure is seen for what it is; none when there is
// no such number.
std::optional<std::string> odd_numbers_as_text(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  // Everything before this position is already in `out` or was replaced. Text is copied only at a
  // replacement, so {"a":NaN,"b":1} becomes {"a":"NaN","b":1} in three pieces and the rest.
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash cannot end the string, so it is stepped over.
        ++at;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Looks only where a number or one of the odd words can begin. Quoted text never gets this
    // far, so a NaN inside a string stays as it is.
    if (c != '-' && c != '+' && c != 'N' && c != 'I' && (c < '0' || c > '9')) continue;
    std::size_t end = at;
    while (end < text.size() && number_character(text[end])) ++end;
    const std::string_view token = text.substr(at, end - at);
    if (unholdable_number(token)) {
      out.append(text.substr(copied, at - copied));
      out += '"';
      out += token;
      out += '"';
      copied = end;
      changed = true;
    }
    // The loop adds one again, so the next character looked at is the one right after the token.
    // The token has at least one character, so the walk always moves on.
    at = end - 1;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// The text as a value when it is one that fits `budget`. Only a text that
// could exceed it is measured first.
std::optional<Value> parse_as_written(std::string_view text, std::size_t budget) {
  // With the smallest budget of 64 MiB and 64 bytes of cost per byte, texts of up to 1 MiB are
  // parsed without being measured.
  if (text.size() > budget / kMostCostPerByte) {
    auto extent = scan_value(text, 0);
    // The last test refuses anything but white space after the value, so several records in a row
    // are not taken for one.
    if (!extent || extent->cost > budget || skip_space(text, extent->end) != text.size()) {
      return std::nullopt;
    }
  }
  auto parsed = codec::parse(text);
  if (parsed) return std::move(*parsed);
  // Only a record that fails is looked at again.
  if (auto mended = odd_numbers_as_text(text)) {
    if (auto again = codec::parse(*mended)) return std::move(*again);
  }
  return std::nullopt;
}

// As written, else with what nests too deep and the lone surrogates mended:
// one such value in a record must not hide the answer, usage and session
// the record also carries.
std::optional<Value> parse_within(std::string_view text, std::size_t budget) {
  // The text as it stands comes first, so mending is paid for only by texts that fail. The mended
  // text has to fit the same budget.
  if (auto value = parse_as_written(text, budget)) return value;
  if (auto mended = mend_json(text)) return parse_as_written(mended->text, budget);
  return std::nullopt;
}

}  // namespace

// Twice the output, but at least 64 MiB: 10 MiB of output gets 64 MiB, 100 MiB gets 200. The
// comparison comes before the doubling so that a huge size gives the maximum instead of wrapping
// round.
std::size_t value_budget(std::size_t output_size) {
  constexpr std::size_t kFloor = std::size_t{64} << 20;
  return std::max(kFloor, output_size > SIZE_MAX / 2 ? SIZE_MAX : 2 * output_size);
}

std::optional<Value> parse_line(std::string_view line, std::size_t budget) {
  line = trim(line);
  // Log lines, bare numbers and arrays are turned away by their first character, before any
  // parsing. Only objects and strings go on.
  if (line.empty() || (line.front() != '{' && line.front() != '"')) return std::nullopt;
  return parse_within(line, budget);
}

std::optional<WholeDocument> WholeDocument::read(std::string_view output) {
  const std::string_view text = trim(output);
  if (text.empty()) return std::nullopt;
  const std::size_t budget = value_budget(output.size());
  WholeDocument document;
  // The offsets in `objects_` count from the start of this trimmed text, not from `output`.
  document.text_ = text;
  if (text.front() != '[') {
    // Output with one record per line fails here, as a second record follows the first. The caller
    // then reads it by its lines.
    document.value_ = parse_within(text, budget);
    if (!document.value_) return std::nullopt;
    return document;
  }
  // Offsets are kept small; an array of 4 GiB is read by its lines.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  // An array that never closes is found out before any element is parsed.
  if (auto whole = scan_value(text, 0); !whole || skip_space(text, whole->end) != text.size()) {
    return std::nullopt;
  }
  // Every element must parse for the text to be one document, so each is
  // checked here; objects are parsed again when visited.
  std::size_t at = skip_space(text, 1);
  if (at < text.size() && text[at] == ']') {
    at = at + 1;
  } else {
    for (;;) {
      at = skip_space(text, at);
      // Starts at depth 1 for the array around the element, so that the nesting limit is the same
      // as for the text as a whole.
      auto element = scan_value(text, at, 1);
      if (!element || element->cost > budget) return std::nullopt;
      const std::string_view span = text.substr(at, element->end - at);
      // Plain scalars are accepted without a parse, which keeps long arrays of numbers cheap. For
      // the others the parsed value is dropped at once; only its success counts.
      if (!plain_scalar(span) && !codec::parse(span)) return std::nullopt;
      // Elements of other types must be valid too, but they are not remembered, so visitors see
      // the objects alone.
      if (span.front() == '{') {
        document.objects_.emplace_back(static_cast<std::uint32_t>(at),
                                       static_cast<std::uint32_t>(span.size()));
      }
      at = skip_space(text, element->end);
      if (at == text.size()) return std::nullopt;
      const char next = text[at++];
      if (next == ']') break;
      if (next != ',') return std::nullopt;
    }
  }
  if (skip_space(text, at) != text.size()) return std::nullopt;
  return document;
}

bool WholeDocument::visit_elements(Order order, Visit visit) const {
  const auto visit_one = [&](const std::pair<std::uint32_t, std::uint32_t>& where) {
    // Builds one element at a time and frees it after the visit. A visitor must therefore copy
    // whatever it wants to keep.
    auto element = codec::parse(text_.substr(where.first, where.second));
    return element && visit(*element);
  };
  if (order == Order::kForward) return std::ranges::any_of(objects_, visit_one);
  // Goes from the last object to the first, and any_of stops at the first visit that returns true.
  // A search for the latest record thus parses no more than it must.
  return std::any_of(objects_.rbegin(), objects_.rend(), visit_one);
}

bool visit_json_lines(std::string_view text, Order order, Visit visit) {
  // Taken from the whole text and not from the line, so that a single long line has the same room
  // as the document would.
  const std::size_t budget = value_budget(text.size());
  const auto visit_line = [&](std::string_view line) {
    auto parsed = parse_line(line, budget);
    return parsed && visit(*parsed);
  };
  if (order == Order::kForward) {
    // The bound includes the size itself, so a last line without a line feed is read, and so is
    // the empty one after a final feed, which parse_line refuses.
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      if (visit_line(text.substr(start, end - start))) return true;
      start = end + 1;
    }
    return false;
  }
  for (std::size_t end = text.size();;) {
    // Looks for the feed before `end`. For "a", feed, "b" the first round finds it at 1 and visits
    // "b", then `end` is 1 and the next round visits "a". At 0 the search is skipped, because 0 -
    // 1 would wrap round to the largest position.
    const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    if (visit_line(text.substr(start, end - start))) return true;
    if (feed == std::string_view::npos) return false;
    end = feed;
  }
}

bool visit_output_values(std::string_view output, Order order, Visit visit) {
  auto document = WholeDocument::read(output);
  // Falls back to lines whenever the output is not one valid document, so a broken array can still
  // give the records that stand on lines of their own.
  if (!document) return visit_json_lines(output, order, visit);
  if (document->is_array()) return document->visit_elements(order, visit);
  return visit(document->value());
}

// Follows the names one level at a time and stops at the first missing one. An empty path gives
// the value itself. The pointer leads into `value` and is good only as long as that is.
const Value* member_at(const Value& value, std::initializer_list<std::string_view> path) {
  const Value* at = &value;
  for (std::string_view name : path) {
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string_view> string_at(const Value& value, std::initializer_list<std::string_view> path) {
  const Value* at = member_at(value, path);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  // A view of the string inside `value`, not a copy, so it must not be kept longer than the value.
  return at->as_string();
}

bool string_is(const Value& value, std::initializer_list<std::string_view> path,
               std::string_view text) {
  const auto found = string_at(value, path);
  return found && *found == text;
}

const Value* block_list(const Value& value) {
  // A nested list wins whenever the member exists, whatever its type. Callers must check for an
  // array themselves, as content_blocks() does.
  if (const Value* nested = member_at(value, {"message", "content"})) return nested;
  return value.find("content");
}

bool unholdable_number(std::string_view token) {
  if (token.empty() || !std::ranges::all_of(token, number_character)) return false;
  if (token.find_first_of("0123456789") == std::string_view::npos) {
    std::string_view bare = token;
    // A token of signs alone has no other character, so min() turns npos into its full length and
    // leaves an empty word, which matches nothing.
    bare.remove_prefix(std::min(bare.find_first_not_of("+-"), bare.size()));
    return bare == "NaN" || bare == "Infinity" || bare == "inf" || bare == "nan";
  }
  // strtod needs a closing null character, which a view does not promise, hence the copy.
  const std::string text(token);
  char* stop = nullptr;
  const double number = std::strtod(text.c_str(), &stop);
  // The whole token must have been read, so 12abc is no number at all. 1e400 overflows to infinity
  // and counts; 1e-400 shrinks towards zero, stays finite and does not.
  return stop == text.c_str() + text.size() && !std::isfinite(number);
}

}  // namespace events
}  // namespace tessary
