#include "tessary-core/io/atomic.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "tessary-core/io/posix.h"

namespace tessary {
namespace {

// The directory that holds `path`, opened for locking.
std::expected<UniqueFd, std::error_code> open_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  return UniqueFd::open(parent, O_RDONLY | O_DIRECTORY);
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Someone who replaces a name as fast as it is mended would otherwise keep
// the caller busy for ever.
constexpr int kAttempts = 8;

// ".{name}.{16 hex digits}": a name of its own beside `name`, which nobody
// could have planted in advance.
std::string beside(std::string_view name, std::string_view suffix = {}) {
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    static std::atomic<std::uint64_t> counter = 0;
    nonce = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
  }
  return fmt::format(".{}.{:016x}{}", name, nonce, suffix);
}

// The directory `name` in `dir`, as `open_directory_below` reaches each component.
std::expected<UniqueFd, std::error_code> step_into(int dir, const std::string& name, bool make) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int opened = ::openat(dir, name.c_str(), kDirectoryFlags);
    if (opened >= 0) {
      UniqueFd fd(opened);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
      if (st.st_uid != ::geteuid()) return std::unexpected(FileFault::kForeignOwner);
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        if (!make) return std::unexpected(FileFault::kOpenToOthers);
        if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(last_error());
      }
      return fd;
    }
    const int error = errno;
    if (error == ENOENT) {
      if (!make) return std::unexpected(last_error());
      if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(last_error());
      }
      continue;
    }
    if (error != ELOOP && error != ENOTDIR) return std::unexpected(last_error());
    if (!make) {
      struct stat st {};
      const bool link = error == ELOOP || (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                           S_ISLNK(st.st_mode));
      if (link) return std::unexpected(FileFault::kLink);
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    // A link, a file or a FIFO where a directory belongs goes; what a link
    // named stays as it was.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(last_error());
    }
  }
  return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_directory_below(int root,
                                                              const std::filesystem::path& relative,
                                                              bool make) {
  const int again = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (again < 0) return std::unexpected(last_error());
  UniqueFd at(again);
  if (relative.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const std::filesystem::path& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    auto next = step_into(at.get(), name, make);
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  return at;
}

std::expected<UniqueFd, std::error_code> open_directory_below(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative,
                                                              bool make) {
  if (make) {
    if (auto made = create_private_directories(root); !made) return std::unexpected(made.error());
  }
  auto fd = UniqueFd::open(root, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return open_directory_below(fd->get(), relative, make);
}

std::expected<void, std::error_code> replace_file_at(int dir, std::string_view name,
                                                     std::string_view bytes, mode_t mode) {
  const std::string target(name);
  std::string staging;
  UniqueFd fd;
  for (int attempt = 0; attempt < kAttempts && fd.get() < 0; ++attempt) {
    staging = beside(name);
    const int opened = ::openat(dir, staging.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (opened >= 0) {
      fd = UniqueFd(opened);
    } else if (errno != EEXIST) {
      return std::unexpected(last_error());
    }
  }
  if (fd.get() < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  const auto failed = [&](std::error_code error) -> std::expected<void, std::error_code> {
    ::unlinkat(dir, staging.c_str(), 0);
    return std::unexpected(error);
  };
  // The mode asked for, whatever the umask took away.
  if (::fchmod(fd.get(), mode) != 0) return failed(last_error());
  if (auto written = write_all(fd.get(), bytes); !written) return failed(written.error());
  // The bytes reach the disk before the name does.
  if (::fsync(fd.get()) != 0) return failed(last_error());
  if (auto closed = fd.close(); !closed) return failed(closed.error());
  for (int attempt = 0;; ++attempt) {
    if (::renameat(dir, staging.c_str(), dir, target.c_str()) == 0) break;
    const int error = errno;
    if ((error != EISDIR && error != ENOTEMPTY && error != EEXIST) || attempt == kAttempts) {
      return failed(std::error_code(error, std::system_category()));
    }
    // A directory at the name is set aside, never entered.
    const std::string aside = beside(name, ".aside");
    if (::renameat(dir, target.c_str(), dir, aside.c_str()) != 0 && errno != ENOENT) {
      return failed(last_error());
    }
  }
  if (::fsync(dir) != 0) return std::unexpected(last_error());
  return {};
}

bool file_below_holds(const std::filesystem::path& root, const std::filesystem::path& relative,
                      std::string_view bytes) {
  auto dir = open_directory_below(root, relative.parent_path(), false);
  if (!dir) return false;
  auto file = open_regular_at(dir->get(), relative.filename().native(), O_RDONLY);
  if (!file) return false;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || st.st_nlink != 1 || st.st_uid != ::geteuid()) return false;
  auto held = read_all(file->get(), bytes.size() + 1);
  return held && *held == bytes;
}

std::expected<void, std::error_code> replace_file_below(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative,
                                                        std::string_view bytes, mode_t mode) {
  auto dir = open_directory_below(root, relative.parent_path(), true);
  if (!dir) return std::unexpected(dir.error());
  return replace_file_at(dir->get(), relative.filename().native(), bytes, mode);
}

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
