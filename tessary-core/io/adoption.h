// Descendants of supervised children that leave the child's process group (a
// session of their own, a fork whose parent then exits) are out of reach of
// every signal to the group, and once their parent ends they would be
// init's, running on. A process that adopts its orphans is a child subreaper
// instead: the kernel makes it the parent of each of them. A thread of its
// own notices each one it inherits, has the keeper watch it (so that it also
// ends when this process is killed), reaps it when it exits and ends it
// (SIGTERM to it, or to its group when it leads one, a 100 ms grace, then
// SIGKILL) once every supervised child that was running when it appeared
// has been finished.
//
// Only children started through this library (`Process`, `spawn_detached`)
// are known as this process's own; any other child it has is taken for an
// inherited one. Each is reaped by its pid alone, so the wait status of a
// child of this process is never taken from its waiter.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>

#include "tessary-core/io/posix.h"

namespace tessary {

// Told on the watching thread of each process inherited, before it is ended.
using AdoptedObserver = std::function<void(pid_t pid)>;

// Makes this process a child subreaper and starts the watching thread; once
// per process, later calls do nothing. Start the keeper first: it is forked,
// and a fork wants this process to run one thread. The children this process
// already has are its own.
std::expected<void, IoError> adopt_orphans(AdoptedObserver on_adopted = nullptr);

namespace adoption {

// A child being started, from before it is forked until `started` names it:
// while one is, a child the watch does not know may be that one and is not
// taken for inherited. Without adoption it does nothing.
class Starting {
 public:
  Starting();
  ~Starting();
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;

  // `supervised`: a child whose run what it inherits belongs to, until
  // `finished`; else one that is merely this process's own (a detached
  // server).
  void started(pid_t pid, bool supervised);

 private:
  bool counted_;
};

// The supervised child has been ended and reaped.
void finished(pid_t pid);

}  // namespace adoption
}  // namespace tessary
