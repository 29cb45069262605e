/*
 * Exercises identifiers along the two ways they come into being: read from text or JSON, and
 * minted. The reading tests go through `from_str` or a codec source, which both end in
 * `parse_identifier`, so accepted texts, order of checks and refusal wording are compared exactly.
 * The minting tests feed `UuidMinter` a clock of their own, because its timestamps and counter
 * steps could not be predicted from the system clock. The last tests cover the minter shared by
 * all identifier types and the published schema.
 */
#include "halvora-types/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

constexpr std::string_view kValid = "01890a5d-ac96-774b-bcce-b302099a8057";

// The last comparison sets two `std::expected` side by side, so it needs both to hold a value and
// the values to match.
TEST(IdentifierTest, ValidTextRoundTrips) {
  auto id = PrintId::from_str(kValid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), kValid);
  EXPECT_EQ(PrintId::from_str(id->to_string()), id);
}

// Every byte at every place of a valid text: read exactly when it is a
// lowercase hexadecimal digit where one stands (a 7 at the version's place)
// or a hyphen where one stands, and then into the bytes that write it again.
TEST(IdentifierTest, ReadsEachPlaceAsItsDigitOrRefusesIt) {
  for (std::size_t at = 0; at < kValid.size(); ++at) {
    // Going past 127 matters: such bytes are negative where `char` is signed, and the reader must
    // neither index its digit table with them nor let them carry into a neighbour when it checks
    // eight digits in one word.
    for (int byte = 0; byte < 256; ++byte) {
      std::string text(kValid);
      text[at] = static_cast<char>(byte);
      const bool hyphen_place = at == 8 || at == 13 || at == 18 || at == 23;
      const bool digit = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f');
      // Place 14 is the first digit of the third group, the high half of byte 6, where the version
      // sits. Place 19, the variant's, counts as an ordinary digit here, since the reader tests
      // the version alone.
      const bool valid = hyphen_place ? byte == '-' : at == 14 ? byte == '7' : digit;
      auto id = PrintId::from_str(text);
      ASSERT_EQ(id.has_value(), valid) << "byte " << byte << " at " << at;
      if (valid) {
        // Acceptance alone would not show a digit decoded to the wrong value or into the wrong
        // half of its byte; writing the text again does.
        ASSERT_EQ(id->to_string(), text);
      }
    }
  }
}

// `detail` is the reason without the type's name, which the loop below puts in front to check
// `message()`.
struct Refused {
  std::string text;
  std::string detail;
};

TEST(IdentifierTest, RefusesInCheckOrderWithItsReason) {
  // Texts with two faults fix the order of the checks. The second has a capital and 37 bytes and
  // is refused for its length; the first has the right length, so its capital is reported. Within
  // the UUID form, characters come first, then the number of hyphens, then their places: in
  // `01890a5d-ac9-6774b-…` the second hyphen stands at 12 and its group starts at 9, so 3 digits
  // are found where 4 belong. The NUL case passes its length explicitly, as a plain literal would
  // end at the NUL.
  const std::vector<Refused> cases = {
      {"01890A5D-ac96-774b-bcce-b302099a8057",
       R"(expected the lowercase spelling, found an uppercase character in "01890A5D-ac96-774b-bcce-b302099a8057")"},
      {"01890A5D-ac96-774b-bcce-b302099a80570",
       R"(expected the lowercase hyphenated spelling of 36 characters, found 37 characters in "01890A5D-ac96-774b-bcce-b302099a80570")"},
      {"01890a5dac96774bbcceb302099a8057",
       R"(expected the lowercase hyphenated spelling of 36 characters, found 32 characters in "01890a5dac96774bbcceb302099a8057")"},
      {"{01890a5d-ac96-774b-bcce-b302099a8057}",
       R"(expected the lowercase hyphenated spelling of 36 characters, found 38 characters in "{01890a5d-ac96-774b-bcce-b302099a8057}")"},
      {"urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057",
       R"(expected the lowercase hyphenated spelling of 36 characters, found 45 characters in "urn:uuid:01890a5d-ac96-774b-bcce-b302099a8057")"},
      // 36 characters, 37 bytes.
      {"01890a5d-ac96-774b-bcce-b302099a805\u00e9",
       "expected the lowercase hyphenated spelling of 36 characters, found 37 characters in "
       "\"01890a5d-ac96-774b-bcce-b302099a805\u00e9\""},
      // 36 bytes.
      {"01890a5d-ac96-774b-bcce-b302099a80\u00e9",
       "\"01890a5d-ac96-774b-bcce-b302099a80\u00e9\" is not a UUID: invalid character: found "
       "`\u00e9` at 34"},
      {" 1890a5d-ac96-774b-bcce-b302099a8057",
       R"(" 1890a5d-ac96-774b-bcce-b302099a8057" is not a UUID: invalid character: found ` ` at 0)"},
      {" 01890a5d-ac96-774b-bcce-b302099a8057",
       R"(expected the lowercase hyphenated spelling of 36 characters, found 37 characters in " 01890a5d-ac96-774b-bcce-b302099a8057")"},
      {"01890a5d-ac96-774b-bcce-b302099a80g7",
       R"("01890a5d-ac96-774b-bcce-b302099a80g7" is not a UUID: invalid character: found `g` at 34)"},
      {"01890a5d-ac96-774b-bcce0b302099a8057",
       R"("01890a5d-ac96-774b-bcce0b302099a8057" is not a UUID: invalid group count: expected 5, found 4)"},
      {"01890a5d-ac96-774b-bcce-b302-99a8057",
       R"("01890a5d-ac96-774b-bcce-b302-99a8057" is not a UUID: invalid group count: expected 5, found 6)"},
      {"01890a5-dac96-774b-bcce-b302099a8057",
       R"("01890a5-dac96-774b-bcce-b302099a8057" is not a UUID: invalid group length in group 0: expected 8, found 7)"},
      {"01890a5d-ac9-6774b-bcce-b302099a8057",
       R"("01890a5d-ac9-6774b-bcce-b302099a8057" is not a UUID: invalid group length in group 1: expected 4, found 3)"},
      {"01890a5d-ac96-774bb-cce-b302099a8057",
       R"("01890a5d-ac96-774bb-cce-b302099a8057" is not a UUID: invalid group length in group 2: expected 4, found 5)"},
      {"01890a5d-ac96-774b-bcceb-302099a8057",
       R"("01890a5d-ac96-774b-bcceb-302099a8057" is not a UUID: invalid group length in group 3: expected 4, found 5)"},
      {"01890a5d-ac96-474b-bcce-b302099a8057",
       R"(expected a version 7 UUID, found version 4 in "01890a5d-ac96-474b-bcce-b302099a8057")"},
      {"00000000-0000-0000-0000-000000000000",
       R"(expected a version 7 UUID, found version 0 in "00000000-0000-0000-0000-000000000000")"},
      {"01890a5d-ac96-f74b-bcce-b302099a8057",
       R"(expected a version 7 UUID, found version 15 in "01890a5d-ac96-f74b-bcce-b302099a8057")"},
      {std::string("01890a5d-ac96-774b-bcce-b302099a805\0", 36),
       R"("01890a5d-ac96-774b-bcce-b302099a805\0" is not a UUID: invalid character: found `)" +
           std::string(1, '\0') + "` at 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ImageId::from_str(c.text);
    // Must stop the test on failure: calling `error()` on a result that holds a value is
    // undefined.
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().type_name, "ImageId");
    EXPECT_EQ(id.error().detail, c.detail);
    EXPECT_EQ(id.error().message(), "ImageId is not valid: " + c.detail);
  }
}

TEST(IdentifierTest, EachTypeRefusesUnderItsOwnLabel) {
  EXPECT_EQ(PrintId::from_str("x").error().type_name, "PrintId");
  EXPECT_EQ(EventId::from_str("x").error().type_name, "EventId");
  EXPECT_EQ(ImageId::from_str("x").error().type_name, "ImageId");
}

TEST(IdentifierTest, OrderIsTheOrderOfTheBytesAndOfTheTexts) {
  // Each neighbour pair tests something different. The first differs in the last byte. In the
  // second, a later millisecond outweighs smaller bytes after it. In the last, a leading 0xf1 must
  // sort after 0x01, which fails if bytes are compared as signed.
  const std::vector<std::string> texts = {
      "01890a5d-ac96-774b-bcce-b302099a8057",
      "01890a5d-ac96-774b-bcce-b302099a8058",
      "01890a5d-ac97-7000-8000-000000000000",
      "f1890a5d-ac96-774b-bcce-b302099a8057",
  };
  for (std::size_t i = 1; i < texts.size(); ++i) {
    EXPECT_LT(*PrintId::from_str(texts[i - 1]), *PrintId::from_str(texts[i])) << texts[i];
  }
}

codec::Read<PrintId> read_print_id(codec::Source& source) { return PrintId::read(source); }

// The error is moved into a new result because `codec::optional` reports through a different
// result type. On null `id` stays empty, and that is returned as a success.
codec::Read<std::optional<EventId>> read_optional_event_id(codec::Source& source) {
  std::optional<EventId> id;
  auto done = codec::optional(id, source, &EventId::read);
  if (!done) return std::unexpected(std::move(done.error()));
  return id;
}

TEST(IdentifierJsonTest, ReadsAStringThroughTheParser) {
  auto id = codec::from_text(R"("01890a5d-ac96-774b-bcce-b302099a8057")", &read_print_id);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(id->to_string(), kValid);
  EXPECT_EQ(codec::compact(id->to_json()), R"("01890a5d-ac96-774b-bcce-b302099a8057")");
}

// The same refusal is expected from both sources, but a position is added only when reading from
// text, since a value already parsed has none.
TEST(IdentifierJsonTest, RefusesOtherValuesWithTheTypeRefusal) {
  EXPECT_EQ(codec::from_text("5", &read_print_id).error().text(),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(codec::from_value(codec::Value(5), &read_print_id).error().text(),
            "invalid type: integer `5`, expected a string");
}

TEST(IdentifierJsonTest, RefusesABadTextWithTheIdentifierSentence) {
  // Column 6 is the closing quote of `"nope"`: the string is read whole before its content is
  // judged, whereas a value of the wrong type is refused at its first column.
  EXPECT_EQ(codec::from_text(R"("nope")", &read_print_id).error().text(),
            "PrintId is not valid: expected the lowercase hyphenated spelling of 36 characters, "
            "found 4 characters in \"nope\" at line 1 column 6");
  EXPECT_EQ(codec::from_value(codec::Value("nope"), &read_print_id).error().text(),
            "PrintId is not valid: expected the lowercase hyphenated spelling of 36 characters, "
            "found 4 characters in \"nope\"");
}

TEST(IdentifierJsonTest, OptionalIdentifierReadsNullAsAbsent) {
  auto absent = codec::from_text("null", &read_optional_event_id);
  // Two layers are checked: the outer result says that reading succeeded, the inner optional
  // whether an identifier was there.
  ASSERT_TRUE(absent.has_value()) << absent.error().text();
  EXPECT_FALSE(absent->has_value());
  auto present = codec::from_value(codec::Value(kValid), &read_optional_event_id);
  ASSERT_TRUE(present.has_value()) << present.error().text();
  EXPECT_EQ((*present)->to_string(), kValid);
}

// Undoes the minter's layout, where the first six bytes hold the timestamp with the highest byte
// first. For 5000 the last two are 0x13 and 0x88, giving 19 * 256 + 136.
std::uint64_t milliseconds_of(const Uuid& uuid) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | uuid[i];
  return ms;
}

TEST(MintingTest, MintsVersion7WithTheRfcVariant) {
  // This time is above 2^40, so even the first of the six timestamp bytes is non-zero and a
  // dropped high byte would show.
  const Uuid uuid = UuidMinter([] { return std::uint64_t{1'700'000'000'000}; }).mint();
  EXPECT_EQ(uuid[6] >> 4, 7);
  EXPECT_EQ(uuid[8] >> 6, 0b10);
  EXPECT_EQ(milliseconds_of(uuid), 1'700'000'000'000u);
  EXPECT_TRUE(EventId::from_str(format_uuid(uuid)).has_value());
}

// The clock reads each value once, then stays on the last.
UuidMinter::Clock scripted(std::vector<std::uint64_t> readings) {
  // The position lives in the closure, hence `mutable`. `readings` must not be empty, or `size() -
  // 1` wraps round and the index falls outside it.
  return [readings = std::move(readings), next = std::size_t{0}]() mutable {
    return readings[std::min(next++, readings.size() - 1)];
  };
}

TEST(MintingTest, SortsInMintingOrderWithinOneMillisecondAndAcrossAStepBack) {
  // The first reading seeds the counter under 5000. The next five are not later than that, so each
  // adds one to the counter; 5001 seeds it afresh and the last reading counts on. A seed has its
  // top bit clear, so five steps cannot exhaust the counter.
  UuidMinter minter(scripted({5000, 5000, 5000, 4990, 4000, 4990, 5001, 5001}));
  std::vector<Uuid> minted;
  for (int i = 0; i < 8; ++i) minted.push_back(minter.mint());
  EXPECT_TRUE(std::ranges::is_sorted(minted));
  // `is_sorted` accepts equal neighbours, so repeats need this separate check.
  EXPECT_EQ(std::ranges::adjacent_find(minted), minted.end());
  // A clock behind the last timestamp keeps that timestamp.
  const std::vector<std::uint64_t> expected_ms = {5000, 5000, 5000, 5000, 5000, 5000, 5001, 5001};
  for (std::size_t i = 0; i < minted.size(); ++i) {
    EXPECT_EQ(milliseconds_of(minted[i]), expected_ms[i]) << i;
  }
}

TEST(MintingTest, ThreadsMintingAtOnceNeverRepeat) {
  // With the clock standing still, all 2000 identifiers share one timestamp and one seeded
  // counter, so a step lost between threads would break the order or repeat a counter.
  UuidMinter minter([] { return std::uint64_t{5000}; });
  std::vector<std::vector<Uuid>> minted(4);
  {
    // The inner block makes the threads join before `minted` is read. Each thread appends to its
    // own vector, and `minted` is never resized, so the captured references stay valid.
    std::vector<std::jthread> threads;
    for (auto& mine : minted) {
      threads.emplace_back([&minter, &mine] {
        for (int i = 0; i < 500; ++i) mine.push_back(minter.mint());
      });
    }
  }
  std::vector<Uuid> all;
  for (const auto& mine : minted) {
    // Holds per thread because a thread's later mint takes a later counter, whatever the others
    // mint in between.
    EXPECT_TRUE(std::ranges::is_sorted(mine));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::ranges::sort(all);
  EXPECT_EQ(std::ranges::adjacent_find(all), all.end());
}

TEST(MintingTest, IdentifiersOfDifferentTypesShareOneOrder) {
  const auto first = PrintId::mint();
  const auto second = EventId::mint();
  const auto third = ImageId::mint();
  // The raw bytes are compared because identifiers of different types have no comparison with each
  // other. Strict order follows from all three coming from the one minter behind `mint_uuid`.
  EXPECT_LT(first.uuid(), second.uuid());
  EXPECT_LT(second.uuid(), third.uuid());
}

// Refers to `EventId` twice, so that the test can tell a shared definition from one written out at
// each use.
struct EventIdHolder {
  static constexpr std::string_view kSchemaName = "EventIdHolder";
  static codec::Value schema(codec::SchemaBuilder& builder) {
    return codec::Value::object({{"properties", codec::Value::object({
                                                    {"a", schema_ref<EventId>(builder)},
                                                    {"b", schema_ref<EventId>(builder)},
                                                })}});
  }
};

TEST(IdentifierSchemaTest, EventIdIsOneDefinitionReferredTo) {
  const codec::Value schema = schema_of<EventIdHolder>();
  // The whole text is compared, so a second entry in `$defs` would fail too. Members appear in
  // byte order of their names.
  EXPECT_EQ(codec::compact(*schema.find("$defs")),
            R"({"EventId":{"description":"A lowercase hyphenated version 7 UUID identifying one )"
            R"(event.","format":"uuid","pattern":"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-)"
            R"([0-9a-f]{4}-[0-9a-f]{12}$","title":"EventId","type":"string"}})");
  EXPECT_EQ(codec::compact(*schema.find("properties")),
            R"({"a":{"$ref":"#/$defs/EventId"},"b":{"$ref":"#/$defs/EventId"}})");
}

}  // namespace
}  // namespace halvora
