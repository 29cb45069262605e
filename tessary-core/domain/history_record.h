// The run history's records: the run line and the event line of a session
// file, the lines of the two indexes, the schema revisions "1.0" to "1.7"
// with what each admits, and the checks applied to a run before it is
// written and when it is read back. Readers ignore members they do not know,
// and absent values of some members are written as null.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/domain/usage.h"

namespace tessary {

inline constexpr std::size_t kFailureTextMax = 2048;

struct HistoryIdError {
  std::string message() const;
};

// A run's id: a UUID of version 1 to 8 with the RFC 4122 variant, held in
// its canonical lower-case hyphenated text.
class HistoryId {
 public:
  // The nil UUID, which no reader accepts; a placeholder until one is read.
  HistoryId() = default;
  // The hyphenated form in either letter case, and nothing else.
  static std::expected<HistoryId, HistoryIdError> from_str(std::string_view text);

  const std::string& text() const { return text_; }

  friend auto operator<=>(const HistoryId&, const HistoryId&) = default;
  friend bool operator==(const HistoryId&, const HistoryId&) = default;

 private:
  explicit HistoryId(std::string text) : text_(std::move(text)) {}
  std::string text_ = "00000000-0000-0000-0000-000000000000";
};

codec::Read<HistoryId> read_history_id(codec::Source& src);

// A run's id as its 128 bits, so that many ids take little memory; ordered
// as their texts are.
struct PackedHistoryId {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  // The bits of a text that HistoryId::from_str accepts, read without
  // allocating; none for any other text.
  static std::optional<PackedHistoryId> from_str(std::string_view text);
  static PackedHistoryId of(const HistoryId& id) { return *from_str(id.text()); }
  HistoryId unpacked() const;

  friend auto operator<=>(const PackedHistoryId&, const PackedHistoryId&) = default;
  friend bool operator==(const PackedHistoryId&, const PackedHistoryId&) = default;
};

struct FailureTextError {
  std::string message() const;
};

// A run's failure explanation: 1 to 2048 characters.
class FailureText {
 public:
  // Trimmed; none when empty; past the limit cut to 2047 characters and "…".
  static std::optional<FailureText> normalized(std::string_view text);
  // Exactly as given, when it is within the bounds.
  static std::expected<FailureText, FailureTextError> from_str(std::string text);

  const std::string& text() const { return text_; }

  friend bool operator==(const FailureText&, const FailureText&) = default;

 private:
  explicit FailureText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// "1.0" to "1.7" rank 0 to 7; any other text has no rank.
std::optional<unsigned> version_rank(std::string_view version);
// Both have a rank and the first is not below the second.
bool version_at_least(std::string_view version, std::string_view minimum);

// A valid variant name, and an identity text that matches harness and variant.
bool identity_fields_valid(std::string_view harness, const std::optional<std::string>& variant,
                           const std::optional<std::string>& harness_id);

// The harness's registry row names no timing of its own.
bool harness_lacks_trace(std::string_view harness);

// One finished run as the history keeps it; members in written order.
struct HistoryRunRecord {
  std::string schema_version;
  HistoryId history_id;
  std::string session;  // the session file's stem
  std::string name;     // the sanitised session name
  HistoryLabels labels;
  std::string project;
  std::string timestamp;  // YYYY-MM-DDTHH:MM:SSZ
  std::string harness;    // the registry id
  std::optional<std::string> variant;
  std::optional<std::string> harness_id;
  std::optional<std::string> model;
  std::string prompt;
  PermissionMode permission_mode = PermissionMode::kDefault;
  Status status = Status::kOk;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::uint64_t> model_ms;
  std::optional<std::uint64_t> tool_ms;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<std::uint64_t> observed_tool_ms;
  std::optional<std::string> text;
  std::optional<std::string> text_source;
  Usage usage;
  std::optional<std::string> session_id;
  std::optional<FailureKind> failure_kind;
  std::optional<RunWork> work;
  std::optional<FailureText> error;

  // Consistent with its revision: identity, the statuses, failure kinds,
  // error and work it admits, and exactly one timing shape.
  bool valid() const;

  // The members in order, without the line's tag.
  codec::Node to_json() const;
  static codec::Read<HistoryRunRecord> read(codec::Source& src);

  friend bool operator==(const HistoryRunRecord&, const HistoryRunRecord&) = default;
};

// The texts a run record is made from, besides the run result.
struct HistoryContext {
  HistoryId history_id;
  std::string session;
  std::string name;
  HistoryLabels labels;
  std::string project;
  std::string timestamp;
  PermissionMode permission_mode = PermissionMode::kDefault;
  std::optional<std::string> model;
  std::string prompt;  // used when the result carries no prompt of its own
};

// A run under construction: its record (with `harness_id` always set) and
// the tool-call events that are written as lines of their own.
struct HistoryRecord {
  HistoryRunRecord run;
  std::optional<std::vector<ActionEvent>> events;

  // Stamped with the lowest revision that admits what it holds.
  static HistoryRecord from_result(HistoryContext context, const RunResult& result);

  // Carries the complete telemetry its revision promises, its tool-call
  // trace included.
  bool complete() const;
};

// One tool call of a run.
struct HistoryEventLine {
  std::string schema_version;
  HistoryId run_id;
  std::string harness;
  std::optional<std::string> variant;
  std::optional<std::string> harness_id;
  ActionEvent event;

  // An event written with its run's line: the latest revision, the run's identity.
  static HistoryEventLine of_run(const HistoryRunRecord& run, ActionEvent event);
  // An event written while the output streams: the identity text split at
  // its first ":", the revision the event's timing needs.
  static HistoryEventLine streamed(const HistoryId& run_id, std::string_view identity,
                                   ActionEvent event);

  // A known revision that admits the event's timing, and a coherent identity.
  bool valid() const;

  codec::Node to_json() const;
  static codec::Read<HistoryEventLine> read(codec::Source& src);

  friend bool operator==(const HistoryEventLine&, const HistoryEventLine&) = default;
};

// A line of a session file.
using HistoryLine = std::variant<HistoryRunRecord, HistoryEventLine>;

// Compact JSON with the tag `type` first, without the line feed.
std::string history_line_text(const HistoryLine& line);

// One line read: the refusals are "invalid history schema v1.0 line" (no
// object tagged "run" or "event"), "... run line" and "... event line" (an
// invalid record), or the member readers' own.
codec::Read<HistoryLine> parse_history_line(std::string_view text);

// A session-file line as a reader takes it: the record, or none when the
// line is skipped; `untagged` marks a line of the format before tags.
struct SessionFileLine {
  std::optional<HistoryLine> line;
  bool untagged = false;
};
SessionFileLine read_session_file_line(std::string_view text);

// A line of the run index ".index.jsonl".
struct HistoryIndexEntry {
  std::string session_path;
  HistoryRunRecord record;

  codec::Node to_json() const;
  static codec::Read<HistoryIndexEntry> read(codec::Source& src);

  friend bool operator==(const HistoryIndexEntry&, const HistoryIndexEntry&) = default;
};

// The entries of the run index's bytes in file order: empty and unreadable
// lines skipped, the first entry per run id kept.
std::vector<HistoryIndexEntry> read_index_entries(std::string_view bytes);

// The run id of one run index line, found without reading the rest of the
// entry or allocating: the "history_id" member of its "record". None when
// the line holds no valid one.
std::optional<PackedHistoryId> index_entry_id(std::string_view line);

// A line of the event index ".event-index.jsonl"; labels are written even
// when there are none.
std::string event_index_entry_text(std::string_view session_path, const HistoryLabels& labels,
                                   const HistoryEventLine& line);

}  // namespace tessary
