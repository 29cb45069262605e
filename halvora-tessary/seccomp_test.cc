#include "halvora-tessary/seccomp.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/filter.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tessary-core/io/posix.h"

namespace halvora {
namespace {

// What a call gave: "made" where it succeeded, else its errno's name.
std::string outcome(long result) {
  if (result >= 0) return "made";
  switch (errno) {
    case EPERM: return "EPERM";
    case ENOSYS: return "ENOSYS";
    case EINVAL: return "EINVAL";
    default: return std::strerror(errno);
  }
}

// A new process by `clone` with `flags`, its child ended at once.
long clone_with(unsigned long flags) {
  const long pid = ::syscall(SYS_clone, flags | SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return pid;
}

long clone3_with(unsigned long long flags) {
  clone_args args{};
  args.flags = flags;
  args.exit_signal = SIGCHLD;
  const long pid = ::syscall(SYS_clone3, &args, sizeof args);
  if (pid == 0) ::_exit(0);
  if (pid > 0) ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  return pid;
}

struct Ran {
  std::string said;
  int status = 0;
};

// `work` in a child of its own, under `program` when there is one (as
// bubblewrap loads it: no new privileges first); what it wrote to the
// descriptor it is handed, and how it ended.
Ran in_a_child(const std::string* program, const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"no pipe", -1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (program != nullptr) {
      sock_fprog prog{.len = static_cast<unsigned short>(program->size() / sizeof(sock_filter)),
                      .filter = reinterpret_cast<sock_filter*>(const_cast<char*>(program->data()))};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        ::_exit(3);
      }
    }
    const std::string said = work();
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  tessary::UniqueFd reading(fds[0]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(reading.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {said, status};
}

class UserNamespaceFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = user_namespace_filter_program();
    ASSERT_TRUE(made) << made.error();
    program_ = std::move(*made);
    ASSERT_FALSE(program_.empty());
    ASSERT_EQ(program_.size() % sizeof(sock_filter), 0u);
  }

  std::string program_;
};

// A System V segment of `bytes`, removed at once.
long segment_of(std::size_t bytes) {
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  return id;
}

// A call that makes a descriptor, which is closed at once.
long closed(long fd) {
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd;
}

// Under the filter every way to a user namespace is refused, and the
// kernel's interfaces no tool needs, each with an answer programs take as
// the call's absence or as no privilege for it; and only those: the calls a
// program makes to start threads and processes still work, `clone3`
// through the C library's fall-back to `clone`, and so do the personas
// programs ask for. Run as root, each refusal is shown to be the filter's:
// without it the same call gets another answer (as other users the kernel
// refuses most of them itself).
TEST_F(UserNamespaceFilter, RefusesUserNamespacesAndNothingAProgramNeeds) {
  // Without it the same child makes one, so that the refusals below are
  // the filter's.
  const Ran open = in_a_child(nullptr, [] { return outcome(::unshare(CLONE_NEWUSER)); });
  if (open.said != "made") {
    GTEST_SKIP() << "this host refuses this user a user namespace itself (" << open.said
                 << "): run as root";
  }
  struct Case {
    const char* what;
    std::function<long()> call;
    const char* under_filter;
  };
  const Case cases[] = {
      {"unshare a user namespace", [] { return long{::unshare(CLONE_NEWUSER)}; }, "EPERM"},
      {"unshare it with a mount namespace",
       [] { return long{::unshare(CLONE_NEWUSER | CLONE_NEWNS)}; }, "EPERM"},
      {"clone into one", [] { return clone_with(CLONE_NEWUSER); }, "EPERM"},
      {"clone3 into one", [] { return clone3_with(CLONE_NEWUSER); }, "ENOSYS"},
      {"clone3 of any kind", [] { return clone3_with(0); }, "ENOSYS"},
      {"add a key to a keyring",
       [] {
         return ::syscall(SYS_add_key, "user", "halvora-test", "left", 4, KEY_SPEC_PROCESS_KEYRING);
       },
       "ENOSYS"},
      {"find the user's keyring",
       [] { return ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0); },
       "ENOSYS"},
      {"ask for a key",
       [] { return ::syscall(SYS_request_key, "user", "halvora-test", nullptr, 0); }, "ENOSYS"},
      {"set up io_uring",
       [] {
         io_uring_params params{};
         return closed(::syscall(SYS_io_uring_setup, 4, &params));
       },
       "ENOSYS"},
      {"enter io_uring", [] { return ::syscall(SYS_io_uring_enter, -1, 0, 0, 0, nullptr, 0); },
       "ENOSYS"},
      {"count its own time",
       [] {
         perf_event_attr attr{};
         attr.type = PERF_TYPE_SOFTWARE;
         attr.size = sizeof attr;
         attr.config = PERF_COUNT_SW_TASK_CLOCK;
         attr.exclude_kernel = 1;
         attr.exclude_hv = 1;
         return closed(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
       },
       "EPERM"},
      {"handle its own page faults",
       [] { return closed(::syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY)); }, "EPERM"},
      {"make a BPF map",
       [] {
         bpf_attr attr{};
         return closed(::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, sizeof attr));
       },
       "EPERM"},
      {"mount", [] { return long{::mount("none", "/halvora-no-such-dir", "tmpfs", 0, nullptr)}; },
       "EPERM"},
      {"join a namespace", [] { return long{::setns(-1, 0)}; }, "EPERM"},
      {"load a module", [] { return ::syscall(SYS_finit_module, -1, "", 0); }, "EPERM"},
      {"set a clock",
       [] {
         const timespec at{};
         return long{::clock_settime(CLOCK_MONOTONIC, &at)};
       },
       "EPERM"},
      {"open a file by its handle",
       [] { return ::syscall(SYS_open_by_handle_at, -1, nullptr, 0); }, "EPERM"},
      {"take BSD's persona", [] { return long{::personality(PER_BSD)}; }, "EPERM"},
      {"turn off the randomised layout",
       [] { return long{::personality(ADDR_NO_RANDOMIZE)}; }, "EPERM"},
      {"take a persona beyond 32 bits", [] { return ::syscall(SYS_personality, 0x100000000UL); },
       "EPERM"},
      {"make a System V segment larger than the sandbox's",
       [] { return segment_of(std::size_t{2} << 20); }, "EINVAL"},
      {"make one as large", [] { return segment_of(std::size_t{1} << 20); }, "made"},
      {"ask its persona", [] { return long{::personality(0xffffffff)}; }, "made"},
      {"take Linux's persona", [] { return long{::personality(PER_LINUX)}; }, "made"},
      {"take the 32-bit persona", [] { return long{::personality(PER_LINUX32)}; }, "made"},
      {"take the 32-bit persona with a 2.6 version number",
       [] { return long{::personality(0x20008)}; }, "made"},
      {"unshare what needs no namespace", [] { return long{::unshare(CLONE_FILES)}; }, "made"},
      {"clone a plain child", [] { return clone_with(0); }, "made"},
      {"fork", [] {
         const pid_t child = ::fork();
         if (child == 0) ::_exit(7);
         int status = 0;
         if (child < 0 || ::waitpid(child, &status, 0) != child) return -1L;
         return WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0L : -1L;
       },
       "made"},
      {"start a thread", [] {
         pthread_t thread;
         static int ran = 0;
         if (::pthread_create(&thread, nullptr, [](void*) -> void* { ran = 1; return nullptr; },
                              nullptr) != 0) {
           return -1L;
         }
         ::pthread_join(thread, nullptr);
         return ran == 1 ? 0L : -1L;
       },
       "made"},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    const Ran ran = in_a_child(&program_, [&] { return outcome(c.call()); });
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << c.what << ": " << ran.status;
    EXPECT_EQ(ran.said, c.under_filter) << c.what;
    if (root && ran.said != "made") {
      const Ran unfiltered = in_a_child(nullptr, [&] { return outcome(c.call()); });
      EXPECT_NE(unfiltered.said, ran.said) << c.what << ": refused without the filter too";
    }
  }
}

// What agent tools are made of starts and works under the filter: node
// reads and writes files through libuv (told to try io_uring first, which
// it gives up on) and runs a child; python, git and curl run. Each is tried
// where it is installed.
TEST_F(UserNamespaceFilter, LeavesWhatAToolRunsWorking) {
  const char* script =
      "d=$(mktemp -d)\n"
      "if command -v node >/dev/null; then\n"
      "  UV_USE_IO_URING=1 node -e '\n"
      "    const fs = require(\"fs\"), cp = require(\"child_process\");\n"
      "    const f = process.argv[1] + \"/n\";\n"
      "    fs.promises.writeFile(f, \"written\").then(() => fs.promises.readFile(f, \"utf8\"))\n"
      "      .then(t => console.log(\"node: \" + t + \" \" +\n"
      "                             cp.execFileSync(\"/bin/cat\", [f]).toString()));' \"$d\" 2>&1\n"
      "else echo 'node: none'; fi\n"
      "if command -v python3 >/dev/null; then\n"
      "  python3 -c 'import subprocess,sys; open(sys.argv[1]+\"/p\",\"w\").write(\"written\"); "
      "print(\"python:\", subprocess.run([\"cat\", sys.argv[1]+\"/p\"], capture_output=True, "
      "text=True).stdout)' \"$d\" 2>&1\n"
      "else echo 'python: none'; fi\n"
      "if command -v git >/dev/null; then\n"
      "  git init -q \"$d/g\" && git -C \"$d/g\" -c user.name=t -c user.email=t@t commit -q "
      "--allow-empty -m x && echo \"git: $(git -C \"$d/g\" log --format=%s)\"\n"
      "else echo 'git: none'; fi\n"
      "if command -v curl >/dev/null; then echo \"curl: $(curl -s file://$d/n)\"; "
      "else echo 'curl: none'; fi\n"
      "rm -rf \"$d\"\n";
  const Ran ran = in_a_child(&program_, [&] {
    std::string said;
    FILE* shell = ::popen(script, "r");
    if (shell == nullptr) return std::string("no shell");
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) said.append(buffer, n);
    said += "status: " + std::to_string(::pclose(shell));
    return said;
  });
  ASSERT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << ran.status;
  for (const char* line : {"node: written written\n", "python: written\n", "git: x\n",
                           "curl: written\n", "status: 0"}) {
    const std::string program = std::string(line).substr(0, std::string(line).find(':'));
    if (ran.said.find(program + ": none") != std::string::npos) continue;
    EXPECT_NE(ran.said.find(line), std::string::npos) << line << " in\n" << ran.said;
  }
}

#if defined(__x86_64__)
// A call of another of the kernel's ABIs (x32 here, whose numbers carry a
// bit the rules do not name) ends the process rather than pass them by,
// whether or not this kernel runs such calls.
TEST_F(UserNamespaceFilter, EndsAProcessThatCallsThroughAnotherAbi) {
  constexpr long kX32 = 0x40000000;
  const auto x32_unshare = [] { return outcome(::syscall(kX32 | SYS_unshare, CLONE_NEWUSER)); };
  const Ran open = in_a_child(nullptr, x32_unshare);
  ASSERT_TRUE(WIFEXITED(open.status)) << open.status;
  const Ran filtered = in_a_child(&program_, x32_unshare);
  ASSERT_TRUE(WIFSIGNALED(filtered.status)) << filtered.status << " " << filtered.said;
  EXPECT_EQ(WTERMSIG(filtered.status), SIGSYS);
}
#endif

// The sealed file holds the program, whole, and cannot be changed.
TEST_F(UserNamespaceFilter, IsHeldInASealedFile) {
  auto file = sealed_filter_file(program_);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(tessary::read_all((*file)->get()), program_);
  EXPECT_LT(::write((*file)->get(), "x", 1), 0);
  EXPECT_LT(::ftruncate((*file)->get(), 0), 0);
}

}  // namespace
}  // namespace halvora
