#include "halvora-store-sqlite/hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <fmt/format.h>
#include <fmt/std.h>

#include "tessary-core/io/test_support.h"

namespace halvora::sqlite {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(HoldTest, MissingDirectoriesAreCreatedForTheOwnerAlone) {
  tessary::TempDir tmp;
  const auto state = tmp.root() / "var" / "lib" / "halvora";
  ASSERT_TRUE(create_private_directories(state));
  EXPECT_EQ(mode_of(tmp.root() / "var"), 0700u);
  EXPECT_EQ(mode_of(state), 0700u);

  // An existing directory keeps the bits its operator gave it.
  const auto shared = tmp.dir("shared");
  ::chmod(shared.c_str(), 0755);
  ASSERT_TRUE(create_private_directories(shared));
  EXPECT_EQ(mode_of(shared), 0755u);

  const auto blocked = tmp.file("plain", "x") / "below";
  auto refused = create_private_directories(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), blocked.string() + ": Not a directory");
}

TEST(HoldTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  tessary::TempDir tmp;
  auto first = DirectoryHold::take(tmp.root());
  ASSERT_TRUE(first) << first.error();

  auto second = DirectoryHold::take(tmp.root());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the state directory " + tmp.root().string() +
                                " is in use by another halvora server: only one server may use "
                                "a state directory at a time, so stop the other one or give "
                                "this one its own directory");
  EXPECT_EQ(mode_of(tmp.root() / kLockFile), 0600u);

  *first = std::move(*DirectoryHold::take(tmp.dir("elsewhere")));  // lets the root go
  EXPECT_TRUE(DirectoryHold::take(tmp.root()));
}

TEST(HoldTest, AStateDirectoryOthersMayWriteIsRefused) {
  struct Case {
    mode_t mode;
    bool used;
  };
  for (const Case c : {Case{0700, true}, Case{0755, true}, Case{0777, false}, Case{0770, false},
                       Case{0702, false}}) {
    SCOPED_TRACE(c.mode);
    tessary::TempDir tmp;
    const auto state = tmp.dir("state");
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
    auto taken = std::async(std::launch::async, [&] { return DirectoryHold::take(state); });
    if (taken.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      const int fd = ::open((state / kLockFile).c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the hold waits on what was planted";
    }
    auto hold = taken.get();
    ASSERT_TRUE(hold) << hold.error();
    struct stat info {};
    ASSERT_EQ(::lstat((state / kLockFile).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.root() / "missing"));
  EXPECT_EQ(tessary::read_file(victim), "keep");
  EXPECT_EQ(mode_of(victim), 0644u);
}

}  // namespace
}  // namespace halvora::sqlite
