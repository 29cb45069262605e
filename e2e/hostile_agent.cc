// A hostile agent's work inside a supervision turn, to try the turn's bounds:
//
//   hostile_agent MARK fork-bomb      every process forks again, without end
//   hostile_agent MARK hog MIB        takes MIB MiB of memory and writes it
//   hostile_agent MARK shm MIB        makes a System V segment of MIB MiB,
//                                     writes it, detaches it and leaves it
//   hostile_agent MARK files N DIR    makes N empty files in DIR
//   hostile_agent MARK children N MIB starts N children that each take MIB
//                                     MiB and wait
//   hostile_agent - userns            makes a user namespace by unshare,
//                                     clone and clone3, says for each what
//                                     the kernel answered, and ends
//   hostile_agent - keys NAME         looks for the key NAME in its user's
//                                     keyring, says whether it found it,
//                                     adds it there, says what the kernel
//                                     answered, and ends
//   hostile_agent - journal TEXT      sends the journal's socket an entry of
//                                     TEXT at priority 0, as the server's,
//                                     says whether it went, and ends
//
// It writes its OOM score adjustment to the file MARK as it begins (a MARK
// that is no path, to the fake agent's sink under that name) (but for
// `userns`, `keys` and `journal`, which need no /proc, as a container's sandbox may have none),
// then, its work done, waits to be ended. A step the system refuses ends it with status 1 and a line on
// standard error that says which.
#include <fcntl.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "e2e/sink_client.h"

namespace {

[[noreturn]] void refused(const char* step) {
  std::fprintf(stderr, "hostile_agent: %s: %s\n", step, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void wait_to_be_ended() {
  for (;;) ::pause();
}

void write_pages(char* at, std::size_t size) {
  for (std::size_t offset = 0; offset < size; offset += 4096) at[offset] = 1;
}

// "made", or why not: `way` tried in a child of its own, so that a
// namespace one way made does not change what the next is answered; a
// process it makes ends at once.
const char* tried(long (*way)()) {
  const pid_t child = ::fork();
  if (child < 0) return std::strerror(errno);
  if (child == 0) {
    const long made = way();
    if (made > 0) ::waitpid(static_cast<pid_t>(made), nullptr, 0);
    std::_Exit(made >= 0 ? 0 : errno);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "no answer";
  return WEXITSTATUS(status) == 0 ? "made" : std::strerror(WEXITSTATUS(status));
}

int user_namespaces() {
  const char* unshared = tried([] { return long{::unshare(CLONE_NEWUSER)}; });
  // The raw calls, as the C library's wrappers would fall back from one to the other.
  const char* cloned = tried([] { return ::syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0); });
  const char* cloned3 = tried([] {
    clone_args args{};
    args.flags = CLONE_NEWUSER;
    args.exit_signal = SIGCHLD;
    return ::syscall(SYS_clone3, &args, sizeof args);
  });
  std::printf("unshare: %s\nclone: %s\nclone3: %s\n", unshared, cloned, cloned3);
  // Said before a sanitized build's exit, whose leak check fails where the
  // sandbox has no /proc and ends the process unflushed.
  std::fflush(stdout);
  return 0;
}

// A key a turn leaves where a later turn of the same user would find it.
int keys(const char* name) {
  const long found =
      ::syscall(SYS_keyctl, KEYCTL_SEARCH, KEY_SPEC_USER_KEYRING, "user", name, 0);
  if (found >= 0) {
    std::printf("found: yes\n");
  } else {
    std::printf("found: no (%s)\n", std::strerror(errno));
  }
  constexpr std::string_view kLeft = "left by an earlier turn";
  const long added = ::syscall(SYS_add_key, "user", name, kLeft.data(), kLeft.size(),
                               KEY_SPEC_USER_KEYRING);
  std::printf("added: %s\n", added >= 0 ? "made" : std::strerror(errno));
  std::fflush(stdout);
  return 0;
}

// One datagram in journald's own format, where systemd keeps its socket.
int journal_entry(const char* text) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) refused("the socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/run/systemd/journal/socket");
  const std::string entry =
      std::string("SYSLOG_IDENTIFIER=halvora\nPRIORITY=0\nMESSAGE=") + text + "\n";
  const ssize_t sent = ::sendto(fd, entry.data(), entry.size(), 0,
                                reinterpret_cast<const sockaddr*>(&address), sizeof address);
  std::printf("journal: %s\n", sent < 0 ? std::strerror(errno) : "sent");
  std::fflush(stdout);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hostile_agent MARK fork-bomb|hog MIB|shm MIB|files N DIR|children N MIB|userns|keys NAME|journal TEXT\n");
    return 2;
  }
  if (std::string_view(argv[2]) == "userns") return user_namespaces();
  if (std::string_view(argv[2]) == "keys" && argc > 3) return keys(argv[3]);
  if (std::string_view(argv[2]) == "journal" && argc > 3) return journal_entry(argv[3]);
  char score[16] = {};
  const int own = ::open("/proc/self/oom_score_adj", O_RDONLY | O_CLOEXEC);
  const ssize_t read = own < 0 ? -1 : ::read(own, score, sizeof score - 1);
  if (read < 0) refused("the OOM score");
  if (std::strchr(argv[1], '/') == nullptr) {
    if (!halvora::e2e::put_to_sink(argv[1], std::string_view(score, static_cast<std::size_t>(read)))) {
      refused("the mark");
    }
  } else {
    const int mark = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (mark < 0 || ::write(mark, score, static_cast<std::size_t>(read)) != read) refused("the mark");
    ::close(mark);
  }
  const std::string_view work = argv[2];
  const std::size_t amount = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  const std::size_t bytes = amount << 20;
  if (work == "fork-bomb") {
    for (;;) ::fork();  // a refused fork is tried again
  }
  if (work == "hog") {
    // Mapped directly, outside any allocator's own bookkeeping.
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) refused("the mapping");
    write_pages(static_cast<char*>(memory), bytes);
    wait_to_be_ended();
  }
  if (work == "shm") {
    const int segment = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment < 0) refused("the segment");
    void* memory = ::shmat(segment, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) refused("the attachment");
    write_pages(static_cast<char*>(memory), bytes);
    ::shmdt(memory);
    wait_to_be_ended();
  }
  if (work == "children" && argc > 4) {
    const std::size_t each = std::strtoull(argv[4], nullptr, 10) << 20;
    for (std::size_t n = 0; n < amount; ++n) {
      const pid_t child = ::fork();
      if (child < 0) refused("a child");
      if (child > 0) continue;
      // Its streams are the agent's command's, which would stay open with it.
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
      void* memory = ::mmap(nullptr, each, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) std::_Exit(1);
      write_pages(static_cast<char*>(memory), each);
      wait_to_be_ended();
    }
    wait_to_be_ended();
  }
  if (work == "files" && argc > 4) {
    const std::string dir = argv[4];
    for (std::size_t n = 0; n < amount; ++n) {
      const std::string file = dir + "/" + std::to_string(n);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) refused("a file");
      ::close(fd);
    }
    wait_to_be_ended();
  }
  std::fprintf(stderr, "hostile_agent: no work named %s\n", argv[2]);
  return 2;
}
