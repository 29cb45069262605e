/*
 * Parses small TOML texts and checks what a record reader makes of them: the value read, or the
 * refusal's message, position and framed text. The table-driven tests go through `outcome`, which
 * parses, takes the member `x` and runs one of the shared test readers on it; tests of frames and
 * positions keep the document themselves, since `from_toml` needs both the document and the node.
 * The nesting tests end at `parse`, because too deep a document is refused there. Each test builds
 * its own documents, so their order does not matter.
 */
#include "codec/toml.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "codec/test_records.h"

namespace codec {
namespace {

using namespace codec::testing;

// Reads the member `x` of the document with `reader`: "ok: ..." or the whole refusal text.
template <class T>
std::string outcome(std::string_view text, Read<T> (*reader)(Source&)) {
  // `x` below points into the tree this document owns, so `document` has to live until the reader
  // has finished.
  auto document = TomlDocument::parse(text);
  // A text that does not parse comes back with its frame, while a reader's refusal comes back as
  // its bare message. That is why the sentences expected in the tables carry no frame.
  if (!document) return document.error().text();
  const toml::node* x = document->root().get("x");
  if (!x) return "no x";
  auto r = from_toml(*document, *x, reader);
  if (r) return "ok: " + show(*r);
  return r.error().message;
}

// An array gives the members by position: name, count, flag, level. `show` prints an absent count
// as `-`, and an absent flag reads as false. The number in `invalid length` is not always the
// number of elements: five elements are refused with 5, but two are refused with 3, the index at
// which `level` would stand.
TEST(TomlRecords, ReadTablesInlineTablesAndArrays) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"[x]\nname = \"a\"\nlevel = 1\n", "ok: a - false 1.0"},
      {"x = { name = \"a\", count = 3, flag = true, level = 2.5 }", "ok: a 3 true 2.5"},
      {"x = [\"a\", 3, true, 2.5]", "ok: a 3 true 2.5"},
      {"x = [\"a\", 3, true, 2.5, \"more\"]", "invalid length 5, expected 4 elements in sequence"},
      {"x = [\"a\", 3]", "invalid length 3, expected struct Sample with 4 elements"},
      {"x = { name = \"a\", level = nan }", "ok: a - false null"},
      // Keys are taken in byte order, so `level` is met before `name`.
      {"[x]\nname = 5\nlevel = \"x\"\n", R"(invalid type: string "x", expected f64)"},
      {"[x]\nname = \"a\"\n", "missing field `level`"},
      {"[x]\nname = \"a\"\nlevel = 1\nbogus = 1\n",
       "unknown field `bogus`, expected one of `name`, `count`, `flag`, `level`"},
      {"[x]\nname = \"a\"\nlevel = 1\ncount = 2.5\n",
       "invalid type: floating point `2.5`, expected i64"},
      {"[x]\nname = \"a\"\nlevel = 1979-05-27T07:32:00Z\n", "invalid type: map, expected f64"},
      {"[x]\nname = [\"a\"]\nlevel = 1\n", "invalid type: sequence, expected a string"},
      {"x = 5", "invalid type: integer `5`, expected struct Sample"},
      {"x = \"a\"", R"(invalid type: string "a", expected struct Sample)"},
  };
  // The input is streamed into the failure message because the table's cases have no names.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_sample), c.outcome) << c.text;
}

// A variant tagged outside is either a bare string naming it or a table whose single key names it.
// A variant without content takes an empty table or an empty array as well, and one with content,
// such as `noted`, cannot be given as the bare name. Tables of no keys and of two keys are refused
// with different counts.
TEST(TomlChoices, TaggedOutsideUseTheTomlTexts) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"x = \"accepted\"", "ok: accepted()"},
      {"x = { accepted = {} }", "ok: accepted()"},
      {"x = { accepted = [] }", "ok: accepted()"},
      {"x = { accepted = { a = 1 } }", "expected empty table"},
      {"x = { accepted = [1] }", "expected empty array"},
      {"x = { accepted = 5 }", "expected table, found integer"},
      {"x = {}", "wanted exactly 1 element, found 0 elements"},
      {"x = { accepted = {}, noted = \"n\" }", "wanted exactly 1 element, more than 1 element"},
      {"x = 5", "wanted string or table"},
      {"x = [\"accepted\"]", "wanted string or table"},
      {"x = { noted = \"n\" }", "ok: noted(n)"},
      {"[x.rejected]\nreason = \"r\"\n", "ok: rejected(r)"},
      {"x = \"noted\"", "invalid type: unit variant, expected newtype variant"},
      {"x = \"bogus\"", "unknown variant `bogus`, expected one of `accepted`, `rejected`, `noted`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_decision), c.outcome) << c.text;
}

// Here the tag is a member, `kind`, beside the variant's own members, or the first element when
// the value is an array. The integer `2` given for `side` is read as 2.0.
TEST(TomlChoices, TaggedInsideMeetTheirMembersAsTomlGivesThem) {
  const struct {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"x = { kind = \"square\", side = 2, label = \"s\" }", "ok: square 2.0 s"},
      // A date-time is a map below the tag as everywhere else.
      {"x = { kind = \"square\", side = 2, label = 1979-05-27 }",
       "invalid type: map, expected a string"},
      {"x = [\"square\", 2, 1979-05-27T07:32:00Z]", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_shape), c.outcome) << c.text;
}

// The refusal met reading the member `x` of `text`.
template <class T>
Refusal refusal_of(std::string_view text, Read<T> (*reader)(Source&)) {
  auto document = TomlDocument::parse(text);
  if (!document) return document.error();
  // The result of `get` is dereferenced unchecked, so `text` must define `x` at its root.
  auto r = from_toml(*document, *document->root().get("x"), reader);
  // A read that succeeds becomes a refusal with an empty position, so a caller's comparison of
  // `.at` fails as an ordinary expectation.
  return r ? Refusal{"accepted", {}, {}, {}} : r.error();
}

// Letters beyond ASCII where the TOML library asks whether they are
// whitespace: a continued line of a multi-line string, a quoted key, and a
// bare key, which TOML does not allow. Each is read or refused, never more.
TEST(TomlDocuments, LettersBeyondAsciiWhereWhitespaceMayBeAreReadOrRefused) {
  // The backslash ends the line, so the newline and the three spaces after it are dropped.
  // Skipping has to stop exactly at the two-byte `é`, which gives `one été` with its first letter
  // intact.
  auto continued = TomlDocument::parse("x = \"\"\"one \\\n   \u00e9t\u00e9\"\"\"\n");
  ASSERT_TRUE(continued) << continued.error().text();
  EXPECT_EQ(continued->root()["x"].value_or(std::string()), "one \u00e9t\u00e9");
  // The spaces around the dot make the parser look for white space right after a quoted key. The
  // fallback 0 differs from the stored 1, so a missing key shows.
  auto quoted = TomlDocument::parse("\"\u00e9\" . \"\u30ab\" = 1\n");
  ASSERT_TRUE(quoted) << quoted.error().text();
  EXPECT_EQ(quoted->root()["\u00e9"]["\u30ab"].value_or(0), 1);
  // The first two put the letter inside a bare key, in a header and in a plain pair. The third
  // puts it after a finished value, where a letter may not stand.
  for (const char* bare : {"[[a\u029e]]\n", "x\u00e9 = 1\n", "x = 1 \u3042\n"}) {
    EXPECT_FALSE(TomlDocument::parse(bare)) << bare;
  }
}

TEST(TomlRefusals, UnknownVariantPointsAtTheName) {
  // The key naming a variant tagged outside; the value of an inside tag.
  EXPECT_EQ(refusal_of("x = { bogus = 5 }", read_decision).at, (Position{1, 7}));
  // Columns count from 1: `x = { kind = ` fills 13 of them, so the opening quote of the tag's
  // value stands at 14.
  EXPECT_EQ(refusal_of("x = { kind = \"hexagon\" }", read_shape).at, (Position{1, 14}));
}

TEST(TomlRefusals, AreFramedAtTheFault) {
  auto document = TomlDocument::parse("# settings\n[x]\nname = \"a\"\nlevel = \"high\"\n");
  ASSERT_TRUE(document.has_value());
  auto r = from_toml(*document, *document->root().get("x"), read_sample);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 4, column 9\n"
            "  |\n"
            "4 | level = \"high\"\n"
            "  |         ^^^^^^\n"
            "invalid type: string \"high\", expected f64\n");

  auto unknown = from_toml(*document, *document->root().get("x"), read_decision);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().at, (Position{2, 1}));
}

TEST(TomlRefusals, UnknownKeyPointsAtTheKey) {
  auto document = TomlDocument::parse("[x]\nname = \"a\"\nlevel = 1\n  bogus = 1\n");
  ASSERT_TRUE(document.has_value());
  auto r = from_toml(*document, *document->root().get("x"), read_sample);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().at, (Position{4, 3}));
  // The line is kept with its indentation; without it, column 3 would no longer fall on the `b` of
  // `bogus`.
  EXPECT_EQ(r.error().toml->line_text, "  bogus = 1");
}

// The frame shows at most 200 characters of the line. In the first case `x = { level = "` takes
// 15, leaving 185 of the value, and the carets cover these and the quote: 186. In the second, 181
// letters and the 19 characters after them fill the window; the fault lies 192 characters in, and
// the leading `…` moves the carets to 193. In the third, 194 letters and `" junk` make 200, and
// the caret stands after 197 spaces.
TEST(TomlRefusals, FrameALongLineAroundTheFault) {
  // Long enough that a refusal quoting the line or the value whole would be far over the size
  // checked at the end.
  const std::string big(100'000, 'a');
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      // A fault among the first characters: they are shown, then "…".
      {"x = { level = \"" + big + "\", name = \"n\" }",
       "TOML parse error at line 1, column 15\n"
       "  |\n"
       "1 | x = { level = \"" + std::string(185, 'a') + "\u2026\n"
       "  |               " + std::string(186, '^') + "\n"
       "invalid type: string \"" + std::string(200, 'a') + "\u2026\", expected f64\n"},
      // A fault far along: a window with the fault in it.
      {"x = { name = \"" + big + "\", level = \"high\" }",
       "TOML parse error at line 1, column 100026\n"
       "  |\n"
       "1 | \u2026" + std::string(181, 'a') + "\", level = \"high\" }\n"
       "  | " + std::string(193, ' ') + "^^^^^^\n"
       "invalid type: string \"high\", expected f64\n"},
      // A syntax error near the end of a long line.
      {"x = \"" + big + "\" junk",
       "TOML parse error at line 1, column 100008\n"
       "  |\n"
       "1 | \u2026" + std::string(194, 'a') + "\" junk\n"
       "  | " + std::string(197, ' ') + "^\n"},
  };
  for (const auto& c : cases) {
    auto document = TomlDocument::parse(c.text);
    std::string text;
    if (!document) {
      text = document.error().text();
    } else {
      auto r = from_toml(*document, *document->root().get("x"), read_sample);
      text = r ? "accepted" : r.error().text();
    }
    // toml++ words a syntax error, so only its frame is checked.
    EXPECT_TRUE(text.starts_with(c.refusal)) << text;
    // The bound covers frame and message together. It is in bytes, so the three-byte `…` and the
    // carets count too.
    EXPECT_LT(text.size(), 1200u);
  }
}

// A count of zero or less gives an empty string, which the builders below rely on, as in
// `repeat("a.", k - 1)` for the first header.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Every form is tried at 128 levels, which must be read, and at 129, which must not, so a count
// that is off by one in either direction fails for the form concerned. For dotted keys, `n - 1`
// prefixes open `n - 1` tables below the root, and the last `a` is only a value. An array of
// tables counts twice, once for the array and once for its element, hence `n - 3`.
TEST(TomlNesting, StopsAfter128LevelsAsJsonDoes) {
  // Each builds a document whose deepest table or array is at `levels`,
  // the root table being the first.
  const struct {
    // Streamed into failure messages to tell which way of nesting was miscounted.
    const char* form;
    std::string (*make)(int levels);
  } forms[] = {
      {"dotted key", [](int n) { return repeat("a.", n - 1) + "a = 1\n"; }},
      {"header", [](int n) { return fmt::format("[{}a]\nb = 1\n", repeat("a.", n - 2)); }},
      {"array of tables header", [](int n) { return fmt::format("[[{}a]]\n", repeat("a.", n - 3)); }},
      {"arrays", [](int n) { return "x = " + repeat("[", n - 1) + repeat("]", n - 1) + "\n"; }},
      {"inline tables",
       [](int n) { return "x = " + repeat("{ a = ", n - 2) + "{}" + repeat(" }", n - 2) + "\n"; }},
      {"all at once",
       [](int n) {
         // The root, 10 header tables, 9 dotted-key tables, then arrays and
         // inline tables (each with a table one deeper) and strings inside.
         const int rest = n - 21;
         // Twenty levels are used before the value. For 128, `rest` is 107: 53 pairs of array and
         // inline table add 106, and the two brackets at the end make 128. At least one bracket is
         // added at the end because `e.f` opens a table one level below its pair; the bracket
         // reaches the same depth, so that table is never the deepest alone.
         return "# [[[[ not nesting\n[" + repeat("h.", 9) + "h]\n" + repeat("d.", 9) + "d = " +
                repeat("[{ e.f = \"[{\", g = ", rest / 2) + repeat("[", rest % 2 + 1) +
                repeat("]", rest % 2 + 1) + repeat(" }]", rest / 2) + "\n";
       }},
      // Each header names the last element of the arrays above it.
      {"arrays of tables",
       [](int n) {
         // Each header adds an array and its element, so `k` headers reach level 2k + 1. For 129
         // that is 64 headers. For 128 the loop stops after 63, at level 127, and the plain table
         // `b` supplies the last level.
         std::string text;
         for (int k = 1; 2 * k + 1 <= n; ++k) text += "[[" + repeat("a.", k - 1) + "a]]\n";
         if (n % 2 == 0) text += "[" + repeat("a.", n / 2 - 1) + "b]\n";
         return text;
       }},
  };
  for (const auto& f : forms) {
    const auto accepted = TomlDocument::parse(f.make(128));
    EXPECT_TRUE(accepted.has_value()) << f.form << ": " << accepted.error().text();
    const auto refused = TomlDocument::parse(f.make(129));
    ASSERT_FALSE(refused.has_value()) << f.form;
    EXPECT_EQ(refused.error().message, "recursion limit exceeded") << f.form;
    EXPECT_TRUE(refused.error().text().starts_with("TOML parse error at line ")) << f.form;
  }
}

TEST(TomlNesting, IsFoundBeforeParsingAndFramedWhereItGoesTooDeep) {
  // 14,000 levels of dotted keys overflowed the stack converting them, and
  // 150,000 levels of headers overflowed it inside toml++.
  const std::string text = "title = \"x\"\n" + repeat("a.", 20'000) + "a = 1\n";
  const auto refused = TomlDocument::parse(text);
  ASSERT_FALSE(refused.has_value());
  // The root is level 1, so the 128th `a` opens level 129. Each earlier key takes two columns with
  // its dot, which puts it at column 2 × 127 + 1 = 255.
  EXPECT_EQ(refused.error().at, (Position{2, 255}));
  EXPECT_TRUE(refused.error().text().ends_with("^\nrecursion limit exceeded\n"));
  EXPECT_FALSE(TomlDocument::parse("[" + repeat("a.", 200'000) + "a]\n").has_value());
}

TEST(TomlNesting, CountsNothingInsideStringsOrComments) {
  // Counted as nesting, this would be 400 opening brackets, well past the limit, so a single line
  // below whose quoting is misread is enough to have the document refused.
  const std::string deep = repeat("[{.", 200);
  const std::string text = "x = \"" + deep + "\" # " + deep + "\n" +  //
                           "y = '" + deep + "'\n" +                   //
                           "z = \"\"\"\n" + deep + "\n\"\"\"\n" +     //
                           "w = '''\n" + deep + "\n'''\n" +           //
                           "\"" + deep + "\" = 1\n" +                 //
                           "'" + deep + "[' = [\"]\\\"\", '['] # [\n";
  // The lines hide the brackets in a basic string, a comment, a literal string, both multi-line
  // strings and both kinds of quoted key. The last line also has an escaped quote after a bracket,
  // which must not end its string.
  const auto document = TomlDocument::parse(text);
  EXPECT_TRUE(document.has_value()) << document.error().text();
}

TEST(TomlRefusals, SyntaxErrorsAreFramedToo) {
  for (const char* text : {"x = ", "a = 1\na = 2\n", "[x\n", "x = [1, }]\n", "x = { a = ] }\n"}) {
    auto document = TomlDocument::parse(text);
    ASSERT_FALSE(document.has_value()) << text;
    EXPECT_TRUE(document.error().text().starts_with("TOML parse error at line ")) << text;
  }
  // toml++ names the key it refuses; a long one is cut.
  const std::string key(100'000, 'k');
  // The second definition is refused with the key in the message. Both the message and the quoted
  // line have to be cut for the text to stay under the bound.
  auto document = TomlDocument::parse(key + " = 1\n" + key + " = 2\n");
  ASSERT_FALSE(document.has_value());
  EXPECT_TRUE(document.error().message.ends_with("\u2026")) << document.error().message;
  EXPECT_LT(document.error().text().size(), 1200u);
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

TEST(TomlRefusals, KeyRefusalsPointAtTheKey) {
  auto document = TomlDocument::parse("[x]\na = 1\n  bad = 2\n");
  ASSERT_TRUE(document.has_value());
  // `<int>` is written out because a lambda does not take part in deducing a function pointer's
  // type. It converts to the pointer only while it captures nothing.
  auto r = from_toml<int>(*document, *document->root().get("x"), [](Source& src) -> Read<int> {
    auto done = src.map([](std::string_view key, Source& value) -> Status {
      // `key_refusal` is asked of the value's source but points at the key: column 3 after two
      // spaces, not the `2`. Returning it ends the `map` call, whose error the outer reader hands
      // on.
      if (key == "bad") return std::unexpected(value.key_refusal("bad key"));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return 0;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().at, (Position{3, 3}));
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

// The record has two faults. `level` comes before `name` in byte order, though it is written after
// it, so the choice of order decides which fault is reported.
TEST(TomlRecords, DocumentOrderReportsTheFirstFaultAsWritten) {
  const std::string text = "[x]\nname = 5\nlevel = \"x\"\n";
  auto document = TomlDocument::parse(text);
  ASSERT_TRUE(document.has_value());
  const toml::node& x = *document->root().get("x");
  EXPECT_EQ(from_toml(*document, x, read_sample).error().message,
            R"(invalid type: string "x", expected f64)");
  EXPECT_EQ(from_toml(*document, x, read_sample, KeyOrder::kDocument).error().message,
            "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

TEST(TomlRefusals, BelowAnInsideTagKeepTheirFrame) {
  auto document = TomlDocument::parse("[x]\nkind = \"circle\"\nradius = \"big\"\n");
  ASSERT_TRUE(document.has_value());
  auto r = from_toml(*document, *document->root().get("x"), read_shape);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, R"(invalid type: string "big", expected f64)");
  EXPECT_TRUE(r.error().text().starts_with("TOML parse error at line 1, column 1\n"));
}

}  // namespace
}  // namespace codec
