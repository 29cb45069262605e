#include "halvora-tessary/turn_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <sqlite3.h>

#include "codec/json.h"
#include "codec/source.h"
#include "tessary-core/io/atomic.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTurnHomes = "turn-homes";
// Each print's conversations, one directory a print.
constexpr std::string_view kConversations = "turn-conversations";
// In a print's directory: when the print ended.
constexpr std::string_view kEnded = ".ended";
// What a copy is written as before it takes its name: a leading dot, which
// no kept pattern's `*` matches.
constexpr std::string_view kStaging = ".halvora-new-";

// The account claude-code keeps beside its settings in `.claude.json`; its
// projects' tools, MCP servers and trust there are settings. None of it is
// refreshed: it goes into each turn as the sign-in left it.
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

// What each provider refreshes: the tokens and when they expire. The
// rest of a sign-in (a key, the host the tokens go to, which account,
// scopes) is as the operator's sign-in wrote it.
constexpr std::string_view kClaudeTokens[] = {
    "claudeAiOauth.accessToken", "claudeAiOauth.refreshToken", "claudeAiOauth.expiresAt"};
constexpr std::string_view kCodexTokens[] = {"tokens.id_token", "tokens.access_token",
                                             "tokens.refresh_token", "last_refresh"};
// An `oauth` entry's; `api` and `wellknown` entries have none of these.
constexpr std::string_view kOpencodeTokens[] = {"*.access", "*.refresh", "*.expires"};
constexpr std::string_view kQwenTokens[] = {"access_token", "refresh_token", "expiry_date"};
constexpr std::string_view kCrushTokens[] = {"providers.*.oauth.access_token",
                                             "providers.*.oauth.refresh_token",
                                             "providers.*.oauth.expires_in",
                                             "providers.*.oauth.expires_at"};
constexpr std::string_view kCursorTokens[] = {"accessToken", "refreshToken"};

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

// Copies the open file `fd` into a turn, to `relative` below the directory
// `to`, in place of what held the name; of a JSON file, its named members
// alone.
void copy_one(int fd, int to, const fs::path& relative, const KeptFile& file, const fs::path& shown,
              std::vector<std::string>& warnings) {
  const std::uint64_t limit = file.members.empty() ? kKeptFileBytes : kKeptJsonBytes;
  std::expected<void, std::string> placed;
  if (file.members.empty()) {
    placed = place_file(to, relative, [&](int out) { return copy_bytes(fd, out, limit); });
  } else {
    auto text = read_all(fd, limit);
    std::optional<codec::Value> chosen = text ? members_of(*text, file.members) : std::nullopt;
    if (!chosen) {
      warnings.push_back(fmt::format(
          "the agent tool's {} was not given to the turn: it is no JSON object of at most {} "
          "bytes; see README, \"What a turn keeps\"",
          shown.string(), limit));
      return;
    }
    placed = place_text(to, relative, codec::compact(*chosen), false);
  }
  if (!placed) {
    warnings.push_back(fmt::format(
        "the agent tool's {} could not be given to the turn ({}); see README, \"What a turn keeps\"",
        shown.string(), placed.error()));
  }
}

// The JSON object in the file `relative` below `dir`, if it is one.
std::optional<codec::Value> json_object_at(int dir, const fs::path& relative) {
  const int fd = ::openat(dir, relative.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  tessary::UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !plain(st, kKeptJsonBytes)) return std::nullopt;
  auto text = read_all(fd, kKeptJsonBytes);
  if (!text) return std::nullopt;
  auto parsed = codec::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Sets each member of `to` that the path names, where `to` has it as a
// string or a number, to what `from` has there of the same kind; true
// where any changed.
bool refresh_at(codec::Value& to, const codec::Value& from, std::span<const std::string_view> path) {
  if (path.empty() || !to.is_object() || !from.is_object()) return false;
  bool changed = false;
  for (codec::Member& member : to.as_object()) {
    if (path.front() != "*" && member.name() != path.front()) continue;
    const codec::Value* there = from.find(member.name());
    if (there == nullptr) continue;
    codec::Value& here = member.value();
    if (path.size() > 1) {
      changed = refresh_at(here, *there, path.subspan(1)) || changed;
      continue;
    }
    const bool same_kind =
        (here.is_string() && there->is_string()) || (here.is_number() && there->is_number());
    if (same_kind && !(here == *there)) {
      here = *there;
      changed = true;
    }
  }
  return changed;
}

// Puts into the sign-in file `relative` below `to` the tokens the turn's
// copy `fd` holds refreshed; nothing else of the copy, and no file the
// sign-in does not have.
void refresh_one(int fd, int to, const fs::path& relative, const KeptFile& file,
                 const fs::path& shown, std::vector<std::string>& warnings) {
  if (file.refreshed.empty()) return;
  std::optional<codec::Value> signed_in = json_object_at(to, relative);
  if (!signed_in) return;
  auto text = read_all(fd, kKeptJsonBytes);
  if (!text) return;
  auto turn = codec::parse(*text);
  if (!turn || !turn->is_object()) return;
  bool changed = false;
  for (std::string_view path : file.refreshed) {
    changed = refresh_at(*signed_in, *turn, member_path(path)) || changed;
  }
  if (!changed) return;
  if (auto placed = place_text(to, relative, codec::compact(*signed_in), true); !placed) {
    warnings.push_back(fmt::format(
        "the agent tool's {} could not be kept for later turns ({}): the next turn starts "
        "without the tokens this one refreshed; see README, \"What a turn keeps\"",
        shown.string(), placed.error()));
  }
}

Stamp stamp_of(const struct stat& st) {
  return {st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// What of a print's bound is left, and what was over it.
struct Budget {
  std::uint64_t bytes = kPrintKeepsBytes;
  std::size_t files = kPrintKeepsFiles;
  std::size_t refused = 0;

  bool take(std::uint64_t size) {
    if (files == 0 || size > bytes) {
      ++refused;
      return false;
    }
    bytes -= size;
    --files;
    return true;
  }
};

std::string beside(const fs::path& relative, std::string_view suffix) {
  return relative.native() + std::string(suffix);
}

// The size of a database's log beside it, none where there is none; a
// log that is no regular file of one name is refused with its database.
std::expected<std::optional<std::uint64_t>, std::monostate> log_beside(int dir, const fs::path& relative) {
  struct stat st {};
  if (::fstatat(dir, beside(relative, "-wal").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (!plain(st, kPrintKeepsBytes)) return std::unexpected(std::monostate());
  return static_cast<std::uint64_t>(st.st_size);
}

// Copies a conversation database and its log from a turn's copy into the
// print's store, where `file.clean` clears it before it takes its name.
std::expected<void, std::string> keep_database(int fd, int from, int to, const fs::path& relative,
                                               const KeptFile& file) {
  auto dir = directory_below(to, relative.parent_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string staging = std::string(kStaging) + relative.filename().string();
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)::unlinkat(dir->get(), (staging + std::string(suffix)).c_str(), 0);
  }
  const auto copy = [&](int in, const std::string& name) -> std::expected<void, std::string> {
    const int out = ::openat(dir->get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return std::unexpected(tessary::last_error().message());
    tessary::UniqueFd held(out);
    return copy_bytes(in, out, kPrintKeepsBytes);
  };
  auto done = copy(fd, staging);
  const int log = ::openat(from, beside(relative, "-wal").c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (done && log >= 0) {
    tessary::UniqueFd held(log);
    done = copy(log, staging + "-wal");
  }
  if (done) {
    // By its own name: SQLite follows no link to it, /proc's included. The
    // store is the server's alone.
    std::error_code error;
    const fs::path at = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir->get()), error);
    done = error ? std::unexpected(error.message()) : file.clean(at / staging);
  }
  if (done && ::renameat(dir->get(), staging.c_str(), dir->get(), relative.filename().c_str()) != 0) {
    done = std::unexpected(tessary::last_error().message());
  }
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    (void)::unlinkat(dir->get(), (staging + std::string(suffix)).c_str(), 0);
    if (done && !suffix.empty()) (void)::unlinkat(dir->get(), beside(relative, suffix).c_str(), 0);
  }
  return done;
}

// The conversations `kept` names, from the directory `from` to `to`, as
// long as `budget` lasts. Into a turn's copy (`back` false) each file's
// stamp as copied is noted in `stamps`; back from it, a file whose stamp is
// unchanged is in the store already. The paths kept are added to `chosen`.
void copy_conversations(int from, int to, const Kept& kept, bool back, const fs::path& shown,
                        Stamps& stamps, Budget& budget, std::vector<std::string>& chosen,
                        std::vector<std::string>& warnings) {
  for (const KeptFile& file : kept) {
    if (!file.conversation) continue;
    each_match(from, components(file.pattern), fs::path(), std::numeric_limits<std::uint64_t>::max(),
               [&](const fs::path& relative, int fd, const struct stat& st) {
                 std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
                 const auto log = file.clean ? log_beside(from, relative) : std::optional<std::uint64_t>();
                 if (log && *log) size += **log;
                 if (!log || !budget.take(size)) return;
                 const auto noted = stamps.find(relative.native());
                 const bool same = noted != stamps.end() && noted->second == stamp_of(st);
                 std::expected<void, std::string> done;
                 if (back && file.clean) {
                   if (same && !*log) {
                     chosen.push_back(relative.native());
                     return;
                   }
                   done = keep_database(fd, from, to, relative, file);
                 } else if (back && same) {
                   chosen.push_back(relative.native());
                   return;
                 } else {
                   done = place_file(to, relative, [&](int out) { return copy_bytes(fd, out, kPrintKeepsBytes); });
                 }
                 if (!done) {
                   warnings.push_back(fmt::format(
                       "the agent tool's {} could not be {} ({}); see README, \"What a turn keeps\"",
                       (shown / relative).string(),
                       back ? "kept for the print's later turns" : "given to the turn", done.error()));
                   return;
                 }
                 chosen.push_back(relative.native());
                 struct stat copied {};
                 if (!back && ::fstatat(to, relative.c_str(), &copied, AT_SYMLINK_NOFOLLOW) == 0) {
                   stamps[relative.native()] = stamp_of(copied);
                 }
               });
  }
}

// Removes from the print's store each conversation the turn did not leave
// within the bound.
void drop_unchosen(int store, const Kept& kept, const std::vector<std::string>& chosen) {
  for (const KeptFile& file : kept) {
    if (!file.conversation) continue;
    std::vector<fs::path> gone;
    each_match(store, components(file.pattern), fs::path(), std::numeric_limits<std::uint64_t>::max(),
               [&](const fs::path& relative, int, const struct stat&) {
                 if (std::ranges::find(chosen, relative.native()) == chosen.end()) gone.push_back(relative);
               });
    for (const fs::path& relative : gone) {
      (void)::unlinkat(store, relative.c_str(), 0);
      for (std::string_view suffix : {"-wal", "-shm"}) {
        if (file.clean) (void)::unlinkat(store, beside(relative, suffix).c_str(), 0);
      }
    }
  }
}

// Copies the sign-in files `kept` names from the real entry `from` into a
// turn's copy `to`, noting each one's stamp as copied.
void copy_sign_in(int from, int to, const Kept& kept, const fs::path& shown, Stamps& stamps,
                  std::vector<std::string>& warnings) {
  for (const KeptFile& file : kept) {
    if (file.conversation) continue;
    const std::uint64_t limit = file.members.empty() ? kKeptFileBytes : kKeptJsonBytes;
    each_match(from, components(file.pattern), fs::path(), limit,
               [&](const fs::path& relative, int fd, const struct stat&) {
                 copy_one(fd, to, relative, file, shown / relative, warnings);
                 struct stat copied {};
                 if (::fstatat(to, relative.c_str(), &copied, AT_SYMLINK_NOFOLLOW) == 0) {
                   stamps[relative.native()] = stamp_of(copied);
                 }
               });
  }
}

// Takes back from a turn's copy `from` the tokens it refreshed in the
// sign-in files, into the real entry `to`. A file the turn left as it was
// given is passed over, so that a turn that changed nothing never puts
// back what another turn refreshed meanwhile.
void refresh_sign_in(int from, int to, const Kept& kept, const fs::path& shown, const Stamps& stamps,
                     std::vector<std::string>& warnings) {
  for (const KeptFile& file : kept) {
    if (file.conversation || file.refreshed.empty()) continue;
    each_match(from, components(file.pattern), fs::path(), kKeptJsonBytes,
               [&](const fs::path& relative, int fd, const struct stat& st) {
                 const auto noted = stamps.find(relative.native());
                 if (noted != stamps.end() && noted->second == stamp_of(st)) return;
                 refresh_one(fd, to, relative, file, shown / relative, warnings);
               });
  }
}

bool has_conversations(const Kept& kept) {
  return std::ranges::any_of(kept, &KeptFile::conversation);
}

// A print's name as a directory's: the server's own identifiers, never a
// path of their own.
bool usable_print(std::string_view print) {
  return !print.empty() && !print.starts_with('.') && print.find('/') == std::string_view::npos;
}

// Runs `sql` with no rows wanted.
std::expected<void, std::string> run_sql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (::sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return {};
  std::string message = error != nullptr ? error : ::sqlite3_errmsg(db);
  ::sqlite3_free(error);
  return std::unexpected(fmt::format("{}: {}", sql, message));
}

// The text column of each row `sql` gives.
std::vector<std::string> sql_words(sqlite3* db, const std::string& sql) {
  std::vector<std::string> words;
  sqlite3_stmt* statement = nullptr;
  if (::sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return words;
  while (::sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = ::sqlite3_column_text(statement, 0);
    if (text != nullptr) words.emplace_back(reinterpret_cast<const char*>(text));
  }
  ::sqlite3_finalize(statement);
  return words;
}

std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::expected<void, std::string> forget_opencode_grants(const fs::path& path) {
  sqlite3* opened = nullptr;
  const int status = ::sqlite3_open_v2(path.c_str(), &opened,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, &::sqlite3_close);
  if (status != SQLITE_OK) {
    return std::unexpected(opened != nullptr ? ::sqlite3_errmsg(opened) : ::sqlite3_errstr(status));
  }
  // Nothing the file's own schema holds runs here.
  ::sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  ::sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  ::sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  if (auto began = run_sql(db.get(), "BEGIN IMMEDIATE"); !began) return began;
  std::vector<std::string> statements;
  // opencode makes no trigger; one a turn made would act in the next.
  for (const std::string& trigger :
       sql_words(db.get(), "SELECT name FROM sqlite_schema WHERE type = 'trigger'")) {
    statements.push_back("DROP TRIGGER " + quoted_name(trigger));
  }
  const std::vector<std::string> tables =
      sql_words(db.get(), "SELECT name FROM sqlite_schema WHERE type = 'table'");
  const auto has = [&](std::string_view table) { return std::ranges::find(tables, table) != tables.end(); };
  // Saved approvals, a sign-in of opencode's own, and where a session is shared.
  for (std::string_view table : {"permission", "account_state", "account", "control_account",
                                 "credential", "session_share", "workspace"}) {
    if (has(table)) statements.push_back("DELETE FROM " + quoted_name(table));
  }
  // A session's own rules, the workspace it runs in, a project's commands.
  const std::pair<std::string_view, std::string_view> columns[] = {
      {"session", "permission"}, {"session", "workspace_id"}, {"project", "commands"}};
  for (const auto& [table, column] : columns) {
    if (!has(table)) continue;
    const auto names =
        sql_words(db.get(), fmt::format("SELECT name FROM pragma_table_info('{}')", table));
    if (std::ranges::find(names, column) == names.end()) continue;
    statements.push_back(fmt::format("UPDATE {} SET {} = NULL", quoted_name(table), quoted_name(column)));
  }
  // opencode also logs each change to a session as an event, the session's
  // rules and workspace in it, that a workspace's sync would apply again;
  // today nothing replays the local log, but a later version may.
  if (has("event")) {
    statements.push_back(
        "UPDATE event SET data = json_remove(data, '$.info.permission', '$.info.workspaceID') "
        "WHERE type IN ('session.created', 'session.updated') AND json_valid(data)");
  }
  for (const std::string& sql : statements) {
    if (auto done = run_sql(db.get(), sql); !done) {
      (void)run_sql(db.get(), "ROLLBACK");
      return done;
    }
  }
  if (auto committed = run_sql(db.get(), "COMMIT"); !committed) return committed;
  // The log folded into the file, which is kept alone.
  return run_sql(db.get(), "PRAGMA journal_mode = DELETE");
}

std::vector<KeptFile> kept_files(std::string_view tool, std::string_view entry, bool sign_in) {
  // claude-code's sign-in directory is its `~/.claude` with `.claude.json` inside.
  if (tool == "claude-code" && (entry == ".claude" || sign_in)) {
    Kept kept = {{.pattern = ".credentials.json", .refreshed = kClaudeTokens},
                 {.pattern = "projects/*/*.jsonl", .conversation = true}};
    if (sign_in) kept.push_back({.pattern = ".claude.json", .members = kClaudeAccount});
    return kept;
  }
  if (tool == "codex" && (entry == ".codex" || sign_in)) {
    return {{.pattern = "auth.json", .refreshed = kCodexTokens},
            {.pattern = "sessions/*/*/*/rollout-*.jsonl", .conversation = true}};
  }
  if (sign_in) return {};
  static const std::map<std::pair<std::string_view, std::string_view>, Kept> kKept = {
      {{"claude-code", ".claude.json"}, {{.pattern = "", .members = kClaudeAccount}}},
      // opencode keeps its conversations in its database; its older JSON
      // storage, which it would read into a new database, is not kept.
      {{"opencode", ".local/share/opencode"},
       {{.pattern = "auth.json", .refreshed = kOpencodeTokens},
        {.pattern = "opencode.db", .conversation = true, .clean = &forget_opencode_grants}}},
      {{"qwen", ".qwen"},
       {{.pattern = "oauth_creds.json", .refreshed = kQwenTokens},
        {.pattern = "settings.json", .members = kQwenAuth},
        {.pattern = "projects/*/chats/*.jsonl", .conversation = true},
        {.pattern = "tmp/*/chats/*.jsonl", .conversation = true}}},
      {{"goose", ".config/goose"}, {{.pattern = "secrets.yaml"}}},
      {{"goose", ".local/share/goose"},
       {{.pattern = "sessions/*.jsonl", .conversation = true},
        {.pattern = "sessions/sessions.db*", .conversation = true}}},
      {{"crush", ".local/share/crush"},
       {{.pattern = "crush.json", .members = kCrushKeys, .refreshed = kCrushTokens}}},
      {{"copilot", ".copilot"},
       {{.pattern = "config.json", .members = kCopilotAccount},
        {.pattern = "session-state/*.jsonl", .conversation = true},
        {.pattern = "session-state/*/events.jsonl", .conversation = true}}},
      {{"cursor", ".config/cursor"}, {{.pattern = "auth.json", .refreshed = kCursorTokens}}},
      {{"cursor", ".cursor"},
       {{.pattern = "cli-config.json", .members = kCursorAccount},
        {.pattern = "chats/*/*/store.db*", .conversation = true}}},
  };
  const auto found = kKept.find({tool, entry});
  return found == kKept.end() ? Kept{} : found->second;
}

std::expected<TurnHome, std::string> TurnHome::make(const fs::path& state_dir, std::string_view print,
                                                    std::string_view tool, const fs::path& home,
                                                    const std::optional<fs::path>& sign_in_dir,
                                                    const std::optional<AgentUser>& agent,
                                                    HeldEntries& entries) {
  if (!usable_print(print)) return std::unexpected(fmt::format("`{}` names no print", print));
  const fs::path parent = state_dir / kTurnHomes;
  auto mended = tessary::open_directory_below(state_dir, kTurnHomes, true);
  std::string pattern = (parent / "home-XXXXXX").string();
  if (!mended || ::mkdtemp(pattern.data()) == nullptr) {
    const std::error_code error = mended ? tessary::last_error() : mended.error();
    return std::unexpected(fmt::format("{} could not be made: {}", parent.string(), error.message()));
  }
  const fs::path dir = pattern;
  std::vector<Entry> kept;
  TurnHome made(dir, std::string(print), {});
  auto top = tessary::UniqueFd::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!top) return std::unexpected(fmt::format("{} could not be opened: {}", dir.string(), top.error().message()));
  const fs::path print_dir = fs::path(kConversations) / print;
  auto state = tessary::UniqueFd::open(state_dir, O_RDONLY | O_DIRECTORY);
  if (!state) return std::unexpected(fmt::format("{} could not be opened: {}", state_dir.string(), state.error().message()));
  std::vector<std::string> warnings;
  Budget budget;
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
      copy_sign_in(entry.real.get(), copy->get(), entry.kept, entry.at, entry.stamps, warnings);
      if (has_conversations(entry.kept)) {
        const fs::path below = print_dir / (sign_in ? fs::path("sign-in") : "home" / relative);
        auto store = directory_below(state->get(), below);
        if (!store) return std::unexpected(fmt::format("{} could not be made: {}", (state_dir / below).string(), store.error()));
        std::vector<std::string> chosen;
        copy_conversations(store->get(), copy->get(), entry.kept, false, entry.at, entry.stamps, budget,
                           chosen, warnings);
        entry.kept_for_print = std::move(*store);
      }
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
    : dir_(std::exchange(other.dir_, {})),
      print_(std::move(other.print_)),
      entries_(std::move(other.entries_)) {}

TurnHome::~TurnHome() {
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::vector<std::string> TurnHome::keep() const {
  std::vector<std::string> warnings;
  Budget budget;
  for (const Entry& entry : entries_) {
    // A file entry (claude-code's `.claude.json`) holds no token a provider
    // refreshes: nothing of it comes back.
    if (entry.kept.empty() || entry.file) continue;
    refresh_sign_in(entry.copy.get(), entry.real.get(), entry.kept, entry.at, entry.stamps, warnings);
    if (entry.kept_for_print.get() < 0) continue;
    Stamps stamps = entry.stamps;
    std::vector<std::string> chosen;
    copy_conversations(entry.copy.get(), entry.kept_for_print.get(), entry.kept, true, entry.at, stamps,
                       budget, chosen, warnings);
    drop_unchosen(entry.kept_for_print.get(), entry.kept, chosen);
  }
  if (budget.refused > 0) {
    warnings.push_back(fmt::format(
        "print {} keeps at most {} MiB and {} files of conversations: {} files of its turn "
        "were not kept; see README, \"What a turn keeps\"",
        print_, kPrintKeepsBytes >> 20, kPrintKeepsFiles, budget.refused));
  }
  return warnings;
}

void TurnHome::clear(const fs::path& state_dir) {
  std::error_code ignored;
  fs::remove_all(state_dir / kTurnHomes, ignored);
}

void TurnHome::print_ended(const fs::path& state_dir, std::string_view print) {
  if (!usable_print(print)) return;
  auto state = tessary::UniqueFd::open(state_dir, O_RDONLY | O_DIRECTORY);
  if (!state) return;
  // Only a print that kept something is noted.
  const fs::path print_dir = fs::path(kConversations) / print;
  const int dir = ::openat(state->get(), print_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  tessary::UniqueFd held(dir);
  (void)place_text(held.get(), kEnded, "", false);
}

void TurnHome::expire(const fs::path& state_dir, std::chrono::system_clock::time_point now) {
  const fs::path prints = state_dir / kConversations;
  std::error_code error;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(prints, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (::lstat((it->path() / kEnded).c_str(), &st) != 0) continue;
    const auto ended = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec)));
    if (ended + kKeptAfterPrintEnds <= now) gone.push_back(it->path());
  }
  for (const fs::path& print : gone) fs::remove_all(print, error);
}

}  // namespace halvora
