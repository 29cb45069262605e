#include "halvora-store-sqlite/schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "halvora-store-sqlite/hold.h"
#include "halvora-types/log.h"

namespace halvora::sqlite::schema {
namespace {

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE prints (
  id TEXT NOT NULL PRIMARY KEY,
  obico_print_id INTEGER,
  file_name TEXT,
  state TEXT NOT NULL,
  opened_at TEXT NOT NULL,
  ended_at TEXT,
  end_reason TEXT,
  narrowings TEXT NOT NULL
) STRICT;
CREATE TABLE events (
  id TEXT NOT NULL PRIMARY KEY,
  print_id TEXT REFERENCES prints(id),
  source TEXT NOT NULL,
  received_at TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  raw BLOB
) STRICT;
CREATE TABLE images (
  id TEXT NOT NULL PRIMARY KEY,
  print_id TEXT NOT NULL REFERENCES prints(id),
  event_id TEXT NOT NULL REFERENCES events(id),
  source_url TEXT,
  fetched_at TEXT NOT NULL,
  content_type TEXT NOT NULL,
  byte_len INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  relative_path TEXT NOT NULL
) STRICT;
CREATE TABLE actions (
  id TEXT NOT NULL PRIMARY KEY,
  print_id TEXT NOT NULL REFERENCES prints(id),
  action TEXT NOT NULL,
  actor TEXT NOT NULL,
  requested_at TEXT NOT NULL,
  decision TEXT NOT NULL
) STRICT;
CREATE TABLE executions (
  action_id TEXT NOT NULL PRIMARY KEY REFERENCES actions(id),
  executed_at TEXT NOT NULL,
  outcome TEXT NOT NULL
) STRICT;
CREATE TABLE interventions (
  id TEXT NOT NULL PRIMARY KEY,
  print_id TEXT NOT NULL REFERENCES prints(id),
  action_id TEXT NOT NULL REFERENCES actions(id),
  adjustable TEXT NOT NULL,
  prior_value REAL,
  applied_value REAL NOT NULL,
  applied_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  restored_at TEXT,
  outcome TEXT NOT NULL
) STRICT;
CREATE TABLE manifests (
  print_id TEXT NOT NULL PRIMARY KEY REFERENCES prints(id),
  manifest TEXT NOT NULL
) STRICT;
CREATE TABLE sessions (
  print_id TEXT NOT NULL PRIMARY KEY REFERENCES prints(id),
  session_name TEXT NOT NULL,
  harness_identity TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_turn_at TEXT NOT NULL,
  closed_at TEXT,
  close_reason TEXT
) STRICT;
)sql";

constexpr std::string_view kMigration2 = R"sql(
CREATE INDEX events_by_print_and_instant ON events(print_id, received_at, id);
CREATE INDEX events_by_print_kind_and_instant ON events(print_id, kind, received_at, id);
CREATE INDEX images_by_event ON images(event_id);
CREATE INDEX actions_by_print ON actions(print_id, requested_at);
CREATE INDEX interventions_by_expiry ON interventions(outcome, expires_at);
CREATE INDEX interventions_by_print ON interventions(print_id, outcome);
CREATE INDEX prints_by_obico_id ON prints(obico_print_id);
)sql";

constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE prints RENAME COLUMN obico_print_id TO provider_print_id;
DROP INDEX prints_by_obico_id;
CREATE INDEX prints_by_provider_id ON prints(provider_print_id);
)sql";

constexpr std::string_view kMigration4 = R"sql(
ALTER TABLE prints ADD COLUMN job_started_at TEXT;
ALTER TABLE prints ADD COLUMN job_print_time_s INTEGER;
)sql";

constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE spools (
  id TEXT NOT NULL PRIMARY KEY,
  name TEXT NOT NULL,
  material TEXT NOT NULL,
  color TEXT,
  diameter_mm REAL NOT NULL,
  density_g_cm3 REAL NOT NULL,
  initial_g REAL NOT NULL,
  remaining_g REAL NOT NULL,
  tare_g REAL,
  loaded_on_tool INTEGER,
  trust TEXT NOT NULL,
  registered_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  retired_at TEXT
) STRICT;
CREATE UNIQUE INDEX spools_one_per_tool ON spools(loaded_on_tool)
WHERE loaded_on_tool IS NOT NULL AND retired_at IS NULL;
CREATE TABLE print_positions (
  print_id TEXT NOT NULL PRIMARY KEY REFERENCES prints(id),
  bytes INTEGER NOT NULL,
  size_bytes INTEGER,
  observed_at TEXT NOT NULL
) STRICT;
CREATE TABLE file_tallies (
  file_name TEXT NOT NULL,
  origin TEXT NOT NULL,
  generation INTEGER NOT NULL,
  successes INTEGER NOT NULL,
  failures INTEGER NOT NULL,
  observed_at TEXT NOT NULL,
  PRIMARY KEY (file_name, origin)
) STRICT;
CREATE TABLE charges (
  charge_key TEXT NOT NULL PRIMARY KEY,
  print_id TEXT REFERENCES prints(id),
  tool INTEGER NOT NULL,
  spool_id TEXT REFERENCES spools(id),
  length_mm REAL NOT NULL,
  grams REAL,
  event_id TEXT NOT NULL REFERENCES events(id),
  charged_at TEXT NOT NULL
) STRICT;
CREATE INDEX charges_by_print ON charges(print_id, tool);
CREATE TABLE pending_charges (
  charge_key TEXT NOT NULL PRIMARY KEY,
  print_id TEXT NOT NULL REFERENCES prints(id),
  tool INTEGER NOT NULL,
  pending TEXT NOT NULL,
  event_id TEXT NOT NULL REFERENCES events(id),
  pended_at TEXT NOT NULL
) STRICT;
CREATE INDEX pending_charges_by_tool ON pending_charges(tool, pended_at);
CREATE TABLE print_settlements (
  print_id TEXT NOT NULL PRIMARY KEY REFERENCES prints(id),
  outcome TEXT NOT NULL,
  event_id TEXT NOT NULL REFERENCES events(id),
  settled_at TEXT NOT NULL
) STRICT;
CREATE INDEX events_by_kind_and_instant ON events(kind, received_at, id);
)sql";

// A picture's source keeps no user information, query or fragment: those may
// carry a password, a token or a signature. Nor does an alert's post keep its
// picture's address whole, where it spells it as JSON quotes it.
constexpr std::string_view kMigration6 = R"sql(
UPDATE images SET source_url = halvora_shown_url(source_url)
WHERE source_url IS NOT NULL AND source_url <> halvora_shown_url(source_url);
UPDATE events SET raw = CAST(replace(CAST(raw AS TEXT),
    json_quote(json_extract(CAST(raw AS TEXT), '$.img_url')),
    json_quote(halvora_shown_url(json_extract(CAST(raw AS TEXT), '$.img_url')))) AS BLOB)
WHERE kind IN ('obico_failure_alert', 'obico_printer_notification') AND raw IS NOT NULL
  AND json_valid(CAST(raw AS TEXT))
  AND json_type(CAST(raw AS TEXT), '$.img_url') = 'text'
  AND json_extract(CAST(raw AS TEXT), '$.img_url')
      <> halvora_shown_url(json_extract(CAST(raw AS TEXT), '$.img_url'));
)sql";

// What the notifier keeps: how far down the events it has derived notices
// (starting at the events already written, which nobody is told of after an
// upgrade), the notices waiting for their targets, and when each target was
// last told of a print's kind or of a failed turn's cause. Instants are
// fixed-width texts, which order as their instants.
constexpr std::string_view kMigration7 = R"sql(
CREATE TABLE notify_cursor (
  id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
  place INTEGER NOT NULL
) STRICT;
INSERT INTO notify_cursor (id, place) SELECT 1, coalesce(max(rowid), 0) FROM events;
CREATE TABLE notify_outbox (
  id INTEGER PRIMARY KEY,
  target TEXT NOT NULL,
  mark TEXT NOT NULL,
  notice TEXT NOT NULL,
  print_id TEXT,
  about_event_id TEXT,
  document TEXT NOT NULL,
  folded INTEGER NOT NULL,
  attempts INTEGER NOT NULL,
  first_due_at TEXT NOT NULL,
  due_at TEXT NOT NULL
) STRICT;
CREATE INDEX notify_outbox_by_target ON notify_outbox(target, due_at);
CREATE TABLE notify_marks (
  target TEXT NOT NULL,
  mark TEXT NOT NULL,
  told_at TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (target, mark)
) STRICT;
)sql";

// A print's events in the order they were written: an index on the print
// alone ends in the row id, so a read of what was written after a cursor
// goes straight to it, however many events the print has.
constexpr std::string_view kMigration8 = R"sql(
CREATE INDEX events_by_print ON events(print_id);
)sql";

// The spending of the turns, kept beside their records so that the sum over
// any span since an instant is two reads of this table however many turns
// are on the record. Each row is a `turn_ended` event: the figures its tool
// reported within reason (a cost in whole millionths of a US dollar, between
// 0 and 1000 dollars; at most 10^12 tokens of a kind), and the running sums
// from the first turn to this one in the order of (received_at, event_id):
// how many turns, and of each figure how many reported it and its sum. A
// turn recorded out of that order (a clock set back) adds itself to the
// rows after it.
constexpr std::string_view kMigration9 = R"sql(
CREATE VIEW turn_figures AS
SELECT id AS event_id, received_at,
  CASE WHEN json_type(u, '$.cost_usd') IN ('integer', 'real')
        AND json_extract(u, '$.cost_usd') BETWEEN 0 AND 1000
       THEN CAST(round(json_extract(u, '$.cost_usd') * 1000000) AS INTEGER) END AS cost,
  CASE WHEN json_type(u, '$.input_tokens') = 'integer'
        AND json_extract(u, '$.input_tokens') BETWEEN 0 AND 1000000000000
       THEN json_extract(u, '$.input_tokens') END AS input,
  CASE WHEN json_type(u, '$.output_tokens') = 'integer'
        AND json_extract(u, '$.output_tokens') BETWEEN 0 AND 1000000000000
       THEN json_extract(u, '$.output_tokens') END AS output,
  CASE WHEN json_type(u, '$.cache_read_tokens') = 'integer'
        AND json_extract(u, '$.cache_read_tokens') BETWEEN 0 AND 1000000000000
       THEN json_extract(u, '$.cache_read_tokens') END AS cache_read,
  CASE WHEN json_type(u, '$.cache_write_tokens') = 'integer'
        AND json_extract(u, '$.cache_write_tokens') BETWEEN 0 AND 1000000000000
       THEN json_extract(u, '$.cache_write_tokens') END AS cache_write
FROM (SELECT id, received_at, json_extract(payload, '$.payload.usage') AS u
      FROM events WHERE kind = 'turn_ended');
CREATE TABLE turn_spending (
  received_at TEXT NOT NULL,
  event_id TEXT NOT NULL REFERENCES events(id),
  cost INTEGER,
  input INTEGER,
  output INTEGER,
  cache_read INTEGER,
  cache_write INTEGER,
  turns INTEGER NOT NULL,
  cost_n INTEGER NOT NULL,
  cost_sum INTEGER NOT NULL,
  input_n INTEGER NOT NULL,
  input_sum INTEGER NOT NULL,
  output_n INTEGER NOT NULL,
  output_sum INTEGER NOT NULL,
  cache_read_n INTEGER NOT NULL,
  cache_read_sum INTEGER NOT NULL,
  cache_write_n INTEGER NOT NULL,
  cache_write_sum INTEGER NOT NULL,
  PRIMARY KEY (received_at, event_id)
) STRICT, WITHOUT ROWID;
INSERT INTO turn_spending
SELECT received_at, event_id, cost, input, output, cache_read, cache_write,
  count(*) OVER w,
  count(cost) OVER w, coalesce(sum(cost) OVER w, 0),
  count(input) OVER w, coalesce(sum(input) OVER w, 0),
  count(output) OVER w, coalesce(sum(output) OVER w, 0),
  count(cache_read) OVER w, coalesce(sum(cache_read) OVER w, 0),
  count(cache_write) OVER w, coalesce(sum(cache_write) OVER w, 0)
FROM turn_figures
WINDOW w AS (ORDER BY received_at, event_id ROWS UNBOUNDED PRECEDING);
CREATE TRIGGER turn_spending_kept AFTER INSERT ON events WHEN NEW.kind = 'turn_ended'
BEGIN
  INSERT INTO turn_spending
  SELECT f.received_at, f.event_id, f.cost, f.input, f.output, f.cache_read, f.cache_write,
    coalesce(b.turns, 0) + 1,
    coalesce(b.cost_n, 0) + (f.cost IS NOT NULL), coalesce(b.cost_sum, 0) + coalesce(f.cost, 0),
    coalesce(b.input_n, 0) + (f.input IS NOT NULL), coalesce(b.input_sum, 0) + coalesce(f.input, 0),
    coalesce(b.output_n, 0) + (f.output IS NOT NULL),
    coalesce(b.output_sum, 0) + coalesce(f.output, 0),
    coalesce(b.cache_read_n, 0) + (f.cache_read IS NOT NULL),
    coalesce(b.cache_read_sum, 0) + coalesce(f.cache_read, 0),
    coalesce(b.cache_write_n, 0) + (f.cache_write IS NOT NULL),
    coalesce(b.cache_write_sum, 0) + coalesce(f.cache_write, 0)
  FROM turn_figures AS f
  LEFT JOIN (SELECT * FROM turn_spending
             WHERE (received_at, event_id) < (NEW.received_at, NEW.id)
             ORDER BY received_at DESC, event_id DESC LIMIT 1) AS b
  WHERE f.event_id = NEW.id;
  UPDATE turn_spending SET turns = turns + 1,
    cost_n = cost_n + (n.cost IS NOT NULL), cost_sum = cost_sum + coalesce(n.cost, 0),
    input_n = input_n + (n.input IS NOT NULL), input_sum = input_sum + coalesce(n.input, 0),
    output_n = output_n + (n.output IS NOT NULL), output_sum = output_sum + coalesce(n.output, 0),
    cache_read_n = cache_read_n + (n.cache_read IS NOT NULL),
    cache_read_sum = cache_read_sum + coalesce(n.cache_read, 0),
    cache_write_n = cache_write_n + (n.cache_write IS NOT NULL),
    cache_write_sum = cache_write_sum + coalesce(n.cache_write, 0)
  FROM (SELECT cost, input, output, cache_read, cache_write FROM turn_spending
        WHERE received_at = NEW.received_at AND event_id = NEW.id) AS n
  WHERE (turn_spending.received_at, turn_spending.event_id) > (NEW.received_at, NEW.id);
END;
)sql";

// The prints newest opened first, for a page of the list and for the open
// ones alone: each a walk down an index from where it starts, as long as
// what it reads, however many prints are on the record.
constexpr std::string_view kMigration10 = R"sql(
CREATE INDEX prints_by_opening ON prints(opened_at, id);
CREATE INDEX open_prints_by_opening ON prints(opened_at, id) WHERE ended_at IS NULL;
)sql";

// The list of turns goes by when each turn ended, which its record says: the
// record's `ended_at` in the fixed form instants are stored in (nine digits
// of fraction), or, where the end is unknown, the instant the record was
// written. The two indexes walk the turns in that order, of every print or
// of one, whatever else is on the record; every event has its entry (the
// column is empty but for turns), so that a walk of one print's turns ends
// at a neighbour's entry, as long as the walk of any other print.
constexpr std::string_view kMigration11 = R"sql(
ALTER TABLE events ADD COLUMN turn_end TEXT GENERATED ALWAYS AS (
  CASE WHEN kind <> 'turn_ended' THEN NULL
       WHEN json_type(payload, '$.payload.ended_at') = 'text'
        AND length(json_extract(payload, '$.payload.ended_at')) BETWEEN 20 AND 30
       THEN substr(json_extract(payload, '$.payload.ended_at'), 1, 19) || '.' ||
            substr(rtrim(substr(json_extract(payload, '$.payload.ended_at'), 21), 'Z') ||
                   '000000000', 1, 9) || 'Z'
       ELSE received_at END) VIRTUAL;
CREATE INDEX turns_by_end ON events(kind, turn_end, id);
CREATE INDEX turns_by_print_and_end ON events(print_id, kind, turn_end, id);
)sql";

constexpr Migration kMigrations[] = {
    {1, kMigration1, "PRAGMA user_version = 1"}, {2, kMigration2, "PRAGMA user_version = 2"},
    {3, kMigration3, "PRAGMA user_version = 3"}, {4, kMigration4, "PRAGMA user_version = 4"},
    {5, kMigration5, "PRAGMA user_version = 5"}, {6, kMigration6, "PRAGMA user_version = 6"},
    {7, kMigration7, "PRAGMA user_version = 7"}, {8, kMigration8, "PRAGMA user_version = 8"},
    {9, kMigration9, "PRAGMA user_version = 9"}, {10, kMigration10, "PRAGMA user_version = 10"},
    {11, kMigration11, "PRAGMA user_version = 11"},
};

// `halvora_shown_url(text)`: the address as the log shows it; any other value
// as it is.
void shown_url_function(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_value(context, args[0]);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto length = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  try {
    const std::string shown = log::shown_url(std::string_view(text, length));
    sqlite3_result_text(context, shown.data(), static_cast<int>(shown.size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(context);
  }
}

// A link at the database's name is refused, not followed.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x01008046);

constexpr int kBusyTimeoutMs = 5000;

// SQLite would create the file with 0644; the audit trail is the owner's alone.
// A link at its name, even to nothing, is not followed. Done once, before the
// first connection: closing any descriptor of the file drops every POSIX lock
// this process holds on it, the connections' shared locks included, and an
// outside reader who then finds no other user folds the log back and deletes
// it while the connections go on writing into it.
Done create_private_file(const std::filesystem::path& file) {
  auto fd = open_own_file(file, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(Failure{SQLITE_CANTOPEN, std::move(fd.error())});
  ::close(*fd);
  return {};
}

// Statistics gathered before a migration added an index know nothing of it,
// and SQLite then takes the new index for a narrow one on a table it knows
// to be large: an analysed database read a print's history of a million
// events through the turns' index, in seconds. A migration that adds one
// gathers them again, with the migration, where there are any; a database
// never analysed is planned as it always was.
Result<bool> has_statistics(Connection& connection) {
  auto query = connection.prepare(
      "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sqlite_stat1'");
  if (!query) return std::unexpected(std::move(query.error()));
  auto row = query->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row;
}

bool adds_an_index(const Migration& migration) {
  return migration.sql.find("CREATE INDEX") != std::string_view::npos ||
         migration.sql.find("CREATE UNIQUE INDEX") != std::string_view::npos;
}

Done apply(Connection& connection, const Migration& migration) {
  if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return begun;
  if (auto ran = connection.execute(migration.sql); !ran) {
    connection.rollback_quietly();
    return std::unexpected(Failure{
        ran.error().code,
        fmt::format("migration to version {}: {}", migration.version, ran.error().text),
        ran.error().full});
  }
  if (adds_an_index(migration)) {
    auto analysed = has_statistics(connection);
    if (analysed && *analysed) {
      if (auto ran = connection.execute("ANALYZE"); !ran) analysed = std::unexpected(ran.error());
    }
    if (!analysed) {
      connection.rollback_quietly();
      return std::unexpected(Failure{
          analysed.error().code,
          fmt::format("migration to version {}: gathering the statistics again: {}",
                      migration.version, analysed.error().text),
          analysed.error().full});
    }
  }
  auto set = connection.execute(migration.set_version);
  if (!set) {
    connection.rollback_quietly();
    return set;
  }
  auto committed = connection.execute("COMMIT");
  if (!committed) connection.rollback_quietly();
  return committed;
}

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

bool short_of_room(const std::filesystem::path& dir) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return false;
  // The blocks kept back for root are not counted even for root: ext4 keeps
  // some of those for its own metadata, and which is which does not show.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize < kLeastRoom;
}

std::uint32_t current_version() { return std::size(kMigrations); }

Result<Connection> connect(const std::filesystem::path& file, Sync sync, Locking locking) {
  auto connection = Connection::open(file, kOpenFlags);
  if (!connection) return connection;
  if (auto set = connection->busy_timeout(kBusyTimeoutMs); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Before the first read: only then does the log's index stay in memory.
  if (locking == Locking::kAlone) {
    if (auto alone = connection->execute("PRAGMA locking_mode = EXCLUSIVE"); !alone) {
      return std::unexpected(std::move(alone.error()));
    }
  }
  // The answer is not compared with "wal": a file system that cannot keep a
  // WAL still serves, in the journal mode SQLite settles on.
  {
    auto journal = connection->prepare("PRAGMA journal_mode = WAL");
    if (!journal) return std::unexpected(std::move(journal.error()));
    auto row = journal->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      return std::unexpected(Failure{SQLITE_ERROR, "PRAGMA journal_mode answered no row"});
    }
  }
  if (auto on = connection->execute("PRAGMA foreign_keys = ON"); !on) {
    return std::unexpected(std::move(on.error()));
  }
  // For the migrations, which bring stored rows into the form the store writes.
  const int made = sqlite3_create_function_v2(
      connection->handle(), "halvora_shown_url", 1,
      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, shown_url_function, nullptr,
      nullptr, nullptr);
  if (made != SQLITE_OK) {
    return std::unexpected(Failure{made, sqlite3_errmsg(connection->handle())});
  }
  // In WAL mode NORMAL leaves the last commits in an unsynced log, which a
  // power cut drops although their requests were answered.
  const char* synchronous =
      sync == Sync::kFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL";
  if (auto set = connection->execute(synchronous); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return connection;
}

Result<Connection> open_database_as(const std::filesystem::path& file, Sync sync,
                                    Locking locking) {
  if (auto created = create_private_file(file); !created) return std::unexpected(created.error());
  auto connection = connect(file, sync, locking);
  if (!connection) return connection;

  std::int64_t version = 0;
  {
    auto query = connection->prepare("PRAGMA user_version");
    if (!query) return std::unexpected(std::move(query.error()));
    auto row = query->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) version = query->integer(0);
  }

  if (version < 0 || version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Failure{
        SQLITE_CORRUPT, fmt::format("the database records the impossible schema version {}", version)});
  }
  if (version > current_version()) {
    return std::unexpected(Failure{
        SQLITE_ERROR,
        fmt::format("the database is at schema version {}, and this build understands schema "
                    "version {}: migrations are forward-only, so it is refused rather than opened",
                    version, current_version())});
  }
  for (const Migration& migration : kMigrations) {
    if (migration.version <= version) continue;
    if (auto applied = apply(*connection, migration); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return std::move(*connection);
}

std::expected<Connection, std::string> open_database(const std::filesystem::path& file,
                                                     Sync sync) {
  auto opened = open_database_as(file, sync, Locking::kShared);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return std::move(*opened);
}

}  // namespace halvora::sqlite::schema
