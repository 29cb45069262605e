// One supervised child: started as the leader of its own process group, its
// standard output and error read on two threads that stamp every line with
// the instant it was complete, and ended with everything it started
// (SIGTERM to the group, a 100 ms grace, then SIGKILL).
//
// Nothing of a child outlives it: every descriptor is close-on-exec and the
// spawn closes any other (but the one its extra input is read from and those
// it is passed), the
// reader and writer threads stop when the process
// is finished even if a descendant that left the group holds a pipe, and each
// stream's output is bounded by the command's cap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessary-core/io/posix.h"

namespace tessary {

using MonoTime = std::chrono::steady_clock::time_point;

// Bytes of one stream kept by default before the child is stopped.
inline constexpr std::uint64_t kDefaultOutputCap = std::uint64_t{256} << 20;

enum class ChildStream { kStdout, kStderr };

// The descriptor a child reads its extra input from.
inline constexpr int kExtraInputFd = 3;
// The first of the descriptors a child is passed (`Command::passed_fds`).
inline constexpr int kFirstPassedFd = kExtraInputFd + 1;

// Another user for a child to run as: its supplementary groups, its group
// and its user are set, in that order, before its program starts. Only a
// process with the right to change them (root) can start one.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups = {};

  friend bool operator==(const RunAs&, const RunAs&) = default;
};

// Namespaces of the child's own, entered before its program runs: made as
// root where this process may, else inside a user namespace whose root is
// this process's user, left for one that maps that user back, so that the
// program runs as that user, without capabilities, as it would have. What
// the program starts stays in them and cannot change what was set there.
struct ChildNamespaces {
  // A kernel setting of a new IPC namespace, named below /proc/sys
  // ("kernel/shmmax"); one this kernel lacks is left out.
  struct Setting {
    std::string name;
    std::string value;
  };
  // A memory file system of a new mount namespace, private to it, mounted
  // at `at` (made where missing) with `options` ("size=...,nr_inodes=...").
  struct Tmpfs {
    std::filesystem::path at;
    std::string options;
  };
  std::vector<Setting> ipc = {};
  std::vector<Tmpfs> tmpfs = {};  // in order: a later one may be inside an earlier
  // For a child of root: a user namespace of its own first, every user and
  // group mapped to itself, in which no further user namespace may be made.
  // What the program starts keeps its users and their files, and once it has
  // given up root it can make no namespace of its own, nor, through one, a
  // memory file system or IPC limits the kernel sized for nobody.
  bool sealed_users = false;

  bool empty() const { return ipc.empty() && tmpfs.empty() && !sealed_users; }
};

// What a child does to itself after its start and before its program runs,
// so that nothing the program starts is outside it.
struct ChildConfinement {
  // Control-group directories (cgroup v1 or v2) the child joins, its pid
  // written to each one's `cgroup.procs`. They are the child's own: ending
  // or finishing the child ends every process left in them.
  std::vector<std::filesystem::path> cgroups = {};
  // The child's OOM score adjustment (-1000 to 1000), which what it starts
  // inherits: 1000 makes it the kernel's first choice when memory runs out.
  // A child of a process that keeps its memory closed to others (not
  // dumpable) opens it for this write alone. Set by root, it is also the
  // lowest the child's processes may set; set by another user, they may
  // lower it again as far as this process's own lowest.
  std::optional<int> oom_score_adj = std::nullopt;
  ChildNamespaces namespaces = {};

  bool empty() const { return cgroups.empty() && !oom_score_adj && namespaces.empty(); }
};

// A command prepared for a start. The child inherits this process's
// environment (those of its variables `env_inherited` names, when it names
// any) with `env_set` applied in order (a later pair wins) and then
// `env_remove`.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  // The names of this process's variables the child inherits; one ending in
  // `*` keeps every name it begins (`LC_*`). None: all of them.
  std::optional<std::vector<std::string>> env_inherited = std::nullopt;
  std::optional<std::filesystem::path> cwd;
  bool stdin_piped = false;  // else the null device
  bool stdout_piped = true;
  bool stderr_piped = true;
  std::uint64_t output_cap = kDefaultOutputCap;  // per stream
  // Bytes the child finds on descriptor `kExtraInputFd`, read from its start
  // to their end, written afresh for each start: words a wrapper takes from
  // a descriptor rather than its command line, where others would see them.
  std::optional<std::string> extra_input = std::nullopt;
  // Open descriptors of this process the child finds at `kFirstPassedFd`
  // onward, in this order (a directory a wrapper mounts, held open so that
  // nothing can be swapped in at its path meanwhile); they stay this
  // process's own. A sealed memory file (F_SEAL_WRITE) is passed as a copy
  // read from its start, so that each child reads all of it, whatever
  // another read before.
  std::vector<int> passed_fds = {};
  // None: this process's user.
  std::optional<RunAs> run_as = std::nullopt;
  // Started confined: a child that cannot be is not started, and the start
  // fails with the reason.
  ChildConfinement confinement = {};
};

// Shown each command before its start and each child after it; shared by
// the jobs of a run, so it must be safe to call from any thread.
class ProcessSupervisor {
 public:
  virtual ~ProcessSupervisor() = default;
  virtual void before_spawn(const Command& command) = 0;
  virtual void after_spawn(pid_t pid) = 0;
};

// Complete lines of standard output that arrived together (the last bytes of
// a stream may lack their newline), as a span of the output's text, and the
// instant they were read. Lines read at one instant share one span, which
// loses nothing of their timing.
struct StampedLine {
  MonoTime at;
  std::size_t begin = 0;
  std::size_t size = 0;

  friend bool operator==(const StampedLine&, const StampedLine&) = default;
};

struct StdoutEvent {
  enum class Kind { kLine, kClosed, kTimedOut };
  Kind kind;
  std::string bytes;  // a line
};

// What a finished process leaves: both outputs decoded as UTF-8 (invalid
// sequences replaced by U+FFFD), each held once, and the stamped
// standard-output lines as spans of its text.
struct Finished {
  std::string stdout_text;
  std::string stderr_text;
  std::vector<StampedLine> stdout_lines;  // in order, covering `stdout_text`
  std::optional<ChildStream> capped;  // the stream that passed its cap
};

class Process {
 public:
  // Starts `command`. Standard output and error must be piped.
  static std::expected<Process, IoError> spawn_supervised(Command command,
                                                          ProcessSupervisor* supervisor);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // terminates the tree unless the process was finished

  pid_t pid() const;
  // Whether the child leads its own process group (signals reach the group).
  bool leads_group() const;

  // The child's standard-input pipe, once; an empty handle after that or
  // when the command did not pipe it.
  UniqueFd take_stdin();
  // Writes `text` to the child's standard input on a thread of its own and
  // then closes it; a reader that goes away ends the writing silently. The
  // thread is stopped and joined by `finish`. Nothing happens without a pipe.
  void feed_stdin(std::string text);

  // Waits for the child's exit until `deadline`: its raw wait status, none
  // when the deadline passed first, or the failure of the wait.
  std::expected<std::optional<int>, std::error_code> wait_until(MonoTime deadline);

  // The stream whose output passed the command's cap, once it has.
  std::optional<ChildStream> capped() const;

  // Moves output of both pipes into this process until `deadline` or until
  // both have ended; a silent pipe never holds up the other for long.
  void drain_pipes_until(MonoTime deadline);
  // The next standard-output line before `deadline`; standard error waits.
  StdoutEvent recv_stdout_until(MonoTime deadline);

  // Ends the process. `force` terminates the tree whether or not the output
  // has ended; otherwise it is terminated only when a descendant still holds
  // a pipe after a 100 ms drain. Output that arrives during the termination
  // and a final 250 ms drain is kept.
  Finished finish(bool force) &&;

  struct State;

 private:
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts `command` in a session of its own, so that it outlives this process
// and its process group id is its pid; its three streams go to the null
// device. Nobody reaps it here: the caller keeps the pid.
std::expected<pid_t, IoError> spawn_detached(const Command& command);

}  // namespace tessary
