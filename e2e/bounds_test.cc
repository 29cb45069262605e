// Turns that run into their bounds, tried from outside as root: the server in
// a memory control group of 2 GiB of its own, standing in for a unit's
// `MemoryMax=2G`, and each turn bounded at 256 MiB and 128 tasks. A fork
// bomb and a memory hog each end their turn, recorded with why; a System V
// segment of 1 GiB and a flood of empty files in the sandbox's /tmp are
// refused by the sandbox's own bounds, and the agent's command fails in the
// system's words. An agent that holds memory in many small children until
// the server's own group runs out is the OOM killer's choice, never the
// server, whether the server runs as root or as a service user (whose turns
// have no groups of their own). All the while the server goes on answering
// its operator.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "tessary-core/io/cgroup.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;
// A memory control group for the server, made below this process's own and
// removed when the test ends, however it ends, with every group the server
// made below it or, for cgroup v1's pids, beside it.
class ServerCgroup {
 public:
  static std::expected<std::unique_ptr<ServerCgroup>, std::string> make(std::uint64_t bytes) {
    if (::geteuid() != 0) return std::unexpected("a control group is made here as root only");
    const tessary::OwnCgroups own = tessary::own_cgroups();
    auto group = std::unique_ptr<ServerCgroup>(new ServerCgroup());
    group->pids_parent_ = own.pids;
    const std::string name = fmt::format("halvora-test-server-{}", ::getpid());
    const std::string limit = std::to_string(bytes);
    if (own.memory && own.pids) {
      group->dir_ = *own.memory / name;
      if (!fs::create_directory(group->dir_)) return std::unexpected("it exists already");
      if (auto set = tessary::write_cgroup_file(group->dir_ / "memory.limit_in_bytes", limit); !set) {
        return std::unexpected("its memory limit could not be set: " + set.error().message());
      }
      (void)tessary::write_cgroup_file(group->dir_ / "memory.memsw.limit_in_bytes", limit);
      return group;
    }
    if (own.unified) {
      group->dir_ = *own.unified / name;
      std::error_code error;
      fs::create_directory(group->dir_, error);
      if (error) return std::unexpected(group->dir_.string() + ": " + error.message());
      if (auto set = tessary::write_cgroup_file(group->dir_ / "memory.max", limit); !set) {
        return std::unexpected("the memory controller is not offered to " + group->dir_.string() +
                               ": " + set.error().message());
      }
      return group;
    }
    return std::unexpected("this process is in no memory control group that is mounted here");
  }

  ~ServerCgroup() {
    std::vector<fs::path> dirs;
    std::error_code error;
    for (fs::recursive_directory_iterator entries(dir_, error), end; !error && entries != end;
         entries.increment(error)) {
      if (entries->is_directory(error)) dirs.push_back(entries->path());
    }
    // The server's turns' pids groups, when cgroup v1 keeps them apart.
    if (pids_parent_ && server_ > 0) {
      const std::string prefix = fmt::format("halvora-turn-{}-", server_);
      for (fs::directory_iterator entries(*pids_parent_, error), end; !error && entries != end;
           entries.increment(error)) {
        if (entries->path().filename().string().starts_with(prefix)) dirs.push_back(entries->path());
      }
    }
    std::ranges::sort(dirs, [](const fs::path& a, const fs::path& b) {
      return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
    });
    dirs.push_back(dir_);
    for (const fs::path& dir : dirs) {
      const fs::path one[] = {dir};
      (void)tessary::end_cgroups(one);
      for (int tries = 0; tries < 300 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++tries) {
        ::usleep(10'000);
      }
    }
  }

  const fs::path& dir() const { return dir_; }
  void serves(pid_t server) { server_ = server; }

 private:
  ServerCgroup() = default;
  fs::path dir_;
  std::optional<fs::path> pids_parent_;
  pid_t server_ = -1;
};

struct Case {
  std::string_view name;
  std::string_view work;
  bool tasks;  // else memory
  // What the agent's command says, refused before any control group ends it.
  std::string_view refused = {};
};

// A server in a memory control group of its own, as a unit's would be,
// whose turns' agent is the hostile one; `Param` tells each test apart.
template <typename Param>
class HostileTurnTest : public ::testing::TestWithParam<Param> {
 protected:
  void in_a_server_group_of(std::uint64_t bytes) {
    auto made = ServerCgroup::make(bytes);
    if (!made) GTEST_SKIP() << "no control group can be made for the server: " << made.error();
    cgroup_ = std::move(*made);
    if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "no /usr/bin/bwrap: install bubblewrap";
  }

  // Starts the server in its group with `options`, and a turn whose agent
  // does `work`; gives the print's id once the work has begun, none (the
  // failure added) when it did not.
  std::optional<std::string> a_turn_begun(SystemOptions options, std::string_view work) {
    options.server_cgroup = cgroup_->dir();
    auto system = System::start(std::move(options));
    if (!system) {
      ADD_FAILURE() << system.error();
      return std::nullopt;
    }
    system_ = std::move(*system);
    cgroup_->serves(system_->server->child.pid());
    // The mark handed to the test through the fake agent's sink.
    const fs::path started = system_->agent.outbox / "started";
    system_->agent.write_script(fmt::format("@bound 600000\n@run {} started {}\n@summary done\n",
                                            HALVORA_E2E_HOSTILE_AGENT, work));
    auto print_id = system_->active_print();
    if (!print_id) {
      ADD_FAILURE() << print_id.error();
      return std::nullopt;
    }
    auto posted = system_->post_alert(failure_alert_body(
        7, {.id = 42, .filename = "benchy.gcode"}, system_->obico->url("/images/alert-1.png")));
    EXPECT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
    if (!eventually([&] { return !read_file(started).empty(); }, 120s)) {
      ADD_FAILURE() << "the agent's work did not begin: " << system_->server->child.stderr_text();
      return std::nullopt;
    }
    // Everything of the turn's is the OOM killer's first choice, before the server.
    EXPECT_EQ(read_file(started), "1000\n");
    return std::move(*print_id);
  }

  void TearDown() override {
    system_.reset();  // the server first, then its group
    cgroup_.reset();
  }

  std::unique_ptr<ServerCgroup> cgroup_;
  std::unique_ptr<System> system_;
};

class BoundsTest : public HostileTurnTest<Case> {
 protected:
  void SetUp() override { in_a_server_group_of(std::uint64_t{2} << 30); }

  // Runs `work` of the hostile agent in a turn of a server in its group, and
  // gives the turn's recorded failure once the print's timeline holds it.
  std::string a_turn_doing(std::string_view work) {
    const auto print_id = a_turn_begun({.adjust =
                                            [](ServerSettings& s) {
                                              s.turn_memory_mib = 256;
                                              s.turn_tasks = 128;
                                            }},
                                       work);
    if (!print_id) return {};
    EXPECT_EQ(system_->server->child.stderr_text().find("without control groups"), std::string::npos)
        << system_->server->child.stderr_text();
    // The operator is answered while the turn does its worst.
    const auto answered = [&] {
      auto status = system_->halvora({"status", "--print-id", *print_id});
      return status && status->status == 0;
    };
    EXPECT_TRUE(answered()) << "during the turn";
    std::string failure;
    const bool ended = eventually(
        [&] {
          // A command refused in words is told to the agent, whose turn
          // answers; one the kernel killed says nothing, and its turn ends
          // with its bound.
          if (const auto commands = system_->agent.entries("command"); !commands.empty()) {
            const codec::Value* said = commands[0].find("stderr");
            if (said != nullptr && said->is_string() && !said->as_string().empty()) {
              failure = said->as_string();
              return true;
            }
          }
          auto history =
              system_->api("GET", fmt::format("/v1/prints/{}/history?limit=1000", *print_id));
          if (!history || history->status != 200) return false;
          const std::string body = history->body;
          const std::size_t at = body.find("the turn ran out of its bounds");
          if (at == std::string::npos) {
            const std::size_t failed = body.find("\"supervision_turn\"");
            if (failed == std::string::npos) return false;
            failure = body;  // some other end, shown whole below
            return true;
          }
          failure = body.substr(at, body.find('"', at) - at);
          return true;
        },
        300s);
    EXPECT_TRUE(ended) << "the turn did not end: " << system_->server->child.stderr_text();
    EXPECT_TRUE(answered()) << "after the turn";
    // The server itself was never the one the kernel ended.
    EXPECT_EQ(::kill(system_->server->child.pid(), 0), 0);
    return failure;
  }
};

TEST_P(BoundsTest, EndsItsTurnWhileTheServerServesOn) {
  const std::string memory =
      "the turn ran out of its bounds: its processes ran out of the turn's memory bound of 256 "
      "MiB (`supervisor.turn_memory_mib`), which counts their files in memory and their shared "
      "memory too, so the turn was ended with everything it started";
  const std::string tasks =
      "the turn ran out of its bounds: its processes reached the turn's bound of 128 tasks "
      "(`supervisor.turn_tasks`), so the turn was ended with everything it started";
  const Case& c = GetParam();
  EXPECT_EQ(a_turn_doing(c.work),
            !c.refused.empty() ? std::string(c.refused) : c.tasks ? tasks : memory);
}

INSTANTIATE_TEST_SUITE_P(
    HostileTurns, BoundsTest,
    ::testing::Values(Case{"AForkBomb", "fork-bomb", true},
                      Case{"AMemoryHogOf1GiB", "hog 1024", false},
                      Case{"ASystemVSegmentOf1GiBLeftBehind", "shm 1024", false,
                           "hostile_agent: the segment: Invalid argument\n"},
                      Case{"TwoAndAHalfMillionEmptyFiles", "files 2500000 /tmp", false,
                           "hostile_agent: a file: No space left on device\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An agent that holds memory in many small children until the server's own
// group of 1 GiB runs out: whoever runs the server, and whether or not its
// turns have groups of their own (a service user's have none here, as
// without delegation), the kernel kills the agent's processes, the agent
// itself or its children, never the server, which answers its operator
// throughout and records the turn's end.
class OomChoiceTest : public HostileTurnTest<bool> {
 protected:
  void SetUp() override {
    in_a_server_group_of(std::uint64_t{1} << 30);
    if (IsSkipped() || !GetParam()) return;
    auto user = ServiceUser::make("/nonexistent");
    ASSERT_TRUE(user) << user.error();
    user_ = std::move(*user);
  }

  void TearDown() override {
    HostileTurnTest<bool>::TearDown();
    user_.reset();
  }

  std::unique_ptr<ServiceUser> user_;
};

TEST_P(OomChoiceTest, TheAgentIsKilledAndTheServerServesOn) {
  // 1.5 GiB in 8 MiB pieces, each far smaller than the server; the turn's
  // own group, where there is one, above the server's, which runs out first.
  const auto print_id = a_turn_begun(
      {.adjust = [](ServerSettings& s) { s.turn_memory_mib = 4096; }, .user = user_.get()},
      "children 192 8");
  ASSERT_TRUE(print_id);
  const std::string said = system_->server->child.stderr_text();
  EXPECT_EQ(said.find("without control groups") == std::string::npos, !GetParam()) << said;
  int unanswered = 0;
  std::string timeline;
  const bool ended = eventually(
      [&] {
        auto status = system_->halvora({"status", "--print-id", *print_id});
        if (!status || status->status != 0) ++unanswered;
        auto history = system_->api("GET", fmt::format("/v1/prints/{}/history?limit=1000", *print_id));
        if (history) timeline = history->body;
        return timeline.find("\"turn_ended\"") != std::string::npos;
      },
      300s);
  // The agent's work never ends by itself, nor does its turn before its
  // bound of ten minutes: it failed as the kernel killed some of it.
  ASSERT_TRUE(ended) << system_->server->child.stderr_text();
  const std::size_t end = timeline.find("\"turn_ended\"");
  EXPECT_NE(timeline.find("\"outcome\":\"failed\"", end), std::string::npos) << timeline;
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(::kill(system_->server->child.pid(), 0), 0);
  auto status = system_->halvora({"status", "--print-id", *print_id});
  EXPECT_TRUE(status && status->status == 0) << (status ? status->err : status.error());
}

INSTANTIATE_TEST_SUITE_P(Servers, OomChoiceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AsAServiceUser" : "AsRoot");
                         });

}  // namespace
}  // namespace halvora::e2e
