/*
 * Exercises the SQLite wrapper against in-memory databases, so each test builds its own schema and
 * leaves no file behind. Statements are prepared, bound, then run or stepped, and the columns read
 * back are compared with what went in. Connections are declared before the statements and
 * transactions that use them, and so outlive them.
 */
#include "halvora-store-sqlite/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

namespace halvora::sqlite {
namespace {

Connection memory() {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

TEST(DbTest, ValuesKeepTheirStorageClassThroughBindAndRead) {
  Connection db = memory();
  // ANY in a STRICT table stores a value as it came. In an ordinary table the same word gives
  // numeric affinity, which could turn text into a number.
  ASSERT_TRUE(db.execute("CREATE TABLE t (a ANY, b ANY, c ANY, d ANY, e ANY, f ANY) STRICT;"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  ASSERT_TRUE(insert);
  // data() of an empty vector may be null, and sqlite3_bind_blob binds a null pointer as NULL, so
  // this value could lose its class.
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> bytes = {0, 1, 255};
  // The length 3 keeps the bytes after the NUL. Parameters count from 1 and columns from 0, so the
  // empty optional bound to ?6 is read as column 5.
  ASSERT_TRUE(insert->bind_all(std::int64_t{-7}, 0.25, std::string_view("a\0b", 3),
                               std::span<const std::uint8_t>(empty),
                               std::span<const std::uint8_t>(bytes),
                               std::optional<std::int64_t>()));
  ASSERT_EQ(insert->run(), 1);

  auto select = db.prepare("SELECT a, b, c, d, e, f FROM t");
  ASSERT_TRUE(select);
  // Compared with true because a step past the last row also succeeds, holding false.
  ASSERT_EQ(select->step(), true);
  EXPECT_EQ(select->integer(0), -7);
  EXPECT_EQ(select->real(1), 0.25);
  EXPECT_EQ(select->text(2), std::string_view("a\0b", 3));
  // An empty blob is a blob, not a NULL.
  EXPECT_TRUE(select->is_blob(3));
  EXPECT_TRUE(select->blob(3).empty());
  EXPECT_EQ(std::vector<std::uint8_t>(select->blob(4).begin(), select->blob(4).end()), bytes);
  EXPECT_TRUE(select->is_null(5));
  EXPECT_EQ(select->type_name(2), "text");
  EXPECT_EQ(select->step(), false);
}

TEST(DbTest, TextIfTextReadsTextColumnsAsTextDoesAndNothingElse) {
  Connection db = memory();
  ASSERT_TRUE(db.execute("CREATE TABLE t (v ANY) STRICT;"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  const std::vector<std::uint8_t> bytes = {'a', 'b'};
  const std::vector<Param> values = {std::string("a\0b", 3), std::string(), std::string(5000, 'x'),
                                     std::int64_t{7}, 0.5, bytes, nullptr};
  for (const Param& value : values) {
    ASSERT_TRUE(insert->bind(1, value));
    ASSERT_EQ(insert->run(), 1);
  }
  // Through a sort as well, whose rows SQLite copies before handing them out.
  for (const char* sql : {"SELECT v FROM t ORDER BY rowid", "SELECT v FROM t ORDER BY v || ''"}) {
    SCOPED_TRACE(sql);
    auto select = db.prepare(sql);
    ASSERT_TRUE(select);
    while (select->step().value_or(false)) {
      const auto text = select->text_if_text(0);
      // The empty string must give a value that is empty, not none.
      ASSERT_EQ(text.has_value(), select->is_text(0)) << select->type_name(0);
      if (text) {
        EXPECT_EQ(*text, select->text(0));
      }
    }
  }
}

TEST(DbTest, FailuresCarryTheExtendedCodeAndText) {
  Connection db = memory();
  ASSERT_TRUE(db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
  auto insert = db.prepare("INSERT INTO t (id, v) VALUES (1, NULL)");
  ASSERT_TRUE(insert);
  auto ran = insert->run();
  ASSERT_FALSE(ran);
  // The extended code is 1299, that is 19 (SQLITE_CONSTRAINT) + 5 * 256; the primary code alone
  // would not say which constraint failed.
  EXPECT_EQ(ran.error().code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_TRUE(ran.error().is_constraint());
  EXPECT_NE(ran.error().text.find("t.v"), std::string::npos) << ran.error().text;

  // An unknown table already fails in prepare, whereas the NULL above is only found when the
  // statement runs.
  auto bad = db.prepare("SELECT v FROM nowhere");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is_constraint());
  EXPECT_EQ(bad.error().text, "no such table: nowhere");
}

TEST(DbTest, ATransactionDroppedBeforeCommitLeavesNothing) {
  Connection db = memory();
  ASSERT_TRUE(db.execute("CREATE TABLE t (v INTEGER);"));
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1);"));
    EXPECT_FALSE(db.autocommit());
  }
  EXPECT_TRUE(db.autocommit());
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (2);"));
    ASSERT_TRUE(tx->commit());
  }
  auto count = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(count);
  ASSERT_EQ(count->step(), true);
  // Had the first row survived, this would read "1,2".
  EXPECT_EQ(count->text(0), "2");
}

}  // namespace
}  // namespace halvora::sqlite
