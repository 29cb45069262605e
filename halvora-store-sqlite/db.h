// A thin owning layer over SQLite's C API: a connection, a prepared
// statement and an immediate-transaction guard. Nothing here knows the
// schema; failures carry SQLite's result code and its text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace halvora::sqlite {

struct Failure {
  int code = 0;  // the extended result code
  std::string text;
  // The file system the database is on had no room for what was written
  // (SQLITE_FULL, or a write the system refused with ENOSPC or EDQUOT); the
  // text then names its directory and says to free space there.
  bool full = false;

  // Any constraint failure: foreign key, unique, primary key, not null.
  bool is_constraint() const;

  friend bool operator==(const Failure&, const Failure&) = default;
};

// The text of a write refused for room in `dir`, the state directory: it
// names the file system and says what to do; `why` is what refused it.
std::string full_sentence(const std::filesystem::path& dir, std::string_view why);

// Tells `refused` of each write refused for room in the database of `dir`,
// on the writer's thread and under its statement: it must only take note.
// Told until the handle it gives is dropped.
std::shared_ptr<void> watch_refusals(const std::filesystem::path& dir,
                                     std::function<void()> refused);

template <class T>
using Result = std::expected<T, Failure>;
using Done = std::expected<void, Failure>;

// A value bound to a parameter whose type is only known at run time (the
// parameter lists that queries build from their filters).
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string,
                           std::vector<std::uint8_t>>;

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Texts and blobs are copied by SQLite.
  Done bind(int index, std::nullptr_t);
  Done bind(int index, std::int64_t value);
  Done bind(int index, double value);
  Done bind(int index, std::string_view text);
  Done bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Done bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Done bind(int index, std::span<const std::uint8_t> bytes);
  Done bind(int index, const Param& value);
  template <class T>
  Done bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Done bind_all(const Args&... args) {
    int index = 0;
    Done done;
    ((done = done ? bind(++index, args) : done), ...);
    return done;
  }

  int parameter_count() const;

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Runs a statement that returns no rows; gives the number of rows changed
  // and leaves the statement ready to run again (with its bindings).
  Result<int> run();
  // Back to before the first step; the bindings stay.
  void reset();

  // Column access on the current row; columns count from 0.
  bool is_null(int column) const;
  // SQLite's name of the column's storage class: "integer", "real", "text", "blob", "null".
  std::string_view type_name(int column) const;
  bool is_integer(int column) const;
  bool is_real(int column) const;
  bool is_text(int column) const;
  bool is_blob(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  // Valid until the next step.
  std::string_view text(int column) const;
  // The text of a column that holds text, none otherwise; one look at the
  // column rather than one for its type and two for its text.
  std::optional<std::string_view> text_if_text(int column) const;
  std::span<const std::uint8_t> blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, sqlite3* db, bool* lent = nullptr)
      : statement_(statement), db_(db), lent_(lent) {}
  Failure failure(int code) const;
  // Finalizes an own statement; gives a lent one back reset, without bindings.
  void release();

  sqlite3_stmt* statement_ = nullptr;
  sqlite3* db_ = nullptr;
  bool* lent_ = nullptr;  // the connection's mark while its kept statement is out
};

class Connection {
 public:
  // sqlite3_open_v2 with exactly these flags. A handle SQLite opened despite a
  // failure is closed.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // One or more statements, each ended by ";", run in order.
  Done execute(std::string_view sql);
  // The connection keeps the first statements it prepares, one per text, and
  // lends each out again while it is not in use: preparing costs more than
  // most of the store's statements take to run.
  Result<Statement> prepare(std::string_view sql);
  // Prepared, with ?1, ?2, ... bound to `args`, ready to step.
  template <class... Args>
  Result<Statement> query(std::string_view sql, const Args&... args) {
    auto statement = prepare(sql);
    if (!statement) return statement;
    if (auto bound = statement->bind_all(args...); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
    return statement;
  }
  // The same with a parameter list built at run time.
  Result<Statement> query_with(std::string_view sql, std::span<const Param> params) {
    auto statement = prepare(sql);
    if (!statement) return statement;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (auto bound = statement->bind(static_cast<int>(i + 1), params[i]); !bound) {
        return std::unexpected(std::move(bound.error()));
      }
    }
    return statement;
  }
  // Runs one statement that returns no rows; gives the number of rows changed.
  template <class... Args>
  Result<int> run(std::string_view sql, const Args&... args) {
    auto statement = query(sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->run();
  }
  Done busy_timeout(int milliseconds);

  // Outside an explicit transaction (SQLite's autocommit flag is on).
  bool autocommit() const;
  // Rolls back when a transaction is open; a failure of the rollback is dropped.
  void rollback_quietly();

  sqlite3* handle() const { return db_; }

 private:
  struct Kept {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Node-based, so a lent statement's mark stays where it is.
  using KeptStatements = std::unordered_map<std::string, Kept, TextHash, std::equal_to<>>;
  static constexpr std::size_t kMostKept = 128;

  explicit Connection(sqlite3* db) : db_(db), kept_(std::make_unique<KeptStatements>()) {}
  void finalize_kept();

  sqlite3* db_ = nullptr;
  std::unique_ptr<KeptStatements> kept_;
};

// "BEGIN IMMEDIATE" on construction through `begin`; rolled back when dropped
// before `commit` succeeded.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Connection& connection() const { return *connection_; }

  // After a failed COMMIT the transaction is rolled back when still open.
  Done commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}

  Connection* connection_;
};

}  // namespace halvora::sqlite
