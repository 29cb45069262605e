/*
 * Checks decoding, trimming and lossy replacement on short byte strings that mix valid and
 * malformed sequences.
 */
#include "codec/utf8.h"

#include <gtest/gtest.h>

namespace codec {
namespace {

TEST(Utf8, DecodesAndSkipsMalformedBytes) {
  const std::string text = "a\xc3\xa9\xe2\x80\x83\xff\xf0\x9f\x98\x80\xe2\x82";
  std::vector<std::optional<char32_t>> seen;
  for (std::size_t i = 0; i < text.size();) seen.push_back(next_code_point(text, i));
  const std::vector<std::optional<char32_t>> expected = {
      U'a', U'é', char32_t{0x2003}, std::nullopt, char32_t{0x1F600}, std::nullopt, std::nullopt};
  EXPECT_EQ(seen, expected);
}

TEST(Utf8, TrimsUnicodeSpaceOnly) {
  EXPECT_EQ(trim_unicode_space(" \t\xe2\x80\x83 x y\xc2\xa0\n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80"), "");
  // A malformed byte is not white space, so it also shields the space behind it.
  EXPECT_EQ(trim_unicode_space("\xff x"), "\xff x");
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

TEST(Utf8, DecodesLossily) {
  // The literals are split because `\xff` would take the following `b` as another hex digit.
  EXPECT_EQ(decode_lossy("a\xff" "b\xed\xa0\x80" "c\xc3\xa9"),
            "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "c\xc3\xa9");
}

}  // namespace
}  // namespace codec
