#include "halvora-tessary/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "codec/utf8.h"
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
};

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

// The tmpfs that hides the state directory holds nothing but the mount
// points of what is shown inside it, and is read-only once they are made.
constexpr std::uint64_t kHidingBytes = std::uint64_t{64} << 10;

// A memory file system of `bytes` at `at`; a size of zero would be none.
std::vector<std::string> tmpfs(std::uint64_t bytes, const fs::path& at) {
  return {"--size", std::to_string(bytes), "--tmpfs", at.string()};
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

Mount bind(std::string_view how, Mount::Rank rank, const fs::path& path) {
  return {rank, path, {std::string(how), path.string(), path.string()}};
}

// The first line bubblewrap wrote, without its "bwrap: " prefix.
std::string first_line(std::string_view said) {
  said = codec::trim_unicode_space(said);
  said = said.substr(0, said.find('\n'));
  if (said.starts_with("bwrap: ")) said.remove_prefix(7);
  return std::string(codec::trim_unicode_space(said));
}

}  // namespace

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

void make_tool_directories(const SandboxLayout& layout) {
  for (const fs::path& dir : layout.made) (void)tessary::create_private_directories(dir);
}

std::vector<std::string> sandbox_prefix(const SandboxLayout& layout,
                                        const std::optional<fs::path>& image) {
  using Rank = Mount::Rank;
  std::vector<Mount> mounts = {
      {Rank::kBase, "/", {"--ro-bind", "/", "/"}},
      {Rank::kBase, "/dev", {"--dev", "/dev"}},
      {Rank::kBase, "/dev/shm", tmpfs(kSandboxShmBytes, "/dev/shm")},
      {Rank::kBase, "/proc", {"--proc", "/proc"}},
      {Rank::kBase, "/tmp", tmpfs(layout.tmp_bytes, "/tmp")},
  };
  const fs::path state = resolved(layout.state_dir);
  mounts.push_back({Rank::kHide, state, tmpfs(kHidingBytes, state)});
  for (const fs::path& path : layout.readable) {
    mounts.push_back(bind("--ro-bind-try", Rank::kShow, resolved(path)));
  }
  // A tool's entry stays at its own name, where the tool looks for it, even
  // when it is a link: the mount takes what the link leads to.
  for (const fs::path& path : layout.writable) {
    mounts.push_back(bind("--bind-try", Rank::kShow, path.lexically_normal()));
  }
  if (image) mounts.push_back(bind("--ro-bind", Rank::kShow, resolved(*image)));
  for (const fs::path& file : layout.hidden_files) {
    // What is not there needs no hiding, and could not be mounted over.
    if (!present(file)) continue;
    const fs::path at = resolved(file);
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
                                    "--unshare-ipc",
                                    // No terminal of the server's to type into.
                                    "--new-session",
                                    // No capability, even for a server run as root,
                                    // that would undo a mount.
                                    "--unshare-user",
                                    "--cap-drop",
                                    "ALL"};
  if (layout.disable_userns) words.emplace_back("--disable-userns");
  for (Mount& mount : mounts) std::ranges::move(mount.words, std::back_inserter(words));
  // Read-only once what they show is mounted: no memory of the host's to fill.
  words.insert(words.end(), {"--remount-ro", state.string(), "--remount-ro", "/dev"});
  words.insert(words.end(), {"--setenv", "TMPDIR", "/tmp", "--chdir",
                             resolved(layout.working_dir).string(), "--"});
  return words;
}

SandboxLaunch sandbox_launch(const SandboxLayout& layout, const std::optional<fs::path>& image) {
  std::vector<std::string> words = sandbox_prefix(layout, image);
  SandboxLaunch launch{
      .prefix = {words.front(), "--args", std::to_string(tessary::kExtraInputFd), "--"},
      .input = {}};
  for (std::size_t at = 1; at + 1 < words.size(); ++at) {
    launch.input += words[at];
    launch.input += '\0';
  }
  return launch;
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
  SandboxLaunch launch = sandbox_launch(layout, std::nullopt);
  tessary::JobControls controls;
  controls.launch_prefix = std::move(launch.prefix);
  controls.launch_input = std::move(launch.input);
  const tessary::Capture ran = tessary::run_job_supervised(
      tessary::Job{.argv = {"true"}, .timeout = std::chrono::seconds(30)}, controls);
  if (ran.status == tessary::Status::kOk) return layout;
  std::string said = ran.stderr_text;
  if (codec::trim_unicode_space(said).empty() && ran.error) said = *ran.error;
  return std::unexpected(failed_sandbox_sentence(layout.bwrap, said));
}

}  // namespace halvora
