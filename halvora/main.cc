// The `halvora` command. For now it knows only its version; the server and the
// operation commands join it as they are built.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::fputs("halvora " HALVORA_VERSION "\n", stdout);
    return 0;
  }
  std::fputs("usage:\n  halvora --version\n", stderr);
  return 2;
}
