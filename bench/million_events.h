// A million events over 100 prints, of four timeline kinds and four others,
// one a millisecond, in a scratch store; written once per process, for the
// benchmarks that read the newest of many.
#pragma once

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
    constexpr int kPrints = 100;
    constexpr int kEvents = 1'000'000;
    constexpr std::string_view kKinds[] = {"filament_consumed", "action_requested",
                                           "spool_loaded",      "periodic_observation",
                                           "print_started",     "agent_assessment",
                                           "charge_pended",     "action_executed"};
    std::vector<PrintId> prints;
    for (int i = 0; i < kPrints; ++i) {
      prints.push_back(scratch->open_print(std::nullopt, std::nullopt)->id);
    }
    print = prints.back();
    auto db = sqlite::schema::connect(scratch->state_dir() / sqlite::schema::kDatabaseFile);
    // The indexes' pages stay in memory while the million rows go in, rather
    // than being spilled and read back a page at a time.
    (void)db->execute("PRAGMA cache_size = -1048576");
    (void)db->execute("BEGIN");
    auto insert = db->prepare(kEventInsert);
    const Timestamp start = *Timestamp::from_str("2024-01-01T00:00:00Z");
    for (int i = 0; i < kEvents; ++i) {
      const std::string_view kind = kKinds[i % 8];
      const Timestamp at = *start.plus_seconds(i / 1000);
      const std::string body = fmt::format(R"({{"kind":"{}","payload":{{"n":{}}}}})", kind, i);
      (void)insert->bind_all(EventId::mint().to_string(), prints[i % kPrints].to_string(),
                             "system", at.to_fixed_string(), kind, body, nullptr);
      (void)insert->run();
    }
    (void)db->execute("COMMIT");
    (void)db->execute("ANALYZE");
    // Every read starts alike: the pages written back to the file and synced,
    // then read once, so no benchmark pays for the system flushing the writes
    // of the one before or for a cold cache.
    (void)db->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    (void)db->execute("SELECT sum(length(payload)) FROM events");
  }
};

}  // namespace halvora
