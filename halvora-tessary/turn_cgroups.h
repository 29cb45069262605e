// Each supervision turn in control groups of its own: bounded in memory
// (what its processes hold, their files in memory, shared memory and the
// kernel's memory for them) and in tasks, watched while the turn runs, and
// ended as a whole once it runs out of either. The server stays outside
// them, so a turn at its bounds leaves the server its own.
//
// cgroup v2: the server's own group must be delegated to it (a systemd unit
// with `Delegate=yes`); the server moves itself into a leaf `server` of it
// and makes each turn's group below `turns`. cgroup v1: each turn's groups
// are made below the server's own memory and pids groups, where the server
// may write them (as root).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessary-core/io/cgroup.h"

namespace halvora {

// What a turn's processes may take together.
struct TurnLimits {
  std::uint64_t memory_bytes = std::uint64_t{1024} << 20;
  std::uint64_t tasks = 512;

  friend bool operator==(const TurnLimits&, const TurnLimits&) = default;
};

// The OOM score adjustment of every turn's processes: the kernel's first
// choice when memory runs out, before the server.
inline constexpr int kTurnOomScoreAdj = 1000;

// A flat-keyed control-group file's count under `key` ("oom_kill 3"); 0
// when it has none.
std::uint64_t cgroup_event_count(std::string_view text, std::string_view key);

// One turn's control groups, made bounded; removed, with anything left in
// them, when this goes.
class TurnCgroup {
 public:
  ~TurnCgroup();
  TurnCgroup(const TurnCgroup&) = delete;
  TurnCgroup& operator=(const TurnCgroup&) = delete;

  // What the turn's first process joins.
  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }
  // Why the turn was ended at its bounds, once it was, or why it ended at
  // them by itself: a sentence.
  std::optional<std::string> breach() const;
  // Looks once, as the watch does every tenth of a second: a bound reached
  // ends every process in the groups.
  void check();

 private:
  friend class TurnCgroups;
  TurnCgroup(std::vector<std::filesystem::path> dirs, std::filesystem::path memory,
             std::filesystem::path pids, bool unified, TurnLimits limits);
  void watch();
  // The bound the groups' counts say was reached, as a sentence.
  std::optional<std::string> reached() const;
  // How often the server's group (v2) ran out of memory, all turns' included.
  std::uint64_t server_group_ooms() const;

  std::vector<std::filesystem::path> dirs_;
  std::filesystem::path memory_;
  std::filesystem::path pids_;
  bool unified_;
  TurnLimits limits_;
  std::uint64_t server_ooms_at_start_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::optional<std::string> breach_;
  std::thread watcher_;
};

// Where this server makes its turns' control groups.
class TurnCgroups {
 public:
  // Prepares them below `own` (this process's groups): a probe group is made
  // and removed in each hierarchy. Why none can be made, as a clause, when
  // none can. Groups a server that is gone left there are removed.
  static std::expected<std::shared_ptr<TurnCgroups>, std::string> prepare(
      TurnLimits limits, const tessary::OwnCgroups& own);

  // One turn's groups, bounded and watched; why not, as a clause.
  std::expected<std::unique_ptr<TurnCgroup>, std::string> make();

  const TurnLimits& limits() const { return limits_; }
  // Where the turns' groups are made: one directory for cgroup v2, the
  // memory one and the pids one for v1.
  const std::filesystem::path& memory_parent() const { return memory_parent_; }
  const std::filesystem::path& pids_parent() const { return pids_parent_; }

  TurnCgroups(bool unified, std::filesystem::path memory_parent, std::filesystem::path pids_parent,
              TurnLimits limits)
      : unified_(unified),
        memory_parent_(std::move(memory_parent)),
        pids_parent_(std::move(pids_parent)),
        limits_(limits) {}

 private:
  bool unified_;
  std::filesystem::path memory_parent_;
  std::filesystem::path pids_parent_;
  TurnLimits limits_;
  std::atomic<std::uint64_t> next_{0};
};

// The start's warning when no turn can have control groups of its own.
std::string no_turn_cgroups_sentence(std::string_view why);

}  // namespace halvora
