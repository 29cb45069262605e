/*
 * Checks how OctoPrint's JSON for files and listings becomes the program's own facts. Most tests
 * push a JSON text through two stages: a payload reader, which refuses what has the wrong shape,
 * and then facts() or printed(), which refuse what is readable but makes no sense. The small
 * helpers below join both stages and turn either error into one string. The remaining tests call
 * filament_of and DownloadLink::from directly, on tool maps and link texts that mix usable and
 * unusable values.
 */
#include "halvora-octoprint/files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace halvora::octoprint {
namespace {

// Stops after the reading stage, so a test can look at the payload or at the reader's own error
// before any conversion.
codec::Read<FilePayload> file(std::string_view text) {
  return codec::from_text(text, FilePayload::read);
}

// Runs both stages. A failure to read gets the "unreadable: " prefix, so an expected refusal
// written without it must come from the conversion. The payload is moved because facts() consumes
// it.
std::expected<FileFacts, std::string> facts(std::string_view text) {
  auto payload = file(text);
  if (!payload) return std::unexpected("unreadable: " + payload.error().text());
  return std::move(*payload).facts();
}

// The same two stages for a whole listing, with the same prefix to tell a reading failure from a
// conversion failure.
std::expected<std::vector<FileFacts>, std::string> printed(std::string_view text) {
  auto listing = codec::from_text(text, ListingPayload::read);
  if (!listing) return std::unexpected("unreadable: " + listing.error().text());
  return std::move(*listing).printed();
}

// Dereferences without a check, so the text passed here must be a valid file name.
FileName name(std::string text) { return *FileName::make(std::move(text)); }

// What OctoPrint answers for one analysed, printed file.
constexpr std::string_view kOctoPrintFile = R"({
  "date": 1702390000,
  "display": "benchy.gcode",
  "gcodeAnalysis": {
    "dimensions": {"depth": 60.0, "height": 48.0, "width": 60.0},
    "estimatedPrintTime": 5230.2,
    "filament": {"tool0": {"length": 5012.3, "volume": 12.05}}
  },
  "hash": "abc",
  "name": "benchy.gcode",
  "origin": "local",
  "path": "benchy.gcode",
  "prints": {"failure": 1, "last": {"date": 1702391234.5, "printTime": 5300.1, "success": true}, "success": 3},
  "refs": {
    "download": "http://octopi.local/downloads/files/local/benchy.gcode",
    "resource": "http://octopi.local/api/files/local/benchy.gcode"
  },
  "size": 1843210,
  "type": "machinecode",
  "typePath": ["machinecode", "gcode"]
})";

TEST(FilePayloadTest, ReadsOctoPrintsFileDocument) {
  auto payload = file(kOctoPrintFile);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(payload->download, (DownloadLink{true, "/downloads/files/local/benchy.gcode"}));
  // The link is checked above, before this call moves the payload away.
  auto got = std::move(*payload).facts();
  ASSERT_TRUE(got) << got.error();
  // The last print's date 1702391234.5 becomes 1702391234 whole seconds and 500000000 nanoseconds.
  // A half is exact in a double, so the comparison needs no tolerance.
  const FileFacts expected{
      .name = name("benchy.gcode"),
      .origin = "local",
      .size_bytes = 1843210,
      .filament = std::vector{ToolFilament{.tool = 0, .length_mm = 5012.3, .volume_cm3 = 12.05}},
      .successes = 3,
      .failures = 1,
      .last_print = LastPrint{.at = *Timestamp::from_unix(1702391234, 500000000), .succeeded = true},
  };
  EXPECT_EQ(*got, expected);
}

TEST(FilePayloadTest, FactsAndTheirRefusals) {
  struct Case {
    std::string document;
    std::string outcome;  // "ok", or the refusal
  };
  // Of the types tried, only "folder" is refused. A negative figure refuses the file and the
  // message lists all three figures, an absent size as None and absent tallies as 0. The last two
  // documents use other accepted shapes: an array that gives the fields by position, and an origin
  // written as an object whose key is the variant.
  const Case cases[] = {
      {R"({"name":"a","origin":"local"})", "ok"},
      {R"({"name":"a","origin":"local","type":"model"})", "ok"},
      {R"({"name":"a","origin":"local","type":"folder"})", "a is a folder rather than a file"},
      {R"({"name":"a","origin":"local","size":-1})",
       "a carries a negative size or tally: size Some(-1), 0 succeeded, 0 failed"},
      {R"({"name":"a","origin":"local","prints":{"success":-2}})",
       "a carries a negative size or tally: size None, -2 succeeded, 0 failed"},
      {R"({"name":"a","origin":"local","size":null})", "ok"},
      {R"(["a","sdcard"])", "ok"},
      {R"({"name":"a","origin":{"sdcard":null}})", "ok"},
  };
  for (const Case& c : cases) {
    auto got = facts(c.document);
    // The refusal is compared whole, so its exact wording is part of what is tested.
    EXPECT_EQ(got ? "ok" : got.error(), c.outcome) << c.document;
  }
}

TEST(FilePayloadTest, UnreadableDocuments) {
  struct Case {
    std::string document;
    std::string refusal;
  };
  // Null is not the same as absent here: "type" and "children" may be left out but not be null,
  // whereas a null "size" reads fine in the test above. Counts must be written as integers, so 1e3
  // is refused although its value is whole. An array may leave out trailing fields, but one
  // element is too short because the origin is required.
  const Case cases[] = {
      {R"({"origin":"local"})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `origin`"},
      {R"({"name":"a","origin":"usb"})", "unknown variant `usb`, expected `local` or `sdcard`"},
      {R"({"name":"a","name":"b","origin":"local"})", "duplicate field `name`"},
      {R"({"name":"a/b","origin":"local"})",
       "\"a/b\" is no file name: it contains a path separator"},
      {R"({"name":null,"origin":"local"})", "invalid type: null"},
      {R"({"name":"a","origin":"local","type":null})", "invalid type: null"},
      {R"({"name":"a","origin":"local","children":null})", "invalid type: null"},
      {R"({"name":"a","origin":"local","size":1.5})", "invalid type: floating point `1.5`"},
      {R"({"name":"a","origin":"local","prints":{"success":1e3}})", "invalid type"},
      {R"({"name":"a","origin":"local","gcodeAnalysis":{"filament":[]}})",
       "invalid type: sequence, expected a map"},
      {R"({"name":"a","origin":"local","prints":3})", "expected struct PrintsPayload"},
      {R"(["a"])", "invalid length 1, expected struct FilePayload with 8 elements"},
      {R"({"name":"a","origin":"local"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto got = file(c.document);
    ASSERT_FALSE(got) << c.document;
    // A substring is enough, so the reader may put more text around the refusal without failing
    // the test.
    EXPECT_NE(got.error().text().find(c.refusal), std::string::npos)
        << c.document << " gave " << got.error().text();
  }
}

TEST(FilePayloadTest, AnalysesWithoutFilamentGiveNone) {
  // Each piece is spliced in before the closing brace, so it brings its own leading comma. A null
  // analysis, an analysis without filament and a null filament must all end as "not known".
  for (std::string_view analysis : {"", R"(,"gcodeAnalysis":null)", R"(,"gcodeAnalysis":{})",
                                    R"(,"gcodeAnalysis":{"filament":null})"}) {
    auto got = facts(R"({"name":"a","origin":"local")" + std::string(analysis) + "}");
    ASSERT_TRUE(got) << analysis;
    EXPECT_FALSE(got->filament) << analysis;
  }
  // An empty map is an answer of its own: the list is present and has no entries, unlike the cases
  // above.
  auto empty = facts(R"({"name":"a","origin":"local","gcodeAnalysis":{"filament":{}}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filament, std::vector<ToolFilament>{});
}

TEST(FilamentOfTest, KeepsUsableToolsInOrder) {
  // A bad entry is dropped alone and the others stay. Dropped are negative, missing or non-numeric
  // lengths, arrays of three, and names that are not lower-case "tool" plus a number fitting 32
  // bits; 4294967296 is one too many. A negative volume costs only the volume, so tool0 stays with
  // its length. Arrays read as length, then volume.
  auto value = codec::parse(R"({
    "tool1": {"length": 10}, "tool0": {"length": 5, "volume": -1}, "toolx": {"length": 3},
    "tool2": {"length": -4}, "tool3": "long", "tool4": [100.5, 0.8], "tool5": [1, 2, 3],
    "tool6": {"length": "x"}, "tool-7": {"length": 1}, "tool4294967296": {"length": 1},
    "Tool8": {"length": 1}, "tool": {"length": 1}, "tool9": {"volume": 1}, "tool10": [-0.0]
  })");
  ASSERT_TRUE(value);
  // Ordered by number and not by name: as text, "tool10" would come before "tool4".
  const std::vector<ToolFilament> expected{
      {.tool = 0, .length_mm = 5},
      {.tool = 1, .length_mm = 10},
      {.tool = 4, .length_mm = 100.5, .volume_cm3 = 0.8},
      {.tool = 10, .length_mm = 0},
  };
  const auto got = filament_of(value->as_object());
  EXPECT_EQ(got, expected);
  // The == above treats -0.0 and 0.0 as equal, so the sign that came in with tool10 needs a check
  // of its own.
  EXPECT_FALSE(std::signbit(got.back().length_mm));
}

TEST(FilamentOfTest, SameNumberKeepsByteOrderOfNames) {
  // All three names mean tool 1 and none replaces another. By bytes "+" (0x2B) sorts before "0"
  // (0x30) and "0" before "1" (0x31), which gives the lengths 3, 2, 1.
  auto value = codec::parse(R"({"tool1": [1], "tool01": [2], "tool+1": [3]})");
  ASSERT_TRUE(value);
  const auto got = filament_of(value->as_object());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].length_mm, 3);
  EXPECT_EQ(got[1].length_mm, 2);
  EXPECT_EQ(got[2].length_mm, 1);
}

TEST(FilePayloadTest, LastPrintNeedsAUsableDateAndResult) {
  struct Case {
    std::string last;
    std::optional<std::string> at;
  };
  // A date of -0.5 lies half a second before the epoch, so it must become second -1 plus 500 ms,
  // not second 0. The dates 1e13 and 1e15 are hundreds of thousands of years away or more and give
  // no last print.
  const Case cases[] = {
      {R"({"date":0.5,"success":true})", "1970-01-01T00:00:00.500Z"},
      {R"({"date":-0.5,"success":false})", "1969-12-31T23:59:59.500Z"},
      // Not rounded up past an instant it came before.
      {R"({"date":1702391235.75,"success":true})", "2023-12-12T14:27:15.750Z"},
      {R"({"date":0.5,"success":null})", std::nullopt},
      {R"({"success":true})", std::nullopt},
      {R"({"date":1e15,"success":true})", std::nullopt},
      {R"({"date":1e13,"success":true})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = facts(R"({"name":"a","origin":"local","prints":{"last":)" + c.last + "}}");
    // An unusable last print costs only itself; the rest of the file's facts still come through.
    ASSERT_TRUE(got) << c.last;
    if (!c.at) {
      EXPECT_FALSE(got->last_print) << c.last;
      continue;
    }
    ASSERT_TRUE(got->last_print) << c.last;
    EXPECT_EQ(got->last_print->at.to_string(), *c.at);
  }
}

TEST(ListingPayloadTest, PrintedFilesAtTheRootByOriginAndName) {
  // An empty "prints" object still marks a file as printed, while a missing or null one does not.
  // The file inside the folder has two successes and is still left out, because only the root is
  // listed.
  auto got = printed(R"({"files": [
    {"name": "b.gcode", "origin": "local", "prints": {"success": 1}},
    {"name": "A.gcode", "origin": "sdcard", "prints": {}},
    {"name": "never.gcode", "origin": "local"},
    {"name": "nulled.gcode", "origin": "local", "prints": null},
    {"name": "parts", "origin": "local", "type": "folder", "children": [
      {"name": "a.gcode", "origin": "local", "prints": {"success": 2}}
    ]},
    {"name": "B.gcode", "origin": "local", "prints": {"failure": 1}}
  ], "free": 1000, "total": 2000})");
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> names;
  for (const auto& f : *got) names.push_back(f.origin + " " + f.name.text());
  // Origin decides first, which puts the sdcard file last despite its "A". Within an origin names
  // compare by bytes, so "B" (0x42) precedes "b" (0x62).
  EXPECT_EQ(names, (std::vector<std::string>{"local B.gcode", "local b.gcode", "sdcard A.gcode"}));
  // Index 2 is the sdcard file with the empty "prints" object: absent tallies count as 0.
  EXPECT_EQ((*got)[2].successes, 0);
  EXPECT_FALSE((*got)[2].last_print);
}

TEST(ListingPayloadTest, RefusalsEndTheListing) {
  // Files inside folders are never listed but are still read, so a bad name two folders down
  // refuses the whole listing.
  auto deep = printed(R"({"files": [{"name": "f", "origin": "local", "type": "folder",
    "children": [{"name": "g", "origin": "local", "type": "folder",
      "children": [{"name": "x/y", "origin": "local"}]}]}]})");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("is no file name"), std::string::npos) << deep.error();

  // One negative tally also refuses the listing instead of skipping that file. The message has no
  // "unreadable: " prefix because it comes from the conversion.
  auto negative =
      printed(R"({"files": [{"name": "a", "origin": "local", "prints": {"failure": -1}}]})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(),
            "a carries a negative size or tally: size None, 0 succeeded, -1 failed");

  auto missing = printed(R"({"free": 1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `files`"), std::string::npos);
}

TEST(DownloadLinkTest, KeepsOnlyPlainPathsLocal) {
  struct Case {
    std::string text;
    bool local;
    std::string kept;
  };
  // A full URL loses its scheme and host, and a bare host becomes "/". Query, fragment, percent
  // escapes and non-ASCII bytes stay as they are. A missing leading slash, a space or the DEL byte
  // makes the link not local, and its text is then kept unchanged.
  const Case cases[] = {
      {"http://octopi:5000/downloads/files/local/a.gcode", true, "/downloads/files/local/a.gcode"},
      {"/downloads/files/local/a.gcode", true, "/downloads/files/local/a.gcode"},
      {"/downloads/a%20b.gcode?x=1#y", true, "/downloads/a%20b.gcode?x=1#y"},
      {"/downloads/\xC3\xA9.gcode", true, "/downloads/\xC3\xA9.gcode"},
      {"http://octopi", true, "/"},
      {"downloads/a.gcode", false, "downloads/a.gcode"},
      {"/downloads/a b.gcode", false, "/downloads/a b.gcode"},
      {"/downloads/a\x7F", false, "/downloads/a\x7F"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadLink::from(c.text), (DownloadLink{c.local, c.kept})) << c.text;
  }
}

}  // namespace
}  // namespace halvora::octoprint
