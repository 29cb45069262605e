/*
 * Tests the session store on a scratch database, following one print from having no session,
 * through a closed one, to a reopened one that replaces it. A session for a print that does not
 * exist is refused at the end.
 */
#include <gtest/gtest.h>

#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

TEST(SessionStoreTest, ASessionIsReplacedWholeAndReadBackExactly) {
  ScratchStore scratch;
  auto print = scratch->open_print(std::nullopt, std::nullopt);
  ASSERT_TRUE(print);
  EXPECT_EQ(scratch->session(print->id).value(), std::nullopt);
  // An unknown print reads the same as one without a session.
  EXPECT_EQ(scratch->session(PrintId::mint()).value(), std::nullopt);

  // Every field is set, and the instants go down to single nanoseconds, so a column lost or
  // rounded in storage would break the equality below.
  const SupervisionSession closed{print->id,
                                  "print-1",
                                  "claude-code",
                                  *Timestamp::from_str("2024-05-01T10:00:00.123456789Z"),
                                  *Timestamp::from_str("2024-05-01T10:05:00.000000001Z"),
                                  *Timestamp::from_str("2024-05-01T10:06:00Z"),
                                  "the print ended"};
  ASSERT_TRUE(scratch->put_session(closed));
  EXPECT_EQ(scratch->session(print->id), closed);

  // A fresh conversation replaces every column, and clears the closing ones.
  const SupervisionSession reopened{print->id, "print-1b", "codex",
                                    *Timestamp::from_str("2024-05-02T00:00:00Z"),
                                    *Timestamp::from_str("2024-05-02T00:01:00Z")};
  ASSERT_TRUE(scratch->put_session(reopened));
  EXPECT_EQ(scratch->session(print->id), reopened);

  // Only the print id differs from the session just accepted, so the refusal can only come from
  // the missing print.
  SupervisionSession stray = reopened;
  stray.print_id = PrintId::mint();
  EXPECT_EQ(scratch->put_session(stray),
            std::unexpected(StoreError::constraint("sessions.print_id")));
}

}  // namespace
}  // namespace halvora
