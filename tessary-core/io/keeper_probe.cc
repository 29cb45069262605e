// Stands in, for the keeper's tests, for a program that supervises a child
// and adopts its orphans: "keeper_probe [--finish] [--reaper] SCRIPT" starts
// the keeper (as "probe-keeper") and the adoption, then `/bin/sh -c SCRIPT`
// as a supervised child (with --reaper, under this program as the stand-in
// of reaper.h, "probe-reaper"), and waits to be killed. With --finish it
// first waits for the child's exit and finishes it. It prints "keeper PID",
// "child PID", "adopted PID" for each process it inherits and "finished
// STATUS" with the child's exit status.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessary-core/io/adoption.h"
#include "tessary-core/io/keeper.h"
#include "tessary-core/io/process.h"
#include "tessary-core/io/reaper.h"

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
  if (auto status = tessary::run_reaper_if_asked(argc, argv, "probe-reaper")) return *status;
  bool finish = false;
  bool reaper = false;
  int at = 1;
  for (; at + 1 < argc; ++at) {
    const std::string_view option = argv[at];
    if (option == "--finish") {
      finish = true;
    } else if (option == "--reaper") {
      reaper = true;
    } else {
      return 2;
    }
  }
  if (at + 1 != argc) return 2;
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
  std::vector<std::string> words;
  if (reaper) words = tessary::reaper_prefix();
  words.insert(words.end(), {"/bin/sh", "-c", argv[at]});
  tessary::Command command;
  command.program = words.front();
  command.args.assign(words.begin() + 1, words.end());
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
