#include "tessary-core/io/session.h"

#include "tessary-core/domain/history.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/state.h"

namespace tessary::session {

std::optional<std::filesystem::path> resolve_dir(const std::optional<std::string_view>& dir,
                                                 const Environment& env) {
  return state_dir(dir, "sessions", env);
}

std::filesystem::path session_path(const std::filesystem::path& store,
                                   const std::filesystem::path& project, std::string_view name) {
  return store / project_slug(project.string()) / (sanitize_name(name) + ".json");
}

std::optional<SessionRecord> read(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::expected<void, std::error_code> write(const std::filesystem::path& path,
                                           const std::filesystem::path& project,
                                           const HarnessIdentity& harness, std::string_view name,
                                           std::string token,
                                           const std::optional<SessionRecord>& previous) {
  const SessionRecord record = SessionRecord::make(path_text(project), harness, name,
                                                   std::move(token), previous, unix_seconds_now());
  std::filesystem::path staging = path;
  staging += ".tmp";
  return replace_file(path, file_text(record), staging);
}

}  // namespace tessary::session
