// Everything the server keeps under its state directory is its own: the
// directories it makes are owner-only (0700), the files it writes 0600.
// Anything planted there is refused rather than used: a link, anything but
// a regular file or directory, another user's file, or one its group or
// others may write. Files are opened without following a link and without
// waiting on a FIFO, and read up to a bound.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halvora_server {

// Why a file or directory in the state directory is not used.
enum class FileFault {
  kLink = 1,
  kNotRegular,
  kForeignOwner,
  kOpenToOthers,
  kTooLarge,
};
std::error_code make_error_code(FileFault fault);

// A credential file is a line; a skill or a template a few pages.
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// Creates `path` and its missing parents, each new one owner-only; an
// existing directory is left as it is.
std::expected<void, std::error_code> make_private_directories(const std::filesystem::path& path);

// A directory of the server's own inside the state directory: made
// owner-only when missing; one that exists must be a directory itself, not
// a link to one, of this user, and closed to others' writes.
std::expected<void, std::error_code> private_subdirectory(const std::filesystem::path& path);

// Writes `bytes` as the whole file, created or replaced, owner-only.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view bytes);

// The whole of a file of the server's own, at most `limit` bytes.
std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& path,
                                                              std::size_t limit = kSmallFileLimit);

}  // namespace halvora_server

template <>
struct std::is_error_code_enum<halvora_server::FileFault> : std::true_type {};
