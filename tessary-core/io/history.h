// The run history on disk: one directory per project holding JSON Lines
// session files, and beside them the run index ".index.jsonl", the event
// index ".event-index.jsonl" and the lock file ".index.lock".
//
// Several processes share one history directory. Every change to an index
// happens under an exclusive `flock` on ".index.lock"; every append to a
// session file under an exclusive `flock` on that file. Files are appended
// with O_APPEND, so a writer never overwrites another's line, and a torn
// last line (left by a killed writer) is cut only under the lock, where no
// writer can be in the middle of one. A run line whose index entry was never
// written is indexed the next time a writer opens the directory.
//
// The history holds prompts and agents' output, so its directories are
// made 0700 and its files 0600, a directory that another user owns or may
// write to is refused, and only regular files are opened, never through a
// link and never waiting on a FIFO.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tessary-core/domain/history_record.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/posix.h"

namespace tessary {
namespace history {

inline constexpr std::string_view kIndexFile = ".index.jsonl";
inline constexpr std::string_view kEventIndexFile = ".event-index.jsonl";
inline constexpr std::string_view kLockFile = ".index.lock";

// The caller's directory when given and not empty, else "tessary/history"
// under the user's state directory, else none.
std::optional<std::filesystem::path> resolve_dir(const std::optional<std::string_view>& dir,
                                                 const Environment& env);

// Every entry of the directory, in the order the system lists them.
std::expected<std::vector<std::filesystem::path>, TessaryError> read_dir(
    const std::filesystem::path& dir);
// The entries that are directories (links followed): the projects.
std::expected<std::vector<std::filesystem::path>, TessaryError> read_subdirs(
    const std::filesystem::path& history_dir);
// The entries named "*.jsonl": the session files.
std::expected<std::vector<std::filesystem::path>, TessaryError> read_session_files(
    const std::filesystem::path& project_dir);

struct RunLines {
  std::vector<HistoryRunRecord> runs;  // in file order
  bool skipped_unmigrated = false;     // lines of the format before tags were met
};
// The run records of a session file; lines that do not read (not JSON, not
// UTF-8, not a valid history line) are skipped.
std::expected<RunLines, TessaryError> read_run_lines(const std::filesystem::path& file);

// Cuts the file back to just after its last line feed.
std::expected<void, std::error_code> recover_partial_tail_io(int fd);

// The session file opened for appending (created when missing), locked and
// with its torn tail cut; closing it releases the lock.
std::expected<UniqueFd, std::error_code> open_session_for_append(const std::filesystem::path& path);

// Appends one line, its text and line feed in one write.
std::expected<void, std::error_code> write_session_line(int fd, const HistoryLine& line);

// A set of run ids packed in 16 bytes each, for the many ids of an index:
// those a pass over the index gathers sit in one sorted array, and those
// added one at a time later in a small set beside it. The array lives in
// pages of its own that grow by being moved, never copied, so that memory
// never holds the ids twice.
class RunIdSet {
 public:
  RunIdSet() = default;
  RunIdSet(RunIdSet&& other) noexcept;
  RunIdSet& operator=(RunIdSet&& other) noexcept;
  ~RunIdSet();

  // An id found by a pass. Once the pass is done, `seal` sorts what it
  // gathered; the set is searched only after that. Throws std::bad_alloc
  // when memory runs out, as a standard container would.
  void gather(PackedHistoryId id);
  void seal();

  // False when the set already holds the id.
  bool insert(PackedHistoryId id);
  bool insert(const HistoryId& id) { return insert(PackedHistoryId::of(id)); }
  bool contains(PackedHistoryId id) const;
  bool contains(const HistoryId& id) const { return contains(PackedHistoryId::of(id)); }
  std::size_t size() const { return gathered_ + added_.size(); }
  bool empty() const { return size() == 0; }
  void clear();

  // Every id, unpacked.
  std::set<HistoryId> to_set() const;

 private:
  std::span<const PackedHistoryId> gathered() const { return {array_, gathered_}; }

  PackedHistoryId* array_ = nullptr;  // sorted and unique once sealed
  std::size_t gathered_ = 0;
  std::size_t capacity_ = 0;
  std::size_t backed_ = 0;  // ids the array's written pages hold room for
  std::set<PackedHistoryId> added_;  // none of them in the array
};

struct ReconciledIndex {
  RunIdSet indexed;             // every run the index holds, those appended now too
  std::set<HistoryId> run_ids;  // every run found in the session files
  std::uint64_t index_len = 0;
  // Which file was read, so that a later append can tell it is still the same.
  std::uint64_t index_device = 0;
  std::uint64_t index_inode = 0;
};

// Under the lock, indexes every run line of every session file that the run
// index lacks. Creates the directory when missing. A project directory or
// session file that cannot be read is skipped with a warning.
std::expected<ReconciledIndex, TessaryError> reconcile_index(
    const std::filesystem::path& history_dir);

}  // namespace history

// Where an event append failed: its line, or the event index after the line
// was written.
struct EventAppendError {
  enum class Stage { kLine, kIndex };
  Stage stage;
  IoError error;
};

// Appends one process's runs and streamed tool calls to the history. It
// holds no file and no lock between calls.
class HistoryWriter {
 public:
  // Prepares the directories and names and repairs the run index. The session
  // file is "{sanitised name}-{compact UTC time}-{pid}.jsonl" in the project's
  // directory, created by the first append.
  static std::expected<HistoryWriter, IoError> open(const std::filesystem::path& history_dir,
                                                    const std::filesystem::path& working_dir,
                                                    std::string_view session_name,
                                                    HistoryLabels labels);

  // Writes the run's events (but those the caller wrote while streaming) in
  // index order, then its run line, then indexes the run unless the index
  // already has its id. A run that lacks the telemetry its revision
  // promises is refused before anything is written. The index is read only
  // from where this writer last left it, so an append costs the same
  // however long the index has grown.
  std::expected<void, IoError> append_with_id(const HistoryId& id, PermissionMode mode,
                                              std::optional<std::string> model,
                                              std::string_view prompt, const RunResult& result,
                                              const std::set<std::uint64_t>& streamed = {}) const;

  // Writes one event seen while the output streams, and its event index entry.
  std::expected<void, EventAppendError> append_event_tracked(const HistoryId& id,
                                                             std::string_view identity,
                                                             const ActionEvent& event) const;

  const std::filesystem::path& history_dir() const { return history_dir_; }
  const std::filesystem::path& session_file() const { return session_file_; }
  // The session file relative to the history directory, as index entries give it.
  const std::string& session_path() const { return session_path_; }
  const std::string& session_stem() const { return session_stem_; }
  const std::string& name() const { return name_; }
  const std::string& project() const { return project_; }

 private:
  // The ids in the run index up to `end` of the file it was read from;
  // shared by the copies of a writer.
  struct IndexView;

  HistoryWriter() = default;

  std::expected<void, IoError> write_lines(const std::vector<HistoryLine>& lines) const;

  std::filesystem::path history_dir_;
  std::filesystem::path session_file_;
  std::string session_path_;
  std::string session_stem_;
  std::string name_;
  std::string project_;
  HistoryLabels labels_;
  std::shared_ptr<IndexView> index_;
};

}  // namespace tessary
