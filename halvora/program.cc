/*
 * Carries out a parsed call and turns its result into text on the two streams and an exit status.
 * run_client_call picks the action by the call's type; credential commands, operations and
 * refusals become an Outcome that finish writes, while usage, help and version are printed
 * directly. Calls that belong to the server program yield no status, and hand_over replaces the
 * process with that program.
 */
#include "halvora/program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "halvora/client.h"
#include "halvora/credential.h"
#include "halvora/surface.h"

namespace halvora::program {

namespace {

// A failed write is ignored and does not change the exit status. The flush happens even for empty
// text.
void write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

// A credential command's text on standard output, or its failure.
Outcome printed(const std::expected<std::string, Failure>& result) {
  if (!result) return client::refusal(result.error());
  return Outcome{*result, "", Code::kDone};
}

}  // namespace

// Standard output is flushed before anything goes to standard error, so where both reach one
// terminal the message follows the output.
int finish(const Outcome& outcome) {
  write_all(stdout, outcome.out);
  write_all(stderr, outcome.err);
  return exit_status(outcome.code);
}

std::optional<int> run_client_call(const Call& call) {
  return std::visit(
      [](const auto& c) -> std::optional<int> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, call::Usage>) {
          write_all(stdout, surface::usage());
          return 0;
        } else if constexpr (std::is_same_v<T, call::Help>) {
          // A name that has no help of its own gets the general usage text, still with status 0.
          write_all(stdout, surface::help(c.name).value_or(surface::usage()));
          return 0;
        } else if constexpr (std::is_same_v<T, call::Version>) {
          write_all(stdout, surface::version());
          return 0;
        } else if constexpr (std::is_same_v<T, call::Server> || std::is_same_v<T, call::SignIn>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, call::CredentialIssue>) {
          return finish(printed(credential::issue(c.replace, c.json)));
        } else if constexpr (std::is_same_v<T, call::CredentialVerifier>) {
          return finish(printed(credential::verifier(c.json)));
        } else if constexpr (std::is_same_v<T, call::Operation>) {
          return finish(client::perform(c.call));
        } else {
          // Takes whatever alternative is not named above, so it must have `text` and `help`; a
          // new kind of call without them does not compile until it gets a branch.
          return finish(client::refusal(Failure::of(Code::kRefused, c.text), c.help));
        }
      },
      call);
}

int hand_over(char** argv) {
  std::error_code error;
  // The link gives the running program's real path, whatever argv[0] or the working directory say.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string failure;
  std::filesystem::path server;
  if (error) {
    failure = fmt::format("the server program could not be found, for this program's own "
                          "path could not be read: {}.",
                          error.message());
  } else {
    // For /opt/bin/halvora this is /opt/bin/halvora-server; PATH is not searched.
    server = self.parent_path() / kServerProgram;
    ::execv(server.c_str(), argv);
    // Reached only if execv failed. errno is copied first because the formatting below may
    // overwrite it.
    const int error_number = errno;
    failure = fmt::format("the server program {} could not be started: {}.", server.native(),
                          std::strerror(error_number));
  }
  write_all(stderr, stderr_line(fmt::format("{} `halvora server` and `halvora sign-in` run it; install it "
                                            "beside `halvora`, as the README's installation shows.",
                                            failure)));
  return exit_status(Code::kLocal);
}

// _Exit does not flush stdio, so buffered output would be lost without the flush here.
void leave(int status) {
  (void)std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#else
  std::_Exit(status);
#endif
}

}  // namespace halvora::program
