/*
 * Opens, creates, reads and writes the files and directories the server keeps for itself, refusing
 * those that fail its checks. Both file functions go through open_own_file, which checks the
 * descriptor it opened rather than the path, so what was checked is what is read or written.
 * Faults of ownership, type or size travel as FileFault codes, and failed system calls as errno.
 */
#include "halvora-server/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tessary-core/io/posix.h"

namespace halvora_server {
namespace {

// Call it straight after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class FileFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "halvora.file"; }
  std::string message(int fault) const override {
    switch (static_cast<FileFault>(fault)) {
      case FileFault::kLink:
        return "it is a symbolic link, and the server follows none in its state directory";
      case FileFault::kNotRegular: return "it is not a regular file";
      case FileFault::kForeignOwner: return "it belongs to another user";
      case FileFault::kOpenToOthers: return "its group or others may write to it";
      case FileFault::kTooLarge:
        return "it is larger than the 1 MiB the server reads of such a file";
    }
    return "it cannot be used";
  }
};

// Why an existing file or directory is not the server's own; none when it is.
std::error_code foreign(const struct stat& info) {
  if (info.st_uid != ::geteuid()) return FileFault::kForeignOwner;
  // Only the write bits count: 0644 & 0022 is 0 and passes, while 0664 leaves 0020 and is refused.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return FileFault::kOpenToOthers;
  return {};
}

// Closes the descriptor however the caller leaves.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, which the destructor skips, so the caller now has to close the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An open descriptor of a regular file of this user: never reached through a
// link, never waiting on a FIFO or a device.
std::expected<int, std::error_code> open_own_file(const std::filesystem::path& path, int flags,
                                                  bool open_to_others_allowed) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the type check below can refuse it. The
  // mode 0600 matters only when O_CREAT makes the file.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(make_error_code(FileFault::kLink));
    return std::unexpected(last_error());
  }
  Fd held(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(make_error_code(FileFault::kNotRegular));
  if (std::error_code why = foreign(info)) {
    // foreign() tests the owner first, so kOpenToOthers means the file is this user's; only then
    // may a caller that rewrites it go on.
    if (why != FileFault::kOpenToOthers || !open_to_others_allowed) return std::unexpected(why);
  }
  // A FIFO's or a device's reads would have waited; a regular file's never do.
  return held.release();
}

}  // namespace

std::error_code make_error_code(FileFault fault) {
  // One instance for the whole process, because error codes compare their categories by address.
  static const FileFaultCategory category;
  return {static_cast<int>(fault), category};
}

std::expected<void, std::error_code> make_private_directories(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return {};
  const std::filesystem::path parent = path.parent_path();
  // An empty parent (a relative "state") or a parent equal to the path ("/") ends the recursion.
  if (!parent.empty() && parent != path) {
    if (auto made = make_private_directories(parent); !made) return made;
  }
  // EEXIST is no failure here, as another process may have made the directory since the check; the
  // test below still catches a plain file of that name.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (!std::filesystem::is_directory(path, error)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

std::expected<void, std::error_code> private_subdirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(last_error());
  struct stat info {};
  // lstat looks at the name itself; stat would describe a link's target and hide the link.
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_error());
  if (S_ISLNK(info.st_mode)) return std::unexpected(make_error_code(FileFault::kLink));
  if (!S_ISDIR(info.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (std::error_code why = foreign(info)) return std::unexpected(why);
  return {};
}

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  // A file of this user's that others may write is narrowed, as it is rewritten whole.
  auto opened = open_own_file(path, O_WRONLY | O_CREAT, true);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  // The mode given to open does not touch an existing file, so it is set here, before the first
  // byte is written.
  if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(last_error());
  }
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so what it took is cut off and the loop goes on
    // with the rest.
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& path,
                                                              std::size_t limit) {
  auto opened = open_own_file(path, O_RDONLY, false);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  auto content = tessary::read_all(fd.get(), limit);
  if (!content && content.error() == std::errc::file_too_large) {
    return std::unexpected(make_error_code(FileFault::kTooLarge));
  }
  return content;
}

}  // namespace halvora_server
