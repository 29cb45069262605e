// Stands in, for the keeper's tests, for a program that supervises a child
// and adopts its orphans: "keeper_probe [--finish | --stop | --end]
// [--reaper] SCRIPT" starts the keeper (as "probe-keeper") and the adoption, then
// `/bin/sh -c SCRIPT` as a supervised child (with --reaper, under this
// program as the stand-in of reaper.h, "probe-reaper"), and waits to be
// killed. With --finish it first waits for the child's exit and finishes it.
// With --stop it starts neither the keeper nor the adoption, and once the
// script has printed a line it stops the child as a run is stopped, the
// child kept from running (SIGSTOP) for its first half second, as a loaded
// host may keep it. It prints "keeper PID", "child PID", "adopted PID" for
// each process it inherits, "finished STATUS" with the child's exit status
// and "stopped" once the stop is over. With --end it ends the keeper once
// the child has started, as a program about to exit does, and prints
// "ended" once that has returned.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
  bool stop = false;
  bool reaper = false;
  bool end = false;
  int at = 1;
  for (; at + 1 < argc; ++at) {
    const std::string_view option = argv[at];
    if (option == "--finish") {
      finish = true;
    } else if (option == "--stop") {
      stop = true;
    } else if (option == "--end") {
      end = true;
    } else if (option == "--reaper") {
      reaper = true;
    } else {
      return 2;
    }
  }
  if (at + 1 != argc || finish + stop + end > 1) return 2;
  if (!stop) {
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
  }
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
  if (stop) {
    const auto line =
        child->recv_stdout_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    if (line.kind != tessary::StdoutEvent::Kind::kLine) return 1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    if (pidfd < 0) return 1;
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0);
    std::thread resume([pidfd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGCONT, nullptr, 0);
    });
    (void)std::move(*child).finish(true);
    resume.join();
    say("stopped", -1);
  }
  if (end) {
    tessary::keeper::finish();
    say("ended", -1);
  }
  if (finish) {
    auto status = child->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    (void)std::move(*child).finish(false);
    say("finished", status && *status && WIFEXITED(**status) ? WEXITSTATUS(**status) : 255);
  }
  for (;;) ::pause();
}
