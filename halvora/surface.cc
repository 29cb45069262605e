#include "halvora/surface.h"

#include <fmt/format.h>

#include <algorithm>

#include "halvora-core/store.h"

namespace halvora::surface {

namespace {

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
  for (const Parameter& parameter : row.request()) command.fields.push_back(Field::of(parameter));
  return command;
}

std::string option_for(std::string_view name) {
  std::string option = "--";
  for (char c : name) option += c == '_' ? '-' : c;
  return option;
}

Field Field::of(const Parameter& parameter) {
  Field field{.name = parameter.name,
              .required = parameter.required,
              .repeated = parameter.repeated,
              .place = parameter.place,
              .kind = parameter.kind,
              .forms = {Form{option_for(parameter.name), false}}};
  if (parameter.kind == Kind::kObject) field.forms.push_back(Form{field.forms[0].text + "-file", true});
  return field;
}

std::string Command::usage_line() const {
  std::string line = "  halvora " + name;
  for (const Field& field : fields) {
    const std::string_view placeholder = field.kind == Kind::kObject ? "<json>" : "<value>";
    const std::string_view mark = field.repeated ? "..." : "";
    line += field.required ? fmt::format(" {} {}{}", field.forms[0].text, placeholder, mark)
                           : fmt::format(" [{} {}]{}", field.forms[0].text, placeholder, mark);
  }
  for (const std::string& flag : flags) line += fmt::format(" [{}]", flag);
  return line;
}

std::optional<Command> command(std::string_view name) {
  for (Command& local : local_commands()) {
    if (local.name == name) return std::move(local);
  }
  // Only the row asked for is derived: a command line names one.
  for (const halvora_server::Operation& row : halvora_server::operations()) {
    if (halvora_server::command_for(row.name) == name) return command_of(row);
  }
  return std::nullopt;
}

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
    "(`halvora prints` shows it as `active`). When no print is open the server opens a\n"
    "new one, and the id only has to be a version 7 UUID, such as\n"
    "01900000-0000-7000-8000-000000000000. `--manifest` is what the job declares, a JSON\n"
    "object with six members: `file_name`, `material`, `nozzle_diameter_mm`,\n"
    "`slicer_profile`, `allowed` (the adjustables' ranges the print may take, within the\n"
    "server's own) and `metadata` (strings). For example:\n"
    "  halvora start-print --print-id 01900000-0000-7000-8000-000000000000 \\\n"
    "    --actor operator --file-name benchy.gcode --reason 'the next job' --manifest \\\n"
    "    '{\"file_name\":\"benchy.gcode\",\"material\":\"PLA\",\"nozzle_diameter_mm\":0.4,\n"
    "    \"slicer_profile\":\"0.2mm\",\"allowed\":{\"feedrate\":{\"min\":0.8,\"max\":1.2}},\"metadata\":{}}'\n";

// Which kinds the printer's history shows unasked, from the store's own
// list, and how to ask for the others.
std::string printer_history_note() {
  std::string kinds;
  for (const EventKind& kind : timeline_kinds()) {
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
  std::string wrapped = "\n";
  std::size_t line = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string_view word(text.data() + at, end - at);
    if (line > 0 && line + 1 + word.size() > kWidth) {
      wrapped += '\n';
      line = 0;
    } else if (line > 0) {
      wrapped += ' ';
      ++line;
    }
    wrapped += word;
    line += word.size();
    at = end + 1;
  }
  return wrapped + "\n";
}

std::string usage() {
  // Built once: deriving every row is the dearest thing the parser does.
  static const std::string kUsage = [] {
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

std::string version() { return "halvora " HALVORA_VERSION "\n"; }

}  // namespace halvora::surface
