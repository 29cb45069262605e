#include "tessary-core/io/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessary-core/io/posix.h"

namespace tessary {
namespace {

// True when the open file is still the one the path names.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The staging file opened and locked. Another writer may have renamed the
// file away while this one waited for the lock; then the new name is opened.
std::expected<UniqueFd, std::error_code> lock_staging(const std::filesystem::path& staging) {
  for (;;) {
    auto fd = UniqueFd::open(staging, O_WRONLY | O_CREAT);
    if (!fd) return fd;
    if (auto locked = lock_exclusive(fd->get()); !locked) return std::unexpected(locked.error());
    if (still_named(fd->get(), staging)) return fd;
  }
}

}  // namespace

std::filesystem::path staging_path(const std::filesystem::path& target) {
  std::filesystem::path staged = target;
  staged.replace_extension("tessary.tmp");
  return staged;
}

std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  const std::filesystem::path& staging) {
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error);
  }
  auto fd = lock_staging(staging);  // closing it releases the lock
  if (!fd) return std::unexpected(fd.error());
  if (::ftruncate(fd->get(), 0) != 0) return std::unexpected(last_error());
  if (auto written = write_all(fd->get(), bytes); !written) return written;
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 &&
      ::fchmod(fd->get(), existing.st_mode & 07777) != 0) {
    return std::unexpected(last_error());
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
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
