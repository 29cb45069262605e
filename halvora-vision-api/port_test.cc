/*
 * Pins the exact text of `VisionError::message`, with at least one case for each alternative of
 * the variant.
 */
#include "halvora-vision-api/port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora {
namespace {

TEST(VisionErrorTest, EachVariantHasItsSentence) {
  // Whole sentences are compared, so rewording one in the port means changing its row here. The
  // second unreadable case has no bytes and shows that the separator stays when the Base64 part is
  // empty.
  const std::vector<std::pair<VisionError, std::string>> cases = {
      {{VisionError::Unreadable{"expected value at line 1 column 1", RawBytes({'n', 'o', '!'})}},
       "the body could not be read (expected value at line 1 column 1); bm8h"},
      {{VisionError::Unreadable{"empty", RawBytes()}}, "the body could not be read (empty); "},
      {{VisionError::TimedOut{}}, "the source took too long"},
      {{VisionError::TooLarge{1048576}}, "what arrived is larger than the 1048576 byte limit"},
      {{VisionError::UnacceptedType{"text/plain"}},
       "text/plain is not a content type this port accepts"},
      {{VisionError::Unreachable{"connection refused"}},
       "the source is unreachable: connection refused"},
      {{VisionError::NotConfigured{"no token"}},
       "the provider is not configured for this: no token"},
  };
  for (const auto& [error, sentence] : cases) {
    EXPECT_EQ(error.message(), sentence);
  }
}

}  // namespace
}  // namespace halvora
