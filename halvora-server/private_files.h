// Everything the server keeps under its state directory is its own: the
// directories it makes are owner-only (0700), the files it writes 0600.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace halvora_server {

// Creates `path` and its missing parents, each new one owner-only; an
// existing directory is left as it is.
std::expected<void, std::error_code> make_private_directories(const std::filesystem::path& path);

// Writes `bytes` as the whole file, created or replaced, owner-only.
std::expected<void, std::error_code> write_private_file(const std::filesystem::path& path,
                                                        std::string_view bytes);

// The whole file's bytes.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace halvora_server
