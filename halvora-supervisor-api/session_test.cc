/*
 * Holds the JSON form of a supervision session and of its two event payloads to exact texts. Two
 * fixtures, one open and one closed, are written, read back and compared with the members' own
 * equality. Other cases feed hand-written texts to the reader: accepted variants must equal a
 * fixture, and refused ones must give the precise error with its column. Changing a field's name,
 * order or presence therefore means changing the texts here too.
 */
#include "halvora-supervisor-api/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/event.h"

namespace halvora {
namespace {

constexpr std::string_view kPrint = "01890a5d-ac96-774b-bcce-b302099a8057";

// Filled in member order; the two closing members are left to their defaults, which makes the
// session open. The results of `from_str` are dereferenced unchecked, so the literals have to be
// valid.
SupervisionSession open_session() {
  return SupervisionSession{*PrintId::from_str(kPrint), "halvora-benchy", "claude-code",
                            *Timestamp::from_str("2025-03-01T12:00:00Z"),
                            *Timestamp::from_str("2025-03-01T12:30:00.25Z")};
}

// Built on the open session, so the two fixtures differ in nothing but the closing members.
SupervisionSession closed_session() {
  SupervisionSession session = open_session();
  session.closed_at = *Timestamp::from_str("2025-03-01T13:00:00Z");
  session.close_reason = "the print completed";
  return session;
}

codec::Read<SupervisionSession> read_session(std::string_view text) {
  return codec::from_text(text, &SupervisionSession::read);
}

// The text of `open_session()` in compact form. The fraction given there as `.25` is written with
// three digits, `.250`.
constexpr std::string_view kOpenText =
    R"({"print_id":"01890a5d-ac96-774b-bcce-b302099a8057","session_name":"halvora-benchy",)"
    R"("harness_identity":"claude-code","created_at":"2025-03-01T12:00:00Z",)"
    R"("last_turn_at":"2025-03-01T12:30:00.250Z"})";

TEST(SupervisionSessionTest, AnOpenSessionLeavesTheClosingMembersOut) {
  const SupervisionSession session = open_session();
  EXPECT_TRUE(session.is_open());
  EXPECT_EQ(codec::compact(session.to_json()), kOpenText);
  EXPECT_EQ(codec::pretty(session.to_json()),
            "{\n"
            "  \"print_id\": \"01890a5d-ac96-774b-bcce-b302099a8057\",\n"
            "  \"session_name\": \"halvora-benchy\",\n"
            "  \"harness_identity\": \"claude-code\",\n"
            "  \"created_at\": \"2025-03-01T12:00:00Z\",\n"
            "  \"last_turn_at\": \"2025-03-01T12:30:00.250Z\"\n"
            "}");
}

// Both sessions go through both spellings, four texts in all, so neither whitespace nor absent
// closing members may change what is read.
TEST(SupervisionSessionTest, ReadsBackWhatItWrites) {
  for (const SupervisionSession& session : {open_session(), closed_session()}) {
    for (const std::string& text :
         {codec::compact(session.to_json()), codec::pretty(session.to_json())}) {
      SCOPED_TRACE(text);
      auto read = read_session(text);
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, session);
    }
  }
  EXPECT_FALSE(closed_session().is_open());
}

TEST(SupervisionSessionTest, TakesAnyOrderNullClosingMembersAndTheArrayForm) {
  // In turn: an object with its keys reversed, an object with explicit nulls, a full array, and an
  // array whose last two elements are null. `.25` in these texts reads as the same instant as the
  // written `.250`.
  const std::vector<std::pair<std::string, SupervisionSession>> cases = {
      {R"({"last_turn_at":"2025-03-01T12:30:00.25Z","created_at":"2025-03-01T12:00:00Z",)"
       R"("harness_identity":"claude-code","session_name":"halvora-benchy",)"
       R"("print_id":"01890a5d-ac96-774b-bcce-b302099a8057"})",
       open_session()},
      {R"({"print_id":"01890a5d-ac96-774b-bcce-b302099a8057","session_name":"halvora-benchy",)"
       R"("harness_identity":"claude-code","created_at":"2025-03-01T12:00:00Z",)"
       R"("last_turn_at":"2025-03-01T12:30:00.25Z","closed_at":null,"close_reason":null})",
       open_session()},
      {R"(["01890a5d-ac96-774b-bcce-b302099a8057","halvora-benchy","claude-code",)"
       R"("2025-03-01T12:00:00Z","2025-03-01T12:30:00.25Z","2025-03-01T13:00:00Z",)"
       R"("the print completed"])",
       closed_session()},
      {R"(["01890a5d-ac96-774b-bcce-b302099a8057","halvora-benchy","claude-code",)"
       R"("2025-03-01T12:00:00Z","2025-03-01T12:30:00.25Z",null,null])",
       open_session()},
  };
  for (const auto& [text, session] : cases) {
    SCOPED_TRACE(text);
    auto read = read_session(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, session);
  }
}

TEST(SupervisionSessionTest, Refusals) {
  // The open text without its closing brace, 193 characters long, so that a case can append one
  // more member. Changing `kOpenText` shifts the columns expected below.
  const std::string open(kOpenText.substr(0, kOpenText.size() - 1));
  // Columns count from 1 and point at the last character read when the fault was found. After the
  // 193 characters of `open`, `,"note"` adds 7 and gives column 200, and `,"session_name"` adds 15
  // and gives 208. The array of five fails although the closing members are optional: an object
  // may leave them out, but the array form needs all seven elements, with null for an absent one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {open + R"(,"note":"x"})",
       "unknown field `note`, expected one of `print_id`, `session_name`, `harness_identity`, "
       "`created_at`, `last_turn_at`, `closed_at`, `close_reason` at line 1 column 200"},
      {open + R"(,"session_name":"again"})", "duplicate field `session_name` at line 1 column 208"},
      {R"({"print_id":"01890a5d-ac96-774b-bcce-b302099a8057","session_name":"s",)"
       R"("harness_identity":"h","created_at":"2025-03-01T12:00:00Z"})",
       "missing field `last_turn_at` at line 1 column 129"},
      {R"("halvora-benchy")",
       R"(invalid type: string "halvora-benchy", expected struct SupervisionSession)"
       " at line 1 column 16"},
      {R"(["01890a5d-ac96-774b-bcce-b302099a8057","s","h","2025-03-01T12:00:00Z",)"
       R"("2025-03-01T12:00:00Z"])",
       "invalid length 5, expected struct SupervisionSession with 7 elements at line 1 column 94"},
      {R"({"print_id":"print-1"})",
       "PrintId is not valid: expected the lowercase hyphenated spelling of 36 characters, found "
       R"(7 characters in "print-1" at line 1 column 21)"},
      {open + R"(,"closed_at":"yesterday"})",
       R"(not an RFC 3339 instant: "yesterday": premature end of input at line 1 column 217)"},
      {open + R"(,"closed_at":7})",
       "invalid type: integer `7`, expected a string at line 1 column 207"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto read = read_session(text);
    // An assertion, not an expectation, since `error()` on the next line may be used only when the
    // read failed.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), message);
  }
}

// The kind in the text comes from the payload's `kKind`. The payload's members appear in
// alphabetical order, not in the order `to_json` adds them: `harness_identity` stands before
// `session_name` although it is added second.
TEST(SupervisionSessionPayloadTest, NamesItsKindAndWritesBothMembers) {
  auto opened = EventBody::of(SupervisionSessionOpenedPayload{"halvora-benchy", "claude-code"});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->to_text(),
            R"({"kind":"supervision_session_opened","payload":)"
            R"({"harness_identity":"claude-code","session_name":"halvora-benchy"}})");
  auto closed = EventBody::of(SupervisionSessionClosedPayload{"halvora-benchy", "print ended"});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->to_text(),
            R"({"kind":"supervision_session_closed","payload":)"
            R"({"close_reason":"print ended","session_name":"halvora-benchy"}})");
}

}  // namespace
}  // namespace halvora
