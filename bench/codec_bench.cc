// Throughput of the JSON codec on a large document of event records, built in
// memory: parsing to a value, reading typed records straight from the text (and
// from a parsed value), reading records tagged inside by their kind, and
// writing compact and pretty text.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace {

using codec::Field;
using codec::Node;
using codec::Presence;
using codec::Read;
using codec::RecordShape;
using codec::Source;
using codec::Status;
using codec::Value;

// ---- the document -------------------------------------------------------

class Gen {
 public:
  // The engine's sequence is fixed by the standard, so one seed gives the same bits() and below()
  // results on each platform. The values real() draws from it may differ between standard
  // libraries.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t bits() { return rng_(); }
  // Gives 0 to n - 1, so n must not be 0. The remainder leans slightly towards low values, which
  // is negligible for the small n used here.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

 private:
  std::mt19937_64 rng_;
};

// A time-ordered identifier in the lowercase hyphenated form.
std::string uuid7(Gen& g, std::uint64_t ms) {
  // Two separate draws: a fills the 12 bits after the version digit and the 14 after the variant,
  // b the last 48.
  const std::uint64_t a = g.bits(), b = g.bits();
  char buf[96];  // room for any 64-bit fields, so no truncation warning
  // The time's low 48 bits go first, split 32 and 16, so that ids sort by time as text.
  // 1772323200000 is 0x19ca6b1dc00, which prints as "019ca6b1-dc00-7...". Or-ing 0x8000 onto 14
  // bits makes the fourth group start with 8, 9, a or b.
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-7%03llx-%04llx-%012llx",
                static_cast<unsigned long long>(ms >> 16),
                static_cast<unsigned long long>(ms & 0xFFFF),
                static_cast<unsigned long long>(a & 0xFFF),
                static_cast<unsigned long long>(0x8000 | ((a >> 12) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

std::string timestamp(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  char buf[96];  // room for any 64-bit fields, so no truncation warning
  // The year and month are constant text; the day is the count of days since the epoch modulo 28,
  // plus 1, which keeps it a valid day from 01 to 28. For 1772323200000 that count is 20513, the
  // remainder 17 and the day 18. Hours, minutes and seconds are those of the UTC day.
  std::snprintf(buf, sizeof buf, "2026-03-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                static_cast<unsigned long long>(1 + (s / 86400) % 28),
                static_cast<unsigned long long>((s / 3600) % 24),
                static_cast<unsigned long long>((s / 60) % 60),
                static_cast<unsigned long long>(s % 60),
                static_cast<unsigned long long>(ms % 1000));
  return buf;
}

// Gives both heaters a reading within 3 degrees of the target. One target in eight or so is
// written as null, so that the optional branch of read_temperature is exercised too.
Node temperatures(Gen& g) {
  Node t = Node::object();
  for (const char* heater : {"tool0", "bed"}) {
    const double target = heater[0] == 'b' ? 60.0 : 215.0;
    t.add(heater, Node::object()
                      .add("actual", target + g.real(-3, 3))
                      .add("target", g.below(8) == 0 ? Node() : Node(target)));
  }
  return t;
}

// The quotes, line break, tab, backslash and dash make the writers escape and the readers
// unescape; the last message has nothing to escape, for the plain path.
const char* const kMessages[] = {
    "Spaghetti detected near the \"nozzle\"\nconfidence high\t(see frame)",
    "Possible layer shift: X drifted 0.4mm \\ check belts",
    "Print failure likely \u2014 detach from bed?",
    "Thermal runaway guard tripped on tool0",
};

Node event(Gen& g, std::size_t i, std::uint64_t print_ms) {
  // The jitter stays under the 1375 ms step, so times rise strictly with i: event 0 falls within 0
  // to 999 ms, event 1 within 1375 to 2374.
  const std::uint64_t ms = print_ms + i * 1375 + g.below(1000);
  // One roll settles kind, payload and source together: 0 to 5 is a failure, 6 and 7 a
  // notification, 8 and 9 an observation, a mix of about 6:2:2. The tests on roll below must keep
  // the same bounds.
  const std::uint64_t roll = g.below(10);
  const char* kind = roll < 6 ? "failure_detected" : roll < 8 ? "printer_notification" : "observation";
  Node payload = Node::object();
  if (roll < 6) {
    Node boxes = Node::array();
    // n is drawn once, in the initializer, giving one to four boxes. Each box is a bare array of
    // four numbers, which the reader takes by position through kBoxShape.
    for (std::uint64_t b = 0, n = 1 + g.below(4); b < n; ++b) {
      boxes.push(Node::array()
                     .push(g.real(0, 1))
                     .push(g.real(0, 1))
                     .push(g.real(0, 0.5))
                     .push(g.real(0, 0.5)));
    }
    Node tags = Node::array();
    tags.push("spaghetti").push(g.below(2) ? "first_layer" : "mid_print");
    // About one image in three is null. A null draws no identifier, so the number of draws varies
    // from event to event, though the sequence still repeats for a given seed.
    payload.add("score", g.real(0.3, 1.0))
        .add("frame", Node::object().add("width", 1920).add("height", 1080))
        .add("boxes", std::move(boxes))
        .add("message", kMessages[g.below(4)])
        .add("tags", std::move(tags))
        .add("temperatures", temperatures(g))
        .add("image", g.below(3) ? Node("images/" + uuid7(g, ms) + ".jpg") : Node());
  } else if (roll < 8) {
    payload.add("message", kMessages[g.below(4)])
        .add("level", g.below(2) ? "warning" : "error")
        .add("code", static_cast<std::uint64_t>(1000 + g.below(9000)))
        .add("temperatures", temperatures(g));
  } else {
    payload.add("progress", g.real(0, 1))
        .add("layer", static_cast<std::uint64_t>(g.below(900)))
        .add("z_mm", g.real(0.2, 180))
        .add("temperatures", temperatures(g));
  }
  // In the text "kind" comes after four other members, so read_tagged_events meets those before it
  // can know the variant.
  return Node::object()
      .add("id", uuid7(g, ms))
      .add("print_id", uuid7(g, print_ms))
      .add("source", roll < 6 ? "obico" : "octoprint")
      .add("received_at", timestamp(ms))
      .add("kind", kind)
      .add("payload", std::move(payload));
}

// The seed is constant, so each call builds the same events, and a smaller document holds the
// first events of a larger one. Benchmarks over the same count therefore work on equal data.
Node events_node(std::size_t count) {
  Gen g(20260301);
  Node all = Node::array();
  all.as_array().reserve(count);
  const std::uint64_t start = 1772323200000;  // 2026-03-01, in ms
  // The print's start moves on by an hour every 5000 events: event 4999 still has the first start,
  // event 5000 the next. 72000 events span 15 starts.
  for (std::size_t i = 0; i < count; ++i) all.push(event(g, i, start + (i / 5000) * 3600000));
  return all;
}

// About 32 MB of compact text.
constexpr std::size_t kLargeCount = 72000;

// Built at the first call and kept for the life of the program. Benchmarks call this before their
// timed loop, so that building the document is not measured.
const std::string& large_text() {
  static const std::string text = codec::compact(events_node(kLargeCount));
  return text;
}

// Keeps one text per size, since a benchmark function may be entered several times for one
// argument while the library settles its iteration count. References into a std::map stay valid
// when other sizes are added.
const std::string& text_of(std::size_t count) {
  static std::map<std::size_t, std::string> texts;
  auto it = texts.find(count);
  if (it == texts.end()) it = texts.emplace(count, codec::compact(events_node(count))).first;
  return it->second;
}

// Relies on the parser accepting what codec::compact wrote, as the result is dereferenced without
// a test. The first call also builds large_text().
const Value& large_value() {
  static const Value value = *codec::parse(large_text());
  return value;
}

// ---- the record reader --------------------------------------------------

struct Temperature {
  double actual = 0;
  std::optional<double> target;
};

// One struct serves all three kinds and holds the union of their members; those a kind does not
// have stay empty.
struct Payload {
  std::optional<double> score;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> frame;
  std::vector<std::array<double, 4>> boxes;
  std::optional<std::string> message;
  std::vector<std::string> tags;
  std::map<std::string, Temperature> temperatures;
  std::optional<std::string> image;
  std::optional<std::string> level;
  std::optional<std::uint32_t> code;
  std::optional<double> progress;
  std::optional<std::uint64_t> layer;
  std::optional<double> z_mm;
};

struct EventRecord {
  std::string id;
  std::string print_id;
  std::string source;
  std::string received_at;
  std::string kind;
  Payload payload;
};

// A field's position in these arrays is the index its callback receives, so reordering an array
// means changing the callback that reads it.
constexpr Field kTemperatureFields[] = {{"actual"}, {"target", Presence::kOptional}};
constexpr RecordShape kTemperatureShape{"struct Temperature", kTemperatureFields};
constexpr Field kFrameFields[] = {{"width"}, {"height"}};
constexpr RecordShape kFrameShape{"struct Frame", kFrameFields};
constexpr Field kBoxFields[] = {{"x"}, {"y"}, {"w"}, {"h"}};
constexpr RecordShape kBoxShape{"struct Box", kBoxFields};
// The positions here are the case numbers in read_payload_field, from score at 0 to z_mm at 11.
// The containers are defaulted rather than optional: an observation has no boxes or tags, and its
// vectors simply stay empty.
constexpr Field kPayloadFields[] = {
    {"score", Presence::kOptional},     {"frame", Presence::kOptional},
    {"boxes", Presence::kDefaulted},    {"message", Presence::kOptional},
    {"tags", Presence::kDefaulted},     {"temperatures", Presence::kDefaulted},
    {"image", Presence::kOptional},     {"level", Presence::kOptional},
    {"code", Presence::kOptional},      {"progress", Presence::kOptional},
    {"layer", Presence::kOptional},     {"z_mm", Presence::kOptional}};
constexpr RecordShape kPayloadShape{"struct Payload", kPayloadFields};
constexpr Field kEventFields[] = {{"id"},   {"print_id"}, {"source"},
                                  {"received_at"}, {"kind"},     {"payload"}};
constexpr RecordShape kEventShape{"struct EventRecord", kEventFields};

// Turns the outcome of a walk over the source into the reader's result: the error if the walk
// failed, otherwise the value filled meanwhile. A partly filled value is dropped on error.
template <class T>
Read<T> done_with(Status done, T value) {
  if (!done) return std::unexpected(std::move(done.error()));
  return value;
}

// These wrap member functions as free ones, so that they can be passed to codec::optional as the
// reader of the inner value.
Read<std::string> read_string(Source& s) { return s.string(); }
Read<double> read_f64(Source& s) { return s.f64(); }

Read<Temperature> read_temperature(Source& src) {
  Temperature t;
  auto done = src.record(kTemperatureShape, [&](std::size_t f, Source& v) -> Status {
    if (f == 0) return codec::assign(t.actual, v.f64());
    return codec::optional(t.target, v, read_f64);
  });
  return done_with(std::move(done), t);
}

Status read_payload_field(Payload& p, std::size_t f, Source& v) {
  switch (f) {
    case 0: return codec::optional(p.score, v, read_f64);
    case 1: {
      // Read into a local first, so that p.frame is set only when the whole record was read.
      std::pair<std::uint32_t, std::uint32_t> frame;
      auto done = v.record(kFrameShape, [&](std::size_t g, Source& d) -> Status {
        return codec::assign(g == 0 ? frame.first : frame.second, d.u32());
      });
      if (!done) return done;
      p.frame = frame;
      return {};
    }
    case 2:
      return v.seq([&](std::size_t, Source& e) -> Status {
        std::array<double, 4> box{};
        auto done = e.record(kBoxShape, [&](std::size_t g, Source& d) -> Status {
          // The field index is used directly as the array index, so kBoxFields must not have more
          // entries than the box has numbers.
          return codec::assign(box[g], d.f64());
        });
        if (!done) return done;
        p.boxes.push_back(box);
        return {};
      });
    case 3: return codec::optional(p.message, v, read_string);
    case 4:
      return v.seq([&](std::size_t, Source& e) -> Status {
        auto s = e.string();
        if (!s) return std::unexpected(std::move(s.error()));
        p.tags.push_back(std::move(*s));
        return {};
      });
    case 5:
      return v.map([&](std::string_view key, Source& e) -> Status {
        auto t = read_temperature(e);
        if (!t) return std::unexpected(std::move(t.error()));
        // The key is a view, so it is copied into the map. If a heater appears twice, the later
        // entry replaces the earlier.
        p.temperatures.insert_or_assign(std::string(key), *t);
        return {};
      });
    case 6: return codec::optional(p.image, v, read_string);
    case 7: return codec::optional(p.level, v, read_string);
    case 8: return codec::optional(p.code, v, [](Source& s) { return s.u32(); });
    case 9: return codec::optional(p.progress, v, read_f64);
    case 10: return codec::optional(p.layer, v, [](Source& s) { return s.u64(); });
    default: return codec::optional(p.z_mm, v, read_f64);
  }
}

Read<Payload> read_payload(Source& src) {
  Payload p;
  auto done = src.record(kPayloadShape, [&](std::size_t f, Source& v) {
    return read_payload_field(p, f, v);
  });
  return done_with(std::move(done), std::move(p));
}

Status read_event_field(EventRecord& e, std::size_t f, Source& v) {
  switch (f) {
    case 0: return codec::assign(e.id, v.string());
    case 1: return codec::assign(e.print_id, v.string());
    case 2: return codec::assign(e.source, v.string());
    case 3: return codec::assign(e.received_at, v.string());
    case 4: return codec::assign(e.kind, v.string());
    default: return codec::assign(e.payload, read_payload(v));
  }
}

Read<EventRecord> read_event(Source& src) {
  EventRecord e;
  auto done = src.record(kEventShape, [&](std::size_t f, Source& v) {
    return read_event_field(e, f, v);
  });
  return done_with(std::move(done), std::move(e));
}

// An event that fails to read hands its error back to the sequence, and the events gathered so far
// are not returned.
Read<std::vector<EventRecord>> read_events(Source& src) {
  std::vector<EventRecord> out;
  auto done = src.seq([&](std::size_t, Source& v) -> Status {
    auto e = read_event(v);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
    return {};
  });
  return done_with(std::move(done), std::move(out));
}

// The same events read as a choice tagged inside by "kind": every variant
// holds the other members of the record.
constexpr Field kTaggedFields[] = {{"id"}, {"print_id"}, {"source"}, {"received_at"}, {"payload"}};
constexpr RecordShape kTaggedShape{"struct variant Event", kTaggedFields};
// All three variants share one shape, since they differ only in the name. The order matters only
// in that the index tagged() returns is looked up here again.
constexpr codec::Variant kKinds[] = {
    {"failure_detected", codec::VariantForm::kStruct, &kTaggedShape},
    {"printer_notification", codec::VariantForm::kStruct, &kTaggedShape},
    {"observation", codec::VariantForm::kStruct, &kTaggedShape}};
constexpr codec::TaggedShape kKindShape{"kind", "internally tagged enum Event", kKinds};

Read<std::vector<EventRecord>> read_tagged_events(Source& src) {
  std::vector<EventRecord> out;
  auto done = src.seq([&](std::size_t, Source& v) -> Status {
    EventRecord e;
    auto kind = v.tagged(kKindShape, [&](std::size_t, std::size_t f, Source& m) {
      // kTaggedFields has no "kind", so payload sits at 4 there but at 5 in read_event_field.
      // Indices 0 to 3 agree and pass through; 4 becomes 5, as 4 would read the payload into
      // e.kind.
      return read_event_field(e, f == 4 ? 5 : f, m);
    });
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The callback never sees the tag as a field, so the kind is filled in from the variant that
    // was matched.
    e.kind = kKinds[*kind].name;
    out.push_back(std::move(e));
    return {};
  });
  return done_with(std::move(done), std::move(out));
}

// ---- benchmarks -----------------------------------------------------------

void bytes(benchmark::State& state, std::size_t per_iteration) {
  // Must be called after the timed loop, when the iteration count is complete.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = large_text();
  for (auto _ : state) {
    auto value = codec::parse(text);
    // SkipWithError reports the failure and ends the loop at its next test, but does not leave the
    // body, so the line below still runs. The value is destroyed within the iteration, so freeing
    // it counts in the time.
    if (!value) state.SkipWithError(value.error().text().c_str());
    benchmark::DoNotOptimize(value);
  }
  bytes(state, text.size());
}

void BM_ReadRecordsFromText(benchmark::State& state) {
  const std::string& text = large_text();
  for (auto _ : state) {
    auto events = codec::from_text<std::vector<EventRecord>>(text, read_events);
    if (!events) state.SkipWithError(events.error().text().c_str());
    benchmark::DoNotOptimize(events);
  }
  bytes(state, text.size());
}

// Bytes counted are those of the text the value was parsed from.
void BM_ReadRecordsFromValue(benchmark::State& state) {
  // Both the text and the parsed value are made here, before timing starts, so the loop measures
  // reading records alone.
  const Value& value = large_value();
  for (auto _ : state) {
    auto events = codec::from_value<std::vector<EventRecord>>(value, read_events);
    if (!events) state.SkipWithError(events.error().text().c_str());
    benchmark::DoNotOptimize(events);
  }
  bytes(state, large_text().size());
}

// Smaller documents, growing, since the cost per byte of this path depends on
// the document's size.
void BM_ReadTaggedFromText(benchmark::State& state) {
  const std::string& text = text_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto events = codec::from_text<std::vector<EventRecord>>(text, read_tagged_events);
    if (!events) state.SkipWithError(events.error().text().c_str());
    benchmark::DoNotOptimize(events);
  }
  bytes(state, text.size());
}

void BM_WriteCompact(benchmark::State& state) {
  const Value& value = large_value();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = codec::compact(value);
    // The text is the same in each iteration, so the last size stands for all of them.
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  bytes(state, size);
}

void BM_WritePretty(benchmark::State& state) {
  const Value& value = large_value();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = codec::pretty(value);
    // The bytes include the indentation, so this rate is per byte of the longer pretty text;
    // compare the times, not the rates, with compact writing.
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  bytes(state, size);
}

void BM_WriteCompactNode(benchmark::State& state) {
  // The same events as large_value(), but as the tree the generator built rather than a parsed
  // value. Static, so that re-entering the benchmark does not build it again.
  static const Node node = events_node(kLargeCount);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = codec::compact(node);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  bytes(state, size);
}

// The float writer alone, on the kind of values the document holds.
void BM_FormatF64(benchmark::State& state) {
  Gen g(7);
  std::vector<double> xs(4096);
  // Drawn ahead of the loop, so that the generator is not timed.
  for (auto& x : xs) x = g.real(0, 250);
  std::size_t i = 0, size = 0;
  for (auto _ : state) {
    // The mask wraps the index from 4095 back to 0. It works only because the vector's size, 4096,
    // is a power of two; change both together.
    std::string s = codec::format_f64(xs[i++ & 4095]);
    size += s.size();
    benchmark::DoNotOptimize(s);
  }
  // Lengths differ from number to number, so the bytes are summed as they are written instead of
  // going through bytes().
  state.SetBytesProcessed(static_cast<std::int64_t>(size));
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordsFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordsFromValue)->Unit(benchmark::kMillisecond);
// Each argument is a count of events, run as a benchmark of its own.
BENCHMARK(BM_ReadTaggedFromText)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompactNode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatF64);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be a global function.
BENCHMARK_MAIN();
