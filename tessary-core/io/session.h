// The named-session store: one small JSON file per project and session name.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/session.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/posix.h"

namespace tessary::session {

// The caller's directory when given and not empty, else "tessary/sessions"
// under the user's state directory, else none.
std::optional<std::filesystem::path> resolve_dir(const std::optional<std::string_view>& dir,
                                                 const Environment& env);

// {store}/{project slug}/{sanitised name}.json
std::filesystem::path session_path(const std::filesystem::path& store,
                                   const std::filesystem::path& project, std::string_view name);

// The record stored at `path`; none when the file is missing, unreadable,
// no regular file (a link included), holds no record, or when the store or
// the project's directory could be changed by another user.
std::optional<SessionRecord> read(const std::filesystem::path& path);

// Stores a current-format record for the session, staged beside the file as
// "{name}.json.tmp" and renamed into place. `previous` gives the creation time.
// Missing directories are made 0700 and a new file 0600, for a token opens
// the tool's conversation; a store or project directory that another user
// owns or may write to is refused, naming it.
std::expected<void, IoError> write(const std::filesystem::path& path,
                                   const std::filesystem::path& project,
                                   const HarnessIdentity& harness, std::string_view name,
                                   std::string token, const std::optional<SessionRecord>& previous);

}  // namespace tessary::session
