// `turns` over 10,000 recorded turns (ten prints, the last day's): the read
// the server answers with, beside the same read by hand through SQLite's C
// API (the starts not yet ended, the page's payloads, each decoded into the
// turn's record and summed, the day's spending from the sums kept beside the
// records, and the answer written out as JSON text), taken in
// turns within one benchmark so that the machine weighs on both alike. Its
// counters give the medians in ms of wall time and of the reading thread's
// CPU time, and their ratios, `vs_by_hand` and `cpu_vs_by_hand`.
//
// Then the day's spending alone, which `turns` and the bound's check before
// every turn read, with 100 and with 10,000 turns on the record, all of the
// last day: from the sums kept (what the store answers), and by reading every
// record of the day (what it answered before), for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "halvora-core/turn_record.h"
#include "halvora-server/api/wire.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

constexpr std::size_t kTurns = 10000;
constexpr std::size_t kPrints = 10;

struct RecordedTurns {
  std::unique_ptr<ScratchStore> scratch = std::make_unique<ScratchStore>(sqlite::schema::Sync::kNormal);
  Timestamp now = Timestamp::now();
  std::size_t count = 0;

  // Each store once, kept for the run.
  static RecordedTurns& get(std::size_t count = kTurns) {
    static auto& made = *new std::map<std::size_t, RecordedTurns*>();
    RecordedTurns*& turns = made[count];
    if (turns == nullptr) turns = new RecordedTurns(count);
    return *turns;
  }

 private:
  explicit RecordedTurns(std::size_t turns) : count(turns) {
    std::vector<PrintId> prints;
    for (std::size_t i = 0; i < kPrints; ++i) prints.push_back((*scratch)->open_print(std::nullopt, std::nullopt)->id);
    std::vector<EventDraft> drafts;
    for (std::size_t i = 0; i < count; ++i) {
      // One every eight seconds, the newest now: all in the last day.
      const Timestamp ended = *now.plus_seconds(-static_cast<std::int64_t>(8 * (count - i)));
      TurnEndedPayload turn{.trigger_event_id = std::nullopt,
                            .trigger = i % 7 == 0 ? "alert" : "look",
                            .tool = "claude-code",
                            .model = "claude-sonnet-4",
                            .started_at = *ended.plus_seconds(-40),
                            .ended_at = ended,
                            .outcome = i % 11 == 0 ? TurnEnding::kFailed : TurnEnding::kAnswered,
                            .cause = i % 11 == 0 ? std::optional<std::string>("the turn failed") : std::nullopt,
                            .session_id = fmt::format("session-{}", i % 97),
                            .usage = i % 13 == 0 ? std::nullopt
                                                 : std::optional(TurnUsage{.input_tokens = 1200 + i,
                                                                           .output_tokens = 80,
                                                                           .cache_read_tokens = 30000,
                                                                           .cache_write_tokens = 400,
                                                                           .cost_usd = 0.0123})};
      drafts.push_back(*EventDraft::of("system", turn, ended, prints[i % kPrints]));
      if (drafts.size() == 1000 || i + 1 == count) {
        (void)(*scratch)->append_events(drafts);
        drafts.clear();
      }
    }
  }
};

using Prepared = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

Prepared prepared(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &select, nullptr);
  return Prepared(select, &sqlite3_finalize);
}

// A member's name and value written as JSON text, after a comma unless first.
void member(std::string& out, std::string_view name, std::string_view text, bool quoted = true) {
  if (out.back() != '{') out += ',';
  codec::append_json_string(out, name);
  out += ':';
  if (quoted) {
    codec::append_json_string(out, text);
  } else {
    out += text;
  }
}

// One turn's record as `turns` writes it.
void write_turn(std::string& out, std::string_view print_id, const TurnEndedPayload& turn,
                std::string_view outcome) {
  out += '{';
  member(out, "print_id", print_id);
  member(out, "trigger", turn.trigger);
  member(out, "tool", turn.tool);
  if (turn.model) member(out, "model", *turn.model);
  member(out, "started_at", turn.started_at.to_string());
  if (auto end = turn.known_end()) {
    member(out, "ended_at", end->to_string());
    member(out, "duration_s",
           std::to_string(std::max<std::int64_t>(end->unix_seconds() - turn.started_at.unix_seconds(), 0)),
           false);
  }
  member(out, "outcome", outcome);
  if (turn.cause) member(out, "cause", *turn.cause);
  if (turn.usage && !turn.usage->empty()) member(out, "usage", codec::compact(turn.usage->to_json()), false);
  out += '}';
}

// What `turns` does, written straight against SQLite: the starts not yet
// ended among the newest starts, the page's turns decoded and summed, the
// day's spending from the sums kept, and the answer written out as text.
std::string by_hand(sqlite3_stmt* starts, sqlite3_stmt* page, sqlite3_stmt* day, std::uint32_t limit,
                    const std::string& since) {
  const auto text_of = [](sqlite3_stmt* statement, int column) {
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                            static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  };
  sqlite3_bind_int64(page, 1, limit);
  Spending listed;
  std::vector<std::pair<std::string, TurnEndedPayload>> turns;
  std::set<std::string> closed;
  std::string oldest;
  while (sqlite3_step(page) == SQLITE_ROW) {
    oldest = text_of(page, 2);
    auto turn = codec::from_text(text_of(page, 1), &TurnEndedPayload::read);
    if (!turn) continue;
    listed.add(turn->usage);
    closed.insert(fmt::format("{} {}", text_of(page, 0), turn->started_at.to_fixed_string()));
    turns.emplace_back(std::string(text_of(page, 0)), std::move(*turn));
  }
  sqlite3_reset(page);
  std::string out = "{\"turns\":[";
  sqlite3_bind_int64(starts, 1, limit);
  while (sqlite3_step(starts) == SQLITE_ROW) {
    auto started = codec::from_text(text_of(starts, 1), &TurnStartedPayload::read);
    if (!started || closed.contains(fmt::format("{} {}", text_of(starts, 0), started->started_at.to_fixed_string()))) {
      continue;
    }
    if (out.back() != '[') out += ',';
    write_turn(out, text_of(starts, 0),
               TurnEndedPayload::of(*started, std::nullopt, TurnEnding::kAnswered, std::nullopt), "running");
  }
  sqlite3_reset(starts);
  for (const auto& [print_id, turn] : turns) {
    if (out.back() != '[') out += ',';
    write_turn(out, print_id, turn, name(turn.outcome));
  }
  out += ']';
  sqlite3_bind_text(day, 1, since.c_str(), static_cast<int>(since.size()), SQLITE_TRANSIENT);
  // The running sums at the last turn, less those before the day.
  std::int64_t sums[2][3] = {};
  while (sqlite3_step(day) == SQLITE_ROW) {
    auto& row = sums[sqlite3_column_int(day, 0)];
    for (int column = 0; column < 3; ++column) row[column] = sqlite3_column_int64(day, column + 1);
  }
  Spending spent{.turns = static_cast<std::uint64_t>(sums[1][0] - sums[0][0])};
  if (sums[1][1] - sums[0][1] > 0) spent.cost_micros = sums[1][2] - sums[0][2];
  sqlite3_reset(day);
  out += ",\"total\":" + codec::compact(listed.to_json());
  out += ",\"last_24_hours\":" + codec::compact(spent.to_json());
  if (turns.size() == limit) {
    if (auto next = Timestamp::from_str(oldest)->just_before()) {
      out += ",\"next_until\":" + codec::compact(next->to_json());
    }
  }
  out += '}';
  return spent.turns == kTurns ? out : std::string();
}

void side_by_side(benchmark::State& state, std::uint32_t limit) {
  RecordedTurns& recorded = RecordedTurns::get();
  auto db = sqlite::schema::connect((*recorded.scratch)->state_dir() / sqlite::schema::kDatabaseFile);
  // The payload as the store keeps it is the event's body; the turn is in it.
  const auto page = prepared(db->handle(),
                             "SELECT print_id, json_extract(payload, '$.payload'), received_at FROM events "
                             "WHERE kind = 'turn_ended' ORDER BY received_at DESC, id DESC LIMIT ?1");
  const auto starts = prepared(db->handle(),
                               "SELECT print_id, json_extract(payload, '$.payload') FROM events WHERE kind = "
                               "'turn_started' ORDER BY received_at DESC, id DESC LIMIT ?1");
  const auto day = prepared(
      db->handle(),
      "SELECT * FROM (SELECT 1, turns, cost_n, cost_sum FROM turn_spending ORDER BY received_at "
      "DESC, event_id DESC LIMIT 1) UNION ALL SELECT * FROM (SELECT 0, turns, cost_n, cost_sum "
      "FROM turn_spending WHERE received_at < ?1 ORDER BY received_at DESC, event_id DESC LIMIT 1)");
  // A statement that does not prepare would read nothing and time nothing.
  if (!page || !starts || !day) {
    state.SkipWithError(sqlite3_errmsg(db->handle()));
    return;
  }
  const Timestamp since = *recorded.now.plus_seconds(-24 * 60 * 60);
  const std::string since_text = since.to_fixed_string();
  const TurnQuery query{.limit = limit};
  // Wall time and the reading thread's CPU time of each read, in ms.
  struct Took {
    std::vector<double> wall, cpu;
  } served, hand;
  const auto thread_cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  };
  // Times `read`, then checks what it gave outside the time: false when it
  // did not give the whole page.
  const auto timed = [&](Took& took, auto&& read, auto&& whole) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu();
    auto answer = read();
    took.cpu.push_back(thread_cpu() - cpu_start);
    took.wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return whole(answer);
  };
  const std::function<bool()> reads[] = {
      [&] {
        return timed(
            served,
            [&]() -> std::optional<codec::Node> {
              auto answer = halvora_server::list_turns(*recorded.scratch->store(), query,
                                                       SpendingBound{}, recorded.now);
              if (!answer) return std::nullopt;
              // The answer as the server writes it out.
              const std::string text = codec::compact(*answer);
              benchmark::DoNotOptimize(text.data());
              return std::move(*answer);
            },
            [&](const std::optional<codec::Node>& answer) {
              if (!answer) return false;
              const codec::Value value = codec::to_value(*answer);
              const auto* total = value.find("last_24_hours")->find("turns");
              return total->as_number() == kTurns && value.find("turns")->as_array().size() == limit;
            });
      },
      [&] {
        return timed(
            hand, [&] { return by_hand(starts.get(), page.get(), day.get(), limit, since_text); },
            [&](const std::string& answer) {
              if (answer.empty()) return false;
              auto value = codec::parse(answer);
              return value && value->find("turns")->as_array().size() == limit;
            });
      },
  };
  std::size_t turn = 0;
  for (auto _ : state) {
    bool whole = true;
    for (std::size_t i = 0; i < std::size(reads); ++i) whole = reads[(turn + i) % std::size(reads)]() && whole;
    ++turn;
    if (!whole) {
      state.SkipWithError("a read did not give the whole page");
      break;
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["turns_ms"] = median(served.wall);
  state.counters["by_hand_ms"] = median(hand.wall);
  state.counters["vs_by_hand"] = median(served.wall) / median(hand.wall);
  state.counters["turns_cpu_ms"] = median(served.cpu);
  state.counters["by_hand_cpu_ms"] = median(hand.cpu);
  state.counters["cpu_vs_by_hand"] = median(served.cpu) / median(hand.cpu);
}

// The command as run with no option: the newest 100.
void BM_TurnsBesideHandWritten(benchmark::State& state) { side_by_side(state, 100); }
BENCHMARK(BM_TurnsBesideHandWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The most one read lists.
void BM_Turns1000BesideHandWritten(benchmark::State& state) { side_by_side(state, 1000); }
BENCHMARK(BM_Turns1000BesideHandWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The day's spending from the sums kept beside the records: two seeks, as
// many turns on the record as the argument.
void BM_DaySpending(benchmark::State& state) {
  RecordedTurns& recorded = RecordedTurns::get(static_cast<std::size_t>(state.range(0)));
  const Timestamp since = *recorded.now.plus_seconds(-24 * 60 * 60);
  for (auto _ : state) {
    auto spent = recorded.scratch->store()->turn_spending(since);
    if (!spent || spent->turns != recorded.count) {
      state.SkipWithError("the day's spending did not count every turn");
      break;
    }
    benchmark::DoNotOptimize(*spent);
  }
}
BENCHMARK(BM_DaySpending)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->MinTime(2);

// The same sum read from every record of the day, as the store did before
// it kept the sums: it grows with the turns.
void BM_DaySpendingFromEachRecord(benchmark::State& state) {
  RecordedTurns& recorded = RecordedTurns::get(static_cast<std::size_t>(state.range(0)));
  auto db = sqlite::schema::connect((*recorded.scratch)->state_dir() / sqlite::schema::kDatabaseFile);
  const auto day = prepared(
      db->handle(),
      "SELECT count(*), sum(json_extract(payload, '$.payload.usage.cost_usd')) FROM events WHERE "
      "kind = 'turn_ended' AND received_at >= ?1");
  if (!day) {
    state.SkipWithError(sqlite3_errmsg(db->handle()));
    return;
  }
  const std::string since = recorded.now.plus_seconds(-24 * 60 * 60)->to_fixed_string();
  for (auto _ : state) {
    sqlite3_bind_text(day.get(), 1, since.c_str(), static_cast<int>(since.size()), SQLITE_TRANSIENT);
    const bool read = sqlite3_step(day.get()) == SQLITE_ROW &&
                      static_cast<std::size_t>(sqlite3_column_int64(day.get(), 0)) == recorded.count;
    sqlite3_reset(day.get());
    if (!read) {
      state.SkipWithError("the day's records were not all read");
      break;
    }
  }
}
BENCHMARK(BM_DaySpendingFromEachRecord)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->MinTime(2);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
