// Sign-in recipes of the agent tools that keep their sign-in in a directory
// an environment variable can point elsewhere. Each such tool gets an
// owner-only directory of its own under the state directory, which the
// operator signs in once and every turn then runs against.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "halvora-tessary/config.h"

namespace halvora {

// Why a sign-in directory could not be prepared.
struct SignInDirError {
  std::filesystem::path path;
  std::error_code error;

  // The system's text.
  std::string message() const;

  friend bool operator==(const SignInDirError&, const SignInDirError&) = default;
};

struct HarnessSignIn {
  std::string_view identity;
  std::string_view directory_variable;
  std::string_view program;
  std::span<const std::string_view> login_args;
  // Where a launcher script's package keeps the real executable, beside it.
  std::optional<std::string_view> launcher_executable;

  // The recipe of exactly this identity text, or nullptr.
  static const HarnessSignIn* of(std::string_view identity);
  // "claude-code", "codex".
  static std::span<const std::string_view> supported();

  // {state_dir}/harness/{identity}; touches nothing.
  std::filesystem::path directory(const std::filesystem::path& state_dir) const;
  // Makes `harness` and the tool's directory exist, owner-only, in place of
  // whatever else held their names; gives the latter.
  std::expected<std::filesystem::path, SignInDirError> prepare(
      const std::filesystem::path& state_dir) const;
  // The tool's directory variable set to `dir`.
  std::expected<EnvAssignment, ConfigError> assignment(const std::filesystem::path& dir) const;
  // The executable behind the tool's launcher script on `path_var`, unless a
  // plain executable of the tool's name is on it too.
  std::optional<std::filesystem::path> program_behind_launcher(std::string_view path_var) const;
  // `program_behind_launcher`, else the plain program name.
  std::filesystem::path program_on(std::string_view path_var) const;
};

// The variables of the server's environment a tool's sign-in reads (an API
// key, a token, the address of the provider it signs in to), by the tool's
// registry id; none for a tool this program knows nothing of.
std::span<const std::string_view> tool_sign_in_variables(std::string_view tool);

// Which of `tool_sign_in_variables` the tool takes its key from, before any
// key of its own sign-in: all of them for a tool that always does; for qwen,
// the one its chosen sign-in reads, as `settings` (its settings file's text,
// none where it has none) and `set` (whether a variable is set) choose it,
// its provider table read only where `whole` (a sandboxed turn is given its
// sign-in's members alone). None where the server cannot tell.
std::optional<std::vector<std::string_view>> tool_key_variables(
    std::string_view tool, const std::optional<std::string>& settings, bool whole,
    const std::function<bool(std::string_view)>& set);

}  // namespace halvora
