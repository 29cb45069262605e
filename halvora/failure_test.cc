/*
 * Pins the exit status of each outcome code, so that reordering `Code` or the status table shows
 * up here.
 */
#include "halvora/failure.h"

#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(ExitStatusTest, OneStatusPerCodeAndNeverOne) {
  // 1 is absent from the expected values, so these exact matches also show that none of the codes
  // yields it.
  const std::pair<Code, int> table[] = {{Code::kDone, 0},     {Code::kRefused, 2},  {Code::kUnreachable, 3},
                                        {Code::kLocal, 4},    {Code::kConflict, 5}, {Code::kNotHere, 6},
                                        {Code::kFailed, 7},   {Code::kStale, 9}};
  for (const auto& [code, status] : table) EXPECT_EQ(exit_status(code), status);
}

}  // namespace
}  // namespace halvora
