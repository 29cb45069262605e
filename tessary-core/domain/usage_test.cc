/*
 * Checks the time-stamp, usage and failure-reading functions by running tables of input through
 * them and comparing each result with the one listed beside it. Usage and failure results are
 * first flattened to one line of text by the two `shown` overloads, so a mismatch prints readably
 * and a single comparison covers all the parts. Short outputs are written inline, while output
 * captured from the tools is loaded from disk by `fixture`. The tests share only those helpers and
 * keep no state between them, so they can run in any order or alone.
 */
#include "tessary-core/domain/usage.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "codec/source.h"

namespace tessary {
namespace {

// The accepted rows show the offset being subtracted: 14:30 at +02:00 becomes 12:30Z, and 00:30 at
// +01:00 on 1 January falls back to 23:30Z of the previous year. A fraction is cut, not rounded,
// so .999999 leaves the second as it was, and a leap second 60 is held at 59.
TEST(NormalizeTimestampTest, CanonicalUtcOrNothing) {
  // The refused rows cover dates that do not exist (29 February 2023, 31 April), hours and minutes
  // past 23 and 59 in both time and offset, a missing zone, a dot with no digits after it, and
  // trailing characters. A space or a small `t` may stand for the `T`, but no other letter may.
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
  // An absent expectation equals only an absent result, so a refused text that came back as some
  // instant would fail here.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_timestamp(text), expected) << text;
  }
}

// Covers the helpers on their own, so that a wrong time stamp can be traced to the zone, the day
// count or the digit pair.
TEST(NormalizeTimestampTest, OffsetsAndDays) {
  // An optional compared with a plain number is equal only when it holds that number, so an offset
  // wrongly refused fails the check instead of passing for 0.
  EXPECT_EQ(parse_offset("Z"), 0);
  // The sign applies to the whole offset: -(5 * 3600) is -18000.
  EXPECT_EQ(parse_offset("-05"), -18000);
  // 5 * 3600 + 30 * 60 = 19800, so the minutes are added to the hours even without a colon.
  EXPECT_EQ(parse_offset("+0530"), 19800);
  // Minutes need both digits, and in the next check the sign may not be left out.
  EXPECT_EQ(parse_offset("+05:3"), std::nullopt);
  EXPECT_EQ(parse_offset("05:30"), std::nullopt);
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 30 years of 365 days are 10950, the seven leap days from 1972 to 1996 make 10957, and January
  // and the 29 days of February 2000 add 60, giving 11017. The day after a century's leap day is
  // where a wrong leap rule would show.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  // Days before the epoch count down from -1, so the division into years has to work for negative
  // results too.
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // 1 January 2024 is day 19723 (54 * 365 plus 13 leap days), and 31 + 28 more days reach the
  // 29th.
  EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
  EXPECT_EQ(two_digits("x42", 1), 42u);
  // Only one character is left at index 1, so the read must stop at the end of the text.
  EXPECT_EQ(two_digits("x4", 1), std::nullopt);
  // Index 1 holds the two bytes of one accented letter: the length suffices, but neither byte is
  // an ASCII digit.
  EXPECT_EQ(two_digits("1\xC3\xA9", 1), std::nullopt);
}

// A zone counts as UTC by its zero offset and not by its spelling, so `-00:00` and `+0000` pass
// where `+02:00` is refused, although normalize_timestamp would convert it. The arrow needs a held
// value and `.error()` a refusal, so each check uses the one that fits its outcome.
TEST(UtcInstantTest, AcceptsOnlyUtcZones) {
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00.5-00:00")->text(), "2024-01-01T10:00:00Z");
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00+0000")->text(), "2024-01-01T10:00:00Z");
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00+02:00").error(), "2024-01-01T10:00:00+02:00");
  // The refusal gives back the text as it came, not a description, so a caller has to word its own
  // message around it.
  EXPECT_EQ(UtcInstant::from_str("2024-01-01T10:00:00").error(), "2024-01-01T10:00:00");
  EXPECT_EQ(UtcInstant::from_str("2024-02-30T10:00:00Z").error(), "2024-02-30T10:00:00Z");
  // The tab and the line feed each become a space, and so does the two-byte character U+0085,
  // which is why the result ends in two spaces and not three.
  EXPECT_EQ(UtcInstant::from_str("bad\ttext\n\xC2\x85").error(), "bad text  ");
}

// Blanking goes by character and not by byte: U+009F, the last of the upper control characters,
// takes two bytes and leaves one space, while U+00A0 just after it is kept.
TEST(UtcInstantTest, ControlCharactersBecomeSpaces) {
  // The literal is cut after each escape because a hex escape takes every hex digit that follows:
  // `\x01b` would be the single character 0x1B and not 0x01 and then `b`.
  EXPECT_EQ(without_control_chars("a\x01"
                                  "b\x7F"
                                  "c\xC2\x9F"
                                  "d\xC2\xA0"),
            "a b c d\xC2\xA0");
}

// Writing is fixed in shape and reading is lenient about missing and unknown members, but not
// about a wrong value.
TEST(UsageJsonTest, WritesAllFiveAndReadsAnySubset) {
  EXPECT_EQ(codec::compact(Usage{}.to_json()),
            R"({"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"cost_usd":null})");
  // The zero for output tokens is deliberate: a figure of 0 must be written as 0 and stay distinct
  // from an absent one, which is null. Designated initializers have to follow the order in which
  // the members are declared.
  const Usage full{.input_tokens = 10,
                   .output_tokens = 0,
                   .cache_read_tokens = 3,
                   .cache_write_tokens = 4,
                   .cost_usd = 0.25};
  const std::string text = codec::compact(full.to_json());
  EXPECT_EQ(text, R"({"input_tokens":10,"output_tokens":0,"cache_read_tokens":3,)"
                  R"("cache_write_tokens":4,"cost_usd":0.25})");
  // The round trip can compare equal because `unreadable` is empty on both sides; as it is never
  // written, a Usage with entries there would not come back the same.
  EXPECT_EQ(codec::from_text(text, Usage::read), full);
  // The whole number 1 is accepted for the cost and read as 1.0, and the unknown member is skipped
  // along with its array.
  EXPECT_EQ(codec::from_text(R"({"cost_usd":1,"other":[1]})", Usage::read),
            (Usage{.cost_usd = 1.0}));
  // Reading is strict here: a negative count refuses the whole object. extract_usage treats the
  // same kind of figure differently, leaving it out and noting it in `unreadable`.
  EXPECT_EQ(codec::from_text(R"({"input_tokens":-1})", Usage::read).error().message,
            "invalid value: integer `-1`, expected u64");
}

// A kind can be read from a bare string or from an object with one member, whose null value does
// not matter, but it is written as the bare string. The error for an unknown name lists the names
// in the declared order of the enum, so adding or moving a kind changes the expected text below.
TEST(FailureKindTest, NamesAndTheirTwoForms) {
  EXPECT_EQ(codec::compact(to_json(FailureKind::kUntrustedDirectory)), R"("untrusted_directory")");
  EXPECT_EQ(codec::from_text(R"("rate_limit")", read_failure_kind), FailureKind::kRateLimit);
  EXPECT_EQ(codec::from_text(R"({"input_too_large":null})", read_failure_kind),
            FailureKind::kInputTooLarge);
  EXPECT_EQ(codec::from_text(R"("timeout")", read_failure_kind).error().message,
            "unknown variant `timeout`, expected one of `auth`, `rate_limit`, `model_not_found`, "
            "`quota`, `session_not_found`, `tool_deferred`, `untrusted_directory`, "
            "`input_too_large`");
  EXPECT_EQ(harness_family("claude-code"), HarnessFamily::kClaudeCode);
  EXPECT_EQ(harness_family("codex"), HarnessFamily::kCodex);
  EXPECT_EQ(harness_family("qwen"), HarnessFamily::kOther);
}

using namespace signals;

// A file that cannot be opened gives an empty string and no error, so a test that relies on a
// fixture must check for content itself. HALVORA_SOURCE_DIR has to be a string literal supplied by
// the build, since it is joined to the path while compiling.
std::string fixture(std::string_view name) {
  std::ifstream file(std::string(HALVORA_SOURCE_DIR "/tessary-core/testdata/agent-output/") +
                     std::string(name));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The unreadable figures are appended by hand because to_json leaves them out; without that, a
// case could not tell a figure that was absent from one that was given but unusable.
std::string shown(const std::optional<LabelledUsage>& found) {
  if (!found) return "none";
  std::string text = found->source + " " + codec::compact(found->usage.to_json());
  for (const std::string& figure : found->usage.unreadable) text += "; unreadable: " + figure;
  return text;
}

// Records are not merged: in the first filled case the second record wins with input 5, and its
// output tokens stay null although the record before it had 2. The third record carries no figures
// and so does not displace it. Output spread over several lines is still one record when it parses
// as a whole.
TEST(ExtractUsageTest, LastRecordElseSummedSteps) {
  // Step records are added up figure by figure, so 12 + 10 input, 3 + 4 output and 0.5 + 1 cost
  // give 22, 7 and 1.5, and lines that are no JSON or have a malformed `part` are passed over. A
  // sum too large for 64 bits stays at the maximum: 18446744073709551615 + 2 does not wrap to 1.
  // Steps with no figures give none, not zeros.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", "none"},
      {"  \n ", "none"},
      {R"({"usage":{"input_tokens":1,"output_tokens":2}})"
       "\n"
       R"({"type":"result","usage":{"input_tokens":5},"total_cost_usd":0.5})"
       "\n"
       R"({"type":"other"})",
       R"(json {"input_tokens":5,"output_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"cost_usd":0.5})"},
      {"{\n  \"usage\": {\"output_tokens\": 7},\n  \"cost_usd\": 2\n}",
       R"(json {"input_tokens":null,"output_tokens":7,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"cost_usd":2.0})"},
      // A member present with the wrong type does not fall back to the
      // second name, and is noted as unreadable (a string as one, with its
      // quotes); a whole number is a count however it is written.
      {R"({"usage":{"cache_read_input_tokens":null,"cached_input_tokens":4,"input_tokens":1.0,)"
       R"("output_tokens":"2","cache_creation_input_tokens":3},"total_cost_usd":"1","cost_usd":1})",
       R"(json {"input_tokens":1,"output_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":3,"cost_usd":null}; unreadable: output tokens written "2"; )"
       R"(unreadable: a cost written "1")"},
      {R"({"usage":{"cached_input_tokens":4}})",
       R"(json {"input_tokens":null,"output_tokens":null,"cache_read_tokens":4,)"
       R"("cache_write_tokens":null,"cost_usd":null})"},
      {R"({"usage":"none","total_cost_usd":0})",
       R"(json {"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"cost_usd":0.0})"},
      // -0 is nothing spent, however written.
      {R"({"usage":"none","total_cost_usd":-0})",
       R"(json {"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"cost_usd":0.0})"},
      {R"({"usage":"none","cost_usd":-0.0e5})",
       R"(json {"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"cost_usd":0.0})"},
      {R"({"type":"step_finish","part":{"cost":-0}})"
       "\n"
       R"({"type":"step_finish","part":{"cost":-0.0}})",
       R"(json:summed-steps {"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"cost_usd":0.0})"},
      {R"({"type":"step_finish","part":{"tokens":{"input":12.0,"output":3,"cache":{"read":1}},"cost":0.5}})"
       "\n"
       "not json\n"
       R"({"type":"step_finish","part":{"tokens":{"input":10,"output":4,"cache":{"write":2}},"cost":1}})"
       "\n"
       R"({"type":"step_finish","part":"bad"})",
       R"(json:summed-steps {"input_tokens":22,"output_tokens":7,"cache_read_tokens":1,)"
       R"("cache_write_tokens":2,"cost_usd":1.5})"},
      {R"({"type":"step_finish","part":{"tokens":{}}})", "none"},
      {R"({"type":"step_finish","part":{"tokens":{"input":18446744073709551615}}})"
       "\n"
       R"({"type":"step_finish","part":{"tokens":{"input":2}}})",
       R"(json:summed-steps {"input_tokens":18446744073709551615,"output_tokens":null,)"
       R"("cache_read_tokens":null,"cache_write_tokens":null,"cost_usd":null})"},
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(shown(extract_usage(output)), expected) << output;
}

// A figure that reads as no sane number leaves the record readable: JSON's
// missing numbers (NaN, Infinity) and one too large for a double are kept
// as they were written and noted as unreadable, as is a count that is no
// whole number below 2^64; a whole number written otherwise (1e13) is a
// count, which the caller bounds. The rest of the record is read as ever.
TEST(ExtractUsageTest, AFigureThatIsNoNumberIsNotedAndTheRecordStillRead) {
  // Both arguments are pasted in unquoted, so a case can supply text that is no valid JSON, such
  // as NaN, and must bring its own quotes for a string. In the format text a doubled brace stands
  // for one brace, so `{{{}}}` puts the figures inside an object.
  const auto result = [](std::string_view usage, std::string_view cost) {
    return fmt::format(R"({{"type":"result","session_id":"s-1","result":"done","usage":{{{}}},)"
                       R"("total_cost_usd":{}}})",
                       usage, cost);
  };
  // Output tokens are fixed at 7 and both cache figures at null, so this suits only cases whose
  // usage says `"output_tokens":7`. That 7 also shows that one bad figure does not cost its
  // neighbour.
  const auto figures = [](std::string_view input, std::string_view cost) {
    return fmt::format(R"(json {{"input_tokens":{},"output_tokens":7,"cache_read_tokens":null,)"
                       R"("cache_write_tokens":null,"cost_usd":{}}})",
                       input, cost);
  };
  struct Case {
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {result(R"("input_tokens":5,"output_tokens":7)", "1e400"),
       figures("5", "null") + "; unreadable: a cost written 1e400"},
      {result(R"("input_tokens":5,"output_tokens":7)", "-1E+400"),
       figures("5", "null") + "; unreadable: a cost written -1E+400"},
      {result(R"("input_tokens":5,"output_tokens":7)", "NaN"),
       figures("5", "null") + "; unreadable: a cost written NaN"},
      {result(R"("input_tokens":5,"output_tokens":7)", "Infinity"),
       figures("5", "null") + "; unreadable: a cost written Infinity"},
      {result(R"("input_tokens":5,"output_tokens":7)", "-Infinity"),
       figures("5", "null") + "; unreadable: a cost written -Infinity"},
      {result(R"("input_tokens":1e13,"output_tokens":7)", "0.5"),
       figures("10000000000000", "0.5")},
      {result(R"("input_tokens":18446744073709551616,"output_tokens":7)", "0.5"),
       figures("null", "0.5") + "; unreadable: input tokens written 1.8446744073709552e19"},
      {result(R"("input_tokens":-3,"output_tokens":7)", "0.5"),
       figures("null", "0.5") + "; unreadable: input tokens written -3"},
      {result(R"("input_tokens":2.5,"output_tokens":7)", "0.5"),
       figures("null", "0.5") + "; unreadable: input tokens written 2.5"},
      {result(R"("input_tokens":Infinity,"output_tokens":7)", "0.5"),
       figures("null", "0.5") + "; unreadable: input tokens written Infinity"},
      // A string is shown as one, quotes and all, even where it spells a number.
      {result(R"("input_tokens":"12","output_tokens":7)", R"("0.3")"),
       R"(json {"input_tokens":null,"output_tokens":7,"cache_read_tokens":null,)"
       R"("cache_write_tokens":null,"cost_usd":null}; unreadable: input tokens written "12"; )"
       R"(unreadable: a cost written "0.3")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(extract_usage(c.output)), c.expected) << c.output;
    // The session id is checked on the same output because a record dropped as unparseable would
    // lose it too; getting `s-1` proves that the record was read in spite of the odd figure.
    EXPECT_EQ(extract_session(c.output), "s-1") << c.output;
  }
  // A later record whose figures are all unreadable leaves the result's.
  EXPECT_EQ(shown(extract_usage(result(R"("input_tokens":5,"output_tokens":7)", "0.5") + "\n" +
                                R"({"total_cost_usd":"n/a"})")),
            figures("5", "0.5"));
  // Alone, it is still told.
  EXPECT_EQ(shown(extract_usage(R"({"total_cost_usd":"n/a"})")),
            R"(json {"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"cost_usd":null}; unreadable: a cost written "n/a")");
  // What reaches the log is shortened, its line breaks escaped.
  const std::string injected = std::string(R"({"total_cost_usd":"x\nhalvora: error: )") +
                               std::string(200, 'y') + R"("})";
  // In the raw string `\n` is a backslash and an `n`, which JSON decodes to a real line break. The
  // break therefore exists only after parsing, and has to be escaped again when the figure is
  // noted.
  const std::string noted = shown(extract_usage(injected));
  // An unescaped break would let `halvora: error: ` begin a line of its own in the log and pass
  // for a message of the program.
  EXPECT_EQ(noted.find('\n'), std::string::npos) << noted;
  // The text around the figure takes 143 characters, so the 200 letters alone would pass the limit
  // unless the figure were cut.
  EXPECT_LT(noted.size(), 250u) << noted;
  // A string that spells one is no number to mend.
  EXPECT_EQ(shown(extract_usage(R"({"note":"NaN 1e400 \" Infinity","total_cost_usd":1})")),
            R"(json {"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"cost_usd":1.0})");
}

// The order of the records decides before the name of the member: a `thread_id` in the first beats
// a `session_id` in the second. An empty id does not count and the search goes on, but a
// `session_id` that is a number blocks the `thread_id` beside it. A record cut off before its
// closing brace names nothing.
TEST(ExtractSessionTest, FirstRecordNamingOne) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {R"({"session_id":7,"thread_id":"t"})", std::nullopt},
      {R"({"session_id":""})"
       "\n"
       R"({"sessionID":"ses_1"})",
       "ses_1"},
      {R"({"type":"thread.started","thread_id":"th"})"
       "\n"
       R"({"session_id":"later"})",
       "th"},
      {"log line\n{\"session_id\":\"s\"", std::nullopt},
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(extract_session(output), expected) << output;
}

// Zero figures are no work, and `modelUsage` counts only when it has a member. The function takes
// one record, so an array around a record that did work still gives false; splitting arrays is
// left to those who read whole outputs.
TEST(RecordReportsWorkTest, TokensCostOrModelUsage) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {R"({"total_cost_usd":0,"usage":{"input_tokens":0}})", false},
      {R"({"usage":{"output_tokens":1}})", true},
      {R"({"cost_usd":0.01})", true},
      {R"({"modelUsage":{"m":{}}})", true},
      {R"({"modelUsage":{}})", false},
      {R"([{"usage":{"output_tokens":1}}])", false},
  };
  for (const auto& [record, expected] : cases) {
    auto value = codec::parse(record);
    // A fatal check, because the value is dereferenced on the next line; it ends the test, so
    // later rows do not run once a row fails to parse.
    ASSERT_TRUE(value) << record;
    EXPECT_EQ(record_reports_work(*value), expected) << record;
  }
}

// Where a text fits several kinds the order of the groups decides: `MODEL NOT FOUND (429)` is a
// missing model and not a rate limit, and `Too Many Requests; quota` is a rate limit and not a
// quota. The rows with 429, 401 and 403 inside ids, fractions and time stamps guard against
// reading a status code out of unrelated digits. An underscore, colon or bracket beside the code
// is allowed; a letter, digit, hyphen or decimal point is not.
TEST(MatchFailureTest, PhraseGroupsInOrder) {
  const std::vector<std::pair<std::string, std::optional<FailureKind>>> cases = {
      {"", std::nullopt},
      {"Error: MODEL NOT FOUND (429)", FailureKind::kModelNotFound},
      {"Too Many Requests; quota", FailureKind::kRateLimit},
      {"Your credit balance is too low", FailureKind::kQuota},
      {"Invalid API key", FailureKind::kAuth},
      {"Not logged in \u00b7 Please run /login", FailureKind::kAuth},
      {"No auth type is selected.", FailureKind::kAuth},
      // Kelvin sign lower-cases to k.
      {"invalid api \u212aey", FailureKind::kAuth},
      // Status codes count only as numbers of their own.
      {"HTTP 429 returned", FailureKind::kRateLimit},
      {"status: 401", FailureKind::kAuth},
      {"error_403_x", FailureKind::kAuth},
      {R"({"api_error_status":429})", FailureKind::kRateLimit},
      {"session 179d33b7-fa72-4011-adfa-b2893fe34960", std::nullopt},
      {"at 2026-12-13T07:35:49.429292Z", std::nullopt},
      {"took 12.429 s", std::nullopt},
      {"code 429.5", std::nullopt},
      {"id abc429", std::nullopt},
      {"id 429-a", std::nullopt},
      {"id \u00e9403", std::nullopt},
      {"id 4011", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(match_failure(text), expected) << text;
}

// `hit your` and `limit` must be whole words, with nothing or one word such as `usage` or `weekly`
// between them; `monthly usage` is two and fails. `whit` and an accented letter joined to `your`
// fail as well, while a comma after `your` does not matter. A first `hit` that leads nowhere, as
// in `hit yourself`, must not end the search.
TEST(HarnessQuotaFailureTest, ClaudeLimitWording) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"You've hit your limit \u00b7 resets 3pm", true},
      {"You have HIT YOUR usage limit.", true},
      {"hit your weekly limit", true},
      {"hit your monthly usage limit", false},
      {"don't hit yourself limit", false},
      {"whit your limit", false},
      {"hit your\u00e9 limit", false},
      {"hit yourself; then hit your, limit", true},
      {"Weekly limit reached", true},
      {"Usage limit reached for today", true},
      {"hit your", false},
  };
  for (const auto& [text, quota] : cases) {
    EXPECT_EQ(harness_quota_failure(HarnessFamily::kClaudeCode, text, false),
              quota ? std::optional(FailureKind::kQuota) : std::nullopt)
        << text;
    // The same wording from a run that did work, or from another family, must give nothing, so
    // each row is tried in both of these ways as well.
    EXPECT_FALSE(harness_quota_failure(HarnessFamily::kClaudeCode, text, true)) << text;
    EXPECT_FALSE(harness_quota_failure(HarnessFamily::kCodex, text, false)) << text;
  }
}

// The object is cut out of the surrounding message unchanged, so the expected value is `inner`
// itself without `API Error: 400` and `trailing`. No detail is given when a nested object comes
// before the code, when 500 characters of padding make the object too long, or when its opening
// brace is missing.
TEST(ProviderErrorDataTest, ShortWholeObjectAroundTheCode) {
  const std::string inner = R"({"type":"error","input_error_code":"input_too_large","limit":5})";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"no code here", std::nullopt},
      {"API Error: 400 " + inner + " trailing", inner},
      {R"({"input_error_code":"other"})", std::nullopt},
      {R"({"a":{}, "input_error_code":"input_too_large"})", std::nullopt},
      {"{\"pad\":\"" + std::string(500, 'x') + R"(","input_error_code":"input_too_large"})",
       std::nullopt},
      {R"("input_error_code":"input_too_large"})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(provider_error_data(text), expected) << text;
}

// The detail is printed whenever there is one, so a case that expects only a kind and a stream
// also checks that no detail was attached.
std::string shown(const std::optional<HarnessFailure>& failure) {
  if (!failure) return "none";
  std::string out = std::string(name(failure->kind)) + " on " + failure->source;
  if (failure->detail) out += " " + *failure->detail;
  return out;
}

// Shared by the two tests below. The second passes only `stdout_text` on, so its rows leave
// `stderr_text` empty; `what` serves as the label of a failing row.
struct ClassifyCase {
  std::string_view what;
  HarnessFamily family;
  std::string stdout_text;
  std::string stderr_text;
  std::string_view expected;
};

// An earlier step wins on either stream before a later one is tried: `unauthorized` on stdout
// loses to `Session not found` on stderr, since session phrases come before the generic ones.
// Within a step stderr goes first, so `forbidden` there beats `rate limit` on stdout.
TEST(ClassifyHarnessFailureTest, StepsInOrder) {
  // Its 9 and 3 tokens count as reported work, which rules out the Claude limit step. The limit
  // wording fits none of the later phrases, so the result is none and not another kind.
  const std::string worked = R"({"type":"result","usage":{"input_tokens":9,"output_tokens":3}})";
  const std::vector<ClassifyCase> cases = {
      {"nothing", HarnessFamily::kOther, "", "", "none"},
      {"claude limit on stderr", HarnessFamily::kClaudeCode, "",
       "Claude AI usage: you've hit your usage limit", "quota on stderr"},
      {"the limit next to reported work falls through", HarnessFamily::kClaudeCode, worked,
       "you've hit your usage limit", "none"},
      {"the limit in another family falls through", HarnessFamily::kOther, "",
       "you've hit your usage limit", "none"},
      {"untrusted directory on stderr beats input size on stdout", HarnessFamily::kOther,
       "input_too_large", "Not Inside A Trusted Directory", "untrusted_directory on stderr"},
      {"input size with the provider's error object", HarnessFamily::kOther,
       R"(API Error: {"input_error_code":"input_too_large"})", "warning",
       R"(input_too_large on stdout {"input_error_code":"input_too_large"})"},
      {"input size without a whole object", HarnessFamily::kOther, "",
       "Input exceeds the maximum length", "input_too_large on stderr"},
      {"session phrases before the generic ones", HarnessFamily::kOther, "unauthorized",
       "Session not found", "session_not_found on stderr"},
      {"generic phrases of stderr first", HarnessFamily::kOther, "rate limit", "forbidden",
       "auth on stderr"},
      {"generic phrases of stdout", HarnessFamily::kOther, "error 429 from provider", "",
       "rate_limit on stdout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(classify_harness_failure(c.family, c.stdout_text, c.stderr_text)), c.expected)
        << c.what;
  }
}

// Only error records are looked at, so `rate limit` in an ordinary result means nothing, and of
// two error records the later one decides. A status of 429 is a quota when the record shows no
// work and a rate limit when it does, as with 5 output tokens. For Codex, an error that will be
// retried is ignored, and the message is consulted only when `codexErrorInfo` is no string: the
// value `other` overrides a message that speaks of the usage limit.
TEST(DetectHarnessProviderFailureTest, ErrorRecordsFromTheLast) {
  const std::vector<ClassifyCase> cases = {
      {"no error record", HarnessFamily::kOther, R"({"type":"result","result":"rate limit"})", "",
       "none"},
      {"the last error record", HarnessFamily::kOther,
       R"({"is_error":true,"result":"Invalid API key"})"
       "\n"
       R"({"is_error":true,"result":"model_not_found"})",
       "", "model_not_found on stdout"},
      {"429 without work is quota", HarnessFamily::kOther, R"({"api_error_status":429})", "",
       "quota on stdout"},
      {"429 with work is a rate limit", HarnessFamily::kOther,
       R"({"api_error_status":429,"usage":{"output_tokens":5}})", "", "rate_limit on stdout"},
      {"claude limit in an error record", HarnessFamily::kClaudeCode,
       R"({"terminal_reason":"api_error","result":"You've hit your limit"})", "",
       "quota on stdout"},
      {"codex failed turn", HarnessFamily::kCodex,
       R"({"type":"turn.failed","error":{"message":"You've hit your usage limit."}})", "",
       "quota on stdout"},
      {"codex failed turn of another family", HarnessFamily::kOther,
       R"({"type":"turn.failed","error":{"message":"You've hit your usage limit."}})", "", "none"},
      {"codex retried error is ignored", HarnessFamily::kCodex,
       R"({"method":"error","params":{"willRetry":true,"error":{"codexErrorInfo":"usageLimitExceeded"}}})",
       "", "none"},
      {"codex final error", HarnessFamily::kCodex,
       R"({"method":"error","params":{"willRetry":false,"error":{"codexErrorInfo":"usageLimitExceeded"}}})",
       "", "quota on stdout"},
      {"codex error info other than the limit", HarnessFamily::kCodex,
       R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":)"
       R"({"codexErrorInfo":"other","message":"usage limit reached"}}}})",
       "", "none"},
      {"codex message when the info is no string", HarnessFamily::kCodex,
       R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":)"
       R"({"codexErrorInfo":{"x":1},"message":"Usage limit exceeded"}}}})",
       "", "quota on stdout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(detect_harness_provider_failure(c.family, c.stdout_text)), c.expected)
        << c.what;
  }
}

// A non-empty `result` means that the run went on to answer, so the deferred tool counts only if a
// stop or terminal reason says `tool_deferred` as well. An empty tool name still gives a Deferral,
// with no tool in it, which differs from finding no deferral. A `deferred_tool_use` that is a
// plain string is ignored.
TEST(DetectDeferredToolTest, LastQualifyingRecord) {
  const std::vector<std::pair<std::string, std::optional<Deferral>>> cases = {
      {"", std::nullopt},
      {R"({"deferred_tool_use":{"name":"AskUser"},"result":""})", Deferral{"AskUser"}},
      {R"({"deferred_tool_use":{"name":"AskUser"},"result":"answered"})", std::nullopt},
      {R"({"deferred_tool_use":{"name":"AskUser"},"result":"x","stop_reason":"tool_deferred"})",
       Deferral{"AskUser"}},
      {R"({"terminal_reason":"tool_deferred","deferred_tool_use":{"name":""}})", Deferral{}},
      {R"({"deferred_tool_use":"Bash"})", std::nullopt},
      {R"({"stop_reason":"tool_deferred"})"
       "\n"
       R"({"deferred_tool_use":{"name":"Later"}})",
       Deferral{"Later"}},
  };
  for (const auto& [output, expected] : cases)
    EXPECT_EQ(detect_deferred_tool(output), expected) << output;
}

// What the current tools print when not signed in, offline, or resuming a
// session that is gone.
TEST(SignalsTest, RealOutputOfTheTools) {
  struct Case {
    std::string_view name;
    HarnessFamily family;
    std::optional<std::string> session;
    // Expected from both streams together, while `provider` is expected from the records of stdout
    // alone. The two part in `claude-text`, where the wording is found on stdout but there is no
    // error record to hold it.
    std::string_view classified;
    std::string_view provider;
  };
  const std::vector<Case> cases = {
      {"claude-json", HarnessFamily::kClaudeCode, "99cf165b-7a98-46eb-b24c-9ac5e999d184",
       "auth on stdout", "auth on stdout"},
      {"claude-stream-json", HarnessFamily::kClaudeCode, "179d33b7-fa72-4011-adfa-b2893fe34960",
       "auth on stdout", "auth on stdout"},
      {"claude-text", HarnessFamily::kClaudeCode, std::nullopt, "auth on stdout", "none"},
      {"claude-resume-notfound-json", HarnessFamily::kClaudeCode, std::nullopt,
       "session_not_found on stderr", "none"},
      {"codex-exec-json", HarnessFamily::kCodex, "01a26e51-4f0c-77d2-a9b3-ee2c56a58f54", "none",
       "none"},
      {"codex-exec-text", HarnessFamily::kCodex, std::nullopt, "none", "none"},
      {"codex-exec-json-untrusted-dir", HarnessFamily::kCodex, std::nullopt,
       "untrusted_directory on stderr", "none"},
      {"codex-app-server", HarnessFamily::kCodex, std::nullopt, "none", "none"},
      {"opencode-run-json", HarnessFamily::kOther, "ses_d91ae9308ffe2djhUf6MsG6Gue", "none",
       "none"},
      {"opencode-resume-notfound-json", HarnessFamily::kOther, std::nullopt,
       "session_not_found on stderr", "none"},
      {"copilot-p", HarnessFamily::kOther, std::nullopt, "auth on stderr", "none"},
      {"copilot-resume-notfound", HarnessFamily::kOther, std::nullopt,
       "session_not_found on stderr", "none"},
      {"qwen-json", HarnessFamily::kOther, "f2e7f838-d94c-4aa6-a3a7-1b79c3e481c0", "auth on stdout",
       "auth on stdout"},
      {"qwen-stream-json", HarnessFamily::kOther, "4e3ac87b-1949-4dea-85f6-7adc97e675e1",
       "auth on stdout", "auth on stdout"},
      {"qwen-text", HarnessFamily::kOther, std::nullopt, "auth on stderr", "none"},
  };
  for (const auto& c : cases) {
    const std::string out = fixture(std::string(c.name) + ".stdout");
    const std::string err = fixture(std::string(c.name) + ".stderr");
    // A missing fixture reads as empty, and rows that expect no session and no failure would then
    // pass without testing anything. One empty stream is normal; both being empty stops the test.
    ASSERT_FALSE(out.empty() && err.empty()) << c.name;
    EXPECT_EQ(extract_session(out), c.session) << c.name;
    EXPECT_EQ(shown(classify_harness_failure(c.family, out, err)), c.classified) << c.name;
    EXPECT_EQ(shown(detect_harness_provider_failure(c.family, out)), c.provider) << c.name;
    // None of these runs stopped on a deferred tool, so a hit would be a false alarm.
    EXPECT_FALSE(detect_deferred_tool(out)) << c.name;
  }
  // Figures of 0 that the tool did report are kept as 0; only those it left out become null.
  EXPECT_EQ(shown(extract_usage(fixture("qwen-json.stdout"))),
            R"(json {"input_tokens":0,"output_tokens":0,"cache_read_tokens":null,)"
            R"("cache_write_tokens":null,"cost_usd":null})");
}

// The captured outputs cover the sources of the message: the `result` of an error result, and an
// error object whose `name` is put in front, as in `UnknownError: getaddrinfo ...`. Plain text
// without records gives none.
TEST(FailureMessageTest, TheToolsOwnWordsFromItsLastErrorRecord) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> real = {
      {"claude-json", "Not logged in \u00b7 Please run /login"},
      {"claude-stream-json", "Not logged in \u00b7 Please run /login"},
      {"qwen-json",
       "No auth type is selected. Please configure an auth type (e.g. via settings or "
       "`--auth-type`) before running in non-interactive mode."},
      {"qwen-stream-json",
       "No auth type is selected. Please configure an auth type (e.g. via settings or "
       "`--auth-type`) before running in non-interactive mode."},
      {"opencode-run-json", "UnknownError: getaddrinfo EAI_AGAIN opencode.ai"},
      {"codex-exec-json",
       "Reconnecting... waiting for network (Connection failed: error sending request)"},
      {"claude-text", std::nullopt},
      {"codex-app-server", std::nullopt},
  };
  for (const auto& [name, said] : real) {
    EXPECT_EQ(failure_message(fixture(name + ".stdout")), said) << name;
  }
  // Shapes the fixtures do not cover: a result marked as no error is passed over, an `error` may
  // be a plain string, and text made only of spaces counts as absent.
  const std::vector<std::pair<std::string, std::optional<std::string>>> shapes = {
      {R"({"type":"result","is_error":false,"result":"all well"})", std::nullopt},
      {R"({"type":"turn.failed","error":{"message":"stream closed"}})", "stream closed"},
      {R"({"type":"error","error":"plain"})", "plain"},
      // A blank result gives way to the error object.
      {R"({"is_error":true,"result":" ","error":{"message":"no model"}})", "no model"},
      // The last error record speaks, even when an earlier one said more.
      {"{\"type\":\"error\",\"message\":\"first\"}\n{\"type\":\"error\",\"message\":\"last\"}",
       "last"},
      {R"({"type":"error","message":"  "})", std::nullopt},
  };
  for (const auto& [out, said] : shapes) EXPECT_EQ(failure_message(out), said) << out;
}

// Status codes count only as text: a number a record carries (a duration of
// 429 ms) is no rate limit, while the same code in a message or on stderr is.
TEST(SignalsTest, StatusCodesAreReadOnlyInText) {
  std::string unauthenticated = fixture("claude-json.stdout");
  const std::string duration = "\"duration_ms\":211";
  // The fixture must contain `"duration_ms":211` exactly so. If it is captured again with another
  // duration, `find` gives no position and `replace` throws, which ends the test here; change the
  // number above to match.
  unauthenticated.replace(unauthenticated.find(duration), duration.size(), "\"duration_ms\":429");
  // Were the 429 read as a status code, this would turn into a rate limit or a quota instead of
  // the missing sign-in that the record reports.
  EXPECT_EQ(shown(detect_harness_provider_failure(HarnessFamily::kClaudeCode, unauthenticated)),
            "auth on stdout");
  EXPECT_EQ(shown(classify_harness_failure(HarnessFamily::kClaudeCode, unauthenticated, "")),
            "auth on stdout");
  // The rows pair a number with the same digits in text: 429 as a duration is ignored, and `API
  // Error: 429` inside a string is found. Output that is no JSON is searched as it stands, and
  // stderr is searched even when stdout holds a harmless 429. match_failure alone does accept a
  // bare number in raw JSON, such as `"api_error_status":429`, so the numbers have to be kept from
  // it before it is called.
  const struct {
    std::string_view out, err, shown;
  } cases[] = {
      {R"({"type":"result","duration_ms":429,"num_turns":403})", "", "none"},
      {R"({"type":"result","result":"API Error: 429 {\"type\":\"error\"}"})", "",
       "rate_limit on stdout"},
      {"plain text: HTTP 401 from the provider", "", "auth on stdout"},
      {R"({"took_ms":429})", "request failed with status 429", "rate_limit on stderr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(classify_harness_failure(HarnessFamily::kOther, c.out, c.err)), c.shown)
        << c.out;
  }
}

}  // namespace
}  // namespace tessary
