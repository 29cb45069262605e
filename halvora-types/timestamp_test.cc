#include "halvora-types/timestamp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {
namespace {

Timestamp at(std::string_view text) {
  auto t = Timestamp::from_str(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << t.error().message();
  return t.value_or(Timestamp());
}

struct Written {
  std::string read;
  std::string written;
};

TEST(TimestampTest, WritesUtcWithAsFewFractionDigitsAsItNeeds) {
  const std::vector<Written> cases = {
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00.25Z", "2024-05-01T12:00:00.250Z"},
      {"2024-05-01T12:00:00.5Z", "2024-05-01T12:00:00.500Z"},
      {"2024-05-01T12:00:00.000001Z", "2024-05-01T12:00:00.000001Z"},
      {"2024-05-01T12:00:00.123456Z", "2024-05-01T12:00:00.123456Z"},
      {"2024-05-01T12:00:00.000000001Z", "2024-05-01T12:00:00.000000001Z"},
      {"2024-05-01T12:00:00.123456789999Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00.999999999999Z", "2024-05-01T12:00:00.999999999Z"},
      {"2024-05-01t12:00:00z", "2024-05-01T12:00:00Z"},
      {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T01:30:00+02:00", "2024-04-30T23:30:00Z"},
      {"2024-05-01T23:00:00-01:30", "2024-05-02T00:30:00Z"},
      {"2024-05-01T12:00:00\u221205:00", "2024-05-01T17:00:00Z"},
      {"2024-05-01T12:00:00+23:59", "2024-04-30T12:01:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2016-12-31T23:59:60.5Z", "2016-12-31T23:59:60.500Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    EXPECT_EQ(at(c.read).to_string(), c.written);
  }
}

TEST(TimestampTest, TextsOfOneInstantReadEqual) {
  EXPECT_EQ(at("2024-05-01T12:00:00+02:00"), at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(at("2024-05-01T10:00:00.5-00:30"), at("2024-05-01T10:30:00.500Z"));
}

TEST(TimestampTest, OrdersAsInstantsWithTheLeapSecondInItsPlace) {
  const std::vector<std::string> ascending = {
      "0000-01-01T00:00:00Z", "1969-12-31T23:59:59.999999999Z",
      "1970-01-01T00:00:00Z", "2016-12-31T23:59:59.999Z",
      "2016-12-31T23:59:60Z", "2016-12-31T23:59:60.999999999Z",
      "2017-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
  };
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(at(ascending[i - 1]), at(ascending[i])) << ascending[i];
  }
}

TEST(TimestampTest, FixedFormHasNineDigitsAndOrdersAsText) {
  EXPECT_EQ(at("2024-05-01T12:00:00Z").to_fixed_string(), "2024-05-01T12:00:00.000000000Z");
  EXPECT_EQ(at("2024-05-01T12:00:00.25Z").to_fixed_string(), "2024-05-01T12:00:00.250000000Z");
  EXPECT_EQ(at("2016-12-31T23:59:60.5Z").to_fixed_string(), "2016-12-31T23:59:60.500000000Z");
  EXPECT_EQ(at("0042-01-01T00:00:00Z").to_fixed_string(), "0042-01-01T00:00:00.000000000Z");
  EXPECT_LT(at("2016-12-31T23:59:60.5Z").to_fixed_string(),
            at("2017-01-01T00:00:00Z").to_fixed_string());
}

struct Refused {
  std::string text;
  std::string reason;
};

TEST(TimestampTest, RefusesWithTheReasonOfTheFirstFault) {
  const std::vector<Refused> cases = {
      {"", "premature end of input"},
      {"2024-05-01T12:00", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024-05-01T12:00:00+02", "premature end of input"},
      {"2024-05-01T12:00:00+02:", "premature end of input"},
      {"2024-05-01T12:00:00+02:0", "premature end of input"},
      {"2024-05-01T12:00:00+0", "premature end of input"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"24-05-01T12:00:00Z00", "input contains invalid characters"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00 Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+0a:00", "input contains invalid characters"},
      {"2024-05-01T12:00:00+02-00", "input contains invalid characters"},
      {"2024-05-01T12:00:00+02:0x", "input contains invalid characters"},
      {"2024-05-01T12:00:00UTC", "input contains invalid characters"},
      {"2024-05-01T12:00:00+0200", "input contains invalid characters"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2024-00-01T12:00:00Z", "input is out of range"},
      {"2024-05-32T12:00:00Z", "input is out of range"},
      {"2024-02-30T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"1900-02-29T12:00:00Z", "input is out of range"},
      {"2024-04-31T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+02:60", "input is out of range"},
      {"2024-05-01T12:00:00+02:99", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00-99:00", "input is out of range"},
      // The month is refused where it stands, before later faults.
      {"2024-13-01X12:00:00Z", "input is out of range"},
      // The date's existence is checked once the text is taken in.
      {"2024-02-30X12:00:00Z", "input contains invalid characters"},
      {"2024-02-30T12:00:00Zx", "trailing input"},
      {"2024-05-01T12:00:00Z ", "trailing input"},
      {"2024-05-01T12:00:00+02:00:00", "trailing input"},
      // Instants outside the years 0000 to 9999.
      {"0000-01-01T00:30:00+01:00", "input is out of range"},
      {"9999-12-31T23:30:00-01:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Timestamp::from_str(c.text);
    ASSERT_FALSE(t.has_value()) << t->to_string();
    EXPECT_EQ(t.error().message(), "not an RFC 3339 instant: \"" + c.text + "\": " + c.reason);
  }
}

// What a read gives, comparable across texts: the instant's fixed spelling,
// or the reason of the refusal without the text it quotes.
std::string outcome(std::string_view text) {
  auto t = Timestamp::from_str(text);
  if (t) return t->to_fixed_string();
  const std::string message = t.error().message();
  return "refused: " + message.substr(message.rfind(": ") + 2);
}

// The same text with `t` and `z` for `T` and `Z`, which only the general
// reader takes.
std::string general_spelling(std::string text) {
  for (char& c : text) {
    if (c == 'T' || c == 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

TEST(TimestampTest, FixedSpellingReadsAsTheGeneralReaderReadsIt) {
  const std::vector<Written> cases = {
      {"2024-05-01T12:00:00.123456789Z", "2024-05-01T12:00:00.123456789Z"},
      {"0000-01-01T00:00:00.000000000Z", "0000-01-01T00:00:00.000000000Z"},
      {"9999-12-31T23:59:60.999999999Z", "9999-12-31T23:59:60.999999999Z"},
      {"2016-12-31T23:59:60.500000000Z", "2016-12-31T23:59:60.500000000Z"},
      {"2024-02-29T00:00:00.000000001Z", "2024-02-29T00:00:00.000000001Z"},
      // Other spellings, read by the general reader alone.
      {"2024-05-01T12:00:00.12345678Z", "2024-05-01T12:00:00.123456780Z"},
      {"2024-05-01T12:00:00.1234567891Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00.123456789+02:00", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01 12:00:00.123456789Z", "2024-05-01T12:00:00.123456789Z"},
      {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.000000000Z"},
      // Of the fixed length and out of range, or not digits where digits stand.
      {"2023-02-29T12:00:00.000000000Z", "refused: input is out of range"},
      {"2024-04-31T12:00:00.000000000Z", "refused: input is out of range"},
      {"2024-00-01T12:00:00.000000000Z", "refused: input is out of range"},
      {"2024-05-01T24:00:00.000000000Z", "refused: input is out of range"},
      {"2024-05-01T12:00:61.000000000Z", "refused: input is out of range"},
      {"2024-05-01T12:00:00.12345678xZ", "refused: input contains invalid characters"},
      {"2024-05-01T12:00:00.123456789x", "refused: input contains invalid characters"},
      {"2024-05-01T12:0:00.1234567890Z", "refused: input contains invalid characters"},
      {"+024-05-01T12:00:00.123456789Z", "refused: input contains invalid characters"},
      {"2024-05-01T12:00:00.123456789Z ", "refused: trailing input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.read);
    EXPECT_EQ(outcome(c.read), c.written);
    EXPECT_EQ(outcome(c.read), outcome(general_spelling(c.read)));
  }
  // Every field at and past its bounds, in years of each kind.
  for (const char* year : {"0000", "1900", "1969", "2000", "2023", "2024", "9999"}) {
    for (int month = 0; month <= 13; ++month) {
      for (int day : {0, 1, 28, 29, 30, 31, 32}) {
        for (const char* time : {"00:00:00", "23:59:59", "23:59:60", "23:59:61", "23:60:00",
                                 "24:00:00", "99:99:99"}) {
          const std::string text =
              fmt::format("{}-{:02}-{:02}T{}.987654321Z", year, month, day, time);
          ASSERT_EQ(outcome(text), outcome(general_spelling(text))) << text;
        }
      }
    }
  }
}

TEST(TimestampTest, QuotesTheRefusedTextAsALiteral) {
  EXPECT_EQ(
      Timestamp::from_str("2024-05-01T12:00:00\n\"").error().message(),
      R"(not an RFC 3339 instant: "2024-05-01T12:00:00\n\"": input contains invalid characters)");
}

TEST(TimestampTest, PlusSecondsKeepsTheFraction) {
  const Timestamp t = at("2024-05-01T12:00:00.25Z");
  EXPECT_EQ(t.plus_seconds(0), t);
  EXPECT_EQ(t.plus_seconds(90)->to_string(), "2024-05-01T12:01:30.250Z");
  EXPECT_EQ(t.plus_seconds(-43'200)->to_string(), "2024-05-01T00:00:00.250Z");
  EXPECT_EQ(t.plus_seconds(-43'201)->to_string(), "2024-04-30T23:59:59.250Z");
  EXPECT_EQ(at("2024-02-28T23:59:59Z").plus_seconds(1)->to_string(), "2024-02-29T00:00:00Z");
}

TEST(TimestampTest, PlusSecondsFromALeapSecondPassesThroughIt) {
  const Timestamp leap = at("2016-12-31T23:59:60.3Z");
  EXPECT_EQ(leap.plus_seconds(0), leap);
  EXPECT_EQ(leap.plus_seconds(10)->to_string(), "2017-01-01T00:00:09.300Z");
  EXPECT_EQ(leap.plus_seconds(1)->to_string(), "2017-01-01T00:00:00.300Z");
  EXPECT_EQ(leap.plus_seconds(-1)->to_string(), "2016-12-31T23:59:59.300Z");
  EXPECT_EQ(leap.plus_seconds(-10)->to_string(), "2016-12-31T23:59:50.300Z");
}

TEST(TimestampTest, JustBeforeIsTheNanosecondBefore) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01T12:00:00.25Z", "2024-05-01T12:00:00.249999999Z"},
      {"2024-05-01T12:00:00Z", "2024-05-01T11:59:59.999999999Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [given, before] : cases) {
    SCOPED_TRACE(given);
    auto earlier = at(given).just_before();
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->to_string(), before);
    EXPECT_LT(*earlier, at(given));
  }
  EXPECT_FALSE(at("0000-01-01T00:00:00Z").just_before().has_value());
}

TEST(TimestampTest, PlusSecondsRefusesInstantsOutsideTheFourDigitYears) {
  const Timestamp t = at("2024-05-01T12:00:00Z");
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {9'223'372'036'854'776, "9223372036854776"},
      {-9'223'372'036'854'776, "-9223372036854776"},
      {9'223'372'036'854'775, "9223372036854775"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {252'000'000'000, "252000000000"},
      {-64'000'000'000, "-64000000000"},
  };
  for (const auto& [seconds, spelled] : cases) {
    SCOPED_TRACE(spelled);
    auto later = t.plus_seconds(seconds);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), "not an RFC 3339 instant: " + spelled +
                                           " seconds after 2024-05-01T12:00:00Z is not a "
                                           "representable instant");
  }
  const Timestamp last = at("9999-12-31T23:59:59.5Z");
  EXPECT_FALSE(last.plus_seconds(1).has_value());
  EXPECT_EQ(at("9999-12-31T23:59:58.5Z").plus_seconds(1), last);
  EXPECT_FALSE(at("0000-01-01T00:00:00Z").plus_seconds(-1).has_value());
}

TEST(TimestampTest, FromUnixSeconds) {
  EXPECT_EQ(Timestamp::from_unix_seconds(0)->to_string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Timestamp::from_unix_seconds(-1)->to_string(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Timestamp::from_unix_seconds(1'714'564'800)->to_string(), "2024-05-01T12:00:00Z");
  EXPECT_EQ(Timestamp::from_unix_seconds(253'402'300'799)->to_string(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(Timestamp::from_unix_seconds(-62'167'219'200)->to_string(), "0000-01-01T00:00:00Z");
  EXPECT_EQ(Timestamp::from_unix_seconds(253'402'300'800).error().message(),
            "not an RFC 3339 instant: 253402300800 seconds from the Unix epoch is not a "
            "representable instant");
  EXPECT_EQ(Timestamp::from_unix_seconds(-62'167'219'201).error().message(),
            "not an RFC 3339 instant: -62167219201 seconds from the Unix epoch is not a "
            "representable instant");
}

TEST(TimestampTest, FromUnixKeepsTheFraction) {
  EXPECT_EQ(Timestamp::from_unix(1, 500'000'000)->to_string(), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(Timestamp::from_unix(-1, 1)->to_string(), "1969-12-31T23:59:59.000000001Z");
  EXPECT_FALSE(Timestamp::from_unix(253'402'300'800, 0).has_value());
}

TEST(TimestampTest, NowReadsBackFromItsText) {
  const Timestamp now = Timestamp::now();
  EXPECT_EQ(at(now.to_string()), now);
  EXPECT_EQ(at(now.to_fixed_string()), now);
}

codec::Read<Timestamp> read_timestamp(codec::Source& source) { return Timestamp::read(source); }

TEST(TimestampJsonTest, ReadsAndWritesAString) {
  auto t = codec::from_text(R"("2024-05-01T12:00:00+02:00")", &read_timestamp);
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ(codec::compact(t->to_json()), R"("2024-05-01T10:00:00Z")");
  EXPECT_EQ(codec::from_text("true", &read_timestamp).error().text(),
            "invalid type: boolean `true`, expected a string at line 1 column 4");
  EXPECT_EQ(codec::from_value(codec::Value("2024"), &read_timestamp).error().text(),
            R"(not an RFC 3339 instant: "2024": premature end of input)");
}

}  // namespace
}  // namespace halvora
