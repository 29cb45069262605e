#include "halvora/picture.h"

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace halvora::client {
namespace {

constexpr std::string_view kId = "01900000-0000-7000-8000-000000000000";

TEST(NamedPictureTest, EachRowNamesThePictureItsPathBelongsTo) {
  const ImageId id = *ImageId::from_str(kId);
  const std::string sha(64, 'a');
  const struct {
    std::string route;
    std::string answer;
    std::optional<NamedPicture> named;
  } cases[] = {
      {"image", R"({"path":"/p","record":{"id":")" + std::string(kId) + R"(","sha256":")" + sha + R"("}})",
       NamedPicture{id, sha}},
      {"look", R"({"image_path":"/p","frame":{"id":")" + std::string(kId) + R"(","sha256":")" + sha + R"("}})",
       NamedPicture{id, sha}},
      {"context",
       R"({"image_path":"/p","context":{"latest_image":{"id":")" + std::string(kId) + R"(","sha256":")" + sha +
           R"("}}})",
       NamedPicture{id, sha}},
      {"image", R"({"record":{"id":")" + std::string(kId) + R"("}})", NamedPicture{id, std::nullopt}},
      // The id goes into a request's path and a file's name: only an id will do.
      {"image", R"({"record":{"id":"../../v1/prints"}})", std::nullopt},
      {"look", R"({"record":{"id":")" + std::string(kId) + R"("}})", std::nullopt},
      {"status", R"({"record":{"id":")" + std::string(kId) + R"("}})", std::nullopt},
      {"context", R"({"context":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(named_picture(c.route, *codec::parse(c.answer)), c.named) << c.route << " " << c.answer;
  }
}

TEST(TemporaryDirectoryTest, AnAbsoluteTmpdirOrElseTmp) {
  const struct {
    std::optional<std::string> tmpdir;
    std::filesystem::path dir;
  } cases[] = {
      {"/run/user/1000", "/run/user/1000"},
      {"relative/tmp", "/tmp"},
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "TMPDIR" ? c.tmpdir : std::nullopt;
    };
    EXPECT_EQ(temporary_directory(lookup), c.dir) << c.tmpdir.value_or("(unset)");
  }
}

// Each keep makes a file of its own, which no one else may read, even where
// the umask would let them.
TEST(KeepPictureTest, EveryPictureKeptIsANewFileOfThisUsersAlone) {
  const tessary::TempDir dir;
  const ImageId id = *ImageId::from_str(kId);
  const mode_t before = ::umask(0);
  auto first = keep_picture(dir.root(), id, "image/jpeg; q=0.9", "first");
  auto second = keep_picture(dir.root(), id, "IMAGE/JPEG", "second");
  ::umask(before);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  for (const auto& [path, bytes] : {std::pair{*first, "first"}, std::pair{*second, "second"}}) {
    EXPECT_EQ(path.parent_path(), dir.root());
    EXPECT_EQ(path.extension(), ".jpg");
    EXPECT_EQ(tessary::read_file(path), bytes);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  auto nowhere = keep_picture(dir.root() / "missing", id, "image/png", "bytes");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(),
            "no file could be made in " + (dir.root() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace halvora::client
