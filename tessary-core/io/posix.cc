/*
 * Wraps POSIX calls on files, directories and locks so that failures come back as error codes in
 * std::expected. A failed system call carries errno through last_error, while a refusal decided
 * here carries a FileFault or a standard code. Opening yields a UniqueFd that owns the descriptor;
 * the read, write and lock functions borrow it as a plain int and leave it open. Child processes
 * are read from Linux's /proc.
 */
#include "tessary-core/io/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

namespace tessary {

// Call this straight after the failing call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

namespace {

class FileFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessary.file"; }
  // An error_code can hold any int, so a value outside the enum falls past the switch to the last
  // return.
  std::string message(int fault) const override {
    switch (static_cast<FileFault>(fault)) {
      case FileFault::kNotRegular: return "not a regular file";
      case FileFault::kForeignOwner: return "owned by another user";
      case FileFault::kOpenToOthers: return "writable by its group or by others";
      case FileFault::kLink: return "a symbolic link, which is not followed";
    }
    return "unknown file fault";
  }
};

class IoKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessary.io"; }
  std::string message(int kind) const override {
    switch (static_cast<IoKind>(kind)) {
      case IoKind::kInvalidInput: return "invalid input";
      case IoKind::kInvalidData: return "invalid data";
      case IoKind::kUnexpectedEof: return "unexpected end of input";
      case IoKind::kUnsupported: return "unsupported";
      case IoKind::kOther: return "other error";
    }
    return "unknown error";
  }
};

}  // namespace

// Error codes keep a pointer to their category and compare it by address, so there must be one
// instance that outlives them all.
std::error_code make_error_code(FileFault fault) {
  static const FileFaultCategory category;
  return {static_cast<int>(fault), category};
}

// A category of its own keeps an IoKind from comparing equal to a FileFault with the same number.
std::error_code make_error_code(IoKind kind) {
  static const IoKindCategory category;
  return {static_cast<int>(kind), category};
}

std::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, int flags,
                                                      int mode) {
  return open_regular_at(AT_FDCWD, path.native(), flags, mode);
}

// The type is checked on the open descriptor, not on the name, so the file checked is the file
// returned. O_NOFOLLOW covers the last component only; links in parent directories are still
// followed. O_NONBLOCK keeps a FIFO opened for reading from waiting for a writer.
std::expected<UniqueFd, std::error_code> open_regular_at(int dir, std::string_view name, int flags,
                                                         int mode) {
  // A string_view need not end in a null byte, which openat requires.
  const std::string file(name);
  const int opened =
      ::openat(dir, file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (opened < 0) {
    // O_NOFOLLOW reports a link as ELOOP.
    if (errno == ELOOP) return std::unexpected(FileFault::kNotRegular);
    return std::unexpected(last_error());
  }
  UniqueFd fd(opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileFault::kNotRegular);
  return fd;
}

// Existing directories keep their mode; only those made here get 0700. With `a` present, `a/b/c`
// first fails with ENOENT, the call for `a/b` succeeds, and the second mkdir makes `c`.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // EEXIST also covers a file or link of that name; check_private_directory tells those apart.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return std::unexpected(last_error());
  // A missing parent: make it, then try again.
  const std::filesystem::path parent = dir.parent_path();
  // The root is its own parent, so this ends the recursion.
  if (parent == dir) return std::unexpected(last_error());
  if (auto made = create_private_directories(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return std::unexpected(last_error());
}

// Uses lstat so that a link is seen as itself, and tests for it first to give it its own fault.
std::expected<void, std::error_code> check_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(last_error());
  if (S_ISLNK(st.st_mode)) return std::unexpected(FileFault::kLink);
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (st.st_uid != ::geteuid()) return std::unexpected(FileFault::kForeignOwner);
  // Reading by others is allowed: 0755 passes, 0775 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(FileFault::kOpenToOthers);
  return {};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Unlike open_regular, this follows links and accepts any type of file.
std::expected<UniqueFd, std::error_code> UniqueFd::open(const std::filesystem::path& path,
                                                        int flags, int mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<void, std::error_code> UniqueFd::close() {
  // Ownership is given up before closing, so the destructor cannot close the number again, even
  // after an error.
  if (::close(release()) != 0) return std::unexpected(last_error());
  return {};
}

// A write may take part of the bytes: if 4 of 10 go out, the loop continues with the other 6.
// After an error, some may already be written.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // A write that takes nothing would never finish.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads from the start whatever the current offset, so the descriptor must be seekable.
std::expected<std::string, std::error_code> read_all(int fd, std::size_t limit) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(last_error());
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return bytes;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // The size never exceeds the limit, so the subtraction cannot wrap. With a limit of 10000 and
    // 8192 bytes held, 1808 more fit and 1809 fail.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) {
      return std::unexpected(std::make_error_code(std::errc::file_too_large));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Waits until the lock is free, resuming after signals. A flock belongs to the open file
// description, so duplicated and inherited descriptors share it.
std::expected<void, std::error_code> lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> unlock(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// Linux lists children by the thread that created them, so every task is read. A process that
// cannot be opened gives an empty list, just like one without children.
std::vector<pid_t> children_in(const std::string& process) {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir((process + "/task").c_str());
  if (tasks == nullptr) return children;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream listed(process + "/task/" + entry->d_name + "/children");
    for (long pid = 0; listed >> pid;) children.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(tasks);
  return children;
}

}  // namespace

std::vector<pid_t> children_of_this_process() { return children_in("/proc/self"); }

std::vector<pid_t> children_of(pid_t pid) { return children_in("/proc/" + std::to_string(pid)); }

}  // namespace tessary
