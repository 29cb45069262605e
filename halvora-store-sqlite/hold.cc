#include "halvora-store-sqlite/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

namespace halvora::sqlite {
namespace {

std::string failed(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::strerror(error));
}

constexpr std::string_view kLink = "it is a symbolic link, and the store follows none in its directory";
constexpr std::string_view kForeign = "it belongs to another user";
constexpr std::string_view kOpen = "its group or others may write to it";

// Why an existing file or directory of the store is not used; none when it may be.
std::optional<std::string_view> untrusted(const struct stat& info) {
  if (info.st_uid != ::geteuid()) return kForeign;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kOpen;
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> create_private_directories(const std::filesystem::path& path) {
  // Walk up to the first directory that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(failed(at, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(failed(at, errno));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(failed(*it, errno));
    }
  }
  return {};
}

std::expected<void, std::string> check_state_directory(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(failed(path, errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(failed(path, ENOTDIR));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "the state directory {} belongs to another user: give halvora a directory of the user "
        "it runs as",
        path.string()));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(fmt::format(
        "the state directory {} can be written by its group or by others (mode {:o}): make it "
        "private with `chmod 700`, or give halvora a directory of its own",
        path.string(), info.st_mode & 07777));
  }
  return {};
}

std::expected<int, std::string> open_own_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP) return std::unexpected(fmt::format("{}: {}", path.string(), kLink));
  if (fd < 0) return std::unexpected(failed(path, errno));
  struct stat info {};
  std::optional<std::string> why;
  if (::fstat(fd, &info) != 0) {
    why = failed(path, errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = fmt::format("{}: it is not a regular file", path.string());
  } else if (auto fault = untrusted(info)) {
    why = fmt::format("{}: {}", path.string(), *fault);
  }
  if (why) {
    ::close(fd);
    return std::unexpected(std::move(*why));
  }
  return fd;
}

namespace {

// Takers that replace what was planted at the lock's name take turns on the
// directory, so none unlinks a lock file another has just made on the
// strength of an older look at the name.
class DirectoryTurn {
 public:
  static std::expected<DirectoryTurn, std::string> take(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failed(dir, errno));
    DirectoryTurn turn(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(failed(dir, errno));
    }
    return turn;
  }
  DirectoryTurn(DirectoryTurn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryTurn& operator=(DirectoryTurn&&) = delete;
  ~DirectoryTurn() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit DirectoryTurn(int fd) : fd_(fd) {}
  int fd_;
};

// The lock file, made afresh if a link or a FIFO was planted at its name: it
// holds nothing but the lock, so what is there goes rather than being
// followed, waited on, or stopping the start.
std::expected<int, std::string> open_lock_file(const std::filesystem::path& state_dir,
                                               const std::filesystem::path& path) {
  auto turn = DirectoryTurn::take(state_dir);
  if (!turn) return std::unexpected(std::move(turn.error()));
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    ::unlink(path.c_str());
  }
  return open_own_file(path, O_RDWR | O_CREAT);
}

// Whether the name still leads to the locked file: one removed or replaced
// since it was opened would leave the lock on a file no other taker opens.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

constexpr int kTakeAttempts = 8;

}  // namespace

std::expected<DirectoryHold, std::string> DirectoryHold::take(
    const std::filesystem::path& state_dir) {
  const auto path = state_dir / kLockFile;
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    auto fd = open_lock_file(state_dir, path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    DirectoryHold hold(*fd);
    while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        return std::unexpected(fmt::format(
            "the state directory {} is in use by another halvora server: only one server may "
            "use a state directory at a time, so stop the other one or give this one its own "
            "directory",
            state_dir.string()));
      }
      return std::unexpected(failed(path, errno));
    }
    if (still_named(*fd, path)) return hold;
  }
  return std::unexpected(failed(path, EAGAIN));
}

DirectoryHold::DirectoryHold(DirectoryHold&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DirectoryHold& DirectoryHold::operator=(DirectoryHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryHold::~DirectoryHold() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace halvora::sqlite
