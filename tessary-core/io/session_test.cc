#include "tessary-core/io/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tessary-core/io/files.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

HarnessIdentity identity(std::string_view text) { return *HarnessIdentity::parse(text); }

TEST(SessionStoreTest, ResolvesTheStoreDirectory) {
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
  EXPECT_EQ(first->created, first->updated);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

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
  const auto path = tmp.file("p/s.json", "broken", 0640);
  ASSERT_TRUE(session::write(path, "/p", identity("goose"), "s", "t", std::nullopt));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(session::read(path).has_value());
}

TEST(SessionStoreTest, ReusesAStagingFileLeftByAFailedWrite) {
  const TempDir tmp;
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
  EXPECT_EQ(session::read(tmp.file("latin1.json", "{\"name\":\"caf\xE9\"}")), std::nullopt);
  EXPECT_EQ(session::read(tmp.file("truncated.json", R"({"schema_version":"0.2","na)")),
            std::nullopt);
}

TEST(SessionStoreTest, AWriteFailureIsReported) {
  const TempDir tmp;
  tmp.file("blocker", "a file where the project directory should be");
  const auto written = session::write(tmp.root() / "blocker/s.json", "/p", identity("codex"), "s",
                                      "t", std::nullopt);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tessary
