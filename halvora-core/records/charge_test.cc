/*
 * Tests how charge keys are spelled as canonical text and as JSON, and the JSON of file positions,
 * charge methods, print outcomes and pending charges. Small builders make the values, and tables
 * pair a value or an input with its exact text or refusal message. Records are written in two
 * orders: text_of keeps declaration order, while value_text_of sorts members by name. Readers have
 * to take both, and arrays too. Since the expected texts are literals, a change to the written
 * form fails here even when it would still read back.
 */
#include "halvora-core/records/charge.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/record_testing.h"

namespace halvora {
namespace {

using namespace halvora::test_support;

// Appears literally in many expected texts below, so changing it means changing those as well.
constexpr std::string_view kPrintText = "01900000-0000-7000-8000-000000000001";

// Dereferences the parse result unchecked, so the text has to be a valid id. The same holds for
// at(), whose callers must pass a timestamp that parses.
PrintId print_id() { return *PrintId::from_str(kPrintText); }
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// The defaults give the key behind most print cases: tool 0, segment 2. Tests name only the part
// they vary.
ChargeKey print_key(std::int64_t tool = 0, std::uint32_t segment = 2) {
  return {ChargeKey::Print{print_id(), tool, segment}};
}
// The default file name holds a colon on purpose for these tests: it shows that the last part of
// the canonical text is written as it is, without doubling. Generation 1, print number 7 and tool
// 0 differ from one another, so swapped numbers would show up in the text.
ChargeKey unobserved_key(std::string origin = "local", std::string file_name = "cube:left.gcode",
                         std::uint32_t generation = 1, std::int64_t print_number = 7,
                         std::int64_t tool = 0) {
  return {ChargeKey::Unobserved{std::move(origin), std::move(file_name), generation, print_number,
                                tool}};
}

using Refusals = std::vector<std::pair<std::string, std::string>>;

// --- Canonical text ------------------------------------------------------------

TEST(ChargeKeyCanonicalTest, WritesEachKindOfKey) {
  // The numbers come before the file name, so the name can hold colons without confusing a reader:
  // whatever follows the fourth number separator is the name. An empty origin or name still leaves
  // its separators in place, as in "unobserved::1:7:0:cube:left.gcode". The extremes of the 32-bit
  // and 64-bit fields are written in full, with no clamping.
  const std::vector<std::pair<ChargeKey, std::string>> cases = {
      {print_key(), "print:01900000-0000-7000-8000-000000000001:0:2"},
      {print_key(-1, 0), "print:01900000-0000-7000-8000-000000000001:-1:0"},
      {print_key(0, std::numeric_limits<std::uint32_t>::max()),
       "print:01900000-0000-7000-8000-000000000001:0:4294967295"},
      {unobserved_key(), "unobserved:local:1:7:0:cube:left.gcode"},
      {unobserved_key("", "cube:left.gcode"), "unobserved::1:7:0:cube:left.gcode"},
      {unobserved_key("local", ""), "unobserved:local:1:7:0:"},
      {unobserved_key("sdcard", "f.gcode", 0, -3, -1), "unobserved:sdcard:0:-3:-1:f.gcode"},
      {unobserved_key("local", "f", std::numeric_limits<std::uint32_t>::max(),
                      std::numeric_limits<std::int64_t>::min(), 0),
       "unobserved:local:4294967295:-9223372036854775808:0:f"},
  };
  for (const auto& [key, text] : cases) {
    EXPECT_EQ(key.canonical(), text);
  }
}

// Only the colon is treated specially in an origin. Backslashes, percent sequences, semicolons,
// spaces and non-ASCII bytes pass through, so there is no second escape character that would
// itself need escaping.
TEST(ChargeKeyCanonicalTest, AnOriginWithoutTheSeparatorIsWrittenUnchanged) {
  for (const char* origin : {"local", "sdcard", "", "a\\b", "a%3Ab", "a;b", "usb drive", "é"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(unobserved_key(origin, "f:g").canonical(),
              "unobserved:" + std::string(origin) + ":1:7:0:f:g");
  }
}

// A colon inside the origin is doubled and a single one ends it. That keeps the text unambiguous
// although origin and file name are both free text.
TEST(ChargeKeyCanonicalTest, AnOriginHoldingTheSeparatorCannotShareAText) {
  // Written with every `:` as is, these two keys would both read
  // "unobserved:a:1:2:3:0:f.gcode".
  const ChargeKey colon_origin = unobserved_key("a:1", "f.gcode", 2, 3, 0);
  // Here the 1, 2 and 3 are generation, print number and tool, and the 0 belongs to the file name.
  // In the key above, the 1 is part of the origin and 2, 3 and 0 are the numbers.
  const ChargeKey colon_file = unobserved_key("a", "0:f.gcode", 1, 2, 3);
  EXPECT_EQ(colon_origin.canonical(), "unobserved:a::1:2:3:0:f.gcode");
  EXPECT_EQ(colon_file.canonical(), "unobserved:a:1:2:3:0:f.gcode");
  // Reading back shows that the doubled colon is undone, so the first origin returns as "a:1" and
  // not "a::1".
  EXPECT_EQ(ChargeKey::from_canonical(colon_origin.canonical()), colon_origin);
  EXPECT_EQ(ChargeKey::from_canonical(colon_file.canonical()), colon_file);

  // Origins made of colons, or ending in one, put the doubled pairs right beside the closing
  // separator. For ":" the text has four colons in a row: one after the kind, two for the origin
  // and one to end it. Pairs therefore have to be taken from the left, leaving the odd colon as
  // the end.
  EXPECT_EQ(unobserved_key(":", "f").canonical(), "unobserved::::1:7:0:f");
  EXPECT_EQ(unobserved_key("a:", "f").canonical(), "unobserved:a:::1:7:0:f");
  EXPECT_EQ(unobserved_key("::b", "f").canonical(), "unobserved:::::b:1:7:0:f");
}

// The keys lean on the awkward places: empty parts, colons at either end of an origin or name, an
// origin that looks like a run of numbers, and integer limits. The backslash before a colon checks
// that it does not act as an escape.
TEST(ChargeKeyCanonicalTest, EveryKeyReadsBackFromItsText) {
  const std::vector<ChargeKey> keys = {
      print_key(),
      print_key(-1, 0),
      print_key(std::numeric_limits<std::int64_t>::max(),
                std::numeric_limits<std::uint32_t>::max()),
      unobserved_key(),
      unobserved_key("", ""),
      unobserved_key("local", ":"),
      unobserved_key("local", "a::b:"),
      unobserved_key(":", ""),
      unobserved_key("a:", "f"),
      unobserved_key(":a", ":f"),
      unobserved_key("a::1:2:3", "0:f", 4, -5, 6),
      unobserved_key("a\\:b", "f"),
      unobserved_key("local", "f", 0, std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::int64_t>::min()),
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.canonical());
    EXPECT_EQ(ChargeKey::from_canonical(key.canonical()), key);
  }
  // Distinct keys, distinct texts.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Starting at i + 1 compares each pair once and never a key with itself. A shared text would
    // make two charges indistinguishable wherever the text stands for the key.
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_NE(keys[i].canonical(), keys[j].canonical()) << keys[i].canonical();
    }
  }
}

// Reading is strict so that one key has exactly one text. If "+0", "00" or "-0" were taken for 0,
// different texts would name the same key and comparing texts would no longer compare keys.
TEST(ChargeKeyCanonicalTest, ReadsOnlyTheWritersOwnSpelling) {
  const std::string id(kPrintText);
  // The near misses cover missing and extra parts, signs and leading zeros, a trailing space,
  // uppercase and one past each limit: 4294967296 for 32 bits unsigned, 9223372036854775808 for 64
  // bits signed. In "unobserved:local::7:0:f" the doubled colon makes the origin "local:7", then 0
  // is the generation and "f" fails as the print number. In "unobserved:a::" the pair belongs to
  // the origin, which is then never ended.
  for (const std::string& text : std::vector<std::string>{
           "", "print", "print:", "print:" + id, "print:" + id + ":0",
           "print:" + id + ":0:", "print:" + id + ":+0:2", "print:" + id + ":00:2",
           "print:" + id + ":-0:2", "print:" + id + ":0:02", "print:" + id + ":0:-1",
           "print:" + id + ":0:4294967296", "print:" + id + ":0:2:", "print:" + id + ":0:2 ",
           "print:" + id + ":x:2", "print:01900000-0000-7000-8000-00000000000A:0:2", "print::0:2",
           "Print:" + id + ":0:2", "unobserved:", "unobserved:local", "unobserved:local:1:7:0",
           "unobserved:local:01:7:0:f", "unobserved:local:1:+7:0:f", "unobserved:local:1:7::f",
           "unobserved:local::7:0:f", "unobserved:local:-1:7:0:f",
           "unobserved:local:4294967296:7:0:f", "unobserved:local:1:7:9223372036854775808:f",
           // An undoubled `:` ends the origin, so what follows must be the generation.
           "unobserved:a:b:1:7:0:f", "unobserved:a::", "unobserved::::", "charge:local:1:7:0:f"}) {
    EXPECT_EQ(ChargeKey::from_canonical(text), std::nullopt) << text;
  }
}

// --- JSON forms of a key --------------------------------------------------------

TEST(ChargeKeyJsonTest, WritesTagFirstAsTextAndByNameAsValue) {
  // The tag "key" leads and the members follow in declaration order, so tool comes before segment.
  EXPECT_EQ(text_of(print_key()),
            R"({"key":"print","print_id":"01900000-0000-7000-8000-000000000001","tool":0,)"
            R"("segment":2})");
  EXPECT_EQ(text_of(unobserved_key()),
            R"({"key":"unobserved","origin":"local","file_name":"cube:left.gcode",)"
            R"("generation":1,"print_number":7,"tool":0})");
  // Sorting by name moves segment ahead of tool. For the other kind it also moves the tag, which
  // lands between generation and origin, so a reader cannot count on seeing the tag first.
  EXPECT_EQ(value_text_of(print_key()),
            R"({"key":"print","print_id":"01900000-0000-7000-8000-000000000001","segment":2,)"
            R"("tool":0})");
  EXPECT_EQ(value_text_of(unobserved_key()),
            R"({"file_name":"cube:left.gcode","generation":1,"key":"unobserved",)"
            R"("origin":"local","print_number":7,"tool":0})");
  EXPECT_EQ(text_of(print_key(-1, 0)),
            R"({"key":"print","print_id":"01900000-0000-7000-8000-000000000001","tool":-1,)"
            R"("segment":0})");
}

TEST(ChargeKeyJsonTest, ReadsEveryForm) {
  // The id with its JSON quotes included, ready to be spliced into an object or an array.
  const std::string id = R"(")" + std::string(kPrintText) + R"(")";
  // One key has several accepted spellings: members in either written order, the tag in last
  // place, and an array that starts with the tag and lists the members in declaration order. The
  // tag-last row needs a reader that holds on to members until it knows which kind they belong to.
  const std::vector<std::pair<std::string, ChargeKey>> cases = {
      {text_of(print_key()), print_key()},
      {value_text_of(print_key()), print_key()},
      {R"({"print_id":)" + id + R"(,"tool":0,"segment":2,"key":"print"})", print_key()},
      {R"(["print",)" + id + ",0,2]", print_key()},
      {text_of(unobserved_key()), unobserved_key()},
      {value_text_of(unobserved_key()), unobserved_key()},
      {R"(["unobserved","","",4294967295,-9223372036854775808,-1])",
       unobserved_key("", "", std::numeric_limits<std::uint32_t>::max(),
                      std::numeric_limits<std::int64_t>::min(), -1)},
      {R"({"key":"print","print_id":)" + id + R"(,"tool":0,"segment":4294967295})",
       print_key(0, std::numeric_limits<std::uint32_t>::max())},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    auto read = codec::from_text(text, &ChargeKey::read);
    // The fatal form of the check leaves the test on a refusal, so the dereference below only
    // happens when there is a value.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, key);
  }
}

TEST(ChargeKeyJsonTest, Refusals) {
  const std::string id = R"(")" + std::string(kPrintText) + R"(")";
  // A complete and valid set of print members. Rows that add a bad tag or one extra member to it
  // have a single fault, so the message can only be about that.
  const std::string print_members = R"("print_id":)" + id + R"(,"tool":0,"segment":2)";
  // Array lengths leave out the tag: ["print", id, 0] is reported as length 2 of 3. Too many
  // elements get a different message from too few. Numbers are told apart by form before range:
  // 2.0 is a floating point type error even though it is whole, 9223372036854775808 is an integer
  // out of range, and 18446744073709551616 no longer fits 64 bits unsigned and so is reported as
  // floating point.
  const Refusals cases = {
      {R"("print")", R"(invalid type: string "print", expected internally tagged enum ChargeKey)"},
      {"3", "invalid type: integer `3`, expected internally tagged enum ChargeKey"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum ChargeKey"},
      {"null", "invalid type: null, expected internally tagged enum ChargeKey"},
      {R"({"key":"segment",)" + print_members + "}",
       "unknown variant `segment`, expected `print` or `unobserved`"},
      {R"({"key":0,)" + print_members + "}",
       "invalid type: integer `0`, expected variant identifier"},
      {R"({"key":"print","key":"print",)" + print_members + "}", "duplicate field `key`"},
      {"{" + print_members + "}", "missing field `key`"},
      {"[]", "missing field `key`"},
      {R"({"key":"print",)" + print_members + R"(,"origin":"local"})",
       "unknown field `origin`, expected one of `print_id`, `tool`, `segment`"},
      {R"({"key":"unobserved","origin":"local","file_name":"f","generation":1,)"
       R"("print_number":7,"segment":0})",
       "unknown field `segment`, expected one of `origin`, `file_name`, `generation`, "
       "`print_number`, `tool`"},
      {R"({"key":"print",)" + print_members + R"(,"tool":1})", "duplicate field `tool`"},
      {R"({"key":"unobserved","origin":"local","file_name":"f","generation":1,)"
       R"("print_number":7})",
       "missing field `tool`"},
      {R"({"key":"print","segment":2})", "missing field `print_id`"},
      {R"(["print",)" + id + ",0]",
       "invalid length 2, expected struct variant ChargeKey::Print with 3 elements"},
      {R"(["print",)" + id + ",0,2,9]", "invalid length 4, expected 3 elements in sequence"},
      {R"(["unobserved","local","f",1,7])",
       "invalid length 4, expected struct variant ChargeKey::Unobserved with 5 elements"},
      {R"(["unobserved","local","f",1,7,0,0])",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"key":"print","print_id":7,"tool":0,"segment":2})",
       "invalid type: integer `7`, expected a string"},
      {R"({"key":"print","print_id":"01900000-0000-7000-8000-00000000000A","tool":0,"segment":2})",
       "PrintId is not valid: expected the lowercase spelling, found an uppercase character in "
       "\"01900000-0000-7000-8000-00000000000A\""},
      {R"({"key":"print","print_id":)" + id + R"(,"tool":0,"segment":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"key":"print","print_id":)" + id + R"(,"tool":0,"segment":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"key":"print","print_id":)" + id + R"(,"tool":0,"segment":2.0})",
       "invalid type: floating point `2.0`, expected u32"},
      {R"({"key":"print","print_id":)" + id + R"(,"tool":9223372036854775808,"segment":2})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"key":"print","print_id":)" + id + R"(,"tool":1e2,"segment":2})",
       "invalid type: floating point `100.0`, expected i64"},
      {R"({"key":"print","print_id":)" + id + R"(,"tool":18446744073709551616,"segment":2})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {R"(["unobserved",null,"f",1,7,0])", "invalid type: null, expected a string"},
      {R"(["unobserved","local","f",-1,7,0])", "invalid value: integer `-1`, expected u32"},
      {R"(["unobserved","local","f",1,"7",0])", R"(invalid type: string "7", expected i64)"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    // Compares the message alone. The line and column that text errors also carry are checked in
    // TextRefusalsCarryThePosition.
    EXPECT_EQ(ok_or_message(codec::from_text(text, &ChargeKey::read)), message);
  }
}

// --- File positions, methods and outcomes ---------------------------------------

TEST(FilePositionTest, WritesDeclarationOrderAsTextAndNameOrderAsValue) {
  // The size is larger than the byte count and the names sort differently from the declaration, so
  // the two expected texts below differ only in where size_bytes stands.
  const FilePosition sized{1048576, 4194304, at("2026-03-01T10:15:30Z")};
  EXPECT_EQ(text_of(sized),
            R"({"bytes":1048576,"size_bytes":4194304,"observed_at":"2026-03-01T10:15:30Z"})");
  EXPECT_EQ(value_text_of(sized),
            R"({"bytes":1048576,"observed_at":"2026-03-01T10:15:30Z","size_bytes":4194304})");
  // An absent size leaves the member out; it is not written as null. What remains is bytes and
  // observed_at, already in name order, which is why both writers then agree.
  const FilePosition unsized{1048576, std::nullopt, at("2026-03-01T10:15:30Z")};
  EXPECT_EQ(text_of(unsized), R"({"bytes":1048576,"observed_at":"2026-03-01T10:15:30Z"})");
  EXPECT_EQ(value_text_of(unsized), text_of(unsized));
  // Negative numbers are written as they are. The type itself sets no lower bound on either count.
  EXPECT_EQ(text_of(FilePosition{-5, -1, at("2026-03-01T10:15:30Z")}),
            R"({"bytes":-5,"size_bytes":-1,"observed_at":"2026-03-01T10:15:30Z"})");
}

TEST(FilePositionTest, ReadsEveryForm) {
  // The value that four spellings below must yield: size left out, members swapped, size null, and
  // null in an array.
  const FilePosition seven{7, std::nullopt, at("2026-03-01T10:15:30Z")};
  // An array has no names, so an unknown size needs an explicit null to hold its place. The last
  // row gives the time with an offset: 11:15:30 at +01:00 is the same instant as 10:15:30Z, and
  // the two must compare equal.
  const std::vector<std::pair<std::string, FilePosition>> cases = {
      {R"({"bytes":7,"observed_at":"2026-03-01T10:15:30Z"})", seven},
      {R"({"observed_at":"2026-03-01T10:15:30Z","bytes":7})", seven},
      {R"({"bytes":7,"size_bytes":null,"observed_at":"2026-03-01T10:15:30Z"})", seven},
      {R"([7,null,"2026-03-01T10:15:30Z"])", seven},
      {R"([-7,100,"2026-03-01T11:15:30+01:00"])",
       FilePosition{-7, 100, at("2026-03-01T10:15:30Z")}},
  };
  for (const auto& [text, position] : cases) {
    SCOPED_TRACE(text);
    auto read = codec::from_text(text, &FilePosition::read);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, position);
  }
}

TEST(FilePositionTest, Refusals) {
  // A short array is reported by the place of the first required element it lacks, not by its own
  // length. "[7]" supplies bytes, the optional size counts as absent, and observed_at at index 2
  // is missing, hence "invalid length 2", the same as for "[7,100]". With several members missing
  // from an object, the first in declaration order is named. The row with "soon" takes its message
  // from Timestamp, so it follows that parser's wording.
  const Refusals cases = {
      {R"({"bytes":9223372036854775808,"observed_at":"2026-03-01T10:15:30Z"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"bytes":1.0,"observed_at":"2026-03-01T10:15:30Z"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"bytes":7,"size_bytes":"big","observed_at":"2026-03-01T10:15:30Z"})",
       R"(invalid type: string "big", expected i64)"},
      {R"({"bytes":7})", "missing field `observed_at`"},
      {R"({"size_bytes":7})", "missing field `bytes`"},
      {R"({"bytes":7,"offset":1,"observed_at":"2026-03-01T10:15:30Z"})",
       "unknown field `offset`, expected one of `bytes`, `size_bytes`, `observed_at`"},
      {R"({"bytes":7,"bytes":7,"observed_at":"2026-03-01T10:15:30Z"})", "duplicate field `bytes`"},
      {"[]", "invalid length 0, expected struct FilePosition with 3 elements"},
      {"[7]", "invalid length 2, expected struct FilePosition with 3 elements"},
      {"[7,100]", "invalid length 2, expected struct FilePosition with 3 elements"},
      {R"([7,100,"2026-03-01T10:15:30Z",1])", "trailing characters"},
      {"7", "invalid type: integer `7`, expected struct FilePosition"},
      {R"({"bytes":7,"observed_at":"soon"})", Timestamp::from_str("soon").error().message()},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ok_or_message(codec::from_text(text, &FilePosition::read)), message);
  }
}

TEST(ChargeMethodTest, WritesAndReadsItsNames) {
  // These names are part of stored records, so renaming one would leave earlier records
  // unreadable.
  const std::vector<std::pair<ChargeMethod, std::string>> names = {
      {ChargeMethod::kSlicerEstimate, "slicer_estimate"},
      {ChargeMethod::kGcodeExtrusion, "gcode_extrusion"},
      {ChargeMethod::kFileFraction, "file_fraction"},
      {ChargeMethod::kUnobservedEstimate, "unobserved_estimate"},
  };
  for (const auto& [method, text] : names) {
    EXPECT_EQ(codec::compact(to_json(method)), '"' + text + '"');
    // Comparing the result with a plain method is true only if the read succeeded and gave that
    // method, so no separate success check is needed.
    EXPECT_EQ(codec::from_text('"' + text + '"', &read_charge_method), method);
    // A method also reads from an object with the name as its only member and null as the value,
    // as in {"file_fraction":null}. Writing always gives the plain string.
    EXPECT_EQ(codec::from_text(R"({")" + text + R"(":null})", &read_charge_method), method);
  }
  // The display name is a separate spelling from the stored one and is not read back here.
  EXPECT_EQ(display_name(ChargeMethod::kGcodeExtrusion), "GcodeExtrusion");
}

TEST(ChargeMethodTest, Refusals) {
  // Names are case sensitive. In the object form the value must be null and no second member may
  // follow, which is why the row with two methods fails although both names are known. Input that
  // ends early gets its own end-of-file message, different inside an object and before any value.
  const Refusals cases = {
      {R"("File_Fraction")",
       "unknown variant `File_Fraction`, expected one of `slicer_estimate`, `gcode_extrusion`, "
       "`file_fraction`, `unobserved_estimate`"},
      {R"({"estimate":null})",
       "unknown variant `estimate`, expected one of `slicer_estimate`, `gcode_extrusion`, "
       "`file_fraction`, `unobserved_estimate`"},
      {R"({"file_fraction":1})", "invalid type: integer `1`, expected unit"},
      {R"({"file_fraction":null,"gcode_extrusion":null})", "expected value"},
      {R"({"file_fraction":null)", "EOF while parsing an object"},
      {R"({1:null})", "key must be a string"},
      {R"({})", "expected value"},
      {"1", "expected value"},
      {"[]", "expected value"},
      {"true", "expected value"},
      {"null", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ok_or_message(codec::from_text(text, &read_charge_method)), message);
  }
}

TEST(PrintOutcomeTest, WritesAndReadsTheStoresTagText) {
  for (auto outcome : {PrintOutcome::kCompleted, PrintOutcome::kCancelled, PrintOutcome::kFailed}) {
    // Outcomes go through an in-memory value here, not JSON text. The tag built from name() must
    // equal what to_json gives and must read back to the same outcome.
    const codec::Value tag(name(outcome));
    EXPECT_EQ(codec::to_value(to_json(outcome)), tag);
    EXPECT_EQ(codec::from_value(tag, &read_print_outcome), outcome);
  }
  EXPECT_EQ(name(PrintOutcome::kCancelled), "cancelled");
  EXPECT_EQ(display_name(PrintOutcome::kCancelled), "Cancelled");
  // An error from a value has no line or column, so the full error text is just the message.
  EXPECT_EQ(codec::from_value(codec::Value("aborted"), &read_print_outcome).error().text(),
            "unknown variant `aborted`, expected one of `completed`, `cancelled`, `failed`");
}

// --- Pending charges -------------------------------------------------------------

PendingCharge bare_pending() {
  // Leaves the three optional members empty, so its text shows what is written when nothing
  // optional is known. The length 412.5 is exact in binary and prints without rounding.
  return PendingCharge{
      .charge_key = print_key(),
      .print_id = print_id(),
      .tool = 0,
      .length_mm = 412.5,
      .method = ChargeMethod::kGcodeExtrusion,
      .analysed_length_mm = std::nullopt,
      .position = std::nullopt,
      .note = std::nullopt,
      .pended_at = at("2025-06-01T12:00:00Z"),
  };
}

PendingCharge full_pending() {
  PendingCharge pending = bare_pending();
  // The origin holds a colon to show that JSON keeps it as "a:b"; doubling belongs to the
  // canonical text alone. The key's own tool stays 0 while the charge's tool becomes -1, so mixing
  // up the two members would be noticed.
  pending.charge_key = unobserved_key("a:b");
  pending.tool = -1;
  pending.method = ChargeMethod::kFileFraction;
  pending.analysed_length_mm = 1000.0;
  pending.position = FilePosition{5, 10, at("2025-06-01T11:59:00Z")};
  pending.note = "moved over from the charge";
  return pending;
}

// Serves as expected output, as valid input, and as the base the refusal cases cut and extend.
// Those cuts rely on pended_at being the last member and on the closing brace being the last
// character.
constexpr std::string_view kBarePendingText =
    R"({"charge_key":{"key":"print","print_id":"01900000-0000-7000-8000-000000000001",)"
    R"("tool":0,"segment":2},"print_id":"01900000-0000-7000-8000-000000000001","tool":0,)"
    R"("length_mm":412.5,"method":"gcode_extrusion","pended_at":"2025-06-01T12:00:00Z"})";

TEST(PendingChargeTest, WritesTheStoredText) {
  EXPECT_EQ(text_of(bare_pending()), kBarePendingText);
  // With all members present the optional ones sit between method and pended_at, and the nested
  // key and position keep declaration order too. A whole length such as 1000 keeps its ".0".
  EXPECT_EQ(text_of(full_pending()),
            R"({"charge_key":{"key":"unobserved","origin":"a:b","file_name":"cube:left.gcode",)"
            R"("generation":1,"print_number":7,"tool":0},)"
            R"("print_id":"01900000-0000-7000-8000-000000000001","tool":-1,"length_mm":412.5,)"
            R"("method":"file_fraction","analysed_length_mm":1000.0,"position":{"bytes":5,)"
            R"("size_bytes":10,"observed_at":"2025-06-01T11:59:00Z"},)"
            R"("note":"moved over from the charge","pended_at":"2025-06-01T12:00:00Z"})");
}

TEST(PendingChargeTest, WritesThePayloadValueByName) {
  // Sorting by name reaches into nested objects: the key's tag falls after generation, and
  // observed_at comes before size_bytes inside the position.
  EXPECT_EQ(value_text_of(full_pending()),
            R"({"analysed_length_mm":1000.0,"charge_key":{"file_name":"cube:left.gcode",)"
            R"("generation":1,"key":"unobserved","origin":"a:b","print_number":7,"tool":0},)"
            R"("length_mm":412.5,"method":"file_fraction","note":"moved over from the charge",)"
            R"("pended_at":"2025-06-01T12:00:00Z","position":{"bytes":5,)"
            R"("observed_at":"2025-06-01T11:59:00Z","size_bytes":10},)"
            R"("print_id":"01900000-0000-7000-8000-000000000001","tool":-1})");
}

TEST(PendingChargeTest, ReadsEveryForm) {
  // The tag comes last here, which checks that the nested key can be read in any order within a
  // larger record as well.
  const std::string key_last =
      R"({"print_id":"01900000-0000-7000-8000-000000000001","tool":0,"segment":2,"key":"print"})";
  // A length written as the integer 412 is accepted and equals 412.0. The reverse does not hold:
  // integer members refuse floating point input.
  PendingCharge integer_length = bare_pending();
  integer_length.length_mm = 412;
  // Explicit nulls and left-out members give the same record. The array row has to spell out three
  // nulls to reach pended_at, the ninth element.
  const std::vector<std::pair<std::string, PendingCharge>> cases = {
      {std::string(kBarePendingText), bare_pending()},
      {text_of(full_pending()), full_pending()},
      {value_text_of(full_pending()), full_pending()},
      {R"({"note":null,"position":null,"analysed_length_mm":null,)"
       R"("pended_at":"2025-06-01T12:00:00Z","method":"gcode_extrusion","length_mm":412.5,)"
       R"("tool":0,"print_id":"01900000-0000-7000-8000-000000000001","charge_key":)" +
           key_last + "}",
       bare_pending()},
      {R"([["print","01900000-0000-7000-8000-000000000001",0,2],)"
       R"("01900000-0000-7000-8000-000000000001",0,412.5,"gcode_extrusion",null,null,null,)"
       R"("2025-06-01T12:00:00Z"])",
       bare_pending()},
      {R"({"charge_key":)" + key_last +
           R"(,"print_id":"01900000-0000-7000-8000-000000000001","tool":0,"length_mm":412,)"
           R"("method":{"gcode_extrusion":null},"pended_at":"2025-06-01T12:00:00Z"})",
       integer_length},
  };
  for (const auto& [text, pending] : cases) {
    SCOPED_TRACE(text);
    auto read = PendingCharge::from_text(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, pending);
  }
}

TEST(PendingChargeTest, Refusals) {
  const std::string bare(kBarePendingText);
  // The bare record without its closing brace, so that a case can append one more member and close
  // the object itself.
  const std::string open = bare.substr(0, bare.size() - 1);
  const std::string key = R"(["print","01900000-0000-7000-8000-000000000001",0,2])";
  // An unclosed array holding the first four elements, up to length_mm. Each case goes on from the
  // method.
  const std::string head = "[" + key + R"(,"01900000-0000-7000-8000-000000000001",0,412.5,)";
  // Errors surface in reading order, so the first fault wins: a nested key without its members is
  // refused before the bad outer print_id "x" is looked at, and the method "guess" before the
  // missing pended_at. In arrays, five elements are reported as length 8 because the three
  // optional ones count as absent and pended_at at index 8 is the first required gap. A timestamp
  // put right after the method is read as analysed_length_mm and refused as a number.
  const Refusals cases = {
      {bare + " x", "trailing characters"},
      {R"("pending")", R"(invalid type: string "pending", expected struct PendingCharge)"},
      {open + R"(,"grams":1.5})",
       "unknown field `grams`, expected one of `charge_key`, `print_id`, `tool`, `length_mm`, "
       "`method`, `analysed_length_mm`, `position`, `note`, `pended_at`"},
      {open + R"(,"note":"a","note":null})", "duplicate field `note`"},
      {bare.substr(0, bare.find(R"(,"pended_at")")) + "}", "missing field `pended_at`"},
      {R"({"pended_at":"2025-06-01T12:00:00Z"})", "missing field `charge_key`"},
      {R"({"charge_key":)" + key +
           R"(,"print_id":"01900000-0000-7000-8000-000000000001",)"
           R"("tool":0,"method":"gcode_extrusion","pended_at":"2025-06-01T12:00:00Z"})",
       "missing field `length_mm`"},
      {"[]", "invalid length 0, expected struct PendingCharge with 9 elements"},
      {head + R"("gcode_extrusion"])",
       "invalid length 8, expected struct PendingCharge with 9 elements"},
      {head + R"("gcode_extrusion",1.0,null])",
       "invalid length 8, expected struct PendingCharge with 9 elements"},
      {head + R"("gcode_extrusion","2025-06-01T12:00:00Z"])",
       R"(invalid type: string "2025-06-01T12:00:00Z", expected f64)"},
      {head + R"("gcode_extrusion",null,null,null,"2025-06-01T12:00:00Z",1])",
       "trailing characters"},
      {R"({"charge_key":)" + key +
           R"(,"print_id":"01900000-0000-7000-8000-000000000001",)"
           R"("tool":0,"length_mm":null,"method":"gcode_extrusion",)"
           R"("pended_at":"2025-06-01T12:00:00Z"})",
       "invalid type: null, expected f64"},
      {open + R"(,"analysed_length_mm":"long"})", R"(invalid type: string "long", expected f64)"},
      {open + R"(,"note":5})", "invalid type: integer `5`, expected a string"},
      {open + R"(,"position":{"bytes":1}})", "missing field `observed_at`"},
      {R"({"charge_key":{"key":"print"},"print_id":"x"})", "missing field `print_id`"},
      {R"({"charge_key":)" + key +
           R"(,"print_id":"01900000-0000-7000-8000-000000000001",)"
           R"("tool":-0.5})",
       "invalid type: floating point `-0.5`, expected i64"},
      {R"({"charge_key":)" + key +
           R"(,"print_id":"01900000-0000-7000-8000-000000000001",)"
           R"("tool":0,"length_mm":1,"method":"guess"})",
       "unknown variant `guess`, expected one of `slicer_estimate`, `gcode_extrusion`, "
       "`file_fraction`, `unobserved_estimate`"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ok_or_message(PendingCharge::from_text(text)), message);
  }
}

TEST(PendingChargeTest, TextRefusalsCarryThePosition) {
  // The column counts from 1 and points at the closing quote of the unknown name: the brace is
  // column 1, the opening quote 2, the five letters 3 to 7, and the end quote 8. Reading stops
  // there, before the value and before any check for missing members.
  EXPECT_EQ(PendingCharge::from_text(R"({"grams":1})").error().text(),
            "unknown field `grams`, expected one of `charge_key`, `print_id`, `tool`, "
            "`length_mm`, `method`, `analysed_length_mm`, `position`, `note`, `pended_at` at "
            "line 1 column 8");
}

TEST(PendingTakenTest, WritesKeyThenPrintWithTheKeyByName) {
  // The key's segment comes before its tool, which shows that the name order applies to the nested
  // key too.
  const PendingTaken taken{print_key(), print_id()};
  EXPECT_EQ(value_text_of(taken),
            R"({"charge_key":{"key":"print","print_id":"01900000-0000-7000-8000-000000000001",)"
            R"("segment":2,"tool":0},"print_id":"01900000-0000-7000-8000-000000000001"})");
}

}  // namespace
}  // namespace halvora
