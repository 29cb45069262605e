/*
 * Exercises the image store on real temporary directories: the names and modes it writes, the
 * paths it accepts, and what it does when something else sits where an image belongs. Several
 * tests call store_bytes first, then compare its answer with the disk through stored_file, resolve
 * or direct stat calls, so a wrong file shows even when the return value looks right. One test
 * runs a table of planted links, files and a FIFO through a single set of checks. Each test has
 * temporary directories of its own, so no state passes between them.
 */
#include "halvora-store-sqlite/images.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "tessary-core/io/test_support.h"

namespace halvora::sqlite::images {
namespace {

// SHA-256 of zero bytes, written out and not computed, so the tests hold digest_of to a known
// value and not to its own answer.
constexpr std::string_view kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Each char is converted to an unsigned byte, so '\xff' becomes 255 whether or not char is signed
// on the platform.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// not as a failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts at any depth, adding 1 for each regular file. The iterator does not descend into linked
// directories, and it throws when `dir` is missing.
std::size_t files_below(const std::filesystem::path& dir) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    count += entry.is_regular_file();
  }
  return count;
}

TEST(ImagesTest, ZeroBytesAreStoredUnderTheEmptyDigest) {
  tessary::TempDir tmp;
  // No bytes at all is valid content with a digest of its own, not an error.
  auto stored = store_bytes(tmp.root(), {});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->sha256, kEmptyDigest);
  EXPECT_EQ(stored->relative_path, "images/e3/" + std::string(kEmptyDigest));
  EXPECT_EQ(stored->byte_len, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp.root() / "images/e3" / kEmptyDigest));
}

TEST(ImagesTest, TheSameContentIsOneFileWrittenOnce) {
  tessary::TempDir tmp;
  // The space after \xe0 also ends the hex escape; a hex digit there would be read as part of it.
  const auto jpeg = bytes_of("\xff\xd8\xff\xe0 not quite a picture");
  auto first = store_bytes(tmp.root(), jpeg);
  ASSERT_TRUE(first) << first.error();
  const auto path = *resolve(tmp.root(), first->relative_path);
  EXPECT_EQ(read_file(path), std::string(jpeg.begin(), jpeg.end()));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write,
  // nobody else anything.
  EXPECT_EQ(before.st_mode & 0777, 0600u);

  auto second = store_bytes(tmp.root(), jpeg);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced by a second rename
  // Counted from the root, so a partial file left behind by either call would make this 2.
  EXPECT_EQ(files_below(tmp.root()), 1u);
}

TEST(ImagesTest, OnlyPathsOfTheStoresOwnShapeResolve) {
  tessary::TempDir tmp;
  const std::string digest(kEmptyDigest);
  EXPECT_EQ(resolve(tmp.root(), "images/e3/" + digest), tmp.root() / "images/e3" / digest);
  // Each entry departs from the accepted path above, in its directory, digest, length, separators
  // or root, and must give no path at all.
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
  // The digest's directory one the store may not write in: another user's,
  // or, where this one is no superuser, one closed to its own writes.
  const auto shard = tmp.dir("images/e3");
  // Declared after `tmp`, so it runs before `tmp` is destroyed, when the directory is open to its
  // owner's changes again.
  tessary::AtScopeEnd restored([&] { ::chmod(shard.c_str(), 0700); });
  // Refused as the store reaches the directory, or as the file is renamed into it.
  std::filesystem::path named = shard;
  // Mode bits do not hold back the superuser, so there the directory is given to another user
  // instead.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shard.c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(shard.c_str(), 0500), 0);
    // With mode 0500 the directory can still be opened and searched; only creating an entry in it
    // fails, so the error names the image file and not the directory.
    named = shard / digest_of({});
  }
  auto failed = store_bytes(tmp.root(), {});
  ASSERT_FALSE(failed);
  // Only the path and the colon are compared, since the reason after them depends on which step
  // failed.
  EXPECT_TRUE(failed.error().starts_with(named.string() + ": ")) << failed.error();
  // is_empty throws for a missing directory, so this also requires that .partial was made before
  // the failing step.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.root() / "images/.partial"));
}

// Whatever was planted where an image or its directories belong is replaced,
// never followed or written through, and trusted only when it is the store's
// own file: a link (even to a file of the same size, or to nothing), a FIFO,
// a hard link to a file elsewhere, a directory on the way a link to a copy
// elsewhere. What was planted is never given as the stored file, and nothing
// outside changes.
TEST(ImagesTest, WhatWasPlantedAtAnImagesPlaceIsReplaced) {
  // 11 bytes, as many as "their bytes" in the victim file, so a check of size alone could not tell
  // the two apart.
  const auto jpeg = bytes_of("our picture");
  const std::string digest = digest_of(jpeg);
  const std::filesystem::path relative = relative_path_of(digest);
  using Plant = std::function<void(const std::filesystem::path& state, const std::filesystem::path& outside)>;
  // Turns a function that makes one entry into a Plant: the digest's directory is created first,
  // then `make` puts its entry at the image's name. `make` is captured by value because the
  // returned lambda outlives this call.
  const auto at_name = [&](auto make) {
    return [&, make](const std::filesystem::path& state, const std::filesystem::path& outside) {
      const auto name = state / relative;
      std::filesystem::create_directories(name.parent_path());
      make(name, outside);
    };
  };
  // The copy a linked directory leads to holds the image already, as the store would.
  const auto copy_of_images = [&](const std::filesystem::path& outside) {
    std::filesystem::create_directories(outside / "images" / digest.substr(0, 2));
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode is set.
    std::ofstream(outside / relative) << "our picture";
    ::chmod((outside / relative).c_str(), 0600);
  };
  const std::pair<std::string, Plant> cases[] = {
      {"a link to a file of the same size",
       at_name([](const auto& name, const auto& outside) {
         std::filesystem::create_symlink(outside / "victim", name);
       })},
      {"a link to nothing",
       at_name([](const auto& name, const auto& outside) {
         std::filesystem::create_symlink(outside / "missing", name);
       })},
      {"a link to a directory",
       at_name([](const auto& name, const auto& outside) {
         std::filesystem::create_directory_symlink(outside, name);
       })},
      {"a FIFO", at_name([](const auto& name, const auto&) { ::mkfifo(name.c_str(), 0600); })},
      {"a hard link to a file of the same size",
       at_name([](const auto& name, const auto& outside) {
         // This raises the victim's link count to 2; the later check for 1 shows that the name was
         // removed and the file behind it left alone.
         std::filesystem::create_hard_link(outside / "victim", name);
       })},
      {"the digest's directory a link to a copy elsewhere",
       [&](const auto& state, const auto& outside) {
         copy_of_images(outside);
         std::filesystem::create_directories(state / "images");
         std::filesystem::create_directory_symlink(outside / "images" / digest.substr(0, 2),
                                                   state / "images" / digest.substr(0, 2));
       }},
      {"the images' directory a link to a copy elsewhere",
       [&](const auto& state, const auto& outside) {
         copy_of_images(outside);
         std::filesystem::create_directory_symlink(outside / "images", state / "images");
       }},
      {"the partial files' directory a link elsewhere",
       [&](const auto& state, const auto& outside) {
         std::filesystem::create_directories(state / "images");
         std::filesystem::create_directory_symlink(outside, state / "images/.partial");
       }},
      {"the digest's directory a file",
       [&](const auto& state, const auto&) {
         std::filesystem::create_directories(state / "images");
         std::ofstream(state / "images" / digest.substr(0, 2)) << "in the way";
       }},
  };
  tessary::TempDir tmp;
  int n = 0;
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    const auto state = tmp.dir(fmt::format("state-{}", ++n));
    const auto outside = tmp.dir(fmt::format("outside-{}", n));
    const auto victim = outside / "victim";
    std::ofstream(victim) << "their bytes";  // as long as ours
    ::chmod(victim.c_str(), 0640);
    plant(state, outside);
    // Counted after planting, since some cases add a copy of the image outside: the victim and the
    // copy make 2.
    const auto before = files_below(outside);

    // Run on another thread because opening a FIFO that has no writer can block for good.
    auto found = std::async(std::launch::async, [&] { return stored_file(state, relative.native(), 11); });
    if (found.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // On Linux this open does not block and gives a waiting reader its other end, so the stuck
      // thread can finish and get() below returns.
      const int fd = ::open((state / relative).c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the look waits on what was planted";
    }
    EXPECT_EQ(found.get(), std::nullopt);

    auto stored = std::async(std::launch::async, [&] { return store_bytes(state, jpeg); }).get();
    ASSERT_TRUE(stored) << stored.error();
    const auto file = state / relative;
    struct stat info {};
    // lstat reports on the entry itself; stat would follow a link and describe its target.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(read_file(file), "our picture");
    EXPECT_EQ(stored_file(state, stored->relative_path, 11), file);
    for (const auto& dir : {state / "images", file.parent_path(), state / "images/.partial"}) {
      ASSERT_EQ(::lstat(dir.c_str(), &info), 0) << dir;
      EXPECT_TRUE(S_ISDIR(info.st_mode)) << dir;
    }

    EXPECT_EQ(read_file(victim), "their bytes");
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(files_below(outside), before);
    EXPECT_FALSE(std::filesystem::exists(outside / "missing"));
  }
}

TEST(ImagesTest, AStoredFileIsGivenOnlyAsTheStoreWroteIt) {
  tessary::TempDir tmp;
  auto stored = store_bytes(tmp.root(), bytes_of("whole"));
  ASSERT_TRUE(stored) << stored.error();
  const auto path = tmp.root() / stored->relative_path;
  EXPECT_EQ(stored_file(tmp.root(), stored->relative_path, 5), path);
  // "whole" is 5 bytes long, so asking for 4 must find nothing.
  EXPECT_EQ(stored_file(tmp.root(), stored->relative_path, 4), std::nullopt);  // not its size
  EXPECT_EQ(stored_file(tmp.root(), "/etc/passwd", 5), std::nullopt);

  // A second name for it, which someone else could write through.
  std::filesystem::create_hard_link(path, tmp.root() / "second-name");
  // The content and size still match; only the link count, now 2, differs.
  EXPECT_EQ(stored_file(tmp.root(), stored->relative_path, 5), std::nullopt);
  std::filesystem::remove(tmp.root() / "second-name");

  // Its shard directory swapped for a link to a copy elsewhere.
  const auto shard = path.parent_path();
  const auto copy = tmp.dir("copy");
  // Copies the files directly inside the shard, so the link made below leads to the same name,
  // size and content.
  std::filesystem::copy(shard, copy);
  std::filesystem::remove_all(shard);
  std::filesystem::create_symlink(copy, shard);
  EXPECT_EQ(stored_file(tmp.root(), stored->relative_path, 5), std::nullopt);
}

TEST(ImagesTest, PartialFilesLeftBehindAreRemoved) {
  tessary::TempDir tmp;
  // A state directory without any images counts as success.
  EXPECT_TRUE(remove_partial_files(tmp.root()));  // nothing there yet
  tmp.file("images/.partial/0190b3c8-0000-7000-8000-000000000000.part", "half");
  ASSERT_TRUE(store_bytes(tmp.root(), bytes_of("whole")));
  ASSERT_TRUE(remove_partial_files(tmp.root()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.root() / "images/.partial"));
  // The one file left is the finished image, which the removal must not touch.
  EXPECT_EQ(files_below(tmp.root() / "images"), 1u);

  // Never in a directory a link leads to: the link is replaced.
  tessary::TempDir linked;
  const auto kept = tmp.file("elsewhere/kept.part", "not ours to remove");
  std::filesystem::create_directories(linked.root() / "images");
  std::filesystem::create_symlink(kept.parent_path(), linked.root() / "images/.partial");
  EXPECT_TRUE(remove_partial_files(linked.root()));
  EXPECT_TRUE(std::filesystem::exists(kept));
  // is_directory follows links and would pass for a link to a directory, so this check is needed
  // beside it.
  EXPECT_FALSE(std::filesystem::is_symlink(linked.root() / "images/.partial"));
  EXPECT_TRUE(std::filesystem::is_directory(linked.root() / "images/.partial"));
}

}  // namespace
}  // namespace halvora::sqlite::images
