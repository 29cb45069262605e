// Rows per second through the SQLite store, each beside a raw SQLite insert
// loop that writes the same rows with the same connection settings (WAL,
// synchronous NORMAL, autocommit, one statement prepared once): what the
// store's pooling, statement preparation and value spelling cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
