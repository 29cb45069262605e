/*
 * Stores runs as JSON lines, one file per session inside a project directory, with an index line
 * per run beside them. Opening a writer reconciles the index with the session files under the
 * index lock and keeps the resulting ids as the writer's view. Each later run goes to its session
 * file first and then, under that lock, to the index, so a run whose index write failed is found
 * by the next reconciliation. Opening a file for appending cuts a torn last line, which is why the
 * lock must come first.
 */
#include "tessary-core/io/history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <variant>

#include "tessary-core/domain/text.h"
#include "tessary-core/io/state.h"
#include "tessary-core/io/warnings.h"

namespace tessary {
namespace history {
namespace {

namespace fs = std::filesystem;

TessaryError history_io(const fs::path& path, std::error_code error) {
  return TessaryError::history_io(path_text(path), error);
}

// A file opened for appending (created when missing) with its torn tail cut.
// Only a holder of the file's lock may call this: a tail cut without it
// could be another writer's line in the making.
std::expected<UniqueFd, std::error_code> open_locked_for_append(const fs::path& path) {
  // Opened for reading as well as writing, because the tail check and the id scans read through
  // this same descriptor. O_APPEND makes writes land at the end left by the cut.
  auto fd = open_regular(path, O_RDWR | O_CREAT | O_APPEND);
  if (!fd) return fd;
  if (auto cut = recover_partial_tail_io(fd->get()); !cut) return std::unexpected(cut.error());
  return fd;
}

// ".index.lock" opened and locked, waiting as long as another holder keeps it.
std::expected<UniqueFd, std::error_code> lock_index(const fs::path& history_dir) {
  // One lock file guards both the run index and the event index, so a writer to either waits for
  // the other.
  auto fd = open_regular(history_dir / kLockFile, O_RDWR | O_CREAT);
  if (!fd) return fd;
  if (auto locked = lock_exclusive(fd->get()); !locked) return std::unexpected(locked.error());
  return fd;
}

std::expected<void, std::error_code> unlock_index(UniqueFd lock) {
  auto unlocked = unlock(lock.get());
  // The descriptor is closed even when unlocking failed; the unlock error is then the one
  // reported.
  auto closed = lock.close();
  if (!unlocked) return unlocked;
  return closed;
}

// Runs `work` under the index lock; the work's failure wins over a failure
// to release.
template <class Work>
std::expected<void, std::error_code> under_index_lock(const fs::path& history_dir, Work work) {
  auto lock = lock_index(history_dir);
  if (!lock) return std::unexpected(lock.error());
  auto done = work();
  auto released = unlock_index(std::move(*lock));
  if (!done) return done;
  return released;
}

std::expected<void, TessaryError> write_index_line(int fd, const fs::path& path,
                                                   const HistoryIndexEntry& entry) {
  // The line feed marks the line as complete: without it, the next open for appending would cut
  // the line as torn.
  if (auto written = write_all(fd, codec::compact(entry.to_json()) + "\n"); !written) {
    return std::unexpected(history_io(path, written.error()));
  }
  return {};
}

// One damaged project or session file must not keep the rest of the
// history from being read.
void warn_skipped(const TessaryError& error) {
  warn("{}; skipping it", error.message());
}

void warn_unmigrated(const fs::path& file) {
  warn("skipped unmigrated history lines in `{}`; run `tessary history "
       "migrate`",
       path_text(file));
}

// The run ids of the index, read in one pass of large blocks: only the ids
// are kept, packed, never the index or its entries. A line is read up to its
// id; the rest of it only searched for its end.
std::expected<void, std::error_code> read_indexed_ids(int fd, RunIdSet& ids) {
  // Large enough that reads cost little, small beside the ids of an index
  // that is worth timing.
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  // Left uninitialised, since pread fills the part that is used and clearing 256 KiB first would
  // be wasted work.
  const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  std::string held;  // a line begun in the block before
  off_t offset = 0;
  const auto take = [&](std::string_view line) {
    if (auto id = index_entry_id(line)) ids.gather(*id);
  };
  for (;;) {
    const ssize_t n = ::pread(fd, block.get(), kBlock, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    offset += n;
    const char* begin = block.get();
    const char* const end = begin + n;
    for (const char* feed;
         (feed = static_cast<const char*>(std::memchr(begin, '\n', end - begin))) != nullptr;
         begin = feed + 1) {
      // A line lying wholly in one block is taken in place, and only one that crosses a boundary
      // is copied. With blocks "ab\ncd" and "e\n", "ab" comes straight from the first block, "cd"
      // is held, and "cde" is taken from `held`.
      if (held.empty()) {
        take({begin, feed});
      } else {
        held.append(begin, feed);
        take(held);
        held.clear();
      }
    }
    held.append(begin, end);
  }
  if (!held.empty()) take(held);
  // Must come before any insert or lookup, as both search the gathered ids by bisection and need
  // them sorted.
  ids.seal();
  return {};
}

// Reconciliation's work while the lock is held.
std::expected<ReconciledIndex, TessaryError> reconcile_locked(const fs::path& dir) {
  const fs::path index_path = dir / kIndexFile;
  auto index = open_locked_for_append(index_path);
  if (!index) return std::unexpected(history_io(index_path, index.error()));
  ReconciledIndex out;
  // The ids already indexed have to be known before the session files are read, since each run
  // missing from them is queued for writing.
  if (auto read = read_indexed_ids(index->get(), out.indexed); !read) {
    return std::unexpected(history_io(index_path, read.error()));
  }
  RunIdSet& indexed = out.indexed;

  std::vector<HistoryIndexEntry> queued;
  // A directory that cannot be examined holds no projects to read.
  std::expected<std::vector<fs::path>, TessaryError> projects;
  std::error_code status_error;
  if (fs::exists(fs::status(dir, status_error))) projects = read_subdirs(dir);
  if (!projects) return std::unexpected(projects.error());
  for (const fs::path& project : *projects) {
    auto files = read_session_files(project);
    if (!files) {
      warn_skipped(files.error());
      continue;
    }
    for (const fs::path& file : *files) {
      auto lines = read_run_lines(file);
      if (!lines) {
        warn_skipped(lines.error());
        continue;
      }
      if (lines->skipped_unmigrated) warn_unmigrated(file);
      // Relative to the history directory, such as "slug/name.jsonl", which is the form
      // HistoryWriter::open gives its own session path.
      const std::string session_path = path_text(file.lexically_relative(dir));
      for (HistoryRunRecord& run : lines->runs) {
        // `run_ids` collects the runs found in session files, whether or not they were indexed.
        // The insert below is false for a known id, so a run that appears in two files is queued
        // once. Both read the id before the record is moved away.
        out.run_ids.insert(run.history_id);
        if (indexed.insert(run.history_id)) queued.push_back({session_path, std::move(run)});
      }
    }
  }

  for (const HistoryIndexEntry& entry : queued) {
    if (auto written = write_index_line(index->get(), index_path, entry); !written) {
      return std::unexpected(written.error());
    }
  }
  // Measured after the queued lines are written and with the lock still held, so the length covers
  // them. Device and inode let a writer notice later that the index file was replaced.
  struct stat st {};
  if (::fstat(index->get(), &st) != 0) return std::unexpected(history_io(index_path, last_error()));
  out.index_len = static_cast<std::uint64_t>(st.st_size);
  out.index_device = static_cast<std::uint64_t>(st.st_dev);
  out.index_inode = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

}  // namespace

// The assignment calls clear, which reads `array_`, so the members must already have their empty
// defaults here.
RunIdSet::RunIdSet(RunIdSet&& other) noexcept { *this = std::move(other); }

RunIdSet& RunIdSet::operator=(RunIdSet&& other) noexcept {
  if (this != &other) {
    clear();
    // Ownership of the mapping passes over and the source is left empty, so its destructor has
    // nothing to unmap.
    array_ = std::exchange(other.array_, nullptr);
    gathered_ = std::exchange(other.gathered_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    backed_ = std::exchange(other.backed_, 0);
    added_ = std::exchange(other.added_, {});
  }
  return *this;
}

RunIdSet::~RunIdSet() { clear(); }

// Appends without looking at order or duplicates, so seal must run before the set is searched.
// Throws std::bad_alloc when the mapping cannot be made or grown.
void RunIdSet::gather(PackedHistoryId id) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPerPage = kPage / sizeof(PackedHistoryId);
  if (gathered_ == capacity_) {
    // Doubling costs nothing until the pages are written: only those the
    // ids reach are ever backed by memory.
    const std::size_t bytes = capacity_ * sizeof(PackedHistoryId);
    // An empty set has 0 bytes, so the first mapping is one page of 4096; later ones double it.
    // mremap may move the array, which invalidates pointers into it.
    const std::size_t grown = std::max(kPage, 2 * bytes);
    void* moved = array_ == nullptr ? ::mmap(nullptr, grown, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : ::mremap(array_, bytes, grown, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    array_ = static_cast<PackedHistoryId*>(moved);
    capacity_ = grown / sizeof(PackedHistoryId);
  }
  if (gathered_ == backed_) {
    // Backed 64 pages at a time ahead of the ids: far fewer faults than one
    // a page, which cost much on some virtual machines. Where the system
    // cannot, each page is backed as it is first written.
    const std::size_t ahead = std::min(capacity_, backed_ + 64 * kPerPage);
    ::madvise(array_ + backed_, (ahead - backed_) * sizeof(PackedHistoryId), MADV_POPULATE_WRITE);
    // Bounded by the capacity: a one-page array is backed whole, while one of 256 pages with 128
    // backed goes to 192 and then 256. The madvise result is ignored because a page not backed
    // here is still backed on first write.
    backed_ = ahead;
  }
  array_[gathered_++] = id;
}

void RunIdSet::seal() {
  const std::span<PackedHistoryId> ids(array_, gathered_);
  // The ids the code mints rise with time, so an index is mostly in order.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // Sorted ids 3, 3, 5 become 3, 5 and the count drops to 2. Capacity and backing stay as they
  // were, so later gathers reuse the freed slots.
  gathered_ = static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  // An id inserted earlier and gathered since is dropped from `added_`, so that it is held in one
  // place only.
  std::erase_if(added_, [&](PackedHistoryId id) {
    return std::binary_search(gathered().begin(), gathered().end(), id);
  });
}

// Returns true only for an id that neither store holds. New ids go to `added_` and leave the array
// alone, which keeps it sorted.
bool RunIdSet::insert(PackedHistoryId id) {
  if (std::binary_search(gathered().begin(), gathered().end(), id)) return false;
  return added_.insert(id).second;
}

bool RunIdSet::contains(PackedHistoryId id) const {
  return added_.contains(id) || std::binary_search(gathered().begin(), gathered().end(), id);
}

void RunIdSet::clear() {
  // The length to unmap is worked out from `capacity_`, so the fields may be zeroed only after
  // this.
  if (array_ != nullptr) ::munmap(array_, capacity_ * sizeof(PackedHistoryId));
  array_ = nullptr;
  gathered_ = 0;
  capacity_ = 0;
  backed_ = 0;
  added_.clear();
}

std::set<HistoryId> RunIdSet::to_set() const {
  std::set<HistoryId> out;
  for (PackedHistoryId id : gathered()) out.insert(id.unpacked());
  for (PackedHistoryId id : added_) out.insert(id.unpacked());
  return out;
}

std::optional<fs::path> resolve_dir(const std::optional<std::string_view>& dir,
                                    const Environment& env) {
  return state_dir(dir, "history", env);
}

std::expected<std::vector<fs::path>, TessaryError> read_dir(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  std::vector<fs::path> entries;
  // An error part-way ends the loop and discards the entries read so far. Entries come in whatever
  // order the directory yields them, so callers must not count on one.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return std::unexpected(history_io(dir, error));
  return entries;
}

std::expected<std::vector<fs::path>, TessaryError> read_subdirs(const fs::path& history_dir) {
  auto entries = read_dir(history_dir);
  if (!entries) return entries;
  std::erase_if(*entries, [](const fs::path& entry) {
    std::error_code ignored;
    // Links are followed, so a link to a directory counts as one. An entry that cannot be examined
    // counts as not being a directory.
    return !fs::is_directory(entry, ignored);
  });
  return entries;
}

std::expected<std::vector<fs::path>, TessaryError> read_session_files(const fs::path& project_dir) {
  auto entries = read_dir(project_dir);
  if (!entries) return entries;
  // Chosen by name alone, without looking at the file type. A file called just ".jsonl" has no
  // extension to std::filesystem and is left out.
  std::erase_if(*entries, [](const fs::path& entry) { return entry.extension() != ".jsonl"; });
  return entries;
}

std::expected<RunLines, TessaryError> read_run_lines(const fs::path& file) {
  // Opened read-only and without the session's lock, so nothing is cut here even if a writer is in
  // the middle of its last line.
  auto fd = open_regular(file, O_RDONLY);
  if (!fd) return std::unexpected(history_io(file, fd.error()));
  // A line that is not UTF-8 (a character cut by a full disk) fails to
  // parse and is skipped like any other torn line.
  auto text = read_all(fd->get());
  if (!text) return std::unexpected(history_io(file, text.error()));
  RunLines out;
  for (std::string_view line : split(*text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim(line).empty()) continue;
    SessionFileLine read = read_session_file_line(line);
    // One untagged line is enough to set the flag for the whole file, so the caller warns once per
    // file and not once per line.
    out.skipped_unmigrated = out.skipped_unmigrated || read.untagged;
    // Event lines parse as well but are passed over, because only run records become entries of
    // the run index.
    if (read.line && std::holds_alternative<HistoryRunRecord>(*read.line)) {
      out.runs.push_back(std::get<HistoryRunRecord>(std::move(*read.line)));
    }
  }
  return out;
}

// An empty file, or one ending in a line feed, is left as it is; otherwise the file is cut just
// after its last line feed, or to nothing when it has none. For "a\nbc" the feed is at 1, `keep`
// becomes 2 and "a\n" remains.
std::expected<void, std::error_code> recover_partial_tail_io(int fd) {
  // Reads backwards from the end to the last line feed, so the cost is the
  // torn line's, not the file's.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  char block[8192];
  off_t end = st.st_size;
  off_t keep = 0;
  bool torn = false;
  while (end > 0) {
    // A file of 10000 bytes is read as 1808 to 10000 first, then 0 to 1808 if no line feed was
    // found.
    const off_t start = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
    const std::size_t wanted = static_cast<std::size_t>(end - start);
    const ssize_t n = ::pread(fd, block, wanted, start);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // Shorter than fstat said: cut by someone without the lock.
    if (static_cast<std::size_t>(n) != wanted) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    const std::string_view bytes(block, wanted);
    // Only the first block read ends where the file ends. A line feed closing an earlier block
    // does not mean the tail is whole; it is where the torn line begins.
    if (end == st.st_size && bytes.back() == '\n') return {};
    torn = true;
    if (const std::size_t feed = bytes.rfind('\n'); feed != std::string_view::npos) {
      keep = start + static_cast<off_t>(feed) + 1;
      break;
    }
    end = start;
  }
  if (torn && ::ftruncate(fd, keep) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<UniqueFd, std::error_code> open_session_for_append(const fs::path& path) {
  auto fd = open_regular(path, O_RDWR | O_CREAT | O_APPEND);
  if (!fd) return fd;
  // Locked before the tail is examined, since an unfinished last line may belong to a writer that
  // still holds the lock.
  if (auto locked = lock_exclusive(fd->get()); !locked) return std::unexpected(locked.error());
  if (auto cut = recover_partial_tail_io(fd->get()); !cut) return std::unexpected(cut.error());
  return fd;
}

std::expected<void, std::error_code> write_session_line(int fd, const HistoryLine& line) {
  return write_all(fd, history_line_text(line) + "\n");
}

std::expected<ReconciledIndex, TessaryError> reconcile_index(const fs::path& history_dir) {
  if (auto made = create_private_directories(history_dir); !made) {
    return std::unexpected(history_io(history_dir, made.error()));
  }
  if (auto checked = check_private_directory(history_dir); !checked) {
    return std::unexpected(history_io(history_dir, checked.error()));
  }
  const fs::path lock_path = history_dir / kLockFile;
  auto lock = lock_index(history_dir);
  if (!lock) return std::unexpected(history_io(lock_path, lock.error()));
  auto reconciled = reconcile_locked(history_dir);
  // Released before either result is examined, so a failed reconciliation does not keep the lock.
  // Its error is reported ahead of a release error, but a release error alone also fails the call.
  auto released = unlock_index(std::move(*lock));
  if (!reconciled) return reconciled;
  if (!released) return std::unexpected(history_io(lock_path, released.error()));
  return reconciled;
}

}  // namespace history

namespace {

namespace fs = std::filesystem;

// Takes the system error code from the error's source when it has one and falls back to a general
// I/O error; the message is kept either way.
IoError io_error(const TessaryError& error) {
  std::error_code code = std::make_error_code(std::errc::io_error);
  if (auto source = error.source()) {
    if (const auto* system = std::get_if<std::error_code>(&*source)) code = *system;
  }
  return IoError{code, error.message()};
}

// The caller must hold the index lock and supply the closing line feed in `text`.
std::expected<void, std::error_code> append_line(const fs::path& path, std::string_view text) {
  auto fd = history::open_locked_for_append(path);
  if (!fd) return std::unexpected(fd.error());
  return write_all(fd->get(), text);
}

// The bytes of the file from `start` to `end`.
std::expected<std::string, std::error_code> read_range(int fd, std::uint64_t start,
                                                      std::uint64_t end) {
  // `start` must not exceed `end`, or the unsigned difference would wrap to a huge size. index_run
  // ensures this by resetting its start to 0 when the file is shorter.
  std::string bytes(end - start, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // The file ended before `end`, so it shrank after it was measured. Failing here avoids
    // returning the zero bytes that were never filled.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

// What a writer knows of the index: `ids` covers the lines in the first `end` bytes of the file
// named by `device` and `inode`. The mutex guards all of these, and they must change together.
struct HistoryWriter::IndexView {
  std::mutex mutex;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t end = 0;
  history::RunIdSet ids;

  // Under the index lock: appends the entry unless the index already holds
  // its run, reading only what others appended since this view last looked.
  // A file that was replaced or shortened is read again from its start.
  std::expected<void, std::error_code> index_run(const fs::path& index_path,
                                                 const HistoryIndexEntry& entry) {
    // The index lock is already held at this point. Code that needs both must take them in this
    // order, or two threads could wait for each other.
    const std::lock_guard hold(mutex);
    auto fd = history::open_locked_for_append(index_path);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(last_error());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // With `end` at 500 and a size of 700, only bytes 500 to 700 are read. With a size of 300 the
    // ids may no longer match the file, so everything is read from 0. The size is taken after the
    // tail was cut, so it falls on a line boundary.
    if (static_cast<std::uint64_t>(st.st_dev) != device ||
        static_cast<std::uint64_t>(st.st_ino) != inode || size < end) {
      device = static_cast<std::uint64_t>(st.st_dev);
      inode = static_cast<std::uint64_t>(st.st_ino);
      end = 0;
      ids.clear();
    }
    auto bytes = read_range(fd->get(), end, size);
    if (!bytes) return std::unexpected(bytes.error());
    for (std::string_view line : split(*bytes, '\n')) {
      if (auto id = index_entry_id(line)) ids.insert(*id);
    }
    // Moved on before the check below, so that the lines just read are not read again when the
    // method returns early.
    end = size;
    // Another writer's reconciliation may have found this run in the session file and indexed it
    // before this call got the lock.
    if (ids.contains(entry.record.history_id)) return {};
    const std::string text = codec::compact(entry.to_json()) + "\n";
    // On failure `end` stays at the old size and the id is not recorded. The next open cuts any
    // partial line, so the run can be tried again.
    if (auto written = write_all(fd->get(), text); !written) return written;
    ids.insert(entry.record.history_id);
    end = size + text.size();
    return {};
  }
};

std::expected<HistoryWriter, IoError> HistoryWriter::open(const fs::path& history_dir,
                                                          const fs::path& working_dir,
                                                          std::string_view session_name,
                                                          HistoryLabels labels) {
  HistoryWriter writer;
  writer.name_ = sanitize_name(session_name);
  std::error_code error;
  // The working directory must exist. Links are resolved, so one project reached by different
  // paths gets the same slug.
  const fs::path project = fs::canonical(working_dir, error);
  if (error) return std::unexpected(IoError::of(error));
  writer.project_ = path_text(project);
  const std::string slug = project_slug(writer.project_);
  // The process id keeps two processes apart when they start sessions of the same name in the same
  // second.
  writer.session_stem_ =
      fmt::format("{}-{}-{}", writer.name_, format_compact_utc(unix_seconds_now()), ::getpid());

  // The history holds prompts and agents' output: only its user may read it,
  // and only its user may plant anything in it.
  if (auto made = create_private_directories(history_dir); !made) {
    return std::unexpected(IoError::of(made.error()));
  }
  // Canonical paths need an existing directory, so this comes after its creation.
  writer.history_dir_ = fs::canonical(history_dir, error);
  if (error) return std::unexpected(IoError::of(error));
  // The parent comes first. Both levels are checked as well as created, since either may have
  // existed before with other permissions.
  for (const fs::path& dir : {writer.history_dir_, writer.history_dir_ / slug}) {
    if (auto made = create_private_directories(dir); !made) {
      return std::unexpected(IoError::of(made.error()));
    }
    if (auto checked = check_private_directory(dir); !checked) {
      return std::unexpected(io_error(TessaryError::history_io(path_text(dir), checked.error())));
    }
  }
  const std::string file_name = writer.session_stem_ + ".jsonl";
  writer.session_file_ = writer.history_dir_ / slug / file_name;
  writer.session_path_ = slug + "/" + file_name;
  writer.labels_ = std::move(labels);

  auto reconciled = history::reconcile_index(writer.history_dir_);
  if (!reconciled) return std::unexpected(io_error(reconciled.error()));
  // The view starts from the state measured under the lock, so the first append reads only what
  // others have added since.
  writer.index_ = std::make_shared<IndexView>();
  writer.index_->device = reconciled->index_device;
  writer.index_->inode = reconciled->index_inode;
  writer.index_->end = reconciled->index_len;
  writer.index_->ids = std::move(reconciled->indexed);
  return writer;
}

std::expected<void, IoError> HistoryWriter::append_with_id(
    const HistoryId& id, PermissionMode mode, std::optional<std::string> model,
    std::string_view prompt, const RunResult& result,
    const std::set<std::uint64_t>& streamed) const {
  const HistoryRecord record =
      HistoryRecord::from_result(HistoryContext{.history_id = id,
                                                .session = session_stem_,
                                                .name = name_,
                                                .labels = labels_,
                                                .project = project_,
                                                .timestamp = format_rfc3339(unix_seconds_now()),
                                                .permission_mode = mode,
                                                .model = std::move(model),
                                                .prompt = std::string(prompt)},
                                 result);
  // Refused before anything is written, so neither the session file nor the index changes.
  if (!record.complete() || !record.run.valid()) {
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument),
                                   "new history run lacks complete v1.0 telemetry"});
  }

  std::vector<ActionEvent> events;
  // Events already streamed are in the session file and would otherwise appear twice. With indexes
  // 0, 1, 2 and `streamed` holding 0 and 2, only 1 is written here.
  if (record.events) {
    std::copy_if(record.events->begin(), record.events->end(), std::back_inserter(events),
                 [&](const ActionEvent& event) { return !streamed.contains(event.index); });
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const ActionEvent& a, const ActionEvent& b) { return a.index < b.index; });
  std::vector<HistoryLine> lines;
  for (ActionEvent& event : events) {
    lines.emplace_back(HistoryEventLine::of_run(record.run, std::move(event)));
  }
  // The run goes after its events: if writing stops early, the file holds events without a run,
  // and reconciliation indexes nothing for them. It is copied because the index entry below needs
  // it too.
  lines.emplace_back(record.run);
  if (auto written = write_lines(lines); !written) return written;

  const HistoryIndexEntry entry{session_path_, record.run};
  // An error from here on means the run is already in the session file and only its index line may
  // be missing.
  auto indexed = history::under_index_lock(
      history_dir_, [&] { return index_->index_run(history_dir_ / history::kIndexFile, entry); });
  if (!indexed) return std::unexpected(IoError::of(indexed.error()));
  return {};
}

// The stage in the error tells how far the event got: at kLine its session line was not completed,
// at kIndex the line is written and only the index entry failed. Repeating the whole call after
// kIndex would add a second line, as nothing here checks for duplicates.
std::expected<void, EventAppendError> HistoryWriter::append_event_tracked(
    const HistoryId& id, std::string_view identity, const ActionEvent& event) const {
  const HistoryEventLine line = HistoryEventLine::streamed(id, identity, event);
  if (auto written = write_lines({line}); !written) {
    return std::unexpected(EventAppendError{EventAppendError::Stage::kLine, written.error()});
  }
  const std::string entry = event_index_entry_text(session_path_, labels_, line) + "\n";
  auto indexed = history::under_index_lock(
      history_dir_, [&] { return append_line(history_dir_ / history::kEventIndexFile, entry); });
  if (!indexed) {
    return std::unexpected(
        EventAppendError{EventAppendError::Stage::kIndex, IoError::of(indexed.error())});
  }
  return {};
}

std::expected<void, IoError> HistoryWriter::write_lines(
    const std::vector<HistoryLine>& lines) const {
  // Opened and locked once for the whole batch, so that other writers cannot put lines between
  // these. A failure part-way leaves the earlier lines in the file.
  auto fd = history::open_session_for_append(session_file_);
  if (!fd) return std::unexpected(IoError::of(fd.error()));
  for (const HistoryLine& line : lines) {
    if (auto written = history::write_session_line(fd->get(), line); !written) {
      return std::unexpected(IoError::of(written.error()));
    }
  }
  return {};
}

}  // namespace tessary
