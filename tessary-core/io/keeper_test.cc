#include "tessary-core/io/keeper.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/process.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// The pid a file holds once it holds a whole line, within a generous bound.
pid_t pid_in(const std::filesystem::path& file) {
  const auto bound = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < bound) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && in.good()) return static_cast<pid_t>(std::stol(line));
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// SIGKILL leaves a process no time to end its children: the keeper ends the
// supervised child and what it started in the background, though the signal
// went to the whole of the killed program's group.
TEST(Keeper, AKilledProgramTakesItsSupervisedChildAndItsDescendantsWithIt) {
  TempDir dir;
  const auto started = dir.root() / "started";
  Command probe;
  probe.program = TESSARY_KEEPER_PROBE;
  probe.args = {"sleep 300 & echo $! > '" + started.string() + "'; wait"};
  auto program = Process::spawn_supervised(std::move(probe), nullptr);
  ASSERT_TRUE(program) << program.error().message();
  const StdoutEvent printed = program->recv_stdout_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(printed.kind, StdoutEvent::Kind::kLine);
  const pid_t child = static_cast<pid_t>(std::stol(printed.bytes));
  const pid_t background = pid_in(started);
  ASSERT_GT(background, 0);

  ::kill(-program->pid(), SIGKILL);
  (void)std::move(*program).finish(true);
  EXPECT_TRUE(process_ends(child));
  EXPECT_TRUE(process_ends(background));
}

}  // namespace
}  // namespace tessary
