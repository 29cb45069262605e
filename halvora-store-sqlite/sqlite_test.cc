#include "halvora-store-sqlite/sqlite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "halvora-core/records/charge.h"
#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-store-sqlite/scratch.h"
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
  EXPECT_EQ(version_of(**store), "5");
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
  EXPECT_EQ(version_of(**again), "5");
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
        EXPECT_EQ(version_of(store), "5") << "a fourth opens only now";
        return {};
      });
    });
  }));
  EXPECT_EQ(handles.size(), 3u);
  EXPECT_EQ(store.idle_connections(), 4u);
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

// Nothing at the store's names is followed when it is a link, and a shared
// state directory is not used.
TEST(SqliteStoreTest, PlantedLinksAndAnOpenStateDirectoryAreRefused) {
  tessary::TempDir tmp;
  const auto missing = tmp.root() / "missing";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string error;  // after the state directory's path
  };
  const Case cases[] = {
      {"a link at the database",
       [&](const auto& state) { std::filesystem::create_symlink(missing, state / "halvora.sqlite3"); },
       "/halvora.sqlite3: it is a symbolic link, and the store follows none in its directory"},
      {"a link at the lock",
       [&](const auto& state) { std::filesystem::create_symlink(missing, state / "halvora.lock"); },
       "/halvora.lock: it is a symbolic link, and the store follows none in its directory"},
      {"a link at the images",
       [&](const auto& state) { std::filesystem::create_symlink(tmp.dir("other"), state / "images"); },
       "/images: it is a symbolic link, and the store follows none in its directory"},
      {"a state directory anyone may write", [](const auto& state) { ::chmod(state.c_str(), 0777); },
       " can be written by its group or by others (mode 777): make it private with `chmod 700`, "
       "or give halvora a directory of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = tmp.dir(c.name);
    c.plant(state);
    auto store = SqliteStore::open(state);
    ASSERT_FALSE(store);
    EXPECT_NE(store.error().message().find(state.string() + c.error), std::string::npos)
        << store.error().message();
    EXPECT_FALSE(std::filesystem::exists(missing));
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

}  // namespace
}  // namespace halvora
