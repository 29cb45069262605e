#include "tessary-core/domain/usage.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(NormalizeTimestampTest, CanonicalUtcOrNothing) {
  const std::vector<std::pair<std::string_view, std::optional<std::string_view>>> cases = {
      {"2024-03-10T14:30:00+02:00", "2024-03-10T12:30:00Z"},
      {"2024-03-10 14:30:00Z", "2024-03-10T14:30:00Z"},
      {"2024-03-10t00:30:00-01:30", "2024-03-10T02:00:00Z"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
      {"2024-12-31T23:59:60Z", "2024-12-31T23:59:59Z"},
      {"2024-03-10T14:30:00.999999Z", "2024-03-10T14:30:00Z"},
      {"2024-03-10T14:30:00.5z", "2024-03-10T14:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2024-01-01T00:00:00+01", "2023-12-31T23:00:00Z"},
      {"2024-01-01T00:00:00+0130", "2023-12-31T22:30:00Z"},
      {"2024-01-01T00:00:00+01:30", "2023-12-31T22:30:00Z"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-10T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+1", std::nullopt},
      {"2024-01-01T00:00:00+0100x", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt},
      {"2024-01-01T00:00:00+01:60", std::nullopt},
      {"2024/01/01T00:00:00Z", std::nullopt},
      {"2024-01-01X00:00:00Z", std::nullopt},
      {"20a4-01-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00", std::nullopt},
      {"2024-01-01T00:00:00\xC3\xA9", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_timestamp(text), expected) << text;
  }
}

TEST(NormalizeTimestampTest, OffsetsAndDays) {
  EXPECT_EQ(parse_offset("Z"), 0);
  EXPECT_EQ(parse_offset("-05"), -18000);
  EXPECT_EQ(parse_offset("+0530"), 19800);
  EXPECT_EQ(parse_offset("+05:3"), std::nullopt);
  EXPECT_EQ(parse_offset("05:30"), std::nullopt);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(two_digits("x42", 1), 42u);
  EXPECT_EQ(two_digits("x4", 1), std::nullopt);
  EXPECT_EQ(two_digits("1\xC3\xA9", 1), std::nullopt);
}

TEST(UtcInstantTest, AcceptsOnlyUtcZones) {
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00.5-00:00")->text(), "2024-01-01T10:00:00Z");
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00+0000")->text(), "2024-01-01T10:00:00Z");
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00+02:00").error(), "2024-01-01T10:00:00+02:00");
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00").error(), "2024-01-01T10:00:00");
  EXPECT_EQ(UtcInstant::from_str("2024-02-30T10:00:00Z").error(), "2024-02-30T10:00:00Z");
  EXPECT_EQ(UtcInstant::from_str("bad\ttext\n\xC2\x85").error(), "bad text  ");
}

TEST(UtcInstantTest, ControlCharactersBecomeSpaces) {
  EXPECT_EQ(without_control_chars("a\x01"
                                  "b\x7F"
                                  "c\xC2\x9F"
                                  "d\xC2\xA0"),
            "a b c d\xC2\xA0");
}

}  // namespace
}  // namespace tessary
