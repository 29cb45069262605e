/*
 * Holds event bodies and records to their exact JSON texts and to the exact words of their
 * refusals. Several tests compare a shortcut with the longer path it replaces: taking a stored
 * body apart in place, appending a record without a tree, and splicing a stored payload must give
 * the same result as reading or writing in full. The sample payload types feed `EventBody::of` and
 * `payload_as`, `record_of` wraps a body in a fixed record, and `text_of` takes a record through
 * its stored form.
 */
#include "halvora-types/event.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "codec/text_source.h"

namespace halvora {
namespace {

// Declared zeta before alpha, so its written order differs from its declared one.
struct SampleStartedPayload {
  static constexpr std::string_view kKind = "sample_started";

  std::string zeta;
  std::int64_t alpha = 0;

  codec::Node to_json() const {
    return codec::Node::object().add("zeta", zeta).add("alpha", alpha);
  }

  // Having `read` as well as `to_json` makes this a `ReadablePayload`, which `payload_as` demands.
  static codec::Read<SampleStartedPayload> read(codec::Source& source) {
    static constexpr codec::Field kFields[] = {{"zeta"}, {"alpha"}};
    static constexpr codec::RecordShape kShape{"struct SampleStartedPayload", kFields};
    SampleStartedPayload payload;
    auto done = source.record(kShape, [&](std::size_t field, codec::Source& value) {
      // `field` is a position in `kFields`, so 0 is zeta and the one other value is alpha. The
      // order here must follow that array.
      if (field == 0) return codec::assign(payload.zeta, value.string());
      return codec::assign(payload.alpha, value.i64());
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return payload;
  }

  friend bool operator==(const SampleStartedPayload&, const SampleStartedPayload&) = default;
};

// The failure-detection adapter's alert payload, with the least it must have:
// its kind and a writer of a JSON object.
struct ObicoFailureAlertPayload {
  static constexpr std::string_view kKind = "obico_failure_alert";

  // Without a `read` this type can become an event body but cannot be asked for through
  // `payload_as`.
  codec::Node to_json() const { return codec::Node::object(); }
};

// A payload whose writer can fail.
struct BedReadingPayload {
  static constexpr std::string_view kKind = "bed_reading";

  Reported bed;

  // The `std::expected` result selects the second overload of `detail::written`, through which
  // `EventBody::of` sees the error and passes it on.
  std::expected<codec::Node, WriteError> to_json() const {
    auto bed_node = bed.to_json();
    if (!bed_node) return std::unexpected(std::move(bed_node.error()));
    return codec::Node::object().add("bed", std::move(*bed_node));
  }
};

TEST(EventKindTest, KindNameRule) {
  // An underscore is refused only in first place, so a trailing or doubled one passes. The last
  // case is wrong in its final character alone, which a check that stopped early would let
  // through.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"print_started", true},
      {"v2", true},
      {"trailing_", true},
      {"doubled__under", true},
      {"", false},
      {"2fast", false},
      {"_private", false},
      {"Print_started", false},
      {"print-started", false},
      {"print started", false},
      {"caf\u00e9", false},
      {"print_startedX", false},
  };
  for (const auto& [text, is_name] : cases) {
    SCOPED_TRACE(text);
    // The `constexpr` rule, which `payload_kind` applies at compile time, and the run-time
    // constructor must agree on each text.
    EXPECT_EQ(is_kind_name(text), is_name);
    EXPECT_EQ(EventKind::from_str(text).has_value(), is_name);
  }
}

TEST(EventKindTest, RefusalQuotesTheTextAndThePattern) {
  auto kind = EventKind::from_str("Print\tStarted");
  ASSERT_FALSE(kind.has_value());
  // The error keeps the refused text as it was given, with a real tab; only the message shows it
  // quoted, with the tab as a backslash and a t.
  EXPECT_EQ(kind.error().name, "Print\tStarted");
  EXPECT_EQ(kind.error().message(),
            R"("Print\tStarted" is not a kind name: a kind is lowercase snake_case, matching )"
            R"(^[a-z][a-z0-9_]*$)");
}

TEST(EventBodyTest, OfTakesTheDeclaredKindAndTheWrittenValue) {
  auto body = EventBody::of(SampleStartedPayload{"last", 1});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->kind.name(), "sample_started");
  // The payload is kept as a value whose members are in byte order, so alpha comes first although
  // the writer added zeta first.
  EXPECT_EQ(body->to_text(), R"({"kind":"sample_started","payload":{"alpha":1,"zeta":"last"}})");

  auto alert = EventBody::of(ObicoFailureAlertPayload{});
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ(alert->to_text(), R"({"kind":"obico_failure_alert","payload":{}})");
}

TEST(EventBodyTest, OfGivesBackTheWritersError) {
  auto fine = EventBody::of(BedReadingPayload{{60.0, false}});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->to_text(),
            R"({"kind":"bed_reading","payload":{"bed":{"out_of_range":false,"value":60.0}}})");

  auto body = EventBody::of(BedReadingPayload{{std::numeric_limits<double>::infinity(), true}});
  ASSERT_FALSE(body.has_value());
  // Compared with the error `Reported` itself gives, so the test fails if `of` changes it on the
  // way.
  EXPECT_EQ(body.error(),
            (Reported{std::numeric_limits<double>::infinity(), true}).to_json().error());
}

struct Read {
  std::string text;
  std::string kind;
  std::string payload;
};

TEST(EventBodyTest, ReaderSkipsUnknownMembers) {
  // Only the first text has the layout `to_text` writes and is split in place. The others put
  // another member first or between kind and payload, or are arrays whose elements are taken by
  // position, and go through the record reader.
  const std::vector<Read> cases = {
      {R"({"kind":"sample_started","payload":{"alpha":1}})", "sample_started", R"({"alpha":1})"},
      {R"({"payload":null,"kind":"a"})", "a", "null"},
      {R"({"kind":"a","extra":{"deep":[1,2]},"payload":[1]})", "a", "[1]"},
      {R"({"extra":"x","kind":"a","payload":3,"more":null})", "a", "3"},
      {R"(["a",{"b":true}])", "a", R"({"b":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = EventBody::from_text(c.text);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(body->kind.name(), c.kind);
    EXPECT_EQ(codec::compact(body->payload), c.payload);
  }
}

struct Refused {
  std::string text;
  std::string message;
};

TEST(EventBodyTest, ReaderRefusals) {
  // Columns count from 1 and point at the last character read: the second `kind` name takes
  // columns 13 to 18, so its duplicate is reported at 18. The first three texts do have the
  // written layout; the in-place path gives up on them, and the refusal comes from the reader.
  const std::vector<Refused> cases = {
      {R"({"kind":"a","kind":"b","payload":1})", "duplicate field `kind` at line 1 column 18"},
      {R"({"kind":"a","payload":1,"payload":2})", "duplicate field `payload` at line 1 column 33"},
      {R"({"kind":"PRINT","payload":1})",
       R"("PRINT" is not a kind name: a kind is lowercase snake_case, matching ^[a-z][a-z0-9_]*$)"
       " at line 1 column 15"},
      {R"({"kind":"a"})", "missing field `payload` at line 1 column 12"},
      {R"({"payload":1})", "missing field `kind` at line 1 column 13"},
      {R"({"kind":1,"payload":1})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"(["a"])",
       "invalid length 1, expected struct EventBody with 2 elements at line 1 column 5"},
      {R"("a")", R"(invalid type: string "a", expected struct EventBody at line 1 column 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = EventBody::from_text(c.text);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().text(), c.message);
  }
}

// Bodies of the written layout are taken apart without the record reader;
// whatever that reader would refuse there is still refused as it refuses it.
TEST(EventBodyTest, WrittenLayoutReadsAsTheReaderReadsIt) {
  // Builds a body of the written layout around `depth` empty arrays, one inside the other.
  const auto nested = [](int depth) {
    return R"({"kind":"a","payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The body is one level, so its payload may nest one less than the limit.
  auto deepest = EventBody::from_text(nested(codec::TextSource::kMaxDepth - 1));
  // One opener fewer than the limit still passes the count in `from_text`, so this payload is
  // parsed alone.
  ASSERT_TRUE(deepest.has_value()) << deepest.error().text();
  EXPECT_EQ(codec::compact(deepest->payload),
            std::string(codec::TextSource::kMaxDepth - 1, '[') +
                std::string(codec::TextSource::kMaxDepth - 1, ']'));
  // A kind spelled with an escape is no longer in place, and still reads.
  auto escaped = EventBody::from_text(R"({"kind":"a_b\u0063","payload":1})");
  ASSERT_TRUE(escaped.has_value()) << escaped.error().text();
  // The in-place split yields the kind with its backslash still in it, which `from_str` refuses.
  // The reader then decodes the escape to a c.
  EXPECT_EQ(escaped->kind.name(), "a_bc");

  // As many openers as the limit turn the first text over to the reader. 22 characters stand
  // before its first bracket, so column 150 is the 128th bracket, the level that is one too many
  // once the body itself is counted. In the other two the split takes everything up to the last
  // brace as payload, which is then not one value, and the reader names the place.
  const std::vector<Refused> cases = {
      {nested(codec::TextSource::kMaxDepth), "recursion limit exceeded at line 1 column 150"},
      {R"({"kind":"a","payload":1,"kind":"b"})", "duplicate field `kind` at line 1 column 30"},
      {R"({"kind":"a","payload":{"n":1} x})", "expected `,` or `}` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto body = EventBody::from_text(c.text);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().text(), c.message);
  }
}

TEST(EventBodyTest, WrittenBodyReadsBack) {
  auto body = EventBody::of(SampleStartedPayload{"z", -4});
  ASSERT_TRUE(body.has_value());
  auto read = EventBody::from_text(body->to_text());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Equality covers the kind and the payload value, so nothing may be lost or change its type
  // between writing and reading.
  EXPECT_EQ(*read, *body);
}

// Fills the required members with fixed values and leaves the optional ones empty; a test sets
// those it is about. The results are dereferenced unchecked because the literals are valid.
EventRecord record_of(EventBody body) {
  return EventRecord{
      .id = *EventId::from_str("01890a5d-ac96-774b-bcce-b302099a8057"),
      .print_id = std::nullopt,
      .source = "system",
      .received_at = *Timestamp::from_str("2024-05-01T12:00:00.5Z"),
      .image = std::nullopt,
      .body = std::move(body),
      .raw = std::nullopt,
  };
}

TEST(EventRecordTest, LeavesOutAbsentMembers) {
  const EventRecord record = record_of(*EventBody::of(SampleStartedPayload{"z", 1}));
  // An empty optional leaves no member at all, not a null. The instant given as .5 s is written
  // with three fraction digits.
  EXPECT_EQ(record.to_compact(),
            R"({"id":"01890a5d-ac96-774b-bcce-b302099a8057","source":"system",)"
            R"("received_at":"2024-05-01T12:00:00.500Z","kind":"sample_started",)"
            R"("payload":{"alpha":1,"zeta":"z"}})");
}

TEST(EventRecordTest, CompactAndPrettyWriteTheSameMembersInOrder) {
  EventRecord record = record_of(*EventBody::of(ObicoFailureAlertPayload{}));
  record.print_id = *PrintId::from_str("01890a5d-0000-7000-8000-000000000001");
  record.source = "obico";
  record.image = ImageRef{*ImageId::from_str("01890a5d-0000-7000-8000-000000000002"), "ab12"};
  // Raw bytes are written in base64: the two bytes of `{}` become "e30=". They are not cut, so no
  // `raw_whole_bytes` follows.
  record.raw = RawBytes({'{', '}'});
  EXPECT_EQ(record.to_compact(),
            R"({"id":"01890a5d-ac96-774b-bcce-b302099a8057",)"
            R"("print_id":"01890a5d-0000-7000-8000-000000000001","source":"obico",)"
            R"("received_at":"2024-05-01T12:00:00.500Z",)"
            R"("image":{"id":"01890a5d-0000-7000-8000-000000000002","sha256":"ab12"},)"
            R"("kind":"obico_failure_alert","payload":{},"raw":"e30="})");
  // The pretty text comes from `to_json` and the compact one from `append_event`, two separate
  // listings of the members, so their order has to be checked in both.
  EXPECT_EQ(record.to_pretty(),
            "{\n"
            "  \"id\": \"01890a5d-ac96-774b-bcce-b302099a8057\",\n"
            "  \"print_id\": \"01890a5d-0000-7000-8000-000000000001\",\n"
            "  \"source\": \"obico\",\n"
            "  \"received_at\": \"2024-05-01T12:00:00.500Z\",\n"
            "  \"image\": {\n"
            "    \"id\": \"01890a5d-0000-7000-8000-000000000002\",\n"
            "    \"sha256\": \"ab12\"\n"
            "  },\n"
            "  \"kind\": \"obico_failure_alert\",\n"
            "  \"payload\": {},\n"
            "  \"raw\": \"e30=\"\n"
            "}");
}

TEST(EventRecordTest, PayloadAsChecksTheKindBeforeReading) {
  // Another kind is absent, though its payload would not read as this type.
  const EventRecord other = record_of(*EventBody::from_text(R"({"kind":"other","payload":7})"));
  // The result has two layers: the outer one holds a refusal, the inner one tells whether the kind
  // matched. Another kind is therefore a success with nothing inside.
  auto absent = other.payload_as<SampleStartedPayload>();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  const EventRecord good = record_of(*EventBody::of(SampleStartedPayload{"z", 3}));
  auto payload = good.payload_as<SampleStartedPayload>();
  ASSERT_TRUE(payload.has_value()) << payload.error().text();
  EXPECT_EQ(*payload, (SampleStartedPayload{"z", 3}));

  const EventRecord damaged =
      record_of(*EventBody::from_text(R"({"kind":"sample_started","payload":{"zeta":"z"}})"));
  auto refused = damaged.payload_as<SampleStartedPayload>();
  ASSERT_FALSE(refused.has_value());
  // The payload is read from a value and not from a text, so the refusal has no line and column.
  // It also shows that a missing alpha is refused and does not fall back to the field's default of
  // 0.
  EXPECT_EQ(refused.error().text(), "missing field `alpha`");
}

// A payload of every kind of JSON, with text that needs escapes, text that
// does not, and text beyond ASCII.
codec::Value awkward_payload() {
  // The "brace" text looks like the end of a payload followed by a new member, which misleads a
  // scan that fails to skip strings. "big" is the largest unsigned 64-bit number, which neither a
  // signed integer nor a double holds exactly.
  return codec::Value::object({
      {"note", "quote \" backslash \\ line\nfeed \x01 tab\t"},
      {"name", "Prusa — été ☃ 😀"},
      {"brace", "} ] , \"payload\":"},
      {"n", -1.5},
      {"big", std::uint64_t{18446744073709551615u}},
      {"list", codec::Value::array({1, nullptr, true, codec::Value::object({})})},
  });
}

// The event as the store keeps it and reads it back for writing out.
EventText text_of(const EventRecord& record) {
  auto body = EventText::body_from_text(record.body.to_text());
  // This is an EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(body.has_value()) << body.error().text();
  return EventText{record.id,    record.print_id,       record.source,
                   record.received_at, record.image,    std::move(body->kind),
                   std::move(body->payload), record.raw};
}

TEST(EventRecordTest, AppendedTextIsTheTreesTextForEveryShape) {
  // A payload that is a bare number has no bracket or quote to close it, so the scan must accept
  // it by reaching the end of the text.
  EventRecord bare = record_of(EventBody{*EventKind::from_str("sample_started"), 7});
  EventRecord full = record_of(EventBody{*EventKind::from_str("obico_failure_alert"),
                                         awkward_payload()});
  full.print_id = *PrintId::from_str("01890a5d-0000-7000-8000-000000000001");
  full.source = "operator \"x\" é";
  // A leap second with nine fraction digits, to see that both writers treat an unusual instant
  // alike.
  full.received_at = *Timestamp::from_str("2016-12-31T23:59:60.123456789Z");
  full.image = ImageRef{*ImageId::from_str("01890a5d-0000-7000-8000-000000000002"), "ab12"};
  full.raw = RawBytes({0, 0xff, '"'});
  EventRecord empty_payloads = record_of(EventBody{*EventKind::from_str("a"),
                                                   codec::Value::array({})});
  EventRecord cut = full;
  // Adds the shape with a cut post, which is the one that writes `raw_whole_bytes`.
  cut.raw = full.raw->cut_to(1);
  for (const EventRecord& record : {bare, full, empty_payloads, cut}) {
    const std::string tree = codec::compact(record.to_json());
    // Starting with a bracket already in the string shows that `append_compact` adds to its
    // argument and does not replace it.
    std::string appended = "[";
    record.append_compact(appended);
    EXPECT_EQ(appended, "[" + tree);
    // Spliced from the stored body, the same bytes.
    std::string spliced;
    text_of(record).append_compact(spliced);
    EXPECT_EQ(spliced, tree);
    auto back = codec::parse(spliced);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Reading the spliced text back must give the original payload value, so the stored text has
    // kept the escapes and the large number intact.
    EXPECT_EQ(*back->find("payload"), record.body.payload);
  }
}

TEST(EventTextTest, StoredBodiesAreSplicedOrReadWhole) {
  // Where other members follow the payload, the split takes them along as part of it.
  // `is_one_value` then says no: at the first comma outside brackets for `1,"more":null`, or
  // because the object or string closes before the text ends. Spaces inside the payload are
  // refused too, which is why `{ "b" : [1, 2] }` comes back compact.
  const struct {
    std::string stored;
    std::string kind;
    std::string payload;
  } cases[] = {
      // The store's own layout: the payload's text as it is.
      {EventBody{*EventKind::from_str("k_1"), awkward_payload()}.to_text(), "k_1",
       codec::compact(awkward_payload())},
      {R"({"kind":"a","payload":7})", "a", "7"},
      {R"({"kind":"a","payload":"x}\"]"})", "a", R"("x}\"]")"},
      {R"({"kind":"a","payload":[[],{}]})", "a", "[[],{}]"},
      // Other layouts are read whole, their payload written compact.
      {R"({"kind":"a","payload":{"b":1},"extra":{"c":2}})", "a", R"({"b":1})"},
      {R"({"kind":"a","payload":1,"more":null})", "a", "1"},
      {R"({"kind":"a","payload":"x","more":"y"})", "a", R"("x")"},
      {R"({"payload":[1],"kind":"a"})", "a", "[1]"},
      {R"({"kind":"a","payload":{ "b" : [1, 2] }})", "a", R"({"b":[1,2]})"},
      {R"( {"kind":"a","payload":2})", "a", "2"},
      {R"(["a",{"b":true}])", "a", R"({"b":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto body = EventText::body_from_text(c.stored);
    ASSERT_TRUE(body.has_value()) << body.error().text();
    EXPECT_EQ(body->kind.name(), c.kind);
    EXPECT_EQ(body->payload, c.payload);
  }
}

TEST(EventTextTest, StoredBodiesThatDoNotReadAreRefusedAsTheReaderRefusesThem) {
  // The scan turns down the damaged payloads in different ways: the second is empty, the fourth is
  // left as `{"b":1` with a bracket open, and the fifth is `1}`, which closes one too many. The
  // first fails on its kind and the third on its layout.
  for (const std::string_view stored :
       {R"({"kind":"PRINT","payload":1})", R"({"kind":"a","payload":})", R"({"kind":"a"})",
        R"({"kind":"a","payload":{"b":1})", R"({"kind":"a","payload":1}})"}) {
    SCOPED_TRACE(stored);
    auto body = EventText::body_from_text(stored);
    ASSERT_FALSE(body.has_value());
    auto read = EventBody::from_text(stored);
    ASSERT_FALSE(read.has_value());
    // `body_from_text` falls back to `EventBody::from_text`, so both must refuse in the same
    // words.
    EXPECT_EQ(body.error().text(), read.error().text());
  }
}

TEST(EventRecordTest, CopiesAreDeep) {
  const EventRecord original = record_of(*EventBody::of(SampleStartedPayload{"z", 3}));
  EventRecord copy = original;
  // Changes a member inside the copy's payload; if the two records shared the object, the original
  // would show "changed" as well.
  copy.body.payload.as_object().at("zeta") = codec::Value("changed");
  EXPECT_EQ(codec::compact(*original.body.payload.find("zeta")), R"("z")");
}

}  // namespace
}  // namespace halvora
