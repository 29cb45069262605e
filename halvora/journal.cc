/*
 * Tells whether a descriptor is the stream named in JOURNAL_STREAM, and writes a message as one
 * line behind a priority or an instant. The two functions share no state: `line` takes the journal
 * decision as its `journal` argument.
 */
#include "halvora/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "halvora-types/log.h"

namespace halvora::journal {

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  const char* end = text.data() + text.size();
  auto read = std::from_chars(text.data(), text.data() + colon, device);
  // `from_chars` stops at the first character it cannot use, so the pointer must have reached the
  // colon: `12 :34` stops at the space and is refused.
  if (read.ec != std::errc() || read.ptr != text.data() + colon || colon == 0) return false;
  read = std::from_chars(text.data() + colon + 1, end, inode);
  if (read.ec != std::errc() || read.ptr != end || colon + 1 == text.size()) return false;
  struct stat info {};
  // A descriptor that is not open, such as -1, fails here and counts as not the journal.
  if (::fstat(fd, &info) != 0) return false;
  return info.st_dev == device && info.st_ino == inode;
}

std::string line(bool journal, Priority priority, std::string_view text, const Timestamp& at) {
  std::string written = journal ? fmt::format("<{}>", static_cast<int>(priority))
                                 : fmt::format("{} ", at.to_string());
  // The prefix is already in place and stays as it is; the escaping applies to `text`.
  log::append_one_line(written, text);
  written += '\n';
  return written;
}

}  // namespace halvora::journal
