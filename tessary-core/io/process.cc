#include "tessary-core/io/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "codec/utf8.h"
#include "tessary-core/io/cgroup.h"
#include "tessary-core/io/adoption.h"
#include "tessary-core/io/keeper.h"
#include "tessary-core/io/reaper.h"

extern char** environ;

namespace tessary {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadSize = 8192;  // at most this much per read

std::error_code errno_code(int error) { return std::error_code(error, std::system_category()); }

// A write to a pipe whose reader is gone must fail with EPIPE, not end the
// process; children get the default disposition back at their start.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// Named, not file-local: a process's state holds them, and GCC warns of a
// class whose fields are file-local types where this file is compiled in a
// batch.
namespace process_state {

// What the reader threads have sent and the process has not yet taken. Both
// pipes share one lock and one signal, so that a wait wakes for either.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable ready;
};

// Past this much output a stream's text is given the room of its whole cap
// at once: growing it step by step would copy it, and hold it twice while it
// does. The room only costs memory once it is written.
constexpr std::size_t kSmallOutput = std::size_t{1} << 20;

// One pipe's side of the mailbox: every byte received from it, held once,
// its complete lines decoded and stamped with the instant they were read
// (only the last bytes of a stream may lack their newline). Guarded by the
// mailbox's lock.
struct Drain {
  std::string text;
  std::size_t complete = 0;  // the decoded, complete lines end here
  std::vector<StampedLine> batches;
  bool sender_done = false;
  std::size_t taken = 0;   // what the process has taken of `complete`
  std::size_t handed = 0;  // where answering line by line has reached
  bool closed = false;

  // Room for `more` bytes, without a copy of a large text.
  void make_room(std::size_t more, std::uint64_t cap) {
    const std::size_t needed = text.size() + more;
    if (needed <= text.capacity() || needed <= kSmallOutput) return;
    text.reserve(std::max<std::size_t>(needed, static_cast<std::size_t>(cap)));
  }

  // Everything up to `end` is complete: decoded and stamped as one batch.
  void publish(std::size_t end) {
    if (end <= complete) return;
    const std::string_view piece = std::string_view(text).substr(complete, end - complete);
    if (!codec::valid_utf8(piece)) {
      // Decoded in place: a line's bytes never straddle a batch, so the text
      // reads as the lossy decoding of the whole output.
      const std::string decoded = codec::decode_lossy(piece);
      const std::string rest = text.substr(end);
      text.resize(complete);
      text += decoded;
      text += rest;
      end = complete + decoded.size();
    }
    batches.push_back({std::chrono::steady_clock::now(), complete, end - complete});
    complete = end;
  }

  void take_queued() {
    taken = complete;
    if (sender_done) closed = true;
  }

  bool has_news() const { return complete > taken || sender_done; }

  std::optional<std::string> next_line() {
    if (handed >= taken) return std::nullopt;
    const std::size_t newline = text.find('\n', handed);
    const std::size_t end = newline == std::string::npos || newline >= taken ? taken : newline + 1;
    std::string line = text.substr(handed, end - handed);
    handed = end;
    return line;
  }
};

}  // namespace process_state

namespace {

using process_state::Drain;
using process_state::Mailbox;

// The last bytes of a stream are published, even without their newline, and
// nothing more comes.
void end_stream(Mailbox& mailbox, Drain& drain) {
  {
    std::lock_guard lock(mailbox.mutex);
    drain.publish(drain.text.size());
    drain.sender_done = true;
  }
  mailbox.ready.notify_all();
}

// Reads `fd` until its end or a stop, publishing complete lines. Past the
// cap the stream ends for the process, and what follows is read and dropped:
// a child being ended must not block on a full pipe.
void read_pipe(int fd, int stop_fd, Mailbox& mailbox, Drain& drain, std::uint64_t cap,
               ChildStream which, std::atomic<int>& capped) {
  char buffer[kReadSize];
  std::uint64_t total = 0;
  bool over = false;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(fd, buffer, kReadSize);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (over) continue;
    std::size_t take = static_cast<std::size_t>(n);
    over = total + take > cap;
    if (over) take = static_cast<std::size_t>(cap - total);
    total += take;
    // Only the bytes just read can hold a new line end: searching all that
    // is held would cost quadratic time on a long line.
    const std::string_view read(buffer, take);
    const std::size_t last = read.rfind('\n');
    bool published = false;
    {
      std::lock_guard lock(mailbox.mutex);
      drain.make_room(take, cap);
      const std::size_t held = drain.text.size();
      drain.text.append(read);
      if (last != std::string_view::npos) {
        drain.publish(held + last + 1);
        published = true;
      }
    }
    if (published) mailbox.ready.notify_all();
    if (over) {
      capped.store(static_cast<int>(which));
      end_stream(mailbox, drain);
    }
  }
  if (!over) end_stream(mailbox, drain);
}

// Writes `text` to `fd` until it is all written, the reader goes or a stop.
void write_pipe(UniqueFd fd, std::string text, int stop_fd) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
      continue;
    }
    return;  // a broken pipe or any other failure ends the writing silently
  }
}

// The search of execvp over the child's own PATH: the first executable
// regular file, else "permission denied" when a candidate was found but is
// not executable, else "not found".
std::expected<std::string, std::error_code> resolve_program(const std::string& program,
                                                            std::string_view path_var) {
  if (program.empty()) return std::unexpected(errno_code(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_var.find(':', start);
    std::string_view dir = path_var.substr(start, colon == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : colon - start);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::unexpected(errno_code(denied ? EACCES : ENOENT));
}

// Whether `name` is one `kept` names, a `*` at a kept name's end standing
// for any rest.
bool inherited(std::string_view name, const std::vector<std::string>& kept) {
  return std::ranges::any_of(kept, [&](std::string_view pattern) {
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
  });
}

std::vector<std::string> child_environment(const Command& command) {
  const auto name_of = [](const std::string& entry) {
    return std::string_view(entry).substr(0, entry.find('='));
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (command.env_inherited && !inherited(name_of(text), *command.env_inherited)) continue;
    env.push_back(std::move(text));
  }
  const auto remove = [&](std::string_view name) {
    std::erase_if(env, [&](const std::string& entry) { return name_of(entry) == name; });
  };
  for (const auto& [name, value] : command.env_set) {
    remove(name);
    env.push_back(name + "=" + value);
  }
  for (const std::string& name : command.env_remove) remove(name);
  return env;
}

std::string_view path_of(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) return std::string_view(entry).substr(5);
  }
  return "/bin:/usr/bin";
}

// The program, then its arguments.
std::vector<std::string> command_line(const Command& command) {
  std::vector<std::string> texts;
  texts.reserve(command.args.size() + 1);
  texts.push_back(command.program);
  texts.insert(texts.end(), command.args.begin(), command.args.end());
  return texts;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// A file in memory that holds `bytes`, read from its start.
std::expected<UniqueFd, std::error_code> memory_file(std::string_view bytes) {
  UniqueFd fd(::memfd_create("tessary-input", MFD_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (auto written = write_all(fd.get(), bytes); !written) return std::unexpected(written.error());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(last_error());
  return fd;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;

  static std::expected<Pipe, std::error_code> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

// posix_spawn's attribute and file-action objects, destroyed with the scope.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;

  // The child starts with no signal blocked and SIGPIPE at its default, in
  // the group or session that `flags` asks for.
  void start_clean(short flags) {
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
  }
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Where a child's descriptors come from: the three streams (no input: the
// null device), its extra input and the descriptors it is passed, each
// numbered above every place one is put.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
  int extra = -1;
  std::vector<int> passed;

  // The first descriptor the child is not given.
  int first_unheld() const {
    if (!passed.empty()) return kFirstPassedFd + static_cast<int>(passed.size());
    return extra >= 0 ? kExtraInputFd + 1 : kExtraInputFd;
  }
};

// A sealed memory file's bytes in a memory file of their own, read from the
// start without moving the file's offset, which its other launches share.
std::expected<UniqueFd, std::error_code> fresh_copy(int fd) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return memory_file(bytes);
}

// Copies of `fds` numbered above every place a child's descriptor is put,
// so that putting one never overwrites another still to be put.
std::expected<std::vector<UniqueFd>, std::error_code> passable(const std::vector<int>& fds) {
  std::vector<UniqueFd> copies;
  const int above = kFirstPassedFd + static_cast<int>(fds.size());
  for (const int fd : fds) {
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals >= 0 && (seals & F_SEAL_WRITE) != 0) {
      auto fresh = fresh_copy(fd);
      if (!fresh) return std::unexpected(fresh.error());
      const int copy = ::fcntl(fresh->get(), F_DUPFD_CLOEXEC, above);
      if (copy < 0) return std::unexpected(last_error());
      copies.emplace_back(copy);
      continue;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
    if (copy < 0) return std::unexpected(last_error());
    copies.emplace_back(copy);
  }
  return copies;
}

// Why a confined child did not reach its program, as it reports it.
struct ChildFailure {
  // 0: its program; 1 + n: joining the n-th control group; -1: its OOM
  // score; -2: taking its user; -3: entering its namespaces; -4: the
  // `index`-th IPC setting; -5: the `index`-th memory file system; -6: its
  // sealed user namespace
  int step = 0;
  int error = 0;
  int index = 0;
};

// A child's namespaces as it enters them, every text made before the fork.
struct NamespaceStart {
  int kinds = 0;  // the CLONE_NEW* flags
  bool sealed_users = false;
  std::vector<std::string> setting_paths = {};
  std::vector<std::string> setting_values = {};
  std::vector<std::string> mount_points = {};
  std::vector<std::string> mount_options = {};
  // Without the right to make them as it is: this user as root of a user
  // namespace of its own, and back as itself in one below it.
  std::string outer_uid_map, outer_gid_map, inner_uid_map, inner_gid_map;
};

// Everything the child writes, made before the fork: after it, the child
// runs system calls only (another thread may hold the allocator's lock).
struct ConfinedStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  ChildFds fds;
  const RunAs* run_as = nullptr;  // none: this process's user
  const char* cwd = nullptr;
  std::vector<std::string> procs = {};  // each control group's `cgroup.procs`
  std::string oom_score_adj = {};       // empty: left as it is
  NamespaceStart namespaces = {};
};

[[noreturn]] void child_failed(int report, int step, int index = 0) {
  const ChildFailure failure{step, errno, index};
  [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
  ::_exit(127);
}

// Writes all of `text` to `path`, in the child.
bool child_write(const char* path, const char* text, std::size_t size) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, text, size);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  errno = error;
  return n == static_cast<ssize_t>(size);
}

// Writes a user namespace's maps of the child's own. A process that keeps
// its memory closed (not dumpable) has its /proc files owned by root, so
// the child opens its memory for these writes alone; the server's pages it
// holds are closed again before anything else runs.
bool child_map(const NamespaceStart& ns, bool outer) {
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 1);
  // Setting the groups stays refused below the outer namespace.
  const bool mapped =
      (!outer || child_write("/proc/self/setgroups", "deny", 4)) &&
      (outer ? child_write("/proc/self/uid_map", ns.outer_uid_map.data(), ns.outer_uid_map.size())
             : child_write("/proc/self/uid_map", ns.inner_uid_map.data(), ns.inner_uid_map.size())) &&
      (outer ? child_write("/proc/self/gid_map", ns.outer_gid_map.data(), ns.outer_gid_map.size())
             : child_write("/proc/self/gid_map", ns.inner_gid_map.data(), ns.inner_gid_map.size()));
  const int error = errno;
  if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 0);
  errno = error;
  return mapped;
}

// Has the child's maps written from the namespace it leaves, by a helper
// forked before it leaves: a process may map only its own user from inside.
// Every id is mapped to itself, and the namespace may hold no other: its
// count is set to none before anything else runs in it.
bool child_seal_users() {
  const int self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int go[2];
  if (self < 0 || ::pipe2(go, O_CLOEXEC) != 0) return false;
  const pid_t helper = ::fork();
  if (helper < 0) return false;
  if (helper == 0) {
    char entered = 0;
    if (::read(go[0], &entered, 1) != 1) ::_exit(EIO);
    constexpr std::string_view kAll = "0 0 4294967295";
    for (const char* map : {"uid_map", "gid_map"}) {
      const int fd = ::openat(self, map, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, kAll.data(), kAll.size()) != static_cast<ssize_t>(kAll.size())) {
        ::_exit(errno & 0xff);
      }
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  const bool entered = ::unshare(CLONE_NEWUSER) == 0;
  const int error = errno;
  if (entered) {
    [[maybe_unused]] const ssize_t n = ::write(go[1], "x", 1);
  }
  ::close(go[1]);
  ::close(self);
  int status = 0;
  while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
  }
  if (!entered) {
    errno = error;
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    return false;
  }
  return child_write("/proc/sys/user/max_user_namespaces", "0", 1);
}

// Enters the child's namespaces, in the child; a failure is reported.
void child_enter_namespaces(const NamespaceStart& ns, int report) {
  if (ns.sealed_users && !child_seal_users()) child_failed(report, -6);
  if (ns.kinds == 0) return;
  bool own_user = false;
  if (::unshare(ns.kinds) != 0) {
    if (errno != EPERM) child_failed(report, -3);
    if (::unshare(CLONE_NEWUSER | ns.kinds) != 0 || !child_map(ns, true)) child_failed(report, -3);
    own_user = true;
  }
  // Nothing mounted here reaches the host's namespace.
  if ((ns.kinds & CLONE_NEWNS) != 0 &&
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    child_failed(report, -3);
  }
  for (std::size_t at = 0; at < ns.setting_paths.size(); ++at) {
    const std::string& value = ns.setting_values[at];
    if (!child_write(ns.setting_paths[at].c_str(), value.data(), value.size()) && errno != ENOENT) {
      child_failed(report, -4, static_cast<int>(at));
    }
  }
  for (std::size_t at = 0; at < ns.mount_points.size(); ++at) {
    const char* point = ns.mount_points[at].c_str();
    if ((::mkdir(point, 0755) != 0 && errno != EEXIST) ||
        ::mount("tmpfs", point, "tmpfs", MS_NOSUID | MS_NODEV, ns.mount_options[at].c_str()) != 0) {
      child_failed(report, -5, static_cast<int>(at));
    }
  }
  if (own_user && (::unshare(CLONE_NEWUSER) != 0 || !child_map(ns, false))) {
    child_failed(report, -3);
  }
}

// Puts `from` at `to` in a child about to exec, open across it.
bool put(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

[[noreturn]] void run_confined_child(const ConfinedStart& start, int report) {
  // The group first, so that a signal to it reaches the child at once.
  ::setpgid(0, 0);
  // The pid in decimal, without the allocator.
  constexpr std::size_t kDigits = 16;
  char pid_text[kDigits];
  std::size_t at = kDigits;
  for (pid_t pid = ::getpid(); pid > 0 && at > 0; pid /= 10) {
    pid_text[--at] = static_cast<char>('0' + pid % 10);
  }
  const std::size_t pid_size = kDigits - at;
  // Before the user is given up, which may not write the groups.
  for (std::size_t group = 0; group < start.procs.size(); ++group) {
    if (!child_write(start.procs[group].c_str(), pid_text + at, pid_size)) {
      child_failed(report, static_cast<int>(group) + 1);
    }
  }
  // A child of a process that keeps its memory closed to others (not
  // dumpable) may not write its own /proc files unless it is root: it opens
  // its memory for this write alone, as for its maps below.
  if (!start.oom_score_adj.empty()) {
    const int dumpable = ::prctl(PR_GET_DUMPABLE);
    if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 1);
    const bool set = child_write("/proc/self/oom_score_adj", start.oom_score_adj.data(),
                                 start.oom_score_adj.size());
    const int error = errno;
    if (dumpable == 0) ::prctl(PR_SET_DUMPABLE, 0);
    errno = error;
    if (!set) child_failed(report, -1);
  }
  // Before the user is given up, which may not make them.
  child_enter_namespaces(start.namespaces, report);
  const ChildFds& fds = start.fds;
  const int in = fds.in >= 0 ? fds.in : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || !put(in, 0) || !put(fds.out, 1) || !put(fds.err, 2)) child_failed(report, 0);
  if (fds.extra >= 0 && !put(fds.extra, kExtraInputFd)) child_failed(report, 0);
  if (fds.extra < 0 && !fds.passed.empty()) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || !put(null, kExtraInputFd)) child_failed(report, 0);
  }
  for (std::size_t place = 0; place < fds.passed.size(); ++place) {
    if (!put(fds.passed[place], kFirstPassedFd + static_cast<int>(place))) child_failed(report, 0);
  }
  if (start.cwd != nullptr && ::chdir(start.cwd) != 0) child_failed(report, 0);
  // Everything else is closed by the exec, the report's pipe among it.
  if (::syscall(SYS_close_range, fds.first_unheld(), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    child_failed(report, 0);
  }
  if (start.run_as != nullptr) {
    // Each call changes this thread alone, the only one a forked child has.
    const RunAs& as = *start.run_as;
    if (::syscall(SYS_setgroups, as.groups.size(), as.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, as.gid, as.gid, as.gid) != 0 ||
        ::syscall(SYS_setresuid, as.uid, as.uid, as.uid) != 0) {
      child_failed(report, -2);
    }
  }
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(start.program, start.argv, start.envp);
  child_failed(report, 0);
}

// Forks a child that confines itself before its program runs; its failure
// to is the start's. Signals stay blocked in the child until its exec, so
// that no handler of this process runs in it.
std::expected<pid_t, IoError> fork_confined(const ConfinedStart& start,
                                            const ChildConfinement& confinement) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::of(last_error()));
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);
  // Above every descriptor the child moves into place.
  UniqueFd report(::fcntl(report_write.get(), F_DUPFD_CLOEXEC, start.fds.first_unheld()));
  if (report.get() < 0) return std::unexpected(IoError::of(last_error()));
  report_write = UniqueFd();

  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_confined_child(start, report.get());
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(IoError::of(errno_code(fork_error)));
  report = UniqueFd();

  ChildFailure failure;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the exec closed the report
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) {
    return std::unexpected(IoError{errno_code(EIO), "the child died before its program started"});
  }
  const std::error_code code = errno_code(failure.error);
  if (failure.step > 0 && static_cast<std::size_t>(failure.step) <= confinement.cgroups.size()) {
    const std::filesystem::path& group = confinement.cgroups[failure.step - 1];
    return std::unexpected(IoError{
        code, fmt::format("the child could not join the control group {}: {}", group.string(),
                          code.message())});
  }
  const ChildNamespaces& ns = confinement.namespaces;
  if (failure.step == -3) {
    return std::unexpected(IoError{
        code, fmt::format("the child could not enter namespaces of its own: {}", code.message())});
  }
  if (failure.step == -4 && static_cast<std::size_t>(failure.index) < ns.ipc.size()) {
    const ChildNamespaces::Setting& setting = ns.ipc[failure.index];
    return std::unexpected(IoError{
        code, fmt::format("the child could not set {} to {} in its IPC namespace: {}",
                          setting.name, setting.value, code.message())});
  }
  if (failure.step == -5 && static_cast<std::size_t>(failure.index) < ns.tmpfs.size()) {
    const ChildNamespaces::Tmpfs& tmpfs = ns.tmpfs[failure.index];
    return std::unexpected(IoError{
        code, fmt::format("the child could not mount a memory file system ({}) at {}: {}",
                          tmpfs.options, tmpfs.at.string(), code.message())});
  }
  if (failure.step == -6) {
    return std::unexpected(IoError{
        code, fmt::format("the child could not make a user namespace of its own where no other "
                          "may be made: {}",
                          code.message())});
  }
  if (failure.step == -1) {
    return std::unexpected(IoError{
        code, fmt::format("the child could not set its OOM score adjustment to {}: {}",
                          start.oom_score_adj, code.message())});
  }
  if (failure.step == -2 && start.run_as != nullptr) {
    return std::unexpected(IoError{
        code, fmt::format("the child could not run as user {}: {}", start.run_as->uid,
                          code.message())});
  }
  return std::unexpected(IoError::of(code));
}

NamespaceStart namespace_start(const ChildNamespaces& namespaces) {
  NamespaceStart start;
  start.sealed_users = namespaces.sealed_users;
  if (!namespaces.ipc.empty()) start.kinds |= CLONE_NEWIPC;
  if (!namespaces.tmpfs.empty()) start.kinds |= CLONE_NEWNS;
  for (const ChildNamespaces::Setting& setting : namespaces.ipc) {
    start.setting_paths.push_back("/proc/sys/" + setting.name);
    start.setting_values.push_back(setting.value);
  }
  for (const ChildNamespaces::Tmpfs& tmpfs : namespaces.tmpfs) {
    start.mount_points.push_back(tmpfs.at.string());
    start.mount_options.push_back(tmpfs.options);
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  start.outer_uid_map = fmt::format("0 {} 1", uid);
  start.outer_gid_map = fmt::format("0 {} 1", gid);
  start.inner_uid_map = fmt::format("{} 0 1", uid);
  start.inner_gid_map = fmt::format("{} 0 1", gid);
  return start;
}

ConfinedStart confined_start(const Command& command, const std::string& program,
                             std::vector<char*>& argv, std::vector<char*>& envp, ChildFds fds) {
  ConfinedStart start{
      .program = program.c_str(), .argv = argv.data(), .envp = envp.data(), .fds = fds};
  if (command.cwd) start.cwd = command.cwd->c_str();
  if (command.run_as) start.run_as = &*command.run_as;
  for (const std::filesystem::path& group : command.confinement.cgroups) {
    start.procs.push_back((group / "cgroup.procs").string());
  }
  if (command.confinement.oom_score_adj) {
    start.oom_score_adj = std::to_string(*command.confinement.oom_score_adj);
  }
  start.namespaces = namespace_start(command.confinement.namespaces);
  return start;
}

}  // namespace

struct Process::State {
  pid_t pid = -1;
  bool group = true;
  bool child_present = true;  // not yet released by `finish`
  bool reaped = false;
  int wait_status = 0;
  UniqueFd pidfd;
  UniqueFd stdin_fd;
  UniqueFd stop;  // readable once the threads are to stop
  Mailbox mailbox;
  Drain drains[2];
  std::thread readers[2];
  std::thread writer;
  std::atomic<int> capped{-1};
  std::vector<std::filesystem::path> cgroups;  // the child's own
  // Between SIGTERM and SIGKILL to the child's group; it ends as the child does.
  std::chrono::milliseconds grace = 100ms;

  ~State() {
    if (child_present) {
      terminate();
      release_child();
    }
    stop_threads();
  }

  // What `kill` takes to reach the child and everything it started.
  pid_t target() const { return group ? -pid : pid; }

  // Ended and reaped: the keeper has nothing left to end.
  void release_child() {
    // What the child left in its own control groups goes with it.
    if (!cgroups.empty()) (void)end_cgroups(cgroups);
    child_present = false;
    keeper::forget(target());
    adoption::finished(pid);
  }

  void stop_threads() {
    if (stop.get() >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop.get(), &one, sizeof one);
    }
    for (std::thread& reader : readers) {
      if (reader.joinable()) reader.join();
    }
    if (writer.joinable()) writer.join();
  }

  std::expected<std::optional<int>, std::error_code> wait_until(MonoTime deadline) {
    for (;;) {
      if (reaped) return wait_status;
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        reaped = true;
        wait_status = status;
        continue;
      }
      if (got < 0 && errno != EINTR) return std::unexpected(last_error());
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
      if (pidfd.get() < 0) left = std::min<std::chrono::nanoseconds>(left, 2ms);
      const timespec slice = {static_cast<time_t>(left.count() / 1'000'000'000),
                              static_cast<long>(left.count() % 1'000'000'000)};
      if (pidfd.get() >= 0) {
        pollfd fd = {pidfd.get(), POLLIN, 0};
        ::ppoll(&fd, 1, &slice, nullptr);
      } else {
        ::nanosleep(&slice, nullptr);
      }
    }
  }

  void reap() {
    while (!reaped) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, 0);
      if (got == pid) {
        reaped = true;
        wait_status = status;
      } else if (got < 0 && errno != EINTR) {
        return;
      }
    }
  }

  // SIGTERM, a grace, then SIGKILL: to the whole group even when the child
  // already exited, so that descendants still in it die too.
  void terminate() {
    ::kill(group ? -pid : pid, SIGTERM);
    (void)wait_until(std::chrono::steady_clock::now() + grace);
    if (group) {
      ::kill(-pid, SIGKILL);
    } else if (!reaped) {
      ::kill(pid, SIGKILL);
    }
    reap();
    // And those that left the group, where the child's control groups hold them.
    if (!cgroups.empty()) (void)end_cgroups(cgroups);
  }

  bool both_closed() const { return drains[0].closed && drains[1].closed; }

  // Takes whatever has arrived on both pipes, waiting until `deadline` for
  // something when nothing has.
  void take_until(MonoTime deadline) {
    std::unique_lock lock(mailbox.mutex);
    mailbox.ready.wait_until(lock, deadline, [&] {
      return (!drains[0].closed && drains[0].has_news()) ||
             (!drains[1].closed && drains[1].has_news());
    });
    for (Drain& drain : drains) {
      if (!drain.closed) drain.take_queued();
    }
  }

  void drain_until(MonoTime deadline) {
    while (!both_closed() && std::chrono::steady_clock::now() < deadline) take_until(deadline);
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

std::expected<Process, IoError> Process::spawn_supervised(Command command,
                                                          ProcessSupervisor* supervisor) {
  // Checked before the start, so that no child is left without its pipes.
  if (!command.stdout_piped) return std::unexpected(IoError{{}, "child stdout was not piped"});
  if (!command.stderr_piped) return std::unexpected(IoError{{}, "child stderr was not piped"});
  ignore_sigpipe();

  std::vector<std::string> env = child_environment(command);
  auto program = resolve_program(command.program, path_of(env));
  if (!program) return std::unexpected(IoError::of(program.error()));

  auto out = Pipe::make();
  if (!out) return std::unexpected(IoError::of(out.error()));
  auto err = Pipe::make();
  if (!err) return std::unexpected(IoError::of(err.error()));
  std::optional<Pipe> in;
  if (command.stdin_piped) {
    auto made = Pipe::make();
    if (!made) return std::unexpected(IoError::of(made.error()));
    in = std::move(*made);
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return std::unexpected(IoError::of(last_error()));
  UniqueFd extra;
  if (command.extra_input) {
    auto made = memory_file(*command.extra_input);
    if (!made) return std::unexpected(IoError::of(made.error()));
    extra = std::move(*made);
  }
  auto passed = passable(command.passed_fds);
  if (!passed) return std::unexpected(IoError::of(passed.error()));
  ChildFds fds{.in = in ? in->read.get() : -1,
               .out = out->write.get(),
               .err = err->write.get(),
               .extra = extra.get(),
               .passed = {}};
  for (const UniqueFd& fd : *passed) fds.passed.push_back(fd.get());

  SpawnSetup setup;
  if (in) {
    posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), 2);
  // After the three streams, whose sources it could otherwise take the place
  // of; a duplicate onto itself loses its close-on-exec all the same.
  if (extra.get() >= 0) posix_spawn_file_actions_adddup2(&setup.actions, extra.get(), kExtraInputFd);
  if (extra.get() < 0 && !fds.passed.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, kExtraInputFd, "/dev/null", O_RDONLY, 0);
  }
  for (std::size_t at = 0; at < fds.passed.size(); ++at) {
    posix_spawn_file_actions_adddup2(&setup.actions, fds.passed[at],
                                     kFirstPassedFd + static_cast<int>(at));
  }
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
  // The child gets its streams and nothing else of this process.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, fds.first_unheld());
  setup.start_clean(POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&setup.attributes, 0);

  std::vector<std::string> argv_texts = command_line(command);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env);

  if (supervisor != nullptr) supervisor->before_spawn(command);
  pid_t pid = -1;
  adoption::Starting starting;
  std::optional<IoError> failed;
  if (command.confinement.empty() && !command.run_as) {
    const int spawned = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes,
                                      argv.data(), envp.data());
    if (spawned != 0) failed = IoError::of(errno_code(spawned));
  } else {
    auto forked = fork_confined(confined_start(command, *program, argv, envp, fds),
                                command.confinement);
    if (forked) {
      pid = *forked;
    } else {
      failed = std::move(forked.error());
    }
  }
  if (!failed) starting.started(pid, true);
  passed->clear();
  out->write = UniqueFd();
  err->write = UniqueFd();
  extra = UniqueFd();
  if (in) in->read = UniqueFd();
  if (failed) return std::unexpected(std::move(*failed));

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->cgroups = command.confinement.cgroups;
  if (stands_in(command.args)) state->grace = kStandInGrace;
  const pid_t group = ::getpgid(pid);
  state->group = !(group >= 0 && group != pid);
  keeper::watch(state->target());
  state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (in) state->stdin_fd = std::move(in->write);
  state->stop = std::move(stop);
  if (supervisor != nullptr) supervisor->after_spawn(pid);

  const int stop_fd = state->stop.get();
  State& s = *state;
  s.readers[0] = std::thread([fd = std::move(out->read), stop_fd, &s, cap = command.output_cap] {
    read_pipe(fd.get(), stop_fd, s.mailbox, s.drains[0], cap, ChildStream::kStdout, s.capped);
  });
  s.readers[1] = std::thread([fd = std::move(err->read), stop_fd, &s, cap = command.output_cap] {
    read_pipe(fd.get(), stop_fd, s.mailbox, s.drains[1], cap, ChildStream::kStderr, s.capped);
  });
  return Process(std::move(state));
}

pid_t Process::pid() const { return state_->pid; }
bool Process::leads_group() const { return state_->group; }

UniqueFd Process::take_stdin() { return std::move(state_->stdin_fd); }

void Process::feed_stdin(std::string text) {
  UniqueFd fd = take_stdin();
  if (fd.get() < 0) return;
  state_->writer = std::thread(
      [fd = std::move(fd), text = std::move(text), stop_fd = state_->stop.get()]() mutable {
        write_pipe(std::move(fd), std::move(text), stop_fd);
      });
}

std::expected<std::optional<int>, std::error_code> Process::wait_until(MonoTime deadline) {
  return state_->wait_until(deadline);
}

std::optional<ChildStream> Process::capped() const {
  const int stream = state_->capped.load();
  if (stream < 0) return std::nullopt;
  return static_cast<ChildStream>(stream);
}

void Process::drain_pipes_until(MonoTime deadline) { state_->drain_until(deadline); }

StdoutEvent Process::recv_stdout_until(MonoTime deadline) {
  Drain& drain = state_->drains[0];
  std::unique_lock lock(state_->mailbox.mutex);
  if (auto line = drain.next_line()) return {StdoutEvent::Kind::kLine, std::move(*line)};
  if (drain.closed) return {StdoutEvent::Kind::kClosed, {}};
  if (std::chrono::steady_clock::now() >= deadline) return {StdoutEvent::Kind::kTimedOut, {}};
  if (!state_->mailbox.ready.wait_until(lock, deadline, [&] { return drain.has_news(); })) {
    return {StdoutEvent::Kind::kTimedOut, {}};
  }
  drain.take_queued();
  if (auto line = drain.next_line()) return {StdoutEvent::Kind::kLine, std::move(*line)};
  return {StdoutEvent::Kind::kClosed, {}};
}

Finished Process::finish(bool force) && {
  State& s = *state_;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  if (!force) s.drain_until(now() + 100ms);
  // A child that closed its output and runs on is ended too, so that none is
  // left running or unreaped.
  const auto exited = [&] {
    auto waited = s.wait_until(now());
    return waited && waited->has_value();
  };
  if (s.child_present && (force || !s.both_closed() || !exited())) s.terminate();
  s.drain_until(now() + 250ms);
  s.stop_threads();
  // What the readers sent before they stopped is kept too.
  {
    std::lock_guard lock(s.mailbox.mutex);
    for (Drain& drain : s.drains) drain.take_queued();
  }
  s.release_child();
  s.stdin_fd = UniqueFd();
  s.pidfd = UniqueFd();

  // The readers have stopped: what they held is moved out, never copied.
  Finished finished;
  Drain& out = s.drains[0];
  finished.stdout_text = std::move(out.text);
  finished.stdout_lines = std::move(out.batches);
  finished.stderr_text = std::move(s.drains[1].text);
  finished.capped = capped();
  state_.reset();
  return finished;
}

std::expected<pid_t, IoError> spawn_detached(const Command& command) {
  std::vector<std::string> env = child_environment(command);
  auto program = resolve_program(command.program, path_of(env));
  if (!program) return std::unexpected(IoError::of(program.error()));

  SpawnSetup setup;
  for (const int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                     0);
  }
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  setup.start_clean(POSIX_SPAWN_SETSID);

  std::vector<std::string> argv_texts = command_line(command);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env);
  pid_t pid = -1;
  adoption::Starting starting;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes,
                                    argv.data(), envp.data());
  if (spawned != 0) return std::unexpected(IoError::of(errno_code(spawned)));
  starting.started(pid, false);
  return pid;
}

}  // namespace tessary
