#include "tessary-core/io/cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "tessary-core/io/posix.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split(std::string_view text, char by) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(by, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A mount point as mountinfo writes it: space, tab, newline and backslash
// as three octal digits after a backslash.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t at = 0; at < field.size(); ++at) {
    if (field[at] == '\\' && at + 3 < field.size()) {
      const std::string_view digits = field.substr(at + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        at += 3;
        continue;
      }
    }
    out += field[at];
  }
  return out;
}

// `own`, a group's path from its hierarchy's root, below a mount of the
// hierarchy whose root is `root`; none when the mount does not show it.
std::optional<fs::path> below(const fs::path& mount, std::string_view root, std::string_view own) {
  const fs::path relative = fs::path(std::string(own)).lexically_relative(std::string(root));
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative == "." ? mount : mount / relative;
}

}  // namespace

OwnCgroups own_cgroups(std::string_view proc_cgroup, std::string_view mountinfo) {
  // This process's path in each hierarchy: "" for v2's, else its controllers.
  std::optional<std::string_view> unified_path, memory_path, pids_path;
  for (std::string_view line : split(proc_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) unified_path = path;
    for (std::string_view controller : split(controllers, ',')) {
      if (controller == "memory") memory_path = path;
      if (controller == "pids") pids_path = path;
    }
  }
  OwnCgroups own;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    const std::string_view root = fields[3];
    const fs::path mount = unescaped(fields[4]);
    if (tail[0] == "cgroup2" && unified_path && !own.unified) {
      own.unified = below(mount, root, *unified_path);
    } else if (tail[0] == "cgroup") {
      for (std::string_view option : split(tail[2], ',')) {
        if (option == "memory" && memory_path && !own.memory) {
          own.memory = below(mount, root, *memory_path);
        }
        if (option == "pids" && pids_path && !own.pids) own.pids = below(mount, root, *pids_path);
      }
    }
  }
  return own;
}

OwnCgroups own_cgroups() {
  return own_cgroups(read_cgroup_file("/proc/self/cgroup"),
                     read_cgroup_file("/proc/self/mountinfo"));
}

std::string read_cgroup_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  return read_all(fd.get()).value_or(std::string());
}

std::expected<void, std::error_code> write_cgroup_file(const fs::path& file,
                                                       std::string_view text) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(last_error());
  for (;;) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n == static_cast<ssize_t>(text.size())) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    // A value cut short is no value to the kernel.
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
}

std::vector<pid_t> cgroup_members(const fs::path& dir) {
  std::vector<pid_t> pids;
  const std::string text = read_cgroup_file(dir / "cgroup.procs");
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    pid_t pid = 0;
    const auto [next, error] = std::from_chars(at, end, pid);
    if (error == std::errc() && pid > 0) pids.push_back(pid);
    at = next;
    while (at < end && (*at < '0' || *at > '9')) ++at;
  }
  return pids;
}

bool end_cgroups(std::span<const fs::path> dirs, std::chrono::milliseconds patience) {
  using namespace std::chrono_literals;
  // cgroup v2 ends a group at once. Under v1 each round below kills every
  // member it finds, so what a member forks meanwhile dies in the next: the
  // groups' limits are left as they are, which tell why they were ended.
  for (const fs::path& dir : dirs) {
    std::error_code ignored;
    if (fs::exists(dir / "cgroup.kill", ignored)) (void)write_cgroup_file(dir / "cgroup.kill", "1");
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (auto pause = 1ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms)) {
    bool empty = true;
    for (const fs::path& dir : dirs) {
      for (const pid_t pid : cgroup_members(dir)) {
        empty = false;
        ::kill(pid, SIGKILL);
      }
    }
    if (empty) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace tessary
