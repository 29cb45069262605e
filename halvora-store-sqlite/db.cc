/*
 * Turns SQLite's C calls into owned handles and returned errors. A connection prepares statements
 * and lends them out, a statement is bound, stepped and read, and its release hands it back or
 * finalizes it; a transaction borrows the connection until it commits or rolls back. Failed calls
 * become a `Failure` right away, because SQLite's error details last only until the connection's
 * next call. A write refused for room also reaches the watches registered for the database's
 * directory, a process-wide list under a mutex of its own.
 */
#include "halvora-store-sqlite/db.h"

#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace halvora::sqlite {
namespace {

// One registration, owned by the handle its caller holds; the list keeps only a weak pointer, so
// dropping the handle ends it without a call to unregister.
struct Watch {
  std::filesystem::path dir;
  std::function<void()> refused;
};

// Few watches (one a server), read at each refusal only.
std::mutex g_watches_mutex;
std::vector<std::weak_ptr<Watch>> g_watches;

// Collects the matching watches under the lock and calls them after it is released, so a callback
// may itself add a watch without a deadlock. The strong pointers keep a watch alive through its
// call, which also means a callback can still run just after another thread dropped the handle.
void tell_refused(const std::filesystem::path& dir) {
  std::vector<std::shared_ptr<Watch>> told;
  {
    std::lock_guard lock(g_watches_mutex);
    // Dropped watches are cleared out here alone, so they stay in the list until the next refusal.
    std::erase_if(g_watches, [](const std::weak_ptr<Watch>& watch) { return watch.expired(); });
    for (const auto& weak : g_watches) {
      auto watch = weak.lock();
      if (watch && watch->dir == dir.lexically_normal()) told.push_back(std::move(watch));
    }
  }
  for (const auto& watch : told) watch->refused();
}

Failure failure_of(sqlite3* db, int code) {
  // The connection's message belongs to its last call; when SQLite could not
  // even allocate a handle there is only the code's own text.
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  // The connection's extended code is used only when it refines the code the call returned, that
  // is, when their low bytes agree: 778 (a failed write) has the low byte 10, `SQLITE_IOERR`, and
  // replaces a plain 10. Where they differ it belongs to some other error, and `code` stands.
  Failure failure{(extended & 0xff) == (code & 0xff) ? extended : code, std::move(text)};
  // SQLite says "disk I/O error" where the system refused the write for room
  // (the shared-memory index grown, a sync): only its errno tells.
  const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
  failure.full = (failure.code & 0xff) == SQLITE_FULL ||
                 ((failure.code & 0xff) == SQLITE_IOERR && (system == ENOSPC || system == EDQUOT));
  const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  // An in-memory or temporary database has an empty file name, so its failure may be `full` but
  // keeps SQLite's text and tells nobody.
  if (failure.full && file != nullptr && *file != '\0') {
    const auto dir = std::filesystem::path(file).parent_path();
    failure.text = full_sentence(dir, failure.text);
    tell_refused(dir.lexically_normal());
  }
  return failure;
}

}  // namespace

bool Failure::is_constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }

std::string full_sentence(const std::filesystem::path& dir, std::string_view why) {
  return fmt::format(
      "the file system of {} has no room left ({}): nothing more is written there until there "
      "is room; free space on it (the pictures under {} are the largest part)",
      dir.string(), why, (dir / "images").string());
}

// The caller must keep the result, since it is the watch's only lasting owner. Directories are
// compared by spelling once normalized: neither links nor relative paths are resolved, so `dir`
// has to match the parent of the path SQLite reports for the database.
std::shared_ptr<void> watch_refusals(const std::filesystem::path& dir,
                                     std::function<void()> refused) {
  auto watch = std::make_shared<Watch>(Watch{dir.lexically_normal(), std::move(refused)});
  std::lock_guard lock(g_watches_mutex);
  g_watches.push_back(watch);
  return watch;
}

// Statement

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      db_(other.db_),
      lent_(std::exchange(other.lent_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // What this object held goes back first; overwriting the pointers would leak an own statement
    // or leave a kept one marked as lent for good.
    release();
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = other.db_;
    lent_ = std::exchange(other.lent_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// The mark behind `lent_` lives in the connection's map, so a lent statement must be gone before
// its connection is. Resetting also ends a read left halfway, which would otherwise hold its
// snapshot open, and clearing the bindings keeps one borrower's values from the next.
void Statement::release() {
  if (statement_ == nullptr) return;
  if (lent_ == nullptr) {
    sqlite3_finalize(statement_);
  } else {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    *lent_ = false;
  }
  statement_ = nullptr;
  lent_ = nullptr;
}

Failure Statement::failure(int code) const { return failure_of(db_, code); }

Done Statement::bind(int index, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(statement_, index); rc != SQLITE_OK) {
    return std::unexpected(failure(rc));
  }
  return {};
}

Done Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(statement_, index, value); rc != SQLITE_OK) {
    return std::unexpected(failure(rc));
  }
  return {};
}

Done Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(statement_, index, value); rc != SQLITE_OK) {
    return std::unexpected(failure(rc));
  }
  return {};
}

Done Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

Done Statement::bind(int index, std::span<const std::uint8_t> bytes) {
  // A null pointer would bind NULL; an empty blob stays a blob.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  const int rc = sqlite3_bind_blob64(statement_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

Done Statement::bind(int index, const Param& value) {
  return std::visit(
      [&](const auto& v) -> Done {
        using V = std::decay_t<decltype(v)>;
        // A vector converts equally well to a span and to a `Param`, so without this branch the
        // call would be ambiguous.
        if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
          return bind(index, std::span<const std::uint8_t>(v));
        } else {
          return bind(index, v);
        }
      },
      value);
}

// SQLite gives the highest parameter number, not how many appear: a statement using only ?1 and ?3
// gives 3.
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(statement_); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(rc));
}

// Any rows are stepped over and discarded. The reset happens on failure too, after `step` has
// captured the error, so the statement does not stay active. The count is that of the connection's
// last INSERT, UPDATE or DELETE, so after a statement of another kind, such as BEGIN, it says
// nothing about that statement.
Result<int> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      reset();
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) break;
  }
  const int changed = sqlite3_changes(db_);
  reset();
  return changed;
}

void Statement::reset() { sqlite3_reset(statement_); }

// Ask for a column's type before reading its value: a read that converts the value leaves SQLite's
// answer about the type undefined.
bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::string_view Statement::type_name(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

bool Statement::is_integer(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_INTEGER;
}
bool Statement::is_real(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_FLOAT;
}
bool Statement::is_text(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_TEXT;
}
bool Statement::is_blob(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_BLOB;
}

// SQLite converts rather than fails: NULL reads as 0, and so does text that does not start with a
// number.
std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

// The text is fetched before its size because fetching may convert the value, and the size must be
// that of the converted UTF-8. NULL gives an empty view, as an empty text does; `is_null` tells
// them apart.
std::string_view Statement::text(int column) const {
  const auto* data = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) return {};
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::optional<std::string_view> Statement::text_if_text(int column) const {
  // The column's own value, read without a lock: the connection has none to
  // take (it is opened without SQLite's mutex and used by one thread at a time).
  sqlite3_value* value = sqlite3_column_value(statement_, column);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return std::nullopt;
  const auto* data = sqlite3_value_text(value);
  if (data == nullptr) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(data),
                          static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

std::span<const std::uint8_t> Statement::blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(size)};
}

// Connection

namespace {

// SQLite's memory statistics take one process-wide mutex on every allocation,
// which the request threads' reads fight over; nothing here reads them. Too
// late once SQLite is in use elsewhere in the process, which is harmless.
void configure_process_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  // Must come before the open, which initializes SQLite; after that the setting is refused.
  configure_process_once();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned before the result is looked at, so a failed open closes its handle too, though only
  // after `failure_of` has read the message from it.
  Connection connection(db);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db, rc));
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    finalize_kept();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

Connection::~Connection() {
  finalize_kept();
  sqlite3_close_v2(db_);
}

// A moved-from connection has no map, hence the early return. Kept statements go before the close,
// since `sqlite3_close_v2` puts off the real close while any statement remains.
void Connection::finalize_kept() {
  if (!kept_) return;
  for (auto& [text, kept] : *kept_) sqlite3_finalize(kept.statement);
  kept_->clear();
}

// Stops at the first statement that fails; those before it keep their effect unless the batch
// opened a transaction around them.
Done Connection::execute(std::string_view sql) {
  // sqlite3_exec wants a terminated string; a batch is constant text anyway.
  const std::string text(sql);
  if (int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return std::unexpected(failure_of(db_, rc));
  }
  return {};
}

// A text whose kept statement is already out, as when a query is nested in itself, gets a second
// statement that its borrower finalizes. So does a new text once `kMostKept` are held: nothing is
// evicted, and the 129th distinct text is compiled at each call.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto found = kept_ ? kept_->find(sql) : KeptStatements::iterator();
  if (kept_ && found != kept_->end() && !found->second.lent) {
    found->second.lent = true;
    return Statement(found->second.statement, db_, &found->second.lent);
  }
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement,
                                    nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(failure_of(db_, rc));
  }
  if (kept_ && found == kept_->end() && kept_->size() < kMostKept) {
    auto [kept, added] = kept_->emplace(std::string(sql), Kept{statement, true});
    return Statement(statement, db_, &kept->second.lent);
  }
  return Statement(statement, db_);
}

// A connection has one busy handler, so this replaces one set through `sqlite3_busy_handler`, and
// setting one later replaces this.
Done Connection::busy_timeout(int milliseconds) {
  if (int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) {
    return std::unexpected(failure_of(db_, rc));
  }
  return {};
}

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

void Connection::rollback_quietly() {
  // Some errors, a full disk among them, can make SQLite roll back by itself; the check avoids a
  // second ROLLBACK, which would fail with no transaction open.
  if (!autocommit()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Transaction

Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the writers' lock now, so a busy database is reported here and not at a write
  // halfway through.
  auto begin = connection.prepare("BEGIN IMMEDIATE");
  if (!begin) return std::unexpected(std::move(begin.error()));
  if (auto begun = begin->run(); !begun) return std::unexpected(std::move(begun.error()));
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) connection_->rollback_quietly();
}

Done Transaction::commit() {
  // Cleared first, so the destructor does nothing whatever the outcome; `commit` may therefore be
  // called only once, and `connection()` not after it.
  Connection* connection = std::exchange(connection_, nullptr);
  auto commit = connection->prepare("COMMIT");
  Done committed;
  if (!commit) {
    committed = std::unexpected(std::move(commit.error()));
  } else if (auto ran = commit->run(); !ran) {
    committed = std::unexpected(std::move(ran.error()));
  }
  // A COMMIT refused as busy leaves the transaction open. The error was saved above, before the
  // rollback could replace the connection's message.
  if (!committed) connection->rollback_quietly();
  return committed;
}

}  // namespace halvora::sqlite
