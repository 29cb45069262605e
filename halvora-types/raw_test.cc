#include "halvora-types/raw.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvora
