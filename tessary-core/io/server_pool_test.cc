#include "tessary-core/io/server_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "tessary-core/io/process.h"
#include "tessary-core/io/test_support.h"
#include "tessary-core/io/tool_server_testing.h"

namespace tessary::server_pool {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::size_t lease_count(const fs::path& entry) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& file : fs::directory_iterator(entry / "leases")) ++n;
  return n;
}

bool running(pid_t pid) { return process_identity(pid).has_value(); }

// Children of this process that have not exited.
std::size_t live_children() {
  std::size_t n = 0;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends while its file is read fails
    // the read, which a stream buffer would throw from.
    auto fd = UniqueFd::open(dir.path() / "stat", O_RDONLY);
    if (!fd) continue;
    auto text = read_all(fd->get());
    if (!text) continue;
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text->substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state != 'Z') ++n;
  }
  return n;
}

// A server that ignores SIGTERM; its arguments end with the address.
constexpr std::array<std::string_view, 3> kStubbornArgs = {"-c", "trap '' TERM; exec sleep 300", "sh"};
constexpr std::array<std::string_view, 1> kAddressArg = {"{address}"};
constexpr ServeCommand kStubborn{kStubbornArgs, kAddressArg, {}, ServerTransport::kTcp};

TEST(ServerPool, ResolveRoot) {
  const FakeEnvironment both({{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}});
  const FakeEnvironment empty_xdg({{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}});
  EXPECT_EQ(resolve_root("/given", both), fs::path("/given"));
  EXPECT_EQ(resolve_root(std::nullopt, both), fs::path("/xdg/tessary/servers"));
  EXPECT_EQ(resolve_root(std::nullopt, empty_xdg), fs::path("/home/u/.local/state/tessary/servers"));
  EXPECT_EQ(resolve_root(std::nullopt, FakeEnvironment()), std::nullopt);
}

TEST(ServerPool, RecordFileForm) {
  const ServerRecord record{42, "123", {"opencode", "serve"}, tcp_address(4096), std::nullopt};
  EXPECT_EQ(*record.render(),
            "{\n  \"pid\": 42,\n  \"identity\": \"123\",\n  \"argv\": [\n    \"opencode\",\n"
            "    \"serve\"\n  ],\n  \"address\": {\n    \"transport\": \"tcp\",\n    \"port\": 4096\n"
            "  },\n  \"idle_since\": null\n}\n");
  TempDir dir;
  ASSERT_TRUE(write_record(dir.root(), record));
  EXPECT_EQ(read_record(dir.root()), record);
  EXPECT_EQ(mode_of(dir.root() / "server.json"), 0600u);

  const std::string tail = R"(, "argv": ["x"], "address": {"transport": "stdio"}})";
  dir.file("server.json", R"({"pid": 7, "identity": "9", "extra": 1)" + tail);
  EXPECT_EQ(read_record(dir.root())->idle_since, std::nullopt);
  for (const std::string& text :
       {R"({"pid": 0, "identity": "9")" + tail, R"({"pid": 7, "identity": "")" + tail,
        std::string(R"({"pid": 7, "identity": "9", "argv": [], "address": {"transport": "stdio"}})"),
        std::string(R"({"pid": 7, "identity": "9", "argv": [" "], "address": {"transport": "stdio"}})"),
        std::string("not json")}) {
    dir.file("server.json", text);
    EXPECT_EQ(read_record(dir.root()), std::nullopt) << text;
  }
}

TEST(ServerPool, ProcessIdentity) {
  EXPECT_FALSE(process_identity(::getpid()).value_or("").empty());
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(process_identity(child), std::nullopt);
}

TEST(ServerPool, LaunchPlans) {
  const LaunchPlan plan = fake_plan("opencode");
  EXPECT_EQ(plan.argv[1], "serve");
  EXPECT_EQ(plan.argv[2], "--port");
  EXPECT_EQ(plan.argv[3], plan.address.text());
  // The recorded server runs on its own port; the plan still backs it.
  const ServerRecord record{1, "1", render(plan.argv_template, tcp_address(9)), tcp_address(9), {}};
  EXPECT_TRUE(plan.backs(record));
  EXPECT_FALSE(fake_plan("other").backs(record));

  const auto mismatch = LaunchPlan::make(
      "x", kFakeServe, {}, ServerAddress{ServerAddress::UnixSocket{*AbsolutePath::from("/s")}}, {});
  EXPECT_EQ(mismatch.error().text, "a `UnixSocket` address cannot back a server declared as `Tcp`");
  EXPECT_EQ(LaunchPlan::make(" ", kFakeServe, {}, tcp_address(1), {}).error().text,
            "a launch argv must name a program");
}

TEST(ServerPool, LeasedReusedIdleAndStopped) {
  TempDir dir;
  const fs::path entry = dir.root() / "fake-1";
  const LaunchPlan plan = fake_plan();

  auto first = acquire(dir.root(), "fake-1", plan, 60s);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const pid_t pid = static_cast<pid_t>(first->record().pid);
  EXPECT_TRUE(first->record().is_running());
  EXPECT_EQ(mode_of(entry), 0700u);
  EXPECT_EQ(mode_of(first->lease_file()), 0600u);
  EXPECT_EQ(read_record(entry)->address, plan.address);
  EXPECT_EQ(::getpgid(pid), pid);  // its own session and group

  first->release();
  EXPECT_EQ(lease_count(entry), 0u);
  const std::optional<std::int64_t> idle = read_record(entry)->idle_since;
  ASSERT_TRUE(idle.has_value());

  // Within the grace: the same server, no longer idle.
  ServerRecord record = *read_record(entry);
  record.idle_since = *idle - 30;
  ASSERT_TRUE(write_record(entry, record));
  auto second = acquire(dir.root(), "fake-1", fake_plan(), 60s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->record().pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(read_record(entry)->idle_since, std::nullopt);
  second->release();

  // Past the grace: stopped, and a new one started.
  record = *read_record(entry);
  record.idle_since = *record.idle_since - 61;
  ASSERT_TRUE(write_record(entry, record));
  auto third = acquire(dir.root(), "fake-1", fake_plan(), 60s);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->record().pid, static_cast<std::uint32_t>(pid));
  EXPECT_FALSE(running(pid));

  // Without a grace, the last release stops it at once.
  const pid_t third_pid = static_cast<pid_t>(third->record().pid);
  ServerLease moved = std::move(*third);
  ServerLease(std::move(moved)).release();
  auto gone = reconcile(entry, 0s);
  EXPECT_EQ(gone.value_or(std::nullopt), std::nullopt);
  EXPECT_FALSE(running(third_pid));
  EXPECT_FALSE(fs::exists(entry / "server.json"));
}

TEST(ServerPool, StaleRecordsAndLeasesAreNeverSignalled) {
  TempDir dir;
  const fs::path entry = dir.root() / "k";
  fs::create_directories(entry / "leases");
  ::chmod(entry.c_str(), 0700);
  // Our own pid with another start time: a reused pid. Stopping it would
  // signal this test's process group.
  const ServerRecord stale{static_cast<std::uint32_t>(::getpid()), "1", {"x"}, tcp_address(1), 0};
  ASSERT_TRUE(write_record(entry, stale));
  dir.file("k/leases/1-a.lease", R"({"pid":)" + std::to_string(::getpid()) + R"(,"identity":"1"})");
  dir.file("k/leases/2-b.lease", "garbage");
  const std::string own = *process_identity(::getpid());
  dir.file("k/leases/3-c.lease", R"({"pid":)" + std::to_string(::getpid()) + R"(,"identity":")" + own + "\"}");

  auto answer = reconcile(entry, 0s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_FALSE(fs::exists(entry / "server.json"));
  EXPECT_EQ(lease_count(entry), 1u);
  EXPECT_TRUE(fs::exists(entry / "leases" / "3-c.lease"));
}

// A process of this user in a session of its own, as a pooled server is.
// The spawn returns once the new program replaces the child, but the kernel
// lays out its arguments a moment later: until then its command line reads
// empty, and it would pass for a process of another command.
pid_t start_bystander() {
  Command command;
  command.program = "/bin/sleep";
  command.args = {"30"};
  auto pid = spawn_detached(command);
  EXPECT_TRUE(pid.has_value());
  if (!pid) return -1;
  const std::string expected("/bin/sleep\0" "30\0", 14);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file("/proc/" + std::to_string(*pid) + "/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text == expected) return *pid;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "process " << *pid << " never showed its command line";
  return *pid;
}

void end_bystander(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ServerPool, NeverSignalsAProcessItDidNotStart) {
  const pid_t bystander = start_bystander();
  ASSERT_GT(bystander, 0);
  const auto record_of = [](pid_t pid, std::vector<std::string> argv) {
    return ServerRecord{static_cast<std::uint32_t>(pid), process_identity(pid).value_or("1"),
                        std::move(argv), tcp_address(1), 0};
  };
  const pid_t member = ::fork();  // of this test's group
  if (member == 0) {
    ::pause();
    ::_exit(0);
  }
  struct Case {
    ServerRecord record;
    StopSignal expected;
  };
  const Case cases[] = {
      {record_of(1, {"/sbin/init"}), StopSignal::kNone},
      {record_of(::getpid(), {"x"}), StopSignal::kNone},
      {record_of(member, {"x"}), StopSignal::kNone},
      {record_of(bystander, {"opencode", "serve"}), StopSignal::kNone},
      {record_of(bystander, {"/bin/sleep", "30"}), StopSignal::kGroup},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stop_signal_for(c.record, false), c.expected) << c.record.pid;
  }
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);

  // A record naming it with another command line leaves it running.
  TempDir dir;
  const fs::path entry = dir.root() / "k";
  fs::create_directories(entry / "leases");
  ::chmod(entry.c_str(), 0700);
  ASSERT_TRUE(write_record(entry, record_of(bystander, {"opencode", "serve"})));
  EXPECT_EQ(reconcile(entry, 0s).value_or(std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(entry / "server.json"));
  EXPECT_TRUE(running(bystander));
  end_bystander(bystander);
}

// A link planted at the pool's root or at an entry is not followed.
TEST(ServerPool, RefusesALinkAtTheRootOrAnEntry) {
  TempDir dir;
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.root(), dir.root() / "pool");
  fs::create_directories(dir.root() / "real");
  fs::create_directory_symlink(elsewhere.root(), dir.root() / "real" / "k");
  for (const fs::path& root : {dir.root() / "pool", dir.root() / "real"}) {
    auto refused = acquire(root, "k", fake_plan(), 0s);
    ASSERT_FALSE(refused.has_value()) << root;
    EXPECT_EQ(refused.error().code, make_error_code(FileFault::kLink)) << refused.error().text;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.root()));
}

// A root or an entry others may write is refused, whoever made it.
TEST(ServerPool, RefusesARootOrEntryOthersMayWrite) {
  TempDir dir;
  fs::create_directories(dir.root() / "open");
  ::chmod((dir.root() / "open").c_str(), 0777);
  // An open root around a private entry: whoever may write the root may
  // put another entry in its place.
  fs::create_directories(dir.root() / "open-around" / "k");
  ::chmod((dir.root() / "open-around").c_str(), 0777);
  ::chmod((dir.root() / "open-around" / "k").c_str(), 0700);
  fs::create_directories(dir.root() / "closed" / "k");
  ::chmod((dir.root() / "closed").c_str(), 0700);
  ::chmod((dir.root() / "closed" / "k").c_str(), 0777);
  for (const fs::path& root :
       {dir.root() / "open", dir.root() / "open-around", dir.root() / "closed"}) {
    auto refused = acquire(root, "k", fake_plan(), 0s);
    ASSERT_FALSE(refused.has_value()) << root;
    EXPECT_EQ(refused.error().code, make_error_code(FileFault::kOpenToOthers)) << refused.error().text;
    EXPECT_NE(refused.error().text.find("remove it or point the pool elsewhere"), std::string::npos)
        << refused.error().text;
  }
}

TEST(ServerPool, ChangedPlanStartsAnotherServer) {
  TempDir dir;
  auto first = acquire(dir.root(), "k", fake_plan(), 60s);
  ASSERT_TRUE(first.has_value());
  // Same program reached by another path: another argv.
  const std::string other = (fs::path(kFakeToolServer).parent_path() / "." /
                             fs::path(kFakeToolServer).filename()).string();
  auto second = acquire(dir.root(), "k", fake_plan(other), 60s);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->record().pid, first->record().pid);
  EXPECT_EQ(read_record(dir.root() / "k")->argv[0], other);
  // The replaced server is no longer known to the pool: stop it here.
  ::kill(-static_cast<pid_t>(first->record().pid), SIGKILL);
  second->release();
  first->release();
  (void)reconcile(dir.root() / "k", 0s);
}

TEST(ServerPool, AServerIgnoringTermIsKilled) {
  TempDir dir;
  auto lease = acquire(dir.root(), "k", *LaunchPlan::make("/bin/sh", kStubborn, {}, tcp_address(1), {}), 0s);
  ASSERT_TRUE(lease.has_value()) << lease.error().text;
  const auto pid = static_cast<pid_t>(lease->record().pid);
  lease->release();
  EXPECT_FALSE(running(pid));
  EXPECT_FALSE(fs::exists(dir.root() / "k" / "server.json"));
}

TEST(ServerPool, AServerThatCannotBeRecordedIsStopped) {
  TempDir dir;
  // A directory where the record belongs: no record can be renamed into place.
  fs::create_directories(dir.root() / "k" / "server.json");
  ::chmod((dir.root() / "k").c_str(), 0700);
  const std::size_t before = live_children();
  auto lease = acquire(dir.root(), "k", fake_plan(), 60s);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().code, std::errc::is_a_directory);
  EXPECT_EQ(live_children(), before);
}

TEST(ServerPool, TwoProcessesAtOnceStartOneServer) {
  TempDir dir;
  const LaunchPlan plan = fake_plan();
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    if (child == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);
      auto lease = acquire(dir.root(), "k", plan, 60s);
      std::ofstream(dir.root() / std::to_string(::getpid())) << (lease ? lease->record().pid : 0);
      ::_exit(lease ? 0 : 1);  // the lease dies with this process
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::string pids[2];
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ::waitpid(children[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream(dir.root() / std::to_string(children[i])) >> pids[i];
  }
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_NE(pids[0], "0");
  // Both leases belonged to processes now gone: the server goes at once.
  EXPECT_EQ(reconcile(dir.root() / "k", 0s).value_or(std::nullopt), std::nullopt);
  EXPECT_FALSE(running(std::stoi(pids[0])));
}

}  // namespace
}  // namespace tessary::server_pool
