// Runs a command in a Debian root (made by mmdebstrap) as its `/`, as a host
// booted from it would: in mount and PID namespaces of its own, with a /proc
// of that PID namespace and the host's /dev. Unlike chroot, the root is the
// namespace's real root (pivot_root), so the programs inside may make user
// namespaces, as bubblewrap's sandbox does. The network is the host's.
//
//   enter_root ROOT [NAME=VALUE...] COMMAND [ARGS...]     as root
//
// The command has a freshly booted root's plain environment and the
// NAME=VALUE words given, never this program's: the host's variables name
// what the root does not have (a TMPDIR under /var/tmp, which makes a
// package's maintainer script fail in `mktemp`).
//
// Every mount is made in the private mount namespace and goes with it, and
// every process left inside is killed when the command ends or this program
// is killed: nothing outlives it. Its exit status is the command's (128 plus
// the signal's number for one killed). Send a stop to its process group.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A root shell's, as Debian's login sets it.
constexpr const char* kPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A stop is for the command: it is sent to the whole process group, as a
// terminal or the tests' harness sends it, and reaches the command there.
// Forwarded as well, it would reach the command twice, which a server takes
// for an impatient second stop. These two stay, to report its end.
void ignore(int) {}

void outlive_stops() {
  struct sigaction action {};
  action.sa_handler = ignore;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void fail(const char* what, const std::string& where) {
  std::fprintf(stderr, "enter_root: %s %s: %s\n", what, where.c_str(), std::strerror(errno));
  std::_Exit(125);
}

void mount_or_fail(const char* source, const std::string& target, const char* type,
                   unsigned long flags) {
  if (::mount(source, target.c_str(), type, flags, nullptr) != 0) fail("cannot mount", target);
}

int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// PID 1 of the new namespace: mounts, enters the root, runs the command and
// reaps whatever is left to it until the command ends. Its end ends the rest.
[[noreturn]] void init(const std::string& root, char** environment, char** command) {
  mount_or_fail(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
  mount_or_fail(root.c_str(), root, nullptr, MS_BIND | MS_REC);
  mount_or_fail("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  mount_or_fail("/dev", root + "/dev", nullptr, MS_BIND | MS_REC);
  if (::chdir(root.c_str()) != 0) fail("cannot enter", root);
  if (::syscall(SYS_pivot_root, ".", ".") != 0) fail("cannot make its root", root);
  if (::umount2(".", MNT_DETACH) != 0) fail("cannot leave the host's root for", root);
  if (::chdir("/") != 0) fail("cannot enter", "/");

  const pid_t command_pid = ::fork();
  if (command_pid < 0) fail("cannot start", command[0]);
  if (command_pid == 0) {
    ::execve(command[0], command, environment);
    fail("cannot run", command[0]);
  }
  outlive_stops();
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == command_pid) std::_Exit(status_of(status));
    if (ended < 0 && errno != EINTR) std::_Exit(125);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> environment = {const_cast<char*>(kPath), const_cast<char*>("HOME=/root"),
                                    const_cast<char*>("LANG=C.UTF-8")};
  int command = 2;
  for (; command < argc && std::strchr(argv[command], '=') != nullptr; ++command) {
    environment.push_back(argv[command]);
  }
  environment.push_back(nullptr);
  if (command >= argc || argv[command][0] != '/') {
    std::fprintf(stderr, "usage: enter_root ROOT [NAME=VALUE...] /COMMAND [ARGS...]\n");
    return 2;
  }
  const std::string root = argv[1];
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) fail("cannot make namespaces for", root);
  const pid_t init_pid = ::fork();
  if (init_pid < 0) fail("cannot start in", root);
  if (init_pid == 0) {
    // Killed with this program, however it ends; and with it everything inside.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    init(root, environment.data(), argv + command);
  }
  outlive_stops();
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(init_pid, &status, 0);
    if (ended == init_pid) return status_of(status);
    if (errno != EINTR) return 125;
  }
}
