#include "halvora-store-sqlite/sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvora-core/records/charge.h"
#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-store-sqlite/sync_count.h"
#include "halvora-store-sqlite/values.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

using sqlite::Connection;
namespace values = sqlite::values;

sqlite3* handle_of(SqliteStore& store) {
  sqlite3* handle = nullptr;
  auto taken = store.on_connection([&](Connection& c) -> StoreResult<void> {
    handle = c.handle();
    return {};
  });
  EXPECT_TRUE(taken);
  return handle;
}

std::string version_of(SqliteStore& store) {
  std::string version;
  EXPECT_TRUE(store.on_connection([&](Connection& c) -> StoreResult<void> {
    auto q = c.query("PRAGMA user_version");
    EXPECT_TRUE(q && q->step().value_or(false));
    version = std::string(q->text(0));
    return {};
  }));
  return version;
}

TEST(SqliteStoreTest, OpensAFreshDirectoryAtTheCurrentVersion) {
  tessary::TempDir tmp;
  const auto state = tmp.root() / "a" / "state";
  auto store = SqliteStore::open(state);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(version_of(**store), std::to_string(sqlite::schema::current_version()));
  struct stat info {};
  ASSERT_EQ(::stat(state.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ((*store)->idle_connections(), 1u);
}

TEST(SqliteStoreTest, OneServerAtATimePerStateDirectory) {
  tessary::TempDir tmp;
  auto first = SqliteStore::open(tmp.root());
  ASSERT_TRUE(first);
  auto second = SqliteStore::open(tmp.root());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "the database failed: the state directory " + tmp.root().string() +
                " is in use by another halvora server: only one server may use a state "
                "directory at a time, so stop the other one or give this one its own directory");

  first->reset();
  auto again = SqliteStore::open(tmp.root());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(version_of(**again), std::to_string(sqlite::schema::current_version()));
}

TEST(SqliteStoreTest, PartialImageFilesLeftByACrashGoAtOpen) {
  tessary::TempDir tmp;
  const auto partial = tmp.file("images/.partial/left.part", "half a picture");
  ASSERT_TRUE(SqliteStore::open(tmp.root()));
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(SqliteStoreTest, IdleConnectionsAreReusedLastInFirstOut) {
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  sqlite3* outer = nullptr;
  sqlite3* inner = nullptr;
  ASSERT_TRUE(store.on_connection([&](Connection& a) -> StoreResult<void> {
    outer = a.handle();
    EXPECT_EQ(store.idle_connections(), 0u);
    // All busy: the pool opens a second connection.
    return store.on_connection([&](Connection& b) -> StoreResult<void> {
      inner = b.handle();
      return {};
    });
  }));
  ASSERT_NE(outer, inner);
  EXPECT_EQ(store.idle_connections(), 2u);
  // The outer one went back last, so it serves next.
  EXPECT_EQ(handle_of(store), outer);

  // A failing operation gives its connection back all the same.
  auto failed = store.on_connection([](Connection& c) -> StoreResult<void> {
    if (auto ran = c.execute("SELECT * FROM nowhere"); !ran) {
      return std::unexpected(values::database_error(ran.error()));
    }
    return {};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the database failed: no such table: nowhere");
  EXPECT_EQ(store.idle_connections(), 2u);
}

TEST(SqliteStoreTest, ConnectionsOpenedAheadWaitInThePoolUntilTaken) {
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  ASSERT_TRUE(store.open_connections(3));
  EXPECT_EQ(store.idle_connections(), 3u);
  ASSERT_TRUE(store.open_connections(2));
  EXPECT_EQ(store.idle_connections(), 3u) << "enough wait already";

  // Three operations at once take the three without opening a fourth.
  std::set<sqlite3*> handles;
  ASSERT_TRUE(store.on_connection([&](Connection& a) -> StoreResult<void> {
    handles.insert(a.handle());
    return store.on_connection([&](Connection& b) -> StoreResult<void> {
      handles.insert(b.handle());
      return store.on_connection([&](Connection& c) -> StoreResult<void> {
        handles.insert(c.handle());
        EXPECT_EQ(store.idle_connections(), 0u);
        EXPECT_EQ(version_of(store), std::to_string(sqlite::schema::current_version())) << "a fourth opens only now";
        return {};
      });
    });
  }));
  EXPECT_EQ(handles.size(), 3u);
  EXPECT_EQ(store.idle_connections(), 4u);
}

// After a burst, the connections it opened are closed but for the few used
// last, which keep serving; a connection in use is never closed.
TEST(SqliteStoreTest, ClosingIdleConnectionsKeepsThoseUsedLast) {
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  ASSERT_TRUE(store.open_connections(5));
  sqlite3* last = nullptr;
  ASSERT_TRUE(store.on_connection([&](Connection& in_use) -> StoreResult<void> {
    store.close_idle_connections(1);
    EXPECT_EQ(store.idle_connections(), 1u);
    EXPECT_TRUE(in_use.execute("SELECT count(*) FROM prints")) << "the one in use was closed";
    last = in_use.handle();
    return {};
  }));
  store.close_idle_connections(1);
  ASSERT_EQ(store.idle_connections(), 1u);
  ASSERT_TRUE(store.on_connection([&](Connection& taken) -> StoreResult<void> {
    EXPECT_EQ(taken.handle(), last) << "the connection used last was not the one kept";
    return {};
  }));
  store.close_idle_connections(3);
  EXPECT_EQ(store.idle_connections(), 1u) << "fewer than kept wait already";
  EXPECT_TRUE(store.open_print(std::nullopt, "benchy.gcode"));
}

// The page cache of a connection, in bytes.
int cache_used(sqlite3* handle) {
  int current = 0, highest = 0;
  sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  return current;
}

// The connections kept after a burst give back what its reads left in their
// page caches.
TEST(SqliteStoreTest, ClosingIdleConnectionsEmptiesTheCachesOfThoseKept) {
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  int read_through = 0;
  ASSERT_TRUE(store.on_connection([&](Connection& connection) -> StoreResult<void> {
    EXPECT_TRUE(connection.execute(
        "CREATE TABLE filler AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 2000) SELECT i, randomblob(500) AS b FROM n"));
    EXPECT_TRUE(connection.execute("SELECT sum(length(b)) FROM filler"));
    read_through = cache_used(connection.handle());
    return {};
  }));
  ASSERT_GT(read_through, 1 << 20) << "the reads filled no cache to empty";
  store.close_idle_connections(1);
  ASSERT_TRUE(store.on_connection([&](Connection& kept) -> StoreResult<void> {
    EXPECT_LT(cache_used(kept.handle()), read_through / 4)
        << "the kept connection holds the burst's pages";
    return {};
  }));
}

// Descriptors of `file` this process holds open.
std::size_t descriptors_of(const std::filesystem::path& file) {
  const auto target = std::filesystem::canonical(file);
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) == target) ++count;
  }
  return count;
}

// SQLite keeps the database descriptor of a connection closed beside
// another's shared lock, so the most connections ever open at once is what
// stays open: many operations at once are served by at most the bound, the
// rest waiting for one given back, and one nested in another never waits.
TEST(SqliteStoreTest, ConnectionsOpenAtOnceStayWithinTheBound) {
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  constexpr std::size_t kBound = SqliteStore::kMaxConnections;
  constexpr std::size_t kOperations = kBound + 8;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t inside = 0;
  std::size_t finished = 0;
  bool nest = false;
  bool nested = false;
  bool release = false;
  const auto wait = [&](std::unique_lock<std::mutex>& lock, auto done) {
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  };
  std::vector<std::thread> operations;
  // A failed check lets every operation go before the threads are joined.
  struct Released {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& release;
    std::vector<std::thread>& operations;
    ~Released() {
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      changed.notify_all();
      for (auto& operation : operations) operation.join();
    }
  } released{mutex, changed, release, operations};
  for (std::size_t i = 0; i < kOperations; ++i) {
    operations.emplace_back([&] {
      auto ran = store.on_connection([&](Connection& connection) -> StoreResult<void> {
        EXPECT_TRUE(connection.execute("SELECT count(*) FROM prints"));
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        wait(lock, [&] { return nest || release; });
        if (std::exchange(nest, false)) {
          lock.unlock();
          auto inner = store.on_connection([](Connection& c) -> StoreResult<void> {
            if (auto ran = c.execute("SELECT 1"); !ran) {
              return std::unexpected(values::database_error(ran.error()));
            }
            return {};
          });
          lock.lock();
          nested = inner.has_value();
          changed.notify_all();
        }
        wait(lock, [&] { return release; });
        return {};
      });
      EXPECT_TRUE(ran);
      std::lock_guard lock(mutex);
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(wait(lock, [&] { return inside >= kBound; }));
  lock.unlock();
  // Long enough for an operation that did not wait to have come in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  lock.lock();
  EXPECT_EQ(inside, kBound) << "more connections were open at once than the bound";
  // One connection more: the checkpointer's own.
  EXPECT_LE(descriptors_of(store.state_dir() / sqlite::schema::kDatabaseFile), kBound + 1);
  nest = true;
  changed.notify_all();
  EXPECT_TRUE(wait(lock, [&] { return nested; })) << "a nested operation waited at the bound";
  release = true;
  changed.notify_all();
  EXPECT_TRUE(wait(lock, [&] { return finished == kOperations; }));
  EXPECT_EQ(inside, kOperations);
  EXPECT_LE(store.idle_connections(), kBound + 1);
}

// What the server's stop does last: the log's commits reach the database
// file and the log is left empty.
TEST(SqliteStoreTest, FoldingTheLogCopiesItIntoTheDatabaseAndEmptiesIt) {
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  const auto log = store.state_dir() / "halvora.sqlite3-wal";
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.open_print(std::nullopt, "benchy.gcode"));
  ASSERT_GT(std::filesystem::file_size(log), 0u);

  auto folded = store.fold_log();
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_TRUE(*folded);
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  // With the log empty, what is read comes from the database file.
  auto prints = store.open_prints();
  ASSERT_TRUE(prints);
  EXPECT_EQ(prints->size(), 20u);
}

// Every commit syncs the log once, and folding the log back costs a few syncs
// per thousand pages rather than two for nearly every commit once the log
// has grown past them.
TEST(SqliteStoreTest, AnAnsweredWriteCostsOneSyncFoldsIncluded) {
  sqlite::count_syncs();
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  const PrintId print = store.open_print(std::nullopt, "benchy.gcode")->id;
  constexpr int kThreads = 4;
  constexpr int kAppendsEach = 200;  // some 5 pages each: several folds in all
  const sqlite::SyncTally before = sqlite::synced();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAppendsEach; ++i) {
        EventDraft draft = draft_of("print_started", codec::Value::object({}), Timestamp::now(), print);
        draft.raw = RawBytes(std::vector<std::uint8_t>(4000, 7));
        EXPECT_TRUE(store.append_event(draft));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const sqlite::SyncTally tally = sqlite::synced() - before;

  EXPECT_EQ(tally.commits, static_cast<std::uint64_t>(kThreads * kAppendsEach));
  EXPECT_GE(tally.database_syncs, 1u) << "no fold ran";
  EXPECT_LE(tally.syncs_per_commit(), 1.1)
      << tally.log_syncs << " syncs of the log and " << tally.database_syncs
      << " of the database file for " << tally.commits << " commits";
}

TEST(SqliteStoreTest, AConnectionThatCannotBeOpenedFailsTheOperationAlone) {
  ScratchStore scratch;
  SqliteStore& store = *scratch.store();
  const auto moved = scratch.dir() / "moved";
  ASSERT_TRUE(store.on_connection([&](Connection&) -> StoreResult<void> {
    // The only connection is busy and the database is no longer where it was.
    std::filesystem::rename(store.state_dir(), moved);
    auto failed = store.prints();
    std::filesystem::rename(moved, store.state_dir());
    EXPECT_FALSE(failed);
    if (!failed) return {};
    EXPECT_TRUE(std::holds_alternative<StoreError::Database>(failed.error().cause));
    EXPECT_NE(failed.error().message().find("No such file or directory"), std::string::npos)
        << failed.error().message();
    return {};
  }));
  EXPECT_EQ(store.idle_connections(), 1u);
}

// A removed database would take later writes into a file nobody opens again.
TEST(SqliteStoreTest, ADatabaseFileRemovedOrReplacedFailsTheNextOperation) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    ScratchStore scratch;
    ASSERT_TRUE(scratch->open_print(std::nullopt, "before.gcode"));
    const auto file = scratch->state_dir() / sqlite::schema::kDatabaseFile;
    ASSERT_TRUE(std::filesystem::remove(file));
    if (replaced) std::ofstream(file) << "";
    auto after = scratch->open_print(std::nullopt, "after.gcode");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(),
              StoreError::database(
                  "the database file " + file.string() + " is no longer the one the store opened (" +
                  (replaced ? "another file is there now" : "No such file or directory") +
                  "): what is written now would be lost, so restart halvora to open the file anew"));
  }
}

// Nothing at the store's names is followed when it is a link: one at the
// database refuses the store, one at the lock or at images/ is replaced by
// the store's own. A shared state directory is not used.
TEST(SqliteStoreTest, PlantedLinksAndAnOpenStateDirectoryAreRefusedOrReplaced) {
  tessary::TempDir tmp;
  const auto missing = tmp.root() / "missing";
  // Where a planted images/ leads: a partial file that a start must not remove.
  const auto other = tmp.dir("other");
  const auto kept = tmp.file("other/.partial/kept.part", "keep");
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
    std::optional<std::string> error;  // after the state directory's path; none: it opens
  };
  const Case cases[] = {
      {"a link at the database",
       [&](const auto& state) { std::filesystem::create_symlink(missing, state / "halvora.sqlite3"); },
       "/halvora.sqlite3: it is a symbolic link, and the store follows none in its directory"},
      {"a link at the lock",
       [&](const auto& state) { std::filesystem::create_symlink(missing, state / "halvora.lock"); },
       std::nullopt},
      {"a link at the images",
       [&](const auto& state) { std::filesystem::create_symlink(other, state / "images"); },
       std::nullopt},
      {"a state directory anyone may write", [](const auto& state) { ::chmod(state.c_str(), 0777); },
       " can be written by its group or by others (mode 777): make it private with `chmod 700`, "
       "or give halvora a directory of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = tmp.dir(c.name);
    c.plant(state);
    auto store = SqliteStore::open(state);
    if (c.error) {
      ASSERT_FALSE(store);
      EXPECT_NE(store.error().message().find(state.string() + *c.error), std::string::npos)
          << store.error().message();
    } else {
      ASSERT_TRUE(store) << store.error().message();
      for (const char* name : {"halvora.lock", "images"}) {
        EXPECT_FALSE(std::filesystem::is_symlink(state / name)) << name;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(tessary::read_file(kept), "keep");
  }
}

TEST(SqliteStoreTest, ARefusedWriteNamesTheMissingParentOrElseTheFirst) {
  ScratchStore scratch;
  auto print = scratch->open_print(std::nullopt, std::nullopt);
  ASSERT_TRUE(print);
  const std::string known = print->id.to_string();
  const std::string unknown = PrintId::mint().to_string();
  using Table = SqliteStore::ParentTable;

  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    // A duplicate key: a constraint failure whose parents all exist.
    auto duplicate = c.run("INSERT INTO prints SELECT * FROM prints");
    EXPECT_FALSE(duplicate);
    if (duplicate) return {};
    const sqlite::Failure& failure = duplicate.error();
    EXPECT_EQ(SqliteStore::refusal(c, failure,
                                   {{"a.print_id", Table::kPrints, known},
                                    {"b.event_id", Table::kEvents, unknown}}),
              StoreError::constraint("b.event_id"));
    EXPECT_EQ(SqliteStore::refusal(c, failure, {{"a.print_id", Table::kPrints, known}}),
              StoreError::constraint("a.print_id"));
    EXPECT_EQ(SqliteStore::refusal(c, failure, {}), StoreError::constraint("a declared constraint"));
    EXPECT_EQ(SqliteStore::refusal(c, sqlite::Failure{SQLITE_BUSY, "database is locked"},
                                   {{"a.print_id", Table::kPrints, unknown}}),
              StoreError::database("database is locked"));
    return {};
  }));
}

TEST(SqliteStoreTest, EveryFileOfTheStoreIsClosedOnExec) {
  ScratchStore scratch;
  ASSERT_TRUE(scratch->open_print(std::nullopt, std::nullopt));  // opens the WAL too
  const std::string dir = std::filesystem::canonical(scratch.dir()).string();
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with(dir)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++seen;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  EXPECT_GE(seen, 3);  // the lock file, the database and its journal
}

// Column values that a reader must refuse, or read as absent.
TEST(SqliteStoreTest, StoredValuesReadBackOnlyInTheirOwnSpelling) {
  ScratchStore scratch;
  struct Case {
    const char* select;
    const char* refusal;  // empty when the value reads
  };
  const std::vector<Case> ids = {
      {"SELECT '0190b3c8-7e4a-7c3d-8a2b-4f5e6d7c8b9a'", ""},
      {"SELECT '0190B3C8-7E4A-7C3D-8A2B-4F5E6D7C8B9A'",
       "column 0 holding text does not read: PrintId is not valid: expected the lowercase "
       "spelling, found an uppercase character in \"0190B3C8-7E4A-7C3D-8A2B-4F5E6D7C8B9A\""},
      {"SELECT 7", "column 0 holding integer does not read: expected text"},
  };
  const std::vector<Case> instants = {
      {"SELECT '2024-05-01T12:00:00.000000000Z'", ""},
      {"SELECT '2024-05-01T12:00:00'", "column 0 holding text does not read: not an RFC 3339 "},
  };
  const std::vector<Case> outcomes = {
      {"SELECT 'failed'", ""},
      {"SELECT 'Failed'", "column 0 holding text does not read: unknown variant `Failed`"},
  };
  auto check = [&](const std::vector<Case>& cases, auto read) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.select);
      ASSERT_TRUE(scratch->on_connection([&](Connection& connection) -> StoreResult<void> {
        auto row = connection.query(c.select);
        EXPECT_TRUE(row && row->step().value_or(false));
        auto value = read(*row);
        if (*c.refusal == '\0') {
          EXPECT_TRUE(value) << value.error().message();
        } else {
          EXPECT_FALSE(value);
          if (!value) {
            EXPECT_TRUE(value.error().message().starts_with(
                std::string("the database failed: ") + c.refusal))
                << value.error().message();
          }
        }
        return {};
      }));
    }
  };
  check(ids, [](const sqlite::Statement& row) { return values::parsed<PrintId>(row, 0); });
  check(instants, [](const sqlite::Statement& row) { return values::parsed<Timestamp>(row, 0); });
  // A column that may be NULL reads and refuses the others alike.
  check(ids, [](const sqlite::Statement& row) { return values::parsed_option<PrintId>(row, 0); });
  check(instants,
        [](const sqlite::Statement& row) { return values::parsed_option<Timestamp>(row, 0); });
  check(outcomes, [](const sqlite::Statement& row) {
    return values::from_tag(row, 0, &read_print_outcome);
  });

  ASSERT_TRUE(scratch->on_connection([&](Connection& connection) -> StoreResult<void> {
    auto row = connection.query("SELECT NULL");
    EXPECT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(values::parsed_option<PrintId>(*row, 0).value(), std::nullopt);
    EXPECT_EQ(values::parsed_option<Timestamp>(*row, 0).value(), std::nullopt);
    EXPECT_EQ(values::from_json_option<PrinterState>(*row, 0).value(), std::nullopt);
    return {};
  }));
}

TEST(SqliteStoreTest, ValuesAreWrittenCompactAndNamesBare) {
  EXPECT_EQ(values::json_text(PrinterState::unknown("Booting")), R"({"unknown":"Booting"})");
  EXPECT_EQ(values::tag_text(to_json(PrintOutcome::kCancelled)), "cancelled");
  EXPECT_EQ(values::tag_text(PrinterState::unknown("x").to_json()),
            std::unexpected(StoreError::database(
                R"(expected a value spelled as one string, found {"unknown":"x"})")));
}


// --- Another process at the database while the store is open. ---------------

// A store held by a child process of its own, which commits prints when told
// to; the test stands for everyone outside it. The child is killed, never
// stopped, so nothing it holds is closed tidily.
class StoreInAChild {
 public:
  explicit StoreInAChild(const std::filesystem::path& state_dir) {
    int to_child[2];
    int from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      serve(state_dir, to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
    opened_ = answered();
  }
  StoreInAChild(const StoreInAChild&) = delete;
  StoreInAChild& operator=(const StoreInAChild&) = delete;
  ~StoreInAChild() {
    kill();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  bool opened() const { return opened_; }
  pid_t pid() const { return pid_; }

  // Each print committed before this returns true.
  bool commit(int prints) {
    return ::write(to_, &prints, sizeof prints) == sizeof prints && answered();
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  [[noreturn]] static void serve(const std::filesystem::path& state_dir, int in, int out) {
    auto store = SqliteStore::open(state_dir);
    // As the server does at start, a connection for each request thread.
    char ok = store && (*store)->open_connections(4) ? 1 : 0;
    if (::write(out, &ok, 1) != 1 || !ok) ::_exit(1);
    for (int prints = 0; ::read(in, &prints, sizeof prints) == sizeof prints;) {
      for (int i = 0; i < prints && ok; ++i) {
        ok = (*store)->open_print(std::nullopt, "a.gcode") ? 1 : 0;
      }
      if (::write(out, &ok, 1) != 1) break;
    }
    ::pause();
    ::_exit(0);
  }

  bool answered() {
    char ok = 0;
    return ::read(from_, &ok, 1) == 1 && ok == 1;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool opened_ = false;
};

// Runs `work` in a child process of its own; true when it exited 0.
bool in_another_process(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// What the `sqlite3` shell does with the database: opens it read-write,
// reads, optionally copies it with `.backup`, and closes it.
bool as_the_sqlite3_shell(const std::filesystem::path& database,
                          const std::optional<std::filesystem::path>& backup) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) ==
                SQLITE_OK;
  if (ok && backup) {
    sqlite3* copy = nullptr;
    ok = sqlite3_open(backup->c_str(), &copy) == SQLITE_OK;
    sqlite3_backup* step = ok ? sqlite3_backup_init(copy, "main", db, "main") : nullptr;
    ok = step != nullptr && sqlite3_backup_step(step, -1) == SQLITE_DONE;
    if (step != nullptr) ok = sqlite3_backup_finish(step) == SQLITE_OK && ok;
    sqlite3_close(copy);
  }
  return sqlite3_close(db) == SQLITE_OK && ok;
}

std::size_t prints_in(const std::filesystem::path& state_dir) {
  auto store = SqliteStore::open(state_dir);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return 0;
  auto prints = (*store)->prints();
  EXPECT_TRUE(prints);
  return prints ? prints->size() : 0;
}

// An outside reader that takes itself for the database's only user folds
// the log back and deletes it when it closes, and whatever the store commits
// later would go into the deleted files. The store holds its shared lock on
// the database for as long as it is open, so the reader leaves them alone:
// a backup taken while the server runs is safe, and a crash after it loses
// no commit.
TEST(SqliteStoreTest, AnOutsideReaderWhileTheStoreIsOpenCostsNoCommit) {
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "a backup" : "a read");
    tessary::TempDir tmp;
    const auto state = tmp.dir("state");
    const auto database = state / sqlite::schema::kDatabaseFile;
    const auto copy = tmp.root() / "backup.sqlite3";
    StoreInAChild child(state);
    ASSERT_TRUE(child.opened());
    ASSERT_TRUE(child.commit(5));

    ASSERT_TRUE(in_another_process([&] {
      return as_the_sqlite3_shell(database, backup ? std::optional(copy) : std::nullopt);
    }));
    EXPECT_TRUE(std::filesystem::exists(database.string() + "-wal"));
    ASSERT_TRUE(child.commit(10));
    child.kill();

    EXPECT_EQ(prints_in(state), 15u);
    if (backup) {
      const auto restored = tmp.dir("restored");
      std::filesystem::copy_file(copy, restored / sqlite::schema::kDatabaseFile);
      EXPECT_EQ(prints_in(restored), 5u);
    }
  }
}

// Seen from another process: the store holds a read lock on the range of
// bytes SQLite's readers lock, whatever connections it opened since.
TEST(SqliteStoreTest, AnOpenStoreHoldsItsSharedLockOnTheDatabase) {
  tessary::TempDir tmp;
  StoreInAChild child(tmp.root());
  ASSERT_TRUE(child.opened());
  ASSERT_TRUE(child.commit(1));

  const int fd = ::open((tmp.root() / sqlite::schema::kDatabaseFile).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  constexpr off_t kPendingByte = 0x40000000;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kPendingByte + 2;  // the shared range, after the pending and reserved bytes
  probe.l_len = 510;
  ASSERT_EQ(::fcntl(fd, F_GETLK, &probe), 0);
  ::close(fd);
  EXPECT_EQ(probe.l_type, F_RDLCK);
  EXPECT_EQ(probe.l_pid, child.pid());
}

// A state directory on a small memory file system filled to its last byte,
// after a server stopped or was killed there: there is no room for SQLite's
// shared-memory index, and the store opens alone, reads what is stored,
// refuses a write for room in a sentence naming the directory, and writes
// again once there is room.
TEST(SqliteStoreTest, AStoreOnAFullFileSystemReadsAndWritesAgainOnceThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system to fill needs root";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "after a kill" : "after a stop");
    tessary::TempDir tmp;
    const auto state = tmp.root() / "state";
    std::filesystem::create_directories(state);
    if (::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "no memory file system could be mounted here: " << std::strerror(errno);
    }
    struct Unmount {
      std::filesystem::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{state};
    if (killed) {
      StoreInAChild child(state);
      ASSERT_TRUE(child.opened());
      ASSERT_TRUE(child.commit(3));
      child.kill();
    } else {
      auto store = SqliteStore::open(state);
      ASSERT_TRUE(store) << store.error().message();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE((*store)->open_print(std::nullopt, "a.gcode"));
    }
    {
      const int fd = ::open((state / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      const std::string block(4096, 'x');
      for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
      }
      ::close(fd);
    }

    auto store = SqliteStore::open(state);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE((*store)->one_connection());
    auto prints = (*store)->prints();
    ASSERT_TRUE(prints) << prints.error().message();
    EXPECT_EQ(prints->size(), 3u);
    auto refused = (*store)->open_print(std::nullopt, "b.gcode");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<StoreError::Full>(refused.error().cause))
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("the file system of " + state.string() +
                                             " has no room left"),
              std::string::npos)
        << refused.error().message();

    std::filesystem::remove(state / "filler");
    auto written = (*store)->open_print(std::nullopt, "b.gcode");
    ASSERT_TRUE(written) << written.error().message();
    prints = (*store)->prints();
    ASSERT_TRUE(prints) << prints.error().message();
    EXPECT_EQ(prints->size(), 4u);
    // The next open shares the database again.
    store->reset();
    auto again = SqliteStore::open(state);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE((*again)->one_connection());
  }
}

}  // namespace
}  // namespace halvora
