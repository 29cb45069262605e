/*
 * Checks how session records are made, written as JSON text, read back and accepted for resuming.
 * The records come from SessionRecord::make with times given as whole seconds since the epoch, so
 * expected stamps are fixed strings and no test depends on the clock.
 */
#include "tessary-core/domain/session.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

HarnessIdentity identity(std::string_view text) { return *HarnessIdentity::parse(text); }

constexpr std::string_view kStored = R"({
  "schema_version": "0.2",
  "name": "fix-login",
  "project": "/srv/web app",
  "harness": "claude-code:fast",
  "token": "abc-123",
  "created": "2025-01-02T03:04:05Z",
  "updated": "2025-01-02T03:04:05Z"
}
)";

// No previous record is given, so both stamps come from 1735787045, which is 2025-01-02T03:04:05Z.
// The name is stored as fix-login, while the project path keeps its space.
TEST(SessionRecordTest, WritesTheSevenMembersInOrder) {
  const SessionRecord record =
      SessionRecord::make("/srv/web app", identity("claude-code:fast"), "Fix Login", "abc-123",
                          std::nullopt, 1735787045);
  EXPECT_EQ(session::file_text(record), kStored);
  EXPECT_EQ(session::parse(kStored), record);
}

TEST(SessionRecordTest, KeepsTheCreationTimeOfThePreviousRecord) {
  const SessionRecord first =
      SessionRecord::make("/p", identity("codex"), "s", "t1", std::nullopt, 0);
  // Passing `first` carries its creation time over, while the token and the update time are
  // replaced: 60 seconds give 00:01:00.
  const SessionRecord second = SessionRecord::make("/p", identity("codex"), "s", "t2", first, 60);
  EXPECT_EQ(first.created, "1970-01-01T00:00:00Z");
  EXPECT_EQ(first.updated, first.created);
  EXPECT_EQ(second.created, "1970-01-01T00:00:00Z");
  EXPECT_EQ(second.updated, "1970-01-01T00:01:00Z");
  EXPECT_EQ(second.token, "t2");
}

TEST(SessionRecordTest, ReadsOnlyWholeWellFormedRecords) {
  // Six of the seven members; each case built from it adds its own harness.
  const std::string members = R"("schema_version":"0.2","name":"n","project":"/p","token":"t",)"
                              R"("created":"c","updated":"u")";
  struct Case {
    std::string text;
    bool read;
  };
  // Unknown members and trailing white space are accepted. A second value, a repeated member, an
  // unknown or malformed harness, a missing member or one of the wrong type refuses the whole
  // record.
  const std::vector<Case> cases = {
      {"{" + members + R"(,"harness":"codex"})", true},
      {"{" + members + R"(,"harness":"codex","extra":[1,{}]})", true},
      {"{" + members +
           R"(,"harness":"codex"}  )"
           "\n",
       true},
      {"{" + members + R"(,"harness":"codex"} {})", false},
      {"{" + members + R"(,"harness":"codex","token":"again"})", false},
      {"{" + members + R"(,"harness":"nobody"})", false},
      {"{" + members + R"(,"harness":"codex:bad variant"})", false},
      {"{" + members + R"(,"harness":7})", false},
      {R"({"schema_version":"0.2","name":"n","project":"/p","harness":"codex",)"
       R"("created":"c","updated":"u"})",
       false},
      {R"({"schema_version":2,"name":"n","project":"/p","harness":"codex","token":"t",)"
       R"("created":"c","updated":"u"})",
       false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(session::parse(c.text).has_value(), c.read) << c.text;
}

TEST(SessionRecordTest, OnlyTheCurrentFormatIsResumable) {
  SessionRecord record = SessionRecord::make("/p", identity("codex"), "s", "t", std::nullopt, 0);
  EXPECT_EQ(session::resumable(record), record);
  // "0.2.0" is refused too, so the version must match exactly.
  for (const char* version : {"0.1", "0.2.0", "", "1.0"}) {
    record.schema_version = version;
    EXPECT_EQ(session::resumable(record), std::nullopt) << version;
  }
  EXPECT_EQ(session::resumable(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tessary
