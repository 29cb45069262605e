/*
 * Checks the cgroup lookup against fixed /proc texts, and child confinement against real shells.
 * The process tests build a command, spawn it under supervision, wait with a bound where the shell
 * exits by itself, and then finish it. Those that need a scratch group read its membership to see
 * who was held and who is left, and are skipped where no group can be made.
 */
#include "tessary-core/io/cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tessary-core/io/cgroup_testing.h"
#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/process.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command shell(std::string script, ChildConfinement confinement) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.confinement = std::move(confinement);
  return command;
}

Finished run_to_end(Command command) {
  auto process = Process::spawn_supervised(std::move(command), nullptr);
  EXPECT_TRUE(process.has_value()) << process.error().message();
  // ASSERT_TRUE needs a function returning void, so a failed start is recorded above and left by
  // hand; the caller then sees an empty Finished.
  if (!process) return {};
  EXPECT_TRUE(process->wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  return std::move(*process).finish(false);
}

// A macro rather than a function, because GTEST_SKIP must return from the test body itself. It
// declares `why` in the caller's scope, so it fits there once, and `name` is an optional whose
// destructor removes the group.
#define SCRATCH_CGROUP(name)                        \
  std::string why;                                  \
  auto name = ScratchCgroup::make(&why, #name);     \
  if (!name) GTEST_SKIP() << why;

// Memory sits at /jobs/42 and pids at the root, so one result is a path below its mount and the
// other is the mount itself.
constexpr std::string_view kSelfCgroupV1 =
    "9:name=systemd:/\n8:pids:/\n5:devices:/\n4:memory:/jobs/42\n1:cpu:/\n0::/\n";
// The fourth field is the mount's root, the fifth its mount point; type and options follow the
// dash. The tmpfs and cpu lines must be passed over.
constexpr std::string_view kMountsV1 =
    "30 25 0:26 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "35 30 0:31 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "36 30 0:32 / /sys/fs/cgroup/pids rw,relatime - cgroup cgroup rw,pids\n"
    "37 30 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 30 0:34 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(OwnCgroups, FindsEachHierarchysGroupWhereItIsMounted) {
  struct Case {
    std::string_view what;
    std::string_view self;
    std::string_view mounts;
    OwnCgroups expected;
  };
  // Expected values are in the order unified, memory, pids. In the container case, /jobs/42/inner
  // less the root /jobs/42 leaves inner, and \040 is 4 * 8 = 32, a space. /elsewhere relative to
  // /jobs begins with "..", so that mount gives nothing.
  const Case cases[] = {
      {"v1 beside an empty unified hierarchy", kSelfCgroupV1, kMountsV1,
       {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/memory/jobs/42", "/sys/fs/cgroup/pids"}},
      {"v2 alone, below a delegated service",
       "0::/system.slice/halvora.service\n",
       "29 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
       {"/sys/fs/cgroup/system.slice/halvora.service", std::nullopt, std::nullopt}},
      {"a container's mount of its own subtree, with a space in its mount point",
       "4:memory:/jobs/42/inner\n",
       "35 30 0:31 /jobs/42 /cg\\040mem rw - cgroup cgroup rw,memory\n",
       {std::nullopt, "/cg mem/inner", std::nullopt}},
      {"a mount that does not show this process's group",
       "4:memory:/elsewhere\n",
       "35 30 0:31 /jobs /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       {}},
      {"a hierarchy this process is in but nobody mounted", "4:memory:/jobs\n", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_cgroups(c.self, c.mounts), c.expected) << c.what;
  }
}

TEST(ChildConfinement, TheChildIsInItsGroupBeforeItsProgramRuns) {
  SCRATCH_CGROUP(group);
  // The program's first act reads its own group, and what it starts at once
  // is counted in the group too.
  const Finished finished = run_to_end(shell(
      "cat /proc/self/cgroup; sleep 30 & echo \"child $!\"; cat " +
          (group->dir() / "cgroup.procs").string(),
      {.cgroups = {group->dir()}}));
  const std::string name = group->dir().filename().string();
  EXPECT_NE(finished.stdout_text.find(name + "\n"), std::string::npos) << finished.stdout_text;
  const std::size_t at = finished.stdout_text.find("child ");
  ASSERT_NE(at, std::string::npos) << finished.stdout_text << finished.stderr_text;
  // Skips the 6 characters of "child " and stops at the newline: with "child 123\n" at 10, the
  // newline is at 19 and 19 - 10 - 6 = 3 digits are taken.
  const std::string sleeper = finished.stdout_text.substr(at + 6, finished.stdout_text.find('\n', at) - at - 6);
  // Newlines on both sides keep 12 from matching inside 123, and keep the "child" line itself from
  // counting as a member.
  EXPECT_NE(finished.stdout_text.find("\n" + sleeper + "\n"), std::string::npos)
      << "the sleeper was not in the group: " << finished.stdout_text;
  // And it went with the child.
  EXPECT_TRUE(process_ends(std::stoi(sleeper)));
  EXPECT_TRUE(cgroup_members(group->dir()).empty());
}

// An ignored signal stays ignored across exec, so the sleep shrugs off SIGTERM as its shell does.
// Its streams go to /dev/null, so it holds none of the child's pipes open.
TEST(ChildConfinement, WhatLeftTheGroupAndTheSessionEndsWithTheChild) {
  SCRATCH_CGROUP(group);
  // A daemon in a session of its own, out of reach of the group's signal.
  Command command = shell("setsid sh -c 'trap \"\" TERM; sleep 300' </dev/null >/dev/null 2>&1 & "
                          "echo started",
                          {.cgroups = {group->dir()}});
  auto process = Process::spawn_supervised(std::move(command), nullptr);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  ASSERT_EQ(process->recv_stdout_until(std::chrono::steady_clock::now() + 30s).bytes, "started\n");
  // Still there while the child runs: the group holds it.
  ASSERT_TRUE(process->wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  // Taken before finish(), after which the group must be empty and could no longer tell which pids
  // to check.
  std::vector<pid_t> left;
  for (int tries = 0; tries < 1000 && left.empty(); ++tries) {
    left = cgroup_members(group->dir());
    if (left.empty()) std::this_thread::sleep_for(1ms);
  }
  // With no pids the last loop would check nothing and pass.
  ASSERT_FALSE(left.empty());
  (void)std::move(*process).finish(false);
  EXPECT_TRUE(cgroup_members(group->dir()).empty());
  // An empty group alone would not prove an end, since a process can also move to another group.
  for (const pid_t pid : left) EXPECT_TRUE(process_ends(pid)) << pid;
}

// Calls end_cgroups directly while the shell is still forking. The looping shell is itself a
// member, so killing members also stops the source of new ones.
TEST(ChildConfinement, EndCgroupsStopsAForkingGroup) {
  SCRATCH_CGROUP(group);
  // Each process starts another as fast as it can, and ignores SIGTERM.
  Command command = shell("trap '' TERM; while :; do sh -c 'trap \"\" TERM; sleep 300' & done",
                          {.cgroups = {group->dir()}});
  auto process = Process::spawn_supervised(std::move(command), nullptr);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  while (cgroup_members(group->dir()).size() < 20) std::this_thread::sleep_for(1ms);
  const fs::path dirs[] = {group->dir()};
  EXPECT_TRUE(end_cgroups(dirs));
  EXPECT_TRUE(cgroup_members(group->dir()).empty());
  (void)std::move(*process).finish(true);
}

// The score is read by a process the child starts, not by the child. No control group is involved,
// so nothing is skipped.
TEST(ChildConfinement, SetsTheChildsOomScoreWhichWhatItStartsInherits) {
  const Finished finished =
      run_to_end(shell("sh -c 'cat /proc/self/oom_score_adj'", {.oom_score_adj = 1000}));
  EXPECT_EQ(finished.stdout_text, "1000\n");
}

TEST(ChildConfinement, AGroupThatCannotBeJoinedFailsTheStartWithItsName) {
  const fs::path missing = "/nonexistent/tessary-group";
  auto process = Process::spawn_supervised(
      shell("echo ran > /dev/stderr", {.cgroups = {missing}, .oom_score_adj = 1000}), nullptr);
  // The failure must come from the spawn itself, not from a child that started and then exited.
  ASSERT_FALSE(process.has_value());
  EXPECT_NE(process.error().message().find("could not join the control group " + missing.string()),
            std::string::npos)
      << process.error().message();
}

// A confined start hands its child what an unconfined one does: its input,
// the wrapper's words on descriptor 3, its directory, and nothing else.
TEST(ChildConfinement, TheChildGetsItsStreamsDirectoryAndExtraInputAlone) {
  // Opened without O_CLOEXEC, so exec alone would leave it open in the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Command command = shell("pwd; cat; echo; head -c 10 <&3 | tr '\\0' '|'; echo; ls /proc/self/fd",
                          {.oom_score_adj = 900});
  command.stdin_piped = true;
  command.cwd = "/usr";
  // The length is explicit because a plain C string would end at the first NUL: 5 + 1 + 3 + 1 = 10
  // bytes, which head -c 10 reads in full.
  command.extra_input = std::string("--one\0two\0", 10);
  auto process = Process::spawn_supervised(std::move(command), nullptr);
  ::close(leaked);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  // The script's cat reads to end of file, so the later commands run only once this input has
  // ended.
  process->feed_stdin("prompt");
  ASSERT_TRUE(process->wait_until(std::chrono::steady_clock::now() + 30s).value().has_value());
  const Finished finished = std::move(*process).finish(false);
  // Descriptors 0 to 3 are the streams and the extra input; 4 is the directory ls opens to list
  // them. Another inherited descriptor would add a line.
  EXPECT_EQ(finished.stdout_text, "/usr\nprompt\n--one|two|\n0\n1\n2\n3\n4\n");
  EXPECT_EQ(finished.stderr_text, "");
}

}  // namespace
}  // namespace tessary
