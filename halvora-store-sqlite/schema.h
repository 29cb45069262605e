// The database file, how every connection to it is set up, and the
// migrations that build its schema. The migrations' SQL is part of the stored
// format: databases written by earlier builds are brought forward by exactly
// these statements, so none of them may change; a new schema is a new entry.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "halvora-store-sqlite/db.h"

namespace halvora::sqlite::schema {

inline constexpr std::string_view kDatabaseFile = "halvora.sqlite3";

// How a commit reaches the disk. `kFull` syncs the write-ahead log at every
// commit, so that what the server answered survives a power cut; `kNormal`
// syncs only at checkpoints and is there for the benchmarks to show what the
// sync costs.
enum class Sync { kFull, kNormal };

struct Migration {
  std::uint32_t version;  // the version the database is at once it committed
  std::string_view sql;
  // A pragma takes no parameters, so each version is written by a constant.
  std::string_view set_version;
};

// In order; the last one's version is the schema this build writes.
std::span<const Migration> migrations();
std::uint32_t current_version();

// Less room than this left on the file system of `dir` for its users (the
// blocks kept back for root not counted): too little for the shared-memory index SQLite maps beside a
// database, whose pages it cannot always back where file system blocks are
// smaller than memory pages (a fault there ends the process).
inline constexpr std::uint64_t kLeastRoom = 256 * 1024;
bool short_of_room(const std::filesystem::path& dir);

// How a connection shares the database. `kShared`: with the other
// connections of this process and outside readers, through SQLite's
// shared-memory index beside the database. `kAlone`: the index kept in this
// connection's memory and the database locked for it alone, the one way to
// read a database whose file system has no room for that index; no other
// connection can open it meanwhile.
enum class Locking { kShared, kAlone };

// Opens one connection (read-write, create, URI names, no mutex) and sets it
// up: a 5-second busy time-out, the WAL journal, foreign keys on and
// `synchronous` as `sync` says. It touches the file only through SQLite, so
// it may be called while other connections of this process are open.
Result<Connection> connect(const std::filesystem::path& file, Sync sync = Sync::kFull,
                           Locking locking = Locking::kShared);

// Makes the file readable by its owner alone (creating it when missing;
// SQLite gives the journal files the same bits), connects, checks the
// recorded version and applies every later migration, each in its own
// transaction. Called before any other connection of this process to the
// file exists. The failure's text is the one the store's database failure
// carries.
Result<Connection> open_database_as(const std::filesystem::path& file, Sync sync,
                                    Locking locking);
// The same, shared, its failure given as that text.
std::expected<Connection, std::string> open_database(const std::filesystem::path& file,
                                                     Sync sync = Sync::kFull);

}  // namespace halvora::sqlite::schema
