// The one table of the HTTP API's operations. The router serves one route
// per row, the command line makes one command per row, and the agent's
// command list names one command per row; nothing else declares an
// operation.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "halvora-core/records/action.h"

namespace halvora_server {

enum class Method { kGet, kPost, kPut };

// "GET", "POST", "PUT".
std::string_view name(Method method);

// `object` stands for any JSON document: an object, an array, or a value
// whose schema admits values of different kinds.
enum class ParameterKind { kString, kNumber, kInteger, kBoolean, kObject };

std::string_view name(ParameterKind kind);

enum class Place { kPath, kQuery, kBody };

std::string_view name(Place place);

// One declared query or body parameter of a row.
struct Declared {
  // The record an `object` parameter holds ("JobManifest"); empty elsewhere.
  std::string_view schema_name;
  std::string_view name;
  ParameterKind kind = ParameterKind::kString;
  bool required = false;
  bool repeated = false;
};

// One input of a request, as the command line builds its options from it.
struct Parameter {
  std::string name;
  bool required = false;
  bool repeated = false;
  Place place = Place::kPath;
  ParameterKind kind = ParameterKind::kString;

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

// What a request carries: nothing, a print action or a spool command (by its
// number within its vocabulary), a manifest document, or a person's answer.
struct OperationBody {
  enum class Kind { kNone, kPrintAction, kSpoolCommand, kManifest, kAnswer };
  Kind kind = Kind::kNone;
  int number = 0;

  // The action kind a print action or spool command names.
  halvora::ActionKind action_kind() const;
};

struct Operation {
  std::string_view name;
  // Below "/v1"; `{print_id}`, `{image_id}` and `{spool_id}` stand for one segment.
  std::string_view path;
  std::string_view response_content_type;
  std::span<const Declared> query;
  std::span<const Declared> body_parameters;
  // Set on every row that carries a body.
  std::optional<std::string_view> request_content_type;
  // The answer's member naming a file on the server's host.
  std::optional<std::string_view> file_field;
  OperationBody body;
  Method method = Method::kGet;

  // "/v1" and the path.
  std::string full_path() const;
  // Path parameters, then query parameters, then body parameters; those of
  // print actions and spool commands come from the published vocabularies.
  std::vector<Parameter> request() const;
};

// The 30 rows in their fixed order.
std::span<const Operation> operations();

// A row a supervision turn's credential does not reach: the operator's
// alone, refused to an agent with 403 and never offered to one.
bool operator_only(const Operation& operation);

// The row named `name`, if any.
const Operation* operation_named(std::string_view name);

// Routes the API serves beside the catalogue's rows: each answers bytes of
// their own type rather than a record, so no command is made of one and the
// agent's list names none. The command that needs them (a picture's bytes,
// where its file is not readable) asks for them itself.
std::span<const Operation> byte_routes();

// The command name: every `_` turned into `-` ("start-print").
std::string command_for(std::string_view name);

// The two published vocabularies a request body may be drawn from.
enum class Vocabulary { kPrintActions, kSpoolCommands };

// The vocabulary's root schema document, definitions under "$defs".
const codec::Value& schema(Vocabulary vocabulary);

// The variant of `root` that `kind` names, found by the const of its tag
// member; null when no variant carries it.
const codec::Value* action_variant(const codec::Value& root, Vocabulary vocabulary,
                                   halvora::ActionKind kind);

// The property schema itself, or the root's definition its "#/" `$ref`
// names; one level only.
codec::Value resolve(const codec::Value& root, const codec::Value& property);

ParameterKind kind_of(const codec::Value& schema);

// The table, the vocabularies and the router are fixed when the program is
// built; a disagreement between them is a defect of the build, not of any
// input: the program says so and stops.
[[noreturn]] void defect(const std::string& message);

}  // namespace halvora_server
