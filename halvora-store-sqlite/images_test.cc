#include "halvora-store-sqlite/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tessary-core/io/test_support.h"

namespace halvora::sqlite::images {
namespace {

constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t files_below(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    count += entry.is_regular_file();
  }
  return count;
}

TEST(ImagesTest, ZeroBytesAreStoredUnderTheEmptyDigest) {
  tessary::TempDir tmp;
  auto stored = store_bytes(tmp.root(), {});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->sha256, kEmptyDigest);
  EXPECT_EQ(stored->relative_path, "images/e3/" + std::string(kEmptyDigest));
  EXPECT_EQ(stored->byte_len, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.root() / "images/e3" / kEmptyDigest));
}

TEST(ImagesTest, TheSameContentIsOneFileWrittenOnce) {
  tessary::TempDir tmp;
  const auto jpeg = bytes_of("\xff\xd8\xff\xe0 not quite a picture");
  auto first = store_bytes(tmp.root(), jpeg);
  ASSERT_TRUE(first) << first.error();
  const auto path = *resolve(tmp.root(), first->relative_path);
  EXPECT_EQ(read_file(path), std::string(jpeg.begin(), jpeg.end()));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  auto second = store_bytes(tmp.root(), jpeg);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a second rename
  EXPECT_EQ(files_below(tmp.root()), 1u);
}

TEST(ImagesTest, OnlyPathsOfTheStoresOwnShapeResolve) {
  tessary::TempDir tmp;
  const std::string digest(kEmptyDigest);
  EXPECT_EQ(resolve(tmp.root(), "images/e3/" + digest), tmp.root() / "images/e3" / digest);
  const std::vector<std::string> refused = {
      "images/e4/" + digest,                        // directory not the digest's
      "images/E3/" + digest,                        // upper case
      "images/e3/" + digest.substr(0, 63) + "g",    // not hexadecimal
      "images/e3/" + digest + "0",                  // too long
      "images/../" + digest,                        // climbs out
      "/etc/passwd",
      "images\\e3\\" + digest,
      "",
  };
  for (const auto& path : refused) EXPECT_EQ(resolve(tmp.root(), path), std::nullopt) << path;
}

TEST(ImagesTest, AFailedStepNamesItsPathAndLeavesNoFile) {
  tessary::TempDir tmp;
  // A plain file where the digest's directory belongs.
  tmp.file("images/e3", "in the way");
  auto failed = store_bytes(tmp.root(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (tmp.root() / "images/e3").string() + ": Not a directory");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.root() / "images/.partial"));

  tessary::TempDir other;
  other.file("images/.partial", "in the way");
  failed = store_bytes(other.root(), bytes_of("x"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (other.root() / "images/.partial").string() + ": Not a directory");
}

// What stands at an image's name is trusted only when it is the store's own
// file: a planted link, even to a file of the same size, is replaced, and the
// file it leads to is left alone.
TEST(ImagesTest, APlantedLinkAtAnImagesNameIsReplaced) {
  tessary::TempDir tmp;
  const auto jpeg = bytes_of("our picture");
  const std::string digest = digest_of(jpeg);
  const auto victim = tmp.file("victim", "their bytes", 0600);  // as long as ours
  for (const auto& target : {victim, tmp.root() / "missing"}) {
    SCOPED_TRACE(target);
    const auto state = tmp.dir("state-" + target.filename().string());
    const auto name = state / "images" / digest.substr(0, 2) / digest;
    std::filesystem::create_directories(name.parent_path());
    std::filesystem::create_symlink(target, name);
    EXPECT_EQ(stored_file(state, relative_path_of(digest), 11), std::nullopt);

    auto stored = store_bytes(state, jpeg);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_FALSE(std::filesystem::is_symlink(name));
    EXPECT_EQ(read_file(name), "our picture");
    EXPECT_EQ(stored_file(state, stored->relative_path, 11), name);
  }
  EXPECT_EQ(read_file(victim), "their bytes");
  EXPECT_FALSE(std::filesystem::exists(tmp.root() / "missing"));
}

TEST(ImagesTest, AStoredFileIsGivenOnlyAsTheStoreWroteIt) {
  tessary::TempDir tmp;
  auto stored = store_bytes(tmp.root(), bytes_of("whole"));
  ASSERT_TRUE(stored) << stored.error();
  const auto path = tmp.root() / stored->relative_path;
  EXPECT_EQ(stored_file(tmp.root(), stored->relative_path, 5), path);
  EXPECT_EQ(stored_file(tmp.root(), stored->relative_path, 4), std::nullopt);  // not its size
  EXPECT_EQ(stored_file(tmp.root(), "/etc/passwd", 5), std::nullopt);

  // Its shard directory swapped for a link to a copy elsewhere.
  const auto shard = path.parent_path();
  const auto copy = tmp.dir("copy");
  std::filesystem::copy(shard, copy);
  std::filesystem::remove_all(shard);
  std::filesystem::create_symlink(copy, shard);
  EXPECT_EQ(stored_file(tmp.root(), stored->relative_path, 5), std::nullopt);
  auto again = store_bytes(tmp.root(), bytes_of("whole"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            shard.string() + ": it is a symbolic link, and the store follows none in its directory");
}

TEST(ImagesTest, PartialFilesLeftBehindAreRemoved) {
  tessary::TempDir tmp;
  EXPECT_TRUE(remove_partial_files(tmp.root()));  // nothing there yet
  tmp.file("images/.partial/0190b3c8-0000-7000-8000-000000000000.part", "half");
  ASSERT_TRUE(store_bytes(tmp.root(), bytes_of("whole")));
  ASSERT_TRUE(remove_partial_files(tmp.root()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.root() / "images/.partial"));
  EXPECT_EQ(files_below(tmp.root() / "images"), 1u);

  // Never in a directory a link leads to.
  tessary::TempDir linked;
  const auto kept = tmp.file("elsewhere/kept.part", "not ours to remove");
  std::filesystem::create_directories(linked.root() / "images");
  std::filesystem::create_symlink(kept.parent_path(), linked.root() / "images/.partial");
  EXPECT_FALSE(remove_partial_files(linked.root()));
  EXPECT_TRUE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace halvora::sqlite::images
