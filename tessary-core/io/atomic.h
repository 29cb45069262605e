// Replacing a file whole: the new content is staged beside the target and
// renamed over it, so a reader sees the old file or the complete new one.
// Also the directories of a tree another process of the same user may
// tamper with, reached from its root one component at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "codec/json.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/posix.h"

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

// The directory `relative` below the open directory `root`, each component
// opened without following a link. With `make`, a missing component is made
// owner-only, and whatever else holds a component's name (a link, a file, a
// FIFO) is removed and a directory made in its place, so that nothing planted
// there is followed or stops the caller; a directory of this user's that its
// group or others may write is narrowed to owner-only. Without `make`
// nothing changes: ENOENT for a missing component, FileFault::kLink or
// `not_a_directory` for something else at its name. Another user's directory
// is refused (FileFault::kForeignOwner) either way. An empty `relative`
// opens `root` again.
std::expected<UniqueFd, std::error_code> open_directory_below(int root,
                                                              const std::filesystem::path& relative,
                                                              bool make);
// The same from a root given by its path, which is followed as it is given;
// with `make`, the root and its missing parents are made owner-only.
std::expected<UniqueFd, std::error_code> open_directory_below(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative,
                                                              bool make);

// Replaces the file `name` in the open directory `dir` whole: the bytes are
// written to a new file of a name of its own in `dir` (mode `mode`, whatever
// the umask), synced, and renamed over `name`. Whatever held `name` (a link,
// a hard link to another file, a FIFO) is replaced, never written through; a
// directory there is moved aside under a name beginning ".{name}.", not
// followed. A staging file left by a failure is removed.
std::expected<void, std::error_code> replace_file_at(int dir, std::string_view name,
                                                     std::string_view bytes, mode_t mode = 0600);

// Replaces the file `relative` below `root` as `replace_file_at` does, in
// its directory as `open_directory_below` reaches it with `make`.
std::expected<void, std::error_code> replace_file_below(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative,
                                                        std::string_view bytes,
                                                        mode_t mode = 0600);

// Whether the file `relative` below `root` already holds exactly `bytes`:
// a regular file of this user's and of that one name alone, reached as
// `open_directory_below` reaches it without `make`. What a writer that
// could not replace it (a full file system) may read as it is.
bool file_below_holds(const std::filesystem::path& root, const std::filesystem::path& relative,
                      std::string_view bytes);


}  // namespace tessary
