/*
 * Hands out one lock per print id by ticket. acquire draws a ticket and sleeps until the key is
 * free and its number is served; the TurnGuard it returns gives the lock back through release,
 * which wakes the key's waiters. One mutex per table guards its queues and is never held while a
 * caller owns a key. In debug builds a process-wide list of held locks backs the order assertions.
 */
#include "halvora-core/turn_lock.h"

#include <cassert>
#include <thread>
#include <utility>
#include <vector>

namespace halvora {
namespace {

#ifndef NDEBUG
// The locks each thread holds, for the order check. Guards may be released
// on another thread than the one that took them, so the record is shared.
struct Held {
  std::thread::id thread;
  const void* table;
  LockOrder order;
  PrintId key;
};

std::mutex held_mutex;
std::vector<Held> held_locks;

// Runs before the wait, as a deadlocked thread could no longer report anything. Equal orders pass,
// so a thread may hold two different keys of one table.
void check_may_wait(const void* table, LockOrder order, const PrintId& key) {
  std::lock_guard lock(held_mutex);
  for (const auto& held : held_locks) {
    if (held.thread != std::this_thread::get_id()) continue;
    assert(!(held.table == table && held.key == key) && "a thread waits for a lock it holds");
    assert(held.order <= order && "a lock is awaited while a later one in the order is held");
  }
}

void note_held(const void* table, LockOrder order, const PrintId& key) {
  std::lock_guard lock(held_mutex);
  held_locks.push_back({std::this_thread::get_id(), table, order, key});
}

// Matched by table and key, not by thread, because the guard may have moved to another thread.
void note_released(const void* table, const PrintId& key) {
  std::lock_guard lock(held_mutex);
  for (auto it = held_locks.begin(); it != held_locks.end(); ++it) {
    if (it->table == table && it->key == key) {
      held_locks.erase(it);
      return;
    }
  }
}
#else
void check_may_wait(const void*, LockOrder, const PrintId&) {}
void note_held(const void*, LockOrder, const PrintId&) {}
void note_released(const void*, const PrintId&) {}
#endif

}  // namespace

TurnGuard::TurnGuard(TurnGuard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), key_(other.key_) {}

TurnGuard& TurnGuard::operator=(TurnGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    key_ = other.key_;
  }
  return *this;
}

void TurnGuard::release() {
  // Clearing the table first makes a second release, or one on a moved-from guard, do nothing.
  if (auto* table = std::exchange(table_, nullptr)) table->release(key_);
}

TurnGuard TurnLocks::acquire(const PrintId& key) {
  check_may_wait(this, order_, key);
  std::unique_lock lock(mutex_);
  auto& queue = queues_[key];
  // Waiters are served in the order they came, so none is starved under load.
  const std::uint64_t ticket = queue.next_ticket++;
  // On a new key the first caller draws 0, serving becomes 1 and the lock is held. The next two
  // draw 1 and 2; on release only ticket 1 passes the test, and serving moves to 2.
  if (queue.held || queue.serving != ticket) {
    ++queue.waiting;
    queue.released.wait(lock, [&] { return !queue.held && queue.serving == ticket; });
    --queue.waiting;
  }
  ++queue.serving;
  queue.held = true;
  lock.unlock();
  note_held(this, order_, key);
  return TurnGuard(this, key);
}

std::optional<TurnGuard> TurnLocks::try_acquire(const PrintId& key) {
  std::unique_lock lock(mutex_);
  auto& queue = queues_[key];
  // Free but with a ticket still unserved means a waiter is about to wake, so it is not overtaken.
  // No ticket is drawn here, which leaves the numbering as it was.
  if (queue.held || queue.serving != queue.next_ticket) return std::nullopt;
  queue.held = true;
  lock.unlock();
  note_held(this, order_, key);
  return TurnGuard(this, key);
}

bool TurnLocks::has_entry(const PrintId& key) const {
  std::lock_guard lock(mutex_);
  return queues_.contains(key);
}

std::size_t TurnLocks::waiting(const PrintId& key) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(key);
  return it == queues_.end() ? 0 : it->second.waiting;
}

void TurnLocks::release(const PrintId& key) {
  // Noted before the lock is freed, so the list never has two entries for one key of a table.
  note_released(this, key);
  std::unique_lock lock(mutex_);
  auto& queue = queues_[key];
  // All waiters share one condition variable, so all are woken: a single wake-up could reach one
  // whose ticket is not next.
  queue.held = false;
  lock.unlock();
  // Entries are never removed, so the queue outlives the unlock.
  queue.released.notify_all();
}

}  // namespace halvora
