// `sign-in`: runs the login of the agent tool the server's configuration
// names, pointed at the directory the server points that tool at for every
// turn, and passes the login's exit status on.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvora/failure.h"

namespace halvora {

// How a login ran.
struct Login {
  std::string program;  // looked up on PATH when it holds no slash
  std::vector<std::string> arguments;
  std::string variable;  // named to the tool's directory in the child's environment
  std::filesystem::path directory;  // also the child's working directory
};

// The child's exit status, 128 and the signal's number when a signal ended
// it, or 255; or the text of why it could not be started. While the child
// runs, this process ignores the interrupt and quit signals, which reach the
// login at the terminal; the child starts with default dispositions and an
// empty signal mask.
std::expected<int, std::string> run_login(const Login& login);

// Reads `state_dir` and `supervisor.harness` from the server's configuration
// file, leniently, then `sign_in_as`.
std::expected<int, Failure> sign_in(const std::filesystem::path& config_path);

// Signs in the tool `harness` names into its directory under `state_dir` (an
// existing, canonical directory), read from the configuration file at
// `config_path`: the login's status, or why it could not run.
std::expected<int, Failure> sign_in_as(const std::filesystem::path& config_path,
                                       const std::filesystem::path& state_dir, std::string_view harness);

}  // namespace halvora
