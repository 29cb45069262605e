// The reading rules across sources: JSON text (T), request bodies with paths
// (P), parsed values (V) and buffered content below an inside tag (B). The
// buffered cases here are taken in from text, so they keep the text's order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

#include "codec/source.h"
#include "codec/test_records.h"

namespace codec {
namespace {

using namespace codec::testing;

// --- Running one reader over one source. -------------------------------------
enum class From { kText, kBody, kValue, kBuffered };

// Puts `inner` below an inside tag, so it is read from buffered content.
template <class T, Read<T> (*Inner)(Source&), bool kPlaced = false>
Read<T> below_tag(Source& src) {
  // The shape tables are static so that kVariants can hold the address of kWrap in a constant
  // expression; a plain local constexpr object has no address usable there.
  static constexpr Field kFields[] = {{"inner"}};
  static constexpr RecordShape kWrap{"struct variant Wrap::Wrap", kFields};
  static constexpr Variant kVariants[] = {{"wrap", VariantForm::kStruct, &kWrap}};
  // With kPlaced true the wrapper asks for positions on refusals of its held members. It is false
  // by default, so read_from's buffered runs and most direct uses get a wrapper that gives none.
  static constexpr TaggedShape kTagged{"kind", "internally tagged enum Wrap", kVariants, kPlaced};
  // The callback can return only a Status, so the value it reads leaves through this optional,
  // which also spares T a default constructor.
  std::optional<T> out;
  // Both index arguments go unnamed because there is one variant with one field, leaving nothing
  // to tell apart.
  auto index = src.tagged(kTagged, [&](std::size_t, std::size_t, Source& v) -> Status {
    auto inner = Inner(v);
    // A refusal from Inner is handed back through src.tagged and comes out as the error of index,
    // so its message reaches the test as the inner reader worded it.
    if (!inner) return std::unexpected(std::move(inner.error()));
    out = std::move(*inner);
    return {};
  });
  if (!index) return std::unexpected(std::move(index.error()));
  // out is filled when the callback reads `inner`, so a text given to this reader has to hold that
  // member; the wrapping in read_from and the texts written out in the tests all do.
  return std::move(*out);
}

// An array of shapes, each read by `Reader`.
template <Read<Shape> (*Reader)(Source&)>
Read<std::vector<Shape>> shapes_of(Source& src) {
  std::vector<Shape> shapes;
  // Elements are appended in the order they are visited. A refused element leaves the callback
  // with its error, which is then returned in place of the shapes gathered so far.
  auto done = src.seq([&](std::size_t, Source& e) -> Status {
    auto shape = Reader(e);
    if (!shape) return std::unexpected(std::move(shape.error()));
    shapes.push_back(*shape);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return shapes;
}

// Reader is a template argument, not a function parameter, because the buffered case has to build
// another plain function from it, below_tag<T, Reader>, which from_text can then take like any
// other reader.
template <class T, Read<T> (*Reader)(Source&)>
Read<T> read_from(From from, std::string_view text) {
  switch (from) {
    case From::kText: return from_text(text, Reader);
    case From::kBody: return from_body(text, Reader);
    case From::kValue: {
      auto value = parse(text);
      // For a parsed value, a syntax fault is met by parse before Reader runs. That is why
      // `["a",null,true,1,]` gives "trailing comma" here too, while faults of shape come from
      // from_value.
      if (!value) return std::unexpected(std::move(value.error()));
      return from_value(*value, Reader);
    }
    case From::kBuffered:
      // The text is spliced in unparsed, so `["a"]` becomes `{"kind":"wrap","inner":["a"]}`, and a
      // fault in its syntax becomes a fault of the whole text. The tag stands first, but the inner
      // record is still read from held content.
      return from_text(R"({"kind":"wrap","inner":)" + std::string(text) + "}", below_tag<T, Reader>);
  }
  // Each enumerator returns inside the switch; this line gives the function a result on the path
  // after it.
  return refuse("unreachable");
}

// "ok: <record>" or the refusal's message without its position.
template <class T, Read<T> (*Reader)(Source&)>
std::string outcome(From from, std::string_view text) {
  // Only the message is kept, because positions differ between the sources: the buffered run has a
  // longer text around the same record, and a parsed value has no position. One expected string
  // can then serve several sources.
  auto r = read_from<T, Reader>(from, text);
  if (r) return "ok: " + show(*r);
  return r.error().message;
}

// The defaults chain: an empty buffered outcome takes the value outcome, which itself may have
// come from the text outcome. A row where only the parsed value differs must therefore repeat the
// text outcome in the fourth place, as the duplicate `name` row does; a row where only the
// buffered run differs leaves the third place "".
struct Case {
  std::string text;
  std::string text_outcome;           // T and P
  std::string value_outcome = {};     // V ("" = as T)
  std::string buffered_outcome = {};  // B ("" = as V)
};

// Runs one row through the four sources. The checks are EXPECT, not ASSERT, so a mismatch in one
// source still lets the other three report.
template <class T, Read<T> (*Reader)(Source&)>
void check(const Case& c) {
  const std::string& v = c.value_outcome.empty() ? c.text_outcome : c.value_outcome;
  const std::string& b = c.buffered_outcome.empty() ? v : c.buffered_outcome;
  // The extra parentheses keep the comma between the template arguments from being taken as a
  // separator of the macro's arguments.
  EXPECT_EQ((outcome<T, Reader>(From::kText, c.text)), c.text_outcome) << "text: " << c.text;
  EXPECT_EQ((outcome<T, Reader>(From::kBody, c.text)), c.text_outcome) << "body: " << c.text;
  EXPECT_EQ((outcome<T, Reader>(From::kValue, c.text)), v) << "value: " << c.text;
  EXPECT_EQ((outcome<T, Reader>(From::kBuffered, c.text)), b) << "buffered: " << c.text;
}

TEST(ReadingRecords, RefusalsQuoteAnExcerptOfALongValue) {
  const std::string text = R"({"name":"a","level":")" + std::string(100'000, 'a') + R"("})";
  // Of the 100,000 characters the message quotes the first 200, then an ellipsis inside the
  // closing quote. The excerpt has to be the same whichever source met the string.
  const std::string refusal =
      R"(invalid type: string ")" + std::string(200, 'a') + "\u2026\", expected f64";
  for (From from : {From::kText, From::kBody, From::kValue, From::kBuffered}) {
    EXPECT_EQ((outcome<Sample, read_sample>(from, text)), refusal);
  }
}

// Sample is read by name or by position. Text and buffered content keep document order and see a
// repeated name; a parsed value has its members in name order with the last of each name, so
// `{"name":"a","name":"b","level":1}` is refused by the first two and read as `b` by the third.
TEST(ReadingRecords, RefusalsAcrossSources) {
  const std::string kUnknown =
      "unknown field `bogus`, expected one of `name`, `count`, `flag`, `level`";
  // Out of range and wrong type are told apart: 9223372036854775808 is 2^63, still an integer, so
  // it is an invalid value, while 18446744073709551616 is 2^64, becomes a floating point number
  // and is an invalid type. In array form the length in a refusal can be the position that could
  // not be filled: `["a",null]` has two elements but reports 3, the place of `level`, since `flag`
  // may be absent.
  const Case cases[] = {
      {R"({"level":2,"name":"a","count":3,"flag":true})", "ok: a 3 true 2.0"},
      {R"({"name":"a","level":1.5})", "ok: a - false 1.5"},
      {R"({"name":"a","count":null,"level":1})", "ok: a - false 1.0"},
      {R"({"name":"a","level":1,"bogus":1})", kUnknown},
      {R"({"name":"a","name":"b","level":1})", "duplicate field `name`", "ok: b - false 1.0",
       "duplicate field `name`"},
      {R"({"count":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `level`"},
      {R"({})", "missing field `name`"},
      // The first fault in the source's order: document order, or name order.
      {R"({"name":5,"level":"x"})", "invalid type: integer `5`, expected a string",
       R"(invalid type: string "x", expected f64)", "invalid type: integer `5`, expected a string"},
      {R"({"zzz":1,"name":5})",
       "unknown field `zzz`, expected one of `name`, `count`, `flag`, `level`",
       "invalid type: integer `5`, expected a string",
       "unknown field `zzz`, expected one of `name`, `count`, `flag`, `level`"},
      {R"({"name":"a","flag":null,"level":1})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","count":2.0,"level":1})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"name":"a","count":1e2,"level":1})",
       "invalid type: floating point `100.0`, expected i64"},
      {R"({"name":"a","count":9223372036854775808,"level":1})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"name":"a","count":18446744073709551616,"level":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {R"({"name":"a","count":-9223372036854775808,"level":1})",
       "ok: a -9223372036854775808 false 1.0"},
      // Array form, by position.
      {R"(["a",3,true,2.5])", "ok: a 3 true 2.5"},
      {R"(["a",null])", "invalid length 3, expected struct Sample with 4 elements"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements"},
      {R"(["a",null,true,1,9])", "trailing characters",
       "invalid length 5, expected fewer elements in array",
       "invalid length 5, expected 4 elements in sequence"},
      {R"(["a",null,true,1,])", "trailing comma", "trailing comma", "trailing comma"},
      {R"("a")", R"(invalid type: string "a", expected struct Sample)"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) check<Sample, read_sample>(c);
}

// The variant's name is either a bare string or the single key of a map whose value is the
// content. Names are matched by exact case, so `Accepted` is unknown.
TEST(ReadingChoices, TaggedOutside) {
  const std::string kMapWithOneKey = "invalid value: map, expected map with a single key";
  // The sources part over loose content: an empty map passes for the unit variant only when
  // buffered, and `["r"]` as the fields of `rejected` is taken from text and buffered content but
  // not from a parsed value. Text answers "expected value" where the others name what they found.
  const Case cases[] = {
      {R"("accepted")", "ok: accepted()"},
      {R"({"accepted":null})", "ok: accepted()"},
      {R"({"accepted":{}})", "invalid type: map, expected unit", "", "ok: accepted()"},
      {R"({"accepted":[]})", "invalid type: sequence, expected unit"},
      {R"({"rejected":{"reason":"r"}})", "ok: rejected(r)"},
      {R"({"rejected":["r"]})", "ok: rejected(r)",
       "invalid type: sequence, expected struct variant", "ok: rejected(r)"},
      {R"({"rejected":5})",
       "invalid type: integer `5`, expected struct variant Decision::Rejected",
       "invalid type: integer `5`, expected struct variant"},
      {R"({"rejected":{}})", "missing field `reason`"},
      {R"({"noted":"n"})", "ok: noted(n)"},
      {R"("rejected")", "invalid type: unit variant, expected struct variant"},
      {R"("noted")", "invalid type: unit variant, expected newtype variant"},
      {R"({})", "expected value", kMapWithOneKey},
      {R"({"accepted":null,"noted":"n"})", "expected value", kMapWithOneKey},
      {R"(5)", "expected value", "invalid type: integer `5`, expected string or map"},
      {R"([])", "expected value", "invalid type: sequence, expected string or map"},
      {R"(null)", "expected value", "invalid type: null, expected string or map"},
      {R"("bogus")", "unknown variant `bogus`, expected one of `accepted`, `rejected`, `noted`"},
      {R"({"Accepted":null})",
       "unknown variant `Accepted`, expected one of `accepted`, `rejected`, `noted`"},
  };
  for (const auto& c : cases) check<Decision, read_decision>(c);
}

// The tag may stand anywhere among the members, so `{"radius":1,"kind":"circle"}` reads like the
// usual order. In array form the tag comes first and is left out of the count: `["square",2]` is
// refused as length 1.
TEST(ReadingChoices, TaggedInside) {
  const std::string kUnknownKind =
      "unknown variant `hexagon`, expected one of `circle`, `square`, `empty`";
  // A number as the tag is a variant index only in buffered content: 2 selects the third variant,
  // `empty`, which ignores `radius`, and 7 falls outside 0 to 2. A negative number is refused as a
  // type by each source.
  const Case cases[] = {
      {R"({"radius":1,"kind":"circle"})", "ok: circle 1.0 -"},
      {R"({"kind":"square","side":2,"label":"s"})", "ok: square 2.0 s"},
      {R"({"kind":"square","side":2,"label":null})", "ok: square 2.0 -"},
      {R"({"kind":"empty","anything":[1,2]})", "ok: empty 0.0 -"},
      {R"({"kind":"circle","kind":"circle","radius":1})", "duplicate field `kind`",
       "ok: circle 1.0 -", "duplicate field `kind`"},
      {R"({"kind":"circle","radius":1,"radius":2})", "duplicate field `radius`",
       "ok: circle 2.0 -", "duplicate field `radius`"},
      {R"({"kind":2,"radius":1})", "invalid type: integer `2`, expected variant identifier", "",
       "ok: empty 0.0 -"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier", "",
       "invalid value: integer `7`, expected variant index 0 <= i < 3"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"radius":1})", "missing field `kind`"},
      {R"({"kind":"hexagon"})", kUnknownKind},
      {R"({"kind":"circle"})", "missing field `radius`"},
      {R"({"kind":"circle","radius":1,"x":2})", "unknown field `x`, expected `radius`"},
      // Members are read in the source's order once the variant is known.
      {R"({"side":"x","kind":"square","label":5})", R"(invalid type: string "x", expected f64)",
       "invalid type: integer `5`, expected a string", R"(invalid type: string "x", expected f64)"},
      // The tag's own refusal comes before any member's.
      {R"({"side":"x","kind":"hexagon"})", kUnknownKind},
      {R"(["square",2,"s"])", "ok: square 2.0 s"},
      {R"(["square",2])",
       "invalid length 1, expected struct variant Shape::Square with 2 elements"},
      {R"(["circle",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["empty",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["empty"])", "ok: empty 0.0 -"},
      {R"([])", "missing field `kind`"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Shape"},
      {R"("circle")", R"(invalid type: string "circle", expected internally tagged enum Shape)"},
  };
  for (const auto& c : cases) check<Shape, read_shape>(c);
}

// Lines and columns count from 1 and mark where reading stood when the refusal arose. In
// `{"name":"a","bogus":1}` column 19 is the closing quote of `bogus`; in `{"name":"a"}` column 12
// is the closing brace, as only there is `level` known to be missing.
TEST(ReadingText, RefusalsPointIntoTheText) {
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {R"({"name":"a","bogus":1})",
       "unknown field `bogus`, expected one of `name`, `count`, `flag`, `level` at line 1 column 19"},
      {R"({"name":"a"})", "missing field `level` at line 1 column 12"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {"{\"name\":\"a\",\n\"level\":}", "expected value at line 2 column 9"},
      // A syntax fault after a refused member is never reached.
      {R"({"bogus":1,"level":})",
       "unknown field `bogus`, expected one of `name`, `count`, `flag`, `level` at line 1 column 8"},
      {R"({"name":"a","level":1} x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : cases) {
    auto r = from_text(c.text, read_sample);
    // error() may be asked for only when the read was refused, so an accepted text has to end the
    // test here.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.refusal);
  }
  // Refusals of a parsed value carry no position.
  auto v = parse(R"({"name":"a"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(from_value(*v, read_sample).error().text(), "missing field `level`");
  // Members held below an inside tag have no position of their own: at the
  // top level none, inside another record the enclosing record's.
  auto s = from_text(R"({"kind":"circle","radius":"x"})", read_shape);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), R"(invalid type: string "x", expected f64)");
  auto in_array = from_text(R"([{"kind":"circle","radius":"x"}])", shapes_of<read_shape>);
  ASSERT_FALSE(in_array.has_value());
  // Column 31 is the closing brace of the inner object, not the place of "x", which spans columns
  // 28 to 30: the members are read from held content once the object has been taken in.
  EXPECT_EQ(in_array.error().text(), R"(invalid type: string "x", expected f64 at line 1 column 31)");
  // Below an outer inside tag everything is held, so nothing has a position.
  auto held = from_text(R"({"kind":"wrap","inner":{"kind":"circle","radius":"x"}})",
                        below_tag<Shape, read_shape>);
  ASSERT_FALSE(held.has_value());
  EXPECT_FALSE(held.error().at.has_value());
  // The tag's own refusals are met while reading the text.
  auto tag = from_text(R"({"radius":1,"kind":"hexagon"})", read_shape);
  ASSERT_FALSE(tag.has_value());
  EXPECT_TRUE(tag.error().at.has_value());
  // A syntax fault inside a buffered member surfaces while it is taken in.
  auto broken = from_text(R"({"kind":"circle","radius":})", read_shape);
  ASSERT_FALSE(broken.has_value());
  // Column 27 is the closing brace, found where the value of `radius` should start. The fault has
  // a position, unlike the refusal of "x" above, because it is met in the text itself.
  EXPECT_EQ(broken.error().text(), "expected value at line 1 column 27");
}

// A shape that asks for it places its held members' refusals from text just
// past the object, at the top level too; below a tag that does not, it has
// none, and everything held below one that does points past the outer object.
TEST(ReadingText, PlacedShapesPositionTheirHeldMembers) {
  using Reader = Read<Shape> (*)(Source&);
  // This text is 30 characters long, and the columns below follow from that: 30 alone, 31 behind a
  // bracket, and 54 when 23 characters come before it and the outer brace after it.
  const std::string circle = R"({"kind":"circle","radius":"x"})";
  const std::string refused = R"(invalid type: string "x", expected f64)";
  const struct {
    // The reader is part of the row because the rows compare placed and unplaced shapes, alone and
    // nested, over nearly the same text.
    Reader reader;
    std::string text;
    std::string refusal;
  } cases[] = {
      {read_placed_shape, circle, refused + " at line 1 column 30"},
      {read_placed_shape, "{\"kind\":\"circle\",\n\"radius\":\"x\"}\n",
       refused + " at line 2 column 13"},
      {read_placed_shape, R"(["square",1,2])",
       "invalid type: integer `2`, expected a string at line 1 column 14"},
      {read_placed_shape, R"({"kind":"empty","other":[1]})", "ok"},
      {read_shape, circle, refused},
      {below_tag<Shape, read_placed_shape>, R"({"kind":"wrap","inner":)" + circle + "}", refused},
      {below_tag<Shape, read_shape, true>, R"({"kind":"wrap","inner":)" + circle + "} ",
       refused + " at line 1 column 54"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_text(c.text, c.reader);
    // One row is meant to be accepted, so success is turned into "ok" and compared like a refusal.
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.refusal);
  }
  auto listed = from_text("[" + circle + "]", shapes_of<read_placed_shape>);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), refused + " at line 1 column 31");
}

// A path leads from the outermost record to the refused member, with names for objects and
// zero-based positions for arrays: "yes" in `["a",1,"yes",1]` is at 2. A missing field leaves the
// path empty, since the refusal belongs to the record itself. Held content keeps its full path,
// `inner` then `name`.
TEST(ReadingBodies, RefusalsCarryTheMemberPath) {
  const struct {
    std::string text;
    MemberPath path;
  } cases[] = {
      {R"({"name":"a","level":"x"})", {"level"}},
      {R"(["a",1,"yes",1])", {std::size_t{2}}},
      {R"({"name":"a"})", {}},
      {R"({"kind":"wrap","inner":{"name":5,"level":1}})", {"inner", "name"}},
  };
  for (const auto& c : cases) {
    // The row that starts with the wrapper's tag needs the wrapping reader; the others are bare
    // Sample records.
    auto r = c.text.starts_with(R"({"kind")") ? from_body(c.text, below_tag<Sample, read_sample>)
                                              : from_body(c.text, read_sample);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
  }
  // Plain text readers keep no path.
  EXPECT_TRUE(from_text(R"({"name":"a","level":"x"})", read_sample).error().path.empty());
}

TEST(ReadingPrimitives, IntegerRanges) {
  const auto u32_of = [](std::string_view text) -> std::string {
    auto r = from_text<std::uint32_t>(text, [](Source& s) { return s.u32(); });
    return r ? std::to_string(*r) : r.error().message;
  };
  // 4294967295 is 2^32 - 1, the largest u32, so the next line is the first value out of range.
  EXPECT_EQ(u32_of("4294967295"), "4294967295");
  EXPECT_EQ(u32_of("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(u32_of("-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(u32_of("1.0"), "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(u32_of("[1]"), "invalid type: sequence, expected u32");
  const auto u64_of = [](std::string_view text) -> std::string {
    auto r = from_text<std::uint64_t>(text, [](Source& s) { return s.u64(); });
    return r ? std::to_string(*r) : r.error().message;
  };
  EXPECT_EQ(u64_of("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(u64_of("-5"), "invalid value: integer `-5`, expected u64");
  const auto i32_of = [](std::string_view text) -> std::string {
    auto r = from_text<std::int32_t>(text, [](Source& s) { return s.i32(); });
    return r ? std::to_string(*r) : r.error().message;
  };
  // The signed range is uneven, -2^31 to 2^31 - 1, so both ends are checked, each with its
  // neighbour outside.
  EXPECT_EQ(i32_of("-2147483648"), "-2147483648");
  EXPECT_EQ(i32_of("2147483647"), "2147483647");
  EXPECT_EQ(i32_of("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(i32_of("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(i32_of("1.5"), "invalid type: floating point `1.5`, expected i32");
}

}  // namespace
}  // namespace codec

namespace codec {
namespace {

// A map whose keys must not be "bad": the refusal points at the key.
Read<int> read_checked_map(Source& src) {
  int entries = 0;
  auto done = src.map([&](std::string_view key, Source& value) -> Status {
    // The refusal is made through the value's source but placed at the key, and it is returned
    // before the value is read.
    if (key == "bad") return std::unexpected(value.key_refusal("bad key"));
    ++entries;
    std::uint64_t ignored;
    // The number is dropped, but reading it still refuses a value that is not a u64, and assign
    // turns the outcome into the Status the callback owes.
    return assign(ignored, value.u64());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return entries;
}

TEST(ReadingMaps, KeyRefusalsPointAtTheKey) {
  auto r = from_text(R"({"a":1, "bad" : 2})", read_checked_map);
  ASSERT_FALSE(r.has_value());
  // Column 13 is the closing quote of "bad". The spaces around the colon set the key apart from
  // the colon at column 15 and the value at 17, so a position taken from either would show.
  EXPECT_EQ(r.error().text(), "bad key at line 1 column 13");
  EXPECT_EQ(*from_text(R"({"a":1,"b":2})", read_checked_map), 2);
}

}  // namespace
}  // namespace codec
