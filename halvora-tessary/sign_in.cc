#include "halvora-tessary/sign_in.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "codec/source.h"
#include "halvora-tessary/agent_user.h"
#include "tessary-core/io/atomic.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClaudeLogin[] = {"auth", "login"};
constexpr std::string_view kCodexLogin[] = {"login", "--device-auth"};

constexpr std::array<HarnessSignIn, 2> kRecipes = {{
    {"claude-code", "CLAUDE_CONFIG_DIR", "claude", kClaudeLogin,
     "node_modules/@anthropic-ai/claude-code/bin/claude.exe"},
    {"codex", "CODEX_HOME", "codex", kCodexLogin, std::nullopt},
}};

constexpr std::array<std::string_view, 2> kSupported = {"claude-code", "codex"};

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The owner-only directory `name` in the open directory `dir`: what else
// held the name (a file, a link an agent planted) is replaced, and one made
// earlier with wider bits narrowed, as it holds the tool's sign-in.
// A root server hands the tool's own directory to the user its agent runs
// as; nobody else could have put it in the server's private `harness`.
std::expected<tessary::UniqueFd, SignInDirError> private_directory(int dir, std::string_view name,
                                                                   const fs::path& shown) {
  auto opened = tessary::open_directory_below(dir, fs::path(name), true);
  if (!opened && opened.error() == tessary::FileFault::kForeignOwner && ::geteuid() == 0) {
    opened = open_handed_directory(dir, std::string(name));
  }
  if (!opened) return std::unexpected(SignInDirError{shown, opened.error()});
  if (::fchmod(opened->get(), 0700) != 0) return std::unexpected(SignInDirError{shown, errno_code()});
  return std::move(*opened);
}

bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

}  // namespace

std::string SignInDirError::message() const { return error.message(); }

std::span<const std::string_view> tool_sign_in_variables(std::string_view tool) {
  // Each as the tool's documentation names it for a run without a person.
  static constexpr std::string_view kClaude[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                 "ANTHROPIC_BASE_URL", "CLAUDE_CODE_OAUTH_TOKEN"};
  static constexpr std::string_view kCodex[] = {"OPENAI_API_KEY", "CODEX_API_KEY",
                                                "OPENAI_BASE_URL"};
  static constexpr std::string_view kOpencode[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                                   "OPENROUTER_API_KEY", "GEMINI_API_KEY",
                                                   "GOOGLE_GENERATIVE_AI_API_KEY"};
  static constexpr std::string_view kQwen[] = {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_MODEL",
                                               "DASHSCOPE_API_KEY"};
  static constexpr std::string_view kCursor[] = {"CURSOR_API_KEY"};
  if (tool == "claude-code") return kClaude;
  if (tool == "codex") return kCodex;
  if (tool == "opencode") return kOpencode;
  if (tool == "qwen") return kQwen;
  if (tool == "cursor") return kCursor;
  return {};
}

std::optional<std::vector<std::string_view>> tool_key_variables(
    std::string_view tool, const std::optional<std::string>& settings, bool whole,
    const std::function<bool(std::string_view)>& set) {
  const std::span<const std::string_view> all = tool_sign_in_variables(tool);
  if (tool != "qwen") return std::vector<std::string_view>(all.begin(), all.end());
  // qwen's settings name its sign-in; without one, a complete OpenAI-style
  // set in the environment does. A key in the environment comes before the
  // settings' own key, but only under the sign-in that reads it: signed in
  // to Qwen's own service, qwen reads none.
  std::string_view chosen;
  std::optional<codec::Value> parsed;
  if (settings) {
    auto read = codec::parse(*settings);
    if (!read || !read->is_object()) return std::nullopt;
    parsed = std::move(*read);
    // A provider table names a variable of its own, read before the rest.
    if (whole && parsed->find("modelProviders") != nullptr) return std::nullopt;
    const codec::Value* security = parsed->find("security");
    const codec::Value* auth = security ? security->find("auth") : nullptr;
    const codec::Value* type = auth ? auth->find("selectedType") : nullptr;
    if (type == nullptr) type = parsed->find("selectedAuthType");
    if (type != nullptr) {
      if (!type->is_string()) return std::nullopt;
      chosen = type->as_string();
    }
  }
  if (chosen.empty() && set("OPENAI_API_KEY") && set("OPENAI_MODEL") && set("OPENAI_BASE_URL")) {
    chosen = "openai";
  }
  if (chosen.empty() || chosen == "qwen-oauth") return std::vector<std::string_view>();
  if (chosen == "openai") return std::vector<std::string_view>{"OPENAI_API_KEY"};
  // Another provider's key is not among those handed to qwen.
  if (chosen == "anthropic" || chosen == "gemini" || chosen == "vertex-ai") {
    return std::vector<std::string_view>();
  }
  return std::nullopt;
}

const HarnessSignIn* HarnessSignIn::of(std::string_view identity) {
  for (const HarnessSignIn& recipe : kRecipes) {
    if (recipe.identity == identity) return &recipe;
  }
  return nullptr;
}

std::span<const std::string_view> HarnessSignIn::supported() { return kSupported; }

fs::path HarnessSignIn::directory(const fs::path& state_dir) const {
  return state_dir / "harness" / identity;
}

std::expected<fs::path, SignInDirError> HarnessSignIn::prepare(const fs::path& state_dir) const {
  const fs::path dir = directory(state_dir);
  // The state directory itself is the operator's to make.
  auto state = tessary::open_directory_below(state_dir, "", false);
  if (!state) return std::unexpected(SignInDirError{state_dir, state.error()});
  auto harness = private_directory(state->get(), "harness", dir.parent_path());
  if (!harness) return std::unexpected(harness.error());
  if (auto made = private_directory(harness->get(), identity, dir); !made) {
    return std::unexpected(made.error());
  }
  return dir;
}

std::expected<EnvAssignment, ConfigError> HarnessSignIn::assignment(const fs::path& dir) const {
  return EnvAssignment::make(fmt::format("{}={}", directory_variable, dir.string()));
}

std::optional<fs::path> HarnessSignIn::program_behind_launcher(std::string_view path_var) const {
  if (!launcher_executable) return std::nullopt;
  std::optional<fs::path> candidate;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_var.find(':', start);
    const fs::path entry(
        path_var.substr(start, colon == std::string_view::npos ? colon : colon - start));
    // A plain executable anywhere on PATH is run by its name.
    if (is_file(entry / program)) return std::nullopt;
    if (!candidate && is_file(entry / (std::string(program) + ".cmd"))) {
      const fs::path behind = entry / *launcher_executable;
      if (is_file(behind)) candidate = behind;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return candidate;
}

fs::path HarnessSignIn::program_on(std::string_view path_var) const {
  if (auto behind = program_behind_launcher(path_var)) return *behind;
  return fs::path(program);
}

}  // namespace halvora
