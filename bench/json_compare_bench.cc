// The codec and the validator side by side with general-purpose JSON
// libraries, on the same documents in the same run:
//
//   - parsing to a document and writing it compact: the codec, nlohmann,
//     RapidJSON and Boost.JSON, on a timeline of 60,000 event records, short
//     arrays of small numbers, long strings with escapes and non-ASCII text,
//     and five documents of 200,000 numbers each: integers of every length,
//     decimals of every length, coordinate pairs, floats of large exponents,
//     and all of these mixed;
//   - reading those records typed, from the text and from the parsed value;
//   - peak memory and time of one parse in a fresh process, per library and shape;
//   - validating 100,000 print actions, half of them invalid, against the
//     published print-action schema: the validator and valijson.
//
// Each figure is the median of rounds that alternate the libraries' order.
//
//   json_compare_bench [rounds]                     (9 by default)
//   json_compare_bench --fresh <library> <file>   (one fresh-process parse)
//   json_compare_bench --texts <dir>              (writes the documents, for profiling)
//   json_compare_bench --numbers [rounds]          (only the number-heavy documents)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <valijson/adapters/rapidjson_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/event.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"
#include "jsonschema/validator.h"

namespace {

using codec::Node;
using codec::Read;
using codec::Source;
using codec::Status;
using codec::Value;
using Clock = std::chrono::steady_clock;

// ---- the timeline ---------------------------------------------------------

class Gen {
 public:
  // A fixed seed gives the same sequence of draws in every run. Adding, removing or reordering a
  // draw changes everything generated after it, so figures from before and after such an edit
  // describe different documents.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Takes the remainder of a 64-bit draw, giving 0 to n - 1. n must not be zero.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  // Lays out a version 7 UUID: 48 bits of milliseconds, most significant byte first, then random
  // bits. Ids from a later millisecond therefore sort after earlier ones.
  halvora::Uuid uuid(std::uint64_t ms) {
    halvora::Uuid u{};
    for (int i = 0; i < 6; ++i) u[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
    const std::uint64_t a = rng_(), b = rng_();
    // Bytes 6 to 10 come from a and 11 to 15 from b. The shift i % 8 takes a different byte of the
    // draw each time: byte 6 uses bits 48 to 55 of a, byte 8 its lowest eight, byte 11 bits 24 to
    // 31 of b.
    for (int i = 6; i < 16; ++i) u[i] = static_cast<std::uint8_t>((i < 11 ? a : b) >> (8 * (i % 8)));
    // The high nibble becomes the version, 7, and below it the top two bits of byte 8 become the
    // variant, binary 10. Both overwrite random bits, so they must follow the loop.
    u[6] = static_cast<std::uint8_t>(0x70 | (u[6] & 0x0F));
    u[8] = static_cast<std::uint8_t>(0x80 | (u[8] & 0x3F));
    return u;
  }

 private:
  std::mt19937_64 rng_;
};

// Builds a timestamp with milliseconds by way of text: whole seconds first, then the fraction
// spliced in. For ms = 1772323201375 the seconds are 1772323201 and the fraction is ".375". Both
// results are dereferenced unchecked, so ms must lie in the range the type accepts.
halvora::Timestamp at_ms(std::uint64_t ms) {
  auto t = *halvora::Timestamp::from_unix_seconds(static_cast<std::int64_t>(ms / 1000));
  const std::string text = t.to_string();  // "...:SSZ"
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(ms % 1000));
  // Drops the last character, the Z, and puts it back after the fraction: "...:01Z" becomes
  // "...:01.375Z".
  return *halvora::Timestamp::from_str(text.substr(0, text.size() - 1) + fraction + "Z");
}

// The measured value strays at most two degrees from the target, so it is usually a long decimal
// beside the short target and offset.
Node heater(Gen& g, double target) {
  return Node::object()
      .add("actual_c", target + g.real(-2, 2))
      .add("target_c", target)
      .add("offset_c", 0.0);
}

// Most of a record's numbers come from here: full-precision draws next to constants and plain
// integers, inside objects nested up to three deep below the payload.
Node observation(Gen& g, std::uint64_t ms) {
  Node filament = Node::array();
  filament.push(Node::object()
                    .add("tool", 0)
                    .add("length_mm", g.real(100, 9000))
                    .add("volume_cm3", g.real(1, 60)));
  return Node::object()
      .add("interval_s", 30)
      .add("printer", Node::object()
                          .add("state", "Printing")
                          .add("tools", Node::array().push(heater(g, 215)))
                          .add("bed", heater(g, 60))
                          .add("feedrate_factor", 1.0)
                          .add("flowrate_factor", g.below(4) ? 1.0 : 0.95)
                          .add("fan_percent", 100.0)
                          .add("observed_at", at_ms(ms).to_json()))
      .add("job", Node::object()
                      .add("file_name", "benchy_0.2mm_PLA_MK3S_1h32m.gcode")
                      .add("file_origin", "local")
                      .add("size_bytes", static_cast<std::uint64_t>(2000000 + g.below(100000)))
                      .add("estimated_print_time_s", static_cast<std::uint64_t>(5520))
                      .add("completion", g.real(0, 1))
                      .add("print_time_s", static_cast<std::uint64_t>(g.below(5520)))
                      .add("print_time_left_s", static_cast<std::uint64_t>(g.below(5520)))
                      .add("file_position_bytes", static_cast<std::uint64_t>(g.below(2000000)))
                      .add("filament", std::move(filament)));
}

// Between them these hold a quote, a newline, a tab, a backslash and a non-ASCII dash, so writing
// the records exercises escaping as well as plain copying. failure() picks with below(4), which
// has to match the number of entries.
const char* const kMessages[] = {
    "Spaghetti detected near the \"nozzle\"\nconfidence high\t(see frame)",
    "Possible layer shift: X drifted 0.4mm \\ check belts",
    "Print failure likely \u2014 detach from bed?",
    "Thermal runaway guard tripped on tool0",
};

Node failure(Gen& g) {
  Node boxes = Node::array();
  // n is drawn once, in the loop's initializer, so the bound stays fixed while the body draws more
  // numbers: one to three boxes of four numbers each.
  for (std::uint64_t b = 0, n = 1 + g.below(3); b < n; ++b) {
    boxes.push(Node::array().push(g.real(0, 1)).push(g.real(0, 1)).push(g.real(0, 0.5)).push(g.real(0, 0.5)));
  }
  return Node::object()
      .add("score", g.real(0.3, 1.0))
      .add("detector", "obico")
      .add("frame", Node::object().add("width", 1920).add("height", 1080))
      .add("boxes", std::move(boxes))
      .add("message", kMessages[g.below(4)]);
}

// The actor is an object in about half the records and a plain string in the others. The same one
// goes inside the action and beside it, which is why it is passed without a move both times.
Node action_requested(Gen& g, std::uint64_t ms) {
  Node actor = g.below(2) ? Node::object().add("agent", Node::object().add("session_name", "turn-0193"))
                          : Node("operator");
  Node action = Node::object().add("action", "set_tool_target_c").add("tool", 0);
  action.add("target_c", 210.0).add("duration_s", 600).add("reason", "stringing on the last layers");
  action.add("actor", actor);
  return Node::object()
      .add("action_id", halvora::format_uuid(g.uuid(ms)))
      .add("action", std::move(action))
      .add("actor", actor);
}

// Makes the records from one generator with a fixed seed, so equal counts give equal records. Each
// kind fills a different payload, and only failures carry an image and raw bytes, so the optional
// fields occur both present and absent.
std::vector<halvora::EventRecord> timeline(std::size_t count) {
  Gen g(20260301);
  std::vector<halvora::EventRecord> records;
  records.reserve(count);
  const std::uint64_t start = 1772323200000;  // 2026-03-01, in ms
  for (std::size_t i = 0; i < count; ++i) {
    // The jitter is below the step of 1375 ms, so times strictly increase: record 0 falls at most
    // 999 ms after the start and record 1 at least 1375 ms after it.
    const std::uint64_t ms = start + i * 1375 + g.below(1000);
    // Out of 20 equally likely values, 0 to 10 make an observation (55%), 11 to 16 a failure (30%)
    // and 17 to 19 an action request (15%).
    const std::uint64_t roll = g.below(20);
    Node payload;
    std::string_view kind;
    std::string source;
    std::optional<halvora::ImageRef> image;
    std::optional<halvora::RawBytes> raw;
    const halvora::EventId id(g.uuid(ms));
    if (roll < 11) {
      kind = "periodic_observation";
      source = "system";
      payload = observation(g, ms);
    } else if (roll < 17) {
      kind = "failure_detected";
      source = "obico";
      payload = failure(g);
      // The hash is one hex digit repeated 64 times, which has the length and alphabet of a
      // SHA-256 without computing one.
      image = halvora::ImageRef{halvora::ImageId(g.uuid(ms)), std::string(64, "0123456789abcdef"[g.below(16)])};
      std::vector<std::uint8_t> bytes(120 + g.below(60));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(g.below(256));
      raw = halvora::RawBytes(std::move(bytes));
    } else {
      kind = "action_requested";
      source = "agent";
      payload = action_requested(g, ms);
    }
    // The kind is parsed from its name and dereferenced unchecked, so each name assigned above
    // must be one that EventKind::from_str accepts.
    halvora::EventRecord r{id,
                           halvora::PrintId(g.uuid(start + (i / 4000) * 3600000)),
                           source,
                           at_ms(ms),
                           image,
                           halvora::EventBody{*halvora::EventKind::from_str(kind), codec::to_value(payload)},
                           raw};
    records.push_back(std::move(r));
  }
  return records;
}

// Joins the records' own compact texts into an array by hand. The result is not passed through
// codec::compact as the other documents are, so to_compact has to spell records exactly as compact
// does: compare() aborts when the lengths differ.
std::string timeline_text(std::size_t count) {
  std::string text = "[";
  bool first = true;
  for (const auto& r : timeline(count)) {
    if (!first) text += ',';
    first = false;
    text += r.to_compact();
  }
  text += ']';
  return text;
}

// ---- two more shapes ---------------------------------------------------------

// Series of measurements: many short arrays of small integers and short floats.
std::string numbers_text(std::size_t series) {
  // Each series has 8 to 31 numbers, 19.5 on average, so the 400,000 series that main asks for
  // come to about 7.8 million numbers.
  Gen g(7001);
  std::string text = "[";
  char number[32];
  for (std::size_t s = 0; s < series; ++s) {
    text += s == 0 ? "[" : ",[";
    for (std::size_t i = 0, n = 8 + g.below(24); i < n; ++i) {
      if (i > 0) text += ',';
      // The four spellings are equally likely: a byte-sized integer, a negative integer, and
      // decimals with one or three places.
      switch (g.below(4)) {
        case 0: std::snprintf(number, sizeof number, "%d", static_cast<int>(g.below(256))); break;
        case 1: std::snprintf(number, sizeof number, "-%d", static_cast<int>(g.below(40000))); break;
        case 2: std::snprintf(number, sizeof number, "%.1f", g.real(-50, 300)); break;
        default: std::snprintf(number, sizeof number, "%.3f", g.real(0, 2)); break;
      }
      text += number;
    }
    text += ']';
  }
  text += ']';
  return text;
}

// Number-heavy documents of several kinds, each of kNumbers numbers in
// nested arrays (one to three levels, one to sixteen numbers to an array,
// or up to four levels for the mixed one).
constexpr std::size_t kNumbers = 200000;

// Calls put count times, splitting the calls into groups that sit under a random number of
// brackets. put must append exactly one complete JSON value and no comma, since the separators are
// written here.
template <class Put>
std::string nested_numbers(std::uint64_t seed, std::size_t count, int depths, Put put) {
  Gen g(seed);
  std::string text = "[";
  for (std::size_t made = 0; made < count;) {
    if (made > 0) text += ',';
    const auto depth = static_cast<std::size_t>(1 + g.below(depths));
    // The brackets nest around a single group: depth 2 with three numbers gives "[[1,2,3]]".
    text.append(depth, '[');
    // The second condition cuts the last group short so the total is exact. The outer loop has
    // just checked that made is below count and n is at least 1, so no group is empty and every
    // pass makes progress.
    for (std::size_t i = 0, n = 1 + g.below(16); i < n && made < count; ++i, ++made) {
      if (i > 0) text += ',';
      put(text, g);
    }
    text.append(depth, ']');
  }
  text += ']';
  return text;
}

// An integer of one to nineteen digits, a third of them negative.
void put_integer(std::string& text, Gen& g) {
  // The first digit is 1 to 9 because JSON forbids leading zeros. Nineteen digits reach at most
  // 9,999,999,999,999,999,999, which fits in 64 unsigned bits but can exceed the signed range, so
  // parsers also meet integers that int64 cannot hold.
  std::uint64_t v = 1 + g.below(9);
  for (std::uint64_t i = 1, digits = 1 + g.below(19); i < digits; ++i) v = v * 10 + g.below(10);
  if (g.below(3) == 0) text += '-';
  text += std::to_string(v);
}

// A decimal of one to seventeen significant digits, from 1e-4 to 1e8, a quarter negative.
void put_decimal(std::string& text, Gen& g) {
  char number[40];
  // The cast to int comes before the subtraction; in unsigned arithmetic 0 - 4 would wrap to a
  // huge exponent. The powers run from -4 to 7.
  const double x = g.real(0, 1) * std::pow(10.0, static_cast<int>(g.below(12)) - 4);
  std::snprintf(number, sizeof number, "%.*g", static_cast<int>(1 + g.below(17)), g.below(4) == 0 ? -x : x);
  text += number;
  // A value that prints as a bare integer would take the parsers' integer path, so it gets a
  // fraction: "42" becomes "42.5". Text with an exponent, such as "1e+04", is left alone, because
  // a fraction after the exponent would not be JSON.
  if (std::string_view(number).find_first_of(".e") == std::string_view::npos) text += ".5";
}

// A longitude and a latitude with six or seven places.
void put_coordinates(std::string& text, Gen& g) {
  // Appends a whole two-element array as one value, so each call yields two numbers and one more
  // level of nesting than nested_numbers adds.
  char pair[64];
  std::snprintf(pair, sizeof pair, "[%.*f,%.*f]", static_cast<int>(6 + g.below(2)), g.real(-180, 180),
                static_cast<int>(6 + g.below(2)), g.real(-90, 90));
  text += pair;
}

// A float of full precision, as a program's arithmetic leaves it (seventeen
// significant digits mostly), from 1e-5 to 1e15, a quarter negative.
void put_float(std::string& text, Gen& g) {
  // A mantissa from 1 to 10 times a power from -5 to 14. Scaling a mantissa spreads the values
  // evenly over the magnitudes, where a uniform draw up to 1e15 would almost never give a small
  // one.
  const double x = g.real(1, 10) * std::pow(10.0, static_cast<int>(g.below(20)) - 5);
  char number[40];
  std::snprintf(number, sizeof number, "%.17g", g.below(4) == 0 ? -x : x);
  text += number;
  // A double that happens to be whole prints without a point or exponent, and gets a fraction here
  // to remain a float.
  if (std::string_view(number).find_first_of(".e") == std::string_view::npos) text += ".5";
}

// A float far from 1 (below 1e-5 or from 1e16 on, any exponent a double
// has but the largest) of one to seventeen digits.
void put_exponent(std::string& text, Gen& g) {
  // Draws the bits of a double instead of its value, so very large and very small magnitudes are
  // as likely as moderate ones, and subnormals can occur.
  double x;
  do {
    // The draw below 2^63 leaves the sign bit clear. The mask clears the two lowest exponent bits,
    // so the exponent field is at most 2044 and never 2047, which means infinity or NaN. Values
    // stay below 2^1022, about 4.5e307, so rounding to a single digit cannot push the text beyond
    // the range of a double.
    x = std::bit_cast<double>(g.below(std::uint64_t{1} << 63) & 0x7FCFFFFFFFFFFFFFull);
  } while (x == 0 || (x >= 1e-5 && x < 1e16));
  char number[40];
  std::snprintf(number, sizeof number, "%.*g", static_cast<int>(1 + g.below(17)), g.below(2) ? -x : x);
  text += number;
}

// Numbers of every length: long and short integers, long and short decimals.
void put_mixed(std::string& text, Gen& g) {
  char number[24];
  switch (g.below(4)) {
    case 0: put_integer(text, g); break;
    case 1: put_decimal(text, g); break;
    case 2: text += std::to_string(g.below(1000)); break;
    default:
      std::snprintf(number, sizeof number, "%.2f", g.real(-100, 100));
      text += number;
  }
}

// The name serves three times: as the heading of the measurements, as the row label among the
// goals, and as the file name that --texts writes.
struct NumericShape {
  const char* name;
  const char* about;
  std::string text;
};

// Each shape has its own seed, so changing one generator leaves the other documents as they were.
// The pairs use half the count and at most two levels because put_coordinates adds the second
// number and the third level itself.
std::vector<NumericShape> numeric_shapes() {
  // Pairs are two numbers each.
  std::vector<NumericShape> shapes = {
      {"integers", "integers of 1-19 digits", nested_numbers(8001, kNumbers, 3, put_integer)},
      {"decimals", "decimals of 1-17 digits", nested_numbers(8002, kNumbers, 3, put_decimal)},
      {"coords", "longitude-latitude pairs", nested_numbers(8003, kNumbers / 2, 2, put_coordinates)},
      {"exponents", "floats below 1e-5 or from 1e16", nested_numbers(8004, kNumbers, 3, put_exponent)},
      {"floats", "floats of full precision from 1e-5 to 1e15", nested_numbers(8006, kNumbers, 3, put_float)},
      {"mixed", "integers and decimals of every length", nested_numbers(8005, kNumbers, 4, put_mixed)},
  };
  // The codec's own compact spelling, so every writer has the same text to match.
  for (auto& shape : shapes) shape.text = codec::compact(*codec::parse(shape.text));
  return shapes;
}

// Long messages: prose with quotes, backslashes, control escapes and text in
// several scripts, some of it spelled as \u escapes.
std::string strings_text(std::size_t count) {
  // These are fragments of JSON source, not of decoded text: a doubled backslash here is one
  // backslash in the document, so "\\n" arrives as the escape \n. They are pasted between quotes
  // unescaped, so each must be a valid string body by itself.
  static const char* const kPieces[] = {
      "The print stopped near layer 212 ",
      "because the \\\"nozzle\\\" clogged; ",
      "see C:\\\\prints\\\\benchy.gcode\\n",
      "\\ttab-indented G-code follows ",
      "Température de buse trop élevée ",
      "ノズルの温度が高すぎます ",
      "Düse verstopft — bitte prüfen ",
      "\\u00e9chec \\u2014 r\\u00e9essayer ",
      "filament runout 🧵 on tool 1 ",
      "Ошибка подачи филамента ",
  };
  Gen g(7002);
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    text += i == 0 ? "\"" : ",\"";
    // 20 to 59 pieces make one string. The 10 has to match the number of entries in kPieces.
    for (std::size_t k = 0, n = 20 + g.below(40); k < n; ++k) text += kPieces[g.below(10)];
    text += '"';
  }
  text += ']';
  return text;
}

// ---- reading the records back -----------------------------------------------

struct Image {
  halvora::ImageId id;
  std::string sha256;
};

// What the typed reading benchmarks build from each record. The payload stays a generic value and
// raw stays the string as read, so their time covers no decoding of either.
struct Record {
  halvora::EventId id;
  std::optional<halvora::PrintId> print_id;
  std::string source;
  halvora::Timestamp received_at;
  std::optional<Image> image;
  std::optional<halvora::EventKind> kind;
  Value payload;
  std::optional<std::string> raw;
};

// The position of a name in this table is the index f that read_image receives, so reordering the
// entries means changing the callback too.
constexpr codec::Field kImageFields[] = {{"id"}, {"sha256"}};
constexpr codec::RecordShape kImageShape{"struct ImageRef", kImageFields};
// Indexes 0 to 7 here are the case labels in read_record. An entry inserted in the middle shifts
// all those after it.
constexpr codec::Field kRecordFields[] = {
    {"id"},   {"print_id", codec::Presence::kOptional}, {"source"},  {"received_at"},
    {"image", codec::Presence::kOptional},             {"kind"},    {"payload"},
    {"raw", codec::Presence::kOptional}};
constexpr codec::RecordShape kRecordShape{"struct EventRecord", kRecordFields};

Read<Image> read_image(Source& src) {
  Image image;
  // The callback gets a field's index and a source for its value, and stores the result straight
  // into image. A failed read travels back as the Status and reaches the caller through done.
  auto done = src.record(kImageShape, [&](std::size_t f, Source& v) -> Status {
    if (f == 0) return codec::assign(image.id, halvora::ImageId::read(v));
    return codec::assign(image.sha256, v.string());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return image;
}

Read<Record> read_record(Source& src) {
  Record r;
  // The same scheme as read_image, with codec::optional for the fields marked optional in the
  // table. It is given the reader to use for a value that is present, and read_image is passed
  // that way for the nested record.
  auto done = src.record(kRecordShape, [&](std::size_t f, Source& v) -> Status {
    switch (f) {
      case 0: return codec::assign(r.id, halvora::EventId::read(v));
      case 1: return codec::optional(r.print_id, v, &halvora::PrintId::read);
      case 2: return codec::assign(r.source, v.string());
      case 3: return codec::assign(r.received_at, halvora::Timestamp::read(v));
      case 4: return codec::optional(r.image, v, read_image);
      case 5: return codec::assign(r.kind, halvora::EventKind::read(v));
      case 6: return codec::assign(r.payload, v.value());
      // Index 7, raw, is handled as the default so that every path through the lambda returns a
      // Status.
      default: return codec::optional(r.raw, v, [](Source& s) { return s.string(); });
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

// Appends the records in document order. If one fails, its error is passed through seq and
// returned, and the records read so far are dropped with the local vector.
Read<std::vector<Record>> read_records(Source& src) {
  std::vector<Record> out;
  auto done = src.seq([&](std::size_t, Source& v) -> Status {
    auto r = read_record(v);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// ---- print actions to validate --------------------------------------------------

std::string print_action(Gen& g, bool valid) {
  // The entries are JSON source: two quoted strings and an object, pasted unchanged after "actor":
  // below. Every action puts the actor last, which the edits for invalid ones rely on.
  const char* const actors[] = {R"("operator")", R"("system")", R"({"agent":{"session_name":"turn-0193"}})"};
  const std::string actor = actors[g.below(3)];
  std::string text;
  switch (g.below(4)) {
    case 0:
      text = R"({"action":"pause","reason":"spaghetti near the nozzle","actor":)" + actor + "}";
      break;
    case 1:
      // The number goes through the codec's formatter, so the text carries the spelling the codec
      // itself would write.
      text = R"({"action":"set_tool_target_c","tool":0,"target_c":)" + codec::format_f64(g.real(180, 260)) +
             R"(,"duration_s":600,"reason":"stringing","actor":)" + actor + "}";
      break;
    case 2:
      text = R"({"action":"set_fan_percent","percent":)" + codec::format_f64(g.real(0, 100)) +
             R"(,"duration_s":null,"reason":"bridging","actor":)" + actor + "}";
      break;
    default:
      text = R"({"action":"acknowledge_failure","event_id":")" + halvora::format_uuid(g.uuid(1772323200000)) +
             R"(","disposition":"watch","reason":"false alarm","actor":)" + actor + "}";
  }
  if (valid) return text;
  // One fault each, of the kinds requests really carry.
  switch (g.below(5)) {
    // Renames a key, so the expected one is absent and an unknown one appears. The 8 is the length
    // of "reason" with its quotes.
    case 0: return text.replace(text.find("\"reason\""), 8, "\"reasons\"");
    // Skips the 8 characters of "actor": and replaces the value, whether string or object, with a
    // name outside the list above.
    case 1: return text.replace(text.find("\"actor\":") + 8, actor.size(), R"("robot")");
    // Removes the closing brace, adds an extra member and closes the object again.
    case 2: return text.substr(0, text.size() - 1) + R"(,"force":true})";
    // Inserts a letter just inside the opening quote of the action's name, 10 characters after the
    // start of the key: "pause" becomes "xpause".
    case 3: return text.replace(text.find("\"action\":\"") + 10, 0, "x");
    // Puts a number where the reason's string was and moves the string to a new key, so the text
    // is still well-formed JSON: "reason":"bridging" becomes "reason":42,"r":"bridging".
    default: return text.replace(text.find("\"reason\":") + 9, 0, "42,\"r\":");
  }
}

// ---- timing -------------------------------------------------------------------

double median(std::vector<double> xs) {
  // Sorts its own copy, so callers keep their times in round order. With an even count this picks
  // the upper of the two middle values: of four, the third. The list must not be empty.
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

template <class F>
double ms_of(F&& f) {
  // The clock is steady, so adjustments to the system time cannot distort an interval.
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// run returns the time it measured itself instead of being timed from outside, so each contender
// can keep its setup, its checks and the freeing of its result out of the figure.
struct Contender {
  std::string name;
  std::function<double()> run;  // one timed run, in milliseconds
  std::vector<double> times{};
};

// Rounds in alternating order; each contender's median.
void race(std::vector<Contender>& contenders, int rounds) {
  // The results of this pass are discarded. It pays for first-touch page faults and cold caches,
  // which would otherwise fall on the first round.
  for (auto& c : contenders) c.run();  // warm up
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      // Odd rounds run backwards: four contenders go 0, 1, 2, 3 and then 3, 2, 1, 0. Slow drift
      // during the run, such as a change in clock speed, then does not always favour the same
      // position.
      auto& c = contenders[round % 2 == 0 ? k : contenders.size() - 1 - k];
      c.times.push_back(c.run());
    }
  }
}

// Matches the label exactly. An unknown name yields 0 without any message, so the names passed in
// compare() and main must follow any change to the labels.
double median_of(const std::vector<Contender>& contenders, std::string_view name) {
  for (const auto& c : contenders) {
    if (c.name == name) return median(c.times);
  }
  return 0;
}

void report(const char* what, const std::vector<Contender>& contenders, std::size_t bytes) {
  std::printf("\n%s\n", what);
  for (const auto& c : contenders) {
    const double m = median(c.times);
    // Bytes over 1e6 are megabytes and milliseconds over 1e3 are seconds: 50 MB in 100 ms prints
    // as 500 MB/s.
    std::printf("  %-26s %9.2f ms  %8.1f MB/s\n", c.name.c_str(), m, bytes / 1e6 / (m / 1e3));
  }
}

// ---- one parse in a fresh process ---------------------------------------------------

std::size_t status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A line looks like "VmRSS:     1234 kB". rfind with position 0 tests only the start of the
    // line; strtoull then skips the blanks and stops at the unit. A field that does not occur
    // gives 0.
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

template <class Parse>
int fresh_parse(Parse&& parse) {
  // Taken after the input text is loaded, so the text and the program itself count towards the
  // baseline and not towards the document.
  const std::size_t before = status_kb("VmRSS:");
  double parse_ms = 0, free_ms = 0;
  {
    // The optional lets the document be built inside one timed call and destroyed inside another.
    std::optional<decltype(parse())> document;
    parse_ms = ms_of([&] { document.emplace(parse()); });
    // The high-water mark also covers memory the parser used temporarily and has already returned,
    // which the resident size after parsing would miss.
    const std::size_t peak = status_kb("VmHWM:");
    free_ms = ms_of([&] { document.reset(); });
    // fresh_in_child reads these three numbers back in this order: bytes, parse time, free time.
    // /proc reports kilobytes, hence the 1024.
    std::printf("%zu %.3f %.3f\n", (peak - before) * 1024, parse_ms, free_ms);
  }
  return 0;
}

int fresh(std::string_view library, const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  const std::string text = buffer.str();
  // The names accepted here are the ones compare() lists for its children, and the two have to be
  // changed together.
  if (library == "halvora") return fresh_parse([&] { return *codec::parse(text); });
  if (library == "nlohmann") return fresh_parse([&] { return nlohmann::json::parse(text); });
  if (library == "boost") return fresh_parse([&] { return boost::json::parse(text); });
  if (library == "rapidjson") {
    return fresh_parse([&] {
      // Held by pointer so that the result can be moved out of the lambda cheaply and reset() in
      // fresh_parse destroys the document together with the allocator it owns.
      auto d = std::make_unique<rapidjson::Document>();
      d->Parse<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(
          text.data(), text.size());
      return d;
    });
  }
  return 2;
}

struct Fresh {
  double bytes = 0, parse_ms = 0, free_ms = 0;
};

// Runs this same program again with --fresh and reads its one line of output through a pipe. A new
// process starts with an untouched heap, so neither peak nor time depends on what earlier parses
// left behind. If no line arrives, the result stays all zeros.
Fresh fresh_in_child(const char* self, const char* library, const std::string& path) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // From here on the child's printf goes into the pipe. The descriptor survives the exec, so the
    // new program needs to know nothing about it.
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[0]);
    execl(self, self, "--fresh", library, path.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the flushing of stdio buffers, which after the
    // fork hold a copy of the parent's pending output and would send it into the pipe.
    _exit(127);
  }
  // The parent has to give up its copy of the write end, or the read loop below would never see
  // end of file.
  close(pipe_fds[1]);
  std::string out;
  char buf[256];
  // Reads until end of file, since a pipe may deliver the line in pieces. Draining it before
  // waitpid also means the child cannot block on a full pipe while the parent waits.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  // Collects the exited child; otherwise one zombie per library and round would remain until the
  // benchmark ends.
  waitpid(pid, &status, 0);
  Fresh f;
  std::sscanf(out.c_str(), "%lf %lf %lf", &f.bytes, &f.parse_ms, &f.free_ms);
  return f;
}

// What one document shape gives against the goals.
struct Figures {
  // Times are medians in milliseconds, and peaks are medians in bytes above the baseline of the
  // fresh process.
  double parse_ms = 0, rapidjson_parse_ms = 0, boost_parse_ms = 0, nlohmann_parse_ms = 0;
  double write_ms = 0, nlohmann_write_ms = 0, rapidjson_write_ms = 0;
  double peak = 0, rapidjson_peak = 0, text_bytes = 0;
};

// Parsing, compact writing and one parse in a fresh process, side by side.
Figures compare(const char* self, const std::string& text, int rounds) {
  // ---- parse -----------------------------------------------------------------
  std::vector<Contender> parse = {
      {"halvora codec::parse", [&] {
         // Declared outside the timed lambda, so the parsed document is destroyed after the clock
         // has stopped. The other contenders do the same with theirs.
         std::optional<codec::Read<Value>> v;
         const double t = ms_of([&] { v.emplace(codec::parse(text)); });
         // A failed parse would otherwise count as a very fast one.
         if (!*v) std::abort();
         return t;
       }},
      {"nlohmann::json::parse", [&] {
         std::optional<nlohmann::json> v;
         return ms_of([&] { v.emplace(nlohmann::json::parse(text)); });
       }},
      {"rapidjson Document::Parse", [&] {
         rapidjson::Document d;
         // Full-precision floats and UTF-8 validation, as the codec reads.
         constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;
         const double t = ms_of([&] { d.Parse<kFlags>(text.data(), text.size()); });
         if (d.HasParseError()) std::abort();
         return t;
       }},
      {"boost::json::parse", [&] {
         std::optional<boost::json::value> v;
         return ms_of([&] { v.emplace(boost::json::parse(text)); });
       }},
  };
  race(parse, rounds);
  report("parse to a document (warm heap; freeing not timed)", parse, text.size());

  // ---- compact writing ------------------------------------------------------------
  const Value value = *codec::parse(text);
  // Each library writes from its own document, parsed once here, so parsing is no part of the
  // writing times.
  const nlohmann::json nl = nlohmann::json::parse(text);
  rapidjson::Document rj;
  rj.Parse(text.data(), text.size());
  const boost::json::value bj = boost::json::parse(text);
  std::vector<Contender> write = {
      {"halvora codec::compact", [&] {
         std::string out;
         const double t = ms_of([&] { out = codec::compact(value); });
         // A cheap check that the codec reproduces its input. It holds only if the text is already
         // in the codec's compact spelling, which is why callers normalize their documents first.
         if (out.size() != text.size()) std::abort();
         return t;
       }},
      {"nlohmann dump()", [&] {
         std::string out;
         return ms_of([&] { out = nl.dump(); });
       }},
      {"rapidjson Writer", [&] {
         // A new buffer for each run, so its growth is part of the measured time, as the
         // allocation of the output string is for the others.
         rapidjson::StringBuffer buffer;
         return ms_of([&] {
           rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
           rj.Accept(writer);
         });
       }},
      {"boost::json::serialize", [&] {
         std::string out;
         return ms_of([&] { out = boost::json::serialize(bj); });
       }},
  };
  race(write, rounds);
  report("compact writing", write, text.size());

  // ---- one parse in a fresh process -------------------------------------------------
  Figures figures{.parse_ms = median_of(parse, "halvora codec::parse"),
                  .rapidjson_parse_ms = median_of(parse, "rapidjson Document::Parse"),
                  .boost_parse_ms = median_of(parse, "boost::json::parse"),
                  .nlohmann_parse_ms = median_of(parse, "nlohmann::json::parse"),
                  .write_ms = median_of(write, "halvora codec::compact"),
                  .nlohmann_write_ms = median_of(write, "nlohmann dump()"),
                  .rapidjson_write_ms = median_of(write, "rapidjson Writer"),
                  .text_bytes = static_cast<double>(text.size())};
  // mkstemp replaces the X characters in place, so the path must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/json_compare_bench_XXXXXX";
  const int fd = mkstemp(path);
  // The :: is needed because the local vector named write hides the system call. A short write
  // aborts too, as the children would then parse a truncated document.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  close(fd);
  std::printf("\none parse in a fresh process (median of %d)\n", rounds);
  for (const char* library : {"halvora", "nlohmann", "rapidjson", "boost"}) {
    std::vector<double> bytes, parse_ms, free_ms;
    for (int round = 0; round < rounds; ++round) {
      // Every round starts a new process, so each sample begins from the same untouched state.
      const Fresh f = fresh_in_child(self, library, path);
      bytes.push_back(f.bytes);
      parse_ms.push_back(f.parse_ms);
      free_ms.push_back(f.free_ms);
    }
    const double b = median(bytes);
    // Only these two peaks are kept, since the goals compare nothing else; the other libraries'
    // peaks are just printed.
    if (std::string_view(library) == "halvora") figures.peak = b;
    if (std::string_view(library) == "rapidjson") figures.rapidjson_peak = b;
    std::printf("  %-10s peak %7.1f MB (%.2fx the text)  parse %8.2f ms  free %7.2f ms\n", library,
                b / 1e6, b / text.size(), median(parse_ms), median(free_ms));
  }
  // Can go only now, because every child opens the file by its path.
  unlink(path);
  return figures;
}

// The speed ratios divide the other library's time by the codec's, so 120 ms against 100 ms prints
// as 1.20x and more is better. The memory ratios have the codec's peak on top, so there less is
// better.
void goals_of(const char* shape, const Figures& f) {
  std::printf("  %-9s parse vs RapidJSON %.2fx (goal >= 1)  vs Boost.JSON %.2fx  vs nlohmann %.2fx\n",
              shape, f.rapidjson_parse_ms / f.parse_ms, f.boost_parse_ms / f.parse_ms,
              f.nlohmann_parse_ms / f.parse_ms);
  std::printf("  %-9s compact write vs nlohmann %.2fx (goal >= 2)  vs RapidJSON %.2fx\n", shape,
              f.nlohmann_write_ms / f.write_ms, f.rapidjson_write_ms / f.write_ms);
  std::printf("  %-9s fresh peak vs RapidJSON %.2fx (goal <= 1.25)  document / text %.2fx (goal <= 3)\n",
              shape, f.peak / f.rapidjson_peak, f.peak / f.text_bytes);
}

using NumericFigures = std::vector<std::pair<std::string, Figures>>;

// The short series and every number-heavy document, side by side.
NumericFigures compare_numbers(const char* self, const std::string& series,
                               const std::vector<NumericShape>& shapes, int rounds) {
  // Keeps the results in the order measured, with the short series first, and the goals are later
  // printed in that order.
  NumericFigures figures;
  std::printf("\nnumbers: %.1f MB of short arrays of small integers and short floats\n",
              series.size() / 1e6);
  figures.emplace_back("numbers", compare(self, series, rounds));
  for (const auto& shape : shapes) {
    std::printf("\n%s: %.1f MB, %zu %s in nested arrays\n", shape.name, shape.text.size() / 1e6, kNumbers,
                shape.about);
    figures.emplace_back(shape.name, compare(self, shape.text, rounds));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any document is generated. A child that built them first would start its
  // measurement with a used heap and a much larger resident size.
  if (argc == 4 && std::string_view(argv[1]) == "--fresh") return fresh(argv[2], argv[3]);
  const bool numbers_only = argc > 1 && std::string_view(argv[1]) == "--numbers";
  // A number of rounds may be given; other arguments (a benchmark filter
  // that `scripts/dev bench` hands every program) are ignored.
  int rounds = 9;
  // numbers_only counts as 0 or 1 and so skips the flag: with "--numbers 5" the rounds are read
  // from argv[2]. atoi gives 0 for text that is not a number, and then the default stays. rounds
  // is therefore at least 1, which median() depends on.
  if (const int given = argc > 1 + numbers_only ? std::atoi(argv[1 + numbers_only]) : 0; given > 0) rounds = given;
  constexpr std::size_t kRecords = 60000;
  constexpr std::size_t kInstances = 100000;
  constexpr std::size_t kSeries = 400000;
  constexpr std::size_t kStrings = 20000;

  // Each other shape is the codec's own compact spelling, so every writer has the same text to match.
  const std::string numbers = codec::compact(*codec::parse(numbers_text(kSeries)));
  const std::vector<NumericShape> shapes = numeric_shapes();
  // Returns before the timeline and the strings are generated, as this mode does not need them.
  if (numbers_only) {
    std::printf("%d rounds, medians\n", rounds);
    const NumericFigures figures = compare_numbers(argv[0], numbers, shapes, rounds);
    std::printf("\ngoals (higher is better)\n");
    for (const auto& [name, f] : figures) goals_of(name.c_str(), f);
    return 0;
  }
  const std::string text = timeline_text(kRecords);
  const std::string strings = codec::compact(*codec::parse(strings_text(kStrings)));
  // Writes exactly the texts that would be measured, after normalization. The directory must
  // exist, since opening a file does not create it.
  if (argc == 3 && std::string_view(argv[1]) == "--texts") {
    // Pairs each file name with a pointer, so the large strings are not copied.
    for (const auto& [name, body] : {std::pair{"events.json", &text}, {"numbers.json", &numbers},
                                     {"strings.json", &strings}}) {
      std::ofstream(std::string(argv[2]) + "/" + name, std::ios::binary) << *body;
    }
    for (const auto& shape : shapes) {
      std::ofstream(std::string(argv[2]) + "/" + shape.name + ".json", std::ios::binary) << shape.text;
    }
    return 0;
  }
  std::printf("timeline: %zu event records, %.1f MB of compact text; %d rounds, medians\n", kRecords,
              text.size() / 1e6, rounds);
  const Figures events = compare(argv[0], text, rounds);
  // Parsed once outside the timing; the runs that read records from a value all share it.
  const Value value = *codec::parse(text);

  // ---- typed records ------------------------------------------------------------
  std::vector<Contender> records = {
      {"records from text", [&] {
         std::optional<Read<std::vector<Record>>> r;
         const double t = ms_of([&] { r.emplace(codec::from_text<std::vector<Record>>(text, read_records)); });
         // The first test catches an error in reading, the second a result with the wrong number
         // of records.
         if (!*r || (*r)->size() != kRecords) std::abort();
         return t;
       }},
      {"records from value", [&] {
         std::optional<Read<std::vector<Record>>> r;
         const double t = ms_of([&] { r.emplace(codec::from_value<std::vector<Record>>(value, read_records)); });
         if (!*r || (*r)->size() != kRecords) std::abort();
         return t;
       }},
  };
  race(records, rounds);
  // Both rows are divided by the size of the text, including the one that starts from a parsed
  // value, so their MB/s figures can be compared directly.
  report("typed event records (bytes: the text's)", records, text.size());

  // ---- the other shapes ------------------------------------------------------------
  const NumericFigures numeric = compare_numbers(argv[0], numbers, shapes, rounds);
  std::printf("\nstrings: %.1f MB of long strings with escapes and non-ASCII text\n",
              strings.size() / 1e6);
  const Figures texts = compare(argv[0], strings, rounds);

  // ---- validation --------------------------------------------------------------------
  std::ifstream schema_file(HALVORA_SOURCE_DIR "/halvora-core/records/testdata/print_action.schema.json");
  std::stringstream schema_text;
  schema_text << schema_file.rdbuf();
  // The schema is compiled once, ahead of the timing, for this validator and for valijson below,
  // so the figures cover validation alone.
  auto ours = jsonschema::Validator::compile(*codec::parse(schema_text.str()));
  if (!ours) {
    std::printf("schema refused: %s\n", ours.error().c_str());
    return 1;
  }
  rapidjson::Document schema_doc;
  schema_doc.Parse(schema_text.str().c_str());
  valijson::Schema theirs;
  valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
  valijson::adapters::RapidJsonAdapter schema_adapter(schema_doc);
  parser.populateSchema(schema_adapter, theirs);
  valijson::Validator validator;

  Gen g(7);
  std::vector<Value> instances;
  // Created at full size and filled by index, because a RapidJSON document cannot be copied.
  std::vector<rapidjson::Document> documents(kInstances);
  instances.reserve(kInstances);
  std::size_t agree = 0, valid = 0;
  for (std::size_t i = 0; i < kInstances; ++i) {
    // Even indexes are built valid and odd ones with a fault, so the halves are interleaved and
    // exactly equal: 50,000 of each.
    const std::string instance = print_action(g, i % 2 == 0);
    instances.push_back(*codec::parse(instance));
    documents[i].Parse(instance.c_str());
    const bool a = ours->is_valid(instances.back());
    // With nullptr in place of a results collector, valijson only answers yes or no, which makes
    // it comparable to is_valid.
    const bool b = validator.validate(theirs, valijson::adapters::RapidJsonAdapter(documents[i]), nullptr);
    // A bool adds 0 or 1. The count of valid ones follows the first validator's verdict, not the
    // way the instance was built.
    agree += a == b;
    valid += a;
  }
  std::printf("\nvalidation: %zu print actions, %zu valid; the two validators agree on %zu\n",
              kInstances, valid, agree);
  // Gathers every verdict so that the compiler cannot drop the validation calls as unused. The
  // exit status at the end depends on it, which keeps it observable.
  std::size_t sink = 0;
  std::vector<Contender> validate = {
      {"jsonschema is_valid", [&] {
         return ms_of([&] {
           for (const auto& v : instances) sink += ours->is_valid(v);
         });
       }},
      {"valijson validate", [&] {
         return ms_of([&] {
           for (const auto& d : documents) {
             sink += validator.validate(theirs, valijson::adapters::RapidJsonAdapter(d), nullptr);
           }
         });
       }},
      {"jsonschema validate (all errors)", [&] {
         return ms_of([&] {
           // Collects the errors of each instance instead of stopping at a verdict. It is shown
           // for its cost and is not part of the goals.
           for (const auto& v : instances) sink += ours->validate(v).size();
         });
       }},
  };
  race(validate, rounds);
  std::printf("\nvalidation (%zu instances)\n", kInstances);
  for (const auto& c : validate) {
    // Milliseconds times 1e3 are microseconds, shared among the instances: 50 ms over 100,000
    // comes to 0.50 us.
    std::printf("  %-34s %9.2f ms  %6.2f us per instance\n", c.name.c_str(), median(c.times),
                median(c.times) * 1e3 / kInstances);
  }

  // ---- against the goals --------------------------------------------------------------
  const auto ratio = [](double base, double ours_ms) { return base / ours_ms; };
  std::printf("\ngoals (higher is better)\n");
  goals_of("events", events);
  for (const auto& [name, f] : numeric) goals_of(name.c_str(), f);
  goals_of("strings", texts);
  // The text's time over the value's time: a goal of 0.5 allows reading from a parsed value to
  // take up to twice as long as reading from text.
  std::printf("  records from value vs text   %.2fx (goal >= 0.5)\n",
              ratio(median_of(records, "records from text"), median_of(records, "records from value")));
  // Compares the two yes-or-no contenders, so 2 means the codec's companion validator needs half
  // of valijson's time.
  std::printf("  validation vs valijson       %.2fx (goal >= 2)\n",
              ratio(median_of(validate, "valijson validate"), median_of(validate, "jsonschema is_valid")));
  return sink == 42 ? 3 : 0;
}
