/*
 * Checks the mended text and the wording of the notes together, then runs the codec's reader over
 * both versions: the original has to be refused and the mended one read. A second test uses
 * extreme depth to show that nesting costs neither a failure nor the neighbouring members.
 */
#include "tessary-core/domain/mend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/source.h"

namespace tessary {
namespace {

// An empty `inside` leaves the innermost array empty, so the nesting is still exactly `depth`
// levels.
std::string nested(std::size_t depth, std::string_view inside) {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(MendJson, ReplacesWhatTheReaderRefusesAndKeepsTheRest) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> mended;  // none: nothing to mend
    std::vector<std::string> notes;
  } cases[] = {
      {"lone leading half", R"({"why":"ran \ud800 then"})", R"({"why":"ran \ufffd then"})",
       {R"(a lone surrogate escape (\ud800 at line 1 column 13), half of a character, was read as U+FFFD)"}},
      {"lone trailing half, then a pair kept", "[\"\\uDC00\\ud800\\udc00\",\n\"\\udbff\"]",
       "[\"\\ufffd\\ud800\\udc00\",\n\"\\ufffd\"]",
       {R"(2 lone surrogate escapes (the first \uDC00 at line 1 column 3), halves of characters, were read as U+FFFD)"}},
      {"leading half before another leading half", R"(["\ud800\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])",
       {R"(a lone surrogate escape (\ud800 at line 1 column 3), half of a character, was read as U+FFFD)"}},
      {"a whole pair", R"(["\ud83d\ude00"])", std::nullopt, {}},
      {"an escaped backslash before u", R"(["\\ud800", "\\"])", std::nullopt, {}},
      {"as deep as the reader reads", nested(128, "1"), std::nullopt, {}},
      {"brackets in strings at the deepest level", nested(128, R"("[[{\"[")"), std::nullopt, {}},
      {"one level too deep", nested(129, "1"), nested(128, "null"),
       {"a value nested deeper than 128 levels (at line 1 column 129) was read as null"}},
      {"a deep value holding strings with brackets and escapes",
       "{\"a\":\n" + nested(127, R"({"b":["]\"}[", "\ud800"]})") + ",\"c\":true}",
       "{\"a\":\n" + nested(127, "null") + ",\"c\":true}",
       {"a value nested deeper than 128 levels (at line 2 column 128) was read as null"}},
      {"several too deep, and a lone half beside them",
       "[" + nested(127, "[1],[2]") + ",\"\\ud800\"]",
       "[" + nested(127, "null,null") + ",\"\\ufffd\"]",
       {"2 values nested deeper than 128 levels (the first at line 1 column 129) were read as null",
        R"(a lone surrogate escape (\ud800 at line 1 column 265), half of a character, was read as U+FFFD)"}},
      // What never closes the reader refuses whole: there is nothing to read it as.
      {"too deep and never closed", std::string(200, '['), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mended = mend_json(c.text);
    ASSERT_EQ(mended.has_value(), c.mended.has_value());
    // Where nothing is mended there is no text to compare, and the reader's verdict on the
    // original is not tested.
    if (!mended) continue;
    EXPECT_EQ(mended->text, *c.mended);
    EXPECT_EQ(mended->notes, c.notes);
    EXPECT_FALSE(codec::parse(c.text).has_value());
    EXPECT_TRUE(codec::parse(mended->text).has_value()) << codec::parse(mended->text).error().text();
  }
}

// An array a million levels deep is mended in one pass into one the reader
// reads, its member beside it kept.
TEST(MendJson, AMillionLevelsDeepReadsAsNullBesideTheRest) {
  const std::string text = R"({"summary":"fine","why":)" + nested(1000000, "") + "}";
  const auto mended = mend_json(text);
  ASSERT_TRUE(mended);
  const auto value = codec::parse(mended->text);
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(value->find("summary")->as_string(), "fine");
  const codec::Value* at = value->find("why");
  // The object is level 1, so 127 arrays fit below it. The loop steps down 126 times to reach the
  // last of them, whose single element is the null put in place of everything deeper.
  for (int level = 1; level < 127; ++level) {
    ASSERT_TRUE(at->is_array() && at->as_array().size() == 1) << level;
    at = &at->as_array()[0];
  }
  ASSERT_TRUE(at->is_array() && at->as_array().size() == 1);
  EXPECT_TRUE(at->as_array()[0].is_null());
}

}  // namespace
}  // namespace tessary
