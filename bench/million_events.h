// A million events over 100 prints, of four timeline kinds and four others,
// one a millisecond, in a scratch store; written once per process, for the
// benchmarks that read the newest of many. The same fill serves a state
// directory a benchmark starts the server on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "halvora-store-sqlite/scratch.h"
#include "halvora-store-sqlite/schema.h"

namespace halvora {

inline constexpr std::string_view kEventInsert =
    "INSERT INTO events (id, print_id, source, received_at, kind, payload, raw) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Writes `events` events over `prints`, of four timeline kinds and four
// others, one a millisecond, into the store of `state_dir`; then analyses
// the table and reads it once, so no reader pays for a cold cache or the
// system flushing these writes.
inline void fill_events(const std::filesystem::path& state_dir, const std::vector<PrintId>& prints,
                        int events) {
  constexpr std::string_view kKinds[] = {"filament_consumed", "action_requested",
                                         "spool_loaded",      "periodic_observation",
                                         "print_started",     "agent_assessment",
                                         "charge_pended",     "action_executed"};
  auto db = sqlite::schema::connect(state_dir / sqlite::schema::kDatabaseFile);
  // The indexes' pages stay in memory while the rows go in, rather than
  // being spilled and read back a page at a time.
  (void)db->execute("PRAGMA cache_size = -1048576");
  (void)db->execute("BEGIN");
  auto insert = db->prepare(kEventInsert);
  const Timestamp start = *Timestamp::from_str("2024-01-01T00:00:00Z");
  for (int i = 0; i < events; ++i) {
    const std::string_view kind = kKinds[i % 8];
    const Timestamp at = *start.plus_seconds(i / 1000);
    const std::string body = fmt::format(R"({{"kind":"{}","payload":{{"n":{}}}}})", kind, i);
    (void)insert->bind_all(EventId::mint().to_string(),
                           prints[static_cast<std::size_t>(i) % prints.size()].to_string(),
                           "system", at.to_fixed_string(), kind, body, nullptr);
    (void)insert->run();
  }
  (void)db->execute("COMMIT");
  (void)db->execute("ANALYZE");
  (void)db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
  (void)db->execute("SELECT sum(length(payload)) FROM events");
}

class MillionEvents {
 public:
  static MillionEvents& get() {
    static MillionEvents events;
    return events;
  }

  ScratchStore scratch;
  PrintId print;  // the last print written, whose events are the newest

 private:
  MillionEvents() {
    std::vector<PrintId> prints;
    for (int i = 0; i < 100; ++i) {
      prints.push_back(scratch->open_print(std::nullopt, std::nullopt)->id);
    }
    print = prints.back();
    fill_events(scratch->state_dir(), prints, 1'000'000);
  }
};

}  // namespace halvora
