#include "halvora-tessary/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "codec/utf8.h"
#include "halvora-tessary/seccomp.h"
#include "halvora-types/log.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/posix.h"
#include "tessary-core/io/runner.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackage = "Debian's `bubblewrap` package";
constexpr std::string_view kWayOut =
    "or set `supervisor.sandbox = \"none\"` to run the agent unconfined, where it can read this "
    "server's configuration and files and act around its policy";

// One mount of the sandbox. At one depth, what shows goes before what hides.
struct Mount {
  enum class Rank { kBase, kShow, kHide };
  Rank rank;
  fs::path at;
  std::vector<std::string> words;
  // A memory file system, where what is shown inside has its place made.
  bool in_memory = false;
};

// Whether `path` lies strictly below `dir`.
bool below(const fs::path& path, const fs::path& dir) {
  auto at = path.begin();
  for (const fs::path& part : dir) {
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return at != path.end();
}

std::size_t depth(const fs::path& path) {
  std::size_t n = 0;
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty()) ++n;
  }
  return n;
}

// The path with its symbolic links resolved as far as it exists: a mount
// lands where the link leads.
fs::path resolved(const fs::path& path) {
  std::error_code ignored;
  fs::path out = fs::weakly_canonical(path, ignored);
  return out.empty() ? path.lexically_normal() : out;
}

constexpr std::string_view kRun = "/run";

// The tmpfs that hides the state directory holds nothing but the mount
// points of what is shown inside it, and is read-only once they are made.
constexpr std::uint64_t kHidingBytes = std::uint64_t{64} << 10;

// A memory file system of `bytes` at `at`; a size of zero would be none.
std::vector<std::string> tmpfs(std::uint64_t bytes, const fs::path& at) {
  return {"--size", std::to_string(bytes), "--tmpfs", at.string()};
}

// Where the sandbox's first process holds the memory file system of the
// sandbox's `name` (`tmp`, `shm`). Bubblewrap makes the sandbox's /dev
// afresh and takes nothing from the host's /dev/shm, which in the first
// process's own mount namespace only the holder covers.
fs::path held_at(std::string_view name) { return fs::path(kSandboxHolder) / name; }

tessary::ChildNamespaces::Tmpfs bounded_tmpfs(std::string_view name, std::uint64_t bytes) {
  const std::uint64_t files = std::max(kSandboxFewestFiles, bytes / kSandboxBytesPerFile);
  return {held_at(name), fmt::format("size={},nr_inodes={},mode=1777", bytes, files)};
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

Mount bind(std::string_view how, Mount::Rank rank, const fs::path& path) {
  return {rank, path, {std::string(how), path.string(), path.string()}};
}

// The first line bubblewrap wrote, without its "bwrap: " prefix; or why its
// launch failed, without the launcher's words around the cause (its advice
// names a program this package does not ship).
std::string first_line(std::string_view said) {
  said = codec::trim_unicode_space(said);
  said = said.substr(0, said.find('\n'));
  if (said.starts_with("bwrap: ")) said.remove_prefix(7);
  if (said.starts_with("failed to spawn `")) {
    const std::size_t cause = said.find("`: ");
    if (cause != std::string_view::npos) said.remove_prefix(cause + 3);
    said = said.substr(0, said.find(". Suggestion: "));
  }
  return std::string(codec::trim_unicode_space(said));
}

// What a failed launch says of the part of the sandbox this host cannot
// make: the System V limits (a read-only /proc/sys) and a /proc of its own
// (one the host covers in part), in the words of the turn's first process
// and of bubblewrap.
bool limits_refused(std::string_view why) {
  return why.find("in its IPC namespace") != std::string_view::npos;
}
bool proc_refused(std::string_view why) {
  return why.starts_with("Can't mount proc");
}
// Bubblewrap's `--disable-userns` writes the limit of user namespaces in
// the sandbox's own.
bool userns_limit_refused(std::string_view why) {
  return why.find("max_user_namespaces") != std::string_view::npos &&
         why.find("Read-only file system") != std::string_view::npos;
}
// The turn's first process could not seal its user namespace.
bool seal_refused(std::string_view why) {
  return why.find("where no other may be made") != std::string_view::npos;
}
// What a host whose /proc/sys is read-only refuses, as a container is.
bool in_a_container(std::string_view why) {
  return why.find("Read-only file system") != std::string_view::npos;
}

// What the sandbox hides, where it really is: the state directory, the
// hidden directories and those of the hidden files.
std::vector<fs::path> hidden_places(const SandboxLayout& layout) {
  std::vector<fs::path> places = {resolved(layout.state_dir)};
  for (const fs::path& dir : layout.hidden_dirs) places.push_back(resolved(dir));
  for (const fs::path& file : layout.hidden_files) {
    places.push_back(resolved(file).parent_path());
    places.push_back(resolved(file.parent_path()));
  }
  return places;
}

// The regular files beside `file`, itself included, that hold it under
// its name: an editor's backup and swap files, a package manager's old and
// new copies. Looked for at each turn, as they come and go.
std::vector<fs::path> with_what_is_left_beside(const fs::path& file) {
  std::vector<fs::path> found;
  const fs::path dir = file.parent_path();
  const std::string name = file.filename().string();
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (!left_beside(entry, name)) continue;
    std::error_code ignored;
    // A link is followed by a mount: what it names is no leftover of this.
    if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
    found.push_back(it->path());
  }
  std::ranges::sort(found);
  return found;
}

// Whether `dir` is one of `places` or holds one.
bool holds_any(const fs::path& dir, const std::vector<fs::path>& places) {
  for (const fs::path& place : places) {
    auto in_dir = dir.begin();
    for (auto in_place = place.begin(); in_dir != dir.end() && in_place != place.end();
         ++in_dir, ++in_place) {
      if (*in_dir != *in_place) break;
    }
    if (in_dir == dir.end()) return true;
  }
  return false;
}

// Where an open descriptor's file is, as the kernel names it.
fs::path real_path(int fd) {
  std::error_code ignored;
  return fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ignored);
}

// The directory an entry is reached from, trusted as it is, and the rest of
// its path, no part of which is followed where it is a link: below the
// home, below the state directory, or else the entry's own name.
std::pair<fs::path, fs::path> anchored(const SandboxLayout& layout, const fs::path& entry) {
  for (const fs::path& root : {layout.home, layout.state_dir}) {
    if (root.empty()) continue;
    const fs::path relative = entry.lexically_relative(root.lexically_normal());
    if (!relative.empty() && *relative.begin() != ".." && relative != ".") return {root, relative};
  }
  return {entry.parent_path(), entry.filename()};
}

// What stands at `name` in `dir` where a directory belongs, said for a
// warning, and the link's target where it was one; none when it is a
// directory or nothing.
struct Planted {
  std::string_view what;
  std::optional<fs::path> target;
};
std::optional<Planted> planted(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  if (!S_ISLNK(st.st_mode)) return Planted{"was not a directory", std::nullopt};
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return Planted{"was a symbolic link to", fs::path(std::move(target))};
}

// `sentence` of the place reached, the link's target (empty where there is
// none) and the entry where it is named, each cut so that the line fits.
std::string naming_planted(const fs::path& reached, const Planted& what,
                           const std::optional<fs::path>& entry,
                           const std::function<std::string(std::string_view place,
                                                           std::string_view target,
                                                           std::string_view entry)>& sentence) {
  std::vector<fs::path> paths = {reached};
  if (what.target) paths.push_back(*what.target);
  if (entry) paths.push_back(*entry);
  return log::naming_paths(paths, [&](const std::vector<std::string>& shown) {
    const std::string target = what.target ? " " + shown[1] : std::string();
    return sentence(shown[0], target, entry ? shown.back() : std::string_view("it"));
  });
}

// The entry's directory, made where missing; each component that is a link
// or a file is replaced by a directory, and warned of, or, where it cannot
// be, the entry left out in the error's words. An empty error: left out
// silently, as the tool says what it lacks.
std::expected<tessary::UniqueFd, std::string> hold_directory(const fs::path& root,
                                                             const fs::path& relative,
                                                             bool handed,
                                                             std::vector<std::string>& warnings) {
  (void)tessary::create_private_directories(root);
  auto at = tessary::UniqueFd::open(root, O_RDONLY | O_DIRECTORY);
  if (!at) return std::unexpected(std::string());
  fs::path reached = root;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    reached /= part;
    const std::optional<Planted> what = planted(at->get(), name);
    auto next = tessary::open_directory_below(at->get(), part, true);
    // The entry itself is the agent's user's once it was handed over.
    if (!next && handed && next.error() == tessary::FileFault::kForeignOwner &&
        reached == root / relative) {
      next = open_handed_directory(at->get(), name);
    }
    if (what && !next) {
      const bool left = planted(at->get(), name).has_value();
      const bool itself = reached == root / relative;
      return std::unexpected(naming_planted(
          reached, *what, itself ? std::nullopt : std::optional(root / relative),
          [&](std::string_view place, std::string_view target, std::string_view entry) {
            return fmt::format(
                "{} {}{} and could not be made a directory ({}): no turn is given {}{}; see "
                "README, \"The agent's sandbox\"",
                place, what->what, target, next.error().message(), entry,
                left ? ". Remove it" : "");
          }));
    }
    if (what) {
      warnings.push_back(naming_planted(
          reached, *what, std::nullopt,
          [&](std::string_view place, std::string_view target, std::string_view) {
            return fmt::format(
                "{} {}{}: it was made a directory of its own, what it named untouched; see "
                "README, \"The agent's sandbox\"",
                place, what->what, target);
          }));
    }
    if (!next) return std::unexpected(std::string());
    at = std::move(*next);
  }
  return std::move(*at);
}

// The entry as it is: a directory, or a regular file of one name alone. A
// link, anything else or a file with another name too (the database, say)
// is removed and warned of, and the tool makes it anew where it can.
std::expected<tessary::UniqueFd, std::string> hold_existing(const fs::path& root,
                                                            const fs::path& relative) {
  auto dir = tessary::open_directory_below(root, relative.parent_path(), false);
  if (!dir) return std::unexpected(std::string());
  const std::string name = relative.filename().string();
  const int fd = ::openat(dir->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string());
  tessary::UniqueFd held(fd);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return std::unexpected(std::string());
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)) return held;
  const std::string what = S_ISLNK(st.st_mode)   ? "was a symbolic link"
                           : !S_ISREG(st.st_mode) ? "was not a regular file"
                                                  : "was another name of a file kept elsewhere";
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0) {
    const std::string cause = tessary::last_error().message();
    return std::unexpected(log::naming_paths({root / relative}, [&](const std::vector<std::string>& shown) {
      return fmt::format(
          "{} {} and could not be removed ({}): no turn is given it. Remove it; see README, \"The "
          "agent's sandbox\"",
          shown[0], what, cause);
    }));
  }
  return std::unexpected(log::naming_paths({root / relative}, [&](const std::vector<std::string>& shown) {
    return fmt::format(
        "{} {}: it was removed, what it named untouched, and the tool makes it anew; see README, "
        "\"The agent's sandbox\"",
        shown[0], what);
  }));
}

}  // namespace

bool left_beside(std::string_view name, std::string_view file) {
  if (file.empty()) return false;
  // Emacs's `#name#` and `.#name`, vim's `.name.swp`; then the name itself
  // and what follows it (`~`, `.dpkg-old`, `.bak`, `.ucf-dist`, ...).
  for (std::string_view lead : {".#", "#", "."}) {
    if (name.starts_with(lead) && name.substr(lead.size()).starts_with(file)) return true;
  }
  return name.starts_with(file);
}

std::vector<fs::path> names_on_the_way(const fs::path& file) {
  std::vector<fs::path> names;
  std::error_code ignored;
  fs::path name = fs::absolute(file, ignored);
  if (name.empty()) name = file;
  // As many links as the kernel follows in one path.
  for (int links = 0; links <= 40; ++links) {
    name = resolved(name.parent_path()) / name.filename();
    if (std::ranges::find(names, name) != names.end()) break;
    names.push_back(name);
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(name, error))) break;
    const fs::path target = fs::read_symlink(name, error);
    if (error) break;
    name = target.is_absolute() ? target : name.parent_path() / target;
  }
  return names;
}

std::vector<fs::path> names_in_run(const fs::path& file, const fs::path& run) {
  const std::vector<fs::path> names = names_on_the_way(file);
  std::error_code ignored;
  if (names.empty() || !fs::is_regular_file(fs::symlink_status(names.back(), ignored))) return {};
  std::vector<fs::path> in_run;
  for (const fs::path& name : names) {
    if (below(name, run)) in_run.push_back(name);
  }
  return in_run;
}

namespace {

// Whether `path` is `dir` or lies below it.
bool at_or_below(const fs::path& path, const fs::path& dir) {
  return path == dir || below(path, dir);
}

// One of the host's places as the sandbox shows it: bound where it is, or,
// a link whose target the sandbox shows too, made a link again, as the
// merged-/usr links and /etc's links into /usr or /run are.
struct HostPlace {
  fs::path at;
  fs::path source;
  std::optional<fs::path> link = std::nullopt;
};

// The list of the host's places a turn's sandbox is made of, in one place:
// the system's, the resolver's and the layout's own (those that lie in
// another left out); and the names below /run on the way to each of them,
// which the sandbox's own /run shows.
struct HostPlaces {
  std::vector<HostPlace> places;
  std::vector<std::pair<fs::path, fs::path>> in_run;
};

HostPlaces host_places(const SandboxLayout& layout) {
  std::vector<HostPlace> bound;
  std::vector<HostPlace> links;
  HostPlaces out;
  // The layout's own each, even inside another: what is shown inside a
  // hidden place goes over what hides it.
  for (const fs::path& path : layout.readable) {
    const fs::path real = resolved(path);
    if (present(real) && std::ranges::none_of(out.places, [&](const HostPlace& p) { return p.at == real; })) {
      out.places.push_back({real, real});
    }
  }
  std::vector<fs::path> system = layout.system;
  system.push_back(layout.resolver);
  for (const fs::path& path : system) {
    // What is not there is left out quietly, a link to nothing too.
    if (!path.is_absolute() || depth(path) == 0 || !present(path)) continue;
    const fs::path at = resolved(path.parent_path()) / path.filename();
    const fs::path real = resolved(at);
    for (const fs::path& name : names_in_run(at, kRun)) out.in_run.emplace_back(real, name);
    std::error_code error;
    const fs::path target = fs::is_symlink(fs::symlink_status(at, error))
                                ? fs::read_symlink(at, error)
                                : fs::path();
    if (target.empty() || error) {
      bound.push_back({at, at});
    } else {
      links.push_back({at, real, target});
    }
  }
  // Shallower first, so that one inside another is found to be.
  std::ranges::stable_sort(bound, {}, [](const HostPlace& p) { return depth(p.at); });
  for (HostPlace& place : bound) {
    if (std::ranges::any_of(out.places, [&](const HostPlace& p) { return at_or_below(place.at, p.at); })) {
      continue;
    }
    out.places.push_back(std::move(place));
  }
  const std::size_t binds = out.places.size();
  for (HostPlace& link : links) {
    const auto inside = [&](const fs::path& at) {
      return std::ranges::any_of(out.places.begin(), out.places.begin() + binds,
                                 [&](const HostPlace& p) { return at_or_below(at, p.at); });
    };
    if (inside(link.at)) continue;
    // Where the target, as the link names it, is not shown (it leads
    // through /var/run, say), the file or directory it leads to is.
    const fs::path named =
        (link.link->is_absolute() ? *link.link : link.at.parent_path() / *link.link).lexically_normal();
    const bool reached = inside(named) || std::ranges::any_of(out.in_run, [&](const auto& shown) {
                           return shown.second == named;
                         });
    if (!reached) link.link.reset();
    out.places.push_back(std::move(link));
  }
  return out;
}

}  // namespace

std::vector<fs::path> shown_places(const SandboxLayout& layout) {
  std::vector<fs::path> places;
  for (const HostPlace& place : host_places(layout).places) {
    if (!place.link) places.push_back(place.source);
  }
  return places;
}

bool shown_in_sandbox(const SandboxLayout& layout, const fs::path& path) {
  const fs::path real = resolved(path);
  const std::vector<fs::path> places = shown_places(layout);
  const auto shown = [&](const fs::path& at) {
    return std::ranges::any_of(places, [&](const fs::path& place) { return at_or_below(at, place); });
  };
  if (!shown(real)) return false;
  std::vector<fs::path> hidden = {resolved(layout.state_dir)};
  for (const fs::path& dir : layout.hidden_dirs) hidden.push_back(resolved(dir));
  if (std::ranges::any_of(hidden, [&](const fs::path& dir) { return at_or_below(real, dir); })) {
    return false;
  }
  return std::ranges::none_of(layout.hidden_files, [&](const fs::path& file) {
    return left_beside(real.filename().string(), resolved(file).filename().string()) &&
           real.parent_path() == resolved(file).parent_path();
  });
}

std::vector<fs::path> program_places(const fs::path& program, std::string_view path_var) {
  std::vector<fs::path> places;
  const auto add = [&](const fs::path& place) {
    if (depth(place) > 0 && std::ranges::find(places, place) == places.end()) places.push_back(place);
  };
  // A program, where it is found and where it really is; the whole of the
  // `node_modules` of a package's, where a launcher finds its platform's
  // binary beside it.
  const auto installation = [&](const fs::path& at) {
    std::error_code error;
    const fs::path absolute = fs::absolute(at, error);
    if (error || absolute.empty()) return fs::path();
    add(absolute.parent_path().lexically_normal());
    const fs::path real = fs::canonical(absolute, error);
    if (error) return fs::path();
    add(real.parent_path());
    fs::path up;
    for (const fs::path& part : real) {
      up /= part;
      if (part == "node_modules") {
        add(up);
        break;
      }
    }
    return real;
  };
  const fs::path real = installation(program);
  if (real.empty()) return places;
  // A script's interpreter, by its own path or on the PATH (`env node`).
  std::ifstream file(real);
  std::string line;
  if (!std::getline(file, line) || !line.starts_with("#!")) return places;
  std::istringstream words(line.substr(2));
  std::string word;
  words >> word;
  std::optional<fs::path> interpreter = fs::path(word);
  if (fs::path(word).filename() == "env") {
    while (words >> word && word.starts_with('-')) {
    }
    interpreter = word.empty() || word.starts_with('-') ? std::nullopt : find_program(word, path_var);
  }
  if (!interpreter || !interpreter->is_absolute()) return places;
  const fs::path interpreter_real = installation(*interpreter);
  // Its own installation, as a prefix keeps it (`/opt/node/bin/node`).
  const fs::path bin = interpreter_real.parent_path();
  if (bin.filename() == "bin" && depth(bin.parent_path()) >= 2) add(bin.parent_path());
  return places;
}

std::vector<std::string_view> tool_home_entries(std::string_view tool) {
  std::vector<std::string_view> entries = tool_home_directories(tool);
  // claude-code keeps one file beside its directory.
  if (tool == "claude-code") entries.push_back(".claude.json");
  return entries;
}

std::vector<std::string_view> tool_home_directories(std::string_view tool) {
  static const std::map<std::string_view, std::vector<std::string_view>> kEntries = {
      {"claude-code", {".claude"}},
      {"codex", {".codex"}},
      {"opencode",
       {".config/opencode", ".local/share/opencode", ".local/state/opencode", ".cache/opencode"}},
      {"qwen", {".qwen"}},
      {"goose", {".config/goose", ".local/share/goose", ".local/state/goose"}},
      {"crush", {".config/crush", ".local/share/crush"}},
      {"copilot", {".copilot"}},
      {"cursor", {".cursor", ".config/cursor"}},
  };
  const auto found = kEntries.find(tool);
  return found == kEntries.end() ? std::vector<std::string_view>{} : found->second;
}

std::vector<int> HeldEntries::descriptors() const {
  std::vector<int> out;
  for (const tessary::UniqueFd& fd : fds) out.push_back(fd.get());
  for (const tessary::UniqueFd& fd : shown_fds) out.push_back(fd.get());
  if (copied_at) out.push_back(copied_fd.get());
  return out;
}

HeldEntries hold_tool_entries(const SandboxLayout& layout) {
  HeldEntries held;
  const std::vector<fs::path> hidden = hidden_places(layout);
  for (const fs::path& entry : layout.writable) {
    const auto [root, relative] = anchored(layout, entry.lexically_normal());
    const bool directory = std::ranges::find(layout.made, entry) != layout.made.end();
    std::expected<tessary::UniqueFd, std::string> opened =
        directory ? hold_directory(root, relative, layout.agent.has_value(), held.warnings)
                  : hold_existing(root, relative);
    if (!opened) {
      if (!opened.error().empty()) held.warnings.push_back(std::move(opened.error()));
      continue;
    }
    const fs::path real = real_path(opened->get());
    if (holds_any(real, hidden)) {
      held.warnings.push_back(log::naming_paths({entry, real}, [](const std::vector<std::string>& shown) {
        return fmt::format(
            "the agent tool's {} is {}, which holds what the sandbox hides, so no turn is given "
            "it; see README, \"The agent's sandbox\"",
            shown[0], shown[1]);
      }));
      continue;
    }
    if (layout.agent) hand_over(opened->get(), *layout.agent);
    held.at.push_back(entry.lexically_normal());
    held.fds.push_back(std::move(*opened));
  }
  return held;
}

namespace {

// The descriptors a launch passes: the entries', then the filter's.
std::vector<int> launch_descriptors(const SandboxLayout& layout, const HeldEntries& entries) {
  std::vector<int> fds = entries.descriptors();
  if (layout.user_namespace_filter) fds.push_back(layout.user_namespace_filter->get());
  return fds;
}

// The words that load the filter, from the descriptor passed after the
// entries'. Bubblewrap loads it last, after its own namespaces are made, and
// sets no-new-privileges first, so that nothing the agent runs sheds it.
std::vector<std::string> filter_words(const SandboxLayout& layout, const HeldEntries& entries) {
  if (!layout.user_namespace_filter) return {};
  const std::size_t at = tessary::kFirstPassedFd + entries.descriptors().size();
  return {"--seccomp", std::to_string(at)};
}

// Whether bubblewrap could not load the filter (a kernel without seccomp).
bool filter_refused(std::string_view why) {
  return why.find("seccomp") != std::string_view::npos ||
         why.find("SECCOMP") != std::string_view::npos;
}

// The layout with the filter, or with why it has none.
void add_user_namespace_filter(SandboxLayout& layout) {
  auto program = user_namespace_filter_program();
  auto file = program ? sealed_filter_file(*program)
                      : std::expected<std::shared_ptr<const tessary::UniqueFd>, std::string>(
                            std::unexpected(program.error()));
  if (file) {
    layout.user_namespace_filter = std::move(*file);
  } else {
    layout.without_filter = std::move(file.error());
  }
}

// bubblewrap's words, up to and including "--".
std::vector<std::string> bwrap_words(const SandboxLayout& layout,
                                     const std::optional<fs::path>& image,
                                     const HeldEntries& entries) {
  using Rank = Mount::Rank;
  using Words = std::vector<std::string>;
  const bool own = !layout.without_own_namespaces;
  // Made by root for an agent of another user: what it must write or pass
  // through is opened to it. The memory file systems the turn's first process
  // made are open to all already.
  const bool other = layout.agent.has_value();
  const auto open_to_all = [&](std::vector<std::string> words) {
    if (other) words.insert(words.begin(), {"--perms", "1777"});
    return words;
  };
  // An empty root, bubblewrap's own, read-only once all is mounted in it:
  // what the host holds elsewhere (its users' homes, /var, /srv, the rest of
  // /etc and /opt) is not there, however a program names it.
  std::vector<Mount> mounts = {
      {Rank::kBase, "/", {}, true},
      {Rank::kBase, "/dev", {"--dev", "/dev"}},
      {Rank::kBase, "/dev/shm",
       own ? Words{"--bind", held_at("shm").string(), "/dev/shm"}
           : open_to_all(tmpfs(kSandboxShmBytes, "/dev/shm")),
       true},
      // Where no /proc of its own can be mounted, an empty one: the host's
      // would show the server's processes and, through those of its user,
      // what they hold open.
      {Rank::kBase, "/proc",
       layout.without_proc ? tmpfs(kHidingBytes, "/proc") : Words{"--proc", "/proc"},
       layout.without_proc.has_value()},
      {Rank::kBase, "/tmp",
       own ? Words{"--bind", held_at("tmp").string(), "/tmp"}
           : open_to_all(tmpfs(layout.tmp_bytes, "/tmp")),
       true},
      // A /run of its own: the host's holds the journal's, the system bus's
      // and other services' sockets. Only the files the list's links lead
      // to there (the resolver's) are shown in it, at each name on the way.
      {Rank::kBase, fs::path(kRun), tmpfs(kHidingBytes, kRun), true},
  };
  const HostPlaces host = host_places(layout);
  for (const HostPlace& place : host.places) {
    if (place.link) {
      mounts.push_back({Rank::kShow, place.at, {"--symlink", place.link->string(), place.at.string()}});
    } else {
      mounts.push_back({Rank::kShow, place.at, {"--ro-bind-try", place.source.string(), place.at.string()}});
    }
  }
  for (const auto& [file, at] : host.in_run) {
    if (std::ranges::any_of(mounts, [&](const Mount& m) { return m.at == at; })) continue;
    mounts.push_back({Rank::kShow, at, {"--ro-bind", file.string(), at.string()}});
  }
  if (!layout.without_proc) {
    // The kernel's settings in sight and never written: a pipe in its core
    // pattern, say, would run as the host's root.
    mounts.push_back({Rank::kBase, "/proc/sys", {"--ro-bind", "/proc/sys", "/proc/sys"}});
  }
  // What the server keeps is hidden only where it lies in what is shown (a
  // skill's directory that holds the state directory, say): elsewhere it is
  // not there.
  const std::vector<fs::path> shown = shown_places(layout);
  const auto in_shown = [&](const fs::path& at) {
    return std::ranges::any_of(shown, [&](const fs::path& place) { return at == place || below(at, place); });
  };
  const fs::path state = resolved(layout.state_dir);
  const bool state_hidden = depth(state) > 0 && in_shown(state);
  if (state_hidden) mounts.push_back({Rank::kHide, state, tmpfs(kHidingBytes, state), true});
  // What was checked, each from the descriptor passed next, in the order of
  // `HeldEntries::descriptors`: a tool's entry at its own name, writable.
  int passed = tessary::kFirstPassedFd;
  const auto from_descriptor = [&](const fs::path& at, Words words) {
    const fs::path place = at.lexically_normal();
    words.insert(words.end(), {std::to_string(passed++), place.string()});
    mounts.push_back({Rank::kShow, place, std::move(words)});
  };
  for (const fs::path& at : entries.at) from_descriptor(at, {"--bind-fd"});
  for (const fs::path& at : entries.shown_at) from_descriptor(at, {"--ro-bind-fd"});
  if (entries.copied_at) from_descriptor(*entries.copied_at, {"--perms", "0444", "--ro-bind-data"});
  if (image) mounts.push_back(bind("--ro-bind", Rank::kShow, resolved(*image)));
  // An agent of another user has no business in the server's home, nor
  // could it pass through a private one to the tool's entries: where the
  // home is shown, it is a memory file system of its own, holding only what
  // is shown in it.
  const fs::path home = layout.home.empty() ? fs::path() : resolved(layout.home);
  const bool home_hidden = layout.agent && depth(home) > 0 && present(home) && in_shown(home);
  if (home_hidden) mounts.push_back({Rank::kHide, home, tmpfs(kHidingBytes, home), true});
  // A hidden directory is an empty memory file system, so that nothing put
  // there since the start (an editor's copy, a package's old configuration,
  // another program's secrets) is even listed.
  std::vector<fs::path> hidden_dirs;
  for (const fs::path& dir : layout.hidden_dirs) {
    const fs::path at = resolved(dir);
    if (depth(at) == 0 || !present(at) || !in_shown(at) || at == state ||
        (home_hidden && at == home) || std::ranges::find(hidden_dirs, at) != hidden_dirs.end()) {
      continue;
    }
    hidden_dirs.push_back(at);
    mounts.push_back({Rank::kHide, at, tmpfs(kHidingBytes, at), true});
  }
  const auto in_hidden_dir = [&](const fs::path& at) {
    return std::ranges::any_of(hidden_dirs, [&](const fs::path& dir) { return below(at, dir); });
  };
  std::set<fs::path> hidden_files;
  for (const fs::path& file : layout.hidden_files) {
    // What is not there needs no hiding, and could not be mounted over.
    if (!present(file)) continue;
    const fs::path real = resolved(file);
    if (!in_hidden_dir(real) && in_shown(real)) {
      hidden_files.insert(real);
      for (const fs::path& beside : with_what_is_left_beside(real)) hidden_files.insert(beside);
    }
    // A link's own name has an editor's copies beside it too.
    const fs::path named = resolved(file.parent_path()) / file.filename();
    if (named != real && !in_hidden_dir(named) && in_shown(named)) {
      for (const fs::path& beside : with_what_is_left_beside(named)) hidden_files.insert(beside);
    }
  }
  for (const fs::path& at : hidden_files) {
    mounts.push_back({Rank::kHide, at, {"--ro-bind", "/dev/null", at.string()}});
  }
  std::ranges::stable_sort(mounts, [](const Mount& a, const Mount& b) {
    const std::size_t da = depth(a.at), db = depth(b.at);
    if (da != db) return da < db;
    return a.rank < b.rank;
  });

  std::vector<std::string> words = {layout.bwrap.string(),
                                    // The turn's processes go when the turn's thread does.
                                    "--die-with-parent",
                                    // None of the server's processes in sight, and none of
                                    // the agent's left once its first one ends.
                                    "--unshare-pid",
                                    // A host name of its own to change.
                                    "--unshare-uts",
                                    // No terminal of the server's to type into.
                                    "--new-session",
                                    // No capability, even for a server run as root,
                                    // that would undo a mount.
                                    "--unshare-user",
                                    "--cap-drop",
                                    "ALL"};
  if (!own || layout.without_ipc_limits) words.emplace_back("--unshare-ipc");
  if (other) {
    // Made by root, which reaches every place it shows, for a program that
    // gives up root for the agent's user: no user namespace, and only the
    // capabilities that change the user and empty the bounding set, which
    // go with root. The turn's first process made the user namespace it
    // runs in one where no other may be made.
    words.erase(std::ranges::find(words, "--unshare-user"));
    words.insert(words.end(), {"--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID", "--cap-add",
                               "CAP_SETPCAP"});
  } else if (layout.disable_userns) {
    words.emplace_back("--disable-userns");
  }
  std::ranges::move(filter_words(layout, entries), std::back_inserter(words));
  std::set<fs::path> made;
  for (std::size_t at = 0; at < mounts.size(); ++at) {
    Mount& mount = mounts[at];
    // The way to what is shown inside a memory file system, open to pass
    // through: bubblewrap run as root would make it as closed as on the host.
    const Mount* inside = nullptr;
    for (std::size_t before = 0; other && mount.rank == Rank::kShow && before < at; ++before) {
      if (below(mount.at, mounts[before].at) &&
          (inside == nullptr || depth(mounts[before].at) >= depth(inside->at))) {
        inside = &mounts[before];
      }
    }
    if (inside != nullptr && inside->in_memory) {
      fs::path way = inside->at;
      const fs::path rest = mount.at.lexically_relative(inside->at).parent_path();
      for (const fs::path& part : rest) {
        way /= part;
        if (!made.insert(way).second) continue;
        words.insert(words.end(), {"--perms", "0755", "--dir", way.string()});
      }
    }
    std::ranges::move(mount.words, std::back_inserter(words));
  }
  // Read-only once what they show is mounted: no memory of the host's to fill.
  words.insert(words.end(), {"--remount-ro", "/"});
  if (state_hidden) words.insert(words.end(), {"--remount-ro", state.string()});
  words.insert(words.end(), {"--remount-ro", "/dev", "--remount-ro", std::string(kRun)});
  if (home_hidden) words.insert(words.end(), {"--remount-ro", home.string()});
  if (layout.without_proc) words.insert(words.end(), {"--remount-ro", "/proc"});
  for (const fs::path& dir : hidden_dirs) words.insert(words.end(), {"--remount-ro", dir.string()});
  words.insert(words.end(), {"--setenv", "TMPDIR", "/tmp", "--chdir",
                             resolved(layout.working_dir).string(), "--"});
  return words;
}

// What gives up root for the agent's user inside, after bubblewrap's words;
// none when the agent runs as this process's user.
std::vector<std::string> agent_drop(const SandboxLayout& layout) {
  if (!layout.agent) return {};
  const tessary::RunAs& as = layout.agent->as;
  // No capability left to gain back, not even one a program's file grants.
  std::vector<std::string> words = {layout.setpriv.string(), "--bounding-set=-all",
                                    "--inh-caps=-all", fmt::format("--reuid={}", as.uid),
                                    fmt::format("--regid={}", as.gid)};
  if (as.groups.empty()) {
    words.emplace_back("--clear-groups");
  } else {
    std::string groups;
    for (const gid_t group : as.groups) groups += (groups.empty() ? "" : ",") + std::to_string(group);
    words.push_back("--groups=" + groups);
  }
  words.emplace_back("--");
  return words;
}

}  // namespace

tessary::ChildNamespaces sandbox_namespaces(const SandboxLayout& layout) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t pages = kSandboxShmBytes / static_cast<std::uint64_t>(page > 0 ? page : 4096);
  tessary::ChildNamespaces namespaces{
      .ipc = {{"kernel/shmmax", std::to_string(kSandboxShmBytes)},
              {"kernel/shmall", std::to_string(pages)},
              {"kernel/shmmni", "64"},
              // 16 queues of 16 KiB at most.
              {"kernel/msgmni", "16"},
              {"kernel/msgmnb", "16384"},
              {"kernel/msgmax", "8192"},
              // Per set, in all, per call and sets.
              {"kernel/sem", "250 8000 32 32"}},
      .tmpfs = {// Room for the two mount points alone.
                {fs::path(kSandboxHolder), "size=65536,nr_inodes=8,mode=0755"},
                bounded_tmpfs("tmp", layout.tmp_bytes),
                bounded_tmpfs("shm", kSandboxShmBytes)},
      // Root's bubblewrap makes no user namespace, so the agent would be free
      // to make one; bubblewrap run as the server's user refuses it the
      // agent itself (`--disable-userns`).
      .sealed_users = layout.agent.has_value() && !layout.without_sealed_users,
  };
  // Bubblewrap makes the IPC namespace instead, with the kernel's limits.
  if (layout.without_ipc_limits) namespaces.ipc.clear();
  return namespaces;
}

std::vector<std::string> sandbox_prefix(const SandboxLayout& layout,
                                        const std::optional<fs::path>& image,
                                        const HeldEntries& entries) {
  std::vector<std::string> words = bwrap_words(layout, image, entries);
  std::ranges::move(agent_drop(layout), std::back_inserter(words));
  return words;
}

SandboxLaunch sandbox_launch(const SandboxLayout& layout, const std::optional<fs::path>& image,
                             const HeldEntries& entries) {
  std::vector<std::string> words = bwrap_words(layout, image, entries);
  SandboxLaunch launch{
      .prefix = {words.front(), "--args", std::to_string(tessary::kExtraInputFd), "--"},
      .input = {},
      .namespaces = layout.without_own_namespaces ? tessary::ChildNamespaces{}
                                                  : sandbox_namespaces(layout)};
  launch.fds = launch_descriptors(layout, entries);
  std::ranges::move(agent_drop(layout), std::back_inserter(launch.prefix));
  for (std::size_t at = 1; at + 1 < words.size(); ++at) {
    launch.input += words[at];
    launch.input += '\0';
  }
  return launch;
}

tessary::JobControls sandbox_controls(const SandboxLayout& layout,
                                      const std::optional<fs::path>& image,
                                      const HeldEntries& entries) {
  SandboxLaunch launch = sandbox_launch(layout, image, entries);
  tessary::JobControls controls;
  controls.launch_prefix = std::move(launch.prefix);
  controls.launch_input = std::move(launch.input);
  controls.launch_fds = std::move(launch.fds);
  controls.confinement.namespaces = std::move(launch.namespaces);
  return controls;
}

std::optional<fs::path> find_program(std::string_view name, std::string_view path_var) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_var.find(':', start);
    const std::string_view entry =
        path_var.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // An empty entry is the current directory, which names no program here.
    if (!entry.empty() && entry.front() == '/') {
      const fs::path candidate = fs::path(entry) / name;
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::optional<fs::path> find_bwrap(std::string_view path_var) {
  return find_program("bwrap", path_var);
}

std::string no_bwrap_sentence(std::string_view path_var) {
  return fmt::format(
      "every supervision turn runs its agent in a bubblewrap sandbox, and no `bwrap` is on this "
      "server's PATH ({}): install {}, {}",
      path_var.empty() ? "empty" : path_var, kPackage, kWayOut);
}

std::string old_bwrap_sentence(const fs::path& bwrap) {
  return fmt::format(
      "every supervision turn runs its agent in a bubblewrap sandbox, and `{}` is older than "
      "bubblewrap 0.8: it takes no `--size`, so a turn's /tmp could fill the host's memory. "
      "Install bubblewrap 0.8 or later ({} on Debian 12), {}",
      bwrap.string(), kPackage, kWayOut);
}

std::string failed_sandbox_sentence(const fs::path& bwrap, std::string_view said) {
  const std::string line = first_line(said);
  std::string cause;
  if (line.find("max_") != std::string::npos || line.find("ENOSPC") != std::string::npos) {
    cause =
        "The kernel allows this user no more user namespaces: raise `user.max_user_namespaces` "
        "(`sysctl -w user.max_user_namespaces=15000`, and in /etc/sysctl.d to keep it), ";
  } else if (line.find("No permissions to create") != std::string::npos ||
             line.find("unprivileged_userns_clone") != std::string::npos) {
    cause =
        "The kernel refuses user namespaces to users other than root: allow them with "
        "`kernel.unprivileged_userns_clone` (`sysctl -w kernel.unprivileged_userns_clone=1`, and "
        "in /etc/sysctl.d to keep it), ";
  } else {
    cause = fmt::format("Make it work for the service's user (it comes with {}), ", kPackage);
  }
  return fmt::format(
      "every supervision turn runs its agent in a bubblewrap sandbox, and `{}` could not make "
      "one: {}. {}{}",
      bwrap.string(), line.empty() ? std::string("it said nothing") : line, cause, kWayOut);
}

namespace {
// A start warning keeps to one short line and leaves the explaining to the
// README section it names: a failure's own words are cut to fit.
std::string cause_words(std::string_view why, std::size_t characters = 45) {
  return codec::quoted_words(why, characters);
}
constexpr std::string_view kSeeContainer = "; see README, \"In a container\"";
constexpr std::string_view kSeeSandbox = "; see README, \"The agent's sandbox\"";
}  // namespace

std::string without_own_namespaces_sentence(std::string_view why) {
  if (in_a_container(why)) {
    return fmt::format(
        "a turn's sandbox gets no System V limits and no bound on its files of its own, as "
        "/proc/sys is read-only here{}",
        kSeeContainer);
  }
  return fmt::format(
      "a turn's sandbox gets no System V limits and no bound on its files of its own ({}){}",
      cause_words(why, 55), kSeeSandbox);
}

// Only a read-only /proc/sys refuses the limits ("... in its IPC namespace: ...").
std::string without_ipc_limits_sentence() {
  return fmt::format(
      "a turn's sandbox gets System V IPC of its own but with the kernel's limits, as /proc/sys "
      "is read-only here{}",
      kSeeContainer);
}

// Bubblewrap's own words ("Can't mount proc ...") say no more than this.
std::string without_proc_sentence() {
  return fmt::format(
      "a turn's sandbox has an empty /proc, as this host covers parts of its own, as a "
      "container does: a tool that reads /proc fails its turn{}",
      kSeeContainer);
}

namespace {

// A kernel that allows no user namespace to anyone keeps them from the agent too.
bool others_may_make_user_namespaces() {
  const auto allowed = tessary::read_text_file("/proc/sys/user/max_user_namespaces");
  return !allowed || codec::trim_unicode_space(*allowed) != "0";
}

}  // namespace

std::optional<std::string> own_user_namespaces_sentence(const SandboxLayout& layout) {
  if (layout.user_namespace_filter || layout.agent || layout.disable_userns) return std::nullopt;
  const std::string_view see = layout.without_disable_userns ? kSeeContainer : kSeeSandbox;
  if (layout.without_filter) {
    return fmt::format(
        "a turn's agent may make user namespaces of its own: no seccomp filter ({}), and {}{}",
        cause_words(*layout.without_filter, 25),
        layout.without_disable_userns
            ? std::string("/proc/sys is read-only here")
            : std::string("its bubblewrap takes no `--disable-userns`"),
        see);
  }
  const std::string why =
      layout.without_disable_userns
          ? std::string("/proc/sys is read-only here, so bubblewrap cannot refuse them")
          : fmt::format("`{}` takes no `--disable-userns`", codec::quoted_words(layout.bwrap.string(), 50, '/'));
  return fmt::format("a turn's agent may make user namespaces of its own, as {}{}", why, see);
}

std::optional<std::string> root_turns_refused_sentence(const SandboxLayout& layout) {
  const std::optional<std::string>& unsealed =
      layout.without_own_namespaces ? layout.without_own_namespaces : layout.without_sealed_users;
  if (!layout.agent || layout.user_namespace_filter || !unsealed) return std::nullopt;
  if (!others_may_make_user_namespaces()) return std::nullopt;
  return fmt::format(
      "this root server runs no supervision turn: its agent could make user namespaces (no "
      "seccomp filter: {}){}",
      cause_words(layout.without_filter.value_or("it was not made"), 40),
      in_a_container(*unsealed) ? kSeeContainer : kSeeSandbox);
}

std::expected<SandboxLayout, std::string> check_sandbox(SandboxLayout layout,
                                                        std::string_view path_var) {
  auto bwrap = find_bwrap(path_var);
  if (!bwrap) return std::unexpected(no_bwrap_sentence(path_var));
  layout.bwrap = std::move(*bwrap);
  // A `bwrap` whose help fails says why in the sandbox's own run below.
  const tessary::Capture help = tessary::run_job_supervised(
      tessary::Job{.argv = {layout.bwrap.string(), "--help"}, .timeout = std::chrono::seconds(30)},
      {});
  if (help.status == tessary::Status::kOk) {
    if (help.stdout_text.find("--size") == std::string::npos) {
      return std::unexpected(old_bwrap_sentence(layout.bwrap));
    }
    layout.disable_userns = help.stdout_text.find("--disable-userns") != std::string::npos;
  }
  const HeldEntries entries = hold_tool_entries(layout);
  if (layout.agent) {
    auto setpriv = find_program("setpriv", path_var);
    if (!setpriv) {
      return std::unexpected(fmt::format(
          "a server run as root runs each turn's agent as {} through `setpriv`, and no `setpriv` is "
          "on this server's PATH ({}): install Debian's `util-linux` package",
          layout.agent->name, path_var.empty() ? "empty" : path_var));
    }
    layout.setpriv = std::move(*setpriv);
  }
  add_user_namespace_filter(layout);
  const auto tried = [&](const SandboxLayout& tried_layout) {
    return tessary::run_job_supervised(
        tessary::Job{.argv = {"true"}, .timeout = std::chrono::seconds(30)},
        sandbox_controls(tried_layout, std::nullopt, entries));
  };
  const auto said_by = [](const tessary::Capture& ran) {
    std::string said = ran.stderr_text;
    if (codec::trim_unicode_space(said).empty() && ran.error) said = *ran.error;
    return said;
  };
  // Each failure gives up the one part of the sandbox it names and tries
  // again, as little as this host refuses: first the System V limits, then
  // a /proc of its own, then the namespaces the server makes.
  const tessary::Capture ran = tried(layout);
  if (ran.status == tessary::Status::kOk) return layout;
  const std::string said = said_by(ran);
  SandboxLayout fewer = layout;
  std::string why = first_line(said);
  for (int tries = 0; tries < 5; ++tries) {
    if (why.empty()) why = "it said nothing";
    if (filter_refused(why) && fewer.user_namespace_filter) {
      fewer.user_namespace_filter.reset();
      fewer.without_filter = why;
    } else if (limits_refused(why) && !fewer.without_ipc_limits && !fewer.without_own_namespaces) {
      fewer.without_ipc_limits = why;
    } else if (proc_refused(why) && !fewer.without_proc) {
      fewer.without_proc = why;
    } else if (userns_limit_refused(why) && fewer.disable_userns) {
      fewer.disable_userns = false;
      fewer.without_disable_userns = why;
    } else if (seal_refused(why) && fewer.user_namespace_filter && !fewer.without_sealed_users &&
               !fewer.without_own_namespaces) {
      // The filter refuses the agent user namespaces alone; the memory
      // file systems and their bounds on files stay the turn's own.
      fewer.without_sealed_users = why;
    } else if (!fewer.without_own_namespaces) {
      fewer.without_own_namespaces = why;
      fewer.without_ipc_limits.reset();
    } else {
      break;
    }
    const tessary::Capture again = tried(fewer);
    if (again.status == tessary::Status::kOk) return fewer;
    why = first_line(said_by(again));
  }
  return std::unexpected(failed_sandbox_sentence(layout.bwrap, said));
}

}  // namespace halvora
