/*
 * Finds the place of a session record and reads or writes it as one file. Both directions pass
 * through check_directories, which looks at the two levels above the file, so a path needs the
 * shape session_path gives it: store, project, file. Reading turns each failure into no record,
 * while writing reports the error.
 */
#include "tessary-core/io/session.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "tessary-core/domain/history.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/state.h"

namespace tessary::session {

std::optional<std::filesystem::path> resolve_dir(const std::optional<std::string_view>& dir,
                                                 const Environment& env) {
  return state_dir(dir, "sessions", env);
}

std::filesystem::path session_path(const std::filesystem::path& store,
                                   const std::filesystem::path& project, std::string_view name) {
  // Different names can share a file: "Fix Login!" and "fix-login" both end in fix-login.json.
  return store / project_slug(project.string()) / (sanitize_name(name) + ".json");
}

namespace {

namespace fs = std::filesystem;

// The project's directory and the store above it.
std::expected<void, IoError> check_directories(const fs::path& path) {
  for (const fs::path& dir : {path.parent_path(), path.parent_path().parent_path()}) {
    // A short relative path runs out of parents: "p/s.json" yields "p" and then an empty path.
    if (dir.empty()) continue;
    if (auto checked = check_private_directory(dir); !checked) {
      return std::unexpected(IoError{
          checked.error(), fmt::format("`{}` is {}", path_text(dir), checked.error().message())});
    }
  }
  return {};
}

}  // namespace

std::optional<SessionRecord> read(const fs::path& path) {
  if (!check_directories(path)) return std::nullopt;
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = read_all(fd->get());
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return parse(*text);
}

std::expected<void, IoError> write(const fs::path& path, const fs::path& project,
                                   const HarnessIdentity& harness, std::string_view name,
                                   std::string token,
                                   const std::optional<SessionRecord>& previous) {
  const SessionRecord record = SessionRecord::make(path_text(project), harness, name,
                                                   std::move(token), previous, unix_seconds_now());
  // Creation comes first so that a first write has directories to check; ones that already existed
  // are checked as well.
  if (auto made = create_private_directories(path.parent_path()); !made) {
    return std::unexpected(IoError::of(made.error()));
  }
  if (auto checked = check_directories(path); !checked) return checked;
  fs::path staging = path;
  // Appends to the file name, where `/` would add a component, so the rename stays within one
  // directory.
  staging += ".tmp";
  if (auto written = replace_file(path, file_text(record), staging, 0600); !written) {
    return std::unexpected(IoError::of(written.error()));
  }
  return {};
}

}  // namespace tessary::session
