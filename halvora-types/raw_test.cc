#include "halvora-types/raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvora {
namespace {

TEST(RawBytesTest, EncodesPaddedStandardBase64) {
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    const RawBytes raw(bytes);
    EXPECT_EQ(raw.to_string(), text);
    EXPECT_EQ(codec::compact(raw.to_json()), "\"" + text + "\"");
  }
}

TEST(RawBytesTest, LongInputHasNoLineBreaks) {
  const RawBytes raw(std::vector<std::uint8_t>(300, 0xAB));
  EXPECT_EQ(raw.to_string().size(), 400u);
  EXPECT_EQ(raw.to_string().find('\n'), std::string::npos);
}

// A cut keeps the first bytes alone and the whole post's size; cut on whole
// groups, its Base64 text is the whole text's start, with no padding.
TEST(RawBytesTest, ACutKeepsTheHeadAndTheWholeSize) {
  std::vector<std::uint8_t> post(std::size_t{2} << 20);
  for (std::size_t i = 0; i < post.size(); ++i) post[i] = static_cast<std::uint8_t>(i * 7);
  const RawBytes whole(post);
  struct Case {
    std::size_t limit;
    std::size_t kept;
    bool cut;
  };
  for (const Case& c : {Case{3072, 3072, true}, Case{1, 1, true}, Case{post.size(), post.size(), false},
                        Case{post.size() + 1, post.size(), false}}) {
    SCOPED_TRACE(c.limit);
    const RawBytes head = whole.cut_to(c.limit);
    EXPECT_EQ(head.bytes().size(), c.kept);
    EXPECT_EQ(head.whole_size(), post.size());
    EXPECT_EQ(head.is_cut(), c.cut);
    EXPECT_TRUE(std::equal(head.bytes().begin(), head.bytes().end(), post.begin()));
  }
  const std::string text = whole.cut_to(3072).to_string();
  EXPECT_EQ(text.size(), 4096u);
  EXPECT_EQ(text, whole.to_string().substr(0, 4096));
  // A cut of a cut still knows the whole.
  EXPECT_EQ(whole.cut_to(3072).cut_to(3).whole_size(), post.size());
  EXPECT_FALSE(RawBytes().is_cut());
}

}  // namespace
}  // namespace halvora
