// Prints the printer ran while the server was away. The printer counts, per
// file, how many prints succeeded and how many failed; the ledger keeps the
// counts it saw last (the file tallies). What the counts grew by, less the
// prints the supervisor settled itself, ran unwatched: their filament is
// charged by estimate, or the spools they may have fed are marked unverified.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvora-core/accounting.h"
#include "halvora-core/records/charge.h"
#include "halvora-core/records/spool.h"
#include "halvora-core/store.h"
#include "halvora-printer-api/file.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// A print the supervisor settled itself, by the file it printed.
struct SettledPrint {
  std::string file_name;
  Timestamp settled_at;
  PrintOutcome outcome = PrintOutcome::kCompleted;

  friend bool operator==(const SettledPrint&, const SettledPrint&) = default;
};

// A print nobody watched, numbered within the file's total count from 1.
struct UnseenPrint {
  std::int64_t print_number = 0;
  PrintOutcome outcome = PrintOutcome::kCompleted;  // completed or failed

  friend bool operator==(const UnseenPrint&, const UnseenPrint&) = default;
};

// What one pass collects before the ledger writes it in one transaction.
struct UnobservedBatch {
  std::vector<FileTally> tallies;
  std::vector<Charge> charges;
  std::vector<SpoolMutation> mutations;
  std::vector<EventDraft> events;
  Figures figures;
};

namespace unobserved {

// Whether the file's counts can be accounted: neither is negative and their
// sum fits. Other files are passed over and get no tally.
bool usable(const FileFacts& file);

// Of the entries for `name` settled at `since` or later (all of them without
// an instant): how many completed, and how many did not.
std::pair<std::int64_t, std::int64_t> settled_since(std::span<const SettledPrint> entries,
                                                    std::string_view name,
                                                    const std::optional<Timestamp>& since);

// More unseen prints of one file than any printer runs between two passes:
// a count that jumps further is not believed.
inline constexpr std::int64_t kMostUnseenPerPass = 10'000;

// The prints the counts grew by that nobody settled: they take the last
// numbers of the new total, the completed ones first. None when a step of the
// arithmetic overflows or they are more than `kMostUnseenPerPass`.
std::vector<UnseenPrint> unseen_between(std::int64_t old_successes, std::int64_t old_failures,
                                        std::int64_t new_successes, std::int64_t new_failures,
                                        std::int64_t settled_completed, std::int64_t settled_other);

// The spools a print of the file may have fed, in list order: those on the
// tools its analysis feeds, or every one when it has no analysis.
std::vector<const SpoolRecord*> spools_for(const FileFacts& file,
                                           std::span<const SpoolRecord> spools);

}  // namespace unobserved
}  // namespace halvora
