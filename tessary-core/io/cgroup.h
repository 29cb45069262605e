// Control groups (cgroup v1 or v2) as a child's confinement sees them: what
// one holds, and the end of everything in it, those it starts meanwhile
// included.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tessary {

// This process's own control group in each hierarchy a confinement uses:
// cgroup v2's unified one, and cgroup v1's memory and pids ones, each as a
// directory where it is mounted. Absent where it is not mounted, or mounted
// where this process's group is out of sight.
struct OwnCgroups {
  std::optional<std::filesystem::path> unified = std::nullopt;
  std::optional<std::filesystem::path> memory = std::nullopt;
  std::optional<std::filesystem::path> pids = std::nullopt;

  friend bool operator==(const OwnCgroups&, const OwnCgroups&) = default;
};

// Read from the texts of /proc/self/cgroup and /proc/self/mountinfo.
OwnCgroups own_cgroups(std::string_view proc_cgroup, std::string_view mountinfo);
// This process's, now.
OwnCgroups own_cgroups();

// Writes `text` to a control group's file (its limit, its `cgroup.procs`),
// as one write: the kernel reads each write as one value.
std::expected<void, std::error_code> write_cgroup_file(const std::filesystem::path& file,
                                                       std::string_view text);

// A control group's file (or one of /proc's) whole; empty when it cannot be
// read.
std::string read_cgroup_file(const std::filesystem::path& file);

// The processes in the control group at `dir`, as its `cgroup.procs` lists
// them; none when it cannot be read.
std::vector<pid_t> cgroup_members(const std::filesystem::path& dir);

// Ends every process in the control groups at `dirs`, those they start
// meanwhile included: `cgroup.kill` where the kernel offers it, and SIGKILL
// to each member until none is left or `patience` has passed. Whether none
// is left.
bool end_cgroups(std::span<const std::filesystem::path> dirs,
                 std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace tessary
