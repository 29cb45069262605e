#include "halvora-tessary/turn_cgroups.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <tuple>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "tessary-core/io/posix.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPrefix = "halvora-turn-";

std::string read_text(const fs::path& file) { return tessary::read_cgroup_file(file); }

bool lists(std::string_view words, std::string_view word) {
  std::size_t at = 0;
  while ((at = words.find(word, at)) != std::string_view::npos) {
    const bool starts = at == 0 || words[at - 1] == ' ' || words[at - 1] == '\n';
    const std::size_t end = at + word.size();
    if (starts && (end == words.size() || words[end] == ' ' || words[end] == '\n')) return true;
    at = end;
  }
  return false;
}

std::expected<void, std::string> write(const fs::path& file, std::string_view text) {
  if (auto written = tessary::write_cgroup_file(file, text); !written) {
    return std::unexpected(
        fmt::format("{} could not be written: {}", file.string(), written.error().message()));
  }
  return {};
}

std::expected<void, std::string> make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return std::unexpected(
      fmt::format("{} could not be made: {}", dir.string(), tessary::last_error().message()));
}

// Ends what is left in the groups and removes them; a group whose last
// members are still being torn down is busy a moment.
void remove_groups(const std::vector<fs::path>& dirs) {
  (void)tessary::end_cgroups(dirs);
  for (const fs::path& dir : dirs) {
    for (int tries = 0; tries < 300; ++tries) {
      if (::rmdir(dir.c_str()) == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(10ms);
    }
  }
}

// The groups a server that is gone left below `parent`.
void remove_left_behind(const fs::path& parent) {
  std::error_code error;
  for (fs::directory_iterator entries(parent, error), end; !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    pid_t owner = 0;
    const char* digits = name.data() + kPrefix.size();
    const auto [after, parsed] = std::from_chars(digits, name.data() + name.size(), owner);
    if (parsed != std::errc() || owner <= 0) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    remove_groups({entries->path()});
  }
}

// Makes and removes a group below `parent`, with `limit` written in it.
std::expected<void, std::string> probe(const fs::path& parent, std::string_view limit,
                                       std::string_view value) {
  const fs::path dir = parent / fmt::format("{}{}-probe", kPrefix, ::getpid());
  if (auto made = make_dir(dir); !made) return made;
  auto written = write(dir / limit, value);
  ::rmdir(dir.c_str());
  return written;
}

// Whether `pid` is this process or one it started: a group holding any other
// is not the server's to rearrange.
bool ours(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    if (pid == self) return true;
    const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) return false;
    // ") S PPID ..."
    const char* at = stat.data() + paren + 4;
    pid_t parent = 0;
    std::from_chars(at, stat.data() + stat.size(), parent);
    pid = parent;
  }
  return false;
}

std::expected<std::shared_ptr<TurnCgroups>, std::string> prepare_unified(TurnLimits limits,
                                                                         const fs::path& own) {
  const std::string offered = read_text(own / "cgroup.controllers");
  if (!lists(offered, "memory") || !lists(offered, "pids")) {
    return std::unexpected(fmt::format(
        "its control group {} is not given the memory and pids controllers (a systemd unit "
        "gives them with `Delegate=yes`)",
        own.string()));
  }
  const std::string enabled = read_text(own / "cgroup.subtree_control");
  if (!lists(enabled, "memory") || !lists(enabled, "pids")) {
    // A group that hands controllers to its children holds no process
    // itself: the server's, its keeper's and any other move to a leaf.
    const fs::path leaf = own / "server";
    for (const pid_t pid : tessary::cgroup_members(own)) {
      if (!ours(pid)) {
        return std::unexpected(fmt::format(
            "its control group {} holds processes other than this server's (process {}), so it "
            "is not one delegated to this server alone (a systemd unit's with `Delegate=yes`)",
            own.string(), pid));
      }
    }
    if (auto made = make_dir(leaf); !made) return std::unexpected(made.error());
    for (int round = 0; round < 10; ++round) {
      const std::vector<pid_t> members = tessary::cgroup_members(own);
      if (members.empty()) break;
      for (const pid_t pid : members) {
        // One that ended meanwhile needs no moving.
        if (auto moved = write(leaf / "cgroup.procs", std::to_string(pid));
            !moved && ::kill(pid, 0) == 0) {
          return std::unexpected(moved.error());
        }
      }
    }
    if (auto on = write(own / "cgroup.subtree_control", "+memory +pids"); !on) {
      return std::unexpected(on.error());
    }
  }
  const fs::path turns = own / "turns";
  if (auto made = make_dir(turns); !made) return std::unexpected(made.error());
  if (auto on = write(turns / "cgroup.subtree_control", "+memory +pids"); !on) {
    return std::unexpected(on.error());
  }
  remove_left_behind(turns);
  if (auto probed = probe(turns, "memory.max", std::to_string(limits.memory_bytes)); !probed) {
    return std::unexpected(probed.error());
  }
  return std::make_shared<TurnCgroups>(true, turns, turns, limits);
}

}  // namespace

std::uint64_t cgroup_event_count(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      std::uint64_t count = 0;
      const std::string_view number = line.substr(key.size() + 1);
      std::from_chars(number.data(), number.data() + number.size(), count);
      return count;
    }
    at = end + 1;
  }
  return 0;
}

TurnCgroup::TurnCgroup(std::vector<fs::path> dirs, fs::path memory, fs::path pids, bool unified,
                       TurnLimits limits)
    : dirs_(std::move(dirs)),
      memory_(std::move(memory)),
      pids_(std::move(pids)),
      unified_(unified),
      limits_(limits) {
  server_ooms_at_start_ = server_group_ooms();
  watcher_ = std::thread([this] { watch(); });
}

TurnCgroup::~TurnCgroup() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  remove_groups(dirs_);
}

std::optional<std::string> TurnCgroup::breach() const {
  {
    std::lock_guard lock(mutex_);
    if (breach_) return breach_;
  }
  // A turn whose processes gave up at a bound before the watch looked
  // reached it all the same.
  return reached();
}

void TurnCgroup::check() {
  std::optional<std::string> found = reached();
  if (!found) return;
  {
    std::lock_guard lock(mutex_);
    if (breach_) return;
    breach_ = std::move(found);
  }
  (void)tessary::end_cgroups(dirs_);
}

std::uint64_t TurnCgroup::server_group_ooms() const {
  if (!unified_) return 0;
  // The turn's group is <the server's>/turns/<the turn's>. Its own count
  // alone: the whole one counts each turn's at its own bound too.
  const fs::path server = memory_.parent_path().parent_path();
  std::string events = read_text(server / "memory.events.local");
  if (events.empty()) events = read_text(server / "memory.events");
  return cgroup_event_count(events, "oom");
}

std::optional<std::string> TurnCgroup::reached() const {
  std::optional<std::string> found;
  const std::string memory_events =
      read_text(memory_ / (unified_ ? "memory.events" : "memory.oom_control"));
  const bool killed = cgroup_event_count(memory_events, "oom_kill") > 0 ||
                      cgroup_event_count(memory_events, "oom_group_kill") > 0 ||
                      cgroup_event_count(memory_events, "under_oom") > 0;
  // Under v2 a group counts each time its own bound left an allocation
  // nothing to take: a kill without one came from memory that ran out
  // above the turn, which its processes are the first choice to give back.
  if (killed && unified_ && cgroup_event_count(memory_events, "oom") == 0) {
    if (server_group_ooms() > server_ooms_at_start_) {
      found = fmt::format(
          "its processes were killed when the server's control group ran out of memory (the "
          "service's `MemoryMax=`, which the server and its turns share), within the turn's "
          "own bound of {} MiB (`supervisor.turn_memory_mib`), so the turn was ended with "
          "everything it started; raise the service's `MemoryMax=`, or lower "
          "`supervisor.turn_memory_mib`",
          limits_.memory_bytes >> 20);
    } else {
      found = fmt::format(
          "its processes were killed when the host ran out of memory, within the turn's own "
          "bound of {} MiB (`supervisor.turn_memory_mib`) and the server's, so the turn was "
          "ended with everything it started",
          limits_.memory_bytes >> 20);
    }
  } else if (killed) {
    found = fmt::format(
        "its processes ran out of the turn's memory bound of {} MiB "
        "(`supervisor.turn_memory_mib`), which counts their files in memory and their shared "
        "memory too, so the turn was ended with everything it started",
        limits_.memory_bytes >> 20);
  } else if (cgroup_event_count(read_text(pids_ / "pids.events"), "max") > 0) {
    found = fmt::format(
        "its processes reached the turn's bound of {} tasks (`supervisor.turn_tasks`), so the "
        "turn was ended with everything it started",
        limits_.tasks);
  }
  return found;
}

void TurnCgroup::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    check();
    lock.lock();
    stop_.wait_for(lock, 100ms, [this] { return stopping_; });
  }
}

std::expected<std::shared_ptr<TurnCgroups>, std::string> TurnCgroups::prepare(
    TurnLimits limits, const tessary::OwnCgroups& own) {
  // cgroup v2 where it holds the controllers, else v1's.
  std::optional<std::string> unified_why;
  if (own.unified && lists(read_text(*own.unified / "cgroup.controllers"), "memory")) {
    auto unified = prepare_unified(limits, *own.unified);
    if (unified) return unified;
    unified_why = std::move(unified.error());
  }
  if (!own.memory || !own.pids) {
    if (unified_why) return std::unexpected(std::move(*unified_why));
    return std::unexpected(std::string(
        "this server is in no control group with the memory and pids controllers that it may "
        "divide (cgroup v2 delegated to it, or cgroup v1's memory and pids hierarchies mounted)"));
  }
  for (const auto& [parent, limit, value] :
       {std::tuple{*own.memory, "memory.limit_in_bytes", std::to_string(limits.memory_bytes)},
        std::tuple{*own.pids, "pids.max", std::to_string(limits.tasks)}}) {
    remove_left_behind(parent);
    if (auto probed = probe(parent, limit, value); !probed) {
      return std::unexpected(std::move(probed.error()));
    }
  }
  return std::make_shared<TurnCgroups>(false, *own.memory, *own.pids, limits);
}

std::expected<std::unique_ptr<TurnCgroup>, std::string> TurnCgroups::make() {
  const std::string name = fmt::format("{}{}-{}", kPrefix, ::getpid(), next_.fetch_add(1));
  const std::string memory = std::to_string(limits_.memory_bytes);
  const std::string tasks = std::to_string(limits_.tasks);
  std::vector<fs::path> dirs;
  const auto failed = [&](std::string why) {
    remove_groups(dirs);
    return std::unexpected(fmt::format("the turn's control group could not be made: {}", why));
  };
  const fs::path memory_dir = memory_parent_ / name;
  const fs::path pids_dir = pids_parent_ / name;
  if (auto made = make_dir(memory_dir); !made) return failed(made.error());
  dirs.push_back(memory_dir);
  if (unified_) {
    for (const auto& [file, value] : {std::pair<std::string_view, std::string_view>{"memory.max", memory},
                                      {"pids.max", tasks},
                                      // Out of memory, the turn ends as a whole.
                                      {"memory.oom.group", "1"}}) {
      if (auto written = write(memory_dir / file, value); !written) return failed(written.error());
    }
    // No swap to hold more than the bound, where swap is counted.
    if (fs::exists(memory_dir / "memory.swap.max")) (void)write(memory_dir / "memory.swap.max", "0");
  } else {
    if (auto written = write(memory_dir / "memory.limit_in_bytes", memory); !written) {
      return failed(written.error());
    }
    // Swap and the kernel's own memory held to the same bound, where the
    // kernel still takes them apart; newer kernels count the kernel's memory
    // in the limit above, and refuse a limit of its own.
    (void)write(memory_dir / "memory.memsw.limit_in_bytes", memory);
    (void)write(memory_dir / "memory.kmem.limit_in_bytes", memory);
    if (auto made = make_dir(pids_dir); !made) return failed(made.error());
    dirs.push_back(pids_dir);
    if (auto written = write(pids_dir / "pids.max", tasks); !written) {
      return failed(written.error());
    }
  }
  return std::unique_ptr<TurnCgroup>(
      new TurnCgroup(std::move(dirs), memory_dir, unified_ ? memory_dir : pids_dir, unified_, limits_));
}

std::string no_turn_cgroups_sentence(std::string_view why) {
  // One short line: what still bounds a turn then is the README's to say.
  return fmt::format(
      "supervision turns run without control groups of their own: {}; see README, \"Each turn's "
      "bounds\"",
      codec::quoted_words(why, 80));
}

}  // namespace halvora
