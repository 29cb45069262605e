#include "halvora-tessary/supervisor.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "codec/utf8.h"
#include "halvora-tessary/sign_in.h"
#include "halvora-tessary/turn_home.h"
#include "halvora-types/log.h"
#include "halvora-types/money_words.h"
#include "halvora-types/service_words.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/history_record.h"
#include "tessary-core/domain/usage.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/posix.h"
#include "tessary-core/io/reaper.h"
#include "tessary-core/io/session.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionStore = "harness-sessions";
constexpr std::string_view kTurnInputs = "turn-inputs";
constexpr std::string_view kNoImage = "(this event arrived with no image)";
constexpr std::string_view kNoDetail = "no detail";

std::unexpected<SupervisorError> unavailable(std::string detail) {
  return std::unexpected(SupervisorError{SupervisorError::Unavailable{std::move(detail)}});
}

// `failed`, which quotes `words`, the tool's own.
std::unexpected<SupervisorError> quoting(std::unexpected<SupervisorError> failed, std::string words) {
  failed.error().tool_words = std::move(words);
  return failed;
}

SupervisorError invalid_answer(std::string detail) {
  return SupervisorError{SupervisorError::InvalidAnswer{std::move(detail)}};
}

// A failure kind as a turn's failure text names it.
std::string_view failure_name(tessary::FailureKind kind) {
  switch (kind) {
    case tessary::FailureKind::kAuth: return "Auth";
    case tessary::FailureKind::kRateLimit: return "RateLimit";
    case tessary::FailureKind::kModelNotFound: return "ModelNotFound";
    case tessary::FailureKind::kQuota: return "Quota";
    case tessary::FailureKind::kSessionNotFound: return "SessionNotFound";
    case tessary::FailureKind::kToolDeferred: return "ToolDeferred";
    case tessary::FailureKind::kUntrustedDirectory: return "UntrustedDirectory";
    case tessary::FailureKind::kInputTooLarge: return "InputTooLarge";
  }
  return "Unknown";
}

std::string unreadable_ledger(const PrintId& print_id, const LedgerError& error) {
  std::string text = fmt::format("the supervision ledger of print {} is unreadable: {}",
                                 print_id.to_string(), error.message);
  // A refused file stops every turn on its print until someone acts.
  if (error.kind == LedgerError::Kind::kContent) {
    text += fmt::format(". Removing {} starts this print's sessions over",
                        PrintLedger::path(fs::path(), print_id).filename().string());
  }
  return text;
}

std::string unwritable_ledger(const PrintId& print_id, const LedgerError& error) {
  return fmt::format("the supervision ledger of print {} could not be written: {}",
                     print_id.to_string(), error.message);
}

bool is_session_env(std::string_view name) {
  return name == "HALVORA_SERVER" || name == "HALVORA_CREDENTIAL";
}

// The characters of the tool's own words a failure keeps: the end of what it
// said, where a tool that retries until it is stopped says why.
constexpr std::size_t kLastWords = 1000;

std::optional<std::string> last_words(std::string_view text) {
  const std::string_view said = codec::trim_unicode_space(text);
  if (said.empty()) return std::nullopt;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < said.size(); at = codec::skip_characters(said, at, 1)) {
    ++characters;
  }
  if (characters <= kLastWords) return std::string(said);
  return "\u2026 " + std::string(said.substr(codec::skip_characters(said, 0, characters - kLastWords)));
}

// The harness library's advice after a failed launch names a program this
// package does not ship; the cause before it is what helps.
std::string_view without_library_advice(std::string_view said) {
  return said.substr(0, said.find(". Suggestion: "));
}

// What the tool itself said last: the library's own sentence when it made
// one and the tool was not stopped at the bound (where that sentence says
// only that), else the tool's last error record, the end of its standard
// error, or its answer.
std::string tool_words(const tessary::RunResult& result) {
  // Read in place: an output stopped at the cap is as large as the cap.
  std::optional<std::string> said;
  const auto take = [&](const std::optional<std::string>& text) {
    if (!said && text) said = last_words(*text);
  };
  if (result.status != tessary::Status::kTimeout && result.error) {
    take(std::string(without_library_advice(*result.error)));
  }
  if (!said) take(tessary::signals::failure_message(result.stdout_text));
  if (!said) said = last_words(result.stderr_text);
  take(result.text);
  return said.value_or(std::string(kNoDetail));
}

// How the tool's run ended, as a clause after its name.
std::string ending(const tessary::RunResult& result, const SupervisorConfig& config) {
  if (result.status == tessary::Status::kTimeout) {
    return fmt::format("was stopped at the turn's bound of {} s", config.turn_timeout_s);
  }
  if (result.exit_code) return fmt::format("exited with status {}", *result.exit_code);
  return "ended without an exit status";
}

// What to do about a tool that is not signed in.
std::string sign_in_advice(const SupervisorConfig& config) {
  if (HarnessSignIn::of(config.harness.text()) == nullptr) {
    std::string recipes;
    for (std::string_view id : HarnessSignIn::supported()) {
      recipes += fmt::format("{}`{}`", recipes.empty() ? "" : " and ", id);
    }
    return fmt::format("Sign `{}` in as the service's user; `halvora sign-in` signs in {} only",
                       config.harness.text(), recipes);
  }
  const std::string file = config.config_file ? config.config_file->string() : "<file>";
  return fmt::format("Sign the tool in: run `halvora sign-in --config {}` as the service's user",
                     file);
}

// The variables the turn's tool got from the server's environment that hand
// it a key or a token, set and not empty, and that it takes its key from,
// each with whether only `supervisor.pass_environment` lets it through. The
// tool's own variables its chosen sign-in does not read are left out; where
// the server cannot tell which it reads, `unsure` says so.
struct HandedKey {
  std::string name;
  bool passed_by_setting = false;
};
struct HandedKeys {
  std::vector<HandedKey> keys;
  bool unsure = false;
};

HandedKeys keys_from_environment(const SupervisorConfig& config) {
  const auto identity = tessary::HarnessIdentity::parse(config.harness.text());
  const std::string_view tool = identity ? identity->base() : std::string_view();
  const auto own = tool_sign_in_variables(tool);
  const auto set = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr && *value != '\0';
  };
  std::optional<std::string> settings;
  if (tool == "qwen") {
    const char* home_var = std::getenv("HOME");
    const fs::path home = config.sandbox ? config.sandbox->home : fs::path(home_var ? home_var : "");
    if (auto text = tessary::read_text_file(home / ".qwen" / "settings.json")) settings = std::move(*text);
  }
  const auto used = tool_key_variables(tool, settings, !config.sandbox, set);
  HandedKeys handed;
  for (const std::string& name : turn_inherited_environment(tool, config.passed_environment)) {
    if (!name.ends_with("_KEY") && !name.ends_with("_TOKEN")) continue;
    if (!set(name)) continue;
    const bool by_setting = std::ranges::find(own, name) == own.end();
    if (!by_setting && !used) {
      handed.unsure = true;
      continue;
    }
    if (!by_setting && std::ranges::find(*used, name) == used->end()) continue;
    handed.keys.push_back({name, by_setting});
  }
  return handed;
}

// What to do about a tool refused its sign-in: a key the server's
// environment hands it comes before any sign-in of its own, so signing in
// again would change nothing.
std::string refused_sign_in_advice(const SupervisorConfig& config) {
  const auto [keys, unsure] = keys_from_environment(config);
  if (keys.empty() && unsure) {
    return fmt::format(
        "{}; where the server's environment hands the tool the key it used (the service unit: "
        "`systemctl edit halvora`), give it a key the provider takes or remove it, then restart "
        "the server with {}",
        sign_in_advice(config), kRestartTheServer);
  }
  if (keys.empty()) return sign_in_advice(config);
  const auto listed = [](const std::vector<std::string>& each) {
    std::string names;
    for (std::size_t i = 0; i < each.size(); ++i) {
      const char* joint = i == 0 ? "" : (i + 1 == each.size() ? " and " : ", ");
      names += fmt::format("{}`{}`", joint, each[i]);
    }
    return names;
  };
  std::vector<std::string> all;
  std::vector<std::string> by_setting;
  for (const HandedKey& key : keys) {
    all.push_back(key.name);
    if (key.passed_by_setting) by_setting.push_back(key.name);
  }
  const std::string_view them = keys.size() == 1 ? "it" : "them";
  const std::string setting =
      by_setting.empty()
          ? std::string()
          : fmt::format(", or leave {} out of `supervisor.pass_environment`", listed(by_setting));
  return fmt::format(
      "{}{}, which it uses before any sign-in of its own: give {} a key the provider takes, or "
      "remove {}, where the server's environment is set (the service unit: `systemctl edit "
      "halvora`){}, then restart the server with {}",
      kHandedKeysLead, listed(all), them, them, setting, kRestartTheServer);
}

// The assessment the one result answers, or why there is none.
SupervisorResult<AgentAssessment> assessment_of(const tessary::RunResult& result,
                                                const SupervisorConfig& config) {
  using tessary::Status;
  const std::string_view detail = result.error ? without_library_advice(*result.error) : kNoDetail;
  if (result.status == Status::kTimeout) {
    std::string words = tool_words(result);
    SupervisorError error{SupervisorError::TooLong{
        fmt::format("`{}` {}: {}", result.harness_id, ending(result, config), words)}};
    error.tool_words = std::move(words);
    return std::unexpected(std::move(error));
  }
  if (result.failure_kind) {
    std::string words = tool_words(result);
    const bool refused = *result.failure_kind == tessary::FailureKind::kAuth;
    std::string advice = refused ? refused_sign_in_advice(config) : std::string();
    // A refused tool's own words ask for a sign-in that may change nothing:
    // what to do comes before them.
    std::string text =
        refused ? fmt::format("the harness failed ({}): the provider refused the key or sign-in of "
                              "`{}`. {}. `{}` {}; it said: {}",
                              failure_name(*result.failure_kind), result.harness_id, advice,
                              result.harness_id, ending(result, config), words)
                : fmt::format("the harness failed ({}): `{}` {}: {}",
                              failure_name(*result.failure_kind), result.harness_id,
                              ending(result, config), words);
    auto failed = quoting(unavailable(std::move(text)), std::move(words));
    failed.error().key_refused = refused;
    failed.error().advice = std::move(advice);
    return failed;
  }
  if (result.status != Status::kOk && result.status != Status::kNonzero) {
    return unavailable(fmt::format("the harness did not run the turn ({}): {}",
                                   tessary::display_name(result.status), detail));
  }
  const std::string_view answered =
      result.text ? codec::trim_unicode_space(*result.text) : std::string_view();
  // A tool that failed and answered nothing gave no answer to judge.
  if (result.status == Status::kNonzero && result.structured_valid != true && answered.empty()) {
    const std::string ended = result.exit_code
                                  ? fmt::format("with exit status {}", *result.exit_code)
                                  : std::string("without an exit status");
    std::string words = tool_words(result);
    std::string text = fmt::format("`{}` failed {}: {}", result.harness_id, ended, words);
    return quoting(unavailable(std::move(text)), std::move(words));
  }
  if (result.structured_valid == true) {
    const codec::Value value = result.structured_output.value_or(codec::Value());
    auto read = codec::from_value(value, &AgentAssessment::read);
    if (!read) return std::unexpected(invalid_answer(read.error().text()));
    return std::move(*read);
  }
  std::string why = result.structured_errors
                        ? *result.structured_errors
                        : "the answer carried no value the assessment schema could be applied to";
  if (!answered.empty()) why += "; the agent answered: " + cut_answer(answered);
  return std::unexpected(invalid_answer(std::move(why)));
}

// The permission rules that let opencode's agent run exactly these commands
// and no other shell command, in its own configuration's form. opencode
// matches each command of a line on its own, a redirection and the
// substitutions in it included, against the rules, and the last rule that
// matches decides; its `*` matches any text, line breaks included. So the
// refusals of the metacharacters come after the commands they narrow: an
// allowed command with a redirection or an expansion in it is refused too.
std::string opencode_permissions(const std::vector<AgentCommand>& commands) {
  codec::Node bash = codec::Node::object().add("*", "deny");
  for (const AgentCommand& command : commands) {
    bash.add(command.text(), "allow").add(command.text() + " *", "allow");
  }
  for (const char metacharacter : kShellMetacharacters) {
    bash.add(fmt::format("*{}*", metacharacter), "deny");
  }
  return codec::compact(
      codec::Node::object().add("permission", codec::Node::object().add("bash", std::move(bash))));
}

// The directory a turn's launch makes the files it hands its tool in (a long
// system text), below the state directory, where the turn's sandbox shows it
// read-only to that turn alone; it goes with what is in it.
class TurnInputs {
 public:
  static std::expected<TurnInputs, std::string> make(const fs::path& state_dir) {
    const fs::path parent = state_dir / kTurnInputs;
    // What an earlier agent planted at the name is replaced first.
    auto mended = tessary::open_directory_below(state_dir, kTurnInputs, true);
    std::string pattern = (parent / "turn-XXXXXX").string();
    if (!mended || ::mkdtemp(pattern.data()) == nullptr) {
      const std::error_code error = mended ? tessary::last_error() : mended.error();
      return std::unexpected(
          fmt::format("{} could not be made: {}", parent.string(), error.message()));
    }
    return TurnInputs(pattern);
  }
  TurnInputs(TurnInputs&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  TurnInputs& operator=(TurnInputs&&) = delete;
  ~TurnInputs() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  const fs::path& dir() const { return dir_; }

 private:
  explicit TurnInputs(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// What a turn's agent of another user is shown of the server's files: the
// turn's inputs, its own directory, and the turn's picture, whose bytes it
// gets in a file of its own at the picture's path.
struct AgentFiles {
  fs::path inputs;
  tessary::UniqueFd inputs_fd;
  std::optional<fs::path> image = std::nullopt;
  tessary::UniqueFd image_fd = {};

  void move_into(HeldEntries& entries) {
    entries.shown_at.push_back(inputs);
    entries.shown_fds.push_back(std::move(inputs_fd));
    if (!image) return;
    entries.copied_at = *image;
    entries.copied_fd = std::move(image_fd);
  }
};

std::expected<AgentFiles, std::string> agent_files_of(const TurnInputs& inputs,
                                                      const std::optional<fs::path>& image,
                                                      const AgentUser& user) {
  auto dir = tessary::UniqueFd::open(inputs.dir(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    return std::unexpected(fmt::format("{} could not be opened: {}", inputs.dir().string(),
                                       dir.error().message()));
  }
  hand_over(dir->get(), user);
  AgentFiles files{.inputs = inputs.dir(), .inputs_fd = std::move(*dir)};
  if (!image) return files;
  // A picture that cannot be opened is left out: the agent reads it through
  // `halvora image`, and says so where it cannot.
  auto picture = tessary::UniqueFd::open(*image, O_RDONLY | O_NOFOLLOW);
  if (!picture) return files;
  std::error_code ignored;
  fs::path place = fs::weakly_canonical(*image, ignored);
  files.image = place.empty() ? *image : place;
  files.image_fd = std::move(*picture);
  return files;
}

}  // namespace

TurnSpend spend_of(const tessary::RunResult& result) {
  TurnSpend spend{.model = result.model, .session_id = result.session_id};
  const tessary::Usage& usage = result.usage;
  std::vector<std::string> left_out;
  const TurnUsage reported = within_reason(TurnUsage{.input_tokens = usage.input_tokens,
                                                     .output_tokens = usage.output_tokens,
                                                     .cache_read_tokens = usage.cache_read_tokens,
                                                     .cache_write_tokens = usage.cache_write_tokens,
                                                     .cost_usd = usage.cost_usd},
                                           &left_out);
  // A figure beyond what a turn can have and one that is no number at all
  // are the same fault of the report, told alike.
  left_out.insert(left_out.begin(), usage.unreadable.begin(), usage.unreadable.end());
  for (const std::string& figure : left_out) {
    log::warning("{} reported {} for a supervision turn, which no turn can have (a turn's cost is "
                 "a number from {} to {}, each kind of its tokens a whole number from 0 to {}), so "
                 "the turn is recorded and counted without that figure; the tool's report is at "
                 "fault",
                 result.harness.empty() ? std::string("the agent tool") : result.harness, figure,
                 money_words(0), money_words(kMostTurnCostUsd), kMostTurnTokens);
  }
  if (!reported.empty()) spend.usage = reported;
  return spend;
}

std::string cut_answer(std::string_view text, std::size_t limit) {
  const std::size_t end = codec::skip_characters(text, 0, limit);
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + " \u2026";
}

SupervisorResult<TurnReport> TurnReport::of(tessary::RunOutcome outcome,
                                            std::string_view asked_session,
                                            const HarnessIdentity& configured) {
  tessary::RunReport& report = outcome.report;
  if (!report.session) {
    return unavailable("the harness exposed no session, so the conversation cannot be continued");
  }
  if (report.session->name != asked_session) {
    return unavailable(
        fmt::format("the harness answered about session `{}`, and this turn asked about `{}`",
                    report.session->name, asked_session));
  }
  if (report.results.empty()) {
    return unavailable("the harness answered no result, so no turn was taken");
  }
  if (report.results.size() > 1) {
    return unavailable(
        fmt::format("{}, and this turn asked one to answer once", report.results.size()));
  }
  tessary::RunResult& result = report.results.front();
  // The result names the tool by its registry id, which carries no variant.
  if (result.harness != tessary::selector_base(configured.text())) {
    return unavailable(fmt::format("`{}` answered this turn, and it was asked of `{}`",
                                   result.harness, configured.text()));
  }
  return TurnReport{std::move(result), std::move(*report.session), std::string(asked_session)};
}

SupervisorResult<std::shared_ptr<TessarySupervisor>> TessarySupervisor::open(
    SupervisorConfig config) {
  return observed(std::move(config), TurnSeam{});
}

SupervisorResult<std::shared_ptr<TessarySupervisor>> TessarySupervisor::observed(
    SupervisorConfig config, TurnSeam seam) {
  auto skill = read_prose_file(config.skill_path);
  if (!skill) {
    return unavailable(
        fmt::format("{} is unreadable: {}", config.skill_path.string(), skill.error()));
  }
  auto prose = halvora::skill_prose(*skill);
  if (!prose) {
    return unavailable(fmt::format("{}: {}", config.skill_path.string(), prose.error().message()));
  }
  auto text = read_prose_file(config.prompt_template_path);
  if (!text) {
    return unavailable(
        fmt::format("{} is unreadable: {}", config.prompt_template_path.string(), text.error()));
  }
  auto prompt = PromptTemplate::parse(*text);
  if (!prompt) {
    return unavailable(
        fmt::format("{}: {}", config.prompt_template_path.string(), prompt.error().message()));
  }
  return std::make_shared<TessarySupervisor>(std::move(config), std::string(*prose),
                                             std::move(*prompt), std::move(seam));
}

SupervisorResult<std::string> TessarySupervisor::prompt_for(const TurnRequest& request,
                                                            std::string_view session_name) const {
  const std::string event = request.event.to_pretty();
  const std::string situation = request.situation.to_pretty();
  const std::string image =
      request.image_path ? request.image_path->string() : std::string(kNoImage);
  const std::string actor = codec::compact(codec::Node::object().add(
      "agent", codec::Node::object().add("session_name", std::string(session_name))));
  return template_.fill(PromptValues{event, situation, image, request.context_command, actor});
}

std::vector<std::string> turn_inherited_environment(std::string_view tool,
                                                    const std::vector<std::string>& passed) {
  std::vector<std::string> names = {"PATH", "HOME", "LANG", "LC_*", "TZ"};
  const auto add = [&](std::string_view name) {
    if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
  };
  for (std::string_view name : tool_sign_in_variables(tool)) add(name);
  for (const std::string& name : passed) add(name);
  return names;
}

tessary::RunRequest TessarySupervisor::run_request(
    std::string_view session_name, std::string prompt, const TurnPass& pass,
    const std::optional<std::filesystem::path>& image,
    const std::optional<std::filesystem::path>& inputs, const HeldEntries& entries) const {
  tessary::RunRequest request;
  request.timeout = config_.turn_timeout_s;
  request.output_cap = kTurnOutputCap;
  request.harnesses = {config_.harness.text()};
  request.prompts = {std::move(prompt)};
  if (config_.model) request.models = {config_.model->text()};
  for (const EnvAssignment& assignment : config_.environment) {
    if (!is_session_env(assignment.name())) request.env.push_back(assignment.text());
  }
  for (const auto& [name, value] : pass.environment()) request.env.push_back(name + "=" + value);
  if (config_.program) {
    request.bins = {fmt::format("{}={}", config_.harness.text(), config_.program->string())};
  }
  const auto identity = tessary::HarnessIdentity::parse(config_.harness.text());
  const std::string_view base = identity ? identity->base() : std::string_view();
  const bool claude_with_commands = base == "claude-code" && !config_.agent_commands.empty();
  // Nothing of the server's environment but what the tool needs.
  request.env_inherited = turn_inherited_environment(base, config_.passed_environment);
  // A turn runs in the skill's directory, which is no git repository.
  if (base == "codex") request.extra_args = {"--skip-git-repo-check"};
  // opencode's plan agent runs any shell command; its turns run only these.
  if (base == "opencode" && !config_.agent_commands.empty()) {
    request.env.push_back("OPENCODE_CONFIG_CONTENT=" +
                          opencode_permissions(config_.agent_commands));
  }
  if (claude_with_commands) {
    request.extra_args = {"--tools",        "Read", "Grep", "Glob", "Bash",
                          "--allowedTools", "Read", "Grep", "Glob"};
    for (const AgentCommand& command : config_.agent_commands) {
      request.extra_args.push_back(fmt::format("Bash({}:*)", command.text()));
    }
  }
  request.system = prose_;
  request.session = std::string(session_name);
  request.session_dir = config_.state_dir / kSessionStore;
  request.schema = config_.assessment_schema_path;
  // An agent that acted once must not be asked to act again for a better answer.
  request.schema_max_retries = 0;
  request.dir = config_.working_dir;
  request.no_config = true;
  request.mode = claude_with_commands ? tessary::PermissionMode::kDefault
                                      : tessary::PermissionMode::kReadOnly;
  // The job's thread waits for the agent to its end, so bubblewrap's
  // parent-death signal, bound to that thread, fires only when the server
  // itself goes.
  request.input_dir = inputs;
  // Out of memory, the kernel ends the agent before the server.
  request.confinement.oom_score_adj = kTurnOomScoreAdj;
  // In the sandbox, root's bubblewrap gives up root for the agent's user;
  // unconfined, the agent starts as that user.
  if (config_.agent_user && !config_.sandbox) request.run_as = config_.agent_user->as;
  if (config_.agent_user) request.input_owner = config_.agent_user->as;
  if (config_.sandbox) {
    SandboxLayout layout = *config_.sandbox;
    // Another user's sandbox could not reach them: they are shown by descriptor.
    if (inputs && !config_.agent_user) layout.readable.push_back(*inputs);
    SandboxLaunch launch = sandbox_launch(layout, image, entries);
    request.launch_prefix = std::move(launch.prefix);
    request.launch_input = std::move(launch.input);
    request.launch_fds = std::move(launch.fds);
    request.confinement.namespaces = std::move(launch.namespaces);
  } else {
    // Unconfined, the agent runs under a stand-in that ends whatever it
    // leaves, with the turn and with the server however it ends.
    request.launch_prefix = tessary::reaper_prefix();
  }
  return request;
}

// What one drive gave: an early refusal, the library's error, or the run's outcome.
struct TessarySupervisor::Driven {
  std::variant<SupervisorError, tessary::TessaryError, tessary::RunOutcome> result;
  // Why the turn's control groups ended it, when they did.
  std::optional<std::string> out_of_bounds = std::nullopt;
};

TessarySupervisor::Driven TessarySupervisor::drive(
    const PrintId& print_id, std::string_view session_name, std::string prompt, TurnAccess& access,
    const std::optional<std::filesystem::path>& image) const {
  for (const auto& [relative, bytes] : config_.rewritten_each_turn) {
    if (auto written = tessary::replace_file_below(config_.state_dir, relative, bytes, 0600);
        !written) {
      return Driven{SupervisorError{SupervisorError::Unavailable{
          fmt::format("{} could not be written: {}", (config_.state_dir / relative).string(),
                      written.error().message())}}};
    }
  }
  // The library refuses a session store whose directories are not the
  // user's own, so what an earlier turn planted there is mended first; were
  // that to fail, the library's own warning says so and the turn goes on.
  const fs::path sessions =
      tessary::session::session_path(config_.state_dir / kSessionStore, config_.working_dir, session_name)
          .parent_path();
  (void)tessary::open_directory_below(config_.state_dir, sessions.lexically_relative(config_.state_dir), true);
  HeldEntries entries;
  std::optional<TurnHome> home;
  if (config_.sandbox) {
    entries = hold_tool_entries(*config_.sandbox);
    // The turn writes in copies of the tool's entries, of which only the
    // sign-in's tokens and the print's conversations are kept for the next.
    const auto identity = tessary::HarnessIdentity::parse(config_.harness.text());
    const HarnessSignIn* recipe = HarnessSignIn::of(config_.harness.text());
    auto made = TurnHome::make(
        config_.state_dir, print_id.to_string(), identity ? identity->base() : std::string_view(),
        config_.sandbox->home,
        recipe ? std::optional(recipe->directory(config_.state_dir)) : std::nullopt,
        config_.agent_user, entries);
    if (!made) return Driven{SupervisorError{SupervisorError::Unavailable{std::move(made.error())}}};
    home.emplace(std::move(*made));
  }
  for (const std::string& warning : entries.warnings) log::warning("{}", warning);
  auto inputs = TurnInputs::make(config_.state_dir);
  if (!inputs) return Driven{SupervisorError{SupervisorError::Unavailable{std::move(inputs.error())}}};
  if (config_.agent_user) {
    if (auto shown = agent_files_of(*inputs, image, *config_.agent_user); !shown) {
      return Driven{SupervisorError{SupervisorError::Unavailable{std::move(shown.error())}}};
    } else if (config_.sandbox) {
      shown->move_into(entries);
    }
  }
  auto session = TurnSession::make(std::string(session_name));
  if (!session) return Driven{std::move(session.error())};
  auto pass = access.issue(*session);
  if (!pass) return Driven{std::move(pass.error())};
  tessary::RunRequest request = run_request(session_name, std::move(prompt), *pass,
                                            config_.agent_user ? std::nullopt : image,
                                            inputs->dir(), entries);
  std::unique_ptr<TurnCgroup> cgroup;
  if (config_.cgroups) {
    auto made = config_.cgroups->make();
    if (!made) return Driven{SupervisorError{SupervisorError::Unavailable{std::move(made.error())}}};
    cgroup = std::move(*made);
    request.confinement.cgroups = cgroup->dirs();
  }
  if (seam_.on_request) seam_.on_request(request);
  auto outcome =
      tessary::run_supervised(request, tessary::RunControls{.cancel = stopped_}, seam_.processes);
  if (home) {
    for (const std::string& warning : home->keep()) log::warning("{}", warning);
  }
  if (!outcome) return Driven{std::move(outcome.error())};
  if (seam_.on_outcome) seam_.on_outcome(*outcome);
  return Driven{std::move(*outcome), cgroup ? cgroup->breach() : std::nullopt};
}

SupervisorResult<TurnOutcome> TessarySupervisor::run_turn(TurnRequest request,
                                                          std::shared_ptr<TurnAccess> access) {
  const PrintId print_id = request.print_id;
  auto ledger = PrintLedger::read(config_.state_dir, print_id);
  if (!ledger) return unavailable(unreadable_ledger(print_id, ledger.error()));

  std::string name = ledger->next_session_name();
  // Until the turn is recorded the ledger says it is under way, so that a
  // server that ends meanwhile records it as failed at its next start.
  ledger->begin_turn(name, Timestamp::now(), request.event.id);
  if (auto written = ledger->write(config_.state_dir); !written) {
    return unavailable(unwritable_ledger(print_id, written.error()));
  }
  // A turn that ends without being recorded is no longer under way either.
  struct Unmark {
    PrintLedger& ledger;
    const fs::path& state_dir;
    ~Unmark() {
      if (!ledger.turn_under_way()) return;
      ledger.drop_turn_under_way();
      (void)ledger.write(state_dir);
    }
  } unmark{*ledger, config_.state_dir};
  // A session the run cannot go on with is closed, and the turn runs once
  // more in the print's next session.
  for (bool retried = false;; retried = true) {
    auto prompt = prompt_for(request, name);
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    Driven driven = drive(print_id, name, std::move(*prompt), *access, request.image_path);
    if (auto* early = std::get_if<SupervisorError>(&driven.result)) {
      return std::unexpected(std::move(*early));
    }

    std::string bound_to;
    std::string reason;
    if (auto* error = std::get_if<tessary::TessaryError>(&driven.result)) {
      if (retried || error->kind() != tessary::TessaryError::Kind::kSessionHarnessConflict) {
        return unavailable(error->message());
      }
      const auto field = [&](std::string_view member) {
        const auto* value = error->field(member);
        const auto* text = value != nullptr ? std::get_if<std::string>(value) : nullptr;
        return text != nullptr ? *text : std::string();
      };
      bound_to = field("was");
      reason = fmt::format(
          "the harness refused to continue this session on `{}`: it was created on `{}`",
          field("now"), bound_to);
    } else {
      auto report = TurnReport::of(std::move(std::get<tessary::RunOutcome>(driven.result)), name,
                                   config_.harness);
      if (!report && driven.out_of_bounds) {
        return std::unexpected(SupervisorError{SupervisorError::OutOfBounds{*driven.out_of_bounds}});
      }
      if (!report) return std::unexpected(std::move(report.error()));
      if (retried || driven.out_of_bounds ||
          report->result.failure_kind != tessary::FailureKind::kSessionNotFound) {
        return record(*ledger, *report, driven.out_of_bounds);
      }
      bound_to = config_.harness.text();
      reason = fmt::format("`{}` no longer knows this session's conversation: {}", bound_to,
                           tool_words(report->result));
    }
    // A stopping server asks for no second run.
    if (stopped_->load()) return unavailable(std::string(kServerStopped));
    const Timestamp now = Timestamp::now();
    // The name is never asked for again: one the ledger has not recorded
    // yet is recorded as a session of its own, then closed.
    const bool current = !ledger->sessions().empty() && ledger->sessions().back().is_open() &&
                         ledger->sessions().back().session_name == name;
    if (!current) ledger->record_session(name, bound_to, false, now);
    ledger->close_current(std::move(reason), now);
    name = ledger->next_session_name();
    ledger->begin_turn(name, now, request.event.id);
    if (auto written = ledger->write(config_.state_dir); !written) {
      return unavailable(unwritable_ledger(print_id, written.error()));
    }
  }
}

SupervisorResult<TurnOutcome> TessarySupervisor::record(
    PrintLedger& ledger, const TurnReport& report,
    const std::optional<std::string>& out_of_bounds) const {
  const Timestamp now = Timestamp::now();
  // The library reports `resumed` only when it continued the session's
  // stored conversation on the very harness the session is bound to.
  const bool same_harness = report.session.resumed;
  SupervisionSession session =
      ledger.record_session(report.asked_session, config_.harness.text(), same_harness, now);
  auto assessment = assessment_of(report.result, config_);
  // A run the stop cancelled would say only that it was cancelled.
  if (report.result.status == tessary::Status::kCancelled && stopped_->load()) {
    assessment = unavailable(std::string(kServerStopped));
  }
  // Whatever the tool said as it was ended, the bound is why.
  if (out_of_bounds) {
    assessment = std::unexpected(SupervisorError{SupervisorError::OutOfBounds{*out_of_bounds}});
  }
  ledger.record_turn(report.asked_session, now,
                     assessment ? std::nullopt : std::optional(assessment.error().message()));
  TurnSpend spent = spend_of(report.result);
  if (auto written = ledger.write(config_.state_dir); !written) {
    auto failed = unavailable(unwritable_ledger(ledger.print_id(), written.error()));
    failed.error().spent = std::move(spent);
    return failed;
  }
  if (!assessment) {
    assessment.error().spent = std::move(spent);
    return std::unexpected(std::move(assessment.error()));
  }
  return TurnOutcome{std::move(session), std::move(*assessment), same_harness, std::move(spent)};
}

InterruptedTurns TessarySupervisor::close_interrupted_turns() const {
  InterruptedTurns found;
  // What those turns handed their tools goes with them.
  std::error_code ignored;
  fs::remove_all(config_.state_dir / kTurnInputs, ignored);
  TurnHome::clear(config_.state_dir);
  TurnHome::expire(config_.state_dir, std::chrono::system_clock::now());
  const fs::path dir = PrintLedger::directory(config_.state_dir);
  std::error_code error;
  if (!fs::exists(dir, error)) return found;
  fs::directory_iterator entries(dir, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::path file = entries->path();
    // Staging files begin with a dot; anything else is no print's ledger.
    if (file.extension() != ".json") continue;
    auto print_id = PrintId::from_str(file.stem().string());
    if (!print_id) continue;
    auto ledger = PrintLedger::read(config_.state_dir, *print_id);
    if (!ledger) {
      found.problems.push_back(unreadable_ledger(*print_id, ledger.error()));
      continue;
    }
    auto ended = ledger->fail_turn_under_way(std::string(kServerEnded), config_.harness.text(),
                                             Timestamp::now());
    if (!ended) continue;
    if (auto written = ledger->write(config_.state_dir); !written) {
      found.problems.push_back(unwritable_ledger(*print_id, written.error()));
      continue;
    }
    found.closed.push_back({*print_id, ended->event_id, ended->began_at});
  }
  if (error) {
    found.problems.push_back(
        fmt::format("the supervision ledgers in {} could not be listed: {}", dir.string(),
                    error.message()));
  }
  return found;
}

TurnTool TessarySupervisor::turn_tool() const {
  TurnTool tool{.tool = config_.harness.text()};
  if (config_.model) tool.model = config_.model->text();
  return tool;
}

SupervisorResult<void> TessarySupervisor::close_session(PrintId print_id, std::string reason) {
  // The print is over: its conversations are kept for a while, then go,
  // as do those of prints that ended long enough ago.
  TurnHome::print_ended(config_.state_dir, print_id.to_string());
  TurnHome::expire(config_.state_dir, std::chrono::system_clock::now());
  auto ledger = PrintLedger::read(config_.state_dir, print_id);
  if (!ledger) return unavailable(unreadable_ledger(print_id, ledger.error()));
  ledger->close_current(std::move(reason), Timestamp::now());
  if (auto written = ledger->write(config_.state_dir); !written) {
    return unavailable(unwritable_ledger(print_id, written.error()));
  }
  return {};
}

}  // namespace halvora
