#include "halvora-store-sqlite/hold.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

}  // namespace
}  // namespace halvora::sqlite
