#include "tessary-core/io/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "codec/source.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

// What `fsync` was called on while a test records it: the path each
// descriptor had at that moment.
struct SyncLog {
  std::mutex mutex;
  bool recording = false;
  std::vector<std::filesystem::path> paths;
};
SyncLog& sync_log() {
  static SyncLog log;
  return log;
}

}  // namespace
}  // namespace tessary

// Stands in for the C library's, so that a test can see what reaches the disk.
extern "C" int fsync(int fd) {
  tessary::SyncLog& log = tessary::sync_log();
  {
    std::lock_guard lock(log.mutex);
    if (log.recording) {
      std::error_code error;
      log.paths.push_back(
          std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error));
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tessary {
namespace {

TEST(AtomicWriteTest, StagesBesideTheTargetWithTheLastExtensionReplaced) {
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
    std::lock_guard lock(sync_log().mutex);
    sync_log().recording = true;
    sync_log().paths.clear();
  }
  ASSERT_TRUE(replace_file(target, "new", staging_path(target)));
  std::lock_guard lock(sync_log().mutex);
  sync_log().recording = false;
  EXPECT_EQ(sync_log().paths,
            (std::vector<std::filesystem::path>{staging_path(target), tmp.root()}));
  EXPECT_EQ(read_file(target), "new");
}

TEST(AtomicWriteTest, ReplacingKeepsThePermissionBits) {
  const TempDir tmp;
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
        if (!write_atomically(target, codec::Value::object({{"text", text}}))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (int i = 0; i < 2 * kWrites; ++i) {
    auto text = read_text_file(target);
    if (!text) continue;  // not written yet
    auto value = codec::parse(*text);
    ASSERT_TRUE(value.has_value()) << *text;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(codec::parse(*read_text_file(target)).has_value());
  EXPECT_FALSE(std::filesystem::exists(staging_path(target)));
}

}  // namespace
}  // namespace tessary
