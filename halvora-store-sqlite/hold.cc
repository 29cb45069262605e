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

std::expected<DirectoryHold, std::string> DirectoryHold::take(
    const std::filesystem::path& state_dir) {
  const auto path = state_dir / kLockFile;
  // The file holds nothing but the lock: a link or a FIFO planted at its
  // name goes, rather than being followed, waited on, or stopping the start.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    ::unlink(path.c_str());
  }
  auto fd = open_own_file(path, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(std::move(fd.error()));
  DirectoryHold hold(*fd);
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(fmt::format(
          "the state directory {} is in use by another halvora server: only one server may use "
          "a state directory at a time, so stop the other one or give this one its own directory",
          state_dir.string()));
    }
    return std::unexpected(failed(path, errno));
  }
  return hold;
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
