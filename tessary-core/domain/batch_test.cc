/*
 * Pins the wave layout of forked and unforked batches, down to the edge cases of a single job and
 * of none.
 */
#include "tessary-core/domain/batch.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using Waves = std::vector<std::vector<std::size_t>>;

TEST(WavesTest, AForkedBatchRunsItsFirstJobAhead) {
  EXPECT_EQ(waves(true, 3), (Waves{{0}, {1, 2}}));
  EXPECT_EQ(waves(false, 3), (Waves{{0, 1, 2}}));
  EXPECT_EQ(waves(true, 1), (Waves{{0}}));
  EXPECT_EQ(waves(true, 0), Waves{});
  EXPECT_EQ(waves(false, 0), Waves{});
}

}  // namespace
}  // namespace tessary
