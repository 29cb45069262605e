/*
 * Pins the written and read forms of the action vocabulary, refusal wording included, by comparing
 * exact strings. Most tests are tables of an input and one expected string: a reader runs on the
 * input, and `outcome` turns the result into either "ok: " with the value written back or the
 * refusal's message. The same input often goes through several sources (JSON text, a parsed value,
 * a request body, a member buffered below an action's tag), because they refuse different things
 * in different words. Positions and member paths are not part of that string, so separate tests
 * look at them. The last test holds the generated schema against a stored document.
 */
#include "halvora-core/records/action.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "codec/toml.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

// Spelled as `EventId::from_str` wants it, lowercase and hyphenated in 36 characters; both the
// helpers that splice it into JSON and `event_id()` rely on that.
constexpr std::string_view kEventId = "01954a3c-8a10-7c22-b5d1-3e9f0a4b6c71";
// Written exactly as the manifest's own writer gives it, member order and decimals included,
// because TextAndValueForms splices it into expected output. Shortening `0.0` to `0` would still
// be the same number but would no longer match what is written.
constexpr std::string_view kManifestText =
    R"({"file_name":"benchy.gcode","material":"PLA","nozzle_diameter_mm":0.4,)"
    R"("slicer_profile":"0.2mm","allowed":{"fan":{"min":0.0,"max":100.0}},"metadata":{}})";

// A plain function pointer, so free readers such as `read_action_kind` and static ones such as
// `&Actor::read` both fit, and a helper taking one can deduce `T` from it.
template <class T>
using Reader = codec::Read<T> (*)(codec::Source&);

// What a reading gave: "ok: " and the value written back, or the refusal's
// message without its position.
std::string show(ActorClass c) { return std::string(name(c)); }
std::string show(ActionKind k) { return std::string(name(k)); }
std::string show(AcknowledgementDisposition d) { return std::string(name(d)); }
// An absent disposition shows as "none", which is no disposition's name, so a body without one
// cannot be mistaken for a body naming one.
std::string show(const std::optional<AcknowledgementDisposition>& d) {
  return d ? show(*d) : "none";
}
// Serves the types that write themselves through a member `to_json`: actors, printer actions and
// execution outcomes. The enums are written by free functions and so fail the constraint, leaving
// them to the overloads above.
template <class T>
requires requires(const T& t) { t.to_json(); }
std::string show(const T& t) { return codec::compact(t.to_json()); }

// Folds acceptance and refusal into one string so that a table can mix both. Since an accepted
// value is written back, an expected "ok: " also shows normalisation: a factor given as `1` comes
// back as `1.0`. The refusal's path and position are dropped here, and tests that care about them
// look at the error itself.
template <class T>
std::string outcome(const codec::Read<T>& read) {
  if (read) return "ok: " + show(*read);
  return read.error().message;
}

// Takes the route through a parsed value instead of reading the text directly. By the time the
// reader runs, the parse has already settled repeated members in favour of the last one and put
// members in name order, which is why some cases expect a different result from this route.
template <class T>
codec::Read<T> from_value_text(std::string_view text, Reader<T> reader) {
  auto value = codec::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return codec::from_value(*value, reader);
}

// An actor or a disposition read as the member of an action read from text:
// buffered content, below the action's tag.
codec::Read<Actor> actor_member(std::string_view actor) {
  // The tag and the reason are valid and come before the actor, so a refusal can only come from
  // the actor text being tried. Being a member below the tag, it is read from buffered content,
  // which is more lenient in places: `{"system":{}}` is accepted here and refused when read alone.
  auto action = codec::from_text(
      R"({"action":"pause","reason":"r","actor":)" + std::string(actor) + "}", &PrintAction::read);
  if (!action) return std::unexpected(std::move(action.error()));
  return action->actor();
}

// The counterpart of `actor_member` for dispositions. The other members are fixed and valid, so
// what comes back is the verdict on the given disposition text alone.
codec::Read<AcknowledgementDisposition> disposition_member(std::string_view disposition) {
  auto action = codec::from_text(
      R"({"action":"acknowledge_failure","event_id":")" + std::string(kEventId) +
          R"(","disposition":)" + std::string(disposition) + R"(,"reason":"r","actor":"operator"})",
      &PrintAction::read);
  if (!action) return std::unexpected(std::move(action.error()));
  // `std::get` would throw on any other alternative; the tag in the text above fixes it to an
  // acknowledgement.
  return std::get<PrintAction::AcknowledgeFailure>(action->variant()).disposition;
}

// A request body whose `disposition` is optional, as the API reads it.
codec::Read<std::optional<AcknowledgementDisposition>> body_disposition(codec::Source& source) {
  // Optional presence lets the member be missing altogether, in which case the callback below has
  // nothing to store and the disposition stays empty.
  static constexpr codec::Field kFields[] = {{"disposition", codec::Presence::kOptional}};
  static constexpr codec::RecordShape kShape{"struct Body", kFields};
  std::optional<AcknowledgementDisposition> disposition;
  // The field index is ignored because the shape has a single field. With a second field, the
  // callback would have to choose its target by that index. An explicit null leaves the
  // disposition empty, just as a missing member does.
  auto done = source.record(kShape, [&](std::size_t, codec::Source& value) {
    return codec::optional(disposition, value, read_disposition);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return disposition;
}

// --- Closed names. -------------------------------------------------------------

// "set_tool_target_c" -> "SetToolTargetC".
std::string upper_camel(std::string_view name) {
  std::string out;
  // Starts true so that the first letter is raised as well as those following an underscore.
  bool start = true;
  for (char c : name) {
    if (c == '_') {
      start = true;
      continue;
    }
    // The arithmetic holds for lowercase ASCII letters, which is what the name tables have at the
    // start of each word. A digit there would go wrong: '2' is 50, and 50 - 97 + 65 gives 18, a
    // control character. A name with a word starting in a digit would need this helper changed
    // first.
    out.push_back(start ? static_cast<char>(c - 'a' + 'A') : c);
    start = false;
  }
  return out;
}

// Checks three things for one enumerator: it is written as its bare quoted name, and that text
// reads back to the same enumerator both directly and through a parsed value. The expected text is
// built without escaping, which suits names made of lowercase letters and underscores.
template <class E>
void expect_round_trip(E e, Reader<E> reader) {
  const std::string written = codec::compact(to_json(e));
  EXPECT_EQ(written, "\"" + std::string(name(e)) + "\"");
  EXPECT_EQ(outcome(codec::from_text(written, reader)), "ok: " + show(e));
  EXPECT_EQ(outcome(from_value_text(written, reader)), "ok: " + show(e));
}

TEST(ClosedNamesTest, EveryNameReadsBackAndDisplaysInUpperCamelCase) {
  // Each loop runs over its name table and casts the row number to the enum, so the tables must
  // keep the enumerators' order and length. A row added to a table without its enumerator would
  // produce a value outside the declared ones.
  for (std::size_t i = 0; i < std::size(kActorClassNames); ++i) {
    const auto c = static_cast<ActorClass>(i);
    expect_round_trip(c, read_actor_class);
    EXPECT_EQ(display_name(c), upper_camel(name(c)));
  }
  for (std::size_t i = 0; i < std::size(kActionKindNames); ++i) {
    const auto k = static_cast<ActionKind>(i);
    expect_round_trip(k, read_action_kind);
    EXPECT_EQ(display_name(k), upper_camel(name(k)));
  }
  for (std::size_t i = 0; i < std::size(kDispositionNames); ++i) {
    expect_round_trip(static_cast<AcknowledgementDisposition>(i), read_disposition);
  }
  // The loops take their expectations from `name`, which indexes the same tables, so two swapped
  // rows could pass them. These literals tie enumerators to their spelling and place: the ten
  // printer actions take 0 to 9, and among the spool commands register is 10, load 11, unload 12
  // and adjust 13. The place matters because `PrintAction::kind` casts a variant index straight to
  // the enum.
  EXPECT_EQ(display_name(ActionKind::kSetToolTargetC), "SetToolTargetC");
  EXPECT_EQ(name(ActionKind::kAdjustSpool), "adjust_spool");
  EXPECT_EQ(static_cast<int>(ActionKind::kAdjustSpool), 13);
}

// A closed name is read either bare or as an object with that name as its one member and null as
// the value. Matching is exact in case, an empty object or one with two members is refused, and so
// is a member value other than null, even an empty object. Here "agent" is complete by itself,
// whereas an `Actor` written as the bare "agent" is refused for want of its session.
TEST(ClosedNamesTest, ClassesAndKindsFromText) {
  const std::string kClasses = "expected one of `agent`, `operator`, `system`";
  const std::vector<std::pair<std::string, std::string>> classes = {
      {R"("operator")", "ok: operator"},
      {R"({"system":null})", "ok: system"},
      {R"("AGENT")", "unknown variant `AGENT`, " + kClasses},
      {R"({"robot":null})", "unknown variant `robot`, " + kClasses},
      {R"({"agent":{}})", "invalid type: map, expected unit"},
      {R"({"agent":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value"},
      {R"({"agent":null,"system":null})", "expected value"},
      {R"(null)", "expected value"},
      {R"([])", "expected value"},
  };
  for (const auto& [text, expected] : classes) {
    EXPECT_EQ(outcome(codec::from_text(text, read_actor_class)), expected) << text;
  }
  // The display name is for messages and is not read back. The refusal lists the fifteen kinds in
  // enum order, spool commands included, unlike the refusal of an action's tag, which lists ten.
  EXPECT_EQ(outcome(codec::from_text(R"("Pause")", read_action_kind)),
            "unknown variant `Pause`, expected one of `pause`, `resume`, `cancel`, `start_print`, "
            "`set_feedrate_factor`, `set_flowrate_factor`, `set_tool_target_c`, "
            "`set_bed_target_c`, `set_fan_percent`, `acknowledge_failure`, `register_spool`, "
            "`load_spool`, `unload_spool`, `adjust_spool`, `retire_spool`");
  EXPECT_EQ(outcome(codec::from_text(R"({"retire_spool":null})", read_action_kind)),
            "ok: retire_spool");
}

TEST(ClosedNamesTest, DispositionsInTheirThreePlaces) {
  const std::string kUnknown = "expected one of `continue`, `watch`, `stop`";
  const std::string kSingleKey = "invalid value: map, expected map with a single key";
  // One JSON text per row, followed by the expected outcome in each of the three places. The
  // columns part where buffering or optionality matters: `{"stop":{}}` is accepted only as an
  // action's member, and null is refused alone and as a member but means "none" in the body.
  const struct {
    std::string text;
    std::string alone;   // JSON text
    std::string member;  // inside a printer action
    std::string body;    // the optional member of a request body
  } cases[] = {
      {R"("watch")", "ok: watch", "ok: watch", "ok: watch"},
      {R"("Continue")", "unknown variant `Continue`, " + kUnknown,
       "unknown variant `Continue`, " + kUnknown, "unknown variant `Continue`, " + kUnknown},
      {R"({"stop":null})", "ok: stop", "ok: stop", "ok: stop"},
      {R"({"stop":{}})", "invalid type: map, expected unit", "ok: stop",
       "invalid type: map, expected unit"},
      {R"({"stop":1})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"later":null})", "unknown variant `later`, " + kUnknown,
       "unknown variant `later`, " + kUnknown, "unknown variant `later`, " + kUnknown},
      {R"({})", "expected value", kSingleKey, "expected value"},
      {R"({"stop":null,"watch":null})", "expected value", kSingleKey, "expected value"},
      {R"(null)", "expected value", "invalid type: null, expected string or map", "ok: none"},
      {R"(7)", "expected value", "invalid type: integer `7`, expected string or map",
       "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(codec::from_text(c.text, read_disposition)), c.alone);
    EXPECT_EQ(outcome(disposition_member(c.text)), c.member);
    EXPECT_EQ(outcome(codec::from_body(R"({"disposition":)" + c.text + "}", body_disposition)),
              c.body);
  }
  // Leaving the member out gives the same result as the null in the table above.
  EXPECT_EQ(outcome(codec::from_body("{}", body_disposition)), "ok: none");
  // `outcome` drops the path, so it is checked here: a body refusal names the member at fault,
  // which lets a caller point at `disposition` and not just at the body as a whole.
  auto later = codec::from_body(R"({"disposition":"later"})", body_disposition);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().path, codec::MemberPath{"disposition"});
}

// --- The permission table. ---------------------------------------------------------

// Reads the table `x` of a TOML document: "ok: agent=[...] ..." or the refusal.
std::string permissions_outcome(std::string_view toml_text, codec::Refusal* refusal = nullptr) {
  auto document = codec::TomlDocument::parse(toml_text);
  if (!document) return document.error().message;
  // The document must define `x`: `get` returns null for a missing key, and the result is
  // dereferenced at once. Each case therefore sets `x`, if only to an empty table.
  auto read = codec::from_toml(*document, *document->root().get("x"), read_action_permissions);
  if (!read) {
    // Written only when the permission table itself is refused. After a success or a TOML syntax
    // error the caller's refusal keeps what it held before.
    if (refusal) *refusal = read.error();
    return read.error().message;
  }
  std::string out = "ok:";
  // Entries are shown in the order in which the result yields them, without sorting here, so the
  // expected strings also pin the class order.
  for (const auto& [actor_class, kinds] : *read) {
    out += " " + show(actor_class) + "=[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (i > 0) out += ',';
      out += show(kinds[i]);
    }
    out += "]";
  }
  return out;
}

TEST(ActionPermissionsTest, ReadsTheTableInClassOrder) {
  // The first document lists system before agent, yet the result starts with agent. Repeated kinds
  // are kept as given, a class with an empty list still has an entry, and an empty table gives no
  // entries at all. In the last case a kind is written as a table with one key; TOML has no null,
  // so an empty table or an empty array stands as the key's value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[x]\nsystem = [\"resume\"]\nagent = [\"pause\", \"pause\"]\noperator = []\n",
       "ok: agent=[pause,pause] operator=[] system=[resume]"},
      {"x = {}", "ok:"},
      {"x = { agent = [{ pause = {} }, { cancel = [] }, \"load_spool\"] }",
       "ok: agent=[pause,cancel,load_spool]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(permissions_outcome(text), expected) << text;
}

TEST(ActionPermissionsTest, RefusalsInTheTomlReadersWords) {
  // The wording differs from that of the JSON sources for similar mistakes, so these strings
  // cannot be shared with the closed-name tests. A few answers are surprising: a date-time is
  // reported as a map, and a kind given as an integer or an array gets "wanted string or table"
  // without any mention of the known names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[x]\nrobot = [\"pause\"]\n",
       "unknown variant `robot`, expected one of `agent`, `operator`, `system`"},
      {"[x]\nagent = \"pause\"\n", R"(invalid type: string "pause", expected a sequence)"},
      {"[x.agent]\npause = 1\n", "invalid type: map, expected a sequence"},
      {"[x]\nagent = 1979-05-27T07:32:00Z\n", "invalid type: map, expected a sequence"},
      {"[x]\nagent = [\"Pause\"]\n",
       "unknown variant `Pause`, expected one of `pause`, `resume`, `cancel`, `start_print`, "
       "`set_feedrate_factor`, `set_flowrate_factor`, `set_tool_target_c`, `set_bed_target_c`, "
       "`set_fan_percent`, `acknowledge_failure`, `register_spool`, `load_spool`, "
       "`unload_spool`, `adjust_spool`, `retire_spool`"},
      {"[x]\nagent = [1]\n", "wanted string or table"},
      {"[x]\nagent = [[\"pause\"]]\n", "wanted string or table"},
      {"[x]\nagent = [{ pause = 1 }]\n", "expected table, found integer"},
      {"[x]\nagent = [{}]\n", "wanted exactly 1 element, found 0 elements"},
      {"[x]\nagent = [{ pause = {}, cancel = {} }]\n",
       "wanted exactly 1 element, more than 1 element"},
      {"[x]\nagent = [{ pause = { a = 1 } }]\n", "expected empty table"},
      {"[x]\nagent = [{ pause = [1] }]\n", "expected empty array"},
      {"x = [\"pause\"]", "invalid type: sequence, expected a map"},
      {"x = 5", "invalid type: integer `5`, expected a map"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(permissions_outcome(text), expected) << text;
}

TEST(ActionPermissionsTest, RefusalsPointAtTheFaultInKeyOrder) {
  codec::Refusal refusal;
  permissions_outcome("[x]\nsystem = [\"bogus\"]\nagent = [\"bogus\"]\n", &refusal);
  EXPECT_EQ(refusal.at, (codec::Position{3, 10}));
  permissions_outcome("[x]\n  robot = [\"pause\"]\n", &refusal);
  EXPECT_EQ(refusal.at, (codec::Position{2, 3}));
}

TEST(ActionPermissionsTest, AClassMayRequestOnlyWhatItsListNames) {
  // Covers the ways a list can answer: a kind named twice is still simply allowed, a kind not in
  // the list is refused, an empty list refuses, and system, which has no entry at all, is refused
  // as well instead of failing the lookup.
  const ActionPermissions permissions = {
      {ActorClass::kAgent, {ActionKind::kPause, ActionKind::kPause}},
      {ActorClass::kOperator, {}},
  };
  EXPECT_TRUE(may_request(permissions, ActorClass::kAgent, ActionKind::kPause));
  EXPECT_FALSE(may_request(permissions, ActorClass::kAgent, ActionKind::kResume));
  EXPECT_FALSE(may_request(permissions, ActorClass::kOperator, ActionKind::kPause));
  EXPECT_FALSE(may_request(permissions, ActorClass::kSystem, ActionKind::kSetFanPercent));
}

// --- Actors. -----------------------------------------------------------------------

TEST(ActorTest, WritesTaggedOutsideAndReadsBackFromEverySource) {
  // The last session name exercises escaping: quotes, a backslash, a newline and a control
  // character are escaped, while the accented letter is written as it is. The space after `\x01`
  // is needed, since a hex escape takes in as many hex digits as follow it and would otherwise
  // swallow the "caf" of the next word.
  const std::vector<std::pair<Actor, std::string>> cases = {
      {Actor::Operator{}, R"("operator")"},
      {Actor::System{}, R"("system")"},
      {Actor::Agent{"session-1"}, R"({"agent":{"session_name":"session-1"}})"},
      {Actor::Agent{""}, R"({"agent":{"session_name":""}})"},
      {Actor::Agent{"say \"hi\"\\\n\x01 café"},
       R"({"agent":{"session_name":"say \"hi\"\\\n\u0001 café"}})"},
  };
  for (const auto& [actor, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(codec::compact(actor.to_json()), text);
    // The value form puts members in name order, but an actor has at most one member at each
    // level, so both forms give the same text.
    EXPECT_EQ(codec::compact(codec::to_value(actor.to_json())), text);
    EXPECT_EQ(codec::from_text(text, &Actor::read), actor);
    EXPECT_EQ(from_value_text(text, &Actor::read), actor);
    EXPECT_EQ(actor_member(text), actor);
  }
  // `actor_class` casts the variant's index to the enum, so agent, operator and system must stand
  // in the same order in both. These lines fail if either is reordered alone.
  EXPECT_EQ(Actor(Actor::Agent{"s"}).actor_class(), ActorClass::kAgent);
  EXPECT_EQ(Actor(Actor::Operator{}).actor_class(), ActorClass::kOperator);
  EXPECT_EQ(Actor(Actor::System{}).actor_class(), ActorClass::kSystem);
  EXPECT_EQ(Actor(Actor::System{}).agent(), nullptr);
}

TEST(ActorTest, SourcesDifferAtTheirEdges) {
  const std::string kUnknown = "expected one of `agent`, `operator`, `system`";
  const std::string kSingleKey = "invalid value: map, expected map with a single key";
  // One actor text and the outcome expected from each of three sources. An agent given as an
  // array, `["session-1"]`, is read by position from text and from buffered content but refused
  // from a value. A repeated `session_name` is refused by the first two, while from a value the
  // later one wins. An array that is too long is "trailing characters" in text but a wrong length
  // once buffered.
  const struct {
    std::string text;
    std::string from_text;
    std::string from_value;
    std::string as_member;
  } cases[] = {
      {R"("Operator")", "unknown variant `Operator`, " + kUnknown,
       "unknown variant `Operator`, " + kUnknown, "unknown variant `Operator`, " + kUnknown},
      {R"(" operator")", "unknown variant ` operator`, " + kUnknown,
       "unknown variant ` operator`, " + kUnknown, "unknown variant ` operator`, " + kUnknown},
      {R"("agent")", "invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant",
       "invalid type: unit variant, expected struct variant"},
      {R"({"operator":null})", R"(ok: "operator")", R"(ok: "operator")", R"(ok: "operator")"},
      {R"({"system":{}})", "invalid type: map, expected unit", "invalid type: map, expected unit",
       R"(ok: "system")"},
      {R"({"operator":1})", "invalid type: integer `1`, expected unit",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
      {R"({"agent":["session-1"]})", R"(ok: {"agent":{"session_name":"session-1"}})",
       "invalid type: sequence, expected struct variant",
       R"(ok: {"agent":{"session_name":"session-1"}})"},
      {R"({"agent":[]})", "invalid length 0, expected struct variant Actor::Agent with 1 element",
       "invalid type: sequence, expected struct variant",
       "invalid length 0, expected struct variant Actor::Agent with 1 element"},
      {R"({"agent":["a","b"]})", "trailing characters",
       "invalid type: sequence, expected struct variant",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"agent":"s"})", R"(invalid type: string "s", expected struct variant Actor::Agent)",
       R"(invalid type: string "s", expected struct variant)",
       R"(invalid type: string "s", expected struct variant)"},
      {R"({"agent":null})", "invalid type: null, expected struct variant Actor::Agent",
       "invalid type: null, expected struct variant",
       "invalid type: null, expected struct variant"},
      {R"({"agent":{"session_name":"s","print_id":"x"}})",
       "unknown field `print_id`, expected `session_name`",
       "unknown field `print_id`, expected `session_name`",
       "unknown field `print_id`, expected `session_name`"},
      {R"({"agent":{}})", "missing field `session_name`", "missing field `session_name`",
       "missing field `session_name`"},
      {R"({"agent":{"session_name":7}})", "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string"},
      {R"({"agent":{"session_name":"a","session_name":"b"}})", "duplicate field `session_name`",
       R"(ok: {"agent":{"session_name":"b"}})", "duplicate field `session_name`"},
      {R"({})", "expected value", kSingleKey, kSingleKey},
      {R"({"operator":null,"system":null})", "expected value", kSingleKey, kSingleKey},
      {R"(5)", "expected value", "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {R"(null)", "expected value", "invalid type: null, expected string or map",
       "invalid type: null, expected string or map"},
      {R"(["operator"])", "expected value", "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(codec::from_text(c.text, &Actor::read)), c.from_text);
    EXPECT_EQ(outcome(from_value_text(c.text, &Actor::read)), c.from_value);
    EXPECT_EQ(outcome(actor_member(c.text)), c.as_member);
  }
}

TEST(ActorTest, ABodyNamesWhereTheActorFailed) {
  // The path runs from the outermost member inwards, here through the agent to its session name.
  auto session = codec::from_body(R"({"agent":{"session_name":7}})", &Actor::read);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().path, (codec::MemberPath{"agent", "session_name"}));
  // The body itself is the value at fault, so there is no member to name and the path stays empty.
  auto name = codec::from_body(R"("robot")", &Actor::read);
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(name.error().path.empty());
}

// --- Printer actions. ------------------------------------------------------------

// An action's opening members, closed with a reason and the operator.
std::string asked(std::string_view opening) {
  // The opening must start the object, hold at least one member and leave the brace open, as a
  // comma follows directly. Because reason and actor come last in the written form too, the same
  // helper builds both inputs and expected outputs.
  return std::string(opening) + R"(,"reason":"r","actor":"operator"})";
}

// The reading is dereferenced unchecked, so `kManifestText` has to remain a valid manifest.
JobManifest sample_manifest() { return *codec::from_text(kManifestText, &JobManifest::read); }

// Meant for literals known to be valid file names: an empty name or one with a path separator
// yields no value to dereference.
FileName file(std::string name) { return *FileName::make(std::move(name)); }

EventId event_id() { return *EventId::from_str(kEventId); }

TEST(PrintActionTest, TextAndValueForms) {
  using A = PrintAction;
  const std::string manifest(kManifestText);
  // The manifest's members are reordered by name in the value form as well, so the text constant
  // cannot be spliced into the expected values; this derived spelling is used there.
  const std::string value_manifest = codec::compact(codec::to_value(sample_manifest().to_json()));
  // The text form keeps declaration order: the tag, the action's own fields, then reason and
  // actor. The value form sorts by name, and the tag stays first there merely because "action"
  // sorts before "actor". The rows also pin what is left out: an absent duration and an override
  // that is false, as the two StartPrint rows show.
  const struct {
    PrintAction action;
    std::string text;
    std::string value;
  } cases[] = {
      {A::Pause{"stringing", Actor::Operator{}},
       R"({"action":"pause","reason":"stringing","actor":"operator"})",
       R"({"action":"pause","actor":"operator","reason":"stringing"})"},
      {A::SetToolTargetC{0, 215.0, 600, "first layer", Actor::System{}},
       R"({"action":"set_tool_target_c","tool":0,"target_c":215.0,"duration_s":600,)"
       R"("reason":"first layer","actor":"system"})",
       R"({"action":"set_tool_target_c","actor":"system","duration_s":600,)"
       R"("reason":"first layer","target_c":215.0,"tool":0})"},
      {A::SetFanPercent{40.0, std::nullopt, "bridging", Actor::Operator{}},
       R"({"action":"set_fan_percent","percent":40.0,"reason":"bridging","actor":"operator"})",
       R"({"action":"set_fan_percent","actor":"operator","percent":40.0,"reason":"bridging"})"},
      {A::StartPrint{file("benchy.gcode"), sample_manifest(), true, "go", Actor::Operator{}},
       R"({"action":"start_print","file_name":"benchy.gcode","manifest":)" + manifest +
           R"(,"override_filament_check":true,"reason":"go","actor":"operator"})",
       R"({"action":"start_print","actor":"operator","file_name":"benchy.gcode","manifest":)" +
           value_manifest + R"(,"override_filament_check":true,"reason":"go"})"},
      {A::StartPrint{file("benchy.gcode"), sample_manifest(), false, "go", Actor::Operator{}},
       R"({"action":"start_print","file_name":"benchy.gcode","manifest":)" + manifest +
           R"(,"reason":"go","actor":"operator"})",
       R"({"action":"start_print","actor":"operator","file_name":"benchy.gcode","manifest":)" +
           value_manifest + R"(,"reason":"go"})"},
      {A::AcknowledgeFailure{event_id(), AcknowledgementDisposition::kWatch, "seen",
                             Actor::Agent{"s-1"}},
       R"({"action":"acknowledge_failure","event_id":")" + std::string(kEventId) +
           R"(","disposition":"watch","reason":"seen","actor":{"agent":{"session_name":"s-1"}}})",
       R"({"action":"acknowledge_failure","actor":{"agent":{"session_name":"s-1"}},)"
       R"("disposition":"watch","event_id":")" +
           std::string(kEventId) + R"(","reason":"seen"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codec::compact(c.action.to_json()), c.text);
    EXPECT_EQ(codec::compact(codec::to_value(c.action.to_json())), c.value);
  }
}

TEST(PrintActionTest, EveryActionReadsBackFromBothForms) {
  using A = PrintAction;
  // Has at least one example of each of the ten actions; a new alternative should get its row
  // here. Some figures are deliberately out of range, such as a flow factor of -1, a duration of
  // -5 and tool -1, because reading and writing judge no ranges. An empty reason and a default
  // manifest must survive the trip too.
  const PrintAction actions[] = {
      A::Pause{"", Actor::Operator{}},
      A::Resume{"r", Actor::System{}},
      A::Cancel{"r", Actor::Agent{"s"}},
      A::StartPrint{file("a.gcode"), sample_manifest(), false, "r", Actor::Operator{}},
      A::StartPrint{file("a.gcode"), JobManifest{}, true, "r", Actor::Operator{}},
      A::SetFeedrateFactor{1.25, 600, "r", Actor::Agent{"s"}},
      A::SetFeedrateFactor{0.5, std::nullopt, "r", Actor::Agent{"s"}},
      A::SetFlowrateFactor{-1.0, -5, "r", Actor::Operator{}},
      A::SetToolTargetC{-1, 215.5, std::nullopt, "r", Actor::System{}},
      A::SetBedTargetC{60.0, 30, "r", Actor::System{}},
      A::SetFanPercent{0.0, std::nullopt, "r", Actor::Operator{}},
      A::AcknowledgeFailure{event_id(), AcknowledgementDisposition::kStop, "r", Actor::Agent{"s"}},
  };
  for (const auto& action : actions) {
    const std::string text = codec::compact(action.to_json());
    SCOPED_TRACE(text);
    // Compares whole actions, not their text, so a member lost in both writing and reading would
    // still show. A NaN figure could not stand in this list, since it is unequal to itself.
    EXPECT_EQ(codec::from_text(text, &PrintAction::read), action);
    EXPECT_EQ(codec::from_value(codec::to_value(action.to_json()), &PrintAction::read), action);
  }
}

TEST(PrintActionTest, ReadsStrictlyWithTheTagAnywhere) {
  const std::string kPlainFields = "expected `reason` or `actor`";
  // Ten names, not fifteen: the spool commands are action kinds but not printer actions, so a tag
  // naming one gets this refusal.
  const std::string kNoVariant =
      "expected one of `pause`, `resume`, `cancel`, `start_print`, `set_feedrate_factor`, "
      "`set_flowrate_factor`, `set_tool_target_c`, `set_bed_target_c`, `set_fan_percent`, "
      "`acknowledge_failure`";
  const std::string event(kEventId);
  const std::string manifest(kManifestText);
  // Stops right after the manifest's colon. A case appends the manifest value and lets `asked`
  // close the object.
  const std::string start = R"({"action":"start_print","file_name":"a.gcode","manifest":)";
  // Rows go from the tag through the field types to the array form. A whole number is accepted for
  // a floating figure, but `600.0` is refused for an integer, and 9223372036854775808 is refused
  // as one more than a signed 64-bit integer holds. In the array form no place may be skipped:
  // `["set_bed_target_c",60,null,"r","system"]` needs its null for the duration, and a start
  // without the override's place has its reason refused as no boolean.
  const struct {
    std::string text;
    std::string from_text;
    std::string from_value = {};  // "" = as from text
  } cases[] = {
      {R"({"reason":"r","actor":"operator","action":"pause"})",
       R"(ok: {"action":"pause","reason":"r","actor":"operator"})"},
      {R"({"reason":"r","actor":"operator","action":"Pause"})",
       "unknown variant `Pause`, " + kNoVariant},
      {R"({"action":"stop","reason":"r","actor":"operator"})",
       "unknown variant `stop`, " + kNoVariant},
      {R"({"reason":"r","actor":"operator"})", "missing field `action`"},
      {R"({"bogus":1})", "missing field `action`"},
      {R"({"action":"pause","action":"resume","reason":"r","actor":"operator"})",
       "duplicate field `action`", R"(ok: {"action":"resume","reason":"r","actor":"operator"})"},
      {R"({"action":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"action":"pause","reason":"r","actor":"operator","duration_s":5})",
       "unknown field `duration_s`, " + kPlainFields},
      {R"({"action":"pause","reason":"r","reason":"s","actor":"operator"})",
       "duplicate field `reason`", R"(ok: {"action":"pause","reason":"s","actor":"operator"})"},
      // Members are met in document order from text, in name order from a value.
      {R"({"action":"pause","reason":5,"actor":"robot"})",
       "invalid type: integer `5`, expected a string",
       "unknown variant `robot`, expected one of `agent`, `operator`, `system`"},
      {R"({"action":"pause","bogus":1})", "unknown field `bogus`, " + kPlainFields},
      {asked(R"({"action":"set_feedrate_factor","factor":1)"),
       "ok: " + asked(R"({"action":"set_feedrate_factor","factor":1.0)")},
      {asked(R"({"action":"set_fan_percent","percent":50,"duration_s":null)"),
       "ok: " + asked(R"({"action":"set_fan_percent","percent":50.0)")},
      {asked(R"({"action":"set_fan_percent","percent":50,"duration_s":600.0)"),
       "invalid type: floating point `600.0`, expected i64"},
      {asked(R"({"action":"set_fan_percent","percent":"50")"),
       R"(invalid type: string "50", expected f64)"},
      {asked(R"({"action":"set_tool_target_c","tool":2.0,"target_c":200)"),
       "invalid type: floating point `2.0`, expected i64"},
      {asked(R"({"action":"set_tool_target_c","tool":9223372036854775808,"target_c":200)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {asked(R"({"action":"set_tool_target_c","tool":-1,"target_c":200,"duration_s":-5)"),
       "ok: " +
           asked(R"({"action":"set_tool_target_c","tool":-1,"target_c":200.0,"duration_s":-5)")},
      {asked(R"({"action":"set_tool_target_c")"), "missing field `tool`"},
      {asked(start + manifest + R"(,"override_filament_check":null)"),
       "invalid type: null, expected a boolean"},
      {asked(R"({"action":"start_print","file_name":"","manifest":)" + manifest),
       R"("" is no file name: it is empty)"},
      {asked(R"({"action":"start_print","file_name":"jobs/a.gcode","manifest":)" + manifest),
       R"("jobs/a.gcode" is no file name: it contains a path separator)"},
      {asked(R"({"action":"start_print","file_name":"a.gcode")"), "missing field `manifest`"},
      {asked(start + "[1]"), "invalid type: integer `1`, expected a string"},
      // The manifest is read from what the action took in: buffered content.
      {asked(start + R"(["a","b",1,"c",{},{}])"),
       "ok: " + asked(start + R"({"file_name":"a","material":"b","nozzle_diameter_mm":1.0,)"
                              R"("slicer_profile":"c","allowed":{},"metadata":{}})")},
      {asked(start + R"(["a","b",1,"c",{}])"),
       "invalid length 5, expected struct JobManifest with 6 elements"},
      {asked(start + R"(["a","b",1,"c",{},{},7])"),
       "invalid length 7, expected 6 elements in sequence"},
      {asked(R"({"action":"acknowledge_failure","event_id":")" + event + R"(")"),
       "missing field `disposition`"},
      {asked(R"({"action":"acknowledge_failure")"), "missing field `event_id`"},
      {asked(R"({"action":"acknowledge_failure","event_id":"x","disposition":"stop")"),
       "EventId is not valid: expected the lowercase hyphenated spelling of 36 characters, "
       R"(found 1 characters in "x")"},
      {R"("pause")",
       R"(invalid type: string "pause", expected internally tagged enum PrintAction)"},
      {R"(null)", "invalid type: null, expected internally tagged enum PrintAction"},
      // The array form, by position.
      {R"(["pause","stringing","operator"])",
       R"(ok: {"action":"pause","reason":"stringing","actor":"operator"})"},
      {R"(["pause","stringing"])",
       "invalid length 1, expected struct variant PrintAction::Pause with 2 elements"},
      {R"(["pause","stringing","operator","x"])",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["start_print","a.gcode",)" + manifest + "]",
       "invalid length 3, expected struct variant PrintAction::StartPrint with 5 elements"},
      {R"(["start_print","a.gcode",)" + manifest + R"(,"r","operator"])",
       R"(invalid type: string "r", expected a boolean)"},
      {R"(["set_bed_target_c",60,null,"r","system"])",
       R"(ok: {"action":"set_bed_target_c","target_c":60.0,"reason":"r","actor":"system"})"},
      {R"([])", "missing field `action`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(codec::from_text(c.text, &PrintAction::read)), c.from_text);
    // Rows that give no separate expectation must behave alike from both sources. Those that do
    // differ concern repeated members, where the last wins in a value, and which of two bad
    // members is met first.
    EXPECT_EQ(outcome(from_value_text(c.text, &PrintAction::read)),
              c.from_value.empty() ? c.from_text : c.from_value);
  }
}

TEST(PrintActionTest, TextRefusalsCarryThePosition) {
  auto tag = codec::from_text("{\"action\":\n\"Pause\"}", &PrintAction::read);
  ASSERT_FALSE(tag.has_value());
  EXPECT_EQ(tag.error().text(),
            "unknown variant `Pause`, expected one of `pause`, `resume`, `cancel`, "
            "`start_print`, `set_feedrate_factor`, `set_flowrate_factor`, `set_tool_target_c`, "
            "`set_bed_target_c`, `set_fan_percent`, `acknowledge_failure` at line 2 column 7");
  const std::string pause = R"({"action":"pause","reason":"r","actor":"operator"})";
  // Whitespace after the value is not trailing content; the next check shows that anything else
  // is.
  EXPECT_TRUE(codec::from_text(pause + " \n\t\r", &PrintAction::read).has_value());
  // The action is 50 characters long and a space follows, so the stray `x` stands at column 52.
  EXPECT_EQ(codec::from_text(pause + " x", &PrintAction::read).error().text(),
            "trailing characters at line 1 column 52");
  // The input is 17 characters long, and running out of text is reported at the last of them.
  EXPECT_EQ(codec::from_text(R"({"action":"pause")", &PrintAction::read).error().text(),
            "EOF while parsing an object at line 1 column 17");
  // Refusals of the members held below the tag carry none.
  EXPECT_EQ(codec::from_text(R"({"action":"pause","reason":"r"})", &PrintAction::read)
                .error()
                .text(),
            "missing field `actor`");
  EXPECT_EQ(codec::from_text(R"({"action":"pause","reason":"r","actor":"robot"})",
                             &PrintAction::read)
                .error()
                .text(),
            "unknown variant `robot`, expected one of `agent`, `operator`, `system`");
}

TEST(PrintActionTest, ANonFiniteFigureIsWrittenAsNullAndRefusedWhenReadBack) {
  // JSON has no spelling for NaN, so the factor is written as null. Null means "absent" for an
  // optional duration, but a factor is required, and the text is refused when read back. Such an
  // action can be written but does not survive a round trip.
  const PrintAction action = PrintAction::SetFeedrateFactor{
      std::numeric_limits<double>::quiet_NaN(), std::nullopt, "r", Actor::Operator{}};
  const std::string text = codec::compact(action.to_json());
  EXPECT_EQ(text,
            R"({"action":"set_feedrate_factor","factor":null,"reason":"r","actor":"operator"})");
  EXPECT_EQ(outcome(codec::from_text(text, &PrintAction::read)),
            "invalid type: null, expected f64");
}

TEST(PrintActionTest, KindsAndAdjustments) {
  using A = PrintAction;
  // Tool 3 is used so that the adjustable must carry the action's own tool number; with tool 0 a
  // lost number might pass unnoticed. The target and the duration have to come through unchanged.
  const A tool = A::SetToolTargetC{3, 215.0, 600, "r", Actor::System{}};
  EXPECT_EQ(tool.kind(), ActionKind::kSetToolTargetC);
  ASSERT_TRUE(tool.adjustment().has_value());
  EXPECT_EQ(tool.adjustment()->adjustable, Adjustable::tool_target(3));
  EXPECT_EQ(tool.adjustment()->requested, 215.0);
  EXPECT_EQ(tool.adjustment()->duration_s, 600);

  // Pairs each action with its kind and with the value it adjusts, or none for a pause and an
  // acknowledgement, which change no printer value.
  const struct {
    PrintAction action;
    ActionKind kind;
    std::optional<Adjustable> adjustable;
  } cases[] = {
      {A::Pause{"r", Actor::System{}}, ActionKind::kPause, std::nullopt},
      {A::SetFeedrateFactor{1, {}, "r", Actor::System{}}, ActionKind::kSetFeedrateFactor,
       Adjustable::feedrate()},
      {A::SetFlowrateFactor{1, {}, "r", Actor::System{}}, ActionKind::kSetFlowrateFactor,
       Adjustable::flowrate()},
      {A::SetBedTargetC{60, {}, "r", Actor::System{}}, ActionKind::kSetBedTargetC,
       Adjustable::bed_target()},
      {A::SetFanPercent{40, {}, "r", Actor::System{}}, ActionKind::kSetFanPercent,
       Adjustable::fan()},
      {A::AcknowledgeFailure{event_id(), AcknowledgementDisposition::kStop, "r", Actor::System{}},
       ActionKind::kAcknowledgeFailure, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.action.kind(), c.kind);
    const auto adjustment = c.action.adjustment();
    // Only the adjustable is compared, because `Adjustment` declares no equality. Wrapping it in
    // an optional lets "no adjustment" be compared in the same expression.
    EXPECT_EQ(adjustment ? std::optional(adjustment->adjustable) : std::nullopt, c.adjustable);
  }
}

// --- Outcomes, requests and records. ---------------------------------------------

TEST(ExecutionOutcomeTest, WritesAndReadsBack) {
  // The empty reason matters: `failed("")` still has its failure set, and it must not come back as
  // a success.
  for (const auto& outcome_value :
       {ExecutionOutcome::succeeded(), ExecutionOutcome::failed(""),
        ExecutionOutcome::failed("the printer is unreachable: connection refused"),
        ExecutionOutcome::failed("say \"no\"\\\nnow")}) {
    const std::string text = codec::compact(outcome_value.to_json());
    SCOPED_TRACE(text);
    EXPECT_EQ(codec::from_text(text, &ExecutionOutcome::read), outcome_value);
  }
  // The round trips above would hold for any consistent spelling, so these two lines fix the exact
  // one.
  EXPECT_EQ(codec::compact(ExecutionOutcome::succeeded().to_json()), R"("succeeded")");
  EXPECT_EQ(codec::compact(ExecutionOutcome::failed("a\"b").to_json()),
            R"({"failed":{"reason":"a\"b"}})");
}

TEST(ExecutionOutcomeTest, RefusalsFromText) {
  // The first two rows are accepted: whitespace around tokens is ignored, and a failure may give
  // its reason as a one-element array. A bare "failed" is refused because a failure needs its
  // reason, and a success admits nothing but null beside its name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"succeeded" : null} )", R"(ok: "succeeded")"},
      {R"({"failed":["printer offline"]})", R"(ok: {"failed":{"reason":"printer offline"}})"},
      {R"("failed")", "invalid type: unit variant, expected struct variant"},
      {R"("done")", "unknown variant `done`, expected `succeeded` or `failed`"},
      {R"({"done":null})", "unknown variant `done`, expected `succeeded` or `failed`"},
      {R"({"succeeded":1})", "invalid type: integer `1`, expected unit"},
      {R"({"failed":{"reason":"x","code":1}})", "unknown field `code`, expected `reason`"},
      {R"({"failed":{"reason":"x","reason":"y"}})", "duplicate field `reason`"},
      {R"({"failed":{}})", "missing field `reason`"},
      {R"({"failed":{"reason":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"failed":[]})",
       "invalid length 0, expected struct variant ExecutionOutcome::Failed with 1 element"},
      {R"({"failed":["a","b"]})", "trailing characters"},
      {R"({"failed":5})",
       "invalid type: integer `5`, expected struct variant ExecutionOutcome::Failed"},
      {R"({"failed":{"reason":"x"},"succeeded":null})", "expected value"},
      {R"({})", "expected value"},
      {R"({1:null})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"succeeded":null)", "EOF while parsing an object"},
      {R"(5)", "expected value"},
      {R"()", "EOF while parsing a value"},
      {R"("succeeded" x)", "trailing characters"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(codec::from_text(text, &ExecutionOutcome::read)), expected) << text;
  }
}

TEST(ActionRecordTest, WritesTheRequestAndItsFateInDeclarationOrder) {
  // The operator appears twice in the written record, once within the action and once on the
  // request, because both carry an actor and both are written.
  ActionRecord record{
      *ActionId::from_str("01954a3c-8a10-7c22-b5d1-3e9f0a4b6c71"),
      *PrintId::from_str("01954a31-2f6b-7e05-8d4a-c17e93b2a058"),
      ActionRequest{
          PrintAction::Pause{"first layer lifting at the front left corner", Actor::Operator{}},
          Actor::Operator{}, *Timestamp::from_str("2026-03-01T10:15:30.250Z")},
      PolicyDecision::accepted(),
      *Timestamp::from_str("2026-03-01T10:15:30.412Z"),
      ExecutionOutcome::succeeded(),
  };
  // Ends just before the closing brace, so that the executed record and the one not yet executed
  // can both be completed from it.
  const std::string before_execution =
      R"({"id":"01954a3c-8a10-7c22-b5d1-3e9f0a4b6c71","print_id":"01954a31-2f6b-7e05-8d4a-)"
      R"(c17e93b2a058","request":{"action":{"action":"pause","reason":"first layer lifting at )"
      R"(the front left corner","actor":"operator"},"actor":"operator","requested_at":)"
      R"("2026-03-01T10:15:30.250Z"},"decision":"accepted")";
  EXPECT_EQ(
      codec::compact(record.to_json()),
      before_execution + R"(,"executed_at":"2026-03-01T10:15:30.412Z","outcome":"succeeded"})");
  // Without an execution the two members are left out, not written as null.
  record.executed_at.reset();
  record.outcome.reset();
  EXPECT_EQ(codec::compact(record.to_json()), before_execution + "}");
  record.decision = PolicyDecision::rejected(
      RejectionReason::ActorMayNotRequest{ActorClass::kOperator, ActionKind::kPause});
  // The rejection is now the last thing in the record, so the ending also shows that neither
  // execution member has returned. The four braces close the reason, the rejection, the decision
  // and the record.
  EXPECT_TRUE(codec::compact(record.to_json())
                  .ends_with(R"("decision":{"rejected":{"actor_may_not_request":)"
                             R"({"actor_class":"operator","action":"pause"}}}})"));
}

// --- The published schema. ---------------------------------------------------------

std::string fixture(std::string_view name) {
  // The macro has to be a string literal supplied by the build, since it is joined to the path by
  // literal concatenation. If the file cannot be opened, the text comes back empty and the
  // caller's comparison fails.
  std::ifstream file(std::string(HALVORA_SOURCE_DIR "/halvora-core/records/testdata/") +
                     std::string(name));
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(PrintActionSchemaTest, MatchesThePublishedDocument) {
  // The comparison is byte for byte, so descriptions, member order and the final newline all
  // count. A change to the schema's wording needs the stored document changed along with it.
  EXPECT_EQ(codec::pretty(schema_of<PrintAction>()) + "\n", fixture("print_action.schema.json"));
}

}  // namespace
}  // namespace halvora
