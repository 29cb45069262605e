/*
 * Checks the directory and lock functions on real temporary directories, down to permission bits,
 * file types and exact error text. The earlier tests cover creating directories, handing the lock
 * over and refusing a directory by mode or owner. The last two plant links or a FIFO at the lock's
 * name, first for a single taker and then for several processes racing.
 */
#include "halvora-store-sqlite/hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "tessary-core/io/test_support.h"

namespace halvora::sqlite {
namespace {

// Masking with 07777 drops the file type and keeps the permission bits. stat follows links, so a
// link would report its target's mode.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(HoldTest, MissingDirectoriesAreCreatedForTheOwnerAlone) {
  tessary::TempDir tmp;
  const auto state = tmp.root() / "var" / "lib" / "halvora";
  // The walk up collects halvora, lib and var, stops at the existing root, and creates them in
  // reverse, parents first.
  ASSERT_TRUE(create_private_directories(state));
  EXPECT_EQ(mode_of(tmp.root() / "var"), 0700u);
  EXPECT_EQ(mode_of(state), 0700u);

  // An existing directory keeps the bits its operator gave it.
  const auto shared = tmp.dir("shared");
  ::chmod(shared.c_str(), 0755);
  ASSERT_TRUE(create_private_directories(shared));
  EXPECT_EQ(mode_of(shared), 0755u);

  // stat below a regular file fails with ENOTDIR, not ENOENT, so the walk ends on its first step
  // and the error names the full path, not the file.
  const auto blocked = tmp.file("plain", "x") / "below";
  auto refused = create_private_directories(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), blocked.string() + ": Not a directory");
}

TEST(HoldTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  tessary::TempDir tmp;
  auto first = DirectoryHold::take(tmp.root());
  ASSERT_TRUE(first) << first.error();

  // flock ties a lock to the open file description, and each take opens the file afresh, so two
  // takes in one process conflict as two servers would.
  auto second = DirectoryHold::take(tmp.root());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the state directory " + tmp.root().string() +
                                " is in use by another halvora server: only one server may use "
                                "a state directory at a time, so stop the other one or give "
                                "this one its own directory");
  EXPECT_EQ(mode_of(tmp.root() / kLockFile), 0600u);

  *first = std::move(*DirectoryHold::take(tmp.dir("elsewhere")));  // lets the root go
  // The move assignment closed the root's descriptor before adopting the other, which freed the
  // lock.
  EXPECT_TRUE(DirectoryHold::take(tmp.root()));
}

TEST(HoldTest, AStateDirectoryOthersMayWriteIsRefused) {
  struct Case {
    mode_t mode;
    bool used;
  };
  // Only the write bits of group and others count, mask 0022: 0755 & 0022 is 0 and passes, while
  // 0770 leaves 0020 and 0702 leaves 0002.
  for (const Case c : {Case{0700, true}, Case{0755, true}, Case{0777, false}, Case{0770, false},
                       Case{0702, false}}) {
    SCOPED_TRACE(c.mode);
    tessary::TempDir tmp;
    const auto state = tmp.dir("state");
    // chmod ignores the umask, so the directory has exactly these bits.
    ASSERT_EQ(::chmod(state.c_str(), c.mode), 0);
    auto checked = check_state_directory(state);
    ASSERT_EQ(checked.has_value(), c.used);
    if (!c.used) {
      EXPECT_EQ(checked.error(),
                fmt::format("the state directory {} can be written by its group or by others "
                            "(mode {:o}): make it private with `chmod 700`, or give halvora a "
                            "directory of its own",
                            state.string(), c.mode));
    }
  }
}

TEST(HoldTest, AStateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  tessary::TempDir tmp;
  const auto state = tmp.dir("state");
  // The owner is checked before the mode, so this error comes whatever the directory's bits are.
  ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
  auto checked = check_state_directory(state);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "the state directory " + state.string() +
                                 " belongs to another user: give halvora a directory of the "
                                 "user it runs as");
}

// A link or a FIFO planted at the lock's name is replaced, never followed or
// waited on, and the hold is taken.
TEST(HoldTest, WhatWasPlantedAtTheLocksNameIsReplaced) {
  tessary::TempDir tmp;
  const auto victim = tmp.file("victim", "keep");
  // Under lstat each of these is neither a regular file nor a directory, which is the condition
  // for unlinking it before the lock file is opened.
  const std::pair<std::string, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"a link to nothing",
       [&](const auto& lock) { std::filesystem::create_symlink(tmp.root() / "missing", lock); }},
      {"a link to a file", [&](const auto& lock) { std::filesystem::create_symlink(victim, lock); }},
      {"a FIFO", [](const auto& lock) { ::mkfifo(lock.c_str(), 0600); }},
  };
  int n = 0;
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    const auto state = tmp.dir(fmt::format("state-{}", ++n));
    plant(state / kLockFile);
    // Taken on another thread so that a blocked open shows up as a timeout instead of hanging the
    // test.
    auto taken = std::async(std::launch::async, [&] { return DirectoryHold::take(state); });
    if (taken.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // On Linux, opening a FIFO for both reading and writing supplies the missing end and wakes a
      // blocked open; without it get() below could wait forever.
      const int fd = ::open((state / kLockFile).c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the hold waits on what was planted";
    }
    auto hold = taken.get();
    ASSERT_TRUE(hold) << hold.error();
    struct stat info {};
    // lstat looks at the name itself, so a link left in place would not pass as the file it leads
    // to.
    ASSERT_EQ(::lstat((state / kLockFile).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  // An open with O_CREAT that followed the dangling link would have created this file.
  EXPECT_FALSE(std::filesystem::exists(tmp.root() / "missing"));
  EXPECT_EQ(tessary::read_file(victim), "keep");
  EXPECT_EQ(mode_of(victim), 0644u);
}

// Servers started at once over a link planted at the lock's name: however
// their steps interleave, exactly one of them holds the directory.
TEST(HoldTest, OfServersStartingAtOnceOverAPlantedLinkOneHolds) {
  tessary::TempDir tmp;
  constexpr int kTakers = 4;
  for (int round = 0; round < 20; ++round) {
    const auto state = tmp.dir(fmt::format("state-{}", round));
    std::filesystem::create_symlink(tmp.root() / "missing", state / kLockFile);
    // Nothing is written to go or done: their readers wake at end of file, once every copy of the
    // write end is closed. told carries one answer byte from each taker.
    int go[2];
    int told[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> takers;
    // The ends this process still has open. Each is closed once, since a descriptor number may be
    // reused after its close.
    std::vector<int> open_ends{go[0], go[1], told[0], told[1], done[0], done[1]};
    const auto close_end = [&](int fd) {
      std::erase(open_ends, fd);
      ::close(fd);
    };
    // The takers go whatever the round finds.
    const auto end_takers = [&] {
      // Closing the ends releases takers blocked on a pipe, the kill ends those stuck elsewhere,
      // and waitpid reaps them before the next round.
      for (const int fd : open_ends) ::close(fd);
      open_ends.clear();
      for (const pid_t taker : takers) {
        ::kill(taker, SIGKILL);
        ::waitpid(taker, nullptr, 0);
      }
      takers.clear();
    };
    // A failed ASSERT returns from the test at once, so the clean-up is tied to the scope.
    tessary::AtScopeEnd ended(end_takers);
    for (int i = 0; i < kTakers; ++i) {
      const pid_t taker = ::fork();
      ASSERT_GE(taker, 0);
      // The child drops its inherited write ends of go and done, or its own copies would keep its
      // reads from seeing end of file. It leaves by _exit, which skips destructors; the clean-up
      // would otherwise kill takers forked earlier.
      if (taker == 0) {
        ::close(go[1]);
        ::close(told[0]);
        ::close(done[1]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // all start when the test closes its end
        auto hold = DirectoryHold::take(state);
        byte = hold ? 'y' : 'n';
        (void)!::write(told[1], &byte, 1);
        (void)!::read(done[0], &byte, 1);  // each holds what it took until all have tried
        ::_exit(0);
      }
      takers.push_back(taker);
    }
    close_end(go[0]);
    // With this copy open, the read loop below would never see end of file if a taker died without
    // answering.
    close_end(told[1]);
    close_end(done[0]);
    // The last write end of go: closing it starts all the takers together.
    close_end(go[1]);
    std::string answers;
    char byte;
    while (answers.size() < kTakers && ::read(told[0], &byte, 1) == 1) answers.push_back(byte);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kTakers));
    // "nynn" passes; "yynn" would mean two takers had locked different files under the one name.
    EXPECT_EQ(std::ranges::count(answers, 'y'), 1) << "round " << round << ": " << answers;
  }
}

}  // namespace
}  // namespace halvora::sqlite
