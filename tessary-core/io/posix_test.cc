/*
 * Checks the descriptor wrappers on real files in a temporary directory: a write and read round
 * trip, and a lock contended by two openings.
 */
#include "tessary-core/io/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

TEST(PosixTest, WritesAndReadsWholeFiles) {
  const TempDir tmp;
  auto fd = UniqueFd::open(tmp.root() / "f", O_RDWR | O_CREAT | O_APPEND);
  ASSERT_TRUE(fd.has_value());
  const std::string big(100000, 'x');
  ASSERT_TRUE(write_all(fd->get(), "head\n"));
  ASSERT_TRUE(write_all(fd->get(), big));
  // Both writes left the offset at the end, so all 100005 bytes return only if reading restarts
  // from zero.
  EXPECT_EQ(read_all(fd->get()), "head\n" + big);
  EXPECT_TRUE(fd->close());
  EXPECT_EQ(fd->get(), -1);
  EXPECT_EQ(UniqueFd::open(tmp.root() / "missing", O_RDONLY).error(),
            std::errc::no_such_file_or_directory);
}

TEST(PosixTest, ALockExcludesOtherOpenings) {
  const TempDir tmp;
  const auto path = tmp.root() / "lock";
  auto holder = UniqueFd::open(path, O_RDWR | O_CREAT);
  // A flock belongs to the open file description, so a duplicate of `holder` would share its lock
  // and not conflict.
  auto other = UniqueFd::open(path, O_RDWR | O_CREAT);
  ASSERT_TRUE(holder && other);
  ASSERT_TRUE(lock_exclusive(holder->get()));
  // Without LOCK_NB this would wait forever, since this same thread releases the lock.
  EXPECT_NE(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(unlock(holder->get()));
  EXPECT_EQ(::flock(other->get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace tessary
