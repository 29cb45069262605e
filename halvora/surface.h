// The command table: the four local commands and one command per operation of
// the catalogue, with the written forms of their options; the usage text and
// the version line. The operation commands are derived from the catalogue
// whenever they are needed, so nothing else declares a command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-server/api/operations.h"

namespace halvora::surface {

using Place = halvora_server::Place;
using Kind = halvora_server::ParameterKind;
// One input of an operation's request, as the catalogue lists it.
using Parameter = halvora_server::Parameter;

// What the client needs of a catalogue row to send its request.
struct Route {
  std::string name;                       // the operation's name, `start_print`
  std::string method;                     // "GET", "POST" or "PUT"
  std::string full_path;                  // "/v1/prints/{print_id}/status"
  std::optional<std::string> file_field;  // the answer member naming a file on the server's host
  bool carries_body = false;              // the row has a request content type

  friend bool operator==(const Route&, const Route&) = default;
};

struct Form {
  std::string text;  // `--print-id`
  bool file = false;  // the value is the path of a file holding it

  friend bool operator==(const Form&, const Form&) = default;
};

struct Field {
  std::string name;
  bool required = false;
  bool repeated = false;
  Place place = Place::kQuery;
  Kind kind = Kind::kString;
  std::vector<Form> forms;  // never empty

  // The option, and for a document also its `-file` twin.
  static Field of(const Parameter& parameter);

  friend bool operator==(const Field&, const Field&) = default;
};

struct Command {
  std::string name;  // "credential issue", `start-print`
  std::vector<Field> fields;
  std::vector<std::string> flags;
  std::optional<Route> operation;  // none for a local command

  // "  halvora status --print-id <value>"
  std::string usage_line() const;

  friend bool operator==(const Command&, const Command&) = default;
};

// The command of a catalogue row.
Command command_of(const halvora_server::Operation& row);

// `--` and the name with every `_` turned into `-`.
std::string option_for(std::string_view name);

// The command of that name, byte for byte.
std::optional<Command> command(std::string_view name);

// Every command, in order: the local ones, then one per catalogue row.
std::vector<Command> table();

std::string usage();
std::string version();

// One command's help: what it does, its usage line, each parameter with what
// it takes, and one example. "credential" gives both credential commands.
// None for a name that is no command.
std::optional<std::string> help(std::string_view name);

}  // namespace halvora::surface
