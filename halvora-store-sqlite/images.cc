#include "halvora-store-sqlite/images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "halvora-types/crypto.h"
#include "halvora-types/ids.h"
#include "tessary-core/io/atomic.h"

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

// Writes, syncs and closes the partial file, a new one in `dir`; the error names it.
std::expected<void, std::string> write_partial(int dir, const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  const int opened = ::openat(dir, path.filename().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (opened < 0) return std::unexpected(failed(path, errno));
  tessary::UniqueFd fd(opened);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto written = tessary::write_all(fd.get(), text); !written) {
    return std::unexpected(failed(path, written.error().value()));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(failed(path, errno));
  if (auto closed = fd.close(); !closed) {
    return std::unexpected(failed(path, closed.error().value()));
  }
  return {};
}

// A directory of the store below the state directory, reached without
// following a link. With `make`, made when missing, and whatever was planted
// at a component's name is replaced by a directory; without, a component
// that is missing or not a directory gives none.
std::expected<tessary::UniqueFd, std::string> own_directory(const std::filesystem::path& state_dir,
                                                            const std::filesystem::path& relative,
                                                            bool make) {
  auto dir = tessary::open_directory_below(state_dir, relative, make);
  if (!dir) {
    return std::unexpected(fmt::format("{}: {}", (state_dir / relative).string(), dir.error().message()));
  }
  return std::move(*dir);
}

// Whether `name` in `dir` holds `size` bytes in a regular file of the
// store's own with no other name, reached without a link: only then is it
// the content its name promises.
bool holds_own_content(int dir, const std::string& name, std::size_t size) {
  auto fd = tessary::open_regular_at(dir, name, O_RDONLY);
  if (!fd) return false;
  struct stat info {};
  return ::fstat(fd->get(), &info) == 0 && info.st_uid == ::geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_nlink == 1 &&
         static_cast<std::uint64_t>(info.st_size) == size;
}

}  // namespace

std::string digest_of(std::span<const std::uint8_t> bytes) {
  return crypto::hex(crypto::sha256(bytes));
}

std::string relative_path_of(std::string_view sha256) {
  return fmt::format("{}/{}/{}", kImagesDir, sha256.substr(0, 2), sha256);
}

std::optional<std::filesystem::path> stored_file(const std::filesystem::path& state_dir,
                                                 std::string_view relative_path,
                                                 std::int64_t byte_len) {
  auto file = resolve(state_dir, relative_path);
  if (!file || byte_len < 0) return std::nullopt;
  auto dir = own_directory(state_dir, std::filesystem::path(relative_path).parent_path(), false);
  if (!dir) return std::nullopt;
  if (!holds_own_content(dir->get(), file->filename().native(), static_cast<std::size_t>(byte_len))) {
    return std::nullopt;
  }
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
  const std::filesystem::path images(kImagesDir);
  auto partial_dir = own_directory(state_dir, images / kPartialDir, true);
  if (!partial_dir) return std::unexpected(std::move(partial_dir.error()));
  auto shard_dir = own_directory(state_dir, images / shard, true);
  if (!shard_dir) return std::unexpected(std::move(shard_dir.error()));
  // Anything else at the name (a link, a FIFO, another's file, a file with a
  // second name) is replaced by the rename.
  if (holds_own_content(shard_dir->get(), stored.sha256, bytes.size())) return stored;

  const std::filesystem::path partial =
      state_dir / images / kPartialDir / fmt::format("{}.part", format_uuid(mint_uuid()));
  const std::string partial_name = partial.filename().native();
  if (auto written = write_partial(partial_dir->get(), partial, bytes); !written) {
    ::unlinkat(partial_dir->get(), partial_name.c_str(), 0);
    return std::unexpected(std::move(written.error()));
  }
  if (::renameat(partial_dir->get(), partial_name.c_str(), shard_dir->get(), stored.sha256.c_str()) != 0) {
    const std::string why = failed(final_path, errno);
    ::unlinkat(partial_dir->get(), partial_name.c_str(), 0);
    return std::unexpected(why);
  }
  if (::fsync(shard_dir->get()) != 0) return std::unexpected(failed(final_path.parent_path(), errno));
  return stored;
}

std::expected<void, std::string> remove_partial_files(const std::filesystem::path& state_dir) {
  const std::filesystem::path relative = std::filesystem::path(kImagesDir) / kPartialDir;
  // Never the files of a directory a link leads to: what was planted at
  // either name is replaced by a directory of the store's own.
  auto found = tessary::open_directory_below(state_dir, relative, false);
  if (!found && found.error() == std::errc::no_such_file_or_directory) return {};
  tessary::UniqueFd dir;
  if (found) {
    dir = std::move(*found);
  } else {
    auto made = own_directory(state_dir, relative, true);
    if (!made) return std::unexpected(std::move(made.error()));
    dir = std::move(*made);
  }
  const int listed = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return std::unexpected(failed(state_dir / relative, errno));
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    const std::string why = failed(state_dir / relative, errno);
    ::close(listed);
    return std::unexpected(why);
  }
  std::optional<std::string> why;
  while (const struct dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dir.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) continue;
    if (::unlinkat(dir.get(), entry->d_name, 0) != 0 && errno != ENOENT) {
      why = failed(state_dir / relative / name, errno);
      break;
    }
  }
  ::closedir(entries);
  if (why) return std::unexpected(std::move(*why));
  return {};
}

}  // namespace halvora::sqlite::images
