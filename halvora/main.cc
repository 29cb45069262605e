// The `halvora` command. For now it knows only its version; the server and the
// operation commands join it as they are built.
#include <cstdio>
#include <string_view>

#include "halvora/serve.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("halvora " HALVORA_VERSION "\n", stdout);
    return 0;
  }
  if (argc == 4 && std::string_view(argv[1]) == "server" &&
      std::string_view(argv[2]) == "--config") {
    return halvora::run_server(argv[3]);
  }
  std::fputs("usage:\n  halvora --version\n  halvora server --config FILE\n", stderr);
  return 2;
}
