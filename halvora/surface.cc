/*
 * Builds the command line's table of commands and its help texts. Operations the server offers are
 * turned from its own rows into a `Command` with one `Field` for each parameter, so their options
 * and usage lines follow the server's definitions; the local commands are listed by hand. `usage`
 * strings all of them together once and keeps the text. `help` answers for one name, from the
 * handwritten entries first and otherwise from the derived command, and lookups throughout try
 * local commands before operations.
 */
#include "halvora/surface.h"

#include <fmt/format.h>

#include <algorithm>

#include "halvora-core/records/action.h"
#include "halvora-core/store.h"

namespace halvora::surface {

namespace {

// An empty `operation` is what sets these apart from commands that carry a route to the server.
std::vector<Command> local_commands() {
  return {
      Command{.name = "server", .fields = {}, .flags = {}, .operation = std::nullopt},
      Command{.name = "sign-in", .fields = {}, .flags = {}, .operation = std::nullopt},
      Command{.name = "credential issue", .fields = {}, .flags = {"--replace"}, .operation = std::nullopt},
      Command{.name = "credential verifier", .fields = {}, .flags = {}, .operation = std::nullopt},
  };
}

}  // namespace

Command command_of(const halvora_server::Operation& row) {
  Command command{.name = halvora_server::command_for(row.name),
                  .fields = {},
                  .flags = {},
                  .operation = Route{.name = std::string(row.name),
                                     .method = std::string(halvora_server::name(row.method)),
                                     .full_path = row.full_path(),
                                     .file_field = row.file_field ? std::optional<std::string>(*row.file_field)
                                                                  : std::nullopt,
                                     .carries_body = row.request_content_type.has_value()}};
  // The parameters keep the row's order, which is the order of the options in the usage line, the
  // help and the example.
  for (const Parameter& parameter : row.request()) command.fields.push_back(Field::of(parameter));
  return command;
}

// `print_id` becomes `--print-id`.
std::string option_for(std::string_view name) {
  std::string option = "--";
  for (char c : name) option += c == '_' ? '-' : c;
  return option;
}

// forms[0] is the plain option for every field, and the usage and help code reads it without
// checking.
Field Field::of(const Parameter& parameter) {
  Field field{.name = parameter.name,
              .required = parameter.required,
              .repeated = parameter.repeated,
              .place = parameter.place,
              .kind = parameter.kind,
              .forms = {Form{option_for(parameter.name), false}}};
  // A JSON document can be given inline or from a file: `manifest` has `--manifest` and also
  // `--manifest-file`, whose form is marked true.
  if (parameter.kind == Kind::kObject) field.forms.push_back(Form{field.forms[0].text + "-file", true});
  return field;
}

std::string Command::usage_line() const {
  std::string line = "  halvora " + name;
  for (const Field& field : fields) {
    const std::string_view placeholder = field.kind == Kind::kObject ? "<json>" : "<value>";
    const std::string_view mark = field.repeated ? "..." : "";
    // The mark for repetition stands outside the brackets: a required field reads ` --kinds
    // <value>...`, an optional one ` [--kinds <value>]...`.
    line += field.required ? fmt::format(" {} {}{}", field.forms[0].text, placeholder, mark)
                           : fmt::format(" [{} {}]{}", field.forms[0].text, placeholder, mark);
  }
  for (const std::string& flag : flags) line += fmt::format(" [{}]", flag);
  return line;
}

std::optional<Command> command(std::string_view name) {
  for (Command& local : local_commands()) {
    // Moving out is fine because the vector is a temporary that lives just for this loop. A local
    // command wins over an operation of the same name.
    if (local.name == name) return std::move(local);
  }
  // Only the row asked for is derived: a command line names one.
  for (const halvora_server::Operation& row : halvora_server::operations()) {
    if (halvora_server::command_for(row.name) == name) return command_of(row);
  }
  return std::nullopt;
}

// Local commands first, then the operations in the server's order; the general usage text lists
// them in this order.
std::vector<Command> table() {
  std::vector<Command> commands = local_commands();
  for (const halvora_server::Operation& row : halvora_server::operations()) commands.push_back(command_of(row));
  return commands;
}

// What the usage lines alone cannot say about the one command that needs an
// identifier the operator may not have yet and a document of six members.
constexpr std::string_view kStartingAPrint =
    "\n"
    "Starting a print: `start-print --print-id` names the open print the start acts on\n"
    "(`halvora prints` shows it as `active`; another id is refused, naming it). With no\n"
    "print open the server opens a new one under that id, a version 7 UUID no print has\n"
    "yet, such as 01900000-0000-7000-8000-000000000000 (one on the record is refused).\n"
    "`--manifest` is what the job declares, a JSON object with six members: `file_name`,\n"
    "`material`, `nozzle_diameter_mm`, `slicer_profile`, `allowed` (the adjustables'\n"
    "ranges the print may take, within the server's own) and `metadata` (strings). For example:\n"
    "  halvora start-print --print-id 01900000-0000-7000-8000-000000000000 \\\n"
    "    --actor operator --file-name benchy.gcode --reason 'the next job' --manifest \\\n"
    "    '{\"file_name\":\"benchy.gcode\",\"material\":\"PLA\",\"nozzle_diameter_mm\":0.4,\n"
    "    \"slicer_profile\":\"0.2mm\",\"allowed\":{\"feedrate\":{\"min\":0.8,\"max\":1.2}},\"metadata\":{}}'\n";

// Which kinds the printer's history shows unasked, from the store's own
// list, and how to ask for the others.
std::string printer_history_note() {
  std::string kinds;
  for (const EventKind& kind : timeline_kinds()) {
    // The separator goes before each name but the first, so the list neither starts nor ends with
    // a comma.
    kinds += fmt::format("{}`{}`", kinds.empty() ? "" : ", ", kind.name());
  }
  const std::string text = fmt::format(
      "The printer's history: without `--kinds`, `printer-history` shows the printer's jobs and "
      "spools ({}). Ask for any other kind by name, one `--kinds` each: the actions "
      "(`action_requested`, `action_executed`, `action_rejected`), the alerts "
      "(`obico_failure_alert`) or the refused posts (`malformed_external_event`).",
      kinds);
  // Wrapped at the width of the paragraphs above.
  constexpr std::size_t kWidth = 86;
  // The leading newline sets the paragraph off from the text before it.
  std::string wrapped = "\n";
  std::size_t line = 0;
  for (std::size_t at = 0; at < text.size();) {
    // After the last word find returns npos, which min cuts down to the end of the text.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word(text.data() + at, end - at);
    // The 1 is the space before the word. With 80 characters on the line a word of 5 still fits,
    // 80 + 1 + 5 = 86, and one of 6 moves to the next line. A word longer than the width gets a
    // line of its own, as an empty line is never broken.
    if (line > 0 && line + 1 + word.size() > kWidth) {
      wrapped += '\n';
      line = 0;
    } else if (line > 0) {
      wrapped += ' ';
      ++line;
    }
    wrapped += word;
    line += word.size();
    // Steps over the space. After the last word this lies one past the end of the text, which ends
    // the loop.
    at = end + 1;
  }
  return wrapped + "\n";
}

std::string usage() {
  // Built once: deriving every row is the dearest thing the parser does.
  static const std::string kUsage = [] {
  // Runs on the first call only; the language makes other threads wait for the static to be
  // finished. Later calls just copy the text.
  std::string text = "halvora \u2014 a supervision layer between a 3D printer and an agent.\n\nUsage:\n";
  for (const Command& command : table()) {
    text += command.usage_line();
    text += '\n';
  }
  text += fmt::format(
      "\nEvery command also takes {} (machine-readable output), {} <path>,\n"
      "{} and {}. Where the server is and what authenticates to it\n"
      "are read from that file and from the environment, never from a command line.\n",
      "--json", "--config", "--help", "--version");
  // The start's example stays last, where it is read back as it stands.
  text += printer_history_note();
  text += kStartingAPrint;
  return text;
  }();
  return kUsage;
}

// HALVORA_VERSION has to be a string literal, since it is joined to its neighbours by the
// compiler.
std::string version() { return "halvora " HALVORA_VERSION "\n"; }

namespace {

// What a local command does, and its example, written by hand.
struct LocalHelp {
  // Has to match the name in `local_commands`, from which the usage line is looked up.
  std::string_view name;
  std::string_view what;
  // Ready-made lines with their own indentation and final newline, as in `example`; `local_help`
  // adds neither.
  std::string_view parameters;
  std::string_view example;
};

// A local command without an entry here would still be found by `help`, but would get the generic
// text of `operation_help`.
constexpr LocalHelp kLocalHelp[] = {
    {"server",
     "Runs the supervision server in the foreground, under the one configuration file named; "
     "SIGTERM or SIGINT stops it.",
     "  --config <path>   required; the server's configuration file\n",
     "  halvora server --config /etc/halvora/config.toml\n"},
    {"sign-in",
     "Signs the configured agent tool in, with its sign-in kept under the state directory; "
     "its exit status is the login's.",
     "  --config <path>   optional; the server's configuration file, "
     "/etc/halvora/config.toml unless given\n",
     "  runuser -u halvora -- env HOME=/var/lib/halvora halvora sign-in --config "
     "/etc/halvora/config.toml\n"},
    {"credential issue",
     "Draws a new operator credential, writes it to client.toml in your configuration home, "
     "and prints the verifier line for the server's configuration.",
     "  --replace   optional; replaces a client.toml that exists already\n",
     "  HALVORA_SERVER=http://127.0.0.1:8420 halvora credential issue\n"},
    {"credential verifier",
     "Reads a credential on standard input and prints the verifier line for the server's "
     "configuration.",
     "  (none; the credential comes on standard input)\n",
     "  printf '%s\\n' \"$CREDENTIAL\" | halvora credential verifier\n"},
};

// A sample value of a parameter, for the example.
std::string sample_of(const Field& field) {
  // Looked up by parameter name, so a parameter of the same name gets the same sample in every
  // command. Values with spaces, quotes or braces carry their own shell quotes, so that the
  // example can be pasted as it stands.
  static constexpr std::pair<std::string_view, std::string_view> kSamples[] = {
      {"print_id", "01900000-0000-7000-8000-000000000000"},
      {"spool_id", "01900000-0000-7000-8000-0000000000b1"},
      {"image_id", "01900000-0000-7000-8000-0000000000c1"},
      {"event_id", "01900000-0000-7000-8000-0000000000e1"},
      {"actor", "operator"},
      {"reason", "'looked, all well'"},
      {"since", "2026-03-01T00:00:00Z"},
      {"until", "2026-03-02T00:00:00Z"},
      {"kinds", "action_executed"},
      {"file_name", "benchy.gcode"},
      {"limit", "20"},
      {"wait_s", "30"},
      {"factor", "0.9"},
      {"target_c", "215"},
      {"tool", "0"},
      {"percent", "50"},
      {"duration_s", "600"},
      {"disposition", "continue"},
      {"answer", "stop"},
      {"name", "'PLA white'"},
      {"material", "PLA"},
      {"initial_g", "1000"},
      {"remaining_g", "800"},
      {"gross_g", "1050"},
      {"include_retired", "true"},
      {"manifest",
       "'{\"file_name\":\"benchy.gcode\",\"material\":\"PLA\",\"nozzle_diameter_mm\":0.4,"
       "\"slicer_profile\":\"0.2mm\",\"allowed\":{},\"metadata\":{}}'"},
  };
  for (const auto& [name, sample] : kSamples) {
    // A name in the table goes before the kind: `factor` shows 0.9, where a number without an
    // entry would show 1.0.
    if (name == field.name) return std::string(sample);
  }
  switch (field.kind) {
    case Kind::kInteger: return "1";
    case Kind::kNumber: return "1.0";
    case Kind::kBoolean: return "true";
    case Kind::kObject: return "'{}'";
    // Leaves the switch for the plain `text` below, as strings without a sample of their own do.
    case Kind::kString: break;
  }
  return "text";
}

// What a parameter takes, in words.
std::string takes(const Field& field) {
  // The special names are tested before the kind, since they say more than a type could.
  if (field.name == "actor") {
    return "who acts: `operator`, or the agent's actor as the turn's prompt gives it, in JSON";
  }
  if (field.name == "disposition" || field.name == "answer") {
    std::string names;
    for (std::size_t i = 0; i < std::size(kDispositionNames); ++i) {
      // Puts ` or ` before the last name and a comma before the others, so three names read `a`,
      // `b` or `c`. The list follows kDispositionNames by itself when that changes.
      if (i > 0) names += i + 1 == std::size(kDispositionNames) ? " or " : ", ";
      names += fmt::format("`{}`", kDispositionNames[i]);
    }
    if (field.name == "answer") {
      return names + ": resume the print, keep it paused, or cancel it; then the alert named by "
                     "`--event-id`, if any, is acknowledged so";
    }
    return names + ", what the acknowledgement asks for next";
  }
  // Goes by the ending alone, so a new parameter named in this way is described as a UUID without
  // a change here.
  if (field.name.ends_with("_id")) return "an id, a version 7 UUID";
  if (field.name == "since" || field.name == "until") {
    return "an instant in RFC 3339 form, such as 2026-03-01T12:00:00Z";
  }
  switch (field.kind) {
    case Kind::kInteger: return "a whole number";
    case Kind::kNumber: return "a number";
    case Kind::kBoolean: return "`true` or `false`";
    case Kind::kObject:
      return fmt::format("a JSON document, or `{}-file <path>` naming a file that holds it",
                         field.forms[0].text);
    case Kind::kString: break;
  }
  return "text";
}

std::string operation_help(const Command& command) {
  std::string text = fmt::format("Usage:\n{}\n\nParameters:\n", command.usage_line());
  if (command.fields.empty()) text += "  (none)\n";
  for (const Field& field : command.fields) {
    // A required `print_id` comes out as `--print-id <value>   required; an id, a version 7 UUID`.
    text += fmt::format("  {} <{}>   {}{}; {}\n", field.forms[0].text,
                        field.kind == Kind::kObject ? "json" : "value",
                        field.required ? "required" : "optional",
                        field.repeated ? ", may be given more than once" : "", takes(field));
  }
  std::string example = "  halvora " + command.name;
  bool any_required = false;
  for (const Field& field : command.fields) {
    // The example holds just what the command cannot do without, in the order of the fields.
    if (!field.required) continue;
    any_required = true;
    example += fmt::format(" {} {}", field.forms[0].text, sample_of(field));
  }
  // With nothing required the bare command would show no option at all, so the first optional
  // field is added. A command without fields keeps its bare name.
  if (!any_required && !command.fields.empty()) {
    example += fmt::format(" {} {}", command.fields[0].forms[0].text, sample_of(command.fields[0]));
  }
  text += fmt::format("\nExample:\n{}\n", example);
  text += "\nIt also takes --json (machine-readable output), --config <path>, --help and --version.\n";
  return text;
}

std::string local_help(const LocalHelp& local) {
  // The namespace has to be spelled out, because the variable being declared here already hides
  // the function of the same name.
  const std::optional<Command> command = surface::command(local.name);
  // The usage line leaves out `--config`, which every command takes. It is added for these two,
  // where it matters most: without brackets for `server`, which requires it, and in brackets for
  // `sign-in`.
  std::string_view config;
  if (local.name == "server") config = " --config <path>";
  if (local.name == "sign-in") config = " [--config <path>]";
  return fmt::format("{}\n\nUsage:\n{}{}\n\nParameters:\n{}\nExample:\n{}", local.what,
                     command ? command->usage_line() : "  halvora " + std::string(local.name),
                     config, local.parameters, local.example);
}

}  // namespace

std::optional<std::string> help(std::string_view name) {
  // Not a command itself but the first word of several, so the help of each is given. The prefix
  // below ends in a space to match whole words only.
  if (name == "credential") {
    std::string text;
    for (const LocalHelp& local : kLocalHelp) {
      if (!local.name.starts_with("credential ")) continue;
      // Each text ends in a newline already, so one more leaves a blank line between them.
      if (!text.empty()) text += "\n";
      text += local_help(local);
    }
    return text;
  }
  // Comes before the general lookup, which would find the local commands too and describe them
  // without their handwritten text.
  for (const LocalHelp& local : kLocalHelp) {
    if (local.name == name) return local_help(local);
  }
  auto command = surface::command(name);
  // An unknown name gives nothing, and what to tell the user is left to the caller.
  if (!command) return std::nullopt;
  return operation_help(*command);
}

}  // namespace halvora::surface
