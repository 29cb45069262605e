/*
 * Holds the fixed tables of HTTP operations and works out which inputs a request to each row
 * takes. Most rows spell out their parameters in constant arrays, while print actions and spool
 * commands carry only a number, which request() turns into an action kind, looks up in a generated
 * JSON schema and expands into body parameters. Rows hold views and spans into constants of static
 * storage, so pointers to rows stay good for the whole run. The schemas are built on first use and
 * shared afterwards. An action row with no counterpart in its schema stops the program through
 * defect().
 */
#include "halvora-server/api/operations.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "halvora-core/records/spool_command.h"
#include "halvora-types/contract.h"

namespace halvora_server {
namespace {

using halvora::ActionKind;
using Kind = OperationBody::Kind;
using PK = ParameterKind;

constexpr std::string_view kJson = "application/json";

// Entries are positional: schema name, name, kind, required, repeated. Flags left out mean
// optional and given once. Rows keep only a span, so these arrays have to stay at namespace scope,
// and their order is the order request() reports.
constexpr Declared kHistoryQuery[] = {{{}, "limit", PK::kInteger},
                                      {{}, "before", PK::kString},
                                      {{}, "after", PK::kString}};
constexpr Declared kLookQuery[] = {{{}, "wait_s", PK::kInteger}};
constexpr Declared kManifestBody[] = {{{}, "reason", PK::kString, true},
                                      {"JobManifest", "manifest", PK::kObject, true}};
constexpr Declared kAnswerBody[] = {{{}, "answer", PK::kString, true},
                                    {{}, "event_id", PK::kString},
                                    {{}, "reason", PK::kString}};
constexpr Declared kSpoolsQuery[] = {{{}, "include_retired", PK::kBoolean}};
// In the entry for `kinds`, false and true are required and repeated: the parameter may be left
// out or given several times.
constexpr Declared kPrinterHistoryQuery[] = {
    {{}, "kinds", PK::kString, false, true}, {{}, "since", PK::kString},
    {{}, "until", PK::kString},              {{}, "spool_id", PK::kString},
    {{}, "before", PK::kString},             {{}, "limit", PK::kInteger},
};
constexpr Declared kPreflightQuery[] = {{{}, "file_name", PK::kString, true}};
constexpr Declared kTurnsQuery[] = {
    {{}, "print_id", PK::kString}, {{}, "since", PK::kString},
    {{}, "until", PK::kString},    {{}, "limit", PK::kInteger},
};
constexpr Declared kPrintsQuery[] = {{{}, "limit", PK::kInteger}, {{}, "until", PK::kString}};
constexpr Declared kNotifyTestQuery[] = {{{}, "name", PK::kString}};

constexpr Operation read_row(std::string_view name, std::string_view path,
                         std::span<const Declared> query = {},
                         std::optional<std::string_view> file_field = std::nullopt) {
  // The initializers follow the member order of Operation, so moving a member there means changing
  // every row here. The last empty braces are the body, which stays at Kind::kNone.
  return Operation{name,         path, kJson, query, {}, std::nullopt,
                   file_field,   {},   Method::kGet};
}

// A POST carrying one member of a published vocabulary.
constexpr Operation posted(std::string_view name, std::string_view path, Kind kind, int number) {
  // The body parameters are left empty on purpose: for these kinds request() reads them from the
  // vocabulary's schema and ignores the row's own list.
  return Operation{name, path, kJson, {}, {}, kJson, std::nullopt, {kind, number}, Method::kPost};
}

constexpr Operation print_action(std::string_view name, std::string_view path, int number) {
  return posted(name, path, Kind::kPrintAction, number);
}

// The numbers start again at 0 for spools; action_kind() shifts them past the print actions, so
// load_spool with 1 becomes action kind 11.
constexpr Operation spool_command(std::string_view name, std::string_view path, int number) {
  return posted(name, path, Kind::kSpoolCommand, number);
}

// The number in an action row must match the position of its kind in ActionKind, since
// action_kind() casts it without looking at the name. The order of rows is what operations()
// exposes, and the test compares it index by index.
constexpr std::array kOperations = {
    read_row("prints", "/prints", kPrintsQuery),
    read_row("status", "/prints/{print_id}/status"),
    read_row("context", "/prints/{print_id}/context", {}, "image_path"),
    read_row("image", "/images/{image_id}", {}, "path"),
    read_row("history", "/prints/{print_id}/history", kHistoryQuery),
    read_row("manifest_get", "/prints/{print_id}/manifest"),
    read_row("look", "/prints/{print_id}/look", kLookQuery, "image_path"),
    Operation{"manifest_set", "/prints/{print_id}/manifest", kJson, {}, kManifestBody, kJson,
              std::nullopt, {Kind::kManifest, 0}, Method::kPut},
    read_row("spools", "/spools", kSpoolsQuery),
    read_row("spool", "/spools/{spool_id}"),
    read_row("printer_history", "/history", kPrinterHistoryQuery),
    read_row("preflight", "/preflight", kPreflightQuery),
    print_action("pause", "/prints/{print_id}/actions/pause", 0),
    print_action("resume", "/prints/{print_id}/actions/resume", 1),
    print_action("cancel", "/prints/{print_id}/actions/cancel", 2),
    print_action("start_print", "/prints/{print_id}/actions/start_print", 3),
    print_action("set_feedrate_factor", "/prints/{print_id}/actions/set_feedrate_factor", 4),
    print_action("set_flowrate_factor", "/prints/{print_id}/actions/set_flowrate_factor", 5),
    print_action("set_tool_target_c", "/prints/{print_id}/actions/set_tool_target_c", 6),
    print_action("set_bed_target_c", "/prints/{print_id}/actions/set_bed_target_c", 7),
    print_action("set_fan_percent", "/prints/{print_id}/actions/set_fan_percent", 8),
    print_action("acknowledge_failure", "/prints/{print_id}/actions/acknowledge_failure", 9),
    // A person's answer to a print that waits, carried out whole: the step for
    // the printer, then the alert's acknowledgement.
    Operation{"answer", "/prints/{print_id}/answer", kJson, {}, kAnswerBody, kJson, std::nullopt,
              {Kind::kAnswer, 0}, Method::kPost},
    spool_command("register_spool", "/spools/actions/register_spool", 0),
    spool_command("load_spool", "/spools/{spool_id}/actions/load_spool", 1),
    spool_command("unload_spool", "/spools/{spool_id}/actions/unload_spool", 2),
    spool_command("adjust_spool", "/spools/{spool_id}/actions/adjust_spool", 3),
    spool_command("retire_spool", "/spools/{spool_id}/actions/retire_spool", 4),
    read_row("turns", "/turns", kTurnsQuery),
    // A test message through the notification targets, answered once each has answered.
    Operation{"notify_test", "/notify/test", kJson, kNotifyTestQuery, {}, std::nullopt,
              std::nullopt, {}, Method::kPost},
};

// The picture's type is the answer's: a row declares none of its own.
constexpr std::array kByteRoutes = {
    Operation{"image_content", "/images/{image_id}/content", "", {}, {}, std::nullopt,
              std::nullopt, {}, Method::kGet},
    // The camera's picture as it is now, for the operator's page; never recorded.
    Operation{"camera", "/prints/{print_id}/camera", "", {}, {}, std::nullopt, std::nullopt, {},
              Method::kGet},
};

// Copies the name into an owned string; the schema name is not carried over into the Parameter.
Parameter from_declared(const Declared& d, Place place) {
  return Parameter{std::string(d.name), d.required, d.repeated, place, d.kind};
}

// The value at a JSON pointer ("/properties/action/const"), if any.
const codec::Value* at_pointer(const codec::Value& root, std::string_view pointer) {
  // Each turn strips one slash and one token and steps into that member, so
  // "/properties/action/const" takes three steps. An empty pointer yields the root itself.
  const codec::Value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    // find gives npos for the last token, and min cuts that back to the remaining length.
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    std::string token;
    for (std::size_t i = 0; i < end; ++i) {
      // JSON Pointer writes "~" as "~0" and "/" as "~1". Decoding comes after the split, so a
      // decoded slash does not start a new token, and runs in a single pass, so "~01" becomes "~1"
      // and not "/".
      if (pointer[i] == '~' && i + 1 < end && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token.push_back(pointer[i + 1] == '0' ? '~' : '/');
        ++i;
      } else {
        token.push_back(pointer[i]);
      }
    }
    pointer.remove_prefix(end);
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      std::size_t index = 0;
      const auto [rest, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // An array step needs the whole token to be a number within bounds: "1x" leaves a rest, an
      // empty token sets ec, and an index equal to the size is already too far.
      if (ec != std::errc() || rest != token.data() + token.size() ||
          index >= at->as_array().size()) {
        return nullptr;
      }
      at = &at->as_array()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string_view tag_member(Vocabulary vocabulary) {
  return vocabulary == Vocabulary::kPrintActions ? "action" : "command";
}

// Gives nothing for "null" and unknown words, which lets kind_of() go on to look at a union
// instead.
std::optional<ParameterKind> kind_of_word(std::string_view word) {
  if (word == "object" || word == "array") return PK::kObject;
  if (word == "string") return PK::kString;
  if (word == "integer") return PK::kInteger;
  if (word == "number") return PK::kNumber;
  if (word == "boolean") return PK::kBoolean;
  return std::nullopt;
}

}  // namespace

void defect(const std::string& message) {
  std::fprintf(stderr, "halvora: %s\n", message.c_str());
  std::abort();
}

std::string_view name(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a new method
  // needs its own case.
  return "GET";
}

std::string_view name(ParameterKind kind) {
  // Indexed by the enumerator's value, so the words must stay in the order of ParameterKind.
  constexpr std::string_view kNames[] = {"string", "number", "integer", "boolean", "object"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string_view name(Place place) {
  constexpr std::string_view kNames[] = {"path", "query", "body"};
  return kNames[static_cast<std::size_t>(place)];
}

halvora::ActionKind OperationBody::action_kind() const {
  // Relies on ActionKind numbering the print actions 0 to 9 and the spool commands from 10 on:
  // retire_spool has number 4 and becomes 14. An eleventh print action would move this offset. The
  // result has meaning only for the two action kinds of body.
  const int offset = kind == Kind::kSpoolCommand ? 10 : 0;
  return static_cast<ActionKind>(offset + number);
}

std::string Operation::full_path() const { return "/v1" + std::string(path); }

std::vector<Parameter> Operation::request() const {
  std::vector<Parameter> parameters;
  // Cuts the path at its slashes. "/prints/{print_id}/status" gives an empty segment, "prints",
  // "{print_id}" and "status", of which only the third becomes a parameter.
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // The size test comes first because the leading slash yields an empty segment, on which
    // front() must not be called.
    if (segment.size() > 1 && segment.front() == '{' && segment.back() == '}') {
      parameters.push_back(Parameter{std::string(segment.substr(1, segment.size() - 2)), true,
                                     false, Place::kPath, PK::kString});
    }
  }
  for (const Declared& d : query) parameters.push_back(from_declared(d, Place::kQuery));
  // These kinds take their body from the row's own array, which is empty for kNone, and need no
  // schema.
  if (body.kind == Kind::kNone || body.kind == Kind::kManifest || body.kind == Kind::kAnswer) {
    for (const Declared& d : body_parameters) parameters.push_back(from_declared(d, Place::kBody));
    return parameters;
  }

  const Vocabulary vocabulary =
      body.kind == Kind::kPrintAction ? Vocabulary::kPrintActions : Vocabulary::kSpoolCommands;
  const ActionKind kind = body.action_kind();
  const std::string_view tag = tag_member(vocabulary);
  // The schema lives until the program ends, so the variant pointer taken from it below stays
  // valid.
  const codec::Value& root = schema(vocabulary);
  const codec::Value* variant = action_variant(root, vocabulary, kind);
  if (!variant) {
    defect("the contracts declare no action tagged `" + std::string(halvora::name(kind)) + "`");
  }

  // A variant without a `required` list makes all its body members optional.
  std::vector<std::string_view> required;
  if (const codec::Value* listed = variant->find("required"); listed && listed->is_array()) {
    for (const codec::Value& r : listed->as_array()) {
      if (r.is_string()) required.push_back(r.as_string());
    }
  }
  const codec::Value* properties = variant->find("properties");
  if (properties == nullptr || !properties->is_object()) {
    defect("the action `" + std::string(halvora::display_name(kind)) +
           "` declares no properties");
  }
  // Counts the path and query parameters before the loop adds body members. A member whose name is
  // already among them is left out of the body, so the same input is not asked for twice.
  const std::size_t listed_before = parameters.size();
  // The object keeps its members in byte order of their names already.
  for (const auto& [member, property] : properties->as_object()) {
    // The route already settles which action is meant, so the tag is not an input.
    if (std::string_view(member) == tag) continue;
    const bool taken = std::any_of(parameters.begin(), parameters.begin() + listed_before,
                                   [&](const Parameter& p) { return p.name == member; });
    if (taken) continue;
    // The reference has to be resolved first: a bare `$ref` has neither type nor union, and
    // kind_of() would call it an object.
    parameters.push_back(Parameter{std::string(member),
                                   std::ranges::find(required, member) != required.end(), false,
                                   Place::kBody, kind_of(resolve(root, property))});
  }
  return parameters;
}

std::span<const Operation> operations() { return kOperations; }

// Matches by row name, byte routes such as "camera" included. A name missing from the list counts
// as open to agents, so a new or renamed operator row must be entered here too.
bool operator_only(const Operation& operation) {
  constexpr std::string_view kOperators[] = {"start_print", "manifest_set", "notify_test", "camera",
                                             "answer"};
  return std::ranges::find(kOperators, operation.name) != std::end(kOperators);
}

std::span<const Operation> byte_routes() { return kByteRoutes; }

// Searches the main table only, so the name of a byte route gives null. The name is the row's own
// spelling with underscores, not the command's.
const Operation* operation_named(std::string_view name) {
  for (const Operation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

std::string command_for(std::string_view name) {
  std::string command(name);
  std::ranges::replace(command, '_', '-');
  return command;
}

const codec::Value& schema(Vocabulary vocabulary) {
  // Built once, when first asked: the usage text reads it for every command.
  if (vocabulary == Vocabulary::kPrintActions) {
    // Each vocabulary has its own static, so asking for one does not build the other. The language
    // makes this first initialization safe across threads, and callers may keep the reference.
    static const codec::Value actions = halvora::schema_of<halvora::PrintAction>();
    return actions;
  }
  static const codec::Value commands = halvora::schema_of<halvora::SpoolCommand>();
  return commands;
}

const codec::Value* action_variant(const codec::Value& root, Vocabulary vocabulary,
                                   halvora::ActionKind kind) {
  // The result points into `root`, which must outlive it. The vocabulary has to fit the root,
  // because it chooses the tag searched for: "action" for print actions, "command" for spool
  // commands.
  const codec::Value* variants = root.find("oneOf");
  if (variants == nullptr || !variants->is_array()) return nullptr;
  const std::string pointer = "/properties/" + std::string(tag_member(vocabulary)) + "/const";
  for (const codec::Value& variant : variants->as_array()) {
    const codec::Value* constant = at_pointer(variant, pointer);
    if (constant && constant->is_string() && constant->as_string() == halvora::name(kind)) {
      return &variant;
    }
  }
  return nullptr;
}

codec::Value resolve(const codec::Value& root, const codec::Value& property) {
  const codec::Value* ref = property.find("$ref");
  // Anything but a local "#/" reference comes back unchanged, and so does one whose target is not
  // found. The result is a copy, independent of the root.
  if (ref == nullptr || !ref->is_string() || !ref->as_string().starts_with("#/")) return property;
  const std::string_view target = ref->as_string();
  // Dropping the "#" leaves a plain pointer: "#/$defs/B" becomes "/$defs/B".
  const codec::Value* found = at_pointer(root, target.substr(1));
  return found ? *found : property;
}

ParameterKind kind_of(const codec::Value& schema) {
  // A usable type decides first, then the members of a union; whatever remains undecided is an
  // object.
  if (const codec::Value* type = schema.find("type")) {
    if (type->is_array()) {
      // The order here, not that of the schema, picks the winner: ["null","array","string"] is an
      // object, and integer goes before number. Each word must be known to kind_of_word(), whose
      // result is dereferenced unchecked below.
      constexpr std::string_view kOrder[] = {"object", "array",   "string",
                                             "integer", "number", "boolean"};
      for (std::string_view word : kOrder) {
        const bool present = std::ranges::any_of(type->as_array(), [&](const codec::Value& v) {
          return v.is_string() && v.as_string() == word;
        });
        if (present) return *kind_of_word(word);
      }
    } else if (type->is_string()) {
      if (auto kind = kind_of_word(type->as_string())) return *kind;
    }
  }
  const codec::Value* members = schema.find("oneOf");
  // anyOf counts only when oneOf is absent; an empty or malformed oneOf does not fall back to it.
  if (members == nullptr) members = schema.find("anyOf");
  if (members == nullptr || !members->is_array() || members->as_array().empty()) {
    return PK::kObject;
  }
  std::optional<ParameterKind> common;
  for (const codec::Value& member : members->as_array()) {
    const codec::Value* constant = member.find("const");
    // A string constant makes the member a string whatever type it also states. Other members are
    // classified by recursion, so {"const":1} with no type is an object.
    const ParameterKind kind = constant && constant->is_string() ? PK::kString : kind_of(member);
    // All members must agree. A {"type":"null"} member classifies as an object, so a union of
    // string and null is an object, while the type list ["string","null"] is a string.
    if (common && *common != kind) return PK::kObject;
    common = kind;
  }
  // The list was checked to be non-empty, so `common` has been set by now.
  return *common;
}

}  // namespace halvora_server
