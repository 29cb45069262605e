// Folds the write-ahead log back into the database file on a thread of its
// own. SQLite would otherwise do it inside the commit that fills the log, and
// that commit, an agent's action among them, would wait for the copy and its
// syncs: milliseconds where a commit takes a tenth of one.
//
// Writers that never pause must still let the fold through: a commit waits
// while the fold wants the writers' lock, which it would otherwise seldom find
// free between one writer's commit and the next one's begin, and a commit
// that leaves the log `kMostPages` long waits for the fold under way, however
// late its thread is scheduled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "halvora-store-sqlite/db.h"

struct sqlite3;

namespace halvora::sqlite {

class Checkpointer {
 public:
  // SQLite's own threshold: a log of this many pages is folded back.
  static constexpr int kPages = 1000;
  // How long a fold waits for the writers' lock and for the readers still on
  // the log before it gives up until the log has grown by `kPages` more: the
  // longest a long read can make the writers wait, once in a fold.
  static constexpr std::chrono::milliseconds kMostWait{250};
  // A log this long holds each commit until the fold under way ends: a fold
  // fallen a whole threshold behind does not fall further.
  static constexpr int kMostPages = 2 * kPages;

  // Checkpoints through `connection`, a connection of its own. `pause`, when
  // given, runs on the checkpointer's thread before each fold and between
  // its tries for a lock: tests stand a slow scheduler in there.
  explicit Checkpointer(Connection connection, std::function<void()> pause = {});
  // Stops after the checkpoint under way, if any.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // From now on `connection`'s commits leave the checkpoints to this
  // checkpointer, waking it once the log holds `kPages` pages, and wait for
  // it as above. The checkpointer must outlive the connection.
  void watch(Connection& connection);

  // How many folds have run, whatever their outcome.
  int checkpoints() const;
  // How many commits wait for the fold under way.
  int held() const;

 private:
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  static int on_busy(void* self, int tries);
  void run();
  // Copies the whole log into the database file; false when it could not.
  bool fold();

  Connection connection_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable folded_;  // a fold ended
  std::function<void()> pause_;
  bool due_ = false;         // from the commit that wakes a fold until that fold ends
  bool restarting_ = false;  // the fold wants the writers' lock
  int held_ = 0;
  bool stopping_ = false;
  int checkpoints_ = 0;
  int log_pages_ = 0;   // the log's size at the last commit
  int gave_up_at_ = 0;  // the log's size when a fold last gave up, else 0
  std::chrono::steady_clock::time_point wait_until_;  // the thread's own
  std::thread thread_;  // started once the rest is ready
};

}  // namespace halvora::sqlite
