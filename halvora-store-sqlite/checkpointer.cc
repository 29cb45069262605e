#include "halvora-store-sqlite/checkpointer.h"

#include <sqlite3.h>

#include <utility>

#include "halvora-types/log.h"

namespace halvora::sqlite {

Checkpointer::Checkpointer(Connection connection)
    : connection_(std::move(connection)), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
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

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kPages) return SQLITE_OK;
  auto& checkpointer = *static_cast<Checkpointer*>(self);
  {
    std::lock_guard lock(checkpointer.mutex_);
    checkpointer.due_ = true;
  }
  checkpointer.wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return due_ || stopping_; });
    if (stopping_) return;
    due_ = false;
    lock.unlock();
    // Passive: it copies what no reader still needs and waits for no one; a
    // log it cannot fold whole is taken up again after the next commit.
    const int code = sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr,
                                               SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (code != SQLITE_OK && code != SQLITE_BUSY) {
      halvora::log::error(
          "the database's write-ahead log could not be copied into the database file ({}); "
          "it grows until a later attempt succeeds, so check the state directory's disk",
          sqlite3_errstr(code));
    }
    lock.lock();
    ++checkpoints_;
  }
}

}  // namespace halvora::sqlite
