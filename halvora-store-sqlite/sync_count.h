// Counts what reaches the disk for sure: every sync SQLite asks of a file,
// by the file's kind, and every commit, across the process. For the tests and
// benchmarks that show what a durable write costs.
#pragma once

#include <cstdint>

namespace halvora::sqlite {

struct SyncTally {
  std::uint64_t commits = 0;
  std::uint64_t log_syncs = 0;       // the write-ahead log's
  std::uint64_t database_syncs = 0;  // the database file's
  std::uint64_t other_syncs = 0;     // journals, directories

  std::uint64_t syncs() const { return log_syncs + database_syncs + other_syncs; }
  double syncs_per_commit() const {
    return commits == 0 ? 0.0 : static_cast<double>(syncs()) / static_cast<double>(commits);
  }
  SyncTally operator-(const SyncTally& earlier) const {
    return {commits - earlier.commits, log_syncs - earlier.log_syncs,
            database_syncs - earlier.database_syncs, other_syncs - earlier.other_syncs};
  }
};

// Puts a counting layer over SQLite's default file system, as the new
// default, and a commit counter on every connection opened from then on.
// Once per process; later calls do nothing. Connections opened before it
// are not counted.
void count_syncs();

// What was counted since `count_syncs`.
SyncTally synced();

}  // namespace halvora::sqlite
