/*
 * Runs SharedLibrary against the real loader: a known entry point is found and called, a missing
 * one is nulled and named, and a library that cannot be opened yields the loader's own text.
 */
#include "halvora-types/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvora {
namespace {

TEST(SharedLibraryTest, FindsEntriesAndNamesTheFirstMissing) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc.has_value()) << libc.error();
  decltype(&std::strlen) length = nullptr;
  void (*absent)() = nullptr;
  void (*also_absent)() = nullptr;
  libc->find(length, "strlen");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_TRUE(libc->missing().empty());
  libc->find(absent, "halvora_no_such_entry");
  // A second miss must leave the first name in place.
  libc->find(also_absent, "halvora_no_such_entry_either");
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(libc->missing(), "halvora_no_such_entry");
}

TEST(SharedLibraryTest, AMissingLibraryGivesTheLoadersSentence) {
  auto opened = SharedLibrary::open("libhalvora-no-such-library.so.1");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().find("libhalvora-no-such-library.so.1"), std::string::npos) << opened.error();
}

}  // namespace
}  // namespace halvora
