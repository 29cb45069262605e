#include "codec/text_source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/utf8.h"

namespace codec {
namespace {

std::string fmt_member(int i) {
  return "\"m" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + "\":" + std::to_string(i);
}

std::string refusal_of(std::string_view text) {
  auto v = parse(text);
  if (v) return "accepted";
  return v.error().text();
}

TEST(TextReader, SyntaxRefusalsCarryTheirPosition) {
  const struct {
    std::string text;
    const char* refusal;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      // Text that ends inside a number ends while parsing a value.
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      {"-1" + std::string(400, '0') + ".5", "number out of range at line 1 column 404"},
      // Leading zeros do not hide an exponent beyond them: this is 1e399.
      {"0." + std::string(200'000, '0') + "1e200400", "number out of range at line 1 column 200010"},
      {"1e" + std::string(30, '9'), "number out of range at line 1 column 32"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\u12x4")", "invalid escape at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.text), c.refusal) << c.text;
}

TEST(TextReader, NestingStopsAfter128Levels) {
  const auto nested = [](int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(128)).has_value());
  EXPECT_EQ(refusal_of(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Deeper input must be refused, not overflow the stack.
  EXPECT_EQ(refusal_of(std::string(100000, '[')), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(refusal_of(std::string(200, '{') ), "key must be a string at line 1 column 2");
}

TEST(TextReader, NumbersKeepTheirKind) {
  const struct {
    std::string text;
    Value value;
  } cases[] = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"2.0", Value(2.0)},
      {"1e2", Value(100.0)},
      {"-1.5E-3", Value(-0.0015)},
      {"1e-400", Value(0.0)},
      {"0.1", Value(0.1)},
      {"0." + std::string(200'000, '0') + "1e200010", Value(1e9)},
      {"1" + std::string(200'000, '0') + "e-199990", Value(1e10)},
      {"1" + std::string(200'000, '0') + "e-200400", Value(0.0)},
      {"0e" + std::string(30, '9'), Value(0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  auto negative_zero = parse("-0");
  ASSERT_TRUE(negative_zero.has_value());
  ASSERT_EQ(negative_zero->kind(), Kind::kFloat);
  EXPECT_TRUE(std::signbit(negative_zero->as_float()));
}

// Decimals of up to 22 places and 20 digits, on both sides of the digits
// that still fit a double exactly: each reads as the C library reads it.
TEST(TextReader, DecimalsReadAsTheNearestDouble) {
  std::mt19937_64 random(53);
  for (int i = 0; i < 200000; ++i) {
    const int length = 1 + i % 20;
    std::string digits;
    for (int k = 0; k < length; ++k) digits += static_cast<char>('0' + random() % 10);
    const std::size_t point = 1 + random() % 22;
    std::string text = point >= digits.size() ? "0." + std::string(point - digits.size(), '0') + digits
                                              : digits.substr(0, digits.size() - point) + "." +
                                                    digits.substr(digits.size() - point);
    if (text[0] == '0' && text[1] != '.') text = text.substr(text.find_first_not_of('0'));
    if (text[0] == '.') text = "0" + text;
    if (i % 2 == 1) text = "-" + text;
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_EQ(v->kind(), Kind::kFloat) << text;
    const double expected = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(v->as_float(), expected) << text;
    ASSERT_EQ(std::signbit(v->as_float()), std::signbit(expected)) << text;
  }
}

// Digits with and without a fraction, with exponents that leave the value
// a small power of ten away from its digits (read in one rounding) or far
// from them (read by the library), and past the float range's ends: each
// reads as the C library reads it, or is refused where it has no float.
TEST(TextReader, NumbersWithExponentsReadAsTheNearestDouble) {
  std::mt19937_64 random(54);
  for (int i = 0; i < 200000; ++i) {
    std::string text = i % 2 == 1 ? "-" : "";
    const int length = 1 + i % 20;
    text += static_cast<char>('1' + random() % 9);
    for (int k = 1; k < length; ++k) text += static_cast<char>('0' + random() % 10);
    if (random() % 2 == 0) text.insert(1 + random() % length + (i % 2), ".");
    if (text.back() == '.') text += '5';
    const int exponent = i % 3 == 0 ? static_cast<int>(random() % 60) - 30 : static_cast<int>(random() % 700) - 350;
    text += (i % 4 == 0 ? "E" : "e") + std::string(exponent >= 0 && i % 5 == 0 ? "+" : "") + std::to_string(exponent);
    const auto v = parse(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    if (std::isinf(expected)) {
      ASSERT_FALSE(v.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << text << " " << v.error().text();
    ASSERT_EQ(v->kind(), Kind::kFloat) << text;
    ASSERT_EQ(v->as_float(), expected) << text;
    ASSERT_EQ(std::signbit(v->as_float()), std::signbit(expected)) << text;
  }
}

// Decimals far from their digits, of up to nineteen digits, are rounded from
// those digits and a 128-bit power of five. The cases where that rounding is
// hardest: exactly halfway between two doubles (to the even one), just
// either side of halfway, the edges of the range and of the subnormals, a
// rounding that carries into the next binade, and every double's own
// shortest and seventeen-digit spellings at every exponent.
TEST(TextReader, DecimalsFarFromTheirDigitsRoundAsTheLibraryDoes) {
  std::vector<std::string> texts = {
      "9007199254740993e0", "9007199254740993.0", "9007199254740995e0", "9007199254740994.5e0",
      "18014398509481985e0", "18014398509481987e0", "36028797018963969e0", "72057594037927937e0",
      "9223372036854775807e0", "9223372036854776833e0", "9223372036854777855e0", "1844674407370955e4",
      "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "4.9e-324",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "2.2250738585072009e-308", "1e-320",
      "1.7976931348623157e308", "1.7976931348623158e308", "1.797693134862315708e308", "1e308",
      "9.999999999999999e22", "1e23", "8.98846567431158e307", "2.2204460492503131e-16",
      "7.2057594037927933e16", "1.4411518807585587e17", "5e-324", "3e-324", "1e-5", "9.99999e-6",
      "4.35679e-10", "1.0000000000000002", "1.00000000000000011102230246251565e0",
      "123456789012345678e-30", "1e-342", "1e-343", "17976931348623157e292", "12345678901234567890e-3"};
  std::mt19937_64 random(1729);
  char buffer[64];
  for (int i = 0; i < 100000; ++i) {
    // Any finite double above zero, spelled shortest and with seventeen digits.
    double x;
    do {
      x = std::bit_cast<double>(random() & 0x7FFFFFFFFFFFFFFFull);
    } while (!std::isfinite(x) || x == 0);
    texts.push_back(fmt::format("{}", x));
    std::snprintf(buffer, sizeof buffer, "%.16e", x);
    texts.push_back(buffer);
    // Halfway between two doubles from 2^53 to 2^63 (an integer of at most
    // nineteen digits), and one either side of it.
    const auto below = static_cast<double>(std::uint64_t{1} << (53 + random() % 10)) * (1 + (random() % 1000000) * 1e-7);
    const auto low = static_cast<std::uint64_t>(below);
    const auto high = static_cast<std::uint64_t>(std::nextafter(below, 1e30));
    const std::uint64_t half = low + (high - low) / 2;
    for (const std::uint64_t n : {half - 1, half, half + 1}) {
      texts.push_back(fmt::format("{}.0", n));
      std::string spelled = std::to_string(n);
      const std::size_t zeros = spelled.size() - 1 - spelled.find_last_not_of('0');
      texts.push_back(fmt::format("{}e{}", spelled.substr(0, spelled.size() - zeros), zeros));
    }
  }
  for (const std::string& text : texts) {
    const double expected = std::strtod(text.c_str(), nullptr);
    const auto v = parse(text);
    if (std::isinf(expected)) {
      ASSERT_FALSE(v.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << text << " " << v.error().text();
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->as_number()), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

// What the C library reads from a number's text, in the kind the reader keeps.
Value expected_number(const std::string& text) {
  const bool integer = text.find_first_of(".eE") == std::string::npos;
  errno = 0;
  if (integer && text[0] != '-') {
    const unsigned long long u = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == 0) return Value(static_cast<std::uint64_t>(u));
  } else if (integer && text != "-0") {
    const long long i = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == 0) return Value(static_cast<std::int64_t>(i));
  }
  return Value(std::strtod(text.c_str(), nullptr));
}

// Digits are read eight at a time where eight bytes remain: each number
// reads alike whatever follows it and wherever the text ends, across runs
// of 1 to 22 digits, fractions and exponents.
TEST(TextReader, NumbersReadAlikeWhereverTheirDigitsEnd) {
  std::vector<std::string> numbers = {
      "7", "12345678", "123456789", "1234567812345678", "9999999999999999", "1234567890123456789",
      "18446744073709551615", "18446744073709551616", "99999999999999999999", "9007199254740993",
      "-12345678", "-123456789", "-9223372036854775808", "-9223372036854775809", "0.5", "1.25",
      "12345678.5", "1234567.1234567", "12.12345678", "90071992.5474099", "9007199254740991.5",
      "0.00000001", "4.9e-324", "1.7976931348623157e308", "12345678e2", "1.5E+3", "-0.0", "0",
      "100000000000000000000", "1e7", "123.4e-5"};
  std::mt19937_64 random(88);
  for (int i = 0; i < 4000; ++i) {
    std::string text = random() % 2 == 0 ? "-" : "";
    const int length = 1 + static_cast<int>(random() % 22);
    text += static_cast<char>('1' + random() % 9);
    for (int k = 1; k < length; ++k) text += static_cast<char>('0' + random() % 10);
    if (random() % 2 == 0) {
      text += '.';
      for (int k = 0, places = 1 + static_cast<int>(random() % 12); k < places; ++k) {
        text += static_cast<char>('0' + random() % 10);
      }
    }
    if (random() % 8 == 0) text += "e" + std::to_string(static_cast<int>(random() % 40) - 20);
    numbers.push_back(std::move(text));
  }
  // What may end a run of digits, bytes beside '0' and '9' among them.
  const std::string after[] = {"]", ",1]", "  ]", "\n]", "\t]", "\r]", ",\"\u0080\u00b0\"]", ",\"\u00ba\u00ff\"]"};
  for (const auto& number : numbers) {
    const Value expected = expected_number(number);
    ASSERT_TRUE(parse(number).has_value()) << number;
    ASSERT_EQ(*parse(number), expected) << number;
    for (const auto& rest : after) {
      // Padded so the digits end at every place of an eight-byte read.
      for (int pad = 0; pad < 8; ++pad) {
        const std::string text = "[" + std::string(pad, ' ') + number + rest;
        auto v = parse(text);
        ASSERT_TRUE(v.has_value()) << text;
        ASSERT_EQ(v->as_array()[0], expected) << text;
        ASSERT_EQ(std::signbit(v->as_array()[0].as_number()), std::signbit(expected.as_number())) << text;
      }
    }
  }
}

// The refusals of numbers, wherever the text around them ends.
TEST(TextReader, NumberRefusalsHoldWithDigitsReadAtOnce) {
  const struct {
    std::string number;
    const char* refusal;
  } cases[] = {
      {"00000000000", "invalid number"},
      {"-0123456789", "invalid number"},
      {"012345678.5", "invalid number"},
      {"12345678.", "invalid number"},
      {"12345678.x", "invalid number"},
      {"1234567.e5", "invalid number"},
      {"12345678e", "invalid number"},
      {"1.2345678e+", "invalid number"},
      {"1" + std::string(400, '0'), "number out of range"},
      {"1.5e99999999", "number out of range"},
  };
  for (const auto& c : cases) {
    for (const char* rest : {"]", "]        "}) {
      const std::string text = "[" + c.number + rest;
      EXPECT_EQ(refusal_of(text).substr(0, std::string(c.refusal).size()), c.refusal) << text;
    }
  }
  // The bytes either side of the digits end a number's digits.
  EXPECT_EQ(refusal_of("[1234/5678]"), "expected `,` or `]` at line 1 column 6");
  EXPECT_EQ(refusal_of("[1234567:8]"), "expected `,` or `]` at line 1 column 9");
  EXPECT_EQ(refusal_of("[0.1234/5678]"), "expected `,` or `]` at line 1 column 8");
}

TEST(TextReader, StringsDecodeEscapesAndKeepUtf8) {
  auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "é😀", "\u0000"])");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "é😀");
  EXPECT_EQ(a[2].as_string(), "é😀");
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
}

TEST(TextReader, ParsedObjectKeepsTheLastOfRepeatedMembers) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(compact(*v), R"({"a":2,"b":3})");
}

TEST(TextReader, ObjectsComeOutInByteOrderWhateverTheTextsOrder) {
  std::string many_reversed = "{", many_sorted = "{";
  for (int i = 299; i >= 0; --i) {
    if (i < 299) many_reversed += ',';
    many_reversed += fmt_member(i);
  }
  for (int i = 0; i < 300; ++i) {
    if (i > 0) many_sorted += ',';
    many_sorted += fmt_member(i);
  }
  many_reversed += "}";
  many_sorted += "}";
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})"},
      {R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":2}]})", R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})"},
      {R"({"\u00e9":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {R"({"a\u0000":1,"a":2})", R"({"a":2,"a\u0000":1})"},
      {R"({"a_long_member_name_1":1,"a_long_member_name_0":2})",
       R"({"a_long_member_name_0":2,"a_long_member_name_1":1})"},
      {many_reversed, many_sorted},
      {many_sorted, many_sorted},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(compact(*v), c.written) << c.text;
    ASSERT_TRUE(v->is_object());
    for (const auto& [name, member] : v->as_object()) {
      EXPECT_EQ(v->find(name), &member) << name;
    }
  }
}

TEST(TextReader, UnorderedObjectsOfEverySizeKeepTheLastOfEachName) {
  // Small objects are sorted in place and large ones otherwise; both must
  // keep byte order and the later of two equal names.
  std::mt19937 random(11);
  for (int size = 1; size <= 40; ++size) {
    std::vector<int> order;
    for (int i = 0; i < size; ++i) order.push_back(i % (size / 2 + 1));
    std::shuffle(order.begin(), order.end(), random);
    std::string text = "{";
    std::map<std::string, int> expected;
    for (int i = 0; i < size; ++i) {
      const std::string name = (order[i] % 3 ? "n" : "a_long_member_name_") + std::to_string(order[i]);
      text += fmt::format("{}\"{}\":{}", i > 0 ? "," : "", name, i);
      expected[name] = i;
    }
    text += "}";
    std::string written = "{";
    for (const auto& [name, i] : expected) {
      written += fmt::format("{}\"{}\":{}", written.size() > 1 ? "," : "", name, i);
    }
    written += "}";
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(compact(*v), written) << text;
  }
}

TEST(TextReader, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  // Plain bytes are skipped many at a time: put each kind of special byte at
  // every offset of a long string, and past its end.
  const struct {
    std::string raw;      // in the text
    std::string decoded;  // in the value
  } specials[] = {{"\\n", "\n"}, {"\\\"", "\""}, {"\\u00e9", "é"}, {"é", "é"}, {"\xf0\x9f\x98\x80", "😀"}};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string text =
          fmt::format("\"{}{}{}\"", std::string(at, 'a'), special.raw, std::string(40 - at, 'b'));
      auto v = parse(text);
      ASSERT_TRUE(v.has_value()) << text;
      EXPECT_EQ(v->as_string(), std::string(at, 'a') + special.decoded + std::string(40 - at, 'b')) << text;
    }
  }
  for (std::size_t at = 0; at <= 40; ++at) {
    const std::string prefix = fmt::format("\"{}", std::string(at, 'a'));
    const std::string column = std::to_string(at + 2);
    EXPECT_EQ(refusal_of(prefix + "\x01" + "bbbbbbbbbb\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    EXPECT_EQ(refusal_of(prefix + "\xff" + "bbbbbbbbbb\""),
              "invalid unicode code point at line 1 column " + column);
    EXPECT_EQ(refusal_of(prefix), "EOF while parsing a string at line 1 column " + std::to_string(at + 1));
  }
}

TEST(TextReader, StringsAcceptExactlyWellFormedUtf8) {
  // Every lead byte with the second bytes on the edges of the allowed
  // ranges (overlong forms, surrogates, past U+10FFFF), complete, cut short
  // by the closing quote, and followed by more text in other scripts.
  const unsigned char seconds[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
  // What follows the second byte.
  const std::string tails[] = {"", "\x80", "\x80\x80", "\x80" "A", "\x80\x80" "A", "\xC0"};
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned char second : seconds) {
      for (const std::string& tail : tails) {
        const std::string bytes = std::string{static_cast<char>(lead), static_cast<char>(second)} + tail;
        const std::string plain(20, 'a');
        for (const std::string& content : {bytes, "\xd0\x96" + bytes + "\xd0\x96\xe3\x83\x8e",
                                           plain + bytes + plain + "\xe3\x83\x8e"}) {
          auto v = parse("\"" + content + "\"");
          ASSERT_EQ(v.has_value(), valid_utf8(content)) << lead << " " << int{second} << " " << tail.size();
          if (v) {
            EXPECT_EQ(v->as_string(), content);
          } else {
            EXPECT_EQ(v.error().message, "invalid unicode code point");
          }
        }
      }
    }
  }
}

// Random documents of every shape: arrays and objects of scalars, which are
// built where they stay, broken by nested containers, long strings and long
// names at any place, and long enough to cross the arena's chunks.
TEST(TextReader, RandomDocumentsReadBackEqual) {
  std::mt19937_64 random(20261214);
  const auto below = [&](std::uint64_t n) { return random() % n; };
  const auto scalar = [&]() -> Node {
    switch (below(7)) {
      case 0: return Node(static_cast<std::uint64_t>(below(1000)));
      case 1: return Node(-static_cast<std::int64_t>(below(1u << 30)) - 1);
      case 2: return Node(static_cast<double>(below(100000)) / 1000);
      case 3: return Node(std::string(below(15), 'x'));
      case 4: return Node(std::string(15 + below(40), 'y') + "\n\u00e9");
      case 5: return Node(below(2) == 0);
      default: return Node();
    }
  };
  const auto name = [&] {
    return below(5) == 0 ? "a_member_name_past_fourteen_" + std::to_string(below(50)) : "m" + std::to_string(below(40));
  };
  std::function<Node(int)> tree = [&](int depth) -> Node {
    if (depth == 0 || below(3) == 0) return scalar();
    // Mostly short; of scalars only, now and then more than a chunk holds.
    const bool nesting = below(2) == 0;
    const std::uint64_t size = !nesting && below(8) == 0 ? below(6000) : below(30);
    Node n = below(2) == 0 ? Node::array() : Node::object();
    for (std::uint64_t i = 0; i < size; ++i) {
      Node element = nesting && below(4) == 0 ? tree(depth - 1) : scalar();
      if (n.kind() == Kind::kArray) {
        n.push(std::move(element));
      } else {
        n.add(name(), std::move(element));
      }
    }
    return n;
  };
  for (int round = 0; round < 20; ++round) {
    Node doc = Node::array();
    for (int i = 0; i < 40; ++i) doc.push(tree(4));
    auto v = parse(compact(doc));
    ASSERT_TRUE(v.has_value()) << round;
    ASSERT_EQ(*v, to_value(doc)) << round;
  }
  // One document large enough for the chunks of large documents.
  std::string text = "[";
  Value::Array expected;
  while (text.size() < (std::size_t{5} << 20)) {
    const Node element = tree(3);
    text += (expected.empty() ? "" : ",") + compact(element);
    expected.push_back(to_value(element));
  }
  text += "]";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, Value(std::move(expected)));
}

// Strings read into a document, at the lengths where their keeping
// changes: inside the value, in the arena's chunks, in blocks of their own.
TEST(TextReader, StringsOfEveryKeepingReadWhole) {
  for (std::size_t length : {14, 15, 255, 256, 16383, 16384, 65536, 70001}) {
    std::string text(length, 'a');
    for (std::size_t i = 0; i < length; i += 97) text[i] = static_cast<char>('a' + i % 26);
    auto v = parse("[\"" + text + "\",{\"" + text + "\":\"" + text + "\\n\"}]");
    ASSERT_TRUE(v.has_value()) << length;
    const auto& array = v->as_array();
    EXPECT_EQ(array[0].as_string(), text) << length;
    const auto& [name, member] = *array[1].as_object().begin();
    EXPECT_EQ(name, text) << length;
    EXPECT_EQ(member.as_string(), text + "\n") << length;
  }
}

// The outermost container of many nested ones keeps the buffer its elements
// were gathered in: it must then behave as any other array or object, when
// grown, shrunk, copied, and outlived by a part moved out of it.
TEST(TextReader, OutermostContainersOfManyElementsBehaveAsAnyOther) {
  for (int count : {63, 64, 65, 100, 128, 129, 5000}) {
    Node array = Node::array();
    Node object = Node::object();
    for (int i = 0; i < count; ++i) {
      array.push(Node::array().push(i).push(std::string(20, 'x')));
      // Out of order, so the object is sorted after reading.
      object.add("n" + std::to_string((i * 7919) % count), Node::object().add("i", i));
    }
    for (const Node& doc : {array, object}) {
      auto v = parse(compact(doc));
      ASSERT_TRUE(v.has_value()) << count;
      const Value expected = to_value(doc);
      ASSERT_EQ(*v, expected) << count;
      Value copy = *v;
      Value part;
      if (v->is_array()) {
        auto& elements = v->as_array();
        part = std::move(elements[count / 2]);
        for (int i = 0; i < 300; ++i) elements.push_back(Value(i));
        elements.erase(elements.begin());
        EXPECT_EQ(elements.size(), static_cast<std::size_t>(count + 299)) << count;
        EXPECT_EQ(elements.back(), Value(299)) << count;
      } else {
        auto& members = v->as_object();
        part = std::move(members.at("n0"));
        for (int i = 0; i < 300; ++i) members.insert_or_assign("z" + std::to_string(i), Value(i));
        EXPECT_EQ(members.erase("n0"), 1u) << count;
        EXPECT_EQ(members.at("z299"), Value(299)) << count;
      }
      EXPECT_EQ(copy, expected) << count;
      v = Value();
      if (copy.is_array()) {
        EXPECT_EQ(part, copy.as_array()[count / 2]) << count;
      } else {
        EXPECT_EQ(part, copy.as_object().at("n0")) << count;
      }
    }
  }
}

TEST(TextReader, WrittenTextReadsBackEqual) {
  const Value v = Value::object({{"f", Value::array({0.1, -0.0, 1e16, 1e-7, 1000.0})},
                                 {"s", "\x01\"é\n"},
                                 {"i", Value::array({std::int64_t{-7}, std::uint64_t{7}})}});
  auto back = parse(compact(v));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, v);
  auto pretty_back = parse(pretty(v));
  ASSERT_TRUE(pretty_back.has_value());
  EXPECT_EQ(*pretty_back, v);
}

}  // namespace
}  // namespace codec
