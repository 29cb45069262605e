/*
 * Picks the unprivileged user that a root server's turns run as, and gives that user the files it
 * needs. `choose_agent_user` looks at the state directory's owner first and at the setting second,
 * and resolves either through the host's user database to ids and groups. `hand_over` then changes
 * the ownership of an open file or of a whole tree. The walk works on descriptors relative to open
 * directories, not on paths, so a name swapped midway cannot redirect a change.
 */
#include "halvora-tessary/agent_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "codec/utf8.h"

namespace halvora {
namespace {

constexpr std::string_view kSetting = "supervisor.agent_user";
constexpr std::string_view kUnprivileged = "an unprivileged user of this host";
constexpr std::string_view kSee = "; see README, \"The service user\"";

// The host's entry of a user, by its name or its id; none when it has none.
struct Entry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The found entry points into the caller's buffer, so the name is copied into a string before that
// buffer goes away.
std::optional<Entry> entry_of(const passwd* found) {
  if (found == nullptr) return std::nullopt;
  return Entry{found->pw_name, found->pw_uid, found->pw_gid};
}

std::optional<Entry> user_by_id(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user that does not exist is no error to this call: it returns 0 and leaves `found` null. A
  // failed lookup and a missing user both end as none.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return entry_of(found);
}

std::optional<Entry> user_by_name(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) {
    return std::nullopt;
  }
  return entry_of(found);
}

// The groups the user is a member of, its own among them, as a login gives them.
std::vector<gid_t> groups_of(const Entry& user) {
  int count = 16;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the list is too short the call fails and sets `count` to the number needed. For 20 groups
  // the first try fails, the list grows from 16 to 20 and the second fills it; the resize after
  // the loop cuts a longer list down to what was filled.
  while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

AgentUser agent_of(const Entry& user) {
  return AgentUser{.as = {.uid = user.uid, .gid = user.gid, .groups = groups_of(user)},
                   .name = user.name};
}

// The whole text must be a number that fits: `1234` is an id, while `1234x`, `-1`, an empty text
// or an overflowing number gives none and is then looked up as a name.
std::optional<uid_t> numeric_id(std::string_view text) {
  uid_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

std::string refused_root(std::string_view written) {
  return fmt::format("`{}` names {}, which is root, and a turn's agent never runs as root: name {} "
                     "instead{}",
                     kSetting, codec::quote_literal(written), kUnprivileged, kSee);
}

}  // namespace

std::expected<std::optional<AgentUser>, std::string> choose_agent_user(
    uid_t server_uid, const std::filesystem::path& state_dir,
    const std::optional<std::string>& setting) {
  if (server_uid != 0) return std::nullopt;
  struct stat info {};
  // An owner other than root settles the choice, and the setting is not even read. A directory
  // that cannot be examined falls through to the setting, as one owned by root does.
  if (::stat(state_dir.c_str(), &info) == 0 && info.st_uid != 0) {
    if (auto owner = user_by_id(info.st_uid)) return agent_of(*owner);
    // An owner the host has no name for runs with the directory's group alone.
    return AgentUser{.as = {.uid = info.st_uid, .gid = info.st_gid, .groups = {info.st_gid}},
                     .name = fmt::format("uid {}", info.st_uid)};
  }
  if (!setting) {
    return std::unexpected(fmt::format(
        "this server runs as root and its state directory {} is root's, and a turn's agent never "
        "runs as root: set `{}`{}",
        state_dir.string(), kSetting, kSee));
  }
  const std::string_view written = codec::trim_unicode_space(*setting);
  const std::optional<uid_t> id = numeric_id(written);
  // Refuses a written 0 before any lookup. The later check on the entry's uid is needed as well,
  // for names that resolve to root.
  if (id == 0u) return std::unexpected(refused_root(written));
  // A number is looked up only as an id, so a user whose name is all digits cannot be chosen by
  // that name.
  std::optional<Entry> user = id ? user_by_id(*id) : user_by_name(std::string(written));
  if (!user) {
    return std::unexpected(fmt::format("`{}` names {}, which is no user of this host: name {} instead{}",
                                       kSetting, codec::quote_literal(written),
                                       kUnprivileged, kSee));
  }
  if (user->uid == 0) return std::unexpected(refused_root(written));
  return agent_of(*user);
}

}  // namespace halvora

namespace halvora {
namespace {

// Deeper than any tool keeps its files; a tree past it is not walked further.
constexpr int kDeepest = 32;

bool owned_by(const struct stat& info, const AgentUser& user) {
  return info.st_uid == user.as.uid && info.st_gid == user.as.gid;
}

// Through the descriptor, an `O_PATH` one too: what was checked is what changes.
void give(int fd, const AgentUser& user) {
  // What cannot be given stays the server's, which the agent may not change.
  if (::fchownat(fd, "", user.as.uid, user.as.gid, AT_EMPTY_PATH) != 0) return;
}

// Walks one directory and calls itself for each one inside. An entry that cannot be opened or
// examined is skipped, and the walk goes on with the next.
void hand_over_below(int dir, const AgentUser& user, int depth) {
  // A second descriptor on the same directory, because `fdopendir` takes over the one it is given
  // and `closedir` closes it; the caller's `dir` stays open for the lookups below.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // `O_PATH` takes hold of the entry without opening its contents, so a pipe or device is not
    // disturbed. With `O_NOFOLLOW` a symbolic link yields the link itself, which matches neither
    // branch below and is left alone.
    const int opened = ::openat(dir, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) continue;
    tessary::UniqueFd held(opened);
    struct stat info {};
    if (::fstat(held.get(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // The walk starts at depth 0, so a directory met at depth 32 is neither given nor entered,
      // while files beside it still are.
      if (depth >= kDeepest) continue;
      // An `O_PATH` descriptor cannot be listed. Opening `.` through it gives a readable one on
      // the very directory just examined.
      const int inner = ::openat(held.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (inner < 0) continue;
      tessary::UniqueFd below(inner);
      if (!owned_by(info, user)) give(below.get(), user);
      hand_over_below(below.get(), user, depth + 1);
    } else if (S_ISREG(info.st_mode) && info.st_nlink == 1 && !owned_by(info, user)) {
      give(held.get(), user);
    }
  }
  ::closedir(stream);
}

}  // namespace

std::expected<tessary::UniqueFd, std::error_code> open_handed_directory(int dir,
                                                                        const std::string& name) {
  // `O_NOFOLLOW` makes a link under this name fail instead of leading elsewhere.
  const int opened = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return std::unexpected(tessary::last_error());
  tessary::UniqueFd fd(opened);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(tessary::last_error());
  // Tests the open directory itself, not its name: mode 0755 passes, 0775 is refused for its group
  // write bit.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(tessary::FileFault::kOpenToOthers);
  }
  return fd;
}

void hand_over(int fd, const AgentUser& user) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    if (!owned_by(info, user)) give(fd, user);
    hand_over_below(fd, user, 0);
    return;
  }
  // A link count above 1 means the file has another name somewhere, and a change of owner would
  // reach it there too.
  if (S_ISREG(info.st_mode) && info.st_nlink == 1 && !owned_by(info, user)) {
    give(fd, user);
  }
}

}  // namespace halvora
