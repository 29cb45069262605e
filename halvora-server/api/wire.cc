/*
 * Turns the server's records into HTTP answers, and request bodies and URL queries into typed
 * values. Answers go from record to `codec::Node` to compact text and end in `response`; event
 * lists skip the node and are written straight into one string, with readable `words` spliced into
 * each event. On the way in, `json_body` parses a body, the `read` methods fill a struct from a
 * codec source by field index, and `shape_refusal` puts a failed read into words. Queries are
 * split by `query_pairs` first, and the `query_` functions then look names up in the result.
 * Nothing is kept between calls except constant tables.
 */
#include "halvora-server/api/wire.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/refusal.h"
#include "halvora-core/context.h"
#include "halvora-types/contract.h"
#include "halvora-types/duration_words.h"
#include "halvora-types/money_words.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
using codec::Presence;

// Every answer built here ends in this function. The 11 is HTTP/1.1. `prepare_payload` comes last
// because it derives the length header from the body, which has to be in place by then.
HttpResponse response(unsigned status, std::string_view content_type, std::string body) {
  HttpResponse res{static_cast<http::status>(status), 11};
  // An empty type leaves the header out altogether, which is what `empty` relies on.
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// Whether the media type is JSON: application/json, or another application
// type with the "+json" suffix; parameters and letter case do not count.
bool json_media_type(std::string_view value) {
  // Without a ';' the find gives npos and the whole value is kept. " Application/Problem+JSON ;
  // charset=utf-8" is cut, trimmed and lowered to "application/problem+json", which passes.
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string lower(value);
  // The cast to unsigned char is needed: `tolower` is undefined for a negative char, and header
  // bytes above 127 may be negative.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kApplication = "application/";
  if (!std::string_view(lower).starts_with(kApplication)) return false;
  const std::string_view subtype = std::string_view(lower).substr(kApplication.size());
  // "+json" is 5 characters, so the size test turns away "application/+json", a suffix with no
  // name before it.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// --- The action body's reader. ---

constexpr codec::Field kActionBodyFields[] = {
    {"reason", Presence::kOptional},
    {"actor", Presence::kRequired},
    {"duration_s", Presence::kOptional},
    {"factor", Presence::kOptional},
    {"target_c", Presence::kOptional},
    {"percent", Presence::kOptional},
    {"tool", Presence::kOptional},
    {"file_name", Presence::kOptional},
    {"manifest", Presence::kOptional},
    {"override_filament_check", Presence::kOptional},
    {"event_id", Presence::kOptional},
    {"disposition", Presence::kOptional},
};
// A field's position in the table is the index `ActionBody::read` switches on: `reason` is 0,
// `disposition` is 11. Table and cases have to change together, or a value lands in the wrong
// member.
constexpr codec::RecordShape kActionBodyShape{"struct ActionBody", kActionBodyFields};

// `ManifestBody::read` takes index 0 as the reason and any other index as the manifest, so a third
// field here needs a branch of its own there.
constexpr codec::Field kManifestBodyFields[] = {
    {"reason", Presence::kOptional},
    {"manifest", Presence::kRequired},
};
constexpr codec::RecordShape kManifestBodyShape{"struct ManifestBody", kManifestBodyFields};

// The order is again the index, this time for `AnswerBody::read`, where `reason` at 2 is taken by
// the default case.
constexpr codec::Field kAnswerBodyFields[] = {
    {"answer", Presence::kRequired},
    {"event_id", Presence::kOptional},
    {"reason", Presence::kOptional},
};
constexpr codec::RecordShape kAnswerBodyShape{"struct AnswerBody", kAnswerBodyFields};

// These four wrap the source's member functions so that `codec::optional` can be handed a plain
// callable, as it is handed the static `read` of the larger types.
codec::Read<std::string> read_string(codec::Source& s) { return s.string(); }
codec::Read<double> read_f64(codec::Source& s) { return s.f64(); }
codec::Read<std::int64_t> read_i64(codec::Source& s) { return s.i64(); }
codec::Read<bool> read_bool(codec::Source& s) { return s.boolean(); }

}  // namespace

// --- Answers. -----------------------------------------------------------------

HttpResponse answer(unsigned status, const codec::Node& record) {
  return response(status, kJson, codec::compact(record));
}

HttpResponse answer_json(unsigned status, std::string text) {
  return response(status, kJson, std::move(text));
}

// A record that could not be written is answered as a 500 with the writer's message, whatever
// status the caller asked for.
HttpResponse answer(unsigned status,
                    const std::expected<codec::Node, halvora::WriteError>& record) {
  if (!record) return refusal(500, record.error().message());
  return answer(status, *record);
}

// The braces and the key are written by hand, but the sentence goes through `append_json_string`,
// which has to supply its quotes too, since nothing around the call does.
HttpResponse refusal(unsigned status, std::string_view sentence) {
  std::string body = "{\"error\":";
  codec::append_json_string(body, sentence);
  body += '}';
  return response(status, kJson, std::move(body));
}

HttpResponse refusal(const halvora::StoreError& error) {
  return refusal(status_of(error), error.message());
}

HttpResponse refusal(const halvora::CoreError& error) {
  return refusal(status_of(error), error.message());
}

HttpResponse plain(unsigned status, std::string_view text) {
  return response(status, kText, std::string(text));
}

HttpResponse empty(unsigned status) { return response(status, {}, {}); }

// A cause not listed falls through to 500, so a new kind of store error counts as the server's own
// failure until it is given a line here.
unsigned status_of(const halvora::StoreError& error) {
  using E = halvora::StoreError;
  if (std::holds_alternative<E::Constraint>(error.cause)) return 400;
  if (std::holds_alternative<E::NotFound>(error.cause)) return 404;
  if (std::holds_alternative<E::Limit>(error.cause)) return 400;
  // Insufficient Storage: the request may succeed once there is room.
  if (std::holds_alternative<E::Full>(error.cause)) return 507;
  return 500;
}

// A store error wrapped in a core error is judged by the overload above, so one cause has one
// status on both paths: a NotFound inside a Store is still 404.
unsigned status_of(const halvora::CoreError& error) {
  using E = halvora::CoreError;
  if (const auto* store = std::get_if<E::Store>(&error.cause)) return status_of(store->error);
  if (std::holds_alternative<E::UnknownPrint>(error.cause)) return 404;
  if (std::holds_alternative<E::Stopping>(error.cause)) return 503;
  if (std::holds_alternative<E::PrintIdTaken>(error.cause)) return 409;
  if (std::holds_alternative<E::PrintStillOpen>(error.cause)) return 409;
  return 500;
}

// --- Answer records. ---------------------------------------------------------

codec::Node ActionAnswer::to_json() const {
  // Only `record` is certain to be there. The other members are left out when they hold nothing,
  // not written as null, so a client has to test for the key.
  codec::Node node = codec::Node::object().add("record", record.to_json());
  if (intervention) node.add("intervention", intervention->to_json());
  if (printer_refusal) node.add("printer_refusal", *printer_refusal);
  if (print_ended) node.add("print_ended", *print_ended);
  return node;
}

// `spool` may be missing, but `events` is added even when the list is empty.
codec::Node SpoolCommandAnswer::to_json() const {
  codec::Node node = codec::Node::object().add("decision", decision.to_json());
  if (spool) node.add("spool", spool->to_json());
  return node.add("events", halvora::list_to_json(events));
}

codec::Node ManifestAnswer::to_json() const {
  codec::Node node = codec::Node::object();
  if (manifest) node.add("manifest", manifest->to_json());
  return node.add("narrowings", halvora::list_to_json(narrowings));
}

namespace {

// Goes down one name at a time and gives null at the first one missing: {"usage", "cost_usd"}
// finds `usage` in the payload, then `cost_usd` in that. The result is borrowed from `value`, so
// it must not outlive it.
const codec::Value* member_at(const codec::Value& value,
                              std::initializer_list<std::string_view> path) {
  const codec::Value* at = &value;
  for (const std::string_view name : path) {
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A count of seconds a record holds, when it holds one.
std::optional<std::int64_t> seconds_at(const codec::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double seconds = value->as_number();
  // The range is tested before the cast because converting a double that does not fit an int64 is
  // undefined; 1e15 fits with room to spare. Fractions are dropped, so 90.7 gives 90, while -1 and
  // NaN give none.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e15) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

// From a turn's start to its known end, in whole seconds; none when its end is unknown.
std::optional<std::int64_t> turn_seconds(const halvora::TurnEndedPayload& turn) {
  const auto end = turn.known_end();
  if (!end) return std::nullopt;
  // An end earlier than the start counts as no time at all: start 100 and end 97 give max(-3, 0) =
  // 0.
  return std::max<std::int64_t>(end->unix_seconds() - turn.started_at.unix_seconds(), 0);
}

// The kinds `event_words` writes figures of: the others are not read for it.
bool has_words(std::string_view kind) {
  for (const std::string_view with : {"turn_ended", "print_wait_ended", "printer_read_again",
                                      "camera_look", "action_requested",
                                      "spending_bound_reached", "spending_bound_freed"}) {
    if (kind == with) return true;
  }
  return false;
}

// Splices the figures into JSON that is already text, by taking off the closing brace and putting
// it back after them: {"a":1} becomes {"a":1,"words":{...}}. `text` is the whole growing buffer,
// so the call has to come right after the event is appended, while that event's brace is still the
// last character.
void append_words(std::string& text, std::string_view kind, const codec::Value& payload,
                  const std::optional<codec::Node>& more = std::nullopt) {
  auto words = event_words(kind, payload);
  if (more && more->kind() == codec::Kind::kObject) {
    // When the payload gave no figures, `more` starts an object of its own; otherwise its members
    // follow the payload's.
    if (!words) words = codec::Node::object();
    for (const auto& [name, value] : more->as_object()) words->add(name, value);
  }
  if (!words || text.empty() || text.back() != '}') return;
  text.pop_back();
  text += ",\"words\":";
  text += codec::compact(*words);
  text += '}';
}

// With `more` present the event gets its `words` even if its kind has no figures, since
// `event_words` then returns none and only `more` is written.
void append_words(std::string& text, const halvora::EventRecord& event,
                  const std::optional<codec::Node>& more) {
  if (has_words(event.body.kind.name()) || more) {
    append_words(text, event.body.kind.name(), event.body.payload, more);
  }
}

// The payload is still text here, so it is parsed only for kinds with figures. If it does not
// parse, the event goes out without `words`. The unnamed parameter lets `write_events` call both
// overloads alike.
void append_words(std::string& text, const halvora::EventText& event, const std::optional<codec::Node>&) {
  if (!has_words(event.kind.name())) return;
  if (auto payload = codec::parse(event.payload)) append_words(text, event.kind.name(), *payload);
}

// Works for both event types through their `append_compact` and the `append_words` overloads. If
// the buffer holds 100 bytes after the first of 40 events, the reserve asks for 100 * 40 * 5 / 4 +
// 64 = 5064.
template <class Event>
std::string write_events(const std::vector<Event>& events,
                         const std::optional<halvora::EventId>& next,
                         const std::vector<std::optional<codec::Node>>& more = {}) {
  std::string text = "{\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) text += ',';
    events[i].append_compact(text);
    // `more` is matched to the events by index and may be shorter, or empty; events past its end
    // get nothing extra.
    append_words(text, events[i], i < more.size() ? more[i] : std::nullopt);
    // The first event's length stands for the others': the buffer is sized
    // once rather than grown and copied step by step.
    if (i == 0) text.reserve(text.size() * events.size() * 5 / 4 + 64);
  }
  text += ']';
  if (next) {
    text += ",\"next\":";
    codec::append_json_string(text, next->to_string());
  }
  text += '}';
  return text;
}

}  // namespace

// Returns none both for a kind without figures and for a payload that lacks them, so an empty
// `words` object does not reach the event.
std::optional<codec::Node> event_words(std::string_view kind, const codec::Value& payload) {
  if (!has_words(kind)) return std::nullopt;
  codec::Node words = codec::Node::object();
  const auto money = [&](std::string name, const codec::Value* value) {
    if (value != nullptr && value->is_number()) words.add(std::move(name), halvora::money_words(value->as_number()));
  };
  if (kind == "turn_ended") {
    money("cost", member_at(payload, {"usage", "cost_usd"}));
    // The cost above is taken from the raw payload, but the duration needs the typed record to
    // work out its end. A payload the typed read turns down therefore keeps its cost and loses
    // only the duration.
    if (auto turn = codec::from_value(payload, &halvora::TurnEndedPayload::read)) {
      if (auto took = turn_seconds(*turn)) words.add("duration", halvora::span_words(*took));
    }
  } else if (kind == "print_wait_ended") {
    // The same key, `waited_s`, is worded by `after_words` here and by `span_words` for a camera
    // look, so the two branches cannot be merged.
    if (auto waited = seconds_at(payload.find("waited_s"))) words.add("waited", halvora::after_words(*waited));
  } else if (kind == "camera_look") {
    if (auto waited = seconds_at(payload.find("waited_s"))) words.add("waited", halvora::span_words(*waited));
  } else if (kind == "printer_read_again") {
    if (auto unread = seconds_at(payload.find("unread_s"))) words.add("unread", halvora::span_words(*unread));
  } else if (kind == "action_requested") {
    if (auto lasting = seconds_at(member_at(payload, {"action", "duration_s"}))) {
      words.add("duration", halvora::span_words(*lasting));
    }
  } else {
    // Both spending-bound kinds arrive here, the only listed ones not tested by name above.
    money("spent_cost", member_at(payload, {"spent", "cost_usd"}));
    money("bound_cost", member_at(payload, {"bound", "max_cost_usd_per_day"}));
  }
  if (words.as_object().empty()) return std::nullopt;
  return words;
}

std::string events_json(const std::vector<halvora::EventRecord>& events,
                        const std::vector<std::optional<codec::Node>>& more) {
  return write_events(events, std::nullopt, more);
}

std::string events_json(const std::vector<halvora::EventText>& events,
                        const std::optional<halvora::EventId>& next) {
  return write_events(events, next);
}

// --- Request bodies. ---------------------------------------------------------

codec::Read<ActionBody> ActionBody::read(codec::Source& source) {
  ActionBody body;
  // Kept outside the body because the member is a plain bool: an absent field and an explicit
  // false both end as false through `value_or`.
  std::optional<bool> override_check;
  // `assign` is used for the one required field and `optional` for the rest, matching the presence
  // in the table. The lambda writes straight into `body`, which is returned only if the whole
  // record was read.
  auto done = source.record(kActionBodyShape, [&](std::size_t field, codec::Source& v) {
    switch (field) {
      case 0: return codec::optional(body.reason, v, read_string);
      case 1: return codec::assign(body.actor, halvora::Actor::read(v));
      case 2: return codec::optional(body.duration_s, v, read_i64);
      case 3: return codec::optional(body.factor, v, read_f64);
      case 4: return codec::optional(body.target_c, v, read_f64);
      case 5: return codec::optional(body.percent, v, read_f64);
      case 6: return codec::optional(body.tool, v, read_i64);
      case 7: return codec::optional(body.file_name, v, &halvora::FileName::read);
      case 8: return codec::optional(body.manifest, v, &halvora::JobManifest::read);
      case 9: return codec::optional(override_check, v, read_bool);
      case 10: return codec::optional(body.event_id, v, &halvora::EventId::read);
      default: return codec::optional(body.disposition, v, halvora::read_disposition);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  body.override_filament_check = override_check.value_or(false);
  return body;
}

codec::Read<AnswerBody> AnswerBody::read(codec::Source& source) {
  AnswerBody body;
  auto done = source.record(kAnswerBodyShape, [&](std::size_t field, codec::Source& v) {
    switch (field) {
      // The answer is read by the same function as an action's `disposition`, so both bodies
      // accept the same values.
      case 0: return codec::assign(body.answer, halvora::read_disposition(v));
      case 1: return codec::optional(body.event_id, v, &halvora::EventId::read);
      default: return codec::optional(body.reason, v, read_string);
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

codec::Read<ManifestBody> ManifestBody::read(codec::Source& source) {
  ManifestBody body;
  auto done = source.record(kManifestBodyShape, [&](std::size_t field, codec::Source& v) {
    if (field == 0) return codec::optional(body.reason, v, read_string);
    return codec::assign(body.manifest, halvora::JobManifest::read(v));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return body;
}

std::expected<codec::Value, BodyFailure> json_body(const HttpRequest& request) {
  const auto type = request.find(http::field::content_type);
  // The type is judged before the body is parsed, so a request without a Content-Type gets 415
  // even if its body is good JSON. The test against `end()` has to come first, as there is no
  // value to look at otherwise.
  if (type == request.end() || !json_media_type(type->value())) {
    return std::unexpected(plain(415, "Expected request with `Content-Type: application/json`"));
  }
  auto parsed = codec::parse(request.body());
  if (!parsed) {
    return std::unexpected(
        plain(400, "Failed to parse the request body as JSON: " + parsed.error().text()));
  }
  return std::move(*parsed);
}

// Gives the half of a refusal that says what a field accepts. The tests by name come before the
// kind, because the kind alone would say too little: `event_id` gets the id wording, whatever its
// declared kind.
std::string body_takes(const Parameter& parameter) {
  if (parameter.name == "actor") {
    return "it takes who acts: \"operator\", or {\"agent\":{\"session_name\":...}} with the "
           "turn's session";
  }
  if (parameter.name.ends_with("_id")) return std::string(kTakesId);
  switch (parameter.kind) {
    case ParameterKind::kInteger: return "it takes a whole number";
    case ParameterKind::kNumber: return "it takes a number";
    case ParameterKind::kBoolean: return "it takes true or false";
    case ParameterKind::kObject: return "it takes a JSON document of its own shape";
    // Leaves the switch for the general sentence below. With no default case, compilers that check
    // enum switches can point out a kind added later.
    case ParameterKind::kString: break;
  }
  return "it takes a string";
}

BodyFailure shape_refusal(const codec::Refusal& refusal, std::span<const Parameter> parameters) {
  // An empty path means the body as a whole was refused, so there is no field to name and
  // `front()` below would have nothing to return.
  if (refusal.path.empty()) return plain(422, "the request body will not do: " + refusal.text());
  // Null when the path starts with something other than a member name; the search below then
  // matches nothing, and the refusal goes out without the hint.
  const auto* named = std::get_if<std::string>(&refusal.path.front());
  const auto declared = std::ranges::find_if(parameters, [&](const Parameter& parameter) {
    // The place is compared as well as the name, so a query parameter of the same name does not
    // lend its wording to a body field.
    return named != nullptr && parameter.place == Place::kBody && parameter.name == *named;
  });
  std::string sentence = fmt::format("`{}` in the request body will not do: ", codec::path_text(refusal.path));
  if (declared == parameters.end()) return plain(422, sentence + refusal.text());
  // The path is given in full, but the hint comes from its first step alone: a fault deep inside
  // `manifest` is described with what `manifest` takes.
  return plain(422, fmt::format("{}{} ({})", sentence, body_takes(*declared), refusal.text()));
}

HttpResponse body_too_large() {
  return plain(413, "Failed to buffer the request body: length limit exceeded");
}

// --- URL queries. ---------------------------------------------------------------

QueryPairs query_pairs(std::string_view query) {
  // Decodes one name or value: '+' is a space and "%41" is 'A'. A '%' without two hex digits after
  // it stays as it is, so "100%" is unchanged; in "%4" the test 0 + 2 < 2 fails before anything
  // past the end is read.
  const auto decode = [](std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        // Together with the loop's own step this passes all three characters of the escape.
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  QueryPairs pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Doubled, leading or trailing '&' make empty pairs, which are dropped: "a=1&&b=" gives (a, 1)
    // and (b, empty).
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped '=' or '&' stays inside its value: "x=a%3Db"
    // gives (x, a=b). A name without '=' gets an empty value. Repeats are kept in order, which
    // `first_value` and `once` depend on.
    pairs.emplace_back(decode(pair.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
  }
  return pairs;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  // One plus sign is allowed: "+5" is 5, while "+" counts as empty and "++5" or "-1" as an invalid
  // digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Once past 4294967295 the value is pinned there, so the next step stays near 43 thousand
    // million and the 64-bit sum cannot overflow however long the text. The scan goes on so that
    // "99999999999x" is refused for its bad digit, not for its size.
    if (value > 0xFFFFFFFFu) {
      too_large = true;
      value = 0xFFFFFFFFu;
    }
  }
  if (too_large) return std::unexpected("number too large to fit in target type");
  return static_cast<std::uint32_t>(value);
}

namespace {

// The first value given under `name`, read before any repeat is refused: a
// bad value is named as it would be if it were alone.
std::optional<std::string> first_value(const QueryPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Refuses a repeat even when both values are the same. A name that was not given passes, leaving
// the caller to decide what its absence means.
std::expected<void, HttpResponse> once(const QueryPairs& pairs, std::string_view name) {
  const auto given = std::ranges::count_if(pairs, [&](const auto& pair) { return pair.first == name; });
  if (given > 1) return std::unexpected(refusal(400, given_twice(name)));
  return {};
}

}  // namespace

std::string given_twice(std::string_view name) {
  return fmt::format("`{}` was given more than once, and this read takes one", name);
}

std::expected<std::optional<std::string>, HttpResponse> query_text(const QueryPairs& pairs,
                                                                   std::string_view name) {
  // Any text is acceptable here, so there is no bad value to report first and the repeat is
  // checked straight away, unlike in the two readers below.
  if (auto single = once(pairs, name); !single) return std::unexpected(std::move(single.error()));
  return first_value(pairs, name);
}

std::expected<std::optional<std::uint32_t>, HttpResponse> query_u32(const QueryPairs& pairs,
                                                                    std::string_view name) {
  const auto text = first_value(pairs, name);
  // Not given is a success holding no value, so the caller can tell it from a refusal and from a
  // given 0.
  if (!text) return std::nullopt;
  auto value = parse_u32(*text);
  if (!value) return std::unexpected(refusal(400, will_not_do(name, *text, kTakesCount)));
  if (auto single = once(pairs, name); !single) return std::unexpected(std::move(single.error()));
  return *value;
}

std::expected<bool, HttpResponse> query_flag(const QueryPairs& pairs, std::string_view name) {
  const auto text = first_value(pairs, name);
  // Only the exact lower-case words pass; "1", "True" and a name with no value are refused.
  if (text && *text != "false" && *text != "true") {
    return std::unexpected(refusal(400, will_not_do(name, *text, kTakesFlag)));
  }
  if (auto single = once(pairs, name); !single) return std::unexpected(std::move(single.error()));
  // An empty optional compares unequal to "true", so a flag that was not given reads as false.
  return text == "true";
}

std::string will_not_do(std::string_view name, std::string_view text, std::string_view reason) {
  return std::string("`")
      .append(name)
      .append("` is `")
      .append(text)
      .append("`, which will not do: ")
      .append(reason);
}

std::string glance_line(const halvora::SpoolRecord& spool) {
  // printf rounds the stored binary value, a tie going to the even digit.
  const auto tenths = [](double grams) {
    // A tie such as 0.25 prints as 0.2 and 0.75 as 0.8. A very large double would need over 300
    // characters; `snprintf` cuts it to the buffer instead of writing past it.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", grams);
    return std::string(text);
  };
  std::string line = spool.name + " | " + spool.material + " | " + tenths(spool.remaining_g) +
                     " g of " + tenths(spool.initial_g) + " g left | ";
  line += spool.loaded_on_tool ? "on tool " + std::to_string(*spool.loaded_on_tool) : "not loaded";
  line += " | ";
  const auto& marks = spool.trust.marks();
  if (marks.empty()) {
    line += "verified";
  } else {
    // Only the first mark is named and the rest are counted: three marks end in "(+2 more)".
    // `front()` is valid because the empty case was taken above.
    line += "unverified: " + std::string(halvora::name(marks.front().reason.kind()));
    if (marks.size() > 1) line += " (+" + std::to_string(marks.size() - 1) + " more)";
  }
  if (spool.retired_at) line += " | retired";
  return line;
}

codec::Node print_json(const halvora::PrintRecord& print) {
  codec::Node node = print.to_json();
  // The member is taken out of the finished node, so it is still in what `PrintRecord::to_json`
  // gives to other callers.
  std::erase_if(node.as_object(), [](const auto& member) { return member.first == "narrowings"; });
  return node;
}

void with_state(codec::Node& node, const halvora::PrintRecord& print,
                const std::optional<halvora::JobSnapshot>& job,
                const std::optional<halvora::PrintWaitingPayload>& wait) {
  halvora::add_printers_state(node, print, job);
  // A wait passed in for a print that has ended is not shown: nobody is being waited for any more.
  if (wait && !print.ended_at) node.add("waiting_for_person", wait->to_json());
}

// Writes running and ended turns alike. The outcome is passed in because a running turn is
// labelled with a word of the list's own, not one from its record.
codec::Node turn_json(const std::optional<halvora::PrintId>& print_id,
                      const halvora::TurnEndedPayload& turn, std::string_view outcome) {
  codec::Node node = codec::Node::object();
  if (print_id) node.add("print_id", print_id->to_string());
  node.add("trigger", turn.trigger);
  if (turn.trigger_event_id) node.add("trigger_event_id", turn.trigger_event_id->to_json());
  node.add("tool", turn.tool);
  if (turn.model) node.add("model", *turn.model);
  node.add("started_at", turn.started_at.to_json());
  // The three members appear together or not at all. `turn_seconds` has a value only when
  // `known_end` has one, which is what allows the dereference on the next line.
  if (auto took = turn_seconds(turn)) {
    node.add("ended_at", turn.known_end()->to_json())
        .add("duration_s", *took)
        .add("duration_words", halvora::span_words(*took));
  }
  node.add("outcome", outcome);
  if (turn.cause) node.add("cause", *turn.cause);
  if (turn.advice) node.add("advice", *turn.advice);
  // Usage that holds no figures is left out like missing usage. The cost in words is added to this
  // copy of the node only.
  if (turn.usage && !turn.usage->empty()) {
    codec::Node usage = turn.usage->to_json();
    if (turn.usage->cost_usd) usage.add("cost_words", halvora::money_words(*turn.usage->cost_usd));
    node.add("usage", std::move(usage));
  }
  // Written only when true, so a missing key means false.
  if (turn.past_the_bound) node.add("past_the_bound", true);
  return node;
}

halvora::StoreResult<codec::Node> list_turns(halvora::TimelineStore& store,
                                             const halvora::TurnQuery& query,
                                             const std::optional<halvora::SpendingBound>& bound,
                                             halvora::Timestamp now) {
  auto page = store.turns(query);
  if (!page) return std::unexpected(std::move(page.error()));
  codec::Node turns = codec::Node::array();
  // A list that reaches the present begins with the turns under way.
  for (const halvora::TurnListing& turn : page->running) {
    // Running turns are listed but not added to `listed`, so the total covers ended turns alone.
    turns.push(turn_json(turn.print_id, *turn.record, "running"));
  }
  halvora::Spending listed;
  for (const halvora::TurnListing& turn : page->ended) {
    // A record that cannot be read keeps its row, with its id, time and the reason, so the list
    // does not silently skip a turn. Its usage is unknown and is not in the total.
    if (!turn.record) {
      codec::Node unread = codec::Node::object();
      if (turn.print_id) unread.add("print_id", turn.print_id->to_string());
      turns.push(unread.add("event_id", turn.event_id.to_json())
                     .add("recorded_at", turn.recorded_at.to_json())
                     .add("unreadable", "a turn's record this server cannot read: " + turn.record.error()));
      continue;
    }
    turns.push(turn_json(turn.print_id, *turn.record, halvora::name(turn.record->outcome)));
    listed.add(turn.record->usage);
  }
  codec::Node reply =
      codec::Node::object().add("turns", std::move(turns)).add("total", spending_json(listed));
  // This spending is asked of the store separately and does not depend on the query, whereas
  // `total` adds up just the turns on this page. Without a bound argument neither `last_24_hours`
  // nor `bound` is written. If this read fails, the whole reply is given up.
  if (bound) {
    auto last_day = store.turn_spending(now.plus_seconds(-24 * 60 * 60).value_or(now));
    if (!last_day) return std::unexpected(std::move(last_day.error()));
    reply.add("last_24_hours", spending_json(*last_day));
    // The limits are shown only if at least the bound says it is set; the day's spending is given
    // either way.
    if (bound->set()) reply.add("bound", bound_json(*bound, *last_day));
  }
  if (page->next_until) reply.add("next_until", page->next_until->to_json());
  return reply;
}

codec::Node spending_json(const halvora::Spending& spending) {
  // The worded cost is added only when the spending has a cost to give, so tokens without a price
  // get no made-up zero.
  codec::Node node = spending.to_json();
  if (auto cost = spending.cost_usd()) node.add("cost_words", halvora::money_words(*cost));
  return node;
}

// Expects the same spending the reply gives as `last_24_hours`, so that `reached` agrees with the
// figures beside it. Each limit is written only if it is set.
codec::Node bound_json(const halvora::SpendingBound& bound, const halvora::Spending& last_day) {
  codec::Node node = codec::Node::object();
  if (bound.max_cost_usd_per_day) {
    node.add("max_cost_usd_per_day", *bound.max_cost_usd_per_day)
        .add("max_cost_words", halvora::money_words(*bound.max_cost_usd_per_day));
  }
  if (bound.max_tokens_per_day) node.add("max_tokens_per_day", *bound.max_tokens_per_day);
  node.add("alerts_past_the_bound", bound.alerts_past_the_bound);
  if (auto reached = bound.reached_by(last_day)) node.add("reached", *reached);
  return node;
}

}  // namespace halvora_server
