// A command run under a stand-in that ends everything it started, however
// it was detached. A descendant that leaves its process group (a session of
// its own, a fork whose parent then exits) escapes every signal to the
// group, and once its parent ends the kernel hands it to the nearest
// ancestor that adopts orphans. The stand-in is that ancestor: a child
// subreaper between this process and the command, so nothing the command
// starts can leave its care. Once the command exits, each of the stand-in's
// children is sent SIGTERM (its group, when it leads one), and after a 50 ms
// grace SIGKILL, round after round, until none is left; then it exits as the
// command did. Told to stop (SIGTERM, SIGINT, SIGHUP, SIGQUIT), or once the
// process that started it ends, SIGKILL included, it kills at once what is
// outside its own process group, which a signal to the group misses, and
// gives the group the same grace. Its own children are the only processes it
// signals by pid: no one else can reap them, so their pids cannot name
// another process.
//
// The stand-in is this very program, started again with a word of the
// library's own first: the program's `main` hands it over to
// `run_reaper_if_asked`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Call first in `main`. When this program was started as the stand-in,
// runs it and returns its exit status (or ends the process by the signal
// that ended the command); otherwise returns nothing and notes that this
// program can stand in. `name` is its process name (the kernel keeps 15
// bytes), so that a signal meant for this program by name passes it by.
std::optional<int> run_reaper_if_asked(int argc, char** argv, std::string_view name);

// The words that run a command, put after them, under the stand-in, watching
// this process; none when this program's `main` does not hand the stand-in
// over (a test's, say), and the command then runs as it is.
std::vector<std::string> reaper_prefix();

// Whether a command with these arguments (its program's own, after the
// program) is the stand-in.
bool stands_in(const std::vector<std::string>& args);

// How long the stand-in is given between SIGTERM and a SIGKILL to its
// group, where a supervised child is otherwise given 100 ms: a SIGKILL
// before it has ended what its command detached hands that to whoever
// adopts orphans then, one link of a chain at a time, and on a loaded
// machine it may not have run at all within 100 ms. It exits once all is
// ended, so the grace is spent only where it is needed.
inline constexpr std::chrono::milliseconds kStandInGrace{3000};

}  // namespace tessary
