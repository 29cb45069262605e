#include "halvora-store-sqlite/hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

namespace halvora::sqlite {
namespace {

std::string failed(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::strerror(error));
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

std::expected<DirectoryHold, std::string> DirectoryHold::take(
    const std::filesystem::path& state_dir) {
  const auto path = state_dir / kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed(path, errno));
  DirectoryHold hold(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
