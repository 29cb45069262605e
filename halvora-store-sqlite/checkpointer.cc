#include "halvora-store-sqlite/checkpointer.h"

#include <sqlite3.h>

#include <utility>

#include "halvora-types/log.h"

namespace halvora::sqlite {
namespace {

void report(int code) {
  if (code == SQLITE_OK || code == SQLITE_BUSY) return;
  halvora::log::error(
      "the database's write-ahead log could not be copied into the database file ({}); "
      "it grows until a later attempt succeeds, so check the state directory's disk",
      sqlite3_errstr(code));
}

}  // namespace

Checkpointer::Checkpointer(Connection connection, std::function<void()> pause)
    : connection_(std::move(connection)), pause_(std::move(pause)) {
  sqlite3_busy_handler(connection_.handle(), &Checkpointer::on_busy, this);
  thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  folded_.notify_all();
  thread_.join();
}

void Checkpointer::watch(Connection& connection) {
  // Replaces the connection's own checkpoints, which are this same hook.
  sqlite3_wal_hook(connection.handle(), &Checkpointer::on_commit, this);
}

int Checkpointer::checkpoints() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

int Checkpointer::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  auto& checkpointer = *static_cast<Checkpointer*>(self);
  std::unique_lock lock(checkpointer.mutex_);
  checkpointer.log_pages_ = pages;
  // A log that started over since a fold gave up is due at the usual size.
  if (pages < checkpointer.gave_up_at_) checkpointer.gave_up_at_ = 0;
  if (!checkpointer.due_) {
    if (pages < checkpointer.gave_up_at_ + kPages) return SQLITE_OK;
    checkpointer.due_ = true;
    checkpointer.wake_.notify_one();
  }
  if (!checkpointer.restarting_ && pages < checkpointer.gave_up_at_ + kMostPages) {
    return SQLITE_OK;
  }
  // The fold's waits end by `kMostWait`, and then only its copy keeps the
  // commit waiting, even one whose own thread holds the reader it waits for.
  const int fold = checkpointer.checkpoints_;
  ++checkpointer.held_;
  checkpointer.folded_.wait(
      lock, [&] { return checkpointer.checkpoints_ != fold || checkpointer.stopping_; });
  --checkpointer.held_;
  return SQLITE_OK;
}

int Checkpointer::on_busy(void* self, int) {
  // Short naps: while the fold waits out the log's last readers it holds the
  // writers off, and SQLite's own waits grow to tens of milliseconds.
  auto& checkpointer = *static_cast<Checkpointer*>(self);
  if (std::chrono::steady_clock::now() >= checkpointer.wait_until_) return 0;
  if (checkpointer.pause_) checkpointer.pause_();
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  return 1;
}

bool Checkpointer::fold() {
  sqlite3* db = connection_.handle();
  // The bulk of the copy and both files' syncs, while the writers go on.
  report(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr));
  // Then the few pages committed meanwhile, the writers held off for that
  // copy alone, and the log's last readers waited out: the next commit writes
  // the log from its start again. A passive copy alone never catches up with
  // writers that keep committing, and the log would grow for as long as they
  // do, waking a fold, and its two syncs, after nearly every commit.
  {
    std::lock_guard lock(mutex_);
    restarting_ = true;
  }
  wait_until_ = std::chrono::steady_clock::now() + kMostWait;
  const int code =
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  report(code);
  return code == SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return due_ || stopping_; });
    if (stopping_) return;
    lock.unlock();
    if (pause_) pause_();
    const bool folded = fold();
    lock.lock();
    // Commits during the fold did not wake another: it folded them too, or
    // could not, and then the log is taken up again once it has grown.
    gave_up_at_ = folded ? 0 : log_pages_;
    due_ = false;
    restarting_ = false;
    ++checkpoints_;
    folded_.notify_all();
  }
}

}  // namespace halvora::sqlite
