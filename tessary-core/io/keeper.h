// Supervised children that end with this process, however it ends: SIGKILL
// gives a process no chance to end its children, and a child that leads its
// own process group is out of reach of a signal to this process's group.
//
// A small process, forked once, holds one end of a socket pair whose other end
// only this process holds. It is told the process group of each supervised
// child as the child starts and once it has been ended and reaped. When the
// kernel closes this process's end, as it does when the process ends by any
// means, the keeper terminates the groups still listed (SIGTERM, a grace of
// up to a second that ends once none is left, then SIGKILL) and exits. A descendant that leaves its group (a new
// session of its own) escapes every group signal; a process that adopts its
// orphans (adoption.h) has the keeper watch each one it inherits as well.
//
// The keeper goes by a name of its own, in its command line and its
// process name, so that a signal meant for this program by name (`kill
// $(pidof NAME)`) does not end the keeper too.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string_view>

#include "tessary-core/io/posix.h"

namespace tessary {

// Starts the keeper; once per process, later calls do nothing. Call it
// early, while this process runs one thread: the keeper is forked and runs
// no code but system calls. It leads a process group of its own and ignores
// the stop signals, so that a signal to this process's group, SIGKILL
// included, leaves it to do its work. `name` is what it goes by; the kernel
// keeps the first 15 bytes as its process name.
std::expected<void, IoError> keep_children_with_this_process(std::string_view name);

namespace keeper {

// `target` as `kill` takes it: the negated group id for a group. Nothing
// happens without a keeper. Safe from any thread.
void watch(pid_t target);
void forget(pid_t target);
// The keeper's pid, or -1 before it started.
pid_t pid();
// Ends the keeper as this process's end would (the groups still listed are
// terminated) and waits until it has exited and is reaped, so that a
// process about to exit leaves nothing of its own behind for a service
// manager to kill. Later children run unwatched. Call it from one thread,
// once nothing is started any more.
void finish();

}  // namespace keeper
}  // namespace tessary
