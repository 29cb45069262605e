/*
 * Pins the exact output of the label, naming and time functions declared in history.h. Refusals
 * are compared as whole strings, so even a small rewording of a message fails here. The label
 * tests go from one `KEY=VALUE` text to the comma and list forms, then to building, merging and
 * reading from JSON. The rest check slugs and session names, then UTC text at the edges of its
 * range.
 */
#include "tessary-core/domain/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "codec/source.h"

namespace tessary {
namespace {

// Shared ending of the key refusals below; it has to match the text produced by the parser byte
// for byte.
constexpr std::string_view kKeyRule =
    "expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or digit";

TEST(HistoryLabelTest, ValidatesKeysAndValues) {
  struct Case {
    std::string text;
    std::string refusal;  // empty when accepted
  };
  // Lengths are tested on both sides of the limit: a value of 256 passes and 257 is refused. The
  // no-break literal is split because `b` is a hex digit and would otherwise be read as part of
  // the `\xA0` escape.
  const std::vector<Case> cases = {
      {"team.name_1-x=core", ""},
      {"k=a=b", ""},
      {"k=" + std::string(256, 'v'), ""},
      {"k=no\xC2\xA0"
       "break",
       ""},  // U+00A0 is no control character
      {"noequals", "invalid history label `noequals`: expected KEY=VALUE"},
      {"-k=v", fmt::format("invalid history label key `-k`: {}", kKeyRule)},
      {"_k=v", fmt::format("invalid history label key `_k`: {}", kKeyRule)},
      {std::string(65, 'k') + "=v",
       fmt::format("invalid history label key `{}`: {}", std::string(65, 'k'), kKeyRule)},
      {"k\xC3\xA9=v", fmt::format("invalid history label key `k\xC3\xA9`: {}", kKeyRule)},
      {"k=", "invalid history label `k`: value must not be empty"},
      {"k=" + std::string(257, 'v'), "invalid history label `k`: value exceeds 256 characters"},
      {"k=a\tb", "invalid history label `k`: value must not contain control characters"},
      {"k=a\xC2\x85", "invalid history label `k`: value must not contain control characters"},
  };
  for (const Case& c : cases) {
    // An accepted label compares as an empty string, so one check covers both outcomes and an
    // unexpected refusal shows its message.
    auto label = parse_label(c.text);
    EXPECT_EQ(label ? std::string() : label.error(), c.refusal) << c.text;
  }
  // Only the first `=` separates, so later ones belong to the value.
  EXPECT_EQ(parse_label("k=a=b")->second, "a=b");
}

TEST(HistoryLabelTest, CommaFormTrimsPiecesAndKeepsTheLaterValue) {
  auto labels = parse_labels(std::string_view("env=prod, team=core ,team=infra"));
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->labels(), (HistoryLabels::Map{{"env", "prod"}, {"team", "infra"}}));
  // A trailing comma leaves an empty last piece, which is refused rather than skipped.
  EXPECT_EQ(parse_labels(std::string_view("a=1,")).error(),
            "invalid history label ``: expected KEY=VALUE");
  EXPECT_EQ(parse_labels(std::string_view("")).error(),
            "invalid history label ``: expected KEY=VALUE");
}

TEST(HistoryLabelTest, ListFormUsesEachTextUnchanged) {
  // The leading space stays in the key and breaks the key rule; the comma form would have trimmed
  // it.
  const std::vector<std::string> texts = {"a=1", " b=2"};
  EXPECT_EQ(parse_labels(std::span<const std::string>(texts)).error(),
            fmt::format("invalid history label key ` b`: {}", kKeyRule));
}

TEST(HistoryLabelTest, MakeReportsTheFirstKeyThatFails) {
  // Both entries are bad and `b` is written first, yet `a` is reported: key order decides.
  auto made = HistoryLabels::make({{"b", ""}, {"a", ""}});
  EXPECT_EQ(made.error(), "invalid history label `a`: value must not be empty");
}

TEST(HistoryLabelTest, ExtendKeepsOldKeysAndTakesNewValues) {
  HistoryLabels labels = *HistoryLabels::make({{"a", "1"}, {"b", "1"}});
  labels.extend(*HistoryLabels::make({{"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(labels.labels(), (HistoryLabels::Map{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST(HistoryLabelTest, ReadFromJsonRefusesABadLabel) {
  auto labels = codec::from_text<HistoryLabels>(R"({"b":"2","a":"1"})", read_history_labels);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->labels().begin()->first, "a");
  auto refused = codec::from_text<HistoryLabels>(R"({"k":""})", read_history_labels);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid history label `k`: value must not be empty");
}

TEST(SafeNameTest, SlugsNamesAndSessionNames) {
  EXPECT_EQ(project_slug("/home/user/my app"), "home-user-my-app");
  EXPECT_EQ(project_slug("/srv/a_b.c/"), "srv-a_b.c");
  // Input made up only of separators and dot names falls back to `project`.
  EXPECT_EQ(project_slug("///"), "project");
  EXPECT_EQ(project_slug(".."), "project");
  EXPECT_EQ(project_slug("/./"), "project");
  // The path is not resolved: `..` after a real name stays as text.
  EXPECT_EQ(project_slug("/a/.."), "a-..");
  // Unlike `project_slug`, this lowercases and turns `_` and `.` into dashes.
  EXPECT_EQ(sanitize_name("My_Session.v2"), "my-session-v2");
  EXPECT_EQ(sanitize_name("--"), "session");
  // Six words are kept, so "now please" is dropped.
  EXPECT_EQ(session_name("Fix the Flaky test, in CI now please!"), "fix-the-flaky-test-in-ci");
  EXPECT_EQ(session_name("?? !!"), "session");
  EXPECT_EQ(session_name("caf\xC3\xA9\tau\xE2\x80\x83lait"), "caf-au-lait");
  const std::string long_words =
      "aaaaaaaaaaaaaaaaaaaa bbbbbbbbbbbbbbbbbbbbbbbbbbb ccccc";  // 20 + 1 + 27 = 48 bytes, then "-"
  // The full slug would take 54 bytes; the result stops at 48, without a dangling dash.
  EXPECT_EQ(session_name(long_words), "aaaaaaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbbbbbbbbbbbbb");
}

TEST(TimeTextTest, FormatsUtcInstants) {
  EXPECT_EQ(format_rfc3339(0), "1970-01-01T00:00:00Z");
  // A negative second has to borrow from the day before, which division rounding toward zero would
  // get wrong.
  EXPECT_EQ(format_rfc3339(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_compact_utc(0), "19700101T000000Z");
  // Month to second read 1, 2, 3, 4, 5, so two swapped fields would show.
  EXPECT_EQ(format_compact_utc(1735787045), "20250102T030405Z");
  EXPECT_EQ(format_rfc3339_millis(1500), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(format_rfc3339_millis(5), "1970-01-01T00:00:00.005Z");
  // The largest 128-bit millisecond count holds more seconds than 64 bits can, so the date is
  // expected to stop at the 64-bit maximum while `.455` still comes from the input's last three
  // digits.
  const CivilTime far = civil_from_epoch(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(format_rfc3339_millis(~static_cast<unsigned __int128>(0)),
            fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.455Z", far.year, far.month, far.day,
                        far.hour, far.minute, far.second));
}

}  // namespace
}  // namespace tessary
