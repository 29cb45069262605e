// The `halvora` command: the server, the operator's and the agent's client,
// the credential commands and the agent tools' sign-in.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "halvora/client.h"
#include "halvora/credential.h"
#include "halvora/failure.h"
#include "halvora/parse.h"
#include "halvora/serve.h"
#include "halvora/sign_in.h"
#include "halvora/surface.h"
#include "tessary-core/io/reaper.h"

namespace {

using halvora::Code;
using halvora::Failure;
using halvora::Outcome;

void write_all(std::FILE* stream, const std::string& text) {
  if (!text.empty()) (void)std::fwrite(text.data(), 1, text.size(), stream);
  (void)std::fflush(stream);
}

int finish(const Outcome& outcome) {
  write_all(stdout, outcome.out);
  write_all(stderr, outcome.err);
  return halvora::exit_status(outcome.code);
}

// Static objects hold only memory, so the command ends without running their
// destructors, and spares every command the page faults of reaching them.
// The sanitizer build ends normally, so that its leak check still runs.
[[noreturn]] void leave(int status) {
  (void)std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  std::exit(status);
#else
  std::_Exit(status);
#endif
}

// A credential command's text on standard output, or its failure.
Outcome printed(const std::expected<std::string, Failure>& result) {
  if (!result) return halvora::client::refusal(result.error());
  return Outcome{*result, "", Code::kDone};
}

}  // namespace

int main(int argc, char** argv) {
  // An unconfined turn's agent runs under this program started again, which
  // ends whatever the agent leaves, detached or not.
  if (auto status = tessary::run_reaper_if_asked(argc, argv, "halvora-turn")) leave(*status);
  // A reader that went away must not end the command before its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const halvora::Call call = halvora::parse::parse(words);
  leave(std::visit(
      [](const auto& c) -> int {
        using T = std::decay_t<decltype(c)>;
        namespace call = halvora::call;
        if constexpr (std::is_same_v<T, call::Usage>) {
          write_all(stdout, halvora::surface::usage());
          return 0;
        } else if constexpr (std::is_same_v<T, call::Help>) {
          write_all(stdout, halvora::surface::help(c.name).value_or(halvora::surface::usage()));
          return 0;
        } else if constexpr (std::is_same_v<T, call::Version>) {
          write_all(stdout, halvora::surface::version());
          return 0;
        } else if constexpr (std::is_same_v<T, call::Server>) {
          return halvora::run_server(c.config);
        } else if constexpr (std::is_same_v<T, call::SignIn>) {
          // A login that ran ends the command with its own status.
          auto status = halvora::sign_in(c.config);
          if (!status) return finish(halvora::client::refusal(status.error()));
          return *status;
        } else if constexpr (std::is_same_v<T, call::CredentialIssue>) {
          return finish(printed(halvora::credential::issue(c.replace, c.json)));
        } else if constexpr (std::is_same_v<T, call::CredentialVerifier>) {
          return finish(printed(halvora::credential::verifier(c.json)));
        } else if constexpr (std::is_same_v<T, call::Operation>) {
          return finish(halvora::client::perform(c.call));
        } else {
          return finish(halvora::client::refusal(Failure::of(Code::kRefused, c.text)));
        }
      },
      call));
}
