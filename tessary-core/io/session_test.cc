/*
 * Runs the session store against real temporary directories, with a fake environment for the
 * directory lookup. Most tests write a record, disturb the file, its staging name or its
 * directories, and then look at what a second write or a read makes of it. Permissions and file
 * types are checked through stat and lstat, since the store's promises are about what lies on disk
 * as well as about the record.
 */
#include "tessary-core/io/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "tessary-core/io/files.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

// The parse result is dereferenced unchecked, so `text` must be an identity that parses.
HarnessIdentity identity(std::string_view text) { return *HarnessIdentity::parse(text); }

TEST(SessionStoreTest, ResolvesTheStoreDirectory) {
  // The empty XDG_STATE_HOME must count as unset, otherwise HOME would not be reached.
  const FakeEnvironment env({{"XDG_STATE_HOME", ""}, {"HOME", "/h"}});
  EXPECT_EQ(session::resolve_dir(std::nullopt, env), "/h/.local/state/tessary/sessions");
  EXPECT_EQ(session::resolve_dir("", env), "/h/.local/state/tessary/sessions");
  EXPECT_EQ(session::resolve_dir("/given", env), "/given");
  EXPECT_EQ(session::resolve_dir(std::nullopt, FakeEnvironment()), std::nullopt);
}

TEST(SessionStoreTest, NamesTheFileAfterProjectAndSession) {
  struct Case {
    std::string project;
    std::string name;
    std::string path;
  };
  // Separators and spaces turn into hyphens and none is left at the front, so "/srv/web app"
  // becomes "srv-web-app". Where nothing usable remains, "project" or "session" stands in. "/a/b"
  // and "/a-b" share a slug, so the path alone does not tell two projects apart. A project keeps
  // its dots and underscores, while a session name is lowercased and loses them to hyphens.
  const std::vector<Case> cases = {
      {"/srv/web app", "Fix Login!", "/s/srv-web-app/fix-login.json"},
      {"/srv/web app", "fix-login", "/s/srv-web-app/fix-login.json"},
      {"/", "!!!", "/s/project/session.json"},
      {"..", "x", "/s/project/x.json"},
      {".", "x", "/s/project/x.json"},
      {"/a/b", "x", "/s/a-b/x.json"},
      {"/a-b", "x", "/s/a-b/x.json"},
      {"/home/me/v1.2_dev", "My_Session.v2", "/s/home-me-v1.2_dev/my-session-v2.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session::session_path("/s", c.project, c.name), c.path) << c.project << c.name;
  }
}

TEST(SessionStoreTest, WritesAndReadsBackTheRecord) {
  const TempDir tmp;
  const auto path = session::session_path(tmp.root() / "store", "/srv/app", "Fix Login");
  ASSERT_TRUE(session::write(path, "/srv/app", identity("codex"), "Fix Login", "t1", std::nullopt));
  auto first = session::read(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "fix-login");
  EXPECT_EQ(first->project, "/srv/app");
  EXPECT_EQ(first->harness.text(), "codex");
  EXPECT_EQ(first->token, "t1");
  // With no previous record, both times come from the one clock reading that write takes.
  EXPECT_EQ(first->created, first->updated);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // Both writes may fall within the same second, so an unmistakably old creation time is needed to
  // show that it is carried over and not stamped anew.
  SessionRecord older = *first;
  older.created = "2001-01-01T00:00:00Z";
  ASSERT_TRUE(session::write(path, "/srv/app", identity("codex"), "Fix Login", "t2", older));
  auto second = session::read(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->token, "t2");
  EXPECT_EQ(second->created, "2001-01-01T00:00:00Z");
}

TEST(SessionStoreTest, RewritingKeepsTheFilePermissions) {
  const TempDir tmp;
  // 0640 differs from the 0600 of a new file, so the check below can tell a kept mode from a fresh
  // one. The content is no record, and write must replace it all the same.
  const auto path = tmp.file("p/s.json", "broken", 0640);
  ASSERT_TRUE(session::write(path, "/p", identity("goose"), "s", "t", std::nullopt));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(session::read(path).has_value());
}

TEST(SessionStoreTest, ReusesAStagingFileLeftByAFailedWrite) {
  const TempDir tmp;
  // Length matters here: if the old file were reused without being cut, the dots beyond the new
  // record's end would remain after its JSON.
  tmp.file("p/s.json.tmp",
           "left over from a crash, and longer than the record will be......"
           "..............................................................."
           "...............................................................");
  const auto path = tmp.root() / "p/s.json";
  ASSERT_TRUE(session::write(path, "/p", identity("goose"), "s", "t", std::nullopt));
  EXPECT_TRUE(session::read(path).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.root() / "p/s.json.tmp"));
}

TEST(SessionStoreTest, AnythingButARecordReadsAsNoSession) {
  const TempDir tmp;
  EXPECT_EQ(session::read(tmp.root() / "missing.json"), std::nullopt);
  EXPECT_EQ(session::read(tmp.dir("a-directory.json")), std::nullopt);
  // 0xE9 is an accented e in Latin-1, but in UTF-8 it opens a three-byte sequence, which the quote
  // after it breaks.
  EXPECT_EQ(session::read(tmp.file("latin1.json", "{\"name\":\"caf\xE9\"}")), std::nullopt);
  EXPECT_EQ(session::read(tmp.file("truncated.json", R"({"schema_version":"0.2","na)")),
            std::nullopt);
}

TEST(SessionStoreTest, AWriteFailureIsReported) {
  const TempDir tmp;
  // A regular file holds the directory's name, and the system's own error code must reach the
  // caller.
  tmp.file("blocker", "a file where the project directory should be");
  const auto written = session::write(tmp.root() / "blocker/s.json", "/p", identity("codex"), "s",
                                      "t", std::nullopt);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::not_a_directory);
}

// Uses lstat so that a link would report itself and not its target. The mask drops the file type
// and keeps the permission bits with setuid, setgid and sticky. A failed lstat is recorded by
// EXPECT and yields 0 from the zeroed struct.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(SessionStoreTest, NewDirectoriesAndFilesAreTheUsersAlone) {
  const TempDir tmp;
  const auto path = session::session_path(tmp.root() / "store", "/srv/app", "s");
  ASSERT_TRUE(session::write(path, "/srv/app", identity("codex"), "s", "t", std::nullopt));
  EXPECT_EQ(mode_of(tmp.root() / "store"), 0700u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
}

// Whatever is planted at the staging name is replaced, never written through.
TEST(SessionStoreTest, APlantedStagingNameIsNeverFollowed) {
  const TempDir tmp;
  const auto path = tmp.root() / "store/p/s.json";
  const auto staging = tmp.root() / "store/p/s.json.tmp";
  // The directory has to exist before anything can be planted in it, and must be private or write
  // would refuse it.
  ASSERT_TRUE(create_private_directories(path.parent_path()));
  const auto victim = tmp.file("victim", "precious");
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // Each plant needs the staging name free, so a round relies on the previous write having removed
  // what was there. From the second round on, `path` already holds a record.
  const std::vector<Case> cases = {
      {"link to a file", [&] { std::filesystem::create_symlink(victim, staging); }},
      {"dangling link", [&] { std::filesystem::create_symlink(tmp.root() / "made", staging); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(staging.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    c.plant();
    ASSERT_TRUE(session::write(path, "/p", identity("goose"), "s", "t", std::nullopt)) << c.what;
    EXPECT_EQ(read_text_file(victim), "precious") << c.what;
    // An open for creation that followed the dangling link would bring this file into being.
    EXPECT_FALSE(std::filesystem::exists(tmp.root() / "made")) << c.what;
    EXPECT_FALSE(std::filesystem::is_symlink(path)) << c.what;
    EXPECT_EQ(mode_of(path), 0600u) << c.what;
    EXPECT_TRUE(session::read(path).has_value()) << c.what;
    // symlink_status looks at the name itself; a plain exists would follow a dangling link and
    // report nothing there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staging))) << c.what;
  }
}

TEST(SessionStoreTest, OnlyARegularFileIsRead) {
  const TempDir tmp;
  const auto path = tmp.root() / "store/p/s.json";
  ASSERT_TRUE(session::write(path, "/p", identity("goose"), "s", "t", std::nullopt));
  // The valid record stays in the same private directory, so the link is the only reason left to
  // refuse it.
  const auto elsewhere = tmp.root() / "store/p/elsewhere.json";
  std::filesystem::rename(path, elsewhere);
  std::filesystem::create_symlink(elsewhere, path);
  EXPECT_EQ(session::read(path), std::nullopt);
  // Removes the link and not its target, which frees the name for the FIFO.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(session::read(path), std::nullopt);  // and does not wait for a writer
}

TEST(SessionStoreTest, AStoreOthersCanChangeIsRefused) {
  const TempDir tmp;
  const auto store = tmp.root() / "store";
  const auto path = session::session_path(store, "/p", "s");
  ASSERT_TRUE(session::write(path, "/p", identity("goose"), "s", "t", std::nullopt));
  // The mode is restored at the end of each round, so just one directory is open to the group at a
  // time and the message must name that one.
  for (const auto& dir : {store, path.parent_path()}) {
    ::chmod(dir.c_str(), 0770);
    auto written = session::write(path, "/p", identity("goose"), "s", "t", std::nullopt);
    ASSERT_FALSE(written.has_value()) << dir;
    EXPECT_EQ(written.error().message(),
              "`" + dir.string() + "` is writable by its group or by others");
    EXPECT_EQ(session::read(path), std::nullopt) << dir;
    ::chmod(dir.c_str(), 0700);
  }
  // Giving a directory away takes privilege, so this part runs as root only. The project directory
  // still belongs to root and passes first, which leaves the store to be named.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
    auto written = session::write(path, "/p", identity("goose"), "s", "t", std::nullopt);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "`" + store.string() + "` is owned by another user");
  }
}

}  // namespace
}  // namespace tessary
