/*
 * Pins down which texts are accepted, the exact wording of refusals, and the JSON and schema
 * forms. The table test drives the refusal check and construction with the same inputs, so the two
 * cannot drift apart. The later tests compare whole strings, so a change in wording, key order or
 * escaping fails them.
 */
#include "halvora-types/file_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

// An empty refusal means the text must be accepted.
struct Case {
  std::string text;
  std::optional<FileNameRefusal> refusal;
};

TEST(FileNameTest, RefusesWithTheFirstReasonThatApplies) {
  using enum FileNameRefusal;
  // Texts with a NUL are built with an explicit length, as a bare literal would stop at it. "/a"
  // followed by NUL breaks two rules and shows that the NUL test comes before the separator test.
  const std::vector<Case> cases = {
      {"", kEmpty},
      {std::string(1, '\0'), kNulByte},
      {std::string("/a\0", 3), kNulByte},
      {"/part.gcode", kLeadingSeparator},
      {"\\part.gcode", kLeadingSeparator},
      {"/", kLeadingSeparator},
      {"a/b", kSeparator},
      {"a\\b", kSeparator},
      {"../a", kSeparator},
      {"C:/a", kSeparator},
      {".", kDotSegment},
      {"..", kDotSegment},
      {"C:part.gcode", kDrivePrefix},
      {"c:", kDrivePrefix},
      {"...", std::nullopt},
      {".hidden.gcode", std::nullopt},
      {"part.v2.gcode", std::nullopt},
      {"1:part", std::nullopt},
      {"part:C:", std::nullopt},
      {"c", std::nullopt},
      {"my part \u00e9t\u00e9.gcode", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal_for(c.text), c.refusal);
    // make takes its text by value, so c.text is still intact for the comparison below.
    auto name = FileName::make(c.text);
    EXPECT_EQ(name.has_value(), !c.refusal.has_value());
    if (name) {
      EXPECT_EQ(name->text(), c.text);
    }
  }
}

TEST(FileNameTest, ErrorQuotesTheTextAndGivesTheReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("" is no file name: it is empty)"},
      {std::string(1, '\0'), R"("\0" is no file name: it contains a NUL byte)"},
      {"/etc", R"("/etc" is no file name: it begins with a path separator)"},
      {"a/b", R"("a/b" is no file name: it contains a path separator)"},
      {"..", R"(".." is no file name: it carries a `.` or `..` segment)"},
      {"D:x", R"("D:x" is no file name: it carries a drive prefix)"},
  };
  for (const auto& [text, message] : cases) {
    // Each text here must be one that make refuses, because error() may not be called on a
    // success.
    EXPECT_EQ(FileName::make(text).error().message(), message);
  }
}

codec::Read<FileName> read_file_name(codec::Source& source) { return FileName::read(source); }

TEST(FileNameJsonTest, ReadsAStringAndWritesItUnchanged) {
  auto name = codec::from_text(R"("benchy \u00e9.gcode")", &read_file_name);
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(name->text(), "benchy \u00e9.gcode");
  EXPECT_EQ(codec::compact(name->to_json()), "\"benchy \u00e9.gcode\"");
  // The JSON text is six characters long, counting both quotes and both backslashes, so column 6
  // is its closing quote.
  EXPECT_EQ(codec::from_text(R"("a\\b")", &read_file_name).error().text(),
            R"("a\\b" is no file name: it contains a path separator at line 1 column 6)");
  EXPECT_EQ(codec::from_value(codec::Value(1), &read_file_name).error().text(),
            "invalid type: integer `1`, expected a string");
}

TEST(FileNameSchemaTest, MatchesThePublishedText) {
  codec::SchemaBuilder builder;
  EXPECT_EQ(codec::compact(schema_ref<FileName>(builder)), R"({"$ref":"#/$defs/FileName"})");
  // The reference is requested first, and the definition is then looked up in the same builder.
  // The last two pieces use a json delimiter because the pattern contains a parenthesis followed
  // by a quote, which would end a plain raw literal.
  EXPECT_EQ(codec::compact(builder.definitions().at("FileName")),
            R"({"description":"A file name a printer's own file API can be asked for: no path )"
            R"(separator, no NUL byte, no `.` or `..` segment, no drive prefix, and not empty.",)"
            R"json("minLength":1,"not":{"pattern":"^([.]{1,2}$|[A-Za-z]:)"},)json"
            R"json("pattern":"^[^/\\\\\u0000]+$","title":"FileName","type":"string"})json");
}

}  // namespace
}  // namespace halvora
