/*
 * Pins the exact JSON and the exact refusal messages of a spool's records: the reasons and marks
 * that make it unverified, its trust, and the entries for loaded spools and cleared marks. Small
 * builders make the values, and the tests compare what is written with literal text, then read it
 * back. Two read paths run through the tests: straight from text, where errors carry a position,
 * and from a parsed value, where repeated members have collapsed and errors carry none. Builders
 * and literals share ids, names and times, so a changed default has to be matched in the expected
 * strings.
 */
#include "halvora-core/records/spool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/records/charge.h"
#include "halvora-types/record_testing.h"

namespace halvora {
namespace {

using namespace halvora::test_support;

// The digit that opens the third group is the UUID version: both ids have a 7 there, and the
// refusal table spells the first one with a 4 in that place to get the version error.
constexpr std::string_view kPrintText = "01900000-0000-7000-8000-000000000001";
constexpr std::string_view kSpoolText = "01900000-0000-7000-8000-000000000002";

// The parsed result is dereferenced without a check, so these three helpers need text that is
// known to parse; tests of bad text call from_str or a reader directly and look at the error.
PrintId print_id() { return *PrintId::from_str(kPrintText); }
SpoolId spool_id() { return *SpoolId::from_str(kSpoolText); }
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

UnverifiedReason uncharged() { return {UnverifiedReason::UnchargedPrint{print_id()}}; }
// The defaults are the words used in the expected JSON below, so a test that does not care about
// the members can leave them out, while the tests of equality and of empty strings pass their own.
UnverifiedReason tally_reset(std::string file_name = "cube.gcode", std::string origin = "local") {
  return {UnverifiedReason::TallyReset{std::move(file_name), std::move(origin)}};
}
// The print time is fixed and only the file name varies, which lets two calls with the same name
// compare equal.
UnverifiedReason unaccounted(std::string file_name = "cube.gcode") {
  return {UnverifiedReason::UnaccountedPrint{std::move(file_name), at("2025-03-01T12:00:00Z")}};
}

// Parsed first, then read from the value: the event payloads' path.
template <class T>
codec::Read<T> read_value(std::string_view text, codec::Read<T> (*reader)(codec::Source&)) {
  // Text that is not JSON fails here, before the reader runs, and its error is returned as the
  // read's own, so a caller handles one result type for both steps.
  auto value = codec::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return codec::from_value(*value, reader);
}

// One row of a refusal table that is read both ways. The messages differ where parsing to a value
// has already dropped something, such as a repeated member. "ok" in place of a message means that
// the read succeeds.
struct Refused {
  std::string text;
  std::string message;
  std::string value_message = {};  // "" = as from text
};

// --- Unverified reasons ------------------------------------------------------

TEST(UnverifiedReasonTest, WritesTagFirstAsTextAndByNameAsValue) {
  // The text form puts the tag in front, the value form sorts members by name. For this variant
  // the sort gives file_name, origin, reason, which moves the tag from first place to last.
  EXPECT_EQ(text_of(tally_reset()),
            R"({"reason":"tally_reset","file_name":"cube.gcode","origin":"local"})");
  EXPECT_EQ(value_text_of(tally_reset()),
            R"({"file_name":"cube.gcode","origin":"local","reason":"tally_reset"})");
  EXPECT_EQ(text_of(unaccounted()), R"({"reason":"unaccounted_print","file_name":"cube.gcode",)"
                                    R"("printed_at":"2025-03-01T12:00:00Z"})");
  EXPECT_EQ(text_of(uncharged()),
            R"({"reason":"uncharged_print","print_id":"01900000-0000-7000-8000-000000000001"})");
}

TEST(UnverifiedReasonTest, EveryVariantRoundTripsThroughTextAndValue) {
  // One value for each of the five variants. The last has two empty strings, which have to come
  // back as empty strings and not count as missing members.
  const std::vector<UnverifiedReason> reasons = {
      uncharged(),
      unaccounted(),
      {UnverifiedReason::FilamentChangeUnconfirmed{print_id()}},
      {UnverifiedReason::FilamentChangeUnconfirmedPosition{print_id()}},
      tally_reset("", ""),
  };
  for (const auto& reason : reasons) {
    SCOPED_TRACE(text_of(reason));
    auto from_text = codec::from_text(text_of(reason), &UnverifiedReason::read);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
    EXPECT_EQ(*from_text, reason);
    // This way goes from the record to a value without passing through text, so a fault in the
    // value form cannot hide behind the text reader.
    auto from_value = codec::from_value(codec::to_value(reason.to_json()), &UnverifiedReason::read);
    ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
    EXPECT_EQ(*from_value, reason);
  }
}

TEST(UnverifiedReasonTest, ReadsTheTagAnywhereAndTheArrayForm) {
  // Both spellings hold the same reason. In the object the tag comes last, so the reader has to
  // keep the members before it until the variant is known. In the array the tag comes first and
  // the members follow by position, file name and then origin.
  for (const char* text : {R"({"origin":"local","file_name":"cube.gcode","reason":"tally_reset"})",
                           R"(["tally_reset","cube.gcode","local"])"}) {
    SCOPED_TRACE(text);
    auto reason = codec::from_text(text, &UnverifiedReason::read);
    ASSERT_TRUE(reason.has_value()) << reason.error().text();
    EXPECT_EQ(*reason, tally_reset());
    // What is written does not depend on which spelling was read: the tag is back in front and the
    // members are named.
    EXPECT_EQ(text_of(*reason),
              R"({"reason":"tally_reset","file_name":"cube.gcode","origin":"local"})");
  }
}

TEST(UnverifiedReasonTest, PrintedAtIsKeptInUtc) {
  // 13:00 at offset +01:00 is 12:00 in UTC, the time that unaccounted() carries.
  auto reason = codec::from_text(R"({"reason":"unaccounted_print","file_name":"cube.gcode",)"
                                 R"("printed_at":"2025-03-01T13:00:00+01:00"})",
                                 &UnverifiedReason::read);
  ASSERT_TRUE(reason.has_value()) << reason.error().text();
  EXPECT_EQ(*reason, unaccounted());
  // Equal instants could still be kept with different offsets, so the written text is compared as
  // well; it has to show 12:00:00Z with no trace of +01:00.
  EXPECT_EQ(text_of(*reason), text_of(unaccounted()));
}

TEST(UnverifiedReasonTest, Refusals) {
  const std::string p = R"(")" + std::string(kPrintText) + R"(")";
  // The variants are listed in index order: the trust tests below read index 0 as the first of
  // them and index 2 as the third.
  const std::string variants =
      "expected one of `uncharged_print`, `unaccounted_print`, `filament_change_unconfirmed`, "
      "`filament_change_unconfirmed_position`, `tally_reset`";
  // In the array rows the length leaves out the tag: ["tally_reset","cube.gcode"] has length 1
  // where 2 are needed. Too few elements name the variant, too many give only the count. In the
  // object rows an unknown member is reported ahead of a missing one, as with `print_id` in a
  // tally_reset that has neither of its own members. When both members of unaccounted_print are
  // missing, `file_name` is the one named.
  const std::vector<Refused> cases = {
      {R"("tally_reset")",
       R"(invalid type: string "tally_reset", expected internally tagged enum UnverifiedReason)"},
      {"null", "invalid type: null, expected internally tagged enum UnverifiedReason"},
      {R"({"file_name":"cube.gcode","origin":"local"})", "missing field `reason`"},
      {"[]", "missing field `reason`"},
      {R"({"reason":"tally_reset","reason":"tally_reset"})", "duplicate field `reason`",
       // A parsed value keeps one member of a name; the second tag is gone.
       "missing field `file_name`"},
      {R"({"reason":"Tally_Reset","file_name":"cube.gcode","origin":"local"})",
       "unknown variant `Tally_Reset`, " + variants},
      {R"({"reason":"","file_name":"cube.gcode","origin":"local"})",
       "unknown variant ``, " + variants},
      // An index names a variant only inside a spool's stored trust.
      {R"({"reason":2,"print_id":)" + p + "}",
       "invalid type: integer `2`, expected variant identifier"},
      {R"(["uncharged_print"])",
       "invalid length 0, expected struct variant UnverifiedReason::UnchargedPrint with 1 element"},
      {R"(["unaccounted_print","cube.gcode"])",
       "invalid length 1, expected struct variant UnverifiedReason::UnaccountedPrint with 2 "
       "elements"},
      {R"(["filament_change_unconfirmed_position"])",
       "invalid length 0, expected struct variant "
       "UnverifiedReason::FilamentChangeUnconfirmedPosition with 1 element"},
      {R"(["tally_reset","cube.gcode"])",
       "invalid length 1, expected struct variant UnverifiedReason::TallyReset with 2 elements"},
      {R"(["uncharged_print",)" + p + R"(,"extra"])",
       "invalid length 2, expected 1 element in sequence"},
      {R"(["tally_reset","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"reason":"uncharged_print","print_id":)" + p + R"(,"file_name":"cube.gcode"})",
       "unknown field `file_name`, expected `print_id`"},
      {R"({"reason":"unaccounted_print","origin":"local"})",
       "unknown field `origin`, expected `file_name` or `printed_at`"},
      {R"({"reason":"tally_reset","print_id":"x"})",
       "unknown field `print_id`, expected `file_name` or `origin`"},
      {R"({"reason":"tally_reset","origin":"a","origin":"b","file_name":"f"})",
       "duplicate field `origin`", "ok"},
      {R"({"reason":"unaccounted_print","file_name":"cube.gcode"})", "missing field `printed_at`"},
      {R"({"reason":"unaccounted_print"})", "missing field `file_name`"},
      {R"({"reason":"tally_reset","file_name":null,"origin":"local"})",
       "invalid type: null, expected a string"},
      {R"({"reason":"tally_reset","file_name":"f","origin":7})",
       "invalid type: integer `7`, expected a string"},
      {R"({"reason":"uncharged_print","print_id":"01900000-0000-4000-8000-000000000001"})",
       "PrintId is not valid: expected a version 7 UUID, found version 4 in "
       "\"01900000-0000-4000-8000-000000000001\""},
      {R"({"reason":"unaccounted_print","file_name":"f","printed_at":"yesterday"})",
       Timestamp::from_str("yesterday").error().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty second message falls back to the first, so a row spells it out only where the value
    // path answers differently.
    const std::string& value_message = c.value_message.empty() ? c.message : c.value_message;
    // ok_or_message gives the message without the position, which is why one string can serve for
    // text and for value; positions have tests of their own below.
    EXPECT_EQ(ok_or_message(codec::from_text(c.text, &UnverifiedReason::read)), c.message);
    EXPECT_EQ(ok_or_message(read_value(c.text, &UnverifiedReason::read)), value_message);
  }
}

TEST(UnverifiedReasonTest, TextRefusalsCarryThePosition) {
  // In {"reason":2} the quoted name fills columns 2 to 9, the colon is column 10 and the digit
  // column 11, so a tag of the wrong type is reported where it stands and not at the end of the
  // object.
  EXPECT_EQ(codec::from_text(R"({"reason":2})", &UnverifiedReason::read).error().text(),
            "invalid type: integer `2`, expected variant identifier at line 1 column 11");
}

TEST(UnverifiedReasonTest, EqualityComparesVariantAndEveryMember) {
  EXPECT_EQ(unaccounted(), unaccounted());
  EXPECT_NE(unaccounted("cube.gcode"), unaccounted("Cube.gcode"));
  EXPECT_NE(tally_reset("f", "local"), tally_reset("f", "sdcard"));
  // These two variants carry the same print id, so comparing members alone would call them equal;
  // the variant has to take part too.
  EXPECT_NE(UnverifiedReason{UnverifiedReason::FilamentChangeUnconfirmed{print_id()}},
            UnverifiedReason{UnverifiedReason::FilamentChangeUnconfirmedPosition{print_id()}});
}

TEST(UnverifiedReasonTest, KindHasTheVariantsIndexAndName) {
  // This variant's name begins with the whole name of another one, so a kind mapped to its
  // neighbour would show up in the checks that follow.
  const UnverifiedReason position{UnverifiedReason::FilamentChangeUnconfirmedPosition{print_id()}};
  EXPECT_EQ(position.kind(), UnverifiedReasonKind::kFilamentChangeUnconfirmedPosition);
  // A kind has three spellings, and they are not interchangeable: the quoted JSON string, the same
  // word bare from name(), and the display name written like the C++ type.
  EXPECT_EQ(codec::compact(to_json(position.kind())), R"("filament_change_unconfirmed_position")");
  EXPECT_EQ(display_name(position.kind()), "FilamentChangeUnconfirmedPosition");
  EXPECT_EQ(tally_reset().kind(), UnverifiedReasonKind::kTallyReset);
  EXPECT_EQ(name(uncharged().kind()), "uncharged_print");
}

// --- Marks and trust ---------------------------------------------------------

UnverifiedMark mark(UnverifiedReason reason, std::string_view since = "2025-03-01T10:00:00Z") {
  return {std::move(reason), at(since)};
}

// Tests splice this into larger documents as a list element, and one cuts off the last character
// to add a member, so it has to stay a single object that ends with its closing brace.
constexpr std::string_view kUnchargedMarkText =
    R"({"reason":{"reason":"uncharged_print","print_id":"01900000-0000-7000-8000-000000000001"},)"
    R"("since":"2025-03-01T10:00:00Z"})";

TEST(SpoolTrustTest, WritesStateFirstAsTextAndLastAsValue) {
  // Verified trust is written as the state alone, without an empty list of marks.
  EXPECT_EQ(text_of(SpoolTrust::verified()), R"({"state":"verified"})");
  const SpoolTrust trust({mark(uncharged())});
  EXPECT_EQ(text_of(trust),
            R"({"state":"unverified","marks":[)" + std::string(kUnchargedMarkText) + "]}");
  // The sort by name applies at each depth: marks goes before state, and inside the reason
  // print_id goes before the tag.
  EXPECT_EQ(
      value_text_of(trust),
      R"({"marks":[{"reason":{"print_id":"01900000-0000-7000-8000-000000000001",)"
      R"("reason":"uncharged_print"},"since":"2025-03-01T10:00:00Z"}],"state":"unverified"})");
}

TEST(SpoolTrustTest, ReadsBackWhatItWrites) {
  // The second mark has half a second in its time, which a writer or reader working in whole
  // seconds would lose. Two marks also show that their order is kept.
  const SpoolTrust trust({mark(tally_reset()), mark(uncharged(), "2025-03-02T10:00:00.5Z")});
  for (const SpoolTrust& t : {trust, SpoolTrust::verified()}) {
    auto read = SpoolTrust::from_text(text_of(t));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, t);
  }
}

TEST(SpoolTrustTest, ReadsEveryFormOfTheState) {
  const SpoolTrust marked({mark(uncharged())});
  const std::string m(kUnchargedMarkText);
  // The state decides how the rest is read. With `unverified` the marks are read, whichever form
  // they take. With `verified` the other members of an object are passed over, even a string in
  // place of the marks or an unknown `note`. In the row of nested arrays the innermost one is the
  // reason, and its 0 stands for uncharged_print.
  const std::vector<std::pair<std::string, SpoolTrust>> cases = {
      {R"({"marks":[)" + m + R"(],"state":"unverified"})", marked},
      {R"(["unverified",[)" + m + "]]", marked},
      // A mark may come as the array of its members, the tag of its reason as an index.
      {R"({"state":"unverified","marks":[[[0,")" + std::string(kPrintText) +
           R"("],"2025-03-01T10:00:00Z"]]})",
       marked},
      {R"({"state":"verified","marks":[)" + m + "]}", SpoolTrust::verified()},
      {R"({"state":"verified","marks":"anything","note":1})", SpoolTrust::verified()},
      {R"(["verified"])", SpoolTrust::verified()},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto read = SpoolTrust::from_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, expected);
  }
}

TEST(SpoolTrustTest, AReasonInsideTheTrustMayNameItsVariantByIndex) {
  // The tag is spliced in without quotes, so "2" becomes the JSON number 2 and not a string.
  const auto trust_with_tag = [](std::string_view tag) {
    return R"({"state":"unverified","marks":[{"reason":{"reason":)" + std::string(tag) +
           R"(,"print_id":")" + std::string(kPrintText) + R"("},"since":"2025-03-01T10:00:00Z"}]})";
  };
  // Counting from 0, index 2 is filament_change_unconfirmed, after uncharged_print and
  // unaccounted_print.
  auto read = SpoolTrust::from_text(trust_with_tag("2"));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, SpoolTrust({mark({UnverifiedReason::FilamentChangeUnconfirmed{print_id()}})}));
  // With five variants the last index is 4, so 5 is the first number out of range.
  EXPECT_EQ(ok_or_message(SpoolTrust::from_text(trust_with_tag("5"))),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  // A negative number is not taken for an index at all, so it is refused for its type and not for
  // its range.
  EXPECT_EQ(ok_or_message(SpoolTrust::from_text(trust_with_tag("-1"))),
            "invalid type: integer `-1`, expected variant identifier");

  // Nowhere else: not in marks read back from a payload.
  const std::string marks = R"([{"reason":{"reason":2,"print_id":")" + std::string(kPrintText) +
                            R"("},"since":"2025-03-01T10:00:00Z"}])";
  // The same reason that a trust accepts is refused here, where the list is read with no trust
  // around it.
  EXPECT_EQ(ok_or_message(read_value(marks, &read_list<UnverifiedMark>)),
            "invalid type: integer `2`, expected variant identifier");
}

TEST(SpoolTrustTest, Refusals) {
  const std::string m(kUnchargedMarkText);
  // The state is needed before the rest can be judged, so {"marks":[]} lacks its state and nothing
  // is said of the empty list. Unverified with an empty list is refused because no marks means
  // verified, and the two may not contradict each other. The array form is stricter than the
  // object for a verified spool: ["verified",[]] has one element too many, while an object may
  // carry marks that are ignored. The later rows break a single mark inside an otherwise good
  // trust.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("verified")", R"(invalid type: string "verified", expected internally tagged enum )"
                        "SpoolTrust"},
      {"7", "invalid type: integer `7`, expected internally tagged enum SpoolTrust"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum SpoolTrust"},
      {"null", "invalid type: null, expected internally tagged enum SpoolTrust"},
      {R"({"state":"verified","state":"verified"})", "duplicate field `state`"},
      {R"({"marks":[]})", "missing field `state`"},
      {"[]", "missing field `state`"},
      {R"({"state":"Verified"})",
       "unknown variant `Verified`, expected `verified` or `unverified`"},
      {R"({"state":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["verified",[]])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"state":"unverified","marks":[]})",
       "an unverified spool carries at least one mark; one with none is verified"},
      {R"(["unverified",[]])",
       "an unverified spool carries at least one mark; one with none is verified"},
      {R"({"state":"unverified"})", "missing field `marks`"},
      {R"(["unverified"])",
       "invalid length 0, expected struct variant SpoolTrust::Unverified with 1 element"},
      {R"(["unverified",[)" + m + "],[]]", "invalid length 2, expected 1 element in sequence"},
      {R"({"state":"unverified","marks":[)" + m + R"(],"note":"x"})",
       "unknown field `note`, expected `marks`"},
      {R"({"state":"unverified","marks":[)" + m + R"(],"marks":[)" + m + "]}",
       "duplicate field `marks`"},
      {R"({"state":"unverified","marks":{}})", "invalid type: map, expected a sequence"},
      // Marks inside the trust.
      {R"({"state":"unverified","marks":["x"]})",
       R"(invalid type: string "x", expected struct UnverifiedMark)"},
      {R"({"state":"unverified","marks":[{"since":"2025-03-01T10:00:00Z"}]})",
       "missing field `reason`"},
      {R"({"state":"unverified","marks":[{}]})", "missing field `reason`"},
      {R"({"state":"unverified","marks":[{"reason":["tally_reset","f","o"]}]})",
       "missing field `since`"},
      {R"({"state":"unverified","marks":[{"reason":["tally_reset","f","o"],)"
       R"("since":"2025-03-01T10:00:00Z","note":"x"}]})",
       "unknown field `note`, expected `reason` or `since`"},
      {R"({"state":"unverified","marks":[[["tally_reset","f","o"]]]})",
       "invalid length 1, expected struct UnverifiedMark with 2 elements"},
      {R"({"state":"unverified","marks":[[["tally_reset","f","o"],"2025-03-01T10:00:00Z",1]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"state":"unverified","marks":[{"reason":{"reason":"tally_reset"},)"
       R"("since":"2025-03-01T10:00:00Z"}]})",
       "missing field `file_name`"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ok_or_message(SpoolTrust::from_text(text)), message);
  }
}

TEST(SpoolTrustTest, TextRefusalsCarryThePositionAndTrailingTextIsRefused) {
  // The record ends at column 20, the blank is column 21 and the stray x is column 22, the place
  // reported.
  EXPECT_EQ(SpoolTrust::from_text(R"({"state":"verified"} x)").error().text(),
            "trailing characters at line 1 column 22");
  // Blank space before and after the record, line ends and tabs included, does not count as
  // trailing text.
  EXPECT_TRUE(SpoolTrust::from_text(" {\"state\":\"verified\"}\r\n\t ").has_value());
  // Column 19 is the closing quote of "Verified", so an unknown state is reported at the end of
  // the string that names it.
  EXPECT_EQ(SpoolTrust::from_text(R"({"state":"Verified"})").error().text(),
            "unknown variant `Verified`, expected `verified` or `unverified` at line 1 column 19");
}

// The ledger's records read from JSON text: a refusal of a member held below
// the tag ends with the reader's position, just past the record, whether the
// record stands alone or inside another; read from a value it has none.
TEST(LedgerRecordPositionTest, TextRefusalsOfHeldMembersEndWithTheReadersPosition) {
  const std::string since = R"("since":"2025-03-01T10:00:00Z")";
  // This reason lacks `origin` and the key after it lacks `print_id`; the refusals below name
  // those members at whatever depth the two are placed.
  const std::string short_reason = R"({"reason":"tally_reset","file_name":"f"})";
  const std::string short_key = R"({"key":"print","tool":1,"segment":2})";
  // Gives the column of the last character of `up_to`. find() counts from 0 and columns from 1, so
  // adding the length lands exactly there: the closing brace of short_key is at index 35, and 35 +
  // 1 is column 36. `up_to` has to occur in the text, and its first occurrence is the one used.
  const auto column = [](std::string_view text, std::string_view up_to) {
    return " at line 1 column " + std::to_string(text.find(up_to) + up_to.size());
  };
  // `reader` picks the read function through the chain of comparisons in the lambda below, and
  // `refusal` is the whole error text with its position, if it has one.
  struct Case {
    std::string_view reader;
    std::string text;
    std::string refusal;
  };
  const std::string trust_with_short_mark =
      R"({"state":"unverified","marks":[{"reason":)" + short_reason + "," + since + "}]}";
  const std::string marks = "[{\"reason\":" + short_reason + "," + since + "}]";
  // The outer record has a print_id of its own, so the one reported missing is the key's; the
  // column confirms it by pointing at the end of the key and not of the whole text.
  const std::string pending = R"({"charge_key":)" + short_key + R"(,"print_id":"x"})";
  const std::vector<Case> cases = {
      // At the top level.
      {"trust", R"({"state":"unverified","marks":[]})",
       "an unverified spool carries at least one mark; one with none is verified at line 1 "
       "column 33"},
      {"trust", "{\"state\":\"unverified\",\n\"marks\":[]\n}\n",
       "an unverified spool carries at least one mark; one with none is verified at line 3 "
       "column 1"},
      {"trust", R"(["verified",[]])", "invalid length 1, expected 0 elements in sequence at line 1 "
                                      "column 15"},
      {"reason", short_reason, "missing field `origin`" + column(short_reason, "}")},
      {"reason", R"(["uncharged_print"])",
       "invalid length 0, expected struct variant UnverifiedReason::UnchargedPrint with 1 "
       "element at line 1 column 19"},
      {"key", short_key, "missing field `print_id`" + column(short_key, "}")},
      {"key", R"({"key":"unobserved","origin":7})",
       "invalid type: integer `7`, expected a string at line 1 column 31"},
      // Nested: a reason inside a trust's mark points past the trust, whose
      // members are held; inside a list of marks, past the reason itself.
      {"trust", trust_with_short_mark,
       "missing field `origin` at line 1 column " + std::to_string(trust_with_short_mark.size())},
      {"marks", marks, "missing field `origin`" + column(marks, short_reason)},
      {"pending", pending, "missing field `print_id`" + column(pending, short_key)},
      // From a value, nowhere.
      {"trust value", R"({"state":"unverified","marks":[]})",
       "an unverified spool carries at least one mark; one with none is verified"},
      {"reason value", short_reason, "missing field `origin`"},
      {"key value", short_key, "missing field `print_id`"},
  };
  // text() adds the position to the message, which ok_or_message would leave out.
  const auto refusal = [](const auto& read) {
    return read ? std::string("ok") : read.error().text();
  };
  // A name without a comparison of its own falls through to the last line and is read as a key
  // from a value, so a new reader needs its branch before that.
  const auto read = [&](std::string_view reader, std::string_view text) -> std::string {
    if (reader == "trust") return refusal(SpoolTrust::from_text(text));
    if (reader == "reason") return refusal(codec::from_text(text, &UnverifiedReason::read));
    if (reader == "key") return refusal(codec::from_text(text, &ChargeKey::read));
    if (reader == "marks") return refusal(codec::from_text(text, &read_list<UnverifiedMark>));
    if (reader == "pending") return refusal(PendingCharge::from_text(text));
    if (reader == "trust value") return refusal(read_value(text, &SpoolTrust::read));
    if (reader == "reason value") return refusal(read_value(text, &UnverifiedReason::read));
    return refusal(read_value(text, &ChargeKey::read));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read(c.reader, c.text), c.refusal) << c.reader;
  }
}

TEST(SpoolTrustTest, EqualityFollowsTheMarksInOrder) {
  const UnverifiedMark a = mark(uncharged());
  const UnverifiedMark b = mark(tally_reset());
  // An empty list of marks and the verified state are one and the same value, which is why the
  // reader refuses to call an empty list unverified.
  EXPECT_EQ(SpoolTrust::verified(), SpoolTrust(std::vector<UnverifiedMark>{}));
  EXPECT_EQ(SpoolTrust({a, b}), SpoolTrust({a, b}));
  EXPECT_NE(SpoolTrust({a, b}), SpoolTrust({b, a}));
  EXPECT_NE(SpoolTrust({a, b}), SpoolTrust({a}));
  EXPECT_NE(SpoolTrust({a}), SpoolTrust::verified());
  // The two times are one nanosecond apart, so the fraction counts in the comparison down to its
  // ninth digit.
  EXPECT_NE(SpoolTrust({mark(uncharged(), "2025-03-01T10:00:00Z")}),
            SpoolTrust({mark(uncharged(), "2025-03-01T10:00:00.000000001Z")}));
  // The same instant written with another offset is the same mark.
  EXPECT_EQ(SpoolTrust({mark(uncharged(), "2025-03-01T10:00:00Z")}),
            SpoolTrust({mark(uncharged(), "2025-03-01T11:00:00+01:00")}));
}

TEST(UnverifiedMarkTest, ReadsAListFromAPayloadValue) {
  const std::string m(kUnchargedMarkText);
  // The list mixes both forms of a mark: first an object, then the array [reason, since], whose
  // reason is itself an array led by its tag.
  auto marks = read_value("[" + m +
                              R"(,[["tally_reset","cube.gcode","local"],)"
                              R"("2025-03-01T10:00:00Z"]])",
                          &read_list<UnverifiedMark>);
  ASSERT_TRUE(marks.has_value()) << marks.error().text();
  EXPECT_EQ(*marks, (std::vector<UnverifiedMark>{mark(uncharged()), mark(tally_reset())}));
  // Both marks come out as objects whichever form they were read from, with the members sorted by
  // name.
  EXPECT_EQ(codec::compact(codec::to_value(list_to_json(*marks))),
            R"([{"reason":{"print_id":"01900000-0000-7000-8000-000000000001",)"
            R"("reason":"uncharged_print"},"since":"2025-03-01T10:00:00Z"},)"
            R"({"reason":{"file_name":"cube.gcode","origin":"local","reason":"tally_reset"},)"
            R"("since":"2025-03-01T10:00:00Z"}])");

  // No count check here: a tool without marks reads as an empty list.
  auto none = read_value("[]", &read_list<UnverifiedMark>);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A mark of three elements is refused here with "fewer elements in array", while inside a trust
  // the same mark gets "2 elements in sequence"; the wording depends on the read path, so rows
  // cannot be copied from the trust's table unchanged. The row with substr cuts the closing brace
  // off the mark, adds a member and closes it again.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"{}", "invalid type: map, expected a sequence"},
      {R"([7])", "invalid type: integer `7`, expected struct UnverifiedMark"},
      {"[" + m.substr(0, m.size() - 1) + R"(,"note":1}])",
       "unknown field `note`, expected `reason` or `since`"},
      {R"([{}])", "missing field `reason`"},
      {R"([[["tally_reset","f","o"]]])",
       "invalid length 1, expected struct UnverifiedMark with 2 elements"},
      {R"([[["tally_reset","f","o"],"2025-03-01T10:00:00Z",1]])",
       "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ok_or_message(read_value(text, &read_list<UnverifiedMark>)), message);
  }
}

// --- Spool records -------------------------------------------------------------

SpoolRecord shelf_spool() {
  return SpoolRecord{
      .id = spool_id(),
      .name = "Shelf 3 black",
      .material = "PLA",
      .color = "black",
      .diameter_mm = 1.75,
      .density_g_cm3 = 1.24,
      .initial_g = 1000.0,
      .remaining_g = 812.5,
      .tare_g = 220.0,
      .loaded_on_tool = 0,
      .trust = SpoolTrust({mark(uncharged())}),
      .registered_at = at("2025-02-01T09:00:00Z"),
      .updated_at = at("2025-03-01T10:00:00Z"),
      .retired_at = std::nullopt,
  };
}

TEST(SpoolRecordTest, WritesTheApiText) {
  // A whole number in a floating-point member keeps its decimal point, 1000.0 and not 1000, while
  // the tool is an integer and is written as 0. The unset retired_at leaves no trace, not even a
  // null.
  EXPECT_EQ(
      text_of(shelf_spool()),
      R"({"id":"01900000-0000-7000-8000-000000000002","name":"Shelf 3 black","material":"PLA",)"
      R"("color":"black","diameter_mm":1.75,"density_g_cm3":1.24,"initial_g":1000.0,)"
      R"("remaining_g":812.5,"tare_g":220.0,"loaded_on_tool":0,"trust":{"state":"unverified",)"
      R"("marks":[{"reason":{"reason":"uncharged_print",)"
      R"("print_id":"01900000-0000-7000-8000-000000000001"},"since":"2025-03-01T10:00:00Z"}]},)"
      R"("registered_at":"2025-02-01T09:00:00Z","updated_at":"2025-03-01T10:00:00Z"})");
}

TEST(SpoolRecordTest, LeavesAbsentMembersOutAndWritesValuesByName) {
  SpoolRecord spool = shelf_spool();
  // With these three cleared and retired_at unset from the start, four optional members are absent
  // at once. The trust is not optional and is still written when verified.
  spool.color.reset();
  spool.tare_g.reset();
  spool.loaded_on_tool.reset();
  spool.trust = SpoolTrust::verified();
  EXPECT_EQ(text_of(spool),
            R"({"id":"01900000-0000-7000-8000-000000000002","name":"Shelf 3 black",)"
            R"("material":"PLA","diameter_mm":1.75,"density_g_cm3":1.24,"initial_g":1000.0,)"
            R"("remaining_g":812.5,"trust":{"state":"verified"},)"
            R"("registered_at":"2025-02-01T09:00:00Z","updated_at":"2025-03-01T10:00:00Z"})");

  // Starting again from the full record brings back the members cleared above. The tool -1 is
  // written as it stands, and retired_at appears now that it is set.
  spool = shelf_spool();
  spool.loaded_on_tool = -1;
  spool.retired_at = at("2025-04-01T08:00:00Z");
  EXPECT_EQ(value_text_of(spool),
            R"({"color":"black","density_g_cm3":1.24,"diameter_mm":1.75,)"
            R"("id":"01900000-0000-7000-8000-000000000002","initial_g":1000.0,"loaded_on_tool":-1,)"
            R"("material":"PLA","name":"Shelf 3 black","registered_at":"2025-02-01T09:00:00Z",)"
            R"("remaining_g":812.5,"retired_at":"2025-04-01T08:00:00Z","tare_g":220.0,)"
            R"("trust":{"marks":[{"reason":{"print_id":"01900000-0000-7000-8000-000000000001",)"
            R"("reason":"uncharged_print"},"since":"2025-03-01T10:00:00Z"}],"state":"unverified"},)"
            R"("updated_at":"2025-03-01T10:00:00Z"})");
}

TEST(SpoolRecordTest, ACopyIsWhole) {
  const SpoolRecord original = shelf_spool();
  SpoolRecord copy = original;
  EXPECT_EQ(copy, original);
  // The copy's string is changed in place and not replaced, so storage shared with the original
  // would show in the checks below.
  copy.color->append(" matte");
  copy.trust = SpoolTrust::verified();
  EXPECT_EQ(original.color, "black");
  EXPECT_EQ(original.trust, SpoolTrust({mark(uncharged())}));
}

// --- Loaded spools and cleared marks --------------------------------------------

TEST(LoadedSpoolTest, WritesAndReadsBack) {
  // The record is built by position, tool first, which is also the order of its array form, [-1,
  // id].
  const LoadedSpool loaded{-1, spool_id()};
  EXPECT_EQ(text_of(loaded), R"({"tool":-1,"spool_id":"01900000-0000-7000-8000-000000000002"})");
  EXPECT_EQ(codec::compact(codec::to_value(list_to_json(std::vector{loaded}))),
            R"([{"spool_id":"01900000-0000-7000-8000-000000000002","tool":-1}])");
  // Three spellings of one record: an object sorted by name, an object with the tool first, and
  // the array.
  for (const std::string& text :
       {value_text_of(loaded), R"({"tool":-1,"spool_id":")" + std::string(kSpoolText) + R"("})",
        R"([-1,")" + std::string(kSpoolText) + R"("])"}) {
    SCOPED_TRACE(text);
    auto read = read_value(text, &LoadedSpool::read);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, loaded);
  }
}

TEST(LoadedSpoolTest, Refusals) {
  const std::string s = R"(")" + std::string(kSpoolText) + R"(")";
  // A tool can fail in two ways: 1.0 has the wrong type although its value is whole, while
  // 9223372036854775808, which is 2^63 and one more than an i64 can hold, is an integer out of
  // range. There is no tag in this array form, so the length counts what is there: [0] has length
  // 1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tool":1.0,"spool_id":)" + s + "}", "invalid type: floating point `1.0`, expected i64"},
      {R"({"tool":9223372036854775808,"spool_id":)" + s + "}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"tool":"0","spool_id":)" + s + "}", R"(invalid type: string "0", expected i64)"},
      {R"({"spool_id":)" + s + "}", "missing field `tool`"},
      {"{}", "missing field `tool`"},
      {R"({"tool":0,"spool":)" + s + "}", "unknown field `spool`, expected `tool` or `spool_id`"},
      {"[0]", "invalid length 1, expected struct LoadedSpool with 2 elements"},
      {"[0," + s + ",1]", "invalid length 3, expected fewer elements in array"},
      {"0", "invalid type: integer `0`, expected struct LoadedSpool"},
      {R"({"tool":0,"spool_id":"nope"})",
       R"(SpoolId is not valid: expected the lowercase hyphenated spelling of 36 characters, )"
       R"(found 4 characters in "nope")"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ok_or_message(read_value(text, &LoadedSpool::read)), message);
  }
  EXPECT_EQ(ok_or_message(read_value("{}", &read_list<LoadedSpool>)),
            "invalid type: map, expected a sequence");
}

TEST(ClearedMarkTest, WritesSpoolThenReason) {
  const ClearedMark cleared{spool_id(), tally_reset()};
  // The word reason occurs at two levels: outside it is the member, inside it is the tag of what
  // that member holds.
  EXPECT_EQ(text_of(cleared),
            R"({"spool_id":"01900000-0000-7000-8000-000000000002","reason":{"reason":)"
            R"("tally_reset","file_name":"cube.gcode","origin":"local"}})");
  // Sorted by name, reason comes before spool_id, so the two members change places compared with
  // the text form.
  EXPECT_EQ(value_text_of(cleared),
            R"({"reason":{"file_name":"cube.gcode","origin":"local","reason":"tally_reset"},)"
            R"("spool_id":"01900000-0000-7000-8000-000000000002"})");
}

}  // namespace
}  // namespace halvora
