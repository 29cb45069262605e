// Feeds arbitrary bytes to the JSON and TOML readers and aborts when one of
// them breaks a promise: a parsed value must survive its own text, a record
// read must survive being written back, and the record reader must never be
// more lenient about syntax than the plain parser.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/toml.h"

namespace {

using codec::Field;
using codec::Kind;
using codec::Node;
using codec::Presence;
using codec::Read;
using codec::RecordShape;
using codec::Source;
using codec::Status;
using codec::Value;
using codec::Variant;
using codec::VariantForm;

// Never returns, so a switch that ends in fail() needs no return value after it. The detail is
// printed by its length and so need not end in a NUL, though printing stops early at a NUL byte
// inside it. The abort is what makes the fuzzer record the input.
[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "broken invariant: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// The detail is built before the call, even when `ok` holds. A detail that reads an error can
// therefore only be passed where the error is known to exist; elsewhere the code tests first and
// calls fail() itself.
void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Formats the refusal so its text building runs on hostile input too.
void touch(const codec::Refusal& r) {
  check(!r.message.empty(), "refusal without a message");
  check(!r.text().empty(), "refusal renders empty");
}

// ---- the records -------------------------------------------------------

struct Point {
  double x = 0;
  double y = 0;
  std::optional<std::string> label;
  std::uint32_t weight = 1;
  // Member by member, so doubles compare with ==: a NaN makes a record unequal to itself, and -0.0
  // equals 0.0. The first is one reason check_toml_record leaves out records that are not finite.
  friend bool operator==(const Point&, const Point&) = default;
};

struct Heat {
  double target = 0;
  std::uint32_t tool = 0;
  friend bool operator==(const Heat&, const Heat&) = default;
};

// Stop | Move(Point) | Heat{...} | Wait(i64), tagged outside.
using Action = std::variant<std::monostate, Point, Heat, std::int64_t>;

struct Note {
  std::string text;
  // No tags and an empty list are different values. write_event keeps them apart by leaving the
  // member out for the first and writing [] for the second.
  std::optional<std::vector<std::string>> tags;
  friend bool operator==(const Note&, const Note&) = default;
};

struct Alarm {
  std::int64_t level = 0;
  Point at;
  std::vector<std::uint64_t> codes;
  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// ping | note{...} | alarm{...}, tagged inside by "kind".
using Event = std::variant<std::monostate, Note, Alarm>;

struct Doc {
  std::string name;
  std::vector<Point> points;
  std::optional<Action> action;
  std::optional<Event> event;
  std::map<std::string, std::int64_t> labels;
  std::optional<Value> any;
  bool flag = false;
  std::vector<Event> events;
  friend bool operator==(const Doc&, const Doc&) = default;
};

// The position in this table is the field index read_point switches on: x is 0, weight is 3. A
// field added or moved here needs the same change in that switch, and in write_point to survive
// the round trip.
constexpr Field kPointFields[] = {
    {"x"}, {"y"}, {"label", Presence::kOptional}, {"weight", Presence::kDefaulted}};
constexpr RecordShape kPointShape{"struct Point", kPointFields};

constexpr Field kHeatFields[] = {{"target"}, {"tool", Presence::kDefaulted}};
// Skips unknown members, so the skipping path is reached too.
constexpr RecordShape kHeatShape{"struct variant Action::Heat", kHeatFields, true};

// The order ties three places together: the indexes read_action gets from the source, the
// alternatives of `Action`, and the a.index() that write_action switches on. Heat is 2 in each of
// them.
constexpr Variant kActionVariants[] = {{"Stop", VariantForm::kUnit},
                                       {"Move", VariantForm::kNewtype},
                                       {"Heat", VariantForm::kStruct, &kHeatShape},
                                       {"Wait", VariantForm::kNewtype}};
constexpr codec::ChoiceShape kActionShape{kActionVariants};

constexpr Field kNoteFields[] = {{"text"}, {"tags", Presence::kOptional}};
constexpr RecordShape kNoteShape{"struct variant Event::note", kNoteFields};
constexpr Field kAlarmFields[] = {
    {"level"}, {"at", Presence::kDefaulted}, {"codes", Presence::kDefaulted}};
constexpr RecordShape kAlarmShape{"struct variant Event::alarm", kAlarmFields};

// Same order as the alternatives of `Event`, because read_event switches on this index and
// write_event on e.index(). The names must also match the "kind" texts write_event puts out.
constexpr Variant kEventVariants[] = {{"ping", VariantForm::kUnit},
                                      {"note", VariantForm::kStruct, &kNoteShape},
                                      {"alarm", VariantForm::kStruct, &kAlarmShape}};
constexpr codec::TaggedShape kEventShape{"kind", "internally tagged enum Event", kEventVariants};

// Positions 0 to 7 are the cases of read_doc. If a member moves here and not there, its content
// goes to the wrong reader.
constexpr Field kDocFields[] = {{"name"},
                                {"points", Presence::kDefaulted},
                                {"action", Presence::kOptional},
                                {"event", Presence::kOptional},
                                {"labels", Presence::kDefaulted},
                                {"any", Presence::kOptional},
                                {"flag", Presence::kDefaulted},
                                {"events", Presence::kDefaulted}};
constexpr RecordShape kDocShape{"struct Doc", kDocFields};

// ---- readers -------------------------------------------------------------

template <class T>
Read<T> finish(Status done, T value) {
  // On failure the partly filled value is dropped and only the refusal goes on. Callers move both
  // arguments in and must not use them afterwards.
  if (!done) return std::unexpected(std::move(done.error()));
  return value;
}

// Gives the member function the shape of a free reader, so that it can be handed to
// codec::optional and read_seq.
Read<std::string> read_string(Source& s) { return s.string(); }

Read<Point> read_point(Source& src) {
  Point p;
  // The record lives outside the callback and is filled one member per call, chosen by index. A
  // member for which no call comes keeps the value its declaration gives it, such as 1 for weight.
  auto done = src.record(kPointShape, [&](std::size_t field, Source& v) -> Status {
    switch (field) {
      case 0: return codec::assign(p.x, v.f64());
      case 1: return codec::assign(p.y, v.f64());
      case 2: return codec::optional(p.label, v, read_string);
      case 3: return codec::assign(p.weight, v.u32());
    }
    // Reached only by an index the table does not have, which would be a broken promise of the
    // source and not bad input, hence an abort and not a refusal.
    fail("point field out of range");
  });
  return finish(std::move(done), std::move(p));
}

template <class T, class Reader>
Read<std::vector<T>> read_seq(Source& src, Reader&& reader) {
  std::vector<T> out;
  auto done = src.seq([&](std::size_t index, Source& v) -> Status {
    // The index must equal the number of elements already stored: for [7, 8] it is 0 while `out`
    // is empty and 1 once 7 is in it. A skipped or repeated index would otherwise go unseen.
    check(index == out.size(), "sequence index skipped");
    auto e = reader(v);
    // Nothing is pushed for a failed element, and its refusal is returned to the source, which
    // ends up in `done`.
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
    return {};
  });
  return finish(std::move(done), std::move(out));
}

Read<Action> read_action(Source& src) {
  Action action;
  // A struct variant hands over its content one field per call, so Heat is gathered here and put
  // into `action` only after the choice is done. The newtype variants come whole in one call and
  // are stored at once.
  Heat heat;
  // Remembers which variant content was delivered for, so that it can be compared with later calls
  // and with the index choice() finally returns.
  std::optional<std::size_t> called;
  auto chosen = src.choice(kActionShape, [&](std::size_t variant, std::size_t field, Source& v) -> Status {
    check(!called || *called == variant, "choice content for two variants");
    called = variant;
    switch (variant) {
      case 1: {
        check(field == 0, "newtype with a field index");
        auto p = read_point(v);
        if (!p) return std::unexpected(std::move(p.error()));
        action = std::move(*p);
        return {};
      }
      case 2:
        if (field == 0) return codec::assign(heat.target, v.f64());
        check(field == 1, "heat field out of range");
        return codec::assign(heat.tool, v.u32());
      case 3: {
        check(field == 0, "newtype with a field index");
        auto i = v.i64();
        if (!i) return std::unexpected(std::move(i.error()));
        action = *i;
        return {};
      }
    }
    // Index 0, Stop, has no content, so a call for it, or for an index past the table, breaks the
    // contract of the source.
    fail("content read for a unit variant");
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  check(*chosen < std::size(kActionVariants), "choice index out of range");
  check(!called || *called == *chosen, "choice content for another variant");
  switch (*chosen) {
    case 0: action = std::monostate{}; break;
    // Without this check a Move that never delivered its content would leave `action` in its
    // initial state, which is Stop, and pass for a good read.
    case 1: check(called.has_value(), "newtype variant read without content"); break;
    // `called` is not demanded here: Heat takes whatever fields were gathered, with tool at 0 if
    // none was read.
    case 2: action = heat; break;
    case 3: check(called.has_value(), "newtype variant read without content"); break;
  }
  return action;
}

Read<Event> read_event(Source& src) {
  Note note;
  Alarm alarm;
  // Both candidates are kept ready because fields arrive one at a time; only the one whose index
  // tagged() returns is moved into the result, and the other is dropped.
  auto chosen = src.tagged(kEventShape, [&](std::size_t variant, std::size_t field, Source& v) -> Status {
    switch (variant) {
      case 1:
        if (field == 0) return codec::assign(note.text, v.string());
        return codec::optional(note.tags, v, [](Source& s) { return read_seq<std::string>(s, read_string); });
      case 2:
        if (field == 0) return codec::assign(alarm.level, v.i64());
        if (field == 1) return codec::assign(alarm.at, read_point(v));
        return codec::assign(alarm.codes, read_seq<std::uint64_t>(v, [](Source& s) { return s.u64(); }));
    }
    fail("content read for a unit variant");
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  switch (*chosen) {
    // A default-made Event holds its first alternative, std::monostate, which stands for ping.
    case 0: return Event{};
    case 1: return Event{std::move(note)};
    case 2: return Event{std::move(alarm)};
  }
  fail("tagged index out of range");
}

Read<Doc> read_doc(Source& src) {
  Doc d;
  auto done = src.record(kDocShape, [&](std::size_t field, Source& v) -> Status {
    switch (field) {
      case 0: return codec::assign(d.name, v.string());
      case 1: return codec::assign(d.points, read_seq<Point>(v, read_point));
      case 2: return codec::optional(d.action, v, read_action);
      case 3: return codec::optional(d.event, v, read_event);
      case 4:
        return v.map([&](std::string_view key, Source& e) -> Status {
          auto n = e.i64();
          if (!n) return std::unexpected(std::move(n.error()));
          // The key is only a view, so it is copied into the map. Should the source hand over the
          // same key twice, the later value would replace the earlier one.
          d.labels.insert_or_assign(std::string(key), *n);
          return {};
        });
      case 5: return codec::optional(d.any, v, [](Source& s) { return s.value(); });
      case 6: return codec::assign(d.flag, v.boolean());
      case 7: return codec::assign(d.events, read_seq<Event>(v, read_event));
    }
    fail("doc field out of range");
  });
  return finish(std::move(done), std::move(d));
}

// ---- canonical writers: objects only, optional members left out -----------

Node write_point(const Point& p) {
  Node n = Node::object();
  n.add("x", p.x).add("y", p.y);
  if (p.label) n.add("label", *p.label);
  // Written even when it is 1, so reading the text back does not lean on the default.
  n.add("weight", p.weight);
  return n;
}

// A unit variant becomes a bare string and the others an object with one member named after the
// variant: Stop gives "Stop", Wait with 5 gives {"Wait":5}.
Node write_action(const Action& a) {
  switch (a.index()) {
    case 0: return Node("Stop");
    case 1: return Node::object().add("Move", write_point(std::get<Point>(a)));
    case 2: {
      const Heat& h = std::get<Heat>(a);
      return Node::object().add("Heat", Node::object().add("target", h.target).add("tool", h.tool));
    }
    default: return Node::object().add("Wait", std::get<std::int64_t>(a));
  }
}

// The tag sits beside the variant's own members, not around them: a note with text "a" and no tags
// gives {"kind":"note","text":"a"}.
Node write_event(const Event& e) {
  Node n = Node::object();
  switch (e.index()) {
    case 0: n.add("kind", "ping"); break;
    case 1: {
      const Note& note = std::get<Note>(e);
      n.add("kind", "note").add("text", note.text);
      if (note.tags) {
        Node tags = Node::array();
        for (const auto& t : *note.tags) tags.push(t);
        n.add("tags", std::move(tags));
      }
      break;
    }
    default: {
      const Alarm& alarm = std::get<Alarm>(e);
      Node codes = Node::array();
      for (auto c : alarm.codes) codes.push(c);
      n.add("kind", "alarm").add("level", alarm.level).add("at", write_point(alarm.at));
      n.add("codes", std::move(codes));
    }
  }
  return n;
}

Node write_doc(const Doc& d) {
  Node n = Node::object();
  n.add("name", d.name);
  Node points = Node::array();
  for (const auto& p : d.points) points.push(write_point(p));
  n.add("points", std::move(points));
  if (d.action) n.add("action", write_action(*d.action));
  if (d.event) n.add("event", write_event(*d.event));
  Node labels = Node::object();
  // A std::map yields each key once and in sorted order, so equal maps give the same text.
  for (const auto& [k, v] : d.labels) labels.add(k, v);
  n.add("labels", std::move(labels));
  if (d.any) n.add("any", Node(*d.any));
  n.add("flag", d.flag);
  Node events = Node::array();
  for (const auto& e : d.events) events.push(write_event(e));
  n.add("events", std::move(events));
  return n;
}

// TOML can hold NaN and infinities, which JSON text cannot carry.
bool finite(const Value& v) {
  // One float that is NaN or infinite at whatever depth makes the whole value not finite. Other
  // scalars cannot hold such a number and pass.
  switch (v.kind()) {
    case Kind::kFloat: return std::isfinite(v.as_float());
    case Kind::kArray:
      for (const auto& e : v.as_array()) {
        if (!finite(e)) return false;
      }
      return true;
    case Kind::kObject:
      for (const auto& [k, e] : v.as_object()) {
        if (!finite(e)) return false;
      }
      return true;
    default: return true;
  }
}

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }
bool finite(const Event& e) {
  // Of the events only an alarm holds floats, in its point. An alternative that gains a float must
  // be added here, or its NaN would reach the JSON round trip and abort on good input.
  if (const auto* a = std::get_if<Alarm>(&e)) return finite(a->at);
  return true;
}
bool finite(const Action& a) {
  if (const auto* p = std::get_if<Point>(&a)) return finite(*p);
  if (const auto* h = std::get_if<Heat>(&a)) return std::isfinite(h->target);
  return true;
}

bool finite(const Doc& d) {
  // Covers the members that can hold a float. The labels are integers and need no look.
  for (const auto& p : d.points) {
    if (!finite(p)) return false;
  }
  if (d.action && !finite(*d.action)) return false;
  if (d.event && !finite(*d.event)) return false;
  if (d.any && !finite(*d.any)) return false;
  for (const auto& e : d.events) {
    if (!finite(e)) return false;
  }
  return true;
}

// ---- invariants --------------------------------------------------------

// A value printed and parsed again is the same value, printed the same way
// (the text comparison also tells -0.0 from 0.0).
void check_value_round_trip(const Value& v) {
  // This compact text is the yardstick for the rest of the function: the reparsed value, the
  // pretty text and the ordered tree must each lead back to it byte for byte.
  const std::string text = codec::compact(v);
  auto again = codec::parse(text);
  if (!again) fail("compact text of a value does not parse", text + "\n" + again.error().text());
  check(*again == v, "compact round trip changed the value", text);
  check(codec::compact(*again) == text, "compact round trip changed the text", text);

  const std::string indented = codec::pretty(v);
  auto from_pretty = codec::parse(indented);
  if (!from_pretty) fail("pretty text does not parse", indented + "\n" + from_pretty.error().text());
  check(codec::compact(*from_pretty) == text, "pretty round trip changed the value", indented);

  // The ordered tree holds the same members, already in byte order.
  const Node node(v);
  check(codec::compact(node) == text, "node and value write differently", text);
  check(codec::to_value(node) == v, "to_value of an embedded value differs", text);
}

// Exactly the four characters JSON counts as whitespace. std::isspace would also take vertical tab
// and form feed.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The input when it is one JSON number and nothing else but whitespace.
std::optional<std::string_view> lone_number(std::string_view t) {
  while (!t.empty() && json_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && json_space(t.back())) t.remove_suffix(1);
  // Tests the bound itself, so it may be asked at the end of the text. That is how "-" and "1."
  // are turned away without reading past them.
  const auto digit = [&](std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  // Walks the JSON number grammar with `i` on the next unread character. For "-0.5e3" it is 1
  // after the sign, 2 after the zero, 4 after the fraction and 6 after the exponent, which is the
  // size.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return std::nullopt;
  // A leading zero is the whole integer part. For "01" the walk stops at 1, short of the size 2,
  // and the last test says it is no JSON number.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  if (i != t.size()) return std::nullopt;
  return t;
}

// A lone number parses to what the C library reads from the same digits:
// integers that fit 64 bits stay integers, others are the correctly rounded
// float, and only a float beyond the largest finite one is refused.
void check_number(std::string_view token, const Read<Value>& parsed) {
  // The C functions need a NUL at the end, which a view into the input does not have.
  const std::string s(token);
  const bool integer = token.find_first_of(".eE") == std::string_view::npos;
  if (integer && token.front() != '-') {
    // strtoull sets errno on overflow but does not clear it on success, so an old value would be
    // taken for a failure.
    errno = 0;
    const unsigned long long u = std::strtoull(s.c_str(), nullptr, 10);
    // 18446744073709551615 fits and must read as unsigned. One more overflows, so control falls
    // through to strtod below and a float is expected.
    if (errno == 0) {
      check(parsed && parsed->kind() == Kind::kUnsigned && parsed->as_unsigned() == u,
            "integer read wrong", s);
      return;
    }
  } else if (integer && token != "-0") {
    // "-0" is kept out of this branch because an integer has no negative zero; it goes on to
    // strtod and must read as the float -0.0. The smallest value that stays an integer is
    // -9223372036854775808.
    errno = 0;
    const long long i = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == 0) {
      check(parsed && parsed->kind() == Kind::kSigned && parsed->as_signed() == i,
            "negative integer read wrong", s);
      return;
    }
  }
  const double d = std::strtod(s.c_str(), nullptr);
  // The token holds only digits, signs, a point and an exponent, so infinity can only mean
  // overflow, as for 1e999. A number too small, such as 1e-999, comes out as zero or nearly so and
  // must be accepted.
  if (std::isinf(d)) {
    check(!parsed, "number beyond the float range accepted", s);
    return;
  }
  if (!parsed) fail("number in float range refused", s + "\n" + parsed.error().text());
  check(parsed->kind() == Kind::kFloat, "long or fractional number not read as a float", s);
  const double got = parsed->as_float();
  // == alone would take 0.0 for -0.0, so the sign is compared as well.
  check(got == d && std::signbit(got) == std::signbit(d), "float read wrong",
        s + " read as " + codec::format_f64(got) + ", expected " + codec::format_f64(d));
}

// The same number inside an array, with text after it, reads alike: its
// digits are then read several at a time, as within a document.
void check_number_in_array(std::string_view token, const Read<Value>& parsed) {
  const std::string text = "[" + std::string(token) + "]        ";
  const auto inner = codec::parse(text);
  // Both must agree before anything is dereferenced: once `parsed` is known to hold a value,
  // `inner` does too.
  check(inner.has_value() == parsed.has_value(), "number accepted alone but not in an array, or back", text);
  if (!parsed) return;
  // Comparing the compact texts also shows a lost minus sign on zero, which == would miss.
  check(codec::compact(inner->as_array()[0]) == codec::compact(*parsed), "number read differently in an array",
        text);
}

// Reads `text` as a record with `reader` and, when it reads, writes the record
// back canonically and checks that the text and value sources read it alike.
// `held_members_unplaced`: the record is tagged inside, so refusals of its
// members, read from what was taken in, carry no position at the top level.
template <class T>
void check_record(std::string_view text, const Read<Value>& parsed, Read<T> (*reader)(Source&),
                  Node (*writer)(const T&), bool held_members_unplaced = false) {
  // The same text is read twice with the same reader, without and with path tracking. The outcome,
  // the record, and the message and position of a refusal must not depend on which was used.
  auto got = codec::from_text<T>(text, reader);
  auto body = codec::from_body<T>(text, reader);
  check(got.has_value() == body.has_value(), "path tracking changed the outcome");
  if (!got) {
    touch(got.error());
    touch(body.error());
    check(held_members_unplaced || got.error().at.has_value(), "text refusal without a position",
          got.error().message);
    check(got.error().message == body.error().message && got.error().at == body.error().at,
          "path tracking changed the refusal", got.error().text() + "\n" + body.error().text());
  } else {
    check(*got == *body, "path tracking changed the record");
    // Holds in one direction only. The text 5 parses but is no Doc, so a refusal by the record
    // reader says nothing about the parser.
    if (!parsed) fail("record read from text the parser refuses", parsed.error().text());
  }
  // Whatever the parser took in reads through the value source without
  // tripping anything; its verdict may differ, by design.
  if (parsed) {
    // Runs even when the text reader refused the record, so the value source also meets input of
    // the wrong shape. Only its refusal's text is checked here.
    auto from_value = codec::from_value<T>(*parsed, reader);
    if (!from_value) touch(from_value.error());
  }
  if (!got) return;

  const std::string canonical = codec::compact(writer(*got));
  auto again = codec::from_text<T>(canonical, reader);
  if (!again) fail("written record does not read back", canonical + "\n" + again.error().text());
  check(*again == *got, "record changed through its own text", canonical);

  auto value = codec::parse(canonical);
  if (!value) fail("written record does not parse", canonical);
  // On canonical text the value source has no freedom left: it must accept the record and read the
  // same one, unlike with the raw input above.
  auto via_value = codec::from_value<T>(*value, reader);
  if (!via_value) fail("value source refuses a canonical record", canonical + "\n" + via_value.error().text());
  check(*via_value == *got, "value source reads a canonical record differently", canonical);
}

// A record read from TOML, written as JSON, reads back the same.
template <class T>
void check_toml_record(const codec::TomlDocument& doc, Read<T> (*reader)(Source&),
                       Node (*writer)(const T&)) {
  // A refusal is an ordinary outcome here, since the same document is tried as several types and
  // need not fit them.
  auto got = codec::from_toml<T>(doc, doc.root_node(), reader);
  if (!got) {
    touch(got.error());
    return;
  }
  // Such a record cannot be written as JSON and is left out. A new record type passed to this
  // template needs its own finite().
  if (!finite(*got)) return;
  const std::string canonical = codec::compact(writer(*got));
  auto again = codec::from_text<T>(canonical, reader);
  if (!again) fail("TOML record written as JSON does not read back", canonical + "\n" + again.error().text());
  check(*again == *got, "TOML record changed through JSON", canonical);
}

// These two let a bare value pass through the record checks, which take a reader and a writer as
// plain function pointers.
Node write_any(const Value& v) { return Node(v); }
Read<Value> read_any(Source& s) { return s.value(); }

// Levels of arrays and objects, the outermost being 1.
int depth(const Value& v) {
  // Scalars count 0 and a container one more than its deepest member: [[1],2] gives 2, and an
  // empty array gives 1.
  int deepest = 0;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) deepest = std::max(deepest, depth(e));
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.as_object()) deepest = std::max(deepest, depth(e));
  } else {
    return 0;
  }
  return deepest + 1;
}

void run_toml(std::string_view text) {
  auto doc = codec::TomlDocument::parse(text);
  if (!doc) {
    touch(doc.error());
    return;
  }
  // TOML is held to the nesting the JSON reader allows.
  if (auto whole = codec::from_toml<Value>(*doc, doc->root_node(), read_any)) {
    // Counted in containers, so 128 arrays inside one another pass and 129 abort.
    check(depth(*whole) <= 128, "TOML nested deeper than JSON may be");
  }
  // The parsed document is shared by the four reads, each starting again from its root.
  check_toml_record<Doc>(*doc, read_doc, write_doc);
  check_toml_record<Event>(*doc, read_event, write_event);
  check_toml_record<Action>(*doc, read_action, write_action);
  check_toml_record<Value>(*doc, read_any, write_any);
}

}  // namespace

// Called once per input, and it keeps nothing between calls, so a saved input replays alone.
// Refused input is a normal result and returns 0 like the rest; only a failed check ends the
// process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Kept for the whole run: it is what the number checks judge and what the record checks measure
  // their own syntax against.
  const auto parsed = codec::parse(text);
  if (parsed) {
    check_value_round_trip(*parsed);
  } else {
    touch(parsed.error());
    check(parsed.error().at.has_value(), "parse refusal without a position", parsed.error().message);
  }
  // Runs whether or not the parse succeeded, because check_number also decides if a refusal was
  // right.
  if (auto number = lone_number(text)) {
    check_number(*number, parsed);
    check_number_in_array(*number, parsed);
  }

  check_record<Doc>(text, parsed, read_doc, write_doc);
  check_record<Event>(text, parsed, read_event, write_event, /*held_members_unplaced=*/true);
  check_record<Action>(text, parsed, read_action, write_action);

  // Gets the same raw bytes, whatever JSON made of them.
  run_toml(text);
  return 0;
}
