#include "codec/refusal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "codec/escaping_baseline_testing.h"

namespace codec {
namespace {

TEST(QuoteLiteral, EscapesLikeTheMessagesShowIt) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("nul\0!", 5), R"("nul\0!")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x80\x8b", "\"caf\xc3\xa9 \\u{200b}\""},
      {"\xc2\x85", R"("\u{85}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_literal(c.in), c.out) << c.out;
}

TEST(QuoteLiteral, KeepsTheFirst200Characters) {
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += e_acute;
  const std::string accents_200 = accents.substr(0, 400);
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(200, 'x'), '"' + std::string(200, 'x') + '"'},
      {std::string(201, 'x'), '"' + std::string(200, 'x') + "\u2026\""},
      {std::string(25'000, 'x'), '"' + std::string(200, 'x') + "\u2026\""},
      // Characters, not bytes, and counted before escaping.
      {accents, '"' + accents_200 + "\u2026\""},
      {std::string(300, '"'), [] {
         std::string out = "\"";
         for (int i = 0; i < 200; ++i) out += "\\\"";
         return out + "\u2026\"";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_literal(c.in), c.out) << c.in.size();
}

TEST(Excerpt, CutsNamesEchoedInRefusals) {
  const std::string_view fields[] = {"min", "max"};
  const std::string cut = std::string(200, 'k') + "\u2026";
  EXPECT_EQ(excerpt(std::string(200, 'k')), std::string(200, 'k'));
  EXPECT_EQ(unknown_field(std::string(5000, 'k'), fields),
            "unknown field `" + cut + "`, expected `min` or `max`");
  EXPECT_EQ(unknown_variant(std::string(5000, 'k'), {}),
            "unknown variant `" + cut + "`, there are no variants");
  EXPECT_EQ(duplicate_field(std::string(5000, 'k')), "duplicate field `" + cut + "`");
}

TEST(NameList, OneTwoAndMany) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(name_list(one), "`a`");
  EXPECT_EQ(name_list(two), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
}

TEST(Templates, ReadAsTheReadersWriteThem) {
  const std::string_view fields[] = {"min", "max"};
  EXPECT_EQ(unknown_field("step", fields), "unknown field `step`, expected `min` or `max`");
  EXPECT_EQ(unknown_field("x", {}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(invalid_type(found::floating(2.0), "i64"),
            "invalid type: floating point `2.0`, expected i64");
  EXPECT_EQ(invalid_type(found::floating(1e16), "i64"),
            "invalid type: floating point `1e16`, expected i64");
  EXPECT_EQ(invalid_value(found::signed_integer(-1), "u32"),
            "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_type(found::string("a\"b"), "f64"),
            R"(invalid type: string "a\"b", expected f64)");
  EXPECT_EQ(invalid_length(1, with_elements("struct Range", 2)),
            "invalid length 1, expected struct Range with 2 elements");
  EXPECT_EQ(with_elements("struct variant SpoolTrust::Unverified", 1),
            "struct variant SpoolTrust::Unverified with 1 element");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
  EXPECT_EQ(too_many_elements(3), "invalid length 3, expected fewer elements in array");
}

TEST(RefusalText, AddsPositionOnlyWhenKnown) {
  EXPECT_EQ((Refusal{"expected value", Position{2, 7}, {}, {}}).text(),
            "expected value at line 2 column 7");
  EXPECT_EQ((Refusal{"missing field `min`", {}, {}, {}}).text(), "missing field `min`");
}

TEST(PathText, KeepsIndicesApartFromNames) {
  const struct {
    MemberPath path;
    std::string_view text;
  } cases[] = {
      {{}, ""},
      {{"a", "b", std::size_t{3}}, "a.b[3]"},
      {{"a", "b", "3"}, "a.b.3"},
      {{std::size_t{0}, "x"}, "[0].x"},
      {{"m", std::size_t{1}, std::size_t{2}}, "m[1][2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(c.path), c.text);
}

// A path in a bounded line keeps its first component and its last ones,
// which name what it is, "…" between; measured as it is shown, escaped.
TEST(PathExcerpt, KeepsTheFirstComponentAndTheLastOnesThatFit) {
  struct Case {
    std::string_view path;
    std::size_t characters;
    std::string_view shown;
  };
  const Case cases[] = {
      {"/var/lib/halvora/config.toml", 40, "/var/lib/halvora/config.toml"},
      {"/var/lib/halvora/config.toml", 27, "/var/\u2026/halvora/config.toml"},
      {"/var/lib/halvora/config.toml", 19, "/var/\u2026/config.toml"},
      {"state/ddddd/eeeee/api-credential", 25, "state/\u2026/api-credential"},
      // Not even the last beside the first: the last's end.
      {"/var/lib/halvora/config.toml", 10, "\u2026nfig.toml"},
      {"/tmp/a\nb/c\u00e9d/e", 14, "/tmp/\u2026/c\u00e9d/e"},
      {"/tmp/a\nb/c", 11, "/tmp/a\\nb/c"},
      {"/tmp/a\nb/c", 10, "/tmp/\u2026/c"},
  };
  for (const Case& c : cases) {
    const std::string shown = path_excerpt(c.path, c.characters);
    EXPECT_EQ(shown, c.shown) << c.path << " in " << c.characters;
    std::size_t characters = 0;
    for (const char byte : shown) characters += (byte & 0xC0) != 0x80;
    EXPECT_LE(characters, c.characters) << shown;
  }
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

// Outside words quoted in a bounded line are cut between words, never
// inside an address or its port, and keep the cause they end with.
TEST(QuotedWords, CutsBetweenWordsKeepingTheCause) {
  struct Case {
    std::string_view text;
    std::size_t characters;
    std::string_view quoted;
    char boundary = ' ';
  };
  const Case cases[] = {
      {"connecting to http://127.0.0.1:48217: Connection refused", 70,
       "connecting to http://127.0.0.1:48217: Connection refused"},
      {"nothing answers at `octoprint.url`: connecting to http://127.0.0.1:48217: Connection "
       "refused",
       70, "nothing answers at… http://127.0.0.1:48217: Connection refused"},
      // An address before the cause stays whole with it, its port included.
      {"connecting to http://127.0.0.1:48217: Connection refused", 50,
       "… http://127.0.0.1:48217: Connection refused"},
      {"connect to printer-in-the-workshop.local:48217: Connection refused", 60,
       "… printer-in-the-workshop.local:48217: Connection refused"},
      // An address with the cause wider than the room goes, the cause kept.
      {"connecting to http://printer-in-the-workshop.local:48217: Connection refused", 40,
       "connecting to…: Connection refused"},
      {"the child could not make a user namespace of its own where no other may be made: "
       "Read-only file system",
       45, "the child could not…: Read-only file system"},
      // A cause longer than two thirds of the room is cut with the rest.
      {"cannot open /proc/sys/user/max_user_namespaces: Read-only file system, as the container "
       "mounts it",
       45, "cannot open…"},
      {"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 40,
       "/usr/local/sbin:/usr/local/bin…", ':'},
      // One word longer than the room is cut where the room ends.
      {"Supercalifragilisticexpialidocious", 10, "Supercali…"},
      // Escaped as a line shows it, and measured escaped.
      {"a\nb c", 10, "a\\nb c"},
      // A path is cut before any word goes: the verb after it stays.
      {"/sys/fs/cgroup/system.slice/halvora.service/halvora-turns could not be made: Read-only "
       "file system",
       80, "/sys/\u2026/halvora.service/halvora-turns could not be made: Read-only file system"},
  };
  for (const Case& c : cases) {
    const std::string quoted = quoted_words(c.text, c.characters, c.boundary);
    EXPECT_EQ(quoted, c.quoted) << c.text;
    std::size_t characters = 0;
    for (const char byte : quoted) characters += (byte & 0xC0) != 0x80;
    EXPECT_LE(characters, c.characters) << quoted;
  }
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

// What the writer escapes must never differ from the escaping as it was first
// written, whatever bytes come, while the writer takes its faster road.

// The bytes of `text` in hex, for a failure's message.
std::string bytes_in_hex(std::string_view text) {
  std::string out;
  for (const char byte : text) out += fmt::format("{:02x} ", static_cast<unsigned char>(byte));
  return out;
}

// Both writers' forms of `text` cut at `characters`, and quoted.
void expect_as_reference(std::string_view text, std::size_t characters) {
  if (const std::string expected = escaping_baseline::escaped(text, characters, false);
      escape_text(text, characters) != expected) {
    ADD_FAILURE() << "bytes " << bytes_in_hex(text) << "cut at " << characters << " read \""
                  << escape_text(text, characters) << "\", not \"" << expected << '"';
  }
  if (const std::string expected = escaping_baseline::escaped(text, characters, false, false);
      escape_controls(text, characters) != expected) {
    ADD_FAILURE() << "bytes " << bytes_in_hex(text) << "cut at " << characters
                  << " read with controls alone \"" << escape_controls(text, characters)
                  << "\", not \"" << expected << '"';
  }
  if (const std::string expected =
          '"' + escaping_baseline::escaped(text, kExcerptCharacters, true) + '"';
      quote_literal(text) != expected) {
    ADD_FAILURE() << "bytes " << bytes_in_hex(text) << "quoted read " << quote_literal(text)
                  << ", not " << expected;
  }
}

TEST(EscapeText, WritesWhatTheCharacterByCharacterEscapingWrote) {
  using namespace std::string_literals;
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  every_control += "\x7f";
  for (int c = 0x80; c < 0xA0; ++c) every_control += "\xc2"s + static_cast<char>(c);
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  std::string long_mixed;
  for (int i = 0; i < 700; ++i) long_mixed += "caf\xc3\xa9\n\"\\\xe2\x80\xa8\xff\U0001F5A8 ";
  const std::string texts[] = {
      "",
      "the printer answered 500",
      "say \"no\" to C:\\temp",
      every_control,
      every_byte,
      // Malformed: lone continuations, cut sequences (inside and at the
      // end), overlong forms, surrogates, beyond U+10FFFF, five-byte leads.
      "\x80\xbf\xa0\xad\xff\xfe",
      "a\xc3",
      "a\xc3(b",
      "\xe2\x80",
      "\xe2\x80x\xe2\x80\xa8",
      "\xf0\x9f\x96",
      "\xf0\x9f\x96\xa8\xf0\x9f",
      "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
      "\xed\xa0\x80\xed\xbf\xbf",
      "\xf4\x8f\xbf\xbf\xf4\x90\x80\x80",
      "\xf8\x88\x80\x80\x80\xfc\x84\x80\x80\x80\x80",
      // Lines and paragraphs, direction marks, invisibles, and their
      // printable neighbours.
      "line\u2028para\u2029\u2027\u202a\u202e\u202f",
      "\u200a\u200b\u200f\u2010\u205f\u2060\u206f\u2070",
      "\u00ac\u00ad\u00ae\u061b\u061c\u061d\u180d\u180e\u180f",
      "\ufeff\ufff8\ufff9\ufffb\ufffc\ufffd",
      "\xc2\x9f\xc2\xa0\xc3\xbf",
      "\U0001F5A8\U0010FFFF",
      // Escapes side by side, and at the ends.
      "\n\n\r\t\0\0x"s,
      "end\n",
      std::string(5000, 'x'),
      std::string(4100, '\n'),
      long_mixed,
  };
  // Bounds at the start, inside the first characters (inside a multibyte
  // character's bytes, were they counted as bytes), at the quoting's and a
  // line's bounds, and none.
  const std::size_t bounds[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 13, 199, 200, 201, 3999, 4000, 4001,
                                std::numeric_limits<std::size_t>::max()};
  for (const std::string& text : texts) {
    for (const std::size_t characters : bounds) expect_as_reference(text, characters);
  }
}

// A backslash from outside is doubled, so that it and the letter after it
// never read as the escape of a control; a text whose outside parts were
// escaped already keeps its backslashes as they are.
TEST(EscapeText, ABackslashFromOutsideNeverReadsAsAnEscape) {
  struct Case {
    std::string_view text, as_text, controls_alone;
  };
  const Case cases[] = {
      {"a\nb", "a\\nb", "a\\nb"},
      {"a\\nb", "a\\\\nb", "a\\nb"},
      {"C:\\new\\", "C:\\\\new\\\\", "C:\\new\\"},
      {"\\u{1b}", "\\\\u{1b}", "\\u{1b}"},
      {"\x1b\\", "\\u{1b}\\\\", "\\u{1b}\\"},
      {"say \"hi\"", "say \"hi\"", "say \"hi\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_text(c.text, kExcerptCharacters), c.as_text) << c.text;
    EXPECT_EQ(escape_controls(c.text, kExcerptCharacters), c.controls_alone) << c.text;
  }
  // A line feed and the two characters that spell one stay apart.
  EXPECT_NE(escape_text("\n", 10), escape_text("\\n", 10));
}

TEST(EscapeText, FindsWhatMustBeEscapedAtEveryPlaceInALongPlainRun) {
  // Plain runs are passed many bytes at a time: a byte that needs escaping
  // is found wherever it falls in a block, and at a block's edge.
  const std::string_view needing[] = {"\"", "\\", std::string_view("\0", 1), "\x1f", "\n",
                                      "\x7f", "\x80", "\xff", "\xc3\xa9", "\xc2\x85",
                                      "\xe2\x80\xae"};
  for (const std::string_view what : needing) {
    for (std::size_t at = 0; at <= 70; ++at) {
      const std::string text = std::string(at, 'x') + std::string(what) + std::string(70 - at, 'y');
      expect_as_reference(text, std::numeric_limits<std::size_t>::max());
      expect_as_reference(text, at + 1);
    }
  }
}

TEST(EscapeText, WritesWhatTheCharacterByCharacterEscapingWroteForRandomBytes) {
  // Pieces that make the faster road's turns likely: plain runs, what must
  // be escaped, whole and cut multibyte characters, and malformed bytes.
  const std::string_view pieces[] = {
      "a", "plain words ", "\"", "\\", "\n", "\r", "\t", std::string_view("\0", 1), "\x1b",
      "\x7f", "\xc3\xa9", "\xc2\x85", "\xc2\xa0", "\xc2\xad", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\x8f", "\xe2\x80\xae", "\xe2\x81\xa6", "\xef\xbb\xbf", "\xe2\x80\x94",
      "\xf0\x9f\x96\xa8", "\xc3", "\xe2\x80", "\xf0\x9f\x96", "\x80", "\xff", "\xed\xa0\x80",
      "\xc0\xaf",
  };
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> steps(0, 40);
  for (int round = 0; round < 5'000; ++round) {
    std::string text;
    for (int n = steps(random); n > 0; --n) {
      if (kind(random) == 0) {
        text += static_cast<char>(byte(random));
      } else {
        text += pieces[piece(random)];
      }
    }
    const std::size_t characters =
        std::uniform_int_distribution<std::size_t>(0, text.size() + 1)(random);
    expect_as_reference(text, characters);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace codec
