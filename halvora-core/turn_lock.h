// Tables of blocking locks keyed by print id. The supervisor keeps four:
// each print's turn lock, the printer-wide turn lock, each print's
// intervention lock and the filament turn lock, always taken in that order.
// Waiters of a key take its lock in the order they came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "halvora-types/ids.h"

namespace halvora {

// The fixed order of the four tables. Debug builds check that no thread
// waits for a lock while it holds one later in the order or the same key of
// the same table, so a deadlock fails an assertion instead of hanging.
enum class LockOrder { kPrintTurn, kPrinterTurn, kIntervention, kFilament };

class TurnLocks;

// Holds one key's lock until it is dropped or released.
class TurnGuard {
 public:
  TurnGuard(TurnGuard&& other) noexcept;
  TurnGuard& operator=(TurnGuard&& other) noexcept;
  ~TurnGuard() { release(); }

  const PrintId& key() const { return key_; }
  void release();

 private:
  friend class TurnLocks;
  TurnGuard(TurnLocks* table, PrintId key) : table_(table), key_(key) {}

  TurnLocks* table_;
  PrintId key_;
};

class TurnLocks {
 public:
  explicit TurnLocks(LockOrder order) : order_(order) {}
  TurnLocks(const TurnLocks&) = delete;
  TurnLocks& operator=(const TurnLocks&) = delete;

  // Waits until the key's lock is free and takes it.
  TurnGuard acquire(const PrintId& key);
  // Takes the key's lock when it is free and none waits for it; otherwise
  // none, and the waiters are left alone.
  std::optional<TurnGuard> try_acquire(const PrintId& key);

  // Whether the key has an entry: one is made the first time a key is locked
  // or tried, and kept.
  bool has_entry(const PrintId& key) const;
  // How many threads wait for the key now.
  std::size_t waiting(const PrintId& key) const;

 private:
  friend class TurnGuard;

  struct Queue {
    bool held = false;
    std::size_t waiting = 0;
    std::uint64_t next_ticket = 0;  // the next arrival's place
    std::uint64_t serving = 0;      // the place whose turn comes next
    std::condition_variable released;
  };

  void release(const PrintId& key);

  const LockOrder order_;
  mutable std::mutex mutex_;
  std::map<PrintId, Queue> queues_;
};

}  // namespace halvora
