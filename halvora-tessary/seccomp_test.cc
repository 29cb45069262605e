#include "halvora-tessary/seccomp.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Under the filter every way to a user namespace is refused, and only
// those: the calls a program makes to start threads and processes still
// work, `clone3` through the C library's fall-back to `clone`.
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
  for (const Case& c : cases) {
    const Ran ran = in_a_child(&program_, [&] { return outcome(c.call()); });
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << c.what << ": " << ran.status;
    EXPECT_EQ(ran.said, c.under_filter) << c.what;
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
