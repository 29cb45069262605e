#include "tessary-core/io/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessary-core/io/posix.h"

namespace tessary {
namespace {

// The directory that holds `path`, opened for locking.
std::expected<UniqueFd, std::error_code> open_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  return UniqueFd::open(parent, O_RDONLY | O_DIRECTORY);
}

}  // namespace

std::filesystem::path staging_path(const std::filesystem::path& target) {
  std::filesystem::path staged = target;
  staged.replace_extension("tessary.tmp");
  return staged;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  const std::filesystem::path& staging,
                                                  int new_mode) {
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  // Writers in one directory take turns, so the staging name is one
  // writer's alone from its removal to its rename.
  auto dir = open_parent(staging);
  if (!dir) return std::unexpected(dir.error());
  if (auto locked = lock_exclusive(dir->get()); !locked) return locked;

  // Whatever holds the staging name (a file left by a failed write, or a
  // link or FIFO put there) goes, and the new file is created afresh: never
  // written through a link or opened on something that blocks.
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  struct stat existing {};
  const bool replaces_file = ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  // Created with the replaced file's bits, so its content is never open to more readers.
  const int mode = replaces_file ? static_cast<int>(existing.st_mode & 07777) : new_mode;
  auto fd = UniqueFd::open(staging, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd) return std::unexpected(fd.error());
  if (auto written = write_all(fd->get(), bytes); !written) return written;
  // A replaced file keeps its permission bits, whatever the umask.
  if (replaces_file && ::fchmod(fd->get(), existing.st_mode & 07777) != 0) {
    return std::unexpected(last_error());
  }
  // The bytes reach the disk before the name does, and the new name before
  // success is reported: a power loss leaves the old file or the new one.
  if (::fsync(fd->get()) != 0) return std::unexpected(last_error());
  if (::rename(staging.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  if (::fsync(dir->get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, TessaryError> write_atomically(const std::filesystem::path& target,
                                                   const codec::Value& value) {
  auto written = replace_file(target, codec::pretty(value) + "\n", staging_path(target));
  if (!written) {
    return std::unexpected(TessaryError::harness_config_write(target.string(), written.error()));
  }
  return {};
}

}  // namespace tessary
