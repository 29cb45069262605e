#include "halvora-tessary/turn_cgroups.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/process.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& file, std::string_view text) { std::ofstream(file) << text; }

TEST(CgroupEventCount, ReadsTheCountOfItsKeyAlone) {
  const std::string_view oom_control = "oom_kill_disable 0\nunder_oom 0\noom_kill 3\n";
  EXPECT_EQ(cgroup_event_count(oom_control, "oom_kill"), 3u);
  EXPECT_EQ(cgroup_event_count(oom_control, "under_oom"), 0u);
  EXPECT_EQ(cgroup_event_count("low 0\nhigh 4\nmax 7\noom 1\noom_kill 1\noom_group_kill 1\n", "max"),
            7u);
  EXPECT_EQ(cgroup_event_count("max 12", "max"), 12u);
  EXPECT_EQ(cgroup_event_count("maxima 5\n", "max"), 0u);
  EXPECT_EQ(cgroup_event_count("", "max"), 0u);
}

// The groups' files as the kernel would offer them, in a temporary tree:
// what the server writes, and the counts it reads.
class FakeCgroupTree : public ::testing::Test {
 protected:
  tessary::TempDir tree;
  const TurnLimits limits{.memory_bytes = std::uint64_t{256} << 20, .tasks = 64};
};

TEST_F(FakeCgroupTree, UnderV2TheServerMovesToALeafAndEachTurnIsBoundedBelowTurns) {
  const fs::path own = tree.dir("system.slice/halvora.service");
  put(own / "cgroup.controllers", "cpuset cpu io memory pids\n");
  put(own / "cgroup.subtree_control", "");
  put(own / "cgroup.procs", std::to_string(::getpid()) + "\n");
  auto cgroups = TurnCgroups::prepare(limits, {.unified = own});
  ASSERT_TRUE(cgroups.has_value()) << cgroups.error();
  EXPECT_EQ(read(own / "server/cgroup.procs"), std::to_string(::getpid()));
  EXPECT_EQ(read(own / "cgroup.subtree_control"), "+memory +pids");
  EXPECT_EQ(read(own / "turns/cgroup.subtree_control"), "+memory +pids");

  auto turn = (*cgroups)->make();
  ASSERT_TRUE(turn.has_value()) << turn.error();
  ASSERT_EQ((*turn)->dirs().size(), 1u);
  const fs::path dir = (*turn)->dirs()[0];
  EXPECT_EQ(dir.parent_path(), own / "turns");
  EXPECT_EQ(read(dir / "memory.max"), std::to_string(256 << 20));
  EXPECT_EQ(read(dir / "pids.max"), "64");
  EXPECT_EQ(read(dir / "memory.oom.group"), "1");
  // Two turns at once have groups of their own.
  auto second = (*cgroups)->make();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->dirs()[0], dir);
  // Out of memory, the kernel ends the group as a whole and counts it.
  EXPECT_EQ((*turn)->breach(), std::nullopt);
  put(dir / "memory.events", "low 0\nhigh 0\nmax 12\noom 1\noom_kill 0\noom_group_kill 1\n");
  ASSERT_TRUE((*turn)->breach().has_value());
  EXPECT_TRUE((*turn)->breach()->starts_with("its processes ran out of the turn's memory bound"));
}

// Under v2 a kill for memory is the turn's bound only where the turn's own
// group ran out; where the server's group ran out, or the host, the turn
// was killed within its bound, and its record says what ran out.
TEST_F(FakeCgroupTree, UnderV2AKillForMemoryNamesWhatRanOut) {
  const fs::path own = tree.dir("system.slice/halvora.service");
  put(own / "cgroup.controllers", "memory pids\n");
  put(own / "cgroup.subtree_control", "memory pids\n");
  // Before the turn: the server's group once ran out already.
  put(own / "memory.events.local", "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n");
  auto cgroups = TurnCgroups::prepare(limits, {.unified = own});
  ASSERT_TRUE(cgroups.has_value()) << cgroups.error();
  struct Case {
    std::string_view what;
    std::string_view turn_events;
    std::string_view server_events;  // once the turn has begun
    std::string_view begins;
  };
  const Case cases[] = {
      {"the turn's own bound", "max 12\noom 1\noom_kill 0\noom_group_kill 1\n",
       "max 3\noom 1\noom_kill 1\n",
       "its processes ran out of the turn's memory bound of 256 MiB"},
      {"the server's group", "max 0\noom 0\noom_kill 2\noom_group_kill 1\n",
       "max 9\noom 2\noom_kill 3\n",
       "its processes were killed when the server's control group ran out of memory (the "
       "service's `MemoryMax=`, which the server and its turns share), within the turn's own "
       "bound of 256 MiB (`supervisor.turn_memory_mib`), so the turn was ended with everything it "
       "started; raise the service's `MemoryMax=`, or lower `supervisor.turn_memory_mib`"},
      {"the host", "max 0\noom 0\noom_kill 1\n", "max 3\noom 1\noom_kill 1\n",
       "its processes were killed when the host ran out of memory, within the turn's own bound "
       "of 256 MiB (`supervisor.turn_memory_mib`) and the server's"},
  };
  for (const Case& c : cases) {
    put(own / "memory.events.local", "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n");
    auto turn = (*cgroups)->make();
    ASSERT_TRUE(turn.has_value()) << turn.error();
    // The server's count first: the watch may look between the two.
    put(own / "memory.events.local", c.server_events);
    put((*turn)->dirs()[0] / "memory.events", c.turn_events);
    const auto breach = (*turn)->breach();
    ASSERT_TRUE(breach.has_value()) << c.what;
    EXPECT_TRUE(breach->starts_with(c.begins)) << c.what << ": " << *breach;
  }
}

TEST_F(FakeCgroupTree, UnderV2WithoutTheControllersNoGroupIsMade) {
  const fs::path own = tree.dir("user.slice/session-1.scope");
  put(own / "cgroup.controllers", "memory\n");
  auto cgroups = TurnCgroups::prepare(limits, {.unified = own});
  ASSERT_FALSE(cgroups.has_value());
  EXPECT_EQ(cgroups.error(), "its control group " + own.string() +
                                 " is not given the memory and pids controllers (a systemd unit "
                                 "gives them with `Delegate=yes`)");
  EXPECT_FALSE(fs::exists(own / "server"));
  // A group shared with others (a login session's) is left as it is.
  put(own / "cgroup.controllers", "memory pids\n");
  put(own / "cgroup.procs", std::to_string(::getpid()) + "\n1\n");
  cgroups = TurnCgroups::prepare(limits, {.unified = own});
  ASSERT_FALSE(cgroups.has_value());
  EXPECT_EQ(cgroups.error(), "its control group " + own.string() +
                                 " holds processes other than this server's (process 1), so it is "
                                 "not one delegated to this server alone (a systemd unit's with "
                                 "`Delegate=yes`)");
  EXPECT_FALSE(fs::exists(own / "server"));
  EXPECT_EQ(TurnCgroups::prepare(limits, {}).error(),
            "this server is in no control group with the memory and pids controllers that it may "
            "divide (cgroup v2 delegated to it, or cgroup v1's memory and pids hierarchies "
            "mounted)");
}

TEST_F(FakeCgroupTree, UnderV1EachTurnHasAMemoryGroupAndAPidsGroup) {
  const fs::path memory = tree.dir("memory/jobs");
  const fs::path pids = tree.dir("pids");
  auto cgroups = TurnCgroups::prepare(limits, {.memory = memory, .pids = pids});
  ASSERT_TRUE(cgroups.has_value()) << cgroups.error();
  auto turn = (*cgroups)->make();
  ASSERT_TRUE(turn.has_value()) << turn.error();
  ASSERT_EQ((*turn)->dirs().size(), 2u);
  const fs::path memory_dir = (*turn)->dirs()[0];
  const fs::path pids_dir = (*turn)->dirs()[1];
  EXPECT_EQ(memory_dir.parent_path(), memory);
  EXPECT_EQ(pids_dir.parent_path(), pids);
  EXPECT_EQ(read(memory_dir / "memory.limit_in_bytes"), std::to_string(256 << 20));
  EXPECT_EQ(read(pids_dir / "pids.max"), "64");
}

// What the watch reads, and what it makes of it.
TEST_F(FakeCgroupTree, ABoundReachedIsTheTurnsBreach) {
  const fs::path memory = tree.dir("memory");
  const fs::path pids = tree.dir("pids");
  auto cgroups = TurnCgroups::prepare(limits, {.memory = memory, .pids = pids});
  ASSERT_TRUE(cgroups.has_value()) << cgroups.error();
  const std::string memory_sentence =
      "its processes ran out of the turn's memory bound of 256 MiB (`supervisor.turn_memory_mib`), "
      "which counts their files in memory and their shared memory too, so the turn was ended "
      "with everything it started";
  const std::string tasks_sentence =
      "its processes reached the turn's bound of 64 tasks (`supervisor.turn_tasks`), so the turn "
      "was ended with everything it started";
  struct Case {
    std::string_view what;
    std::string_view oom_control;
    std::string_view pids_events;
    std::optional<std::string> breach;
  };
  const Case cases[] = {
      {"nothing reached", "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n", "max 0\n",
       std::nullopt},
      {"a process killed for memory", "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n", "max 0\n",
       memory_sentence},
      {"a fork refused at the bound", "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n", "max 9\n",
       tasks_sentence},
  };
  for (const Case& c : cases) {
    auto turn = (*cgroups)->make();
    ASSERT_TRUE(turn.has_value()) << turn.error();
    put((*turn)->dirs()[0] / "memory.oom_control", c.oom_control);
    put((*turn)->dirs()[1] / "pids.events", c.pids_events);
    (*turn)->check();
    EXPECT_EQ((*turn)->breach(), c.breach) << c.what;
  }
}

// The turn's groups on this machine, where they can be made: a child that
// takes more memory than its bound, or forks without end, is ended with
// everything it started, and the groups go with the turn.
TEST(TurnCgroups, AHogAndAForkBombEndAtTheirBoundsAndTheGroupsGo) {
  const TurnLimits limits{.memory_bytes = std::uint64_t{64} << 20, .tasks = 32};
  auto cgroups = TurnCgroups::prepare(limits, tessary::own_cgroups());
  if (!cgroups) GTEST_SKIP() << "no control group can be made here: " << cgroups.error();
  struct Case {
    std::string_view what;
    std::string script;
    std::string_view bound;
  };
  const Case cases[] = {
      // `tail` holds the last line whole: 512 MiB without a line end.
      {"a memory hog", "head -c 536870912 /dev/zero | tail -n 1; sleep 300", "memory bound"},
      {"a fork bomb", "while :; do sleep 300 & done", "tasks"},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> dirs;
    {
      auto turn = (*cgroups)->make();
      ASSERT_TRUE(turn.has_value()) << turn.error();
      dirs = (*turn)->dirs();
      tessary::Command command;
      command.program = "/bin/sh";
      command.args = {"-c", c.script};
      command.confinement = {.cgroups = dirs, .oom_score_adj = kTurnOomScoreAdj};
      auto process = tessary::Process::spawn_supervised(std::move(command), nullptr);
      ASSERT_TRUE(process.has_value()) << process.error().message();
      // The watch ends the child once it reaches the bound; the test's own
      // bound is only there so that a failure cannot hang it.
      const auto waited = process->wait_until(std::chrono::steady_clock::now() + 120s);
      ASSERT_TRUE(waited.has_value());
      EXPECT_TRUE(waited->has_value()) << c.what << " was not ended";
      (void)std::move(*process).finish(true);
      const auto breach = (*turn)->breach();
      ASSERT_TRUE(breach.has_value()) << c.what;
      EXPECT_NE(breach->find(c.bound), std::string::npos) << *breach;
    }
    for (const fs::path& dir : dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
  }
}

}  // namespace
}  // namespace halvora
