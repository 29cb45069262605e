// Stands in, for the keeper's tests, for a program killed while it
// supervises a child: "keeper_probe SCRIPT" starts the keeper, then
// `/bin/sh -c SCRIPT` as a supervised child, prints the child's pid and waits
// to be killed.
#include <unistd.h>

#include <cstdio>

#include "tessary-core/io/keeper.h"
#include "tessary-core/io/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (auto kept = tessary::keep_children_with_this_process(); !kept) {
    std::fprintf(stderr, "no keeper: %s\n", kept.error().message().c_str());
    return 1;
  }
  tessary::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", argv[1]};
  auto child = tessary::Process::spawn_supervised(std::move(command), nullptr);
  if (!child) {
    std::fprintf(stderr, "no child: %s\n", child.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
