#include "halvora-tessary/turn_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "codec/json.h"
#include "codec/source.h"
#include "tessary-core/io/atomic.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTurnHomes = "turn-homes";
// What a copy is written as before it takes its name: a leading dot, which
// no kept pattern's `*` matches.
constexpr std::string_view kStaging = ".halvora-new-";

// The account claude-code keeps beside its settings in `.claude.json`; its
// projects' tools, MCP servers and trust there are settings.
constexpr std::string_view kClaudeAccount[] = {
    "oauthAccount", "userID", "primaryApiKey", "customApiKeyResponses", "hasCompletedOnboarding",
    "lastOnboardingVersion", "firstStartTime", "installMethod"};
// qwen reads which sign-in to use (and an API key's) from its settings,
// and where it sends its requests: a turn's word there would send the
// key and every later turn to a host of its choosing, so none is taken
// back.
constexpr std::string_view kQwenAuth[] = {"selectedAuthType", "security.auth.selectedType",
                                          "security.auth.apiKey", "security.auth.baseUrl"};
// crush keeps a provider's key or token in its data file, beside settings.
constexpr std::string_view kCrushKeys[] = {"providers.*.api_key", "providers.*.oauth"};
constexpr std::string_view kCopilotAccount[] = {"logged_in_users", "last_logged_in_user"};
constexpr std::string_view kCursorAccount[] = {"authInfo"};

using Kept = std::vector<KeptFile>;
using Stamp = TurnHome::Stamp;
using Stamps = TurnHome::Stamps;

// A file's copy is refused unless it is a regular file of one name alone.
bool plain(const struct stat& st, std::uint64_t limit) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_size) <= limit;
}

std::vector<std::string> components(std::string_view pattern) {
  std::vector<std::string> parts;
  while (!pattern.empty()) {
    const std::size_t slash = pattern.find('/');
    parts.emplace_back(pattern.substr(0, slash));
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return parts;
}

// The names in `dir` that `part` matches; a literal name as it is.
std::vector<std::string> matching(int dir, const std::string& part) {
  if (part.find_first_of("*?[") == std::string::npos) return {part};
  std::vector<std::string> names;
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return names;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name.starts_with(kStaging)) continue;
    if (::fnmatch(part.c_str(), entry->d_name, FNM_PERIOD) == 0) names.emplace_back(name);
  }
  ::closedir(stream);
  std::ranges::sort(names);
  return names;
}

// Each regular file below `dir` that the pattern's parts match, opened
// without following a link anywhere, with its path below `dir`.
using Found = std::function<void(const fs::path& relative, int fd, const struct stat& st)>;
void each_match(int dir, std::span<const std::string> parts, const fs::path& relative,
                std::uint64_t limit, const Found& found) {
  if (parts.empty()) return;
  for (const std::string& name : matching(dir, parts.front())) {
    const bool last = parts.size() == 1;
    const int flags = O_CLOEXEC | O_NOFOLLOW | (last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY);
    const int fd = ::openat(dir, name.c_str(), flags);
    if (fd < 0) continue;
    tessary::UniqueFd held(fd);
    if (!last) {
      each_match(held.get(), parts.subspan(1), relative / name, limit, found);
      continue;
    }
    struct stat st {};
    if (::fstat(held.get(), &st) == 0 && plain(st, limit)) found(relative / name, held.get(), st);
  }
}

std::expected<std::string, std::string> read_all(int fd, std::uint64_t limit) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(tessary::last_error().message());
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::unexpected(fmt::format("it is over {} bytes", limit));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies `from` into `to`, at most `limit` bytes of it.
std::expected<void, std::string> copy_bytes(int from, int to, std::uint64_t limit) {
  char buffer[1 << 16];
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(tessary::last_error().message());
    if (n == 0) return {};
    copied += static_cast<std::uint64_t>(n);
    if (copied > limit) return std::unexpected(fmt::format("it is over {} bytes", limit));
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      return std::unexpected(tessary::last_error().message());
    }
  }
}

// The directory `relative` below `root`, made owner-only where missing;
// nothing on the way is followed where it is a link.
std::expected<tessary::UniqueFd, std::string> directory_below(int root, const fs::path& relative) {
  int at = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return std::unexpected(tessary::last_error().message());
  tessary::UniqueFd dir(at);
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    (void)::mkdirat(dir.get(), name.c_str(), 0700);
    const int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      return std::unexpected(fmt::format("{}: {}", name, tessary::last_error().message()));
    }
    dir = tessary::UniqueFd(next);
  }
  return dir;
}

// Writes a file at `relative` below `root`: first under a staging name, then
// in place of whatever held the name, so that a link there is replaced, not
// followed. `fill` writes its bytes.
std::expected<void, std::string> place_file(int root, const fs::path& relative,
                                            const std::function<std::expected<void, std::string>(int)>& fill,
                                            bool durable = false) {
  auto dir = directory_below(root, relative.parent_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = relative.filename().string();
  const std::string staging = std::string(kStaging) + name;
  (void)::unlinkat(dir->get(), staging.c_str(), 0);
  const int fd = ::openat(dir->get(), staging.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(tessary::last_error().message());
  tessary::UniqueFd out(fd);
  auto filled = fill(out.get());
  if (filled && durable && ::fsync(out.get()) != 0) filled = std::unexpected(tessary::last_error().message());
  if (filled && ::renameat(dir->get(), staging.c_str(), dir->get(), name.c_str()) != 0) {
    filled = std::unexpected(tessary::last_error().message());
  }
  if (!filled) (void)::unlinkat(dir->get(), staging.c_str(), 0);
  return filled;
}

std::expected<void, std::string> place_text(int root, const fs::path& relative, std::string_view bytes,
                                            bool durable) {
  return place_file(
      root, relative,
      [&](int out) -> std::expected<void, std::string> {
        if (!write_all(out, bytes)) return std::unexpected(tessary::last_error().message());
        return {};
      },
      durable);
}

std::vector<std::string_view> member_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = path.find('.');
    parts.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    path.remove_prefix(dot + 1);
  }
}

// What of `from` the member path names, in an object of the same shape;
// none where it names nothing.
std::optional<codec::Value> picked(const codec::Value& from, std::span<const std::string_view> path) {
  if (path.empty()) return from;
  if (!from.is_object()) return std::nullopt;
  codec::Value::Object out;
  for (const codec::Member& member : from.as_object()) {
    if (path.front() != "*" && member.name() != path.front()) continue;
    if (auto inner = picked(member.value(), path.subspan(1))) {
      out.insert_or_assign(member.name(), std::move(*inner));
    }
  }
  if (out.empty()) return std::nullopt;
  return codec::Value(std::move(out));
}

// `to` without what the member path names.
void erase_at(codec::Value& to, std::span<const std::string_view> path) {
  if (path.empty() || !to.is_object()) return;
  codec::Value::Object& object = to.as_object();
  std::vector<std::string> names;
  for (const codec::Member& member : object) {
    if (path.front() == "*" || member.name() == path.front()) names.emplace_back(member.name());
  }
  for (const std::string& name : names) {
    if (path.size() == 1) {
      object.erase(name);
    } else {
      erase_at(object.at(name), path.subspan(1));
    }
  }
}

// `from`'s members put into `to`, objects joined member by member.
void graft(codec::Value& to, const codec::Value& from) {
  if (!to.is_object() || !from.is_object()) {
    to = from;
    return;
  }
  for (const codec::Member& member : from.as_object()) {
    codec::Value& at = to.as_object()[member.name()];
    if (at.is_null()) {
      at = member.value();
    } else {
      graft(at, member.value());
    }
  }
}

// The members of `text` that `members` name, in an object of their own.
std::optional<codec::Value> members_of(std::string_view text, std::span<const std::string_view> members) {
  auto parsed = codec::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  codec::Value out = codec::Value(codec::Value::Object());
  for (std::string_view path : members) {
    if (auto inner = picked(*parsed, member_path(path))) graft(out, *inner);
  }
  return out;
}

// Copies the open file `fd` to `relative` below the directory `to`, in
// place of what held the name; a JSON file's named members alone, and
// `merge` (on the way back) keeps the members it does not name as they were
// in `to`.
void copy_one(int fd, int to, const fs::path& relative, const KeptFile& file, bool merge,
              const fs::path& shown, std::vector<std::string>& warnings) {
  const std::uint64_t limit = file.members.empty() ? kKeptFileBytes : kKeptJsonBytes;
  std::expected<void, std::string> placed;
  if (file.members.empty()) {
    placed = place_file(to, relative, [&](int out) { return copy_bytes(fd, out, limit); }, merge);
  } else {
    auto text = read_all(fd, limit);
    std::optional<codec::Value> chosen = text ? members_of(*text, file.members) : std::nullopt;
    if (!chosen) {
      warnings.push_back(fmt::format(
          "the agent tool's {} was not kept for later turns: it is no JSON object of at most {} "
          "bytes; see README, \"What a turn keeps\"",
          shown.string(), limit));
      return;
    }
    codec::Value whole = std::move(*chosen);
    if (merge) {
      codec::Value before = codec::Value(codec::Value::Object());
      const int old = ::openat(to, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (old >= 0) {
        tessary::UniqueFd held(old);
        struct stat st {};
        auto was = ::fstat(old, &st) == 0 && plain(st, limit)
                       ? read_all(old, limit)
                       : std::expected<std::string, std::string>(std::unexpected(std::string()));
        if (was) {
          if (auto parsed = codec::parse(*was); parsed && parsed->is_object()) before = std::move(*parsed);
        }
      }
      for (std::string_view path : file.members) erase_at(before, member_path(path));
      graft(before, whole);
      whole = std::move(before);
    }
    const std::string bytes = codec::compact(whole);
    placed = place_text(to, relative, bytes, merge);
  }
  if (!placed) {
    warnings.push_back(fmt::format(
        "the agent tool's {} could not be kept for later turns ({}): the next turn starts "
        "without what this one changed in it; see README, \"What a turn keeps\"",
        shown.string(), placed.error()));
  }
}

Stamp stamp_of(const struct stat& st) {
  return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Copies what `kept` names from the directory `from` to the directory `to`.
// Into a turn's copy (`merge` false), each file's stamp as copied is noted
// in `stamps`; back from it, a file whose stamp is unchanged is left, so
// that a turn that changed nothing never puts back what another turn
// refreshed meanwhile.
void copy_kept(int from, int to, const Kept& kept, bool merge, const fs::path& shown,
               Stamps& stamps, std::vector<std::string>& warnings) {
  for (const KeptFile& file : kept) {
    if (merge && !file.back) continue;
    const std::uint64_t limit = file.members.empty() ? kKeptFileBytes : kKeptJsonBytes;
    each_match(from, components(file.pattern), fs::path(), limit,
               [&](const fs::path& relative, int fd, const struct stat& st) {
                 if (merge) {
                   const auto noted = stamps.find(relative.native());
                   if (noted != stamps.end() && noted->second == stamp_of(st)) return;
                 }
                 copy_one(fd, to, relative, file, merge, shown / relative, warnings);
                 struct stat copied {};
                 if (!merge && ::fstatat(to, relative.c_str(), &copied, AT_SYMLINK_NOFOLLOW) == 0) {
                   stamps[relative.native()] = stamp_of(copied);
                 }
               });
  }
}

}  // namespace

std::vector<KeptFile> kept_files(std::string_view tool, std::string_view entry, bool sign_in) {
  // claude-code's sign-in directory is its `~/.claude` with `.claude.json` inside.
  if (tool == "claude-code" && (entry == ".claude" || sign_in)) {
    Kept kept = {{".credentials.json"}, {"projects/*/*.jsonl"}};
    if (sign_in) kept.push_back({".claude.json", kClaudeAccount});
    return kept;
  }
  if (tool == "codex" && (entry == ".codex" || sign_in)) {
    return {{"auth.json"}, {"sessions/*/*/*/rollout-*.jsonl"}};
  }
  if (sign_in) return {};
  static const std::map<std::pair<std::string_view, std::string_view>, Kept> kKept = {
      {{"claude-code", ".claude.json"}, {{"", kClaudeAccount}}},
      {{"opencode", ".local/share/opencode"},
       {{"auth.json"}, {"storage/*/*.json"}, {"storage/*/*/*.json"}, {"opencode.db*"}}},
      {{"qwen", ".qwen"},
       {{"oauth_creds.json"}, {"settings.json", kQwenAuth, false}, {"projects/*/chats/*.jsonl"},
        {"tmp/*/chats/*.jsonl"}}},
      {{"goose", ".config/goose"}, {{"secrets.yaml"}}},
      {{"goose", ".local/share/goose"}, {{"sessions/*.jsonl"}, {"sessions/sessions.db*"}}},
      {{"crush", ".local/share/crush"}, {{"crush.json", kCrushKeys}}},
      {{"copilot", ".copilot"},
       {{"config.json", kCopilotAccount}, {"session-state/*.jsonl"},
        {"session-state/*/events.jsonl"}}},
      {{"cursor", ".config/cursor"}, {{"auth.json"}}},
      {{"cursor", ".cursor"}, {{"cli-config.json", kCursorAccount}, {"chats/*/*/store.db*"}}},
  };
  const auto found = kKept.find({tool, entry});
  return found == kKept.end() ? Kept{} : found->second;
}

std::expected<TurnHome, std::string> TurnHome::make(const fs::path& state_dir, std::string_view tool,
                                                    const fs::path& home,
                                                    const std::optional<fs::path>& sign_in_dir,
                                                    const std::optional<AgentUser>& agent,
                                                    HeldEntries& entries) {
  const fs::path parent = state_dir / kTurnHomes;
  auto mended = tessary::open_directory_below(state_dir, kTurnHomes, true);
  std::string pattern = (parent / "home-XXXXXX").string();
  if (!mended || ::mkdtemp(pattern.data()) == nullptr) {
    const std::error_code error = mended ? tessary::last_error() : mended.error();
    return std::unexpected(fmt::format("{} could not be made: {}", parent.string(), error.message()));
  }
  const fs::path dir = pattern;
  std::vector<Entry> kept;
  TurnHome made(dir, {});
  auto top = tessary::UniqueFd::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!top) return std::unexpected(fmt::format("{} could not be opened: {}", dir.string(), top.error().message()));
  std::vector<std::string> warnings;
  const std::vector<std::string_view> tool_entries = tool_home_entries(tool);
  for (std::size_t at = 0; at < entries.at.size(); ++at) {
    const bool sign_in = sign_in_dir && entries.at[at] == sign_in_dir->lexically_normal();
    const fs::path relative = entries.at[at].lexically_relative(home.lexically_normal());
    // Only the tool's own entries are copied; another writable place a
    // layout names (a test's) is shown as it is.
    if (!sign_in && std::ranges::find(tool_entries, relative.native()) == tool_entries.end()) continue;
    Entry entry;
    entry.at = entries.at[at];
    entry.real = std::move(entries.fds[at]);
    entry.kept = kept_files(tool, sign_in ? std::string_view() : std::string_view(relative.native()), sign_in);
    struct stat st {};
    entry.file = ::fstat(entry.real.get(), &st) == 0 && !S_ISDIR(st.st_mode);
    const std::string name = std::to_string(at);
    if (entry.file) {
      // A file entry is one JSON file whose members go across, or nothing.
      const std::span<const std::string_view> members =
          entry.kept.empty() ? std::span<const std::string_view>() : entry.kept.front().members;
      std::string bytes = "{}";
      const int fd = ::open(fmt::format("/proc/self/fd/{}", entry.real.get()).c_str(),
                            O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        tessary::UniqueFd real(fd);
        auto text = plain(st, kKeptJsonBytes) ? read_all(fd, kKeptJsonBytes) : std::unexpected(std::string());
        if (text) {
          if (auto chosen = members_of(*text, members)) bytes = codec::compact(*chosen);
        }
      }
      auto placed = place_text(top->get(), name, bytes, false);
      if (!placed) return std::unexpected(fmt::format("{} could not be written: {}", (dir / name).string(), placed.error()));
      auto copy = tessary::UniqueFd::open(dir / name, O_PATH | O_NOFOLLOW);
      if (!copy) return std::unexpected(fmt::format("{} could not be opened: {}", (dir / name).string(), copy.error().message()));
      struct stat copied {};
      if (::fstat(copy->get(), &copied) == 0) entry.stamps[""] = stamp_of(copied);
      entry.copy = std::move(*copy);
    } else {
      auto copy = directory_below(top->get(), name);
      if (!copy) return std::unexpected(fmt::format("{} could not be made: {}", (dir / name).string(), copy.error()));
      copy_kept(entry.real.get(), copy->get(), entry.kept, false, entry.at, entry.stamps, warnings);
      entry.copy = std::move(*copy);
    }
    if (agent) hand_over(entry.copy.get(), *agent);
    entries.fds[at] = tessary::UniqueFd(::fcntl(entry.copy.get(), F_DUPFD_CLOEXEC, 0));
    kept.push_back(std::move(entry));
  }
  entries.warnings.insert(entries.warnings.end(), warnings.begin(), warnings.end());
  made.entries_ = std::move(kept);
  return made;
}

TurnHome::TurnHome(TurnHome&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), entries_(std::move(other.entries_)) {}

TurnHome::~TurnHome() {
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::vector<std::string> TurnHome::keep() const {
  std::vector<std::string> warnings;
  for (const Entry& entry : entries_) {
    if (entry.kept.empty()) continue;
    if (!entry.file) {
      Stamps stamps = entry.stamps;
      copy_kept(entry.copy.get(), entry.real.get(), entry.kept, true, entry.at, stamps, warnings);
      continue;
    }
    // A file entry is one JSON file: its copy back in place of the real one.
    const int fd = ::open(fmt::format("/proc/self/fd/{}", entry.copy.get()).c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    auto to = tessary::UniqueFd::open(entry.at.parent_path(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || !to) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    tessary::UniqueFd copy(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !plain(st, kKeptJsonBytes)) continue;
    if (const auto noted = entry.stamps.find(""); noted != entry.stamps.end() && noted->second == stamp_of(st)) {
      continue;
    }
    copy_one(fd, to->get(), entry.at.filename(), entry.kept.front(), true, entry.at, warnings);
  }
  return warnings;
}

void TurnHome::clear(const fs::path& state_dir) {
  std::error_code ignored;
  fs::remove_all(state_dir / kTurnHomes, ignored);
}

}  // namespace halvora
