// Stands in, for the keeper's tests, for a program that supervises a child
// and adopts its orphans: "keeper_probe [--finish] SCRIPT" starts the keeper
// (as "probe-keeper") and the adoption, then `/bin/sh -c SCRIPT` as a
// supervised child, and waits to be killed. With --finish it first waits for
// the child's exit and finishes it. It prints "keeper PID", "child PID",
// "adopted PID" for each process it inherits and "finished STATUS" with the
// child's exit status.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tessary-core/io/adoption.h"
#include "tessary-core/io/keeper.h"
#include "tessary-core/io/process.h"

namespace {

void say(const char* what, long number) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (number >= 0) {
    std::printf("%s %ld\n", what, number);
  } else {
    std::printf("%s\n", what);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool finish = argc == 3 && std::strcmp(argv[1], "--finish") == 0;
  if (argc != 2 && !finish) return 2;
  if (auto kept = tessary::keep_children_with_this_process("probe-keeper"); !kept) {
    std::fprintf(stderr, "no keeper: %s\n", kept.error().message().c_str());
    return 1;
  }
  if (auto adopting = tessary::adopt_orphans([](pid_t pid) { say("adopted", pid); });
      !adopting) {
    std::fprintf(stderr, "no adoption: %s\n", adopting.error().message().c_str());
    return 1;
  }
  say("keeper", tessary::keeper::pid());
  tessary::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", argv[argc - 1]};
  auto child = tessary::Process::spawn_supervised(std::move(command), nullptr);
  if (!child) {
    std::fprintf(stderr, "no child: %s\n", child.error().message().c_str());
    return 1;
  }
  say("child", child->pid());
  if (finish) {
    auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    (void)std::move(*child).finish(false);
    say("finished", status && *status && WIFEXITED(**status) ? WEXITSTATUS(**status) : 255);
  }
  for (;;) ::pause();
}
