// `halvora`: the operator's and the agent's client, and the credential
// commands. `halvora server` and `halvora sign-in` go on in the server
// program beside it.
#include <csignal>
#include <string>
#include <vector>

#include "halvora/parse.h"
#include "halvora/program.h"

int main(int argc, char** argv) {
  // A reader that went away must not end the command before its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const halvora::Call call = halvora::parse::parse(words);
  if (auto status = halvora::program::run_client_call(call)) halvora::program::leave(*status);
  halvora::program::leave(halvora::program::hand_over(argv));
}
