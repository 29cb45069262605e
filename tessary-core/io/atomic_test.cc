/*
 * Exercises whole-file replacement and the walk to a directory below a root, against a real file
 * system in temporary directories. The `fsync` defined here forwards to the kernel and, while
 * recording is on, notes the path behind the descriptor; one test turns that on to check the order
 * of syncs. The last two tests plant something at a name, run the code under test, then check both
 * what the name now holds and that a victim outside kept its content. Atomicity between processes
 * is checked with forked writers racing a reading parent.
 */
#include "tessary-core/io/atomic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "codec/source.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

// What `fsync` was called on while a test records it: the path each
// descriptor had at that moment.
struct SyncLog {
  // Guards both fields below, since `fsync` may be called on any thread of the test program.
  std::mutex mutex;
  bool recording = false;
  std::vector<std::filesystem::path> paths;
};
SyncLog& sync_log() {
  // Built on first use, so an `fsync` made before this file's globals are initialized still finds
  // a log.
  static SyncLog log;
  return log;
}

}  // namespace
}  // namespace tessary

// Stands in for the C library's, so that a test can see what reaches the disk.
extern "C" int fsync(int fd) {
  // Being defined in the test program, this one is called in place of the library's by the code
  // under test.
  tessary::SyncLog& log = tessary::sync_log();
  {
    std::lock_guard lock(log.mutex);
    if (log.recording) {
      std::error_code error;
      // The path is resolved now because the /proc link follows a rename: a staging file looked up
      // later would show the target's name.
      log.paths.push_back(
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error));
    }
  }
  // Calling `fsync` by name would recurse into this function. The lock is already released, so a
  // slow sync holds up no other caller.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tessary {
namespace {

TEST(AtomicWriteTest, StagesBesideTheTargetWithTheLastExtensionReplaced) {
  // Only the last extension goes, so a.b.json keeps its "a.b". The leading dot of .bashrc starts a
  // name, not an extension, so the suffix is added to the whole of it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/settings.json", "/d/settings.tessary.tmp"},
      {"/d/hooks", "/d/hooks.tessary.tmp"},
      {"/d/a.b.json", "/d/a.b.tessary.tmp"},
      {"rel/.bashrc", "rel/.bashrc.tessary.tmp"},
  };
  for (const auto& [target, staged] : cases) EXPECT_EQ(staging_path(target), staged) << target;
}

TEST(AtomicWriteTest, WritesPrettyJsonIntoNewDirectories) {
  const TempDir tmp;
  const auto target = tmp.root() / "new/dir/settings.json";
  // The keys are given out of order on purpose: the expected text has them sorted.
  const codec::Value value = codec::Value::object(
      {{"zeta", 1}, {"alpha", codec::Value::object({})}, {"list", codec::Value::array({})}});
  ASSERT_TRUE(write_atomically(target, value));
  EXPECT_EQ(read_text_file(target), "{\n  \"alpha\": {},\n  \"list\": [],\n  \"zeta\": 1\n}\n");
  EXPECT_FALSE(std::filesystem::exists(staging_path(target)));
}

// The new bytes reach the disk before the rename, and the rename after it.
TEST(AtomicWriteTest, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  const TempDir tmp;
  const auto target = tmp.file("settings.json", "old");
  {
    // This lock must end with its block: `replace_file` calls the `fsync` above, which takes the
    // same non-recursive mutex and would deadlock.
    std::lock_guard lock(sync_log().mutex);
    sync_log().recording = true;
    sync_log().paths.clear();
  }
  ASSERT_TRUE(replace_file(target, "new", staging_path(target)));
  std::lock_guard lock(sync_log().mutex);
  sync_log().recording = false;
  // The first entry carries the staging name, which proves the sync came before the rename; had
  // the rename come first, the same descriptor would have resolved to the target.
  EXPECT_EQ(sync_log().paths,
            (std::vector<std::filesystem::path>{staging_path(target), tmp.root()}));
  EXPECT_EQ(read_file(target), "new");
}

TEST(AtomicWriteTest, ReplacingKeepsThePermissionBits) {
  const TempDir tmp;
  // None of these is the default 0666 for new files, so a mode not copied from the replaced file
  // would show, the lost execute bits of 0755 included.
  for (mode_t mode : {0600, 0644, 0755}) {
    const auto target = tmp.file("settings.json", "{}", mode);
    ASSERT_TRUE(write_atomically(target, codec::Value::object({{"k", true}})));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_text_file(target), "{\n  \"k\": true\n}\n");
  }
}

TEST(AtomicWriteTest, AFailureNamesTheTarget) {
  const TempDir tmp;
  // An ordinary file stands where the target's parent directory should be, so creating the
  // directories fails before anything is staged.
  tmp.file("blocker", "");
  const auto target = tmp.root() / "blocker/settings.json";
  auto written = write_atomically(target, codec::Value());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), TessaryError::Kind::kHarnessConfigWrite);
  EXPECT_TRUE(written.error().message().starts_with("could not write harness config `" +
                                                    target.string() + "`: "));
}

TEST(AtomicWriteTest, ALinkAtTheStagingNameIsReplacedNotFollowed) {
  const TempDir tmp;
  const auto victim = tmp.file("victim", "precious");
  const auto target = tmp.root() / "settings.json";
  std::filesystem::create_symlink(victim, staging_path(target));
  ASSERT_TRUE(write_atomically(target, codec::Value::object({{"k", 1}})));
  // Had the staging file been opened through the link, the JSON would have landed in the victim,
  // and the rename would have left the target itself a link.
  EXPECT_EQ(read_text_file(victim), "precious");
  EXPECT_EQ(read_text_file(target), "{\n  \"k\": 1\n}\n");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

// Writers in two processes replace one file again and again; every state a
// reader can see is one whole document.
TEST(AtomicWriteTest, ConcurrentWritersNeverMixTheirContent) {
  const TempDir tmp;
  const auto target = tmp.root() / "shared.json";
  constexpr int kWrites = 200;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // One writer's documents are longer, so a mix would show.
      const std::string text(writer == 0 ? 10 : 3000, writer == 0 ? 'a' : 'b');
      for (int i = 0; i < kWrites; ++i) {
        // A failed write is reported through the exit status. `_exit` ends the child without
        // running destructors or exit handlers, which belong to the parent's copy of the test.
        if (!write_atomically(target, codec::Value::object({{"text", text}}))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Reads while the writers are at work. Both share one staging name, so without the directory
  // lock one could rename the other's half-written file into view.
  for (int i = 0; i < 2 * kWrites; ++i) {
    auto text = read_text_file(target);
    if (!text) continue;  // not written yet
    auto value = codec::parse(*text);
    ASSERT_TRUE(value.has_value()) << *text;
  }
  for (pid_t pid : children) {
    int status = 0;
    // Each child is reaped before the final checks, so no writer is left to bring the staging name
    // back.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(codec::parse(*read_text_file(target)).has_value());
  EXPECT_FALSE(std::filesystem::exists(staging_path(target)));
}

// A directory below a root is reached one component at a time, never
// through a link: with `make`, whatever was planted at a component's name is
// replaced by a directory of the owner's alone and nothing outside changes;
// without, it is refused as it is found.
TEST(DirectoryBelowTest, WhatWasPlantedOnTheWayIsReplacedOrRefused) {
  using Plant = std::function<void(const std::filesystem::path& root, const std::filesystem::path& outside)>;
  struct Case {
    std::string name;
    Plant plant;
    // An empty code converts to false, which is how the loop below picks the branch that expects
    // success.
    std::error_code found;  // without `make`; none when the directory is found
  };
  const Case cases[] = {
      {"nothing there", [](const auto&, const auto&) {},
       std::make_error_code(std::errc::no_such_file_or_directory)},
      {"the first a link to a directory",
       [](const auto& root, const auto& outside) {
         // With a "b" behind the link, a walk that followed it would succeed, so the refusal can
         // only come from the link.
         std::filesystem::create_directories(outside / "b");
         std::filesystem::create_directory_symlink(outside, root / "a");
       },
       FileFault::kLink},
      {"the last a link to a directory",
       [](const auto& root, const auto& outside) {
         std::filesystem::create_directories(root / "a");
         std::filesystem::create_directory_symlink(outside, root / "a/b");
       },
       FileFault::kLink},
      {"the first a file",
       [](const auto& root, const auto&) { std::ofstream(root / "a") << "in the way"; },
       std::make_error_code(std::errc::not_a_directory)},
      {"the last a FIFO",
       [](const auto& root, const auto&) {
         std::filesystem::create_directories(root / "a");
         ::mkfifo((root / "a/b").c_str(), 0600);
       },
       std::make_error_code(std::errc::not_a_directory)},
      {"the last open to others",
       [](const auto& root, const auto&) {
         std::filesystem::create_directories(root / "a/b");
         ::chmod((root / "a/b").c_str(), 0777);
       },
       FileFault::kOpenToOthers},
      {"both there",
       [](const auto& root, const auto&) {
         // The explicit 0700 matters: the walk narrows a directory only when group or others may
         // write it, so one left at 0755 would fail the mode check below.
         std::filesystem::create_directories(root / "a/b");
         ::chmod((root / "a/b").c_str(), 0700);
       },
       {}},
  };
  const TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = tmp.dir("root-" + std::to_string(++n));
    const auto outside = tmp.dir("outside-" + std::to_string(n));
    ::chmod(outside.c_str(), 0755);
    c.plant(root, outside);
    // Sorted because directory iteration has no fixed order, and the two listings are compared as
    // they stand.
    const auto listed = [](const std::filesystem::path& dir) {
      std::vector<std::filesystem::path> names;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) names.push_back(entry.path());
      std::ranges::sort(names);
      return names;
    };
    const auto before = listed(outside);

    // The call without `make` goes first, as it changes nothing and leaves the plant in place for
    // the call with `make`.
    auto found = open_directory_below(root, "a/b", false);
    if (c.found) {
      ASSERT_FALSE(found);
      // Compared as conditions because the same errno in the system and generic categories makes
      // unequal codes.
      EXPECT_EQ(found.error().default_error_condition(), c.found.default_error_condition())
          << found.error().message();
    } else {
      EXPECT_TRUE(found) << found.error().message();
    }
    auto made = open_directory_below(root, "a/b", true);
    ASSERT_TRUE(made) << made.error().message();
    struct stat opened {};
    struct stat named {};
    ASSERT_EQ(::fstat(made->get(), &opened), 0);
    ASSERT_EQ(::lstat((root / "a/b").c_str(), &named), 0);
    // The descriptor returned must be the directory now at the name, not something that was
    // replaced on the way.
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_TRUE(S_ISDIR(named.st_mode));
    EXPECT_EQ(named.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((root / "a").c_str(), &named), 0);
    EXPECT_TRUE(S_ISDIR(named.st_mode));
    EXPECT_EQ(listed(outside), before);
    ASSERT_EQ(::stat(outside.c_str(), &named), 0);
    EXPECT_EQ(named.st_mode & 07777, 0755u);
  }
  // A ".." component is refused even with `make`, before it is opened.
  EXPECT_EQ(open_directory_below(tmp.root(), "../x", true).error(), std::errc::invalid_argument);
}

// A file replaced in a directory is a new file renamed over its name:
// whatever held the name is replaced, never written through, followed or
// waited on, and the file it led to keeps its bytes, its mode and its links.
TEST(ReplaceFileAtTest, WhatHeldTheNameIsReplacedNeverWrittenThrough) {
  using Plant = std::function<void(const std::filesystem::path& file, const std::filesystem::path& victim)>;
  const std::pair<std::string, Plant> cases[] = {
      {"nothing", [](const auto&, const auto&) {}},
      {"a file of its own", [](const auto& file, const auto&) { std::ofstream(file) << "old"; }},
      {"a link to a file", [](const auto& file, const auto& victim) { std::filesystem::create_symlink(victim, file); }},
      {"a link to nothing",
       [](const auto& file, const auto& victim) { std::filesystem::create_symlink(victim.parent_path() / "missing", file); }},
      {"a link to a directory",
       [](const auto& file, const auto& victim) {
         std::filesystem::create_directory_symlink(victim.parent_path(), file);
       }},
      {"a hard link to a file", [](const auto& file, const auto& victim) { std::filesystem::create_hard_link(victim, file); }},
      {"a FIFO", [](const auto& file, const auto&) { ::mkfifo(file.c_str(), 0600); }},
      {"a directory", [](const auto& file, const auto&) { std::filesystem::create_directories(file / "inside"); }},
  };
  const TempDir tmp;
  // This umask would cut the requested 0640 down to 0600, so the mode check below passes only if
  // the mode is set again after creation. The umask belongs to the whole process, so it is
  // restored even when an assertion leaves the test early.
  const mode_t umask_was = ::umask(077);
  const AtScopeEnd restored([&] { ::umask(umask_was); });
  int n = 0;
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    const auto dir = tmp.dir("dir-" + std::to_string(++n));
    const auto victim = tmp.file("outside-" + std::to_string(n) + "/victim", "the victim's own bytes", 0644);
    plant(dir / "file", victim);
    auto fd = UniqueFd::open(dir, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(fd);
    // Run on another thread so that a write blocked on the FIFO fails the test instead of hanging
    // it.
    auto replaced = std::async(std::launch::async, [&] { return replace_file_at(fd->get(), "file", "new", 0640); });
    if (replaced.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening a FIFO for both reading and writing supplies the missing end, which releases a
      // blocked open and lets `get` below return.
      const int fifo = ::open((dir / "file").c_str(), O_RDWR | O_NONBLOCK);
      if (fifo >= 0) ::close(fifo);
      ADD_FAILURE() << "the write waits on what was planted";
    }
    auto written = replaced.get();
    ASSERT_TRUE(written) << written.error().message();
    struct stat info {};
    ASSERT_EQ(::lstat((dir / "file").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(read_file(dir / "file"), "new");
    EXPECT_EQ(read_file(victim), "the victim's own bytes");
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // In the hard link case the victim had two links; renaming over the planted name drops one,
    // leaving the inode and its bytes alone.
    EXPECT_EQ(info.st_nlink, 1u);
    // The victim is still alone in its directory: nothing was staged through the directory link,
    // and the dangling link's "missing" was not created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(victim.parent_path()),
                            std::filesystem::directory_iterator()), 1);
    // Nothing staged is left; a directory that held the name is set aside whole.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string left = entry.path().filename().string();
      if (left == "file") continue;
      // Renaming a file onto a directory fails, so the directory is first moved to ".file.", 16
      // hex digits and ".aside". A leftover staging file would lack that ending and fail here.
      EXPECT_TRUE(left.starts_with(".file.") && left.ends_with(".aside")) << left;
      EXPECT_TRUE(std::filesystem::exists(entry.path() / "inside")) << left;
    }
  }
}

}  // namespace
}  // namespace tessary
