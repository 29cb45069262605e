#include "halvora-store-sqlite/sqlite.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "halvora-store-sqlite/images.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {
namespace {

// One constant probe per parent table: table names never come from a caller.
std::string_view probe_of(SqliteStore::ParentTable table) {
  switch (table) {
    case SqliteStore::ParentTable::kPrints:
      return "SELECT EXISTS(SELECT 1 FROM prints WHERE id = ?1)";
    case SqliteStore::ParentTable::kEvents:
      return "SELECT EXISTS(SELECT 1 FROM events WHERE id = ?1)";
    case SqliteStore::ParentTable::kActions:
      return "SELECT EXISTS(SELECT 1 FROM actions WHERE id = ?1)";
    case SqliteStore::ParentTable::kSpools:
      return "SELECT EXISTS(SELECT 1 FROM spools WHERE id = ?1)";
  }
  return {};
}

// False only when the probe answered that no such row exists.
bool parent_missing(sqlite::Connection& connection, const SqliteStore::Parent& parent) {
  auto probe = connection.prepare(probe_of(parent.table));
  if (!probe || !probe->bind(1, parent.id)) return false;
  auto row = probe->step();
  return row && *row && probe->integer(0) == 0;
}

// Connections this thread has taken and not given back, of any store: a
// thread that holds one never waits for another, which could be its own.
thread_local std::size_t connections_held = 0;

// The identity of the file at `path`, not following a link.
std::expected<SqliteStore::FileIdentity, int> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return SqliteStore::FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                   static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

SqliteStore::SqliteStore(std::filesystem::path state_dir, sqlite::schema::Sync sync,
                         sqlite::DirectoryHold hold, sqlite::Connection first,
                         FileIdentity database_identity,
                         std::unique_ptr<sqlite::Checkpointer> checkpointer)
    : state_dir_(std::move(state_dir)),
      database_(state_dir_ / sqlite::schema::kDatabaseFile),
      sync_(sync),
      database_identity_(database_identity),
      hold_(std::move(hold)),
      checkpointer_(std::move(checkpointer)) {
  checkpointer_->watch(first);
  idle_.push_back(std::move(first));
  open_ = 1;
}

SqliteStore::SqliteStore(std::filesystem::path state_dir, sqlite::schema::Sync sync,
                         sqlite::DirectoryHold hold, sqlite::Connection alone,
                         FileIdentity database_identity)
    : state_dir_(std::move(state_dir)),
      database_(state_dir_ / sqlite::schema::kDatabaseFile),
      sync_(sync),
      alone_(true),
      database_identity_(database_identity),
      hold_(std::move(hold)) {
  idle_.push_back(std::move(alone));
  open_ = 1;
}

StoreResult<std::shared_ptr<SqliteStore>> SqliteStore::open(
    const std::filesystem::path& state_dir, sqlite::schema::Sync sync) {
  using sqlite::schema::Locking;
  // Checked before SQLite maps its index: where the file system cannot back
  // that map's pages, the first write to it ends the process.
  std::error_code ignored;
  const bool short_of_room = std::filesystem::is_directory(state_dir, ignored) &&
                             sqlite::schema::short_of_room(state_dir);
  if (short_of_room) return open_as(state_dir, sync, Locking::kAlone);
  auto shared = open_as(state_dir, sync, Locking::kShared);
  if (shared || !std::holds_alternative<StoreError::Full>(shared.error().cause)) return shared;
  return open_as(state_dir, sync, Locking::kAlone);
}

StoreResult<std::shared_ptr<SqliteStore>> SqliteStore::open_as(
    const std::filesystem::path& state_dir, sqlite::schema::Sync sync,
    sqlite::schema::Locking locking) {
  if (auto made = sqlite::create_private_directories(state_dir); !made) {
    return std::unexpected(StoreError::io(std::move(made.error())));
  }
  if (auto checked = sqlite::check_state_directory(state_dir); !checked) {
    return std::unexpected(StoreError::io(std::move(checked.error())));
  }
  auto hold = sqlite::DirectoryHold::take(state_dir);
  if (!hold) return std::unexpected(StoreError::database(std::move(hold.error())));
  // Holding the directory, no other writer's partial file can be among them.
  if (auto removed = sqlite::images::remove_partial_files(state_dir); !removed) {
    return std::unexpected(StoreError::io(std::move(removed.error())));
  }
  const auto file = state_dir / sqlite::schema::kDatabaseFile;
  auto first = sqlite::schema::open_database_as(file, sync, locking);
  if (!first) return std::unexpected(sqlite::values::database_error(first.error()));
  auto identity = identity_of(file);
  if (!identity) {
    return std::unexpected(
        StoreError::database(fmt::format("{}: {}", file.string(), std::strerror(identity.error()))));
  }
  if (locking == sqlite::schema::Locking::kAlone) {
    return std::shared_ptr<SqliteStore>(
        new SqliteStore(state_dir, sync, std::move(*hold), std::move(*first), *identity));
  }
  auto own = sqlite::schema::connect(file, sync);
  if (!own) return std::unexpected(sqlite::values::database_error(own.error()));
  return std::shared_ptr<SqliteStore>(
      new SqliteStore(state_dir, sync, std::move(*hold), std::move(*first), *identity,
                      std::make_unique<sqlite::Checkpointer>(std::move(*own))));
}

StoreResult<sqlite::Connection> SqliteStore::take() {
  if (auto identity = identity_of(database_); identity != database_identity_) {
    return std::unexpected(StoreError::database(fmt::format(
        "the database file {} is no longer the one the store opened ({}): what is written now "
        "would be lost, so restart halvora to open the file anew",
        database_.string(),
        identity ? "another file is there now" : std::strerror(identity.error()))));
  }
  std::unique_lock lock(idle_mutex_);
  const std::size_t most = alone_ ? 1 : kMaxConnections;
  if (connections_held == 0) {
    given_back_.wait(lock, [&] { return !idle_.empty() || open_ < most; });
  } else if (alone_ && idle_.empty()) {
    // A second connection would wait for the lock the first holds.
    return std::unexpected(StoreError::database(
        "the store reads through one connection, and this thread holds it already"));
  }
  if (!idle_.empty()) {
    sqlite::Connection connection = std::move(idle_.back());
    idle_.pop_back();
    ++connections_held;
    return connection;
  }
  ++open_;
  lock.unlock();
  auto opened = connect();
  if (!opened) {
    lock.lock();
    --open_;
    given_back_.notify_one();
    return opened;
  }
  ++connections_held;
  return opened;
}

StoreResult<sqlite::Connection> SqliteStore::connect() {
  auto opened = sqlite::schema::connect(database_, sync_);
  if (!opened) return std::unexpected(sqlite::values::database_error(opened.error()));
  if (checkpointer_) checkpointer_->watch(*opened);
  return std::move(*opened);
}

void SqliteStore::give_back(sqlite::Connection connection) {
  // A transaction a failed operation left open must not reach the next one.
  connection.rollback_quietly();
  --connections_held;
  {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(std::move(connection));
  }
  given_back_.notify_one();
}

StoreResult<void> SqliteStore::open_connections(std::size_t count) {
  if (alone_) return {};
  std::vector<sqlite::Connection> opened;
  const auto room_for_one = [&] {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() + opened.size() >= count || open_ >= kMaxConnections) return false;
    ++open_;
    return true;
  };
  // On a failure, the connections opened so far are closed with the one that failed.
  const auto not_opened = [&] {
    {
      std::lock_guard lock(idle_mutex_);
      open_ -= opened.size() + 1;
    }
    given_back_.notify_all();
  };
  while (room_for_one()) {
    auto connection = connect();
    if (!connection) {
      not_opened();
      return std::unexpected(std::move(connection.error()));
    }
    if (auto read = connection->execute("SELECT count(*) FROM sqlite_schema"); !read) {
      not_opened();
      return std::unexpected(sqlite::values::database_error(read.error()));
    }
    opened.push_back(std::move(*connection));
  }
  std::lock_guard lock(idle_mutex_);
  for (auto& connection : opened) idle_.push_back(std::move(connection));
  return {};
}

StoreResult<bool> SqliteStore::fold_log() {
  return on_connection([](sqlite::Connection& connection) -> StoreResult<bool> {
    // One row: whether a reader kept it busy, the log's pages, those copied.
    auto folded = connection.query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!folded) return std::unexpected(sqlite::values::database_error(folded.error()));
    auto row = folded->step();
    if (!row) return std::unexpected(sqlite::values::database_error(row.error()));
    return *row && folded->integer(0) == 0;
  });
}

void SqliteStore::close_idle_connections(std::size_t keep) {
  std::vector<sqlite::Connection> closing;
  {
    std::lock_guard lock(idle_mutex_);
    // The most recently given back are last.
    const std::size_t closed = idle_.size() > keep ? idle_.size() - keep : 0;
    const auto oldest = idle_.begin();
    const auto end = oldest + static_cast<std::ptrdiff_t>(closed);
    closing.assign(std::make_move_iterator(oldest), std::make_move_iterator(end));
    idle_.erase(oldest, end);
    // Those kept give back the pages a burst's reads left in their caches.
    // They stay in the pool meanwhile, or a request arriving now would open
    // one more; emptying a cache is quick.
    for (sqlite::Connection& connection : idle_) (void)connection.execute("PRAGMA shrink_memory");
  }
  // Closed outside the lock, so that no request waits on it.
  const std::size_t closed = closing.size();
  closing.clear();
  {
    std::lock_guard lock(idle_mutex_);
    open_ -= closed;
  }
  given_back_.notify_all();
}

std::size_t SqliteStore::idle_connections() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

StoreError SqliteStore::refusal(sqlite::Connection& connection, const sqlite::Failure& failure,
                                std::initializer_list<Parent> parents) {
  if (!failure.is_constraint()) return sqlite::values::database_error(failure);
  for (const Parent& parent : parents) {
    if (parent_missing(connection, parent)) return StoreError::constraint(std::string(parent.column));
  }
  if (parents.size() == 0) return StoreError::constraint("a declared constraint");
  return StoreError::constraint(std::string(parents.begin()->column));
}

}  // namespace halvora
