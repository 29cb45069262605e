/*
 * Checks the operation table and its schema helpers against expectations written out by hand. The
 * largest test walks the table in order and compares every row with a literal one, its parameters
 * flattened to text by spelled() and the expected text put together by join(). Because the
 * parameters of action rows come from the generated schemas, a change to a published action shows
 * up here as well as a change to the table. The smaller tests cover the numbering of action kinds,
 * command names, schema kinds, references and the lookup of variants.
 */
#include "halvora-server/api/operations.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codec/source.h"

namespace halvora_server {
namespace {

// "name:place:kind", with "!" when required and "*" when repeated.
std::string spelled(const std::vector<Parameter>& parameters) {
  // A required path parameter reads "print_id:path:string!" and the repeatable query one
  // "kinds:query:string*". Entries are parted by one space and keep their order, so a mere
  // reordering also fails the comparison.
  std::string out;
  for (const Parameter& p : parameters) {
    if (!out.empty()) out += ' ';
    out += p.name + ":" + std::string(name(p.place)) + ":" + std::string(name(p.kind));
    if (p.required) out += '!';
    if (p.repeated) out += '*';
  }
  return out;
}

// Every print action and spool command expected below has these two required body members. The
// answer row does not use them: its own `reason` is optional.
constexpr std::string_view kActor = "actor:body:object!";
constexpr std::string_view kReason = "reason:body:string!";

std::string join(std::initializer_list<std::string_view> parts) {
  // Uses the same single space as spelled(). A part may itself hold several parameters, as long as
  // they are already spaced that way.
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Ties each row to its whole outward shape, so adding, moving or renaming a row means editing the
// list below at the same position.
TEST(Operations, EveryRowHasItsPathMethodCommandAndParameters) {
  const std::string print = "print_id:path:string!";
  const std::string spool = "spool_id:path:string!";
  const std::string plain = join({print, kActor, kReason});
  const std::string spool_plain = join({spool, kActor, kReason});
  // Body members follow the byte order of their names, after the path parameters: actor,
  // duration_s, factor, reason. That is why kReason lands in different places from row to row.
  const std::string factor =
      join({print, kActor, "duration_s:body:integer", "factor:body:number!", kReason});
  const struct {
    std::string_view name;
    std::string_view method;
    std::string_view path;
    std::string_view command;
    // An owned string, unlike its neighbours, because many of these are joined at run time; a view
    // of such a temporary would dangle.
    std::string parameters;
  } rows[] = {
      {"prints", "GET", "/v1/prints", "prints", "limit:query:integer until:query:string"},
      {"status", "GET", "/v1/prints/{print_id}/status", "status", print},
      {"context", "GET", "/v1/prints/{print_id}/context", "context", print},
      {"image", "GET", "/v1/images/{image_id}", "image", "image_id:path:string!"},
      {"history", "GET", "/v1/prints/{print_id}/history", "history",
       print + " limit:query:integer before:query:string after:query:string"},
      {"manifest_get", "GET", "/v1/prints/{print_id}/manifest", "manifest-get", print},
      {"look", "GET", "/v1/prints/{print_id}/look", "look", print + " wait_s:query:integer"},
      {"manifest_set", "PUT", "/v1/prints/{print_id}/manifest", "manifest-set",
       print + " reason:body:string! manifest:body:object!"},
      {"spools", "GET", "/v1/spools", "spools", "include_retired:query:boolean"},
      {"spool", "GET", "/v1/spools/{spool_id}", "spool", spool},
      {"printer_history", "GET", "/v1/history", "printer-history",
       "kinds:query:string* since:query:string until:query:string spool_id:query:string "
       "before:query:string limit:query:integer"},
      {"preflight", "GET", "/v1/preflight", "preflight", "file_name:query:string!"},
      {"pause", "POST", "/v1/prints/{print_id}/actions/pause", "pause", plain},
      {"resume", "POST", "/v1/prints/{print_id}/actions/resume", "resume", plain},
      {"cancel", "POST", "/v1/prints/{print_id}/actions/cancel", "cancel", plain},
      {"start_print", "POST", "/v1/prints/{print_id}/actions/start_print", "start-print",
       join({print, kActor, "file_name:body:string! manifest:body:object!",
             "override_filament_check:body:boolean", kReason})},
      {"set_feedrate_factor", "POST", "/v1/prints/{print_id}/actions/set_feedrate_factor",
       "set-feedrate-factor", factor},
      {"set_flowrate_factor", "POST", "/v1/prints/{print_id}/actions/set_flowrate_factor",
       "set-flowrate-factor", factor},
      {"set_tool_target_c", "POST", "/v1/prints/{print_id}/actions/set_tool_target_c",
       "set-tool-target-c",
       join({print, kActor, "duration_s:body:integer", kReason, "target_c:body:number!",
             "tool:body:integer!"})},
      {"set_bed_target_c", "POST", "/v1/prints/{print_id}/actions/set_bed_target_c",
       "set-bed-target-c",
       join({print, kActor, "duration_s:body:integer", kReason, "target_c:body:number!"})},
      {"set_fan_percent", "POST", "/v1/prints/{print_id}/actions/set_fan_percent",
       "set-fan-percent",
       join({print, kActor, "duration_s:body:integer", "percent:body:number!", kReason})},
      {"acknowledge_failure", "POST", "/v1/prints/{print_id}/actions/acknowledge_failure",
       "acknowledge-failure",
       join({print, kActor, "disposition:body:string! event_id:body:string!", kReason})},
      {"answer", "POST", "/v1/prints/{print_id}/answer", "answer",
       print + " answer:body:string! event_id:body:string reason:body:string"},
      {"register_spool", "POST", "/v1/spools/actions/register_spool", "register-spool",
       join({kActor,
             "color:body:string density_g_cm3:body:number diameter_mm:body:number "
             "initial_g:body:number! material:body:string! name:body:string!",
             kReason, "remaining_g:body:number tare_g:body:number"})},
      {"load_spool", "POST", "/v1/spools/{spool_id}/actions/load_spool", "load-spool",
       join({spool, kActor, kReason, "tool:body:integer!"})},
      {"unload_spool", "POST", "/v1/spools/{spool_id}/actions/unload_spool", "unload-spool",
       spool_plain},
      {"adjust_spool", "POST", "/v1/spools/{spool_id}/actions/adjust_spool", "adjust-spool",
       join({spool, kActor, "gross_g:body:number", kReason, "remaining_g:body:number"})},
      {"retire_spool", "POST", "/v1/spools/{spool_id}/actions/retire_spool", "retire-spool",
       spool_plain},
      {"turns", "GET", "/v1/turns", "turns",
       "print_id:query:string since:query:string until:query:string limit:query:integer"},
      {"notify_test", "POST", "/v1/notify/test", "notify-test", "name:query:string"},
  };
  const auto table = operations();
  // Must be an ASSERT: the loop runs to the table's size and indexes `rows` with it, so going on
  // after a mismatch could read past the end.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Operation& op = table[i];
    const auto& row = rows[i];
    // Adds the row's name to any failure inside the loop, which would otherwise show only the
    // differing values.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(op.name, row.name);
    EXPECT_EQ(name(op.method), row.method);
    EXPECT_EQ(op.full_path(), row.path);
    EXPECT_EQ(command_for(op.name), row.command);
    // For action rows this goes through the schema lookup. A row whose action has no variant there
    // ends the whole test program in defect() instead of failing this one line.
    EXPECT_EQ(spelled(op.request()), row.parameters);
    EXPECT_EQ(op.response_content_type, "application/json");
    // Three rows name a file member. For the rest the expected value is empty, which value_or("")
    // makes equal to an unset field.
    const std::string_view file_field = op.name == "image"                            ? "path"
                                        : op.name == "context" || op.name == "look" ? "image_path"
                                                                                    : "";
    EXPECT_EQ(op.file_field.value_or(""), file_field);
    // A body is declared exactly on the rows that are not reads, but the
    // test of the notification targets, which asks for nothing but a send.
    EXPECT_EQ(op.request_content_type.has_value(),
              op.method != Method::kGet && op.name != "notify_test");
    // Compares addresses, so the lookup must return the table's own row and not an equal copy. It
    // also catches a duplicate name, since the second row would find the first.
    EXPECT_EQ(operation_named(op.name), &op);
  }
  EXPECT_EQ(operation_named("nothing"), nullptr);
}

// Checks both sides of the offset in action_kind(): acknowledge_failure is the last print action
// with number 9, while register_spool starts again at 0 and must come out as kind 10.
TEST(Operations, BodiesNameTheirActionKinds) {
  EXPECT_EQ(operation_named("start_print")->body.action_kind(), halvora::ActionKind::kStartPrint);
  EXPECT_EQ(operation_named("acknowledge_failure")->body.action_kind(),
            halvora::ActionKind::kAcknowledgeFailure);
  EXPECT_EQ(operation_named("register_spool")->body.action_kind(),
            halvora::ActionKind::kRegisterSpool);
  EXPECT_EQ(operation_named("retire_spool")->body.action_kind(),
            halvora::ActionKind::kRetireSpool);
  // Index 1 is `manifest`, after `reason`. The schema name is checked on the declaration because
  // request() does not pass it on.
  EXPECT_EQ(operation_named("manifest_set")->body_parameters[1].schema_name, "JobManifest");
}

TEST(Operations, CommandNamesTurnEveryUnderscore) {
  EXPECT_EQ(command_for("acknowledge_failure"), "acknowledge-failure");
  EXPECT_EQ(command_for("prints"), "prints");
  // Neighbouring and trailing underscores are each replaced, with none merged or trimmed.
  EXPECT_EQ(command_for("a__b_"), "a--b-");
}

// Only for literals known to be valid JSON: the parse result is dereferenced without a check.
codec::Value json(std::string_view text) { return *codec::parse(text); }

// Runs through the order of decisions in kind_of(). The type ["null"] names no kind, so the oneOf
// beside it decides and gives a number; a string constant outweighs "type":"integer"; and
// {"const":1} counts as an object, which clashes with the string next to it and makes the whole
// union an object.
TEST(Operations, KindOfASchema) {
  const struct {
    std::string_view schema;
    ParameterKind kind;
  } cases[] = {
      {R"({"type":["integer","null"]})", ParameterKind::kInteger},
      {R"({"type":["null","array","string"]})", ParameterKind::kObject},
      {R"({"type":["null"],"oneOf":[{"type":"number"}]})", ParameterKind::kNumber},
      {R"({"type":"array"})", ParameterKind::kObject},
      {R"({"type":"boolean"})", ParameterKind::kBoolean},
      {R"({"type":"null"})", ParameterKind::kObject},
      {R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})", ParameterKind::kObject},
      {R"({"oneOf":[{"const":"a"},{"const":"b","type":"integer"}]})", ParameterKind::kString},
      {R"({"oneOf":[{"const":"a"},{"type":"string"}]})", ParameterKind::kString},
      {R"({"oneOf":[{"const":1},{"type":"string"}]})", ParameterKind::kObject},
      {R"({"anyOf":[]})", ParameterKind::kObject},
      {R"({"oneOf":{}})", ParameterKind::kObject},
      {R"({})", ParameterKind::kObject},
  };
  for (const auto& c : cases) {
    // Prints the schema text on failure, as the cases have no names.
    EXPECT_EQ(kind_of(json(c.schema)), c.kind) << c.schema;
  }
}

TEST(Operations, ResolveFollowsOneLocalReference) {
  // A refers to B, so resolving A must stop at B's reference instead of reaching the string type.
  // C is not defined, and its reference must come back as it was.
  const codec::Value root =
      json(R"({"$defs":{"A":{"$ref":"#/$defs/B"},"B":{"type":"string"}}})");
  const struct {
    std::string_view property;
    std::string_view resolved;
  } cases[] = {
      {R"({"$ref":"#/$defs/B"})", R"({"type":"string"})"},
      {R"({"$ref":"#/$defs/A"})", R"({"$ref":"#/$defs/B"})"},  // one level only
      {R"({"$ref":"#/$defs/C"})", R"({"$ref":"#/$defs/C"})"},
      {R"({"$ref":"other.json#/B"})", R"({"$ref":"other.json#/B"})"},
      {R"({"type":"integer"})", R"({"type":"integer"})"},
  };
  for (const auto& c : cases) {
    // Both sides are parsed, so the comparison is between JSON values and not their spelling.
    EXPECT_EQ(resolve(root, json(c.property)), json(c.resolved)) << c.property;
  }
}

TEST(Operations, VariantsAreFoundByTheirTag) {
  const codec::Value& actions = schema(Vocabulary::kPrintActions);
  // Points into the shared schema, so nothing has to be freed; the ASSERT below guards the
  // dereference that follows.
  const auto pause = action_variant(actions, Vocabulary::kPrintActions, halvora::ActionKind::kPause);
  ASSERT_NE(pause, nullptr);
  EXPECT_EQ(*pause->find("properties")->find("action")->find("const"), codec::Value("pause"));
  // A spool command is no print action, and the spool vocabulary's tag is another.
  EXPECT_FALSE(
      action_variant(actions, Vocabulary::kPrintActions, halvora::ActionKind::kLoadSpool));
  // The root holds a pause variant, but this vocabulary makes the search look under "command", a
  // tag the print actions do not carry.
  EXPECT_FALSE(action_variant(actions, Vocabulary::kSpoolCommands, halvora::ActionKind::kPause));
  // The counterpart to the first refusal above: the same kind is found once root and vocabulary
  // belong together.
  EXPECT_TRUE(action_variant(schema(Vocabulary::kSpoolCommands), Vocabulary::kSpoolCommands,
                             halvora::ActionKind::kLoadSpool));
}

}  // namespace
}  // namespace halvora_server
