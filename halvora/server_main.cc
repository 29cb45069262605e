// `halvora-server`: the server and the agent tools' sign-in, and every
// command of the client as well.
#include <csignal>
#include <string>
#include <vector>

#include "halvora/parse.h"
#include "halvora/program.h"
#include "tessary-core/io/reaper.h"

int main(int argc, char** argv) {
  // An unconfined turn's agent runs under this program started again, which
  // ends whatever the agent leaves, detached or not.
  if (auto status = tessary::run_reaper_if_asked(argc, argv, "halvora-turn")) {
    halvora::program::leave(*status);
  }
  // A reader that went away must not end the command before its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  halvora::program::leave(halvora::program::run_server_call(halvora::parse::parse(words)));
}
