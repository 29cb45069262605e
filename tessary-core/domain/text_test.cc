/*
 * Covers UTF-8 validation, trimming and the two ways of splitting.
 */
#include "tessary-core/domain/text.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(TextTest, Utf8Validity) {
  EXPECT_TRUE(valid_utf8("plain caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // In order: a byte that UTF-8 does not use, a truncated sequence, an overlong form, a surrogate,
  // and a value above U+10FFFF.
  for (std::string_view bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(valid_utf8(bad));
  }
}

TEST(TextTest, TrimAndSplitOnUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\xE3\x80\x80 a b\t\r\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0"), "");
  EXPECT_EQ(split_whitespace(" one\xE2\x80\x83two  three "),
            (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
}

}  // namespace
}  // namespace tessary
