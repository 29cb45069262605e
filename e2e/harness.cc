/*
 * Starts programs as child processes with piped input and output, talks HTTP to them over sockets,
 * and writes the configuration, scripts and files they read. Child::start is the base: the fake
 * peers, the server, single commands and the mount tools all run through it, and the address a
 * peer or server announces on its output is where later requests connect. System::start joins the
 * parts in an order that matters: programs placed, peers started, agent files made, configuration
 * written from the announced addresses, ownership given, server last. Which programs run depends
 * on a process-wide placement that ProgramsForOtherUsers sets and clears. Failures to start come
 * back as a sentence in std::expected, while TempDir and the agent's sink throw.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codec/source.h"

// POSIX leaves this declaration to the program. The list is read and copied by environment_with;
// changes for a child go into the copy.
extern char** environ;

namespace halvora::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the moment of the call, so callers that also close a descriptor take this text
// first: close may set errno anew.
std::string system_error(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// An executable named without a slash, looked up on the child's PATH as a
// shell would.
std::string resolved(const std::string& program, const std::vector<std::string>& env) {
  // A name with a slash is not searched for. A relative one is taken from the child's working
  // directory, since execve runs after the chdir in Child::start.
  if (program.find('/') != std::string::npos) return program;
  // The search path when the child's environment has no PATH at all.
  std::string_view rest = "/usr/bin:/bin";
  for (const std::string& entry : env) {
    // `rest` becomes a view into the entry, so `env` must outlive the loop below. If PATH stood
    // there more than once, the last one would count.
    if (entry.starts_with("PATH=")) rest = std::string_view(entry).substr(5);
  }
  // Tries the directories in order, an empty one meaning the current directory: with "/a::/b" and
  // `prog` the candidates are /a/prog, ./prog and /b/prog. The check is made here, before the
  // fork, so it uses this process's rights and working directory.
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Nothing matched in the last directory. The bare name goes back, and execve then takes it as
    // a path in the child's working directory.
    if (colon == std::string_view::npos) return program;
    rest.remove_prefix(colon + 1);
  }
}

// Copies this process's environment and applies the changes in order: a value replaces or adds the
// variable, nullopt takes it away. With {"HOME", "/x"} and {"SUDO_USER", nullopt}, the copy has
// HOME=/x and no SUDO_USER.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  // The test for a null `entry` covers an environment emptied by clearenv(), which leaves
  // `environ` itself null.
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : changes) {
    std::erase_if(entries, [&](const std::string& e) {
      // The character after the name must be '=', or a change to PATH would also erase PATHEXT=...
      // The size test comes first so that this index exists.
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
             e[name.size()] == '=';
    });
    // Appended after the erase, so a name stands once in the result and a later change to the same
    // name wins.
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The array execve takes: pointers into `texts`, ended by a null. The strings are borrowed, so
// `texts` must neither change nor go away while the result is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// --- The built programs --------------------------------------------------------

std::filesystem::path fake_octoprint_program() { return HALVORA_E2E_FAKE_OCTOPRINT; }
std::filesystem::path fake_obico_program() { return HALVORA_E2E_FAKE_OBICO; }
std::filesystem::path obico_poster_program() { return HALVORA_E2E_OBICO_POSTER; }
std::filesystem::path fake_receiver_program() { return HALVORA_E2E_FAKE_RECEIVER; }
std::filesystem::path fake_anthropic_program() { return HALVORA_E2E_FAKE_ANTHROPIC; }
std::filesystem::path fake_openai_program() { return HALVORA_E2E_FAKE_OPENAI; }
namespace {
// Set while a `ProgramsForOtherUsers` lives.
struct ProgramsElsewhere {
  std::filesystem::path fake_agent;
  std::filesystem::path halvora;
  std::filesystem::path agent_bin_dir;
};
// Read by fake_agent_program, halvora_program and agent_bin_dir, so setting it moves all later
// starts to the placed programs. It has no lock: make a ProgramsForOtherUsers, or drop it, while
// no other thread asks for a path.
std::optional<ProgramsElsewhere> programs_elsewhere;

// The programs under test: this build's, or those in the directory that
// HALVORA_E2E_PROGRAMS names (CI's release build, as operators install it).
std::filesystem::path built_halvora() {
  const char* dir = std::getenv("HALVORA_E2E_PROGRAMS");
  // An empty variable counts as unset, and the build's own path compiled in is used.
  if (dir == nullptr || *dir == '\0') return HALVORA_E2E_HALVORA;
  // Made absolute because a child may be started in another working directory, where a relative
  // path would name something else.
  return std::filesystem::absolute(std::filesystem::path(dir) / "halvora");
}
}  // namespace

// HALVORA_E2E_PROGRAMS does not move the fake agent: it comes from this build, or from the
// placement made for other users.
std::filesystem::path fake_agent_program() {
  return programs_elsewhere ? programs_elsewhere->fake_agent : HALVORA_E2E_FAKE_AGENT;
}
std::filesystem::path halvora_program() {
  return programs_elsewhere ? programs_elsewhere->halvora : built_halvora();
}
// Taken from the client's directory rather than from a path of its own, so it follows both the
// environment variable and the placement for other users.
std::filesystem::path halvora_server_program() {
  return halvora_program().parent_path() / "halvora-server";
}
std::filesystem::path agent_bin_dir() {
  return programs_elsewhere ? programs_elsewhere->agent_bin_dir : HALVORA_E2E_AGENT_BIN_DIR;
}

// --- Temporary directories -------------------------------------------------------

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  std::string pattern = (base / "halvora-e2e-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in the string itself, so `pattern` is the real
  // path once the call succeeds. The directory starts as 0700 and is widened below.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(system_error("no temporary directory could be made"));
  }
  path_ = pattern;
  // A turn's agent of another user passes through to what it is shown here
  // (the skill's directory), as it would through a host's directories; it
  // lists nothing, and reads nothing its own mode keeps from it.
  ::chmod(path_.c_str(), 0711);
}

// A destructor must not throw, so removal errors land in `ignored` and whatever could not be
// removed stays behind.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// --- Child processes ----------------------------------------------------------------

struct Child::State {
  // Also the number of the child's process group, since start makes the child its group's leader;
  // hence the kills of -pid. It returns to -1 in end().
  pid_t pid = -1;
  // The exit code, or 128 plus the signal that ended the child; empty until reaped. It lies
  // outside the mutex, so wait, signal, kill and destruction of one child belong to one thread.
  std::optional<int> status;
  int stop[2] = {-1, -1};  // wakes the readers when the child is dropped
  // Guards the two texts, their closed flags and `out_taken`, which the reader threads and the
  // test's thread share.
  mutable std::mutex mutex;
  // Notified after each append and once when a pipe closes, so a waiter can look again at either
  // event.
  std::condition_variable arrived;
  std::string out;
  // Index in `out` of the first byte that read_line has not handed out. `out` itself is not
  // trimmed, so stdout_text still gives everything from the start.
  std::size_t out_taken = 0;
  bool out_closed = false;
  std::string err;
  bool err_closed = false;
  std::thread out_reader;
  std::thread err_reader;
  std::thread writer;

  // Collects a pipe until it closes or the child is dropped.
  void read(int fd, std::string& into, bool& closed) {
    char buffer[8192];
    for (;;) {
      // Waits on the child's pipe and the stop pipe together. A plain blocking read could hang for
      // as long as some process keeps the write end open, and end() could then not join this
      // thread.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop byte is left unread in its pipe, so the single byte end() writes wakes both
      // readers. By then the child has been killed, and drain takes what it had already written.
      if (fds[1].revents != 0) {
        drain(fd, into);
        break;
      }
      // Reached when the child's pipe has data or has hung up, so this read does not block: it
      // returns bytes, or 0 at the end.
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The read gives 0 once the last process holding the write end has closed it, which includes
      // programs the child itself started, not just the child.
      if (got <= 0) break;
      std::lock_guard lock(mutex);
      into.append(buffer, static_cast<std::size_t>(got));
      arrived.notify_all();
    }
    ::close(fd);
    // Set after the last append, so whoever sees `closed` under the lock has the complete text
    // before them.
    std::lock_guard lock(mutex);
    closed = true;
    arrived.notify_all();
  }

  // What the pipe still holds, once the child is being dropped.
  void drain(int fd, std::string& into) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[8192];
    ssize_t got;
    // The pipe was made non-blocking above, so the loop ends at end of file or at EAGAIN when the
    // pipe is empty. A process that left the child's group may still hold the write end, and a
    // blocking read would wait for it.
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mutex);
      into.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // Collects the child's exit if it has ended, and says whether it has. The answer is kept in
  // `status` because a process can be waited for once: a second waitpid would fail, and the number
  // may pass to another process.
  bool reap(bool block) {
    if (status) return true;
    int raw = 0;
    const pid_t done = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    // With WNOHANG, 0 means that the child still runs; -1 is an error. Both leave `status` empty.
    if (done != pid) return false;
    // As a shell reports it: exit code 3 gives 3, and a child ended by SIGKILL (9) gives 128 + 9 =
    // 137.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }

  // Kills the child with its group, then joins the threads and closes the stop pipe. The order
  // matters: the readers poll the stop pipe and write into this State, so neither may go before
  // they are joined.
  void end() {
    if (pid <= 0) return;
    // An unreaped child gets the signal by its own number as well as through its group, which
    // reaches it even if it has moved to another group.
    if (!status) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // May block without a bound of its own, since SIGKILL cannot be caught or ignored.
      reap(true);
    } else {
      // The leader is gone; whatever it left in its group goes too.
      ::kill(-pid, SIGKILL);
    }
    // Wakes the two readers. The writer does not watch this pipe; it ends when its input is all
    // written or a write fails.
    const char byte = 0;
    (void)!::write(stop[1], &byte, 1);
    for (std::thread* t : {&out_reader, &err_reader, &writer}) {
      if (t->joinable()) t->join();
    }
    ::close(stop[0]);
    ::close(stop[1]);
    // Makes a second end() return at once, as when kill() is followed by the destructor, and makes
    // signal() do nothing.
    pid = -1;
  }
};

// Prepares the arguments, environment and paths before the fork, because the child of a process
// with several threads may not allocate: another thread could have held the allocator's lock at
// the fork. After the fork the child sets itself up and calls execve, while the parent starts two
// readers and a writer.
std::expected<Child, std::string> Child::start(ChildOptions options) {
  if (options.argv.empty()) return std::unexpected("a child needs a program to run");
  std::vector<std::string> env = environment_with(options.env);
  // Looked up on the PATH the child will have, with its changes applied, not on this process's
  // own.
  options.argv[0] = resolved(options.argv[0], env);
  std::vector<char*> argv_pointers = pointers(options.argv);
  std::vector<char*> env_pointers = pointers(env);
  // Strings made before the fork for use after it. Empty stands for no change of directory, and
  // likewise below for no control group.
  const std::string dir = options.working_dir ? options.working_dir->string() : std::string();
  const std::string procs = options.cgroup ? (*options.cgroup / "cgroup.procs").string() : std::string();

  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children started meanwhile: one that inherited a
  // write end would keep this child's output from reaching its end. dup2 clears the flag on the
  // copies at 0, 1 and 2, which the program keeps.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe"));
  if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe"));
  auto state = std::make_unique<State>();
  if (::pipe2(state->stop, O_CLOEXEC) != 0) return std::unexpected(system_error("pipe"));

  // Noted before the fork so that the child can tell whether its parent is still there.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error("fork"));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that dies after the prctl. Had it died between the fork and
    // that call, no signal would come, but the child would already have another parent, and ends
    // here.
    if (::getppid() != parent) ::_exit(127);
    // A blocked-signal mask and ignored signals survive execve. Clearing the mask lets the program
    // receive the signals the tests send, whatever the calling thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Done before the change of user, so it takes this process's rights to enter the directory.
    // Status 127 stands for a failed setup throughout this branch.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    // Joined before the program runs, so that what it starts is born in the group too, and before
    // the change of user, who may have no right to write here.
    if (!procs.empty()) {
      // 0 is the writer itself.
      const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) {
        const char message[] = "the child could not join its control group\n";
        (void)!::write(2, message, sizeof message - 1);
        ::_exit(127);
      }
      ::close(fd);
    }
    // Soft and hard limit alike, so the program cannot raise the soft one again. It comes before
    // the change of user because raising a hard limit takes privilege.
    if (options.open_files) {
      const rlimit limit{*options.open_files, *options.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    }
    // Groups first, the user last: once setuid has given up root, the process may no longer change
    // its groups.
    if (options.user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(options.user->second) != 0 ||
          ::setuid(options.user->first) != 0) {
        ::_exit(127);
      }
    }
    ::execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    // Reached when execve fails, since on success it does not return. The text goes into the pipe
    // at descriptor 2, so the parent finds it through stderr_text, and the status is 127 as from a
    // shell.
    const char message[] = "the child program could not be started\n";
    (void)!::write(2, message, sizeof message - 1);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may win the race; both ask the same
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's copies of the child's ends were closed just above. With out[1] or err[1] still
  // open here, the readers would not see the end of the output.
  state->pid = pid;
  // The threads keep this bare pointer. It stays good when the Child is moved, as the State sits
  // on the heap, and end() joins the threads before the State is freed.
  State* raw = state.get();
  state->out_reader = std::thread([raw, fd = out[0]] { raw->read(fd, raw->out, raw->out_closed); });
  state->err_reader = std::thread([raw, fd = err[0]] { raw->read(fd, raw->err, raw->err_closed); });
  // Input is written by a thread of its own: a child that fills its output pipe before reading all
  // its input would otherwise block both sides. The close afterwards gives the child end of file,
  // also when there is no input.
  state->writer = std::thread([fd = in[1], input = std::move(options.input)] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t put = ::write(fd, rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(put));
    }
    ::close(fd);
  });
  return Child(std::move(state));
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
// The child held so far is ended first, because its threads write into the State this assignment
// is about to free.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) state_->end();
    state_ = std::move(other.state_);
  }
  return *this;
}
// A moved-from Child holds no State, and there is nothing to end.
Child::~Child() {
  if (state_) state_->end();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

// Hands out the next unread line without its newline. With "a\nbc" collected, the first call
// returns "a" and moves `out_taken` to 2; the next waits for a newline after "bc", and fails if
// the pipe closes without one.
std::expected<std::string, std::string> Child::read_line(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  std::size_t end = std::string::npos;
  // False means the bound passed. True with no newline found means the child closed its output,
  // and the message below tells the two apart.
  const bool got = state_->arrived.wait_for(lock, bound, [&] {
    end = state_->out.find('\n', state_->out_taken);
    return end != std::string::npos || state_->out_closed;
  });
  if (end == std::string::npos) {
    return std::unexpected(fmt::format(
        "{} no line on standard output; standard error read: {}",
        got ? "the child closed its standard output with" : "the child wrote within the bound",
        state_->err));
  }
  std::string line = state_->out.substr(state_->out_taken, end - state_->out_taken);
  state_->out_taken = end + 1;
  return line;
}

// Finds the first complete line of standard error that begins with `prefix`, a leading instant
// aside, and returns what follows the prefix. Nothing is consumed: the search starts at the
// beginning each time, so asking again gives the same line.
std::expected<std::string, std::string> Child::await_stderr(std::string_view prefix,
                                                            std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  std::optional<std::string> found;
  const auto look = [&] {
    std::size_t start = 0;
    const std::string& text = state_->err;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      // The tail has no newline yet. Leaving it for the next wake keeps half a line, such as an
      // address cut in two, from being returned.
      if (end == std::string::npos) break;
      const std::string_view line = without_instant(std::string_view(text.data() + start, end - start));
      if (line.starts_with(prefix)) {
        found = std::string(line.substr(prefix.size()));
        return true;
      }
      start = end + 1;
    }
    // Asked after the search, so a matching line that arrived just before the close is still
    // found.
    return state_->err_closed;
  };
  state_->arrived.wait_for(lock, bound, look);
  if (found) return *found;
  return std::unexpected(
      fmt::format("no line beginning \"{}\" on standard error {}; it read: {}", prefix,
                  state_->err_closed ? "before it closed" : "within the bound", state_->err));
}

std::string Child::stdout_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string Child::stderr_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

// Goes to the whole group. Once the child has been reaped its number may belong to another
// process, so nothing is sent then.
void Child::signal(int signal) const {
  if (state_ && state_->pid > 0 && !state_->status) ::kill(-state_->pid, signal);
}

// Looks every 5 ms, the first time before the bound is checked, so a bound of zero still notices a
// child that has ended. On nullopt the child is left running. The wait for the pipes below comes
// on top of `bound`.
std::optional<int> Child::wait(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!state_->reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // What it wrote just before it ended may still be in its pipes, their
  // readers not yet woken on a loaded host: a little while for them to close.
  std::unique_lock lock(state_->mutex);
  // A program the child left running can hold the pipes open. The wait then gives up after 2 s,
  // and the texts hold what has arrived so far.
  state_->arrived.wait_for(lock, 2s, [&] { return state_->out_closed && state_->err_closed; });
  return state_->status;
}

// Ends the group and joins the readers, after which the collected texts no longer change.
void Child::kill() {
  if (state_) state_->end();
}

// --- A tiny blocking HTTP client ---------------------------------------------------------

const std::string* HttpAnswer::header(std::string_view name) const {
  // The names were put in lower case when the answer was read, so `name` must be given in lower
  // case. The pointer is into this answer and lasts as long as it does.
  const auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

// A body that does not parse gives a default Value instead of an error.
codec::Value HttpAnswer::json() const {
  auto value = codec::parse(body);
  return value ? std::move(*value) : codec::Value();
}

namespace {

std::expected<int, std::string> connect_to(std::string_view address,
                                           std::chrono::milliseconds timeout) {
  // The last colon, because an IPv6 host has colons of its own.
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format("{} names no port", address));
  }
  std::string host(address.substr(0, colon));
  // getaddrinfo takes an IPv6 address without its brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port(address.substr(colon + 1));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numbers alone, so no name is looked up and no name service can delay a test. "localhost:80" is
  // refused here.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found)) {
    return std::unexpected(fmt::format("{} is no address: {}", address, ::gai_strerror(code)));
  }
  // Non-blocking for the connect, which then returns EINPROGRESS and leaves the waiting to the
  // poll below with its bound.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::freeaddrinfo(found);
    return std::unexpected(system_error("socket"));
  }
  const int started = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (started != 0 && errno != EINPROGRESS) {
    const std::string why = system_error(fmt::format("connecting to {}", address));
    ::close(fd);
    return std::unexpected(why);
  }
  // The socket turns writable when the attempt is over, whether it succeeded or not; SO_ERROR
  // tells which. If the poll runs out, `error` is still 0 and the message says "timed out".
  pollfd writable{fd, POLLOUT, 0};
  int error = 0;
  socklen_t size = sizeof error;
  if (::poll(&writable, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    ::close(fd);
    return std::unexpected(
        fmt::format("connecting to {}: {}", address, error ? std::strerror(error) : "timed out"));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The milliseconds in two parts: 1500 gives 1 s and 500 * 1000 = 500000 µs. The bound holds for
  // one send or receive at a time, not for the whole exchange.
  timeval bound{.tv_sec = static_cast<time_t>(timeout.count() / 1000),
                .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  return fd;
}

// Joins the chunks of a chunked body. "4\r\nabcd\r\n0\r\n\r\n" gives size 4, appends "abcd", drops
// those 4 bytes and their line end, then reads size 0 and returns. Trailer fields after the last
// chunk are left unread.
std::expected<std::string, std::string> dechunked(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return std::unexpected("a chunk is cut short");
    // Hexadecimal, and strtoul stops at the first other character, so a chunk extension after ';'
    // has no effect.
    const std::size_t size =
        std::strtoul(std::string(body.substr(0, line_end)).c_str(), nullptr, 16);
    body.remove_prefix(line_end + 2);
    if (size == 0) return out;
    // The two extra bytes are the line end that follows a chunk's data.
    if (body.size() < size + 2) return std::unexpected("a chunk is cut short");
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

}  // namespace

// Makes one request on a connection of its own. "Connection: close" asks the server to hang up
// after answering, so the answer is read to the end of the stream and taken apart afterwards.
std::expected<HttpAnswer, std::string> http(std::string_view address, const HttpRequest& request) {
  auto fd = connect_to(address, request.timeout);
  if (!fd) return std::unexpected(fd.error());
  std::string bytes = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n",
                                  request.method, request.target, address);
  for (const auto& [name, value] : request.headers) bytes += fmt::format("{}: {}\r\n", name, value);
  if (request.body) {
    if (!request.content_type.empty()) {
      bytes += fmt::format("Content-Type: {}\r\n", request.content_type);
    }
    bytes += fmt::format("Content-Length: {}\r\n", request.body->size());
  } else if (request.method == "POST" || request.method == "PUT") {
    // A POST or PUT without a body says so, so that the server need not wait for one.
    bytes += "Content-Length: 0\r\n";
  }
  bytes += "\r\n";
  if (request.body) bytes += *request.body;
  // A server may answer from the head alone (a 401 or a 413) and close
  // without reading the body: stop writing once an answer is readable, and
  // keep what arrived before a reset.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    pollfd ready{.fd = *fd, .events = POLLIN | POLLOUT, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(request.timeout.count())) <= 0) {
      ::close(*fd);
      return std::unexpected(fmt::format("writing to {} timed out", address));
    }
    // Looked at before writing, even when the socket is writable too: an answer that is already
    // here ends the sending.
    if (ready.revents & (POLLIN | POLLHUP | POLLERR)) break;
    // MSG_DONTWAIT because writable promises room for some bytes, not for all of `rest`; a send
    // that blocked on a large body would miss an early answer. MSG_NOSIGNAL turns a hang-up into
    // EPIPE instead of a signal that ends the test.
    const ssize_t sent = ::send(*fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The peer has closed its side, but an answer it sent before that may still be waiting, so go
    // on to read it.
    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
    if (sent <= 0) {
      const std::string why = system_error(fmt::format("writing to {}", address));
      ::close(*fd);
      return std::unexpected(why);
    }
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(*fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset after a complete head still leaves an answer with a status to report. Before that
    // point it is an error like others.
    if (got < 0 && errno == ECONNRESET && received.find("\r\n\r\n") != std::string::npos) break;
    if (got < 0) {
      const std::string why = system_error(fmt::format("reading from {}", address));
      ::close(*fd);
      return std::unexpected(why);
    }
    if (got == 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(*fd);

  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos || !received.starts_with("HTTP/1.")) {
    return std::unexpected(fmt::format("{} answered no HTTP response: \"{}\"", address, received));
  }
  HttpAnswer answer;
  // In "HTTP/1.1 200 OK" the version takes 8 characters and the space one, so the status begins at
  // index 9.
  answer.status = std::atoi(received.c_str() + 9);
  std::string_view head = std::string_view(received).substr(0, head_end);
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    std::string_view field = head.substr(0, end);
    // The last field has no line end, as `head` stops short of the blank line; the empty view then
    // ends the loop.
    head = end == std::string_view::npos ? "" : head.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(field.substr(0, colon));
    // Lower case is what header() looks names up by. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A field that comes twice, such as Set-Cookie, keeps its last value.
    answer.headers.insert_or_assign(std::move(name), std::string(value));
  }
  std::string_view body = std::string_view(received).substr(head_end + 4);
  // Asked before Content-Length, since a chunked body carries its own lengths and must be
  // unwrapped.
  if (const std::string* coding = answer.header("transfer-encoding");
      coding && coding->find("chunked") != std::string::npos) {
    auto whole = dechunked(body);
    if (!whole)
      return std::unexpected(fmt::format("{} answered a broken body: {}", address, whole.error()));
    answer.body = std::move(*whole);
  } else if (const std::string* length = answer.header("content-length")) {
    // substr takes at most what is there, so a body shorter than its stated length comes back as
    // it arrived, without an error.
    answer.body = std::string(body.substr(0, std::strtoul(length->c_str(), nullptr, 10)));
  } else {
    answer.body = std::string(body);
  }
  return answer;
}

std::expected<std::pair<std::string, std::string>, std::string> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::unexpected(fmt::format("{} is no http:// URL", url));
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  std::string address(url.substr(0, slash));
  std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  return std::pair(std::move(address), std::move(target));
}

// The target comes from the URL and replaces whatever `request` held.
std::expected<HttpAnswer, std::string> http_url(std::string_view url, HttpRequest request) {
  auto parts = split_url(url);
  if (!parts) return std::unexpected(parts.error());
  request.target = parts->second;
  return http(parts->first, request);
}

// --- The fake peers ---------------------------------------------------------------------

std::vector<codec::Value> Peer::requests() const { return read_json_lines(log); }

// The method must be equal, the path need only begin with `path`: "/api/job" also matches
// "/api/job?x=1" and "/api/jobs". Entries without both as strings are passed over.
std::vector<codec::Value> Peer::requests_to(std::string_view method, std::string_view path) const {
  std::vector<codec::Value> matching;
  for (codec::Value& entry : requests()) {
    const codec::Value* m = entry.find("method");
    const codec::Value* p = entry.find("path");
    if (m && p && m->is_string() && p->is_string() && m->as_string() == method &&
        std::string_view(p->as_string()).starts_with(path)) {
      matching.push_back(std::move(entry));
    }
  }
  return matching;
}

std::expected<HttpAnswer, std::string> Peer::control(
    std::string_view route, const std::optional<codec::Value>& body) const {
  HttpRequest request{.method = body ? "POST" : "GET", .target = "/_fake/" + std::string(route)};
  if (body) request.body = codec::compact(*body);
  return http(address, request);
}

// Gives a default Value when the peer does not answer, so callers check for the fields they need.
codec::Value Peer::state() const {
  auto answer = control("state", std::nullopt);
  return answer ? answer->json() : codec::Value();
}

namespace {

// Takes the first name not yet on disk: octoprint-requests.jsonl, then octoprint-requests-2.jsonl.
// Peers of one kind in one directory thus have separate logs, provided that the earlier log exists
// by the time the next name is chosen.
std::filesystem::path fresh_file(const TempDir& dir, std::string_view stem) {
  std::filesystem::path file = dir / fmt::format("{}.jsonl", stem);
  for (int n = 2; std::filesystem::exists(file); ++n)
    file = dir / fmt::format("{}-{}.jsonl", stem, n);
  return file;
}

// Starts a peer and waits for the first line of its output, which must be its address. An early
// return drops `child`, whose destructor kills the process, so no half-started peer is left.
std::expected<Peer, std::string> start_peer(std::vector<std::string> argv,
                                            std::filesystem::path log) {
  argv.push_back("--log");
  argv.push_back(log.string());
  auto child = Child::start({.argv = std::move(argv)});
  if (!child) return std::unexpected(child.error());
  auto address = child->read_line();
  if (!address) return std::unexpected(address.error());
  if (!address->starts_with("127.0.0.1:")) {
    return std::unexpected(fmt::format("the peer announced \"{}\", which is no address", *address));
  }
  return Peer{std::move(*child), std::move(*address), std::move(log)};
}

}  // namespace

std::expected<Peer, std::string> start_fake_octoprint(const TempDir& dir,
                                                      const OctoPrintOptions& options) {
  std::vector<std::string> argv = {fake_octoprint_program().string(), "--api-key", options.api_key,
                                   "--tools", std::to_string(options.tools)};
  if (options.printing) {
    argv.push_back("--printing");
    argv.push_back(*options.printing);
  }
  if (options.port) {
    argv.push_back("--port");
    argv.push_back(std::to_string(*options.port));
  }
  // A duration left unset adds no flag, which leaves the choice to the peer.
  for (const auto& [flag, seconds] : {std::pair{"--pausing-s", options.pausing_s},
                                      std::pair{"--resuming-s", options.resuming_s},
                                      std::pair{"--cancelling-s", options.cancelling_s}}) {
    if (!seconds) continue;
    argv.push_back(flag);
    argv.push_back(fmt::format("{}", *seconds));
  }
  return start_peer(std::move(argv), fresh_file(dir, "octoprint-requests"));
}

std::expected<Peer, std::string> start_fake_obico(const TempDir& dir, const ObicoOptions& options) {
  std::vector<std::string> argv = {fake_obico_program().string(), "--token", options.token};
  if (options.camera_authorization) {
    argv.insert(argv.end(), {"--camera-authorization", *options.camera_authorization});
  }
  return start_peer(std::move(argv), fresh_file(dir, "obico-requests"));
}

std::expected<Peer, std::string> start_fake_anthropic(const TempDir& dir, std::string_view command) {
  return start_peer({fake_anthropic_program().string(), "--command", std::string(command)},
                    fresh_file(dir, "anthropic-requests"));
}

std::expected<Peer, std::string> start_fake_openai(const TempDir& dir, std::string_view command) {
  return start_peer({fake_openai_program().string(), "--command", std::string(command)},
                    fresh_file(dir, "openai-requests"));
}

std::expected<Peer, std::string> start_fake_receiver(const TempDir& dir, std::string_view log_name,
                                                     std::optional<std::uint16_t> port) {
  std::vector<std::string> argv{fake_receiver_program().string()};
  if (port) {
    argv.push_back("--port");
    argv.push_back(std::to_string(*port));
  }
  // Uses the given log name as it stands, unlike the peers above, so a receiver started again
  // under the same name is given the same file.
  return start_peer(std::move(argv), dir / log_name);
}

// --- Obico's webhook bodies ------------------------------------------------------------------

namespace {

codec::Value print_value(const ObicoPrint& print) {
  codec::Value::Object value{{"id", print.id}, {"filename", print.filename}};
  // A time that is missing is sent as an empty string; the key itself stays in the object.
  value.insert_or_assign("started_at",
                         print.started_at ? codec::Value(*print.started_at) : codec::Value(""));
  value.insert_or_assign("ended_at",
                         print.ended_at ? codec::Value(*print.ended_at) : codec::Value(""));
  return codec::Value(std::move(value));
}

codec::Value printer_value(std::int64_t id) {
  return codec::Value::object({{"id", id}, {"name", "Prusa in the workshop"}});
}

}  // namespace

std::string failure_alert_body(std::int64_t printer_id, const ObicoPrint& print,
                               std::string_view img_url, bool is_warning, bool print_paused) {
  return codec::compact(codec::Value::object({
      {"event",
       codec::Value::object(
           {{"type", "PrintFailure"}, {"is_warning", is_warning}, {"print_paused", print_paused}})},
      {"printer", printer_value(printer_id)},
      {"print", print_value(print)},
      {"img_url", img_url},
  }));
}

std::string notification_body(std::string_view type, std::int64_t printer_id,
                              const std::optional<ObicoPrint>& print,
                              const std::optional<std::string>& img_url) {
  codec::Value::Object body{
      {"event",
       codec::Value::object({{"type", type}, {"is_warning", false}, {"print_paused", false}})},
      {"printer", printer_value(printer_id)}};
  // Here a missing print or picture leaves its key out altogether, whereas failure_alert_body
  // writes both in every case.
  if (print) body.insert_or_assign("print", print_value(*print));
  if (img_url) body.insert_or_assign("img_url", *img_url);
  return codec::compact(codec::Value(std::move(body)));
}

std::expected<HttpAnswer, std::string> post_webhook(std::string_view url, std::string_view token,
                                                    std::string body, TokenIn in) {
  std::string target(url);
  HttpRequest request{.method = "POST", .body = std::move(body)};
  if (in == TokenIn::kQuery) {
    // Joins on to a query the URL may already have: "/hook" gets "?token=", "/hook?a=1" gets
    // "&token=".
    target += target.find('?') == std::string::npos ? "?token=" : "&token=";
    // Percent-encodes all but the characters a URL may hold unescaped: "a b+" becomes "a%20b%2B".
    // The cast to unsigned char keeps bytes above 0x7F at two hexadecimal digits.
    for (const char c : token) {
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
                         c == '_' || c == '~';
      target += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  } else {
    request.headers.emplace_back("x-halvora-token", std::string(token));
  }
  return http_url(target, std::move(request));
}

// --- The server's configuration ---------------------------------------------------------------

std::string toml_string(std::string_view text) {
  // Writes a TOML basic string, in which the quote, the backslash and control characters must be
  // escaped. Other bytes, those of UTF-8 included, pass unchanged.
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {

// A float TOML reads back as the same number; whole numbers keep ".0".
std::string toml_float(double value) {
  std::string text = fmt::format("{}", value);
  // 30 prints as "30", which TOML would read as an integer, so it becomes "30.0". "0.5" and
  // "1e+30" are floats already, and the 'n' in the set leaves "inf" and "nan" alone.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Writes `value_text` as it is, so the caller must have put it in TOML form first.
void key(std::string& out, std::string_view name, std::string_view value_text) {
  out += fmt::format("{} = {}\n", name, value_text);
}

}  // namespace

// Writes the settings table by table. An optional that is unset adds no line, so the server
// decides as it would for an operator who left the key out.
std::string server_config_toml(const ServerSettings& s) {
  std::string out;
  // These keys belong to no table and must come before the first header, since TOML gives a key to
  // the header last seen above it.
  key(out, "state_dir", toml_string(s.state_dir.string()));
  key(out, "listen", toml_string(s.listen));
  if (s.public_url) key(out, "public_url", toml_string(*s.public_url));

  out += "\n[octoprint]\n";
  key(out, "url", toml_string(s.octoprint_url));
  key(out, "api_key", toml_string(s.octoprint_api_key));
  if (s.octoprint_fan) key(out, "fan", toml_string(*s.octoprint_fan));
  if (s.octoprint_unread_after_s) {
    key(out, "unread_after_s", std::to_string(*s.octoprint_unread_after_s));
  }

  out += "\n[safety]\n";
  key(out, "agent_min_interval_s", std::to_string(s.agent_min_interval_s));
  out += "\n[safety.allowed]\n";
  // The names are quoted, so they may hold characters a bare TOML key cannot: tool0 from 0 to 250
  // becomes "tool0" = { min = 0.0, max = 250.0 }.
  for (const auto& [name, range] : s.allowed) {
    key(out, toml_string(name),
        fmt::format("{{ min = {}, max = {} }}", toml_float(range.min), toml_float(range.max)));
  }
  out += "\n[safety.actions]\n";
  // The actor is written as a bare key, so it must consist of letters, digits, '-' and '_'. Its
  // kinds become an array, and an empty set gives [].
  for (const auto& [actor, kinds] : s.actions) {
    std::string list;
    for (const std::string& kind : kinds) list += (list.empty() ? "" : ", ") + toml_string(kind);
    key(out, actor, "[" + list + "]");
  }

  out += "\n[supervisor]\n";
  key(out, "harness", toml_string(s.harness));
  if (s.model) key(out, "model", toml_string(*s.model));
  key(out, "skill_path", toml_string(s.skill_path.string()));
  if (s.prompt_template_path) {
    key(out, "prompt_template_path", toml_string(s.prompt_template_path->string()));
  }
  if (s.observation_interval_s) {
    key(out, "observation_interval_s", std::to_string(*s.observation_interval_s));
  }
  if (s.sandbox) key(out, "sandbox", toml_string(*s.sandbox));
  if (s.sandbox_tmp_mib) key(out, "sandbox_tmp_mib", std::to_string(*s.sandbox_tmp_mib));
  if (s.max_cost_usd_per_day) key(out, "max_cost_usd_per_day", fmt::format("{}", *s.max_cost_usd_per_day));
  if (s.max_tokens_per_day) key(out, "max_tokens_per_day", std::to_string(*s.max_tokens_per_day));
  if (s.alerts_past_the_bound) {
    key(out, "alerts_past_the_bound", *s.alerts_past_the_bound ? "true" : "false");
  }
  if (s.turn_memory_mib) key(out, "turn_memory_mib", std::to_string(*s.turn_memory_mib));
  if (s.turn_tasks) key(out, "turn_tasks", std::to_string(*s.turn_tasks));
  if (s.agent_user) key(out, "agent_user", toml_string(*s.agent_user));
  if (!s.pass_environment.empty()) {
    std::string list;
    for (const std::string& name : s.pass_environment) list += (list.empty() ? "" : ", ") + toml_string(name);
    key(out, "pass_environment", "[" + list + "]");
  }

  out += "\n[ingress]\n";
  key(out, "shared_secret", toml_string(s.shared_secret));
  if (s.answer_bound_ms) key(out, "answer_bound_ms", std::to_string(*s.answer_bound_ms));

  // The header is written when at least one of its keys is, and both may be given together.
  if (s.api_credential || s.api_credential_verifier) {
    out += "\n[api]\n";
    if (s.api_credential) key(out, "credential", toml_string(*s.api_credential));
    if (s.api_credential_verifier) {
      key(out, "credential_verifier", toml_string(*s.api_credential_verifier));
    }
  }
  if (s.camera_snapshot_url) {
    out += "\n[camera]\n";
    key(out, "snapshot_url", toml_string(*s.camera_snapshot_url));
    // Stands inside the snapshot URL's branch: a credentials file without that URL is not written.
    if (s.camera_credentials_file) {
      key(out, "credentials_file", toml_string(s.camera_credentials_file->string()));
    }
  }
  if (s.obico_url || s.obico_access_token) {
    out += "\n[obico]\n";
    if (s.obico_url) key(out, "url", toml_string(*s.obico_url));
    if (s.obico_access_token) key(out, "access_token", toml_string(*s.obico_access_token));
  }
  if (s.spools_preflight || s.spools_buffer_percent || s.spools_buffer_min_g ||
      s.spools_analysis_wait_seconds) {
    out += "\n[spools]\n";
    if (s.spools_preflight) key(out, "preflight", toml_string(*s.spools_preflight));
    if (s.spools_buffer_percent) key(out, "buffer_percent", toml_float(*s.spools_buffer_percent));
    if (s.spools_buffer_min_g) key(out, "buffer_min_g", toml_float(*s.spools_buffer_min_g));
    if (s.spools_analysis_wait_seconds) {
      key(out, "analysis_wait_seconds", std::to_string(*s.spools_analysis_wait_seconds));
    }
  }
  // Finished TOML from the test, copied as it is. It comes last because its own headers end
  // whichever table was open.
  if (!s.notify_tables.empty()) out += "\n" + s.notify_tables;
  return out;
}

std::filesystem::path write_server_config(const std::filesystem::path& file,
                                          const ServerSettings& settings) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode changes. An earlier configuration is replaced whole.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << server_config_toml(settings);
  // It holds the keys and secrets, which the server expects no one else to read.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return file;
}

namespace {
// Whether every directory above `path` lets others through.
bool open_to_others(const std::filesystem::path& path) {
  // Walks up from the parent; `path` itself is not looked at. The root needs the break below
  // because its parent is itself, while a relative path runs out as empty.
  for (std::filesystem::path dir = path.parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    struct stat info {};
    // A directory that cannot be examined counts as closed.
    if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (dir == dir.root_path()) break;
  }
  return true;
}
}  // namespace

// Makes the programs reachable for a user other than the one who built them. If the build's
// directories already let others through, or an earlier placement is alive, the result has no
// directory of its own and changes nothing.
std::expected<std::unique_ptr<ProgramsForOtherUsers>, std::string> ProgramsForOtherUsers::make() {
  namespace fs = std::filesystem;
  auto programs = std::unique_ptr<ProgramsForOtherUsers>(new ProgramsForOtherUsers());
  // One placed already serves as long as it lives, which is longer than this.
  if (programs_elsewhere) return programs;
  const fs::path halvora = built_halvora();
  const fs::path agent = HALVORA_E2E_FAKE_AGENT;
  const fs::path server = halvora_server_program();
  if (open_to_others(halvora) && open_to_others(server) && open_to_others(agent) &&
      open_to_others(fs::path(HALVORA_E2E_AGENT_BIN_DIR) / "claude")) {
    return programs;
  }
  // Owned by `programs` from here on, so any error return below also removes the directory and
  // what was placed in it.
  programs->dir_ = std::make_unique<TempDir>();
  const fs::path& dir = programs->dir_->path();
  std::error_code error;
  // Replaces TempDir's 0711 with 0755. The check that follows covers the directories above as
  // well, since the temporary directory itself may lie under a closed one.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec, error);
  if (error || !open_to_others(dir / "halvora")) {
    return std::unexpected(fmt::format(
        "the build at {} is closed to other users, and so is {}, where it was to be linked",
        halvora.parent_path().string(), dir.string()));
  }
  // A hard link costs no space but cannot cross file systems; then the file is copied instead.
  const auto place = [&](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
    std::error_code failed;
    fs::create_hard_link(from, to, failed);
    if (failed) {
      failed.clear();
      fs::copy_file(from, to, failed);
    }
    if (failed) {
      return std::unexpected(
          fmt::format("{} could not be linked or copied to {}: {}", from.string(), to.string(),
                      failed.message()));
    }
    return {};
  };
  ProgramsElsewhere elsewhere{.fake_agent = dir / "fake_agent",
                              .halvora = dir / "halvora",
                              .agent_bin_dir = dir / "agent-bin"};
  if (auto placed = place(halvora, elsewhere.halvora); !placed) return std::unexpected(placed.error());
  // The client finds the server program beside it, and the server the client.
  if (auto placed = place(server, dir / server.filename()); !placed) return std::unexpected(placed.error());
  if (auto placed = place(agent, elsewhere.fake_agent); !placed) return std::unexpected(placed.error());
  fs::create_directory(elsewhere.agent_bin_dir, error);
  for (const char* name : {"claude", "codex", "qwen", "opencode"}) {
    // Checked before the next call because a later success would clear `error` and hide the
    // failure.
    if (error) break;
    fs::create_symlink(elsewhere.fake_agent, elsewhere.agent_bin_dir / name, error);
  }
  if (error) return std::unexpected("the fake agent's names could not be made: " + error.message());
  // Set last, once every program and name is in place, so no path leads to an unfinished
  // placement.
  programs_elsewhere = std::move(elsewhere);
  return programs;
}

// Only the object that made the placement clears it. One that found an earlier placement has no
// directory and leaves the setting alone.
ProgramsForOtherUsers::~ProgramsForOtherUsers() {
  if (dir_) programs_elsewhere.reset();
}

// Null when not root, where no other user is involved. Failure is thrown, and System::start turns
// it back into a returned error.
std::unique_ptr<ProgramsForOtherUsers> programs_for_a_root_servers_agent() {
  if (::geteuid() != 0) return nullptr;
  auto programs = ProgramsForOtherUsers::make();
  if (!programs) throw std::runtime_error(programs.error());
  return std::move(*programs);
}

std::filesystem::path skill_beside(const std::filesystem::path& config_dir) {
  return config_dir / "skills" / "halvora" / "SKILL.md";
}

std::filesystem::path write_skill(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "---\nname: halvora\ndescription: Supervise a 3D print through the halvora command.\n"
         "---\n# Supervising a print\n\nRead the context first. Pause when the print is failing "
         "and you are sure; otherwise watch and escalate.\n";
  return file;
}

std::optional<std::string> default_agent_user() {
  if (::geteuid() != 0) return std::nullopt;
  return "nobody";
}

// Does nothing unless run as root, nor when the system has no such account.
void give_to_agent_user(const std::filesystem::path& path) {
  const std::optional<std::string> user = default_agent_user();
  const passwd* entry = user ? ::getpwnam(user->c_str()) : nullptr;
  if (entry != nullptr) (void)::chown(path.c_str(), entry->pw_uid, entry->pw_gid);
}

// --- Users ---------------------------------------------------------------------------------

std::vector<std::pair<pid_t, std::string>> processes_of(uid_t uid) {
  namespace fs = std::filesystem;
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    // The owner of a process's directory tells whom it runs as. A process that ended since the
    // listing fails the stat and is passed over.
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::string line = read_file(entry.path() / "cmdline");
    // The arguments in cmdline are separated by null bytes; spaces make them one readable line.
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    // A zombie has ended; only its parent's wait is left.
    const std::string stat = read_file(entry.path() / "stat");
    // The state letter follows the program's name, which stands in parentheses and may itself hold
    // spaces or ')', so the last ')' is taken. In "12 (sh) Z 1" it is at 6, and the state at 6 + 2
    // = 8.
    const std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z") continue;
    found.emplace_back(std::stoi(name), line);
  }
  return found;
}

// As root, makes a scratch system account. Otherwise the object stands for the current user: made_
// stays false, and owns(), as_user() and the destructor then do nothing.
std::expected<std::unique_ptr<ServiceUser>, std::string> ServiceUser::make(
    const std::filesystem::path& home) {
  auto user = std::unique_ptr<ServiceUser>(new ServiceUser());
  if (::geteuid() != 0) {
    user->uid_ = ::getuid();
    user->gid_ = ::getgid();
    return user;
  }
  // The process number keeps test processes running at the same time from asking for the same
  // name.
  user->name_ = fmt::format("halvora-t{}", ::getpid());
  auto added = Child::start({.argv = {"/usr/sbin/useradd", "--system", "--user-group",
                                      "--no-create-home", "--home-dir", home.string(), "--shell",
                                      "/usr/sbin/nologin", user->name_}});
  if (!added) return std::unexpected(added.error());
  // Compares an optional, so a useradd still running after 30 s, which has no status, counts as
  // failed too.
  if (added->wait(30s) != 0) return std::unexpected("useradd failed: " + added->stderr_text());
  user->made_ = true;
  const passwd* entry = ::getpwnam(user->name_.c_str());
  if (entry == nullptr) return std::unexpected("useradd made no " + user->name_);
  user->uid_ = entry->pw_uid;
  user->gid_ = entry->pw_gid;
  return user;
}

ServiceUser::~ServiceUser() {
  if (!made_) return;
  // Whatever still runs as the scratch user was started by this test.
  for (const auto& [pid, line] : processes_of(uid_)) ::kill(pid, SIGKILL);
  // Signals take effect a little later, and userdel refuses an account that processes still use,
  // so their end is awaited first.
  eventually([&] { return processes_of(uid_).empty(); }, 5s);
  auto removed = Child::start({.argv = {"/usr/sbin/userdel", name_}});
  if (removed) removed->wait(30s);
}

// Gives `path`, and everything below it if it is a directory, to the scratch user. Called again
// later, it covers files made since.
std::expected<void, std::string> ServiceUser::owns(const std::filesystem::path& path) const {
  if (!made_) return {};
  const auto give = [&](const std::filesystem::path& one) -> std::expected<void, std::string> {
    // lchown changes a symbolic link itself, not the file it points to, which may lie outside the
    // tree.
    if (::lchown(one.c_str(), uid_, gid_) == 0) return {};
    return std::unexpected(fmt::format("{} could not be given to {}: {}", one.string(), name_,
                                       std::strerror(errno)));
  };
  if (auto given = give(path); !given) return given;
  if (!std::filesystem::is_directory(path)) return {};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (auto given = give(entry.path()); !given) return given;
  }
  return {};
}

std::vector<std::string> ServiceUser::as_user(std::vector<std::string> argv) const {
  if (!made_) return argv;
  // setpriv changes user and group and then becomes the program, so the command keeps its process
  // number. "--" ends setpriv's options, so that words of `argv` beginning with '-' go to the
  // program.
  std::vector<std::string> out = {"/usr/bin/setpriv", fmt::format("--reuid={}", uid_),
                                  fmt::format("--regid={}", gid_), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// --- The server ----------------------------------------------------------------------------

std::expected<Server, std::string> start_server(
    const std::filesystem::path& config,
    std::vector<std::pair<std::string, std::optional<std::string>>> env,
    std::chrono::milliseconds bound, std::optional<std::uint64_t> open_files,
    std::optional<std::pair<uid_t, gid_t>> user, std::optional<std::filesystem::path> cgroup,
    const std::vector<std::string>& wrapper) {
  const std::filesystem::path program = halvora_program();
  // The wrapper's words come first and the server's command follows as their arguments, so a
  // wrapper must run what it is given.
  std::vector<std::string> argv = wrapper;
  argv.insert(argv.end(), {program.string(), "server", "--config", config.string()});
  auto child = Child::start({.argv = std::move(argv),
                             .env = std::move(env),
                             .open_files = open_files,
                             .user = user,
                             .cgroup = std::move(cgroup)});
  if (!child) return std::unexpected(child.error());
  // The rest of that line is the address. If it does not come within `bound`, the return drops
  // `child` and so kills the server with its group.
  auto address = child->await_stderr("halvora is serving on ", bound);
  if (!address) {
    return std::unexpected(fmt::format("`{} server` did not announce its address: {}",
                                       program.string(), address.error()));
  }
  return Server{std::move(*child), std::move(*address)};
}

// --- The fake agent -------------------------------------------------------------------------

// The fake agent's script, its count of turns and its log, kept for it by
// the test: one request a connection, "script", "turn", "log\n<line>" or
// "put NAME\n<bytes>", answered before the connection closes.
class AgentSink {
 public:
  // Copies the paths it needs, so the FakeAgent may move or change afterwards. The agent's `sink`
  // and `outbox` must be set before this runs.
  AgentSink(const FakeAgent& agent) : script_(agent.script), log_(agent.log), outbox_(agent.outbox) {
    std::filesystem::create_directories(outbox_);
    std::filesystem::create_directories(agent.sink.parent_path());
    ::chmod(agent.sink.parent_path().c_str(), 0711);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, agent.sink.c_str(), sizeof address.sun_path - 1);
    ::unlink(agent.sink.c_str());
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      throw std::runtime_error(fmt::format("the fake agent's sink {} could not be made: {}",
                                           agent.sink.string(), std::strerror(errno)));
    }
    // The agent may run as another user.
    ::chmod(agent.sink.c_str(), 0666);
    mailbox_ = agent.sink.parent_path();
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the fake agent's sink");
    // Started last, when the listener and the stop pipe that serve() polls are ready.
    thread_ = std::thread([this] { serve(); });
  }
  // Wakes serve() and joins it before closing the descriptors it polls, then removes the socket's
  // directory.
  ~AgentSink() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(mailbox_, ignored);
  }

 private:
  // Takes one connection at a time on one thread, so the turn counter and the log need no lock,
  // and log entries from different connections do not mix.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                       {.fd = stop_[0], .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Bounds the wait for a client that connects and then stays silent, which would hold up the
      // others and the join in the destructor.
      const timeval bound{.tv_sec = 10, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::string request;
      char buffer[65536];
      // A request has no length of its own: it ends when the client shuts down its sending side,
      // or when a read fails or times out.
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::string answer = answer_to(request);
      // The agent may be gone by now (a turn's bound kills it mid-request):
      // its hang-up is no reason to end the test with SIGPIPE.
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  // The first line is the request, the rest its content, passed on byte for byte, newlines
  // included.
  std::string answer_to(const std::string& request) {
    const std::size_t end = request.find('\n');
    const std::string head = request.substr(0, end);
    const std::string body = end == std::string::npos ? std::string() : request.substr(end + 1);
    if (head == "script") return read_file(script_);
    // Answers the count before this turn: the first gets 0 and leaves 1 in the file. Being in a
    // file beside the log, the count carries on when a new sink takes over.
    if (head == "turn") {
      const std::filesystem::path counter = log_.string() + ".turns";
      const std::string was = read_file(counter);
      const long long turn = was.empty() ? 0 : std::atoll(was.c_str());
      std::ofstream(counter, std::ios::trunc) << turn + 1;
      return std::to_string(turn);
    }
    if (head == "log") {
      std::ofstream(log_, std::ios::binary | std::ios::app) << body;
      return "ok";
    }
    if (head.starts_with("put ")) {
      const std::string name = head.substr(4);
      // The name must be a plain file name, so that the file lands in the outbox itself; a leading
      // dot rules out "." and ".." too.
      if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".")) return "no";
      std::ofstream(outbox_ / (name + ".part"), std::ios::binary | std::ios::trunc) << body;
      // Written under another name and renamed once closed, so a test waiting for `name` does not
      // find it half written.
      std::filesystem::rename(outbox_ / (name + ".part"), outbox_ / name);
      return "ok";
    }
    return "no";
  }

  std::filesystem::path script_;
  std::filesystem::path log_;
  std::filesystem::path outbox_;
  std::filesystem::path mailbox_ = {};
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

void FakeAgent::serve(const std::filesystem::path& dir) {
  // Lets go of the earlier sink before making the next, which stops its thread if nothing else
  // holds it.
  served.reset();
  // Beside the fake agent, as a turn's sandbox shows the tool's own
  // directory and nothing of the host's elsewhere; a short path, as a
  // socket's must be.
  std::string made = (agent_bin_dir() / "sink-XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) throw std::runtime_error("no directory for the fake agent's sink");
  sink = std::filesystem::path(made) / "sink";
  outbox = dir / "agent-outbox";
  // Made after `sink` and `outbox` are set, as the constructor reads both. Ownership is shared:
  // the sink stops when its last holder goes.
  served = std::make_shared<AgentSink>(*this);
}

std::string FakeAgent::put_line(std::string_view command, std::string_view name) const {
  // For "echo hi" and "a.txt" this gives: @run sh -c 'echo hi | "$0" --put a.txt' {agent}. In sh
  // -c the word after the script becomes $0, here whatever stands for {agent}. The command sits in
  // single quotes, so it must contain none.
  return fmt::format("@run sh -c '{} | \"$0\" --put {}' {{agent}}", command, name);
}

void FakeAgent::write_script(std::string_view text) const {
  std::ofstream(script, std::ios::binary | std::ios::trunc) << text;
}

Environment FakeAgent::environment() const {
  // The fake agent's directory goes in front of the existing PATH, so its names are found before
  // any real tool of the same name.
  const char* path = std::getenv("PATH");
  // The two files by their names in the tool's own directory, which is
  // where the fake agent, whichever tool it answers as, looks for them.
  return {{"PATH", agent_bin_dir().string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"HOME", home.string()},
          {"HALVORA_FAKE_AGENT_SCRIPT", script.filename().string()},
          {"HALVORA_FAKE_AGENT_LOG", log.filename().string()},
          {"HALVORA_FAKE_AGENT_HALVORA", halvora_program().string()},
          {"HALVORA_FAKE_AGENT_SINK", sink.empty() ? std::nullopt : std::optional(sink.string())}};
}

std::vector<codec::Value> FakeAgent::entries(std::string_view event) const {
  std::vector<codec::Value> found;
  for (codec::Value& entry : read_json_lines(log)) {
    const codec::Value* kind = entry.find("event");
    if (kind && kind->is_string() && kind->as_string() == event) found.push_back(std::move(entry));
  }
  return found;
}

// Lays out a home in which several tools' directories share one script and log. The order counts:
// the files must exist before they can be linked, and the links are made before the files are
// given away.
FakeAgent fake_agent_in(const TempDir& dir, std::string_view script) {
  const std::filesystem::path home = dir / "agent-home";
  const std::filesystem::path own = home / ".claude";
  std::filesystem::create_directories(own);
  FakeAgent agent{
      .home = home, .own_dir = own, .script = own / "agent-script", .log = own / "agent.jsonl"};
  agent.write_script(script);
  agent.serve(dir.path());
  // The other tools' directories are their own (the server replaces a link
  // there), holding the same files: each is written in place, so the links
  // share every line.
  const std::filesystem::path shared[] = {agent.script, agent.log,
                                          own / "agent.jsonl.sessions"};
  // Opening to append creates a file that is missing and leaves the script just written as it is.
  for (const std::filesystem::path& file : shared) std::ofstream(file, std::ios::app);
  for (const char* other : {".codex", ".qwen", ".local/share/opencode"}) {
    std::filesystem::create_directories(home / other);
    for (const std::filesystem::path& file : shared) {
      std::filesystem::create_hard_link(file, home / other / file.filename());
    }
  }
  // A root server hands the tool's directories to the agent's user, but not
  // a file of several names: these are given here.
  for (const std::filesystem::path& file : shared) give_to_agent_user(file);
  return agent;
}

// --- The `halvora` command ------------------------------------------------------------------

std::expected<CommandRun, std::string> run_halvora(std::vector<std::string> words,
                                                   std::string_view server_url,
                                                   const std::optional<std::string>& credential,
                                                   std::chrono::milliseconds bound) {
  TempDir home;  // no client.toml of the user's is read
  words.insert(words.begin(), halvora_program().string());
  // Declared after `home`, so on return the command is ended before the directory it uses is
  // removed. A null credential takes the variable out of the environment, even if the test's own
  // has it.
  auto child = Child::start({.argv = std::move(words),
                             .env = {{"HALVORA_SERVER", std::string(server_url)},
                                     {"HALVORA_CREDENTIAL", credential},
                                     {"HOME", home.path().string()},
                                     {"XDG_CONFIG_HOME", (home / "config").string()},
                                     // Whoever ran the tests through sudo is no account of theirs.
                                     {"SUDO_USER", std::nullopt}}});
  if (!child) return std::unexpected(child.error());
  const auto status = child->wait(bound);
  // Returning here drops `child`, which kills the command and whatever it started.
  if (!status) {
    return std::unexpected(
        fmt::format("`halvora` ran past {} ms; it wrote: {}", bound.count(), child->stderr_text()));
  }
  // The readers hold whatever the pipes still carried once the group is gone.
  child->kill();
  return CommandRun{*status, child->stdout_text(), child->stderr_text()};
}

// --- The whole system ------------------------------------------------------------------------

std::expected<std::unique_ptr<System>, std::string> System::start(SystemOptions options) {
  // Each part is stored in `system` as soon as it runs, so an early return also stops the parts
  // started before it.
  auto system = std::make_unique<System>();
  // Stays empty when the ServiceUser made no account; the server then runs as whoever runs the
  // test.
  if (options.user != nullptr && options.user->made()) {
    system->user = {options.user->uid(), options.user->gid()};
  }
  // Comes before the fake agent and the server are made, because the paths they are given depend
  // on this placement.
  if (options.unconfined || system->user) {
    try {
      system->programs = programs_for_a_root_servers_agent();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  auto octoprint = start_fake_octoprint(system->dir, options.octoprint);
  if (!octoprint) return std::unexpected("the fake OctoPrint did not start: " + octoprint.error());
  system->octoprint.emplace(std::move(*octoprint));
  auto obico = start_fake_obico(system->dir, options.obico);
  if (!obico) return std::unexpected("the fake Obico did not start: " + obico.error());
  system->obico.emplace(std::move(*obico));
  system->agent = fake_agent_in(system->dir, options.agent_script);

  ServerSettings& s = system->settings;
  s.state_dir = system->dir / "state";
  // The peers' addresses are known only now that they have announced them, which is why the
  // settings are filled in after their start.
  s.octoprint_url = system->octoprint->url();
  s.octoprint_api_key = options.octoprint.api_key;
  s.skill_path = write_skill(skill_beside(system->dir.path()));
  s.shared_secret = std::string(kWebhookSecret);
  s.api_credential = std::string(kOperatorCredential);
  s.obico_url = system->obico->url();
  s.obico_access_token = options.obico.token;
  // A server not run as root runs its agent as itself.
  if (system->user) s.agent_user = std::nullopt;
  // Runs after the defaults and before the file is written, so a test can override any setting.
  if (options.adjust) options.adjust(s);
  // In a directory of its own, as the README keeps it: a turn sees nothing
  // of that directory, and the tests' scripts lie beside the skill.
  system->config = write_server_config(system->dir / "etc" / "config.toml", s);
  system->open_files = options.open_files;
  system->server_cgroup = options.server_cgroup;
  system->server_wrapper = options.server_wrapper;
  // Kept, like the values before it, so that restart() starts the server under the same
  // conditions.
  system->server_env = std::move(options.server_env);
  if (system->user) {
    // Done once the files exist: the configuration has mode 0600, so the server could not read it
    // as another user, nor write in directories that are not its own.
    if (auto owned = options.user->owns(system->dir.path()); !owned) {
      return std::unexpected(owned.error());
    }
  }

  auto server = start_server(system->config, system->server_environment(), 30s, system->open_files,
                             system->user, system->server_cgroup, system->server_wrapper);
  if (!server) return std::unexpected(server.error());
  system->server.emplace(std::move(*server));
  return system;
}

// Ends the server with `signal`, runs `while_stopped`, and starts it again on the same
// configuration. A server that is already down is simply started. The address is taken anew from
// what the new one announces.
std::expected<void, std::string> System::restart(int signal,
                                                 const std::function<void()>& while_stopped) {
  if (server) {
    server->child.signal(signal);
    if (!server->child.wait(30s)) {
      return std::unexpected(fmt::format("the server did not end on signal {}: {}", signal,
                                         server->child.stderr_text()));
    }
    // Dropping the old child also kills whatever it left in its group, before the test's step and
    // the new server run.
    server.reset();
  }
  if (while_stopped) while_stopped();
  auto started =
      start_server(config, server_environment(), 30s, open_files, user, server_cgroup, server_wrapper);
  if (!started) return std::unexpected(started.error());
  server.emplace(std::move(*started));
  return {};
}

Environment System::server_environment() const {
  Environment env = agent.environment();
  // Added last, and changes apply in order, so an entry of the test's own overrides the fake
  // agent's of the same name.
  env.insert(env.end(), server_env.begin(), server_env.end());
  return env;
}

std::expected<HttpAnswer, std::string> System::api(std::string_view method, std::string_view target,
                                                   const std::optional<codec::Value>& body) const {
  if (!server) return std::unexpected("the server is not running");
  HttpRequest request{.method = std::string(method),
                      .target = std::string(target),
                      .headers = {{"Authorization", "Bearer " + std::string(kOperatorCredential)}}};
  if (body) request.body = codec::compact(*body);
  return http(server->address, request);
}

std::expected<std::string, std::string> System::active_print() const {
  auto listing = api("GET", "/v1/prints");
  if (!listing) return std::unexpected(listing.error());
  // Kept in a variable because `active` points into it.
  const codec::Value document = listing->json();
  const codec::Value* active = document.find("active");
  if (!active || !active->is_string()) {
    return std::unexpected(fmt::format("no print is active: {}", listing->body));
  }
  return std::string(active->as_string());
}

std::expected<HttpAnswer, std::string> System::post_alert(std::string body) const {
  if (!server) return std::unexpected("the server is not running");
  return post_webhook(server->url("/obico/webhook"), kWebhookSecret, std::move(body));
}

std::expected<CommandRun, std::string> System::halvora(std::vector<std::string> words) const {
  if (!server) return std::unexpected("the server is not running");
  return run_halvora(std::move(words), server->url(), std::string(kOperatorCredential));
}

// Asks at least once, even with a bound of zero, and looks at the clock between calls. A slow
// condition can therefore run past the bound.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits until OctoPrint is in none of its passing states and returns the last state seen, which is
// still a passing one if the bound ran out. No answer reads as an empty state, which ends the wait
// too.
std::string settled_state(const Peer& octoprint, std::chrono::milliseconds bound) {
  std::string state;
  eventually([&] {
    const codec::Value document = octoprint.state();
    const codec::Value* said = document.find("state");
    state = said && said->is_string() ? std::string(said->as_string()) : std::string();
    return state != "Pausing" && state != "Resuming" && state != "Cancelling";
  }, bound);
  return state;
}

// Leaves out lines that do not parse, such as a last one still being written by another process. A
// file that does not exist gives an empty list.
std::vector<codec::Value> read_json_lines(const std::filesystem::path& file) {
  std::vector<codec::Value> values;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (auto value = codec::parse(line)) values.push_back(std::move(*value));
  }
  return values;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // A read that fails (a /proc file of a process that has just ended gives
  // ESRCH) throws out of the stream buffer whatever the stream's mask; such a
  // file reads as empty, as one that is gone does.
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
  }
  return text;
}

std::string_view without_instant(std::string_view line) {
  const std::size_t space = line.find(' ');
  // The shortest instant of this form has 20 characters: 10 of date, the T, 8 of time and the Z.
  // The test also makes sure that the positions read below exist.
  if (space == std::string_view::npos || space < 20) return line;
  const std::string_view instant = line.substr(0, space);
  const auto digit = [&](std::size_t at) { return instant[at] >= '0' && instant[at] <= '9'; };
  // Looks at a few telling positions, not at every digit, and a fraction of a second may stand
  // before the Z. Other lines come back whole.
  const bool is_instant = digit(0) && digit(3) && instant[4] == '-' && instant[10] == 'T' && instant.back() == 'Z';
  return is_instant ? line.substr(space + 1) : line;
}

// Applies without_instant to each line. Newlines stay as they were, and a last line without one
// gets none.
std::string without_instants(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += without_instant(text.substr(0, end));
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

// The permission bits with set-user-ID, set-group-ID and sticky, so 0600 compares directly. A file
// that cannot be examined gives 0, the same as one with no permissions.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sends the bytes exactly as given, which allows requests that are malformed or break off, and
// returns what the peer sent by the time it closed the connection. A peer that keeps it open past
// `bound` is an error here.
std::expected<std::string, std::string> http_partial(std::string_view address,
                                                     std::string_view bytes,
                                                     std::chrono::milliseconds bound) {
  auto fd = connect_to(address, bound);
  if (!fd) return std::unexpected(fd.error());
  // One deadline for all the reads together, so a peer that sends a byte now and then cannot
  // prolong the wait.
  const auto deadline = Clock::now() + bound;
  if (::send(*fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    const std::string why = system_error(fmt::format("writing to {}", address));
    ::close(*fd);
    return std::unexpected(why);
  }
  std::string received;
  char buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{.fd = *fd, .events = POLLIN, .revents = 0};
    const int polled = left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ::close(*fd);
      return std::unexpected(
          fmt::format("{} kept the connection open past {} ms, having sent \"{}\"", address,
                      bound.count(), received));
    }
    const ssize_t got = ::recv(*fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // An orderly close and a reset both count as the peer hanging up.
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(*fd);
  return received;
}

// --- A file system of its own ------------------------------------------------------------

std::expected<void, std::string> run_program(std::vector<std::string> argv) {
  // Joined before `argv` is moved away, for use in the message.
  const std::string shown = fmt::format("{}", fmt::join(argv, " "));
  auto child = Child::start(ChildOptions{.argv = std::move(argv)});
  if (!child) return std::unexpected(child.error());
  const auto status = child->wait(60s);
  // An optional again: a program still running after 60 s has no status and is reported as a
  // failure.
  if (status != 0) {
    return std::unexpected(fmt::format("`{}` ended with {}: {}", shown,
                                       status ? std::to_string(*status) : "no status",
                                       child->stderr_text()));
  }
  return {};
}

LoopMount::LoopMount(const std::filesystem::path& dir)
    : image_(dir / "state.img"), point_(dir / "mnt") {}

LoopMount::~LoopMount() {
  (void)unmount();
  // The ordinary unmount above fails while something still uses the mount. A lazy one detaches it
  // at once and lets the file system go when its last user does.
  if (mounted_) (void)run_program({"/usr/bin/umount", "--lazy", point_.string()});
  std::error_code ignored;
  std::filesystem::remove(image_, ignored);
}

// Gives the reason why this machine cannot do it, for a test to skip with, or nullopt when it can.
std::optional<std::string> LoopMount::unavailable() {
  if (::geteuid() != 0) return "mounting an ext4 image needs root";
  for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/mount", "/usr/bin/umount"}) {
    if (::access(tool, X_OK) != 0) return fmt::format("{} is not installed here", tool);
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    return "this machine has no loop devices (/dev/loop-control)";
  }
  return std::nullopt;
}

std::expected<void, std::string> LoopMount::make(std::uint64_t bytes,
                                                 std::vector<std::string> options,
                                                 std::string mount_options) {
  // Mounted in a mount namespace of this process's own. Where the host's
  // mounts are private, a namespace another program makes meanwhile (a
  // sandbox's) copies this mount and keeps its file system alive after the
  // unmount here; mounting the image again then gives back that same file
  // system, with whatever state it was left in, rather than a fresh one.
  // The server and the mount tools started from here see it as children do.
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::unexpected(fmt::format(
        "a mount namespace of the test's own: {} (it must be made before any thread starts)",
        std::strerror(errno)));
  }
  // Nothing mounted here reaches the host, whatever its mounts' propagation.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    return std::unexpected(fmt::format("making / a slave mount: {}", std::strerror(errno)));
  }
  {
    // Creates the file empty and then extends it. The added length is a hole, which takes up space
    // on the host as it is written.
    std::ofstream(image_).close();
    std::error_code error;
    std::filesystem::resize_file(image_, bytes, error);
    if (error) return std::unexpected("the image could not be sized: " + error.message());
  }
  std::filesystem::create_directories(point_);
  // Its tables written now rather than by a kernel thread while it is in use.
  std::vector<std::string> argv = {"/usr/sbin/mkfs.ext4", "-q", "-F", "-E",
                                   "lazy_itable_init=0,lazy_journal_init=0"};
  // The caller's options go between the fixed ones and the image's path, which mkfs.ext4 expects
  // after its options.
  argv.insert(argv.end(), std::make_move_iterator(options.begin()),
              std::make_move_iterator(options.end()));
  argv.push_back(image_.string());
  if (auto made = run_program(std::move(argv)); !made) return made;
  // Kept so that a later mount() after unmount() uses the same options.
  mount_options_ = std::move(mount_options);
  return mount();
}

std::expected<void, std::string> LoopMount::mount() {
  auto mounted = run_program({"/usr/bin/mount", "-o", mount_options_, image_.string(), point_.string()});
  // Set on success alone, so that unmount() and the destructor act on a mount that exists.
  if (mounted) mounted_ = true;
  return mounted;
}

std::expected<void, std::string> LoopMount::unmount() {
  // Nothing to do when it is not mounted. A failed unmount leaves the mark in place, and the
  // destructor then tries the lazy one.
  if (!mounted_) return {};
  auto done = run_program({"/usr/bin/umount", point_.string()});
  if (done) mounted_ = false;
  return done;
}


// Writes `file` until the file system has no block left: large writes first,
// then ever smaller ones down to a byte, each synced so that nothing the
// kernel still holds frees a block later.
std::expected<void, std::string> fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  const std::string block(1 << 20, 'x');
  // Halves from 1 MiB: 1048576, 524288 and so on down to 1, after which the division gives 0 and
  // ends the loop. The small sizes use up the room a large write no longer fits in.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0) {
    }
  }
  // Taken before fsync and close can change it. The loop at size 1 ends on a failed call, as a
  // one-byte write cannot be partly done, so this is the reason the filling stopped.
  const int error = errno;
  ::fsync(fd);
  ::close(fd);
  if (error != ENOSPC) {
    return std::unexpected(fmt::format("filling {} ended on {}, not on a full file system",
                                       file.string(), std::strerror(error)));
  }
  return {};
}

}  // namespace halvora::e2e
