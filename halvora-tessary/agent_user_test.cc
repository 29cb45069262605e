/*
 * Checks how the user that a turn's agent runs as is chosen, and how files are given to that user.
 * The first test runs choose_agent_user over a table of cases and sorts each result into a
 * refusal, no separate user, or a user compared with the host's passwd entry. The second calls
 * hand_over on an open descriptor and then reads ownership back from the file system. Both lean on
 * uid 65534 and on stat_of, which looks at a path without following a link.
 */
#include "halvora-tessary/agent_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// The first test needs the host to call this uid "nobody", since the setting " nobody " and the
// setting "65534" must both lead to it.
constexpr uid_t kNobody = 65534;

// Uses lstat so that a symlink reports its own owner rather than its target's; the check on
// "tool/link" depends on that. The path has to exist, because the struct starts zeroed and would
// otherwise read as owned by uid 0.
struct stat stat_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// The state directory of a root server belongs to root: "/" stands for one
// whoever runs the test.
const fs::path kRootOwned = "/";

TEST(AgentUser, ARootServerChoosesTheStateOwnerElseTheSettingAndRefusesRootInWords) {
  ASSERT_NE(::getpwuid(kNobody), nullptr) << "this host has no user nobody";
  tessary::TempDir state;
  // As root the directory is given to nobody; otherwise it is the tester's,
  // who is no root either.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(state.root().c_str(), kNobody, kNobody), 0);
  }
  // Read after the chown, so it is 65534 when the test runs as root and the tester's uid
  // otherwise. The first case expects this owner even though its setting says "root": the setting
  // is not consulted when the directory belongs to another user.
  const uid_t owner = stat_of(state.root()).st_uid;

  // A case has one of three outcomes: with refused_with filled, the choice must fail and its error
  // hold each fragment; with neither refused_with nor runs_as, it must succeed and name no user;
  // with runs_as, it must succeed with that uid.
  const struct {
    std::string name;
    // The uid the server is said to run as, passed as an argument, so the root cases work for a
    // tester who is not root.
    uid_t server = 0;
    fs::path state_dir;
    std::optional<std::string> setting;
    std::optional<uid_t> runs_as = std::nullopt;
    std::vector<std::string> refused_with = {};
  } cases[] = {
      {.name = "state directory of another user",
       .state_dir = state.root(),
       .setting = "root",
       .runs_as = owner},
      {.name = "root's state directory, a user named", .state_dir = kRootOwned, .setting = " nobody ", .runs_as = kNobody},
      {.name = "root's state directory, a user's id", .state_dir = kRootOwned, .setting = "65534", .runs_as = kNobody},
      {.name = "root's state directory, no user named",
       .state_dir = kRootOwned,
       .setting = std::nullopt,
       .refused_with = {"this server runs as root and its state directory / is root's",
                        "set `supervisor.agent_user`; see README, \"The service user\""}},
      {.name = "a user the host does not know",
       .state_dir = kRootOwned,
       .setting = "no-such-user-of-halvora",
       .refused_with = {"`supervisor.agent_user` names \"no-such-user-of-halvora\", which is no user of this host",
                        "name an unprivileged user"}},
      {.name = "root by name",
       .state_dir = kRootOwned,
       .setting = "root",
       .refused_with = {"`supervisor.agent_user` names \"root\", which is root, and a turn's agent never runs as root"}},
      {.name = "root by id",
       .state_dir = kRootOwned,
       .setting = "0",
       .refused_with = {"`supervisor.agent_user` names \"0\", which is root"}},
      {.name = "a server that is not root", .server = 1000, .state_dir = kRootOwned, .setting = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_agent_user(c.server, c.state_dir, c.setting);
    if (!c.refused_with.empty()) {
      ASSERT_FALSE(chosen) << "ran as " << (chosen && *chosen ? (*chosen)->name : "itself");
      for (const std::string& words : c.refused_with) {
        EXPECT_NE(chosen.error().find(words), std::string::npos) << chosen.error();
      }
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error();
    // Success with an empty optional means no separate user. The case with server 1000 lands here:
    // root's directory and a missing setting are no grounds for refusal once the server itself is
    // not root.
    if (!c.runs_as) {
      EXPECT_FALSE(*chosen);
      continue;
    }
    ASSERT_TRUE(*chosen);
    // The first dereference opens the expected, the second the optional inside it; both were
    // asserted just above.
    const AgentUser& user = **chosen;
    EXPECT_EQ(user.as.uid, *c.runs_as);
    // getpwuid returns a pointer to storage that a later call may overwrite, so the entry is
    // compared before the loop goes round again.
    const passwd* entry = ::getpwuid(*c.runs_as);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(user.name, entry->pw_name);
    EXPECT_EQ(user.as.gid, entry->pw_gid);
    // A login's groups: its own group among them.
    EXPECT_NE(std::ranges::find(user.as.groups, entry->pw_gid), user.as.groups.end());
  }
}

// What the server hands its agent's user: the tree, but never what a link
// leads to, nor a file that has another name elsewhere (the database, say).
TEST(AgentUser, HandingOverFollowsNoLinkAndLeavesAFileOfTwoNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  tessary::TempDir dir;
  // Lies beside "tool", not below it, so only the links made further down lead from the tree to
  // it.
  const fs::path outside = dir.root() / "database";
  std::ofstream(outside) << "the server's";
  const fs::path tool = dir.dir("tool/sessions/deep");
  std::ofstream(tool / "own") << "the tool's";
  std::ofstream(dir.root() / "tool/sign-in") << "a token";
  fs::create_symlink(outside, dir.root() / "tool/link");
  // Points back up to the directory that holds "tool": a walk that followed it would leave the
  // tree and come round to it again.
  fs::create_symlink(dir.root(), dir.root() / "tool/sessions/up");
  fs::create_hard_link(outside, dir.root() / "tool/second-name");

  const AgentUser nobody{.as = {.uid = kNobody, .gid = kNobody, .groups = {kNobody}}, .name = "nobody"};
  auto held = tessary::UniqueFd::open(dir.root() / "tool", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(held);
  hand_over(held->get(), nobody);

  for (const char* given : {"tool", "tool/sessions", "tool/sessions/deep", "tool/sessions/deep/own", "tool/sign-in"}) {
    EXPECT_EQ(stat_of(dir.root() / given).st_uid, kNobody) << given;
    EXPECT_EQ(stat_of(dir.root() / given).st_gid, kNobody) << given;
  }
  // Also covers "tool/second-name": a hard link shares its inode with "database", so changing the
  // owner through either name would show here.
  EXPECT_EQ(stat_of(outside).st_uid, 0u);
  EXPECT_EQ(stat_of(dir.root()).st_uid, 0u);
  EXPECT_EQ(stat_of(dir.root() / "tool/link").st_uid, 0u);

  // A file is handed over by itself the same way.
  std::ofstream(dir.root() / "file") << "bytes";
  // O_PATH gives a descriptor that only locates the file. fchown fails on one with EBADF, so
  // hand_over has to change the owner in a way that accepts it.
  auto file = tessary::UniqueFd::open(dir.root() / "file", O_PATH | O_NOFOLLOW);
  ASSERT_TRUE(file);
  hand_over(file->get(), nobody);
  EXPECT_EQ(stat_of(dir.root() / "file").st_uid, kNobody);
}

}  // namespace
}  // namespace halvora
