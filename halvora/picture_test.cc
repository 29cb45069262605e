/*
 * Exercises the steps that need no supervisor: reading a picture's id and digest out of an answer,
 * choosing the temporary directory, and keeping bytes there. The first two run through tables of
 * cases; the rest call keep_picture on real directories and then look at names, modes, times and
 * contents on disk. Age is simulated by setting file times back with age_by, so no test waits, and
 * a sweep shows as a side effect of the next keep_picture call. The last test does part of its
 * work only as root.
 */
#include "halvora/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "halvora-types/crypto.h"
#include "tessary-core/io/test_support.h"

namespace halvora::client {
namespace {

// Has to be an id that ImageId::from_str accepts, for the tests dereference the result and build
// old file names from it. Its 36 characters are the length made_before_kept_once cuts out of such
// a name.
constexpr std::string_view kId = "01900000-0000-7000-8000-000000000000";

// The cases that give nothing stop at different points: `look` reads "frame" and so finds no
// "record", `status` has no members to follow at all, and an array under "context" is no object to
// search for "latest_image".
TEST(NamedPictureTest, EachRowNamesThePictureItsPathBelongsTo) {
  const ImageId id = *ImageId::from_str(kId);
  // Compared as text only: named_picture passes the digest on without looking at its form.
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

// The rule is the leading slash alone. Whether the directory exists is not looked at, so
// /run/user/1000 need not be there.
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
    // Answers for TMPDIR and nothing else, so asking for another variable would fall through to
    // /tmp and fail the first case.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "TMPDIR" ? c.tmpdir : std::nullopt;
    };
    EXPECT_EQ(temporary_directory(lookup), c.dir) << c.tmpdir.value_or("(unset)");
  }
}

// Repeats the name keep_picture builds from the effective user id; the two must change together.
std::string private_dir_name() { return "halvora-pictures-" + std::to_string(::geteuid()); }

// The same digest bring_picture passes on. keep_picture takes it as the file's name and does not
// compute it again, so the caller has to pair it with the right bytes.
std::string digest_of(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

// Last written `age` ago.
void age_by(const std::filesystem::path& path, std::chrono::seconds age) {
  const timespec then{std::time(nullptr) - age.count(), 0};
  const timespec times[2] = {then, then};
  // Sets the time of the entry itself, not of a link's target. A failed assertion here returns
  // from this helper only; the calling test runs on and is marked failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A picture is kept once by its bytes in a directory of this user's alone,
// which no one else may read even where the umask would let them; a file
// there that holds other bytes is replaced, never trusted.
TEST(KeepPictureTest, EachPictureIsKeptOnceInThisUsersOwnDirectory) {
  const tessary::TempDir tmp;
  const std::filesystem::path dir = tmp.root() / private_dir_name();
  // With no umask, the modes checked at the end come from keep_picture itself and not from the
  // environment of whoever runs the test.
  const mode_t before = ::umask(0);
  auto first = keep_picture(tmp.root(), digest_of("first"), "image/jpeg; q=0.9", "first");
  ASSERT_TRUE(first) << first.error();
  struct stat made {};
  ASSERT_EQ(::stat(first->c_str(), &made), 0);
  // Two hours is well inside the 24 the sweep allows, so the file survives the next call, yet old
  // enough that a renewed time stands out.
  age_by(*first, std::chrono::hours(2));
  // Another spelling of the same type: letters are lowered and what follows ';' is cut, so both
  // calls arrive at ".jpg" and the same name.
  auto again = keep_picture(tmp.root(), digest_of("first"), "IMAGE/JPEG", "first");
  auto second = keep_picture(tmp.root(), digest_of("second"), "image/png", "second");
  // Bytes other than its name says, as a failed or tampered write leaves them.
  tmp.file(std::filesystem::path(private_dir_name()) / (digest_of("third") + ".png"), "torn", 0600);
  // The file found under this name holds 4 bytes where 5 are expected, so the size check in
  // holds_and_renewed already turns it down and the file is replaced.
  auto third = keep_picture(tmp.root(), digest_of("third"), "image/png", "third");
  ::umask(before);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*first, dir / (digest_of("first") + ".jpg"));
  EXPECT_EQ(*again, *first);
  struct stat reused {};
  ASSERT_EQ(::stat(again->c_str(), &reused), 0);
  EXPECT_EQ(reused.st_ino, made.st_ino) << "the same bytes are not written again";
  EXPECT_GT(reused.st_mtime, std::time(nullptr) - 60) << "a picture used again is kept a day from its use";
  EXPECT_EQ(*second, dir / (digest_of("second") + ".png"));
  EXPECT_EQ(*third, dir / (digest_of("third") + ".png"));
  // Comparing the whole tree also shows that no staging file and no second directory is left
  // behind.
  EXPECT_EQ(tessary::directory_tree(tmp.root()),
            (std::map<std::string, std::string>{{private_dir_name(), "<dir>"},
                                                {first->lexically_relative(tmp.root()).string(), "first"},
                                                {second->lexically_relative(tmp.root()).string(), "second"},
                                                {third->lexically_relative(tmp.root()).string(), "third"}}));
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  for (const auto& path : {*first, *second, *third}) {
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// What this program made more than a day ago goes, in its directory and the
// files its earlier versions left in $TMPDIR; nothing else does.
TEST(KeepPictureTest, WhatItMadeMoreThanADayAgoGoes) {
  const tessary::TempDir tmp;
  const std::string own = private_dir_name() + "/";
  // The ages lie on both sides of the 24 hour bound. In the own directory a name does not matter,
  // only age; beside it the name must fit too. The old name without extension has 16 + 36 + 1 + 6
  // = 59 characters, exactly the least that made_before_kept_once accepts, while the one with no
  // id in it is shorter and stays.
  const struct {
    std::string name;
    std::chrono::hours age;
    bool stays;
  } entries[] = {
      {own + std::string(64, 'a') + ".jpg", std::chrono::hours(25), false},
      {own + ".staged.0123456789abcdef", std::chrono::hours(48), false},
      {own + std::string(64, 'b') + ".jpg", std::chrono::hours(23), true},
      {"halvora-picture-" + std::string(kId) + "-Ab3xYz.png", std::chrono::hours(25), false},
      {"halvora-picture-" + std::string(kId) + "-Ab3xYz", std::chrono::hours(25), false},
      {"halvora-picture-" + std::string(kId) + "-Qq1234.jpg", std::chrono::hours(1), true},
      {"halvora-picture-not-a-picture-id-Ab3xYz.png", std::chrono::hours(25), true},
      {"someone-elses.png", std::chrono::hours(25), true},
  };
  for (const auto& entry : entries) {
    const auto path = tmp.file(entry.name, "old", 0600);
    // Has to follow the writing of the file, which would set its time to now.
    age_by(path, entry.age);
  }
  auto kept = keep_picture(tmp.root(), digest_of("new"), "image/png", "new");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(std::filesystem::exists(*kept));
  for (const auto& entry : entries) {
    EXPECT_EQ(std::filesystem::exists(tmp.root() / entry.name), entry.stays) << entry.name;
  }
}

// A name planted in a shared /tmp is not followed; where another user's
// directory holds it, a fresh directory of this user's alone serves instead,
// and is swept once a day has passed since it was last used.
TEST(KeepPictureTest, APlantedDirectoryIsNeverUsed) {
  const tessary::TempDir tmp;
  const tessary::TempDir elsewhere;
  const std::filesystem::path dir = tmp.root() / private_dir_name();
  std::filesystem::create_directory_symlink(elsewhere.root(), dir);
  auto kept = keep_picture(tmp.root(), digest_of("bytes"), "image/png", "bytes");
  ASSERT_TRUE(kept) << kept.error();
  // The usual name serves again: the link was replaced by a real directory, so the fallback with a
  // random suffix was not needed.
  EXPECT_EQ(kept->parent_path(), dir);
  EXPECT_FALSE(std::filesystem::is_symlink(dir));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.root()));

  // Fails on opening the temporary directory, before any directory of the user's own is tried.
  auto nowhere = keep_picture(tmp.root() / "missing", digest_of("bytes"), "image/png", "bytes");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(),
            "no file could be made in " + (tmp.root() / "missing").string() + ": No such file or directory");

  // What stands above has been checked for every user by now; only the rest is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give the directory to another user";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  // Any user id but root's own 0 will do: the directory is then another user's, which sends
  // keep_picture to fresh_directory.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto instead = keep_picture(tmp.root(), digest_of("bytes"), "image/png", "bytes");
  ASSERT_TRUE(instead) << instead.error();
  const std::filesystem::path fresh = instead->parent_path();
  EXPECT_EQ(fresh.parent_path(), tmp.root());
  EXPECT_TRUE(fresh.filename().string().starts_with(private_dir_name() + "-")) << fresh;
  // The 7 are the hyphen and the six characters mkdtemp fills in. sweep_fresh_directories
  // recognises its directories by the same length.
  EXPECT_EQ(fresh.filename().string().size(), private_dir_name().size() + 7) << fresh;
  EXPECT_EQ(std::filesystem::symlink_status(fresh).permissions(), std::filesystem::perms::owner_all);
  std::ifstream written(*instead);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "bytes");
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing is written in the planted directory";
  struct stat planted {};
  ASSERT_EQ(::stat(dir.c_str(), &planted), 0);
  EXPECT_EQ(planted.st_uid, 65534u) << "the planted directory is left as it is";

  // A day later the next command makes another, and the first goes.
  age_by(*instead, std::chrono::hours(25));
  // Both times must go back. A directory changed within the day is passed over whatever its files'
  // age, and one whose file is still young could not be emptied and removed.
  age_by(fresh, std::chrono::hours(25));
  auto later = keep_picture(tmp.root(), digest_of("later"), "image/png", "later");
  ASSERT_TRUE(later) << later.error();
  EXPECT_NE(later->parent_path(), fresh);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // The sweep looks for the own name followed by a hyphen, so the bare name is not among its
  // candidates.
  EXPECT_TRUE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace halvora::client
