#include "halvora-store-sqlite/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "halvora-store-sqlite/query_watch.h"
#include "halvora-store-sqlite/sqlite.h"
#include "tessary-core/io/test_support.h"

namespace halvora::sqlite::schema {
namespace {

std::string text_of(Connection& db, std::string_view sql) {
  auto query = db.prepare(sql);
  EXPECT_TRUE(query) << query.error().text;
  if (!query) return {};
  auto row = query->step();
  if (!row || !*row) return "<no row>";
  return query->is_null(0) ? "<null>" : std::string(query->text(0));
}

std::vector<std::string> column(Connection& db, std::string_view sql) {
  std::vector<std::string> values;
  auto query = db.prepare(sql);
  EXPECT_TRUE(query) << query.error().text;
  while (query && query->step().value_or(false)) values.emplace_back(query->text(0));
  return values;
}

// A file at `version`, made by the migrations up to it and nothing else.
void migrate_to(const std::filesystem::path& file, std::uint32_t version) {
  auto db = connect(file);
  ASSERT_TRUE(db);
  for (const Migration& m : migrations()) {
    if (m.version > version) break;
    ASSERT_TRUE(db->execute(m.sql));
    ASSERT_TRUE(db->execute(m.set_version));
  }
}

class SchemaTest : public ::testing::Test {
 protected:
  tessary::TempDir tmp;
  std::filesystem::path file = tmp.root() / kDatabaseFile;
};

TEST_F(SchemaTest, AFreshFileGetsEveryTableAndIndexAtTheCurrentVersion) {
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(text_of(*db, "PRAGMA user_version"), std::to_string(current_version()));
  EXPECT_EQ(column(*db,
                   "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                   "AND strict = 1 AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"actions", "charges", "events", "executions", "file_tallies",
                                      "images", "interventions", "manifests", "notify_cursor",
                                      "notify_marks", "notify_outbox", "pending_charges",
                                      "print_positions", "print_settlements", "prints",
                                      "sessions", "spools", "turn_spending"}));
  EXPECT_EQ(column(*db,
                   "SELECT name FROM sqlite_schema WHERE type = 'index' "
                   "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"actions_by_print", "charges_by_print",
                                      "events_by_kind_and_instant", "events_by_print",
                                      "events_by_print_and_instant",
                                      "events_by_print_kind_and_instant", "images_by_event",
                                      "interventions_by_expiry", "interventions_by_print",
                                      "notify_outbox_by_target", "open_prints_by_opening",
                                      "pending_charges_by_tool", "prints_by_opening", "prints_by_provider_id",
                                      "spools_one_per_tool", "turns_by_end",
                                      "turns_by_print_and_end"}));
  // Renamed by migration 3, extended by migration 4.
  EXPECT_EQ(column(*db, "SELECT name FROM pragma_table_info('prints') ORDER BY cid"),
            (std::vector<std::string>{"id", "provider_print_id", "file_name", "state",
                                      "opened_at", "ended_at", "end_reason", "narrowings",
                                      "job_started_at", "job_print_time_s"}));
}

TEST_F(SchemaTest, TheNotifierStartsAfterTheEventsAnOlderVersionWrote) {
  migrate_to(file, 5);
  {
    auto db = connect(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "INSERT INTO events (id, source, received_at, kind, payload) VALUES "
        "('a', 'system', '2026-03-01T10:00:00.000000000Z', 'k', '{}'), "
        "('b', 'system', '2026-03-01T10:00:01.000000000Z', 'k', '{}');"));
  }
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(text_of(*db, "SELECT place FROM notify_cursor"),
            text_of(*db, "SELECT max(rowid) FROM events"));
}

// Statistics gathered before an upgrade knew nothing of the indexes it adds:
// kept as they were, SQLite took the turns' new index for a narrow one and
// read a print's history of 1,000 events through it and a sort, in seconds
// on a large database. The migration gathers them again where there were
// any, and makes none where there were none; either way the history is read
// down its own index, with no sort.
TEST_F(SchemaTest, AMigrationThatAddsIndexesGathersTheStatisticsAgainWhereThereWereAny) {
  for (const bool analysed : {true, false}) {
    SCOPED_TRACE(analysed ? "analysed before the upgrade" : "never analysed");
    std::filesystem::remove_all(tmp.root() / "state");
    const auto state = tmp.root() / "state";
    std::filesystem::create_directories(state);
    const auto db_file = state / kDatabaseFile;
    migrate_to(db_file, 10);
    std::vector<PrintId> prints;
    {
      auto db = connect(db_file);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute("BEGIN"));
      for (int p = 0; p < 10; ++p) {
        prints.push_back(PrintId::mint());
        ASSERT_TRUE(db->run("INSERT INTO prints (id, state, opened_at, narrowings) VALUES (?1, 'printing', ?2, '[]')",
                            prints.back().to_string(), "2026-03-01T10:00:00.000000000Z"));
      }
      // 3,000 events a print: enough for SQLite to sort a few rather than walk many.
      auto insert = db->prepare(
          "INSERT INTO events (id, print_id, source, received_at, kind, payload) "
          "VALUES (?1, ?2, 'system', ?3, ?4, ?5)");
      ASSERT_TRUE(insert);
      for (int i = 0; i < 30'000; ++i) {
        const std::string_view kind = i % 3 ? "periodic_observation" : "agent_assessment";
        ASSERT_TRUE(insert->bind_all(
            EventId::mint().to_string(), prints[static_cast<std::size_t>(i % 10)].to_string(),
            fmt::format("2026-03-01T{:02}:{:02}:{:02}.000000000Z", i / 3600, i / 60 % 60, i % 60),
            std::string(kind), fmt::format(R"({{"kind":"{}","payload":{{"n":{}}}}})", kind, i)));
        ASSERT_TRUE(insert->run());
      }
      ASSERT_TRUE(db->execute("COMMIT"));
      if (analysed) {
        ASSERT_TRUE(db->execute("ANALYZE"));
      }
    }
    auto store = SqliteStore::open(state);
    ASSERT_TRUE(store) << store.error().message();
    {
      auto db = connect(db_file);
      ASSERT_TRUE(db);
      EXPECT_EQ(column(*db, "SELECT name FROM sqlite_schema WHERE name = 'sqlite_stat1'").size(),
                analysed ? 1u : 0u);
      if (analysed) {
        EXPECT_EQ(text_of(*db, "SELECT count(*) FROM sqlite_stat1 WHERE idx = 'turns_by_print_and_end'"),
                  "1");
      }
    }
    QueryWatch watch(**store);
    auto history = (*store)->history({.limit = 1000, .print_id = prints[3]});
    ASSERT_TRUE(history) << history.error().message();
    EXPECT_EQ(history->size(), 1000u);
    for (const QueryWatch::Run& run : watch.take()) {
      SCOPED_TRACE(run.sql);
      EXPECT_EQ(QueryWatch::unindexed(run), std::nullopt);
      EXPECT_EQ(run.sorts, 0);
    }
  }
}

// The turns an older version recorded are summed into the spending kept
// beside them, in the order of their instants, a cost no turn has left out;
// the turns recorded after the upgrade are added as they come, one recorded
// out of order to the sums after it too.
TEST_F(SchemaTest, TheSpendingOfTheTurnsAnOlderVersionRecordedIsKept) {
  migrate_to(file, 7);
  const auto turn = [](std::string_view id, int second, std::string_view usage) {
    return fmt::format(
        "INSERT INTO events (id, source, received_at, kind, payload) VALUES ('{}', 'system', "
        "'2026-03-01T10:00:{:02}.000000000Z', 'turn_ended', "
        "'{{\"kind\":\"turn_ended\",\"payload\":{{\"outcome\":\"answered\"{}}}}}');",
        id, second, usage.empty() ? std::string() : fmt::format(",\"usage\":{}", usage));
  };
  {
    auto db = connect(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(turn("c", 30, R"({"cost_usd":0.2,"input_tokens":7})")));
    ASSERT_TRUE(db->execute(turn("a", 10, R"({"cost_usd":0.1})")));
    ASSERT_TRUE(db->execute(turn("b", 20, "")));
    ASSERT_TRUE(db->execute(turn("d", 40, R"({"cost_usd":1e308,"output_tokens":3})")));
    ASSERT_TRUE(db->execute(
        "INSERT INTO events (id, source, received_at, kind, payload) VALUES ('e', 'system', "
        "'2026-03-01T10:00:50.000000000Z', 'turn_started', '{\"payload\":{\"usage\":{\"cost_usd\":5}}}')"));
  }
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error();
  constexpr std::string_view kSums =
      "SELECT group_concat(event_id || ':' || turns || ',' || cost_n || ',' || cost_sum || ',' || "
      "input_n || ',' || input_sum || ',' || output_n || ',' || output_sum, ' ') FROM (SELECT * "
      "FROM turn_spending ORDER BY received_at, event_id)";
  EXPECT_EQ(text_of(*db, kSums), "a:1,1,100000,0,0,0,0 b:2,1,100000,0,0,0,0 c:3,2,300000,1,7,0,0 "
                                 "d:4,2,300000,1,7,1,3");
  ASSERT_TRUE(db->execute(turn("f", 25, R"({"cost_usd":0.05})")));
  EXPECT_EQ(text_of(*db, kSums), "a:1,1,100000,0,0,0,0 b:2,1,100000,0,0,0,0 f:3,2,150000,0,0,0,0 "
                                 "c:4,3,350000,1,7,0,0 d:5,3,350000,1,7,1,3");
}

TEST_F(SchemaTest, EveryConnectionIsSetUpAlike) {
  ASSERT_TRUE(open_database(file));
  auto db = connect(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(*db, "PRAGMA foreign_keys"), "1");
  // FULL: an answered commit is on the disk.
  EXPECT_EQ(text_of(*db, "PRAGMA synchronous"), "2");
  EXPECT_EQ(text_of(*db, "PRAGMA busy_timeout"), "5000");
  EXPECT_TRUE(db->autocommit());
}

TEST_F(SchemaTest, TheDatabaseFilesAreTheOwnersAlone) {
  auto db = open_database(file);
  ASSERT_TRUE(db);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat info {};
    const auto path = file.string() + suffix;
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(SchemaTest, OnlyTheMissingMigrationsRun) {
  migrate_to(file, 3);
  // Migrations 1 to 3 would fail on the tables that exist, so they must not run again.
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(text_of(*db, "PRAGMA user_version"), std::to_string(current_version()));
  EXPECT_EQ(text_of(*db, "SELECT count(*) FROM pragma_table_info('prints') "
                         "WHERE name IN ('job_started_at', 'job_print_time_s')"),
            "2");

  const std::string before = text_of(*db, "SELECT group_concat(sql, ';') FROM sqlite_schema");
  db = open_database(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "SELECT group_concat(sql, ';') FROM sqlite_schema"), before);
}

TEST_F(SchemaTest, VersionsThisBuildCannotUnderstandAreRefusedUntouched) {
  struct Case {
    std::string version;
    std::string refusal;
  };
  const std::string next = std::to_string(current_version() + 1);
  const std::vector<Case> cases = {
      {next,
       "the database is at schema version " + next + ", and this build understands schema version " +
           std::to_string(current_version()) +
           ": migrations are forward-only, so it is refused rather than opened"},
      {"-1", "the database records the impossible schema version -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    tessary::TempDir dir;
    const auto path = dir.root() / kDatabaseFile;
    {
      auto db = connect(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute("CREATE TABLE keep (v INTEGER);"));
      ASSERT_TRUE(db->execute(std::string("PRAGMA user_version = ") + c.version));
    }
    auto refused = open_database(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
    auto db = connect(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(column(*db, "SELECT name FROM sqlite_schema"), std::vector<std::string>{"keep"});
  }
}

TEST_F(SchemaTest, AFailedMigrationIsUndoneAndTheOnesBeforeItStay) {
  migrate_to(file, 3);
  {
    // Migration 4's second column exists already, so its batch fails halfway.
    auto db = connect(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("ALTER TABLE prints ADD COLUMN job_print_time_s INTEGER;"));
  }
  auto refused = open_database(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "migration to version 4: duplicate column name: job_print_time_s");

  auto db = connect(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(text_of(*db, "PRAGMA user_version"), "3");
  EXPECT_EQ(text_of(*db, "SELECT count(*) FROM pragma_table_info('prints') "
                         "WHERE name = 'job_started_at'"),
            "0");
}

// Databases written before kept a picture's source whole; brought forward,
// each keeps it as the log shows it, and nothing else of the row changes.
TEST_F(SchemaTest, StoredPictureSourcesLoseTheirSecrets) {
  migrate_to(file, 5);
  const std::pair<std::string, std::optional<std::string>> sources[] = {
      {"https://obico.example/media/a.jpg?X-Amz-Signature=s3cr3t&X-Amz-Credential=key",
       "https://obico.example/media/a.jpg?\u2026"},
      {"http://user:pa55word@192.168.1.20:8080/snapshot#token=t0k3n",
       "http://192.168.1.20:8080/snapshot#\u2026"},
      {"http://cam/snap.jpg", "http://cam/snap.jpg"},
      {"", ""},
  };
  // An alert's post keeps its picture's address as the log shows it; another
  // kind of post, or one that is no JSON, is kept as it is.
  const std::string signed_post =
      R"({"event":{"type":"PrintFailure"},"img_url":"https://o/a.jpg?sig=s3cr3t","n":1})";
  const std::tuple<std::string, std::string, std::string> posts[] = {
      {"alert", "obico_failure_alert", signed_post},
      {"plain", "obico_printer_notification", R"({"img_url":"https://o/a.jpg"})"},
      {"refused", "malformed_external_event", signed_post},
      {"no json", "obico_failure_alert", "img_url=https://o/a.jpg?sig=s3cr3t"},
  };
  {
    auto db = connect(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "INSERT INTO prints (id, state, opened_at, narrowings) VALUES ('p', 'open', 't', '[]');"
        "INSERT INTO events (id, print_id, source, received_at, kind, payload) "
        "VALUES ('e', 'p', 'obico', 't', 'k', '{}');"));
    int n = 0;
    for (const auto& [stored, shown] : sources) {
      ASSERT_TRUE(db->run("INSERT INTO images VALUES (?1, 'p', 'e', ?2, 't', 'image/png', 1, 'x', 'r')",
                          std::to_string(n++), stored));
    }
    ASSERT_TRUE(db->run("INSERT INTO images VALUES ('none', 'p', 'e', NULL, 't', 'image/png', 1, 'x', 'r')"));
    for (const auto& [id, kind, raw] : posts) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                                raw.size());
      ASSERT_TRUE(db->run("INSERT INTO events VALUES (?1, 'p', 'obico', 't', ?2, '{}', ?3)", id,
                          kind, bytes));
    }
  }
  auto db = open_database(file);
  ASSERT_TRUE(db) << db.error();
  std::vector<std::string> expected;
  for (const auto& [stored, shown] : sources) expected.push_back(*shown);
  EXPECT_EQ(column(*db, "SELECT source_url FROM images WHERE id <> 'none' ORDER BY id"), expected);
  EXPECT_EQ(text_of(*db, "SELECT source_url FROM images WHERE id = 'none'"), "<null>");
  EXPECT_EQ(text_of(*db, "SELECT count(*) FROM images WHERE fetched_at = 't' AND relative_path = 'r'"), "5");
  EXPECT_EQ(column(*db, "SELECT CAST(raw AS TEXT) FROM events WHERE raw IS NOT NULL ORDER BY id"),
            (std::vector<std::string>{
                R"({"event":{"type":"PrintFailure"},"img_url":"https://o/a.jpg?…","n":1})",
                "img_url=https://o/a.jpg?sig=s3cr3t", R"({"img_url":"https://o/a.jpg"})",
                signed_post}));
}

TEST_F(SchemaTest, OneLiveSpoolPerTool) {
  auto db = open_database(file);
  ASSERT_TRUE(db);
  constexpr std::string_view kInsert =
      "INSERT INTO spools (id, name, material, diameter_mm, density_g_cm3, initial_g, "
      "remaining_g, loaded_on_tool, trust, registered_at, updated_at, retired_at) "
      "VALUES (?1, 'n', 'PLA', 1.75, 1.24, 1000, 1000, 0, '{}', 't', 't', ?2)";
  auto insert = [&](const char* id, std::optional<std::string_view> retired) {
    auto statement = db->prepare(kInsert);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->bind_all(std::string_view(id), retired));
    return statement->run();
  };
  EXPECT_TRUE(insert("retired", "t"));
  EXPECT_TRUE(insert("live", std::nullopt));
  auto second = insert("second", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_constraint());
  EXPECT_NE(second.error().text.find("spools.loaded_on_tool"), std::string::npos);
}

}  // namespace
}  // namespace halvora::sqlite::schema
