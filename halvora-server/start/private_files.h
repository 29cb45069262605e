// Everything the server keeps under its state directory is its own: the
// directories it makes are owner-only (0700), the files it writes 0600. An
// agent runs as the server's user and may plant anything there, so nothing
// found at a name is trusted or followed: directories are reached from the
// state directory one component at a time without following a link, files
// are replaced whole (staged beside their name and renamed over it), never
// written through, and reads open only a regular file, never waiting on a
// FIFO, up to a bound.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "tessary-core/io/posix.h"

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
// existing directory is left as it is. For the state directory itself,
// which the configuration names.
std::expected<void, std::error_code> make_private_directories(const std::filesystem::path& path);

// The directory `relative` below the state directory, opened one component
// at a time without following a link: each missing one made owner-only,
// whatever else holds a component's name (a link, a file, a FIFO) replaced
// by a directory, one of this user's open to others' writes narrowed.
std::expected<tessary::UniqueFd, std::error_code> private_directory(
    const std::filesystem::path& state_dir, const std::filesystem::path& relative);

// Writes `bytes` as the whole file `relative` below the state directory,
// owner-only, replacing whatever held its name.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& state_dir,
                                                        const std::filesystem::path& relative,
                                                        std::string_view bytes);

// The whole of a file of the server's own, `relative` below the state
// directory, at most `limit` bytes: a regular file of this user's that its
// group and others may not write, no link on the way. ENOENT when it is not
// there.
std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& state_dir,
                                                              const std::filesystem::path& relative,
                                                              std::size_t limit = kSmallFileLimit);

}  // namespace halvora_server

template <>
struct std::is_error_code_enum<halvora_server::FileFault> : std::true_type {};
