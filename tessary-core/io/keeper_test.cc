#include "tessary-core/io/keeper.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/process.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// The pid a file holds once it holds a whole line, within a generous bound.
pid_t pid_in(const std::filesystem::path& file) {
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < bound) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && in.good()) return static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// True once nothing is left of `pid`, not even a zombie, within a generous bound.
bool reaped(pid_t pid) {
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < bound) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The probe program (keeper_probe.cc) running `script`, killed with its
// group at the end of the test, and whatever it left running with it.
class Probe {
 public:
  Probe(const std::string& script, bool finish, bool reaper = false, bool stop = false,
        bool end = false) {
    Command command;
    command.program = TESSARY_KEEPER_PROBE;
    if (finish) command.args.push_back("--finish");
    if (stop) command.args.push_back("--stop");
    if (end) command.args.push_back("--end");
    if (reaper) command.args.push_back("--reaper");
    command.args.push_back(script);
    auto started = Process::spawn_supervised(std::move(command), nullptr);
    if (started) process_.emplace(std::move(*started));
  }
  ~Probe() {
    // Through the descriptor taken when the pid was learnt: the process may
    // have ended since, and its pid be another's now.
    for (const UniqueFd& left : left_) {
      if (left.get() >= 0) ::syscall(SYS_pidfd_send_signal, left.get(), SIGKILL, nullptr, 0);
    }
    if (process_) {
      kill();
      (void)std::move(*process_).finish(true);
    }
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool started() const { return process_.has_value(); }

  // SIGKILL to the probe's whole group, as a service manager or an operator
  // ends a program at once.
  void kill() { ::kill(-process_->pid(), SIGKILL); }

  // The number on the probe's next line that starts with `what`, skipping
  // others, or -1 when none comes within a generous bound.
  pid_t next(const std::string& what) {
    const auto bound = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const StdoutEvent event = process_->recv_stdout_until(bound);
      if (event.kind != StdoutEvent::Kind::kLine) return -1;
      if (!event.bytes.starts_with(what)) continue;
      const std::string rest = event.bytes.substr(what.size());
      return rest.size() > 1 ? static_cast<pid_t>(std::stol(rest)) : 0;
    }
  }

  // A process to kill when the test ends, should the probe have left it.
  void clean_up(pid_t pid) {
    if (pid > 0) left_.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

 private:
  std::optional<Process> process_;
  std::vector<UniqueFd> left_;
};

// SIGKILL leaves a process no time to end its children: the keeper ends the
// supervised child and what it started in the background, though the signal
// went to the whole of the killed program's group.
TEST(Keeper, AKilledProgramTakesItsSupervisedChildAndItsDescendantsWithIt) {
  TempDir dir;
  const auto started = dir.root() / "started";
  Probe probe("sleep 300 & echo $! > '" + started.string() + "'; wait", false);
  ASSERT_TRUE(probe.started());
  const pid_t child = probe.next("child");
  ASSERT_GT(child, 0);
  probe.clean_up(child);
  const pid_t background = pid_in(started);
  ASSERT_GT(background, 0);
  probe.clean_up(background);

  probe.kill();
  EXPECT_TRUE(process_ends(child));
  EXPECT_TRUE(process_ends(background));
}

// The keeper is not named as the program it was forked from: a signal sent
// by that program's name (`kill $(pidof NAME)`) must not end it too.
TEST(Keeper, GoesByItsOwnName) {
  Probe probe("exec sleep 300", false);
  ASSERT_TRUE(probe.started());
  const pid_t keeper = probe.next("keeper");
  ASSERT_GT(keeper, 0);
  const std::string proc = "/proc/" + std::to_string(keeper);
  // The keeper names itself once forked, a moment after its pid is known.
  const auto named = [&] {
    const std::string cmdline = file_text(proc + "/cmdline");
    return std::pair(file_text(proc + "/comm"), cmdline.substr(0, cmdline.find_last_not_of('\0') + 1));
  };
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (named() != std::pair<std::string, std::string>("probe-keeper\n", "probe-keeper") &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(10ms);
  }
  const auto [comm, cmdline] = named();
  EXPECT_EQ(comm, "probe-keeper\n");
  EXPECT_EQ(cmdline, "probe-keeper");
}

// A program ending the keeper before it exits does what its exit would (the
// child still watched is ended) and finds it gone when that returns, not a
// moment later: a service manager that kills whatever outlives the program
// finds nothing.
TEST(Keeper, EndedByTheProgramItEndsWhatItWatchesAndIsGoneOnReturn) {
  Probe probe("exec sleep 300", false, false, false, true);
  ASSERT_TRUE(probe.started());
  const pid_t keeper = probe.next("keeper");
  ASSERT_GT(keeper, 0);
  probe.clean_up(keeper);
  const pid_t child = probe.next("child");
  ASSERT_GT(child, 0);
  probe.clean_up(child);
  ASSERT_EQ(probe.next("ended"), 0);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(keeper)))
      << "the keeper outlived its end, at least as a zombie";
  EXPECT_TRUE(process_ends(child));
}

// What leaves its run's process group, in a session of its own whose
// leader then exits, and ignores the polite signals.
std::string detached_grandchild(const std::filesystem::path& pid_file) {
  return "setsid sh -c 'trap \"\" TERM HUP; sleep 300 & echo $! > \"" + pid_file.string() +
         "\"' < /dev/null > /dev/null 2>&1";
}

// How a run that left something behind ends.
struct Ending {
  const char* name;
  bool finish;  // else the program is killed while the run goes on
};
constexpr Ending kEndings[] = {{"at the end of its run", true},
                               {"when the program is killed", false}};

// The program that ran the child adopts what left the child's group: it
// ends with the run, and with the program when it is killed.
TEST(Keeper, WhatLeftItsRunsGroupEndsWithTheRunAndWithTheKilledProgram) {
  for (const Ending& c : kEndings) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto detached = dir.root() / "detached";
    std::string script = detached_grandchild(detached);
    script += c.finish ? "; exit 3" : "; exec sleep 300";
    Probe probe(script, c.finish);
    ASSERT_TRUE(probe.started());
    const pid_t grandchild = pid_in(detached);
    ASSERT_GT(grandchild, 0);
    probe.clean_up(grandchild);
    if (c.finish) {
      // Its wait status is the program's own: the adoption reaps only what
      // it inherited.
      ASSERT_EQ(probe.next("finished"), 3);
    } else {
      // Killed once it has noticed the orphan: the kernel made it its
      // parent when the session leader exited.
      pid_t adopted = probe.next("adopted");
      while (adopted > 0 && adopted != grandchild) adopted = probe.next("adopted");
      ASSERT_EQ(adopted, grandchild);
      probe.kill();
    }
    EXPECT_TRUE(process_ends(grandchild));
    // Reaped by the program that inherited it, while it runs on.
    if (c.finish) {
      EXPECT_TRUE(reaped(grandchild));
    }
  }
}

// Five sessions of their own, deaf to SIGTERM and SIGHUP, each started by
// the one before and its parent from then on, the first by a double fork:
// an adopter finds each only once the one before it has ended, and what a
// killed program's keeper ends orphans the next to init. Run under the
// stand-in, the whole chain ends with the run and with the killed program.
TEST(Keeper, AChainOfDetachedSessionsEndsWithTheRunAndWithTheKilledProgram) {
  for (const Ending& c : kEndings) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto chain = dir.root() / "chain.sh";
    const std::string at = dir.root().string();
    std::ofstream(chain) << "trap '' TERM HUP\n"
                            "echo $$ > \"$2/link-$1.tmp\" && mv \"$2/link-$1.tmp\" \"$2/link-$1\"\n"
                            "if [ \"$1\" -lt 5 ]; then\n"
                            "  setsid /bin/sh \"$0\" $(($1 + 1)) \"$2\" </dev/null >/dev/null 2>&1 &\n"
                            "fi\n"
                            "exec sleep 300\n";
    std::string script = "(setsid /bin/sh '" + chain.string() + "' 1 '" + at +
                         "' </dev/null >/dev/null 2>&1 &); while [ ! -e '" + at +
                         "/link-5' ]; do sleep 0.01; done; ";
    script += c.finish ? "exit 3" : "exec sleep 300";
    Probe probe(script, c.finish, true);
    ASSERT_TRUE(probe.started());
    std::vector<pid_t> links;
    for (int n = 1; n <= 5; ++n) {
      const pid_t link = pid_in(dir.root() / ("link-" + std::to_string(n)));
      ASSERT_GT(link, 0) << n;
      probe.clean_up(link);
      links.push_back(link);
    }
    if (c.finish) {
      // The stand-in exits as its command did.
      EXPECT_EQ(probe.next("finished"), 3);
    } else {
      probe.kill();
    }
    for (const pid_t link : links) EXPECT_TRUE(process_ends(link)) << link;
  }
}

// A run is stopped with SIGTERM to its group and, after a grace, SIGKILL.
// The stand-in must be given that grace to end what its command detached,
// though a loaded host may not run it for a while: killed first, it would
// leave the chain to whoever adopts orphans then, and where nobody does
// (no keeper, no adoption, as here) to init, running on.
TEST(Keeper, AStoppedRunsStandInEndsTheDetachedChainThoughItRunsLate) {
  TempDir dir;
  const auto chain = dir.root() / "chain.sh";
  const std::string at = dir.root().string();
  std::ofstream(chain) << "trap '' TERM HUP\n"
                          "echo $$ > \"$2/link-$1.tmp\" && mv \"$2/link-$1.tmp\" \"$2/link-$1\"\n"
                          "if [ \"$1\" -lt 3 ]; then\n"
                          "  setsid /bin/sh \"$0\" $(($1 + 1)) \"$2\" </dev/null >/dev/null 2>&1 &\n"
                          "fi\n"
                          "exec sleep 300\n";
  const std::string script = "(setsid /bin/sh '" + chain.string() + "' 1 '" + at +
                             "' </dev/null >/dev/null 2>&1 &); while [ ! -e '" + at +
                             "/link-3' ]; do sleep 0.01; done; echo ready; exec sleep 300";
  Probe probe(script, false, true, true);
  ASSERT_TRUE(probe.started());
  std::vector<pid_t> links;
  for (int n = 1; n <= 3; ++n) {
    const pid_t link = pid_in(dir.root() / ("link-" + std::to_string(n)));
    ASSERT_GT(link, 0) << n;
    probe.clean_up(link);
    links.push_back(link);
  }
  ASSERT_EQ(probe.next("stopped"), 0);
  for (const pid_t link : links) EXPECT_TRUE(process_ends(link, 5s)) << link;
}

}  // namespace
}  // namespace tessary
