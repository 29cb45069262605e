#include "halvora-store-sqlite/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "halvora-store-sqlite/hold.h"
#include "halvora-types/crypto.h"
#include "halvora-types/ids.h"

namespace halvora::sqlite::images {
namespace {

constexpr std::string_view kImagesDir = "images";
constexpr std::string_view kPartialDir = ".partial";

std::string failed(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::strerror(error));
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes, syncs and closes the partial file, a new one; the error names it.
std::expected<void, std::string> write_partial(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed(path, errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why =
          n == 0 ? fmt::format("{}: failed to write whole buffer", path.string())
                 : failed(path, errno);
      ::close(fd);
      return std::unexpected(why);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string why = failed(path, errno);
    ::close(fd);
    return std::unexpected(why);
  }
  if (::close(fd) != 0) return std::unexpected(failed(path, errno));
  return {};
}

// The store's directories from the state directory down to `dir`, each made
// when missing and refused when it is a link or another's.
std::expected<void, std::string> own_directories(const std::filesystem::path& state_dir,
                                                 std::initializer_list<std::string_view> below) {
  std::filesystem::path dir = state_dir;
  for (std::string_view name : below) {
    dir /= name;
    if (auto made = private_subdirectory(dir); !made) return made;
  }
  return {};
}

// Whether `path` holds `size` bytes in a regular file of the store's own,
// reached without a link: only then is it the content its name promises.
bool holds_own_content(const std::filesystem::path& path, std::size_t size) {
  auto fd = open_own_file(path, O_RDONLY);
  if (!fd) return false;
  struct stat info {};
  const bool same = ::fstat(*fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) == size;
  ::close(*fd);
  return same;
}

}  // namespace

std::string digest_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const std::uint8_t byte : crypto::sha256(bytes)) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xf]);
  }
  return text;
}

std::string relative_path_of(std::string_view sha256) {
  return fmt::format("{}/{}/{}", kImagesDir, sha256.substr(0, 2), sha256);
}

std::optional<std::filesystem::path> stored_file(const std::filesystem::path& state_dir,
                                                 std::string_view relative_path,
                                                 std::int64_t byte_len) {
  auto file = resolve(state_dir, relative_path);
  if (!file || byte_len < 0) return std::nullopt;
  for (const auto& dir : {file->parent_path().parent_path(), file->parent_path()}) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      return std::nullopt;
    }
  }
  if (!holds_own_content(*file, static_cast<std::size_t>(byte_len))) return std::nullopt;
  return file;
}

std::optional<std::filesystem::path> resolve(const std::filesystem::path& state_dir,
                                             std::string_view relative_path) {
  // images/xx/<64 hex>, xx being the digest's first two digits.
  constexpr std::size_t kLength = 6 + 1 + 2 + 1 + 64;
  if (relative_path.size() != kLength || !relative_path.starts_with("images/")) return std::nullopt;
  const std::string_view digest = relative_path.substr(10);
  if (relative_path[9] != '/' || !is_hex_digest(digest) ||
      relative_path.substr(7, 2) != digest.substr(0, 2)) {
    return std::nullopt;
  }
  return state_dir / kImagesDir / digest.substr(0, 2) / digest;
}

std::expected<StoredImage, std::string> store_bytes(const std::filesystem::path& state_dir,
                                                    std::span<const std::uint8_t> bytes) {
  StoredImage stored{digest_of(bytes), {}, static_cast<std::int64_t>(bytes.size())};
  stored.relative_path = relative_path_of(stored.sha256);
  const std::filesystem::path final_path = *resolve(state_dir, stored.relative_path);

  const std::string_view shard = std::string_view(stored.sha256).substr(0, 2);
  for (std::string_view below : {kPartialDir, shard}) {
    if (auto made = own_directories(state_dir, {kImagesDir, below}); !made) {
      return std::unexpected(std::move(made.error()));
    }
  }
  // Anything else at the name (a link, another's file) is replaced by the rename.
  if (holds_own_content(final_path, bytes.size())) return stored;

  const std::filesystem::path partial_dir = state_dir / kImagesDir / kPartialDir;
  const std::filesystem::path partial =
      partial_dir / fmt::format("{}.part", format_uuid(mint_uuid()));
  if (auto written = write_partial(partial, bytes); !written) {
    ::unlink(partial.c_str());
    return std::unexpected(std::move(written.error()));
  }
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    const std::string why = failed(final_path, errno);
    ::unlink(partial.c_str());
    return std::unexpected(why);
  }
  return stored;
}

std::expected<void, std::string> remove_partial_files(const std::filesystem::path& state_dir) {
  const std::filesystem::path partial_dir = state_dir / kImagesDir / kPartialDir;
  // Never the files of a directory a link leads to.
  for (const auto& dir : {partial_dir.parent_path(), partial_dir}) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) return {};
    if (auto own = private_subdirectory(dir); !own) return own;
  }
  std::error_code error;
  std::filesystem::directory_iterator it(partial_dir, error);
  if (error == std::errc::no_such_file_or_directory) return {};
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    if (std::filesystem::remove(it->path(), error); error) {
      return std::unexpected(fmt::format("{}: {}", it->path().string(), error.message()));
    }
  }
  if (error) return std::unexpected(fmt::format("{}: {}", partial_dir.string(), error.message()));
  return {};
}

}  // namespace halvora::sqlite::images
