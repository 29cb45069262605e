// The user a root server's supervision turns run their agent as: never root,
// which reads every file of the host whatever the sandbox's capabilities.
// A server that is not root runs its agent as itself.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessary-core/io/posix.h"
#include "tessary-core/io/process.h"

namespace halvora {

// An unprivileged user of this host, as a turn's agent runs as it.
struct AgentUser {
  tessary::RunAs as;
  // How the operator's words name it: "nobody", or "uid 1234" for an owner
  // with no name.
  std::string name;

  friend bool operator==(const AgentUser&, const AgentUser&) = default;
};

// For a server running as `server_uid`: none when that is not root;
// otherwise the owner of `state_dir` where that is not root, else the user
// `setting` names (a user name or a numeric id). Refused, in a sentence that
// says what to set: neither, a user this host does not know, or root.
std::expected<std::optional<AgentUser>, std::string> choose_agent_user(
    uid_t server_uid, const std::filesystem::path& state_dir,
    const std::optional<std::string>& setting);

// The directory `name` in the open directory `dir`, opened without following
// a link, whoever owns it: one this server handed to its agent's user, in a
// directory of the server's own where nobody else could have put it. Refused
// where its group or others may write it.
std::expected<tessary::UniqueFd, std::error_code> open_handed_directory(int dir,
                                                                        const std::string& name);

// Makes what `fd` is open on the user's: a directory with every directory
// and file below it, or a file. No link is followed, and a file that has
// another name too (which may be one of the server's, elsewhere), or that is
// no regular file, is left as it is. What cannot be changed is left as well:
// the tool then says in its own words what it cannot use.
void hand_over(int fd, const AgentUser& user);

}  // namespace halvora
