// Rows per second through the SQLite store, each beside a raw SQLite insert
// loop that writes the same rows with the same connection settings (WAL,
// synchronous FULL, autocommit, one statement prepared once): what the
// store's pooling, statement preparation and value spelling cost. The newest
// 1,000 of a million events are read by the store and by hand, each alone and
// in turns (`BesideHandWritten`, whose counters give the ratios: `vs_by_hand`
// against the store's own statement read by hand, `vs_decoded` against that
// read decoded into the same records, each into a vector reserved for the
// page; in wall time, and with `_cpu` in the reading thread's processor time).
// The newest 1,000 of one print are read again on a database analysed before
// the upgrade that added the turns' indexes, upgraded by this build and as
// builds before it did, beside a fresh one (`AfterTheUpgrade`).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "bench/million_events.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-store-sqlite/schema.h"

namespace halvora {
namespace {

void BM_StoreOpenPrint(benchmark::State& state) {
  ScratchStore scratch;
  for (auto _ : state) {
    auto print = scratch->open_print(42, "benchy.gcode");
    if (!print) state.SkipWithError(print.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreOpenPrint)->UseRealTime();

void BM_RawInsertPrint(benchmark::State& state) {
  ScratchStore scratch;  // the same schema and connection settings
  auto db = sqlite::schema::connect(scratch->state_dir() / sqlite::schema::kDatabaseFile);
  auto insert = db->prepare(
      "INSERT INTO prints (id, provider_print_id, file_name, state, opened_at, ended_at, "
      "end_reason, narrowings) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, ?6)");
  for (auto _ : state) {
    auto bound = insert->bind_all(PrintId::mint().to_string(), std::int64_t{42}, "benchy.gcode",
                                  R"("printing")", Timestamp::now().to_fixed_string(), "[]");
    if (!bound || !insert->run()) state.SkipWithError("the raw insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertPrint)->UseRealTime();

// The prints' list with as many prints on the record as the first argument,
// all ended, and one open: a page of the newest (as many as the second
// argument; the page reads 50) and the open prints, what the list reads,
// beside every print read, what it read before it was paged.
ScratchStore& prints_on_record(std::int64_t count) {
  static auto& made = *new std::map<std::int64_t, ScratchStore*>();
  ScratchStore*& scratch = made[count];
  if (scratch != nullptr) return *scratch;
  scratch = new ScratchStore(sqlite::schema::Sync::kNormal);
  for (std::int64_t i = 0; i < count; ++i) {
    auto print = (*scratch)->open_print(std::nullopt, fmt::format("part-{}.gcode", i));
    if (!print || !(*scratch)->end_print(print->id, PrinterState::operational(), Timestamp::now(), "done")) {
      std::abort();
    }
  }
  (void)(*scratch)->open_print(std::nullopt, "benchy.gcode");
  return *scratch;
}

void BM_PrintPageAndOpenPrints(benchmark::State& state) {
  ScratchStore& scratch = prints_on_record(state.range(0));
  for (auto _ : state) {
    auto page = scratch->print_page(std::nullopt, static_cast<std::uint32_t>(state.range(1)));
    auto open = scratch->open_prints();
    if (!page || !open || open->size() != 1) state.SkipWithError("the page was not read");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PrintPageAndOpenPrints)
    ->Args({10, 10})
    ->Args({10'000, 10})
    ->Args({10'000, 50})
    ->ArgNames({"prints", "page"})
    ->Unit(benchmark::kMicrosecond);

void BM_EveryPrintAndOpenPrints(benchmark::State& state) {
  ScratchStore& scratch = prints_on_record(state.range(0));
  for (auto _ : state) {
    auto every = scratch->prints();
    auto open = scratch->open_prints();
    if (!every || !open || open->size() != 1) state.SkipWithError("the prints were not read");
    benchmark::DoNotOptimize(every);
  }
}
BENCHMARK(BM_EveryPrintAndOpenPrints)->Arg(10)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// Sessions are upserts: one per print, each written once here.
std::vector<PrintId> open_prints(ScratchStore& scratch, int count) {
  std::vector<PrintId> ids;
  for (int i = 0; i < count; ++i) ids.push_back(scratch->open_print(std::nullopt, std::nullopt)->id);
  return ids;
}

constexpr int kSessions = 20000;

void BM_StorePutSession(benchmark::State& state) {
  ScratchStore scratch;
  const auto prints = open_prints(scratch, kSessions);
  std::size_t next = 0;
  for (auto _ : state) {
    const SupervisionSession session{prints[next++ % prints.size()], "print-session",
                                     "claude-code", Timestamp::now(), Timestamp::now()};
    if (!scratch->put_session(session)) state.SkipWithError("put_session failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePutSession)->Iterations(kSessions)->UseRealTime();

void BM_RawUpsertSession(benchmark::State& state) {
  ScratchStore scratch;
  const auto prints = open_prints(scratch, kSessions);
  auto db = sqlite::schema::connect(scratch->state_dir() / sqlite::schema::kDatabaseFile);
  auto upsert = db->prepare(
      "INSERT INTO sessions (print_id, session_name, harness_identity, created_at, "
      "last_turn_at, closed_at, close_reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(print_id) DO UPDATE SET session_name = excluded.session_name, "
      "harness_identity = excluded.harness_identity, created_at = excluded.created_at, "
      "last_turn_at = excluded.last_turn_at, closed_at = excluded.closed_at, "
      "close_reason = excluded.close_reason");
  std::size_t next = 0;
  for (auto _ : state) {
    auto bound = upsert->bind_all(prints[next++ % prints.size()].to_string(), "print-session",
                                  "claude-code", Timestamp::now().to_fixed_string(),
                                  Timestamp::now().to_fixed_string(), nullptr, nullptr);
    if (!bound || !upsert->run()) state.SkipWithError("the raw upsert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawUpsertSession)->Iterations(kSessions)->UseRealTime();

// --- Events ---------------------------------------------------------------

EventDraft consumed_draft(PrintId print, Timestamp at) {
  return draft_of("filament_consumed",
                  codec::Value::object({{"tool", 0}, {"length_mm", 12.5}, {"method", "gcode_extrusion"}}),
                  at, print);
}

void BM_StoreAppendEvent(benchmark::State& state) {
  ScratchStore scratch;
  const PrintId print = scratch->open_print(std::nullopt, std::nullopt)->id;
  for (auto _ : state) {
    if (!scratch->append_event(consumed_draft(print, Timestamp::now()))) {
      state.SkipWithError("append_event failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppendEvent)->UseRealTime();

void BM_RawInsertEvent(benchmark::State& state) {
  ScratchStore scratch;
  const PrintId print = scratch->open_print(std::nullopt, std::nullopt)->id;
  auto db = sqlite::schema::connect(scratch->state_dir() / sqlite::schema::kDatabaseFile);
  auto insert = db->prepare(kEventInsert);
  for (auto _ : state) {
    const EventDraft draft = consumed_draft(print, Timestamp::now());
    auto bound = insert->bind_all(EventId::mint().to_string(), print.to_string(), draft.source,
                                  draft.received_at.to_fixed_string(), draft.body.kind.name(),
                                  draft.body.to_text(), nullptr);
    if (!bound || !insert->run()) state.SkipWithError("the raw insert failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertEvent)->UseRealTime();

void BM_HistoryNewest1000OfOnePrint(benchmark::State& state) {
  MillionEvents& events = MillionEvents::get();
  for (auto _ : state) {
    auto read = events.scratch->history({.limit = 1000, .print_id = events.print});
    if (!read || read->size() != 1000) state.SkipWithError("history did not give 1000 events");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HistoryNewest1000OfOnePrint)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same read on a database of the schema before the turns' indexes,
// analysed there (as `fill_events` does), then upgraded: by this build,
// which gathers the statistics again with the migration (`migrated`), and
// as the builds before it did, keeping them (`kept`, today's baseline,
// where SQLite read the history through the turns' index and a sort); the
// database made at this version and analysed alike (`fresh`) beside them.
// Each is the last of a million events' 100 prints, its newest 1,000 read.
enum class Upgrade { kFresh, kMigrated, kKept };

struct UpgradedEvents {
  tessary::TempDir dir;
  std::shared_ptr<SqliteStore> migrated;
  std::shared_ptr<SqliteStore> kept;
  PrintId print;

  static UpgradedEvents& get() {
    static UpgradedEvents events;
    return events;
  }

 private:
  static constexpr std::uint32_t kBefore = 10;  // the version before the turns' indexes

  UpgradedEvents() {
    namespace fs = std::filesystem;
    const fs::path older = dir.dir("older");
    std::vector<PrintId> prints;
    {
      auto db = sqlite::schema::connect(older / sqlite::schema::kDatabaseFile);
      if (!db) std::abort();
      for (const sqlite::schema::Migration& m : sqlite::schema::migrations()) {
        if (m.version > kBefore) break;
        if (!db->execute(m.sql) || !db->execute(m.set_version)) std::abort();
      }
      for (int i = 0; i < 100; ++i) {
        prints.push_back(PrintId::mint());
        if (!db->run("INSERT INTO prints (id, state, opened_at, narrowings) VALUES (?1, ?2, ?3, '[]')",
                     prints.back().to_string(), R"("printing")", Timestamp::now().to_fixed_string())) {
          std::abort();
        }
      }
    }
    fill_events(older, prints, 1'000'000);
    print = prints.back();
    const auto copy = [&](std::string_view name) {
      const fs::path state = dir.dir(name);
      fs::permissions(state, fs::perms::owner_all);
      fs::copy_file(older / sqlite::schema::kDatabaseFile, state / sqlite::schema::kDatabaseFile);
      return state;
    };
    const fs::path kept_dir = copy("kept");
    {
      auto db = sqlite::schema::connect(kept_dir / sqlite::schema::kDatabaseFile);
      if (!db) std::abort();
      for (const sqlite::schema::Migration& m : sqlite::schema::migrations()) {
        if (m.version <= kBefore) continue;
        if (!db->execute(m.sql) || !db->execute(m.set_version)) std::abort();
      }
    }
    // Each folded and read once, as `fill_events` leaves the fresh one.
    const auto opened = [](const fs::path& state) {
      const auto opening = std::chrono::steady_clock::now();
      auto store = SqliteStore::open(state, sqlite::schema::Sync::kNormal);
      fmt::print(stderr, "opening the analysed database of a million events ({}) took {} ms\n",
                 state.filename().string(),
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - opening)
                     .count());
      if (!store || !(*store)->fold_log()) std::abort();
      auto db = sqlite::schema::connect(state / sqlite::schema::kDatabaseFile);
      if (!db || !db->execute("SELECT sum(length(payload)) FROM events")) std::abort();
      return *store;
    };
    migrated = opened(copy("migrated"));
    kept = opened(kept_dir);
  }
};

void BM_HistoryNewest1000AfterTheUpgrade(benchmark::State& state) {
  const auto upgrade = static_cast<Upgrade>(state.range(0));
  MillionEvents* fresh = upgrade == Upgrade::kFresh ? &MillionEvents::get() : nullptr;
  UpgradedEvents* upgraded = fresh ? nullptr : &UpgradedEvents::get();
  SqliteStore& store = fresh ? *fresh->scratch.store()
                             : *(upgrade == Upgrade::kMigrated ? upgraded->migrated : upgraded->kept);
  const PrintId print = fresh ? fresh->print : upgraded->print;
  for (auto _ : state) {
    auto read = store.history({.limit = 1000, .print_id = print});
    if (!read || read->size() != 1000) state.SkipWithError("history did not give 1000 events");
  }
  state.SetLabel(upgrade == Upgrade::kFresh      ? "fresh"
                 : upgrade == Upgrade::kMigrated ? "migrated"
                                                 : "kept (the baseline)");
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_HistoryNewest1000AfterTheUpgrade)
    ->Arg(static_cast<int>(Upgrade::kFresh))
    ->Arg(static_cast<int>(Upgrade::kMigrated))
    ->Arg(static_cast<int>(Upgrade::kKept))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_TimelineNewest1000(benchmark::State& state) {
  MillionEvents& events = MillionEvents::get();
  for (auto _ : state) {
    auto read = events.scratch->timeline({.limit = 1000});
    if (!read || read->size() != 1000) state.SkipWithError("the timeline did not give 1000 events");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TimelineNewest1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same rows and columns read by hand through the C API: one statement
// prepared once and reset after each read, each column copied out of SQLite
// into plain strings. The earliest picture of each event comes from one joined
// lookup.
struct RawEvent {
  std::string id;
  std::optional<std::string> print_id;
  std::string source, received_at, payload;
  std::optional<std::vector<std::uint8_t>> raw;
  std::optional<std::string> image_id, image_sha256;
};

std::string raw_event_columns_of(std::string_view source) {
  return fmt::format(
      "SELECT e.id, e.print_id, e.source, e.received_at, e.payload, e.raw, i.id, i.sha256 "
      "FROM {} e LEFT JOIN images i ON i.event_id = e.id AND NOT EXISTS (SELECT 1 FROM images f "
      "WHERE f.event_id = e.id AND (f.fetched_at, f.id) < (i.fetched_at, i.id))",
      source);
}

std::optional<std::string> raw_text(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

using Prepared = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Prepared prepared(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &select, nullptr);
  return Prepared(select, &sqlite3_finalize);
}

// The texts from ?1 on, a page of 1000 in the parameter after them (the
// history's statement) or, with an empty first text, in ?1 (the timeline's):
// the store's own order of parameters.
void bind_page(sqlite3_stmt* select, const std::vector<std::string>& texts) {
  const bool limit_first = !texts.empty() && texts.front().empty();
  sqlite3_bind_int64(select, limit_first ? 1 : static_cast<int>(texts.size()) + 1, 1000);
  for (std::size_t i = limit_first ? 1 : 0; i < texts.size(); ++i) {
    sqlite3_bind_text(select, static_cast<int>(i + 1), texts[i].c_str(),
                      static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
  }
}

std::size_t raw_read(sqlite3_stmt* select, const std::vector<std::string>& texts) {
  bind_page(select, texts);
  std::vector<RawEvent> events;
  events.reserve(1000);
  while (sqlite3_step(select) == SQLITE_ROW) {
    RawEvent e{*raw_text(select, 0), raw_text(select, 1),   *raw_text(select, 2),
               *raw_text(select, 3), *raw_text(select, 4), std::nullopt,
               raw_text(select, 6),  raw_text(select, 7)};
    if (const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 5))) {
      e.raw.emplace(blob, blob + sqlite3_column_bytes(select, 5));
    }
    events.push_back(std::move(e));
  }
  sqlite3_reset(select);
  benchmark::DoNotOptimize(events.data());
  return events.size();
}

// The same read by hand, each row decoded into the record a caller gets:
// identifiers, instant and body parsed, as the store hands them out.
std::optional<std::string_view> raw_view(sqlite3_stmt* row, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  if (text == nullptr) return std::nullopt;
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

std::size_t raw_decoded_read(sqlite3_stmt* select, const std::vector<std::string>& texts) {
  bind_page(select, texts);
  std::vector<EventRecord> events;
  events.reserve(1000);
  while (sqlite3_step(select) == SQLITE_ROW) {
    const auto print_id = raw_view(select, 1);
    const auto image_id = raw_view(select, 6);
    const auto image_sha256 = raw_view(select, 7);
    EventRecord e{*EventId::from_str(*raw_view(select, 0)),
                  print_id ? std::optional(*PrintId::from_str(*print_id)) : std::nullopt,
                  std::string(*raw_view(select, 2)),
                  *Timestamp::from_str(*raw_view(select, 3)),
                  std::nullopt,
                  *EventBody::from_text(*raw_view(select, 4)),
                  std::nullopt};
    if (image_id && image_sha256) {
      e.image = ImageRef{*ImageId::from_str(*image_id), std::string(*image_sha256)};
    }
    if (const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 5))) {
      e.raw = RawBytes({blob, blob + sqlite3_column_bytes(select, 5)});
    }
    events.push_back(std::move(e));
  }
  sqlite3_reset(select);
  benchmark::DoNotOptimize(events.data());
  return events.size();
}

// The store's statement as it prepares it, parameters in its order.
std::string raw_history_sql() {
  return fmt::format("{} WHERE e.print_id = ?1 ORDER BY e.received_at DESC, e.id DESC LIMIT ?2",
                     raw_event_columns_of("events"));
}

template <std::size_t (*kRead)(sqlite3_stmt*, const std::vector<std::string>&)>
void raw_history(benchmark::State& state) {
  MillionEvents& events = MillionEvents::get();
  auto db = sqlite::schema::connect(events.scratch->state_dir() / sqlite::schema::kDatabaseFile);
  const auto select = prepared(db->handle(), raw_history_sql());
  for (auto _ : state) {
    if (kRead(select.get(), {events.print.to_string()}) != 1000) {
      state.SkipWithError("the raw history did not give 1000 events");
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_RawHistoryNewest1000OfOnePrint(benchmark::State& state) { raw_history<raw_read>(state); }
BENCHMARK(BM_RawHistoryNewest1000OfOnePrint)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RawDecodedHistoryNewest1000OfOnePrint(benchmark::State& state) {
  raw_history<raw_decoded_read>(state);
}
BENCHMARK(BM_RawDecodedHistoryNewest1000OfOnePrint)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each kind's events newest first from the index on kind and instant,
// merged in that order up to the page, then the page's rows read whole.
std::string raw_timeline_sql(std::vector<std::string>& kinds) {
  kinds.emplace_back();  // ?1 is the page
  std::string merged;
  for (const EventKind& kind : timeline_kinds()) {
    kinds.push_back(kind.name());
    if (!merged.empty()) merged += " UNION ALL ";
    merged += fmt::format(
        "SELECT id, print_id, source, received_at, payload, raw FROM events WHERE kind = ?{}",
        kinds.size());
  }
  merged += " ORDER BY received_at DESC, id DESC LIMIT ?1";
  return fmt::format("{} ORDER BY e.received_at DESC, e.id DESC",
                     raw_event_columns_of(fmt::format("({})", merged)));
}

template <std::size_t (*kRead)(sqlite3_stmt*, const std::vector<std::string>&)>
void raw_timeline(benchmark::State& state) {
  MillionEvents& events = MillionEvents::get();
  auto db = sqlite::schema::connect(events.scratch->state_dir() / sqlite::schema::kDatabaseFile);
  std::vector<std::string> kinds;
  const auto select = prepared(db->handle(), raw_timeline_sql(kinds));
  for (auto _ : state) {
    if (kRead(select.get(), kinds) != 1000) {
      state.SkipWithError("the raw timeline did not give 1000 events");
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_RawTimelineNewest1000(benchmark::State& state) { raw_timeline<raw_read>(state); }
BENCHMARK(BM_RawTimelineNewest1000)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_RawDecodedTimelineNewest1000(benchmark::State& state) {
  raw_timeline<raw_decoded_read>(state);
}
BENCHMARK(BM_RawDecodedTimelineNewest1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's read and the same read by hand, taken in turns within one
// benchmark, so that what the machine does meanwhile weighs on both alike:
// the medians of each and their ratios, as counters, in wall time (`_ms`)
// and in the thread's processor time (`_cpu_ms`), which a busy machine's
// preemptions do not swell.
template <class StoreRead>
void side_by_side(benchmark::State& state, const std::string& sql, const std::vector<std::string>& texts,
                  StoreRead store_read) {
  MillionEvents& events = MillionEvents::get();
  auto db = sqlite::schema::connect(events.scratch->state_dir() / sqlite::schema::kDatabaseFile);
  const auto select = prepared(db->handle(), sql);
  struct Times {
    std::vector<double> wall, cpu;
  };
  Times store, decoded, plain;
  const auto thread_ms = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  };
  bool short_read = false;
  const auto timed = [&](Times& into, auto&& read) {
    const double cpu = thread_ms();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = read();
    into.wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    into.cpu.push_back(thread_ms() - cpu);
    short_read = short_read || n != 1000;
  };
  // Which read goes first turns with each iteration: the one that follows
  // the others finds fewer of its pages in the processor's caches.
  const std::function<void()> reads[] = {
      [&] { timed(store, store_read); },
      [&] { timed(decoded, [&] { return raw_decoded_read(select.get(), texts); }); },
      [&] { timed(plain, [&] { return raw_read(select.get(), texts); }); }};
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < std::size(reads); ++i) reads[(turn + i) % std::size(reads)]();
    ++turn;
    if (short_read) state.SkipWithError("a read did not give 1000 events");
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (const auto& [suffix, of] :
       {std::pair{"_ms", &Times::wall}, std::pair{"_cpu_ms", &Times::cpu}}) {
    const std::string in(suffix);
    state.counters["store" + in] = median(store.*of);
    state.counters["by_hand_decoded" + in] = median(decoded.*of);
    state.counters["by_hand" + in] = median(plain.*of);
    const std::string ratio = in == "_ms" ? "" : "_cpu";
    state.counters["vs_decoded" + ratio] = median(store.*of) / median(decoded.*of);
    state.counters["vs_by_hand" + ratio] = median(store.*of) / median(plain.*of);
  }
}

void BM_HistoryBesideHandWritten(benchmark::State& state) {
  MillionEvents& events = MillionEvents::get();
  side_by_side(state, raw_history_sql(), {events.print.to_string()}, [&] {
    auto read = events.scratch->history({.limit = 1000, .print_id = events.print});
    return read ? read->size() : 0;
  });
}
BENCHMARK(BM_HistoryBesideHandWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_TimelineBesideHandWritten(benchmark::State& state) {
  MillionEvents& events = MillionEvents::get();
  std::vector<std::string> kinds;
  const std::string sql = raw_timeline_sql(kinds);
  side_by_side(state, sql, kinds, [&] {
    auto read = events.scratch->timeline({.limit = 1000});
    return read ? read->size() : 0;
  });
}
BENCHMARK(BM_TimelineBesideHandWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One poll of an open page, `history?after=<event id>`, on a print of 10
// events and on one of 10,000 in the same store, with nothing new and with
// three new events: the cursor's index makes them cost the same.
ScratchStore* polled_store = nullptr;

struct PolledPrint {
  PrintId id;
  std::vector<EventId> newest_first;
};

const PolledPrint& polled_print(int events) {
  static ScratchStore* scratch = new ScratchStore();
  static std::vector<std::pair<int, PolledPrint>>* prints = [] {
    auto* made = new std::vector<std::pair<int, PolledPrint>>();
    for (int count : {10, 10'000}) {
      PolledPrint print{(*scratch)->open_print(std::nullopt, "benchy.gcode")->id, {}};
      std::vector<EventDraft> drafts;
      for (int i = 0; i < count; ++i) {
        drafts.push_back(draft_of(i % 3 ? "periodic_observation" : "agent_assessment",
                                  codec::Value::object({{"n", std::int64_t{i}}}),
                                  *Timestamp::now().plus_seconds(i - count), print.id));
      }
      auto appended = (*scratch)->append_events(drafts);
      for (auto it = appended->rbegin(); it != appended->rend(); ++it) {
        print.newest_first.push_back(it->id);
      }
      made->emplace_back(count, std::move(print));
    }
    return made;
  }();
  polled_store = scratch;
  return std::ranges::find(*prints, events, &std::pair<int, PolledPrint>::first)->second;
}

void BM_HistoryPoll(benchmark::State& state) {
  const PolledPrint& print = polled_print(static_cast<int>(state.range(0)));
  const auto fresh = static_cast<std::size_t>(state.range(1));
  const HistoryQuery poll{.print_id = print.id, .after = print.newest_first[fresh]};
  for (auto _ : state) {
    auto read = (*polled_store)->history(poll);
    if (!read || read->size() != fresh) state.SkipWithError("the poll read something else");
  }
}
BENCHMARK(BM_HistoryPoll)->ArgsProduct({{10, 10'000}, {0, 3}})->ArgNames({"events", "new"});

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
