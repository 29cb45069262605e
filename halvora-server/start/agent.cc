#include "halvora-server/start/agent.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <variant>

#include "codec/json.h"
#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/utf8.h"
#include "halvora-server/api/operations.h"
#include "halvora-server/start/private_files.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-tessary/agent_user.h"
#include "halvora-tessary/prompt.h"
#include "halvora-tessary/sign_in.h"
#include "halvora-tessary/supervisor.h"
#include "jsonschema/validator.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/io/cgroup.h"
#include "tessary-core/io/detect.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/environment.h"

namespace halvora_server {
namespace {

constexpr std::string_view kProgram = "halvora";

// Why the schema file just written constrains no answer; none when it does.
std::optional<std::string> schema_fault(const std::filesystem::path& state_dir,
                                        const std::filesystem::path& relative) {
  auto text = read_private_file(state_dir, relative);
  if (!text) return text.error().message();
  auto parsed = codec::parse(*text);
  if (!parsed) return parsed.error().text();
  if (!parsed->is_object()) return "it is JSON, but not a schema document";
  if (parsed->as_object().empty()) return "it is a schema that declares nothing";
  auto validator = jsonschema::Validator::compile(std::move(*parsed));
  if (!validator) return validator.error();
  return std::nullopt;
}

constexpr std::string_view kAssets = "assets";

}  // namespace

StartResult<std::filesystem::path> materialize(const std::filesystem::path& state_dir,
                                               const std::filesystem::path& relative,
                                               std::string_view bytes,
                                               std::vector<std::string>* kept) {
  const std::filesystem::path file = state_dir / relative;
  if (auto written = write_private_file(state_dir, relative, bytes); !written) {
    if (kept != nullptr && tessary::file_below_holds(state_dir, relative, bytes)) {
      kept->push_back(fmt::format("{} ({})", config::shown(file), written.error().message()));
      return file;
    }
    return std::unexpected(StartError::state_directory(
        fmt::format("{} could not be written: {}", config::shown(file), written.error().message())));
  }
  return file;
}

std::string kept_files_sentence(const std::filesystem::path& state_dir) {
  return config::naming_paths({state_dir}, [](const std::vector<std::string>& shown) {
    return fmt::format(
        "the state directory {} could not be written at this start, its files used as they were: "
        "every supervision turn fails until there is room; see README, \"A full disk\"",
        shown[0]);
  });
}

StartResult<std::vector<halvora::AgentCommand>> agent_commands() {
  std::vector<halvora::AgentCommand> commands;
  for (const Operation& operation : operations()) {
    // What the server refuses a turn is not offered to its agent.
    if (operator_only(operation)) continue;
    auto command = halvora::AgentCommand::make(
        fmt::format("{} {}", kProgram, command_for(operation.name)));
    if (!command) return std::unexpected(StartError::harness(command.error().message()));
    commands.push_back(std::move(*command));
  }
  return commands;
}

StartResult<std::optional<halvora::EnvAssignment>> path_led_by_this_program(
    std::string_view server_path, const std::optional<std::filesystem::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  const std::string lead = executable->parent_path().native();
  if (lead.empty()) return std::nullopt;
  auto refused = [&](std::string_view reason) {
    return std::unexpected(StartError::harness(
        fmt::format("a turn's PATH cannot lead with {}: {}", config::shown(lead), reason)));
  };
  if (lead.find(':') != std::string::npos) {
    return refused("a directory holding \":\" cannot be an entry of a PATH");
  }
  std::string joined = lead;
  std::string_view rest = server_path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) joined.append(":").append(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!codec::valid_utf8(joined)) return refused("it is not valid Unicode");
  auto assignment = halvora::EnvAssignment::make("PATH=" + joined);
  if (!assignment) return refused(assignment.error().message());
  return std::move(*assignment);
}

std::filesystem::path beside_the_skill(const std::filesystem::path& skill) {
  const std::filesystem::path parent = skill.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string context_command() { return fmt::format("{} context --print-id {{print_id}}", kProgram); }

std::optional<std::filesystem::path> agent_program() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.parent_path() / kProgram;
}

StartResult<halvora::SupervisorConfig> agent_config(
    const ServerConfig& config, std::string_view server_path,
    const std::optional<std::filesystem::path>& executable, std::vector<std::string>* kept) {
  const std::filesystem::path assets(kAssets);
  if (auto made = private_directory(config.state_dir, assets); !made) {
    return std::unexpected(StartError::state_directory(fmt::format(
        "{} could not be used: {}", config::shown(config.state_dir / assets), made.error().message())));
  }
  std::filesystem::path prompt;
  if (config.prompt_template_path) {
    prompt = *config.prompt_template_path;
  } else {
    auto written =
        materialize(config.state_dir, assets / "turn-prompt.md", halvora::builtin_turn_prompt(), kept);
    if (!written) return std::unexpected(std::move(written.error()));
    prompt = std::move(*written);
  }
  const std::filesystem::path schema_file = assets / "assessment-schema.json";
  auto schema =
      materialize(config.state_dir, schema_file, halvora::assessment_schema_document(), kept);
  if (!schema) return std::unexpected(std::move(schema.error()));
  if (auto fault = schema_fault(config.state_dir, schema_file)) {
    return std::unexpected(StartError::harness(
        halvora::ConfigError::schema(config::shown(*schema), std::move(*fault)).message()));
  }

  std::vector<halvora::EnvAssignment> environment;
  std::optional<std::filesystem::path> program;
  if (const halvora::HarnessSignIn* recipe = halvora::HarnessSignIn::of(config.harness.text())) {
    auto dir = recipe->prepare(config.state_dir);
    if (!dir) {
      return std::unexpected(StartError::state_directory(
          fmt::format("{} could not be created: {}", config::shown(recipe->directory(config.state_dir)),
                      dir.error().message())));
    }
    auto assignment = recipe->assignment(*dir);
    if (!assignment) return std::unexpected(StartError::harness(assignment.error().message()));
    environment.push_back(std::move(*assignment));
    program = recipe->program_behind_launcher(server_path);
  }
  auto path = path_led_by_this_program(server_path, executable);
  if (!path) return std::unexpected(std::move(path.error()));
  if (*path) environment.push_back(std::move(**path));

  auto commands = agent_commands();
  if (!commands) return std::unexpected(std::move(commands.error()));
  return halvora::SupervisorConfig{
      .state_dir = config.state_dir,
      .skill_path = config.skill_path,
      .prompt_template_path = std::move(prompt),
      .assessment_schema_path = std::move(*schema),
      .harness = config.harness,
      .model = config.model,
      .working_dir = beside_the_skill(config.skill_path),
      .program = std::move(program),
      .environment = std::move(environment),
      .passed_environment = config.pass_environment,
      .agent_commands = std::move(*commands),
      .turn_timeout_s = static_cast<std::uint64_t>(kTurnLimit.count()),
      .config_file = config.file,
      .rewritten_each_turn = {{schema_file, halvora::assessment_schema_document()}},
  };
}

namespace {

// Where the turns find the tool: the server's PATH in place of this
// process's own, the rest of the environment as it is.
tessary::Resolved resolved_tool(const tessary::HarnessIdentity& identity,
                                const halvora::SupervisorConfig& settings,
                                std::string_view server_path) {
  class Searched final : public tessary::Environment {
   public:
    explicit Searched(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> raw(std::string_view name) const override {
      if (name == "PATH") return path_;
      return tessary::process_environment()->raw(name);
    }

   private:
    std::string path_;
  };
  tessary::BinOverrides overrides;
  if (settings.program) {
    const std::string entry = fmt::format("{}={}", identity.text(), settings.program->string());
    auto parsed = tessary::BinOverrides::parse(std::span(&entry, 1));
    if (parsed) overrides = std::move(*parsed);
  }
  return tessary::detect::resolve_named(identity.spec(), identity.text(), overrides,
                                        Searched(std::string(server_path)));
}

std::optional<std::string> missing_tool(const tessary::HarnessIdentity& identity,
                                        const tessary::Resolved& resolved,
                                        std::string_view server_path) {
  if (resolved.found) return std::nullopt;
  return fmt::format(
      "`{}` is not on this server's PATH ({}), so every supervision turn of `{}` will fail; see "
      "README, \"The agent tools\"",
      resolved.candidate,
      server_path.empty() ? std::string("empty") : codec::quoted_words(server_path, 40, ':'),
      identity.text());
}

std::filesystem::path made_absolute(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path made = std::filesystem::absolute(path, ignored);
  return made.empty() ? path : made;
}

// Where a path really is, its links followed as far as it exists.
std::filesystem::path real_place(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path out = std::filesystem::weakly_canonical(made_absolute(path), ignored);
  return out.empty() ? made_absolute(path).lexically_normal() : out;
}

bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const std::filesystem::path relative = path.lexically_relative(dir);
  return !relative.empty() && *relative.begin() != "..";
}

// The host's programs, libraries and the settings every program reads
// (certificates, alternatives): no turn runs without them, and they are the
// system's, not the operator's secrets. Not /run nor /dev/shm, where
// services keep secrets (systemd's credentials, a container's
// /run/secrets) and the sandbox has trees of its own.
bool of_the_system(const std::filesystem::path& path) {
  static constexpr std::string_view kTrees[] = {
      "/usr",  "/bin", "/sbin", "/lib", "/lib32",           "/lib64",   "/libx32",
      "/proc", "/sys", "/dev",  "/boot", "/etc/ssl", "/etc/ca-certificates",
      "/etc/pki", "/etc/alternatives"};
  if (at_or_below(path, "/dev/shm")) return false;
  return std::ranges::any_of(kTrees, [&](std::string_view tree) {
    return at_or_below(path, std::filesystem::path(tree));
  });
}

// The trees the sandbox makes afresh for each turn, which show nothing of
// the host's: a file there is hidden alone, with nothing to warn of.
bool the_sandboxs_own(const std::filesystem::path& dir) {
  return dir == "/run" || dir == "/dev/shm";
}

constexpr std::string_view kShells[] = {"sh",  "bash", "dash", "zsh",  "ksh",
                                        "mksh", "ash", "yash", "posh", "rbash"};
constexpr std::string_view kInterpreters[] = {"python", "python3", "perl", "ruby",
                                              "node",   "nodejs",  "php",  "lua"};

// Whether the program `word` names is one of `names`, a version after the
// name too (`python3.11`).
bool program_in(std::string_view word, std::span<const std::string_view> names) {
  const std::string_view name = word.substr(word.rfind('/') + 1);
  return std::ranges::any_of(names, [&](std::string_view known) {
    return name.starts_with(known) &&
           name.find_first_not_of("0123456789.", known.size()) == std::string_view::npos;
  });
}

// `NAME=value`, as a shell or `env` sets a variable for the command after it.
bool assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  return std::ranges::all_of(word.substr(0, equals), [](char c) {
    return c == '_' || std::isalnum(static_cast<unsigned char>(c));
  });
}

// The commands of a shell's text, each as its words, well enough to find
// the paths in them: quotes and backslashes read as a shell reads them, a
// blank or a redirection ends a word, and `;`, `&`, `|`, parentheses, a
// backquote or a new line a command too.
std::vector<std::vector<std::string>> shell_commands(std::string_view text) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  const auto end_word = [&] {
    if (in_word) commands.back().push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\'') {
      const std::size_t close = std::min(text.find('\'', at + 1), text.size());
      word.append(text.substr(at + 1, close - at - 1));
      in_word = true;
      at = close;
    } else if (c == '"') {
      in_word = true;
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size() &&
            std::string_view("\"\\$`").find(text[at + 1]) != std::string_view::npos) {
          ++at;
        }
        word += text[at];
      }
    } else if (c == '\\') {
      if (at + 1 < text.size() && text[at + 1] != '\n') {
        word += text[at + 1];
        in_word = true;
      }
      ++at;
    } else if (c == '#' && !in_word) {
      at = std::min(text.find('\n', at), text.size()) - 1;
    } else if (c == ' ' || c == '\t' || c == '<' || c == '>') {
      end_word();
    } else if (std::string_view(";&|()`\n").find(c) != std::string_view::npos) {
      end_word();
      if (!commands.back().empty()) commands.emplace_back();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  if (commands.back().empty()) commands.pop_back();
  return commands;
}

// What a shell at `at` in `command` runs: the text after `-c` (`-c`, `-ec`,
// `-lc`, ...), or the script file it is given, its first operand either way;
// none of them where it reads its standard input.
struct ShellRun {
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> script = std::nullopt;
};
ShellRun shell_run(std::span<const std::string> command, std::size_t at) {
  bool text = false;
  for (std::size_t i = at + 1; i < command.size(); ++i) {
    const std::string& word = command[i];
    if (word == "--") {
      if (i + 1 == command.size()) break;
      return text ? ShellRun{.text = command[i + 1]} : ShellRun{.script = command[i + 1]};
    }
    if (word.size() > 1 && (word.front() == '-' || word.front() == '+')) {
      if (!word.starts_with("--") && word.front() == '-' && word.find('c') != std::string::npos) {
        text = true;
      }
      // `-o pipefail`: the option's name is no operand.
      if (word == "-o" || word == "+o" || word == "-O" || word == "+O") ++i;
      continue;
    }
    return text ? ShellRun{.text = word} : ShellRun{.script = word};
  }
  return {};
}

// Whether a script at `path` is a package's (`halvora-apprise`), whose
// files are in its words, rather than one the operator keeps (under
// /usr/local, /etc, /opt, a home).
bool packaged(const std::filesystem::path& path) {
  const std::filesystem::path real = real_place(path);
  return of_the_system(real) && !at_or_below(real, "/usr/local");
}

// Whether an interpreter at `at` in `command` is given a file of the
// operator's to run, rather than code in its words (`-c`, `-e`), a module
// (`-m`) or a package's script.
bool interpreter_runs_file(std::span<const std::string> command, std::size_t at) {
  for (std::size_t i = at + 1; i < command.size(); ++i) {
    const std::string& word = command[i];
    if (word == "-c" || word == "-e" || word == "-E" || word == "-m" || word == "-r" ||
        word == "--eval") {
      return false;
    }
    if (!word.starts_with('-')) return !packaged(word);
  }
  return false;
}

// Whether the program at `program` is a script of the operator's, whose
// contents may name files: one a shell runs, or one of another interpreter
// not beside its interpreter, as a virtual environment keeps an installed
// tool's (`apprise`); a package's script is none.
bool operators_script(const std::filesystem::path& program) {
  if (!program.is_absolute() || packaged(program)) return false;
  std::ifstream file(program);
  std::string line;
  if (!std::getline(file, line) || !line.starts_with("#!")) return false;
  std::istringstream words(line.substr(2));
  std::string interpreter;
  words >> interpreter;
  if (program_in(interpreter, std::array{std::string_view("env")})) {
    while (words >> interpreter && interpreter.starts_with('-')) {
    }
  }
  if (program_in(interpreter, kShells)) return true;
  if (of_the_system(real_place(program))) return false;
  return !std::filesystem::path(interpreter).is_absolute() ||
         real_place(interpreter).parent_path() != real_place(program).parent_path();
}

// What a command's words name files in, and whether it runs a script whose
// contents are not read.
struct CommandReading {
  std::vector<std::string> words;
  bool runs_script = false;
};

void read_shell_text(std::string_view text, int depth, CommandReading& reading);

// Every word of `command`, and those of each shell's text in it and of each
// command substitution, as deep as anyone nests them.
void read_command(std::span<const std::string> command, int depth, CommandReading& reading) {
  for (const std::string& word : command) {
    reading.words.push_back(word);
    if (word.find("$(") != std::string::npos || word.find('`') != std::string::npos) {
      read_shell_text(word, depth, reading);
    }
  }
  // `env` and variables set before the command lead to the program it runs.
  std::size_t at = 0;
  while (at < command.size() && (assignment(command[at]) || command[at].starts_with('-') ||
                                 program_in(command[at], std::array{std::string_view("env")}))) {
    ++at;
  }
  if (at == command.size()) return;
  if (program_in(command[at], kShells)) {
    const ShellRun run = shell_run(command, at);
    if (run.text) read_shell_text(*run.text, depth, reading);
    if (run.script && !packaged(*run.script)) reading.runs_script = true;
  } else if (program_in(command[at], kInterpreters)) {
    reading.runs_script = reading.runs_script || interpreter_runs_file(command, at);
  } else {
    reading.runs_script = reading.runs_script || operators_script(command[at]);
  }
}

void read_shell_text(std::string_view text, int depth, CommandReading& reading) {
  if (depth >= 8) return;
  for (const std::vector<std::string>& command : shell_commands(text)) {
    read_command(command, depth + 1, reading);
  }
}

CommandReading read_notify_command(const halvora::notify::CommandTarget& command) {
  std::vector<std::string> words = {command.program.string()};
  words.insert(words.end(), command.args.begin(), command.args.end());
  CommandReading reading;
  read_command(words, 0, reading);
  return reading;
}

// The paths a notice's program is handed among its words, a shell's text
// included, in any spelling it may read them in, but for the system's:
// where a link leads into the system's files, the word names the system's
// too.
std::vector<std::filesystem::path> named_by(const halvora::notify::NotifyTarget& target) {
  std::vector<std::filesystem::path> named;
  const auto* command = std::get_if<halvora::notify::CommandTarget>(&target.how);
  if (command == nullptr) return named;
  for (std::string_view word : read_notify_command(*command).words) {
    for (std::filesystem::path& path : paths_in_argument(word)) {
      if (!of_the_system(real_place(path)) &&
          std::ranges::find(named, path) == named.end()) {
        named.push_back(std::move(path));
      }
    }
  }
  return named;
}

// Hides the files of secrets in `layout`: each with its directory whole,
// or, where a turn needs that directory (one every program reads, or a
// program's of the turn's own), the file alone with what is left beside it.
void hide_secrets(halvora::SandboxLayout& layout, const std::vector<std::filesystem::path>& files,
                  const std::vector<std::filesystem::path>& dirs,
                  const std::vector<std::filesystem::path>& programs) {
  const auto needed = [&](const std::filesystem::path& dir) {
    const std::filesystem::path below_root = dir.relative_path();
    const auto depth = std::ranges::distance(below_root.begin(), below_root.end());
    return depth <= 1 || of_the_system(dir) || the_sandboxs_own(dir) ||
           std::ranges::find(programs, dir) != programs.end();
  };
  const auto hide_dir = [&](const std::filesystem::path& dir) {
    if (std::ranges::find(layout.hidden_dirs, dir) == layout.hidden_dirs.end()) {
      layout.hidden_dirs.push_back(dir);
    }
  };
  for (const std::filesystem::path& dir : dirs) {
    if (!needed(dir)) hide_dir(dir);
  }
  // A link's name is hidden as its target is: an editor's copy is left
  // beside the name the operator edits by.
  for (const std::filesystem::path& file : files) {
    for (const std::filesystem::path& name : names_on_the_way(file)) {
      const std::filesystem::path dir = real_place(name.parent_path());
      if (!needed(dir)) {
        hide_dir(dir);
      } else if (std::ranges::find(layout.hidden_files, name) == layout.hidden_files.end()) {
        layout.hidden_files.push_back(name);
      }
    }
  }
}

}  // namespace

namespace {

bool leads_in_any_case(std::string_view text, std::string_view lead) {
  return text.size() >= lead.size() &&
         std::ranges::equal(text.substr(0, lead.size()), lead, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::optional<std::string> file_address_unescaped(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%' || at + 2 >= text.size()) {
      out += text[at];
      continue;
    }
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const int high = digit(text[at + 1]), low = digit(text[at + 2]);
    if (high < 0 || low < 0) {
      out += text[at];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    at += 2;
  }
  // A NUL ends a path where a program reads it: no file is named past it.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// The path a `file:` address names: `file:///p`, `file://host/p` (whose
// path a program may read as local), `file:/p`; what follows `?` is no part
// of it. As written and with its percent escapes read.
std::vector<std::filesystem::path> paths_of_file_address(std::string_view value) {
  if (!leads_in_any_case(value, "file:")) return {};
  value.remove_prefix(5);
  if (value.starts_with("//")) {
    value.remove_prefix(2);
    value.remove_prefix(std::min(value.find('/'), value.size()));
  }
  value = value.substr(0, value.find('?'));
  if (!value.starts_with('/')) return {};
  std::vector<std::filesystem::path> paths = {std::filesystem::path(value)};
  if (auto decoded = file_address_unescaped(value); decoded && *decoded != value) {
    paths.emplace_back(std::move(*decoded));
  }
  return paths;
}

// The paths an option's value names: a path, `@path` or a `file:` address.
std::vector<std::filesystem::path> paths_of_value(std::string_view value) {
  if (value.starts_with('@')) value.remove_prefix(1);
  if (value.starts_with('/')) return {std::filesystem::path(value)};
  return paths_of_file_address(value);
}

}  // namespace

std::vector<std::filesystem::path> paths_in_argument(std::string_view word) {
  std::vector<std::filesystem::path> paths = paths_of_value(word);
  std::string_view value;
  if (word.starts_with("--")) {
    const std::size_t equals = word.find('=');
    if (equals != std::string_view::npos) value = word.substr(equals + 1);
  } else if (word.starts_with('-')) {
    // Short options run together, the last one's value attached, with or
    // without `=`: the value begins where a path or an address does.
    for (std::size_t at = 2; at < word.size(); ++at) {
      const std::string_view rest = word.substr(at);
      if (rest.starts_with('/') || rest.starts_with('@') || leads_in_any_case(rest, "file:")) {
        value = rest;
        break;
      }
    }
  } else if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
    value = word.substr(equals + 1);
  }
  for (std::filesystem::path& path : paths_of_value(value)) {
    if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
  }
  return paths;
}

std::optional<std::string> notify_scripts_sentence(const std::vector<halvora::notify::NotifyTarget>& notify) {
  std::vector<std::string_view> names;
  for (const halvora::notify::NotifyTarget& target : notify) {
    const auto* command = std::get_if<halvora::notify::CommandTarget>(&target.how);
    if (command != nullptr && read_notify_command(*command).runs_script) names.push_back(target.name);
  }
  if (names.empty()) return std::nullopt;
  std::string listed;
  for (std::string_view name : names) listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", name);
  return fmt::format(
      "[[notify]] {} {} a script, and a turn's agent is not kept from a file only a script names; "
      "see README, \"The agent's sandbox\"",
      codec::escape_text(listed, 50), names.size() == 1 ? "runs" : "run");
}

std::string shared_directory_sentence(const std::filesystem::path& file) {
  return config::naming_paths({file, file.parent_path()}, [](const std::vector<std::string>& shown) {
    return fmt::format(
        "{} is kept in {}, which a turn's agent needs to run, so its sandbox hides that file alone; "
        "see README, \"The agent's sandbox\"",
        shown[0], shown[1]);
  });
}

const std::string_view kUnconfinedAgent =
    "`supervisor.sandbox` is `none`, so every supervision turn's agent runs unconfined: it can "
    "read this server's secrets and act around its policy; see README, \"The agent's sandbox\"";

std::optional<std::string> missing_agent_tool(const halvora::SupervisorConfig& settings,
                                              std::string_view server_path) {
  const auto identity = tessary::HarnessIdentity::parse(settings.harness.text());
  if (!identity) return std::nullopt;
  return missing_tool(*identity, resolved_tool(*identity, settings, server_path), server_path);
}

halvora::SandboxLayout sandbox_layout(const ServerConfig& config,
                                      const halvora::SupervisorConfig& settings,
                                      const std::optional<std::filesystem::path>& executable,
                                      const std::optional<std::filesystem::path>& home,
                                      const std::optional<std::filesystem::path>& tool) {
  halvora::SandboxLayout layout{.state_dir = config.state_dir,
                                .working_dir = made_absolute(settings.working_dir),
                                .tmp_bytes = config.sandbox_tmp_bytes};
  // What the turn runs, wherever it is: `halvora`, the tool, and the tool's
  // program behind its launcher, each with what lies beside it.
  std::vector<std::filesystem::path> programs;
  if (executable) programs.push_back(*executable);
  if (tool) programs.push_back(*tool);
  if (settings.program) programs.push_back(*settings.program);
  layout.readable.push_back(layout.working_dir);
  std::vector<std::filesystem::path> program_dirs;
  for (const std::filesystem::path& program : programs) {
    const std::filesystem::path at = made_absolute(program);
    layout.readable.push_back(at.parent_path());
    program_dirs.push_back(real_place(at.parent_path()));
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(at, error);
    if (!error && real.parent_path() != at.parent_path()) {
      layout.readable.push_back(real.parent_path());
      program_dirs.push_back(real.parent_path());
    }
  }
  // The skill itself, even where its directory is hidden (the configuration's).
  layout.readable.push_back(made_absolute(settings.skill_path));
  // Every secret the server reads is in its configuration file, or in a
  // file the configuration or a notice's program names; beside them an
  // operator keeps more (Apprise's addresses), and editors and package
  // managers leave copies under names of their own.
  std::vector<std::filesystem::path> secret_files;
  std::vector<std::filesystem::path> secret_dirs;
  if (config.file) secret_files.push_back(made_absolute(*config.file));
  for (const std::filesystem::path& file : config.secret_files) {
    secret_files.push_back(made_absolute(file));
  }
  for (const halvora::notify::NotifyTarget& target : config.notify) {
    for (std::filesystem::path& path : named_by(target)) {
      std::error_code ignored;
      if (std::filesystem::is_directory(path, ignored)) {
        secret_dirs.push_back(real_place(path));
      } else {
        secret_files.push_back(std::move(path));
      }
    }
  }
  hide_secrets(layout, secret_files, secret_dirs, program_dirs);
  // The tool's own files: its sign-in directory under the state directory,
  // and its entries in the home.
  if (const halvora::HarnessSignIn* recipe = halvora::HarnessSignIn::of(config.harness.text())) {
    layout.writable.push_back(recipe->directory(config.state_dir));
    layout.made.push_back(recipe->directory(config.state_dir));
  }
  const auto identity = tessary::HarnessIdentity::parse(settings.harness.text());
  if (home && home->is_absolute() && identity) {
    layout.home = *home;
    for (std::string_view entry : halvora::tool_home_entries(identity->base())) {
      layout.writable.push_back(*home / entry);
    }
    for (std::string_view entry : halvora::tool_home_directories(identity->base())) {
      layout.made.push_back(*home / entry);
    }
  }
  return layout;
}

std::optional<std::string> unpassed_proxy_sentence(const std::vector<std::string>& passed,
                                                   const tessary::Environment& environment) {
  std::vector<std::string_view> unpassed;
  for (std::string_view name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY", "https_proxy",
                                "http_proxy", "all_proxy", "no_proxy"}) {
    const std::optional<std::string> value = environment.raw(name);
    if (!value || value->empty() || std::ranges::find(passed, name) != passed.end()) continue;
    unpassed.push_back(name);
  }
  if (unpassed.empty()) return std::nullopt;
  const bool one = unpassed.size() == 1;
  // As many names as one line of a warning holds, the rest counted: 200
  // characters with the log's "halvora: warning: " before it.
  constexpr std::size_t kRoom = 200 - std::string_view("halvora: warning: ").size();
  for (std::size_t named = unpassed.size();; --named) {
    const auto shown = std::span(unpassed).first(named);
    std::string names = fmt::format("{}", fmt::join(shown, ", "));
    if (named < unpassed.size()) {
      names += fmt::format(" and {} more", unpassed.size() - named);
    } else if (named > 1) {
      names = fmt::format("{} and {}", fmt::join(shown.first(named - 1), ", "), shown.back());
    }
    const std::string sentence = fmt::format(
        "{} {} set for this server but passed to no turn: name {} in `supervisor.pass_environment`; "
        "see README, \"The agent's sandbox\"",
        names, one ? "is" : "are", one ? "it" : "them");
    if (sentence.size() <= kRoom || named == 1) return sentence;
  }
}

StartResult<Agent> agent_for(const ServerConfig& config) {
  const char* found = std::getenv("PATH");
  const std::string_view path = found ? found : "";
  const auto executable = agent_program();
  std::vector<std::string> kept;
  auto settings = agent_config(config, path, executable, &kept);
  if (!settings) return std::unexpected(std::move(settings.error()));
  std::vector<std::string> warnings;
  if (executable && ::access(executable->c_str(), X_OK) != 0) {
    warnings.push_back(fmt::format(
        "{} cannot be run, so a turn's agent has no `halvora` to report with; see README, "
        "\"Building from source\"",
        config::shown(*executable)));
  }
  // Turns refused for want of a user are told once here, and recorded each
  // as an event not supervised.
  auto agent_user = halvora::choose_agent_user(::geteuid(), config.state_dir, config.agent_user);
  if (agent_user) {
    settings->agent_user = std::move(*agent_user);
  } else {
    warnings.push_back(agent_user.error());
    settings->refusal = std::move(agent_user.error());
  }
  if (auto proxies = unpassed_proxy_sentence(config.pass_environment, *tessary::process_environment())) {
    warnings.push_back(std::move(*proxies));
  }
  // Searched for once: the warning and the sandbox both need it.
  std::optional<tessary::Resolved> tool;
  if (const auto identity = tessary::HarnessIdentity::parse(settings->harness.text())) {
    tool = resolved_tool(*identity, *settings, path);
    if (auto missing = missing_tool(*identity, *tool, path)) warnings.push_back(std::move(*missing));
  }
  if (config.sandbox == AgentSandbox::kNone) {
    warnings.emplace_back(kUnconfinedAgent);
  } else {
    const char* home = std::getenv("HOME");
    halvora::SandboxLayout planned =
        sandbox_layout(config, *settings, executable,
                       home ? std::optional<std::filesystem::path>(home) : std::nullopt,
                       tool ? tool->path : std::nullopt);
    planned.agent = settings->agent_user;
    // What was planted among the tool's entries goes before the sandbox is tried.
    for (std::string& warning : halvora::hold_tool_entries(planned).warnings) {
      warnings.push_back(std::move(warning));
    }
    for (const std::filesystem::path& file : planned.hidden_files) {
      if (!the_sandboxs_own(file.parent_path())) warnings.push_back(shared_directory_sentence(file));
    }
    if (auto scripts = notify_scripts_sentence(config.notify)) warnings.push_back(std::move(*scripts));
    auto layout = halvora::check_sandbox(std::move(planned), path);
    if (!layout) return std::unexpected(StartError::sandbox(std::move(layout.error())));
    if (layout->without_ipc_limits) {
      warnings.push_back(halvora::without_ipc_limits_sentence());
    }
    if (layout->without_proc) {
      warnings.push_back(halvora::without_proc_sentence());
    }
    if (layout->without_own_namespaces) {
      warnings.push_back(halvora::without_own_namespaces_sentence(*layout->without_own_namespaces));
    }
    if (auto open = halvora::own_user_namespaces_sentence(*layout)) warnings.push_back(std::move(*open));
    // Told once, as a missing user is, and each turn recorded as not supervised.
    if (auto refused = halvora::root_turns_refused_sentence(*layout)) {
      warnings.push_back(*refused);
      if (!settings->refusal) settings->refusal = std::move(*refused);
    }
    settings->sandbox = std::move(*layout);
  }
  auto cgroups = halvora::TurnCgroups::prepare(config.turn_limits, tessary::own_cgroups());
  if (cgroups) {
    settings->cgroups = std::move(*cgroups);
  } else {
    warnings.push_back(halvora::no_turn_cgroups_sentence(cgroups.error()));
  }
  auto port = halvora::TessarySupervisor::open(std::move(*settings));
  if (!port) return std::unexpected(StartError::harness(port.error().message()));
  return Agent{std::move(*port), std::move(warnings), std::move(kept)};
}

}  // namespace halvora_server
