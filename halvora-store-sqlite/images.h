// Camera images as content-addressed files under the state directory:
// "images/{first two digits}/{sha256}", written to a partial file under
// "images/.partial", synced, and renamed into place, so a reader finds either
// no file or the whole content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvora::sqlite::images {

struct StoredImage {
  std::string sha256;
  std::string relative_path;
  std::int64_t byte_len = 0;

  friend bool operator==(const StoredImage&, const StoredImage&) = default;
};

// Lowercase hexadecimal SHA-256, 64 digits.
std::string digest_of(std::span<const std::uint8_t> bytes);

// "images/ab/ab…" for a digest.
std::string relative_path_of(std::string_view sha256);

// The file a stored relative path names, only when the path has the shape
// this store writes; a row altered to point elsewhere ("../…", an absolute
// path) names no file.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& state_dir,
                                             std::string_view relative_path);

// The resolved file, only when it is there as the store wrote it: no link on
// the way below the state directory, a regular file of the store's own user
// holding `byte_len` bytes.
std::optional<std::filesystem::path> stored_file(const std::filesystem::path& state_dir,
                                                 std::string_view relative_path,
                                                 std::int64_t byte_len);

// Content already stored costs one check of the file at its name, which
// must be the store's own regular file of that size; anything else there is
// replaced. The error is
// "{path}: {reason}" for the step that failed; a partial file it leaves is
// removed.
std::expected<StoredImage, std::string> store_bytes(const std::filesystem::path& state_dir,
                                                    std::span<const std::uint8_t> bytes);

// Removes the partial files a crash left behind; only the directory's holder
// may call it, since another writer's partial files would go too.
std::expected<void, std::string> remove_partial_files(const std::filesystem::path& state_dir);

}  // namespace halvora::sqlite::images
