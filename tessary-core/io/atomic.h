// Replacing a file whole: the new content is staged beside the target and
// renamed over it, so a reader sees the old file or the complete new one.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "codec/json.h"
#include "tessary-core/errors.h"

namespace tessary {

// The target's name with its last extension replaced by "tessary.tmp"
// (added when it has none), in the target's directory.
std::filesystem::path staging_path(const std::filesystem::path& target);

// Creates the target's missing directories, writes `bytes` to `staging` and
// renames it over `target`. The staging file is always created anew (what
// held its name is removed first), never through a link; it gets `new_mode`
// (before the umask), or the permission bits of the file it replaces.
// Writers in one directory take turns on the directory's lock.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  const std::filesystem::path& staging,
                                                  int new_mode = 0666);

// `value` as pretty JSON and one line feed, staged at `staging_path`.
std::expected<void, TessaryError> write_atomically(const std::filesystem::path& target,
                                                   const codec::Value& value);

}  // namespace tessary
