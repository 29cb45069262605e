#include "halvora-server/start/agent.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <span>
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

// The trees the sandbox makes afresh for each turn, which show nothing of
// the host's: a file there is hidden alone, with nothing to warn of.
bool the_sandboxs_own(const std::filesystem::path& dir) {
  return dir == "/run" || dir == "/dev/shm";
}

// Whether the host's `path` lies in what a turn's sandbox shows of it.
bool in_the_list(const halvora::SandboxLayout& layout, const std::filesystem::path& path) {
  const std::filesystem::path real = real_place(path);
  return std::ranges::any_of(halvora::shown_places(layout),
                             [&](const std::filesystem::path& place) { return at_or_below(real, place); });
}

// Hides the files of secrets that lie in what the sandbox shows: each with
// its directory whole where that is a place of its own inside a shown one
// (the configuration's beside the skill), or else the file alone with what
// is left beside it. Elsewhere the sandbox has nothing of them to hide.
void hide_secrets(halvora::SandboxLayout& layout, const std::vector<std::filesystem::path>& files) {
  std::vector<std::filesystem::path> readable;
  for (const std::filesystem::path& place : layout.readable) readable.push_back(real_place(place));
  const auto whole = [&](const std::filesystem::path& dir) {
    const std::filesystem::path below_root = dir.relative_path();
    if (std::ranges::distance(below_root.begin(), below_root.end()) <= 1 || the_sandboxs_own(dir)) {
      return false;
    }
    const bool inside = std::ranges::any_of(readable, [&](const std::filesystem::path& place) {
      return dir != place && at_or_below(dir, place);
    });
    const bool holds_shown = std::ranges::any_of(
        halvora::shown_places(layout), [&](const std::filesystem::path& place) { return at_or_below(place, dir); });
    return inside && !holds_shown;
  };
  // A link's name is hidden as its target is: an editor's copy is left
  // beside the name the operator edits by.
  for (const std::filesystem::path& file : files) {
    for (const std::filesystem::path& name : names_on_the_way(file)) {
      const std::filesystem::path dir = real_place(name.parent_path());
      if (!in_the_list(layout, dir)) continue;
      if (whole(dir)) {
        if (std::ranges::find(layout.hidden_dirs, dir) == layout.hidden_dirs.end()) {
          layout.hidden_dirs.push_back(dir);
        }
      } else if (std::ranges::find(layout.hidden_files, name) == layout.hidden_files.end()) {
        layout.hidden_files.push_back(name);
      }
    }
  }
}

// The absolute paths a notice's command names in its words, a shell's text
// or any other program's included, as far as they are told by a glance: each
// word cut at blanks, quotes and a shell's punctuation. Only for a warning:
// the sandbox keeps a notice's files out of reach by showing nothing of the
// host's but its list, however a command names them.
std::vector<std::filesystem::path> paths_named_by(const halvora::notify::CommandTarget& command) {
  std::vector<std::string> words = {command.program.string()};
  words.insert(words.end(), command.args.begin(), command.args.end());
  std::vector<std::filesystem::path> named;
  for (const std::string& word : words) {
    std::size_t at = 0;
    while (at < word.size()) {
      const std::size_t end = std::min(word.find_first_of(" \t\n'\"`;|&()<>{}", at), word.size());
      for (std::filesystem::path& path : paths_in_argument(std::string_view(word).substr(at, end - at))) {
        if (std::ranges::find(named, path) == named.end()) named.push_back(std::move(path));
      }
      at = end + 1;
    }
  }
  return named;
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

std::optional<std::string> notify_files_sentence(const halvora::SandboxLayout& layout,
                                                 const std::vector<halvora::notify::NotifyTarget>& notify) {
  std::vector<std::pair<std::string_view, std::filesystem::path>> found;
  for (const halvora::notify::NotifyTarget& target : notify) {
    const auto* command = std::get_if<halvora::notify::CommandTarget>(&target.how);
    if (command == nullptr) continue;
    for (const std::filesystem::path& path : paths_named_by(*command)) {
      // A program is what the command runs, not a file it reads.
      std::error_code ignored;
      if (!std::filesystem::is_regular_file(path, ignored) || ::access(path.c_str(), X_OK) == 0) continue;
      if (halvora::shown_in_sandbox(layout, path)) found.emplace_back(target.name, path);
    }
  }
  if (found.empty()) return std::nullopt;
  const auto& [name, path] = found.front();
  const std::string more = found.size() > 1 ? fmt::format(" (and {} more)", found.size() - 1) : "";
  return config::naming_paths({path}, [&](const std::vector<std::string>& shown) {
    return fmt::format(
        "[[notify]] `{}` names {}{}, which a turn's agent can read: keep a notice's files out of the "
        "sandbox's list; see README, \"The agent's sandbox\"",
        codec::escape_text(name, 24), shown[0], more);
  });
}

std::string shared_directory_sentence(const std::filesystem::path& file) {
  return config::naming_paths({file, file.parent_path()}, [](const std::vector<std::string>& shown) {
    return fmt::format(
        "{} is kept in {}, which a turn's agent needs to run: its sandbox hides only that "
        "file and its copies; see README, \"The agent's sandbox\"",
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
  // program behind its launcher, each with its installation and, for a
  // script, its interpreter's, found on the turn's own PATH.
  std::string path_var;
  for (const halvora::EnvAssignment& assignment : settings.environment) {
    if (assignment.name() == "PATH") path_var = std::string(assignment.value());
  }
  std::vector<std::filesystem::path> programs;
  if (executable) programs.push_back(*executable);
  if (tool) programs.push_back(*tool);
  if (settings.program) programs.push_back(*settings.program);
  layout.readable.push_back(layout.working_dir);
  for (const std::filesystem::path& program : programs) {
    for (std::filesystem::path& place : halvora::program_places(made_absolute(program), path_var)) {
      if (std::ranges::find(layout.readable, place) == layout.readable.end()) {
        layout.readable.push_back(std::move(place));
      }
    }
  }
  // The skill itself, even where its directory is hidden (the configuration's).
  layout.readable.push_back(made_absolute(settings.skill_path));
  // Every secret the server reads is in its configuration file, or in a
  // file the configuration names; beside them an operator keeps more
  // (Apprise's addresses), and editors and package managers leave copies
  // under names of their own.
  std::vector<std::filesystem::path> secret_files;
  if (config.file) secret_files.push_back(made_absolute(*config.file));
  for (const std::filesystem::path& file : config.secret_files) {
    secret_files.push_back(made_absolute(file));
  }
  hide_secrets(layout, secret_files);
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
    if (auto files = notify_files_sentence(planned, config.notify)) warnings.push_back(std::move(*files));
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
