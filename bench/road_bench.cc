// The action request road over the SQLite store with a printer that answers
// at once, beside a raw loop that writes the same rows in the same two
// transactions (one statement each, prepared once per connection, one
// connection per thread, the store's connection settings): how many requests
// per second each carries, and their latency at a steady 200 requests per
// second from several threads. Each measure is taken with every commit synced
// (`synchronous = FULL`, what the server runs with) and with the log synced
// only at checkpoints (NORMAL), to show what an answer that survives a power
// cut costs; beside each rate, the syncs per commit of that side, counted
// under SQLite in this process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-store-sqlite/sync_count.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace {

using namespace halvora;
using Clock = std::chrono::steady_clock;
using sqlite::schema::Sync;

// Times two implementations of one interface against each other: one sends a request through the
// supervisor, the other writes the resulting rows straight to SQLite. The raw side first runs one
// request through a throwaway road and copies the texts it stored, so that both sides write rows
// of like content. Two drivers use the interface: one asks as fast as it can for a fixed time, the
// other keeps to a schedule and records latencies. Sync counts are taken as differences of a tally
// for the whole process, so the contenders must run one after the other.
PrintAction feedrate(int n) {
  // The factor cycles through ten values from 0.80 to 0.89 (n = 13 gives 0.83), all within the 0.5
  // to 1.5 that Road's configuration allows.
  return PrintAction::SetFeedrateFactor{0.8 + (n % 10) * 0.01, std::nullopt, "bench",
                                        Actor::Operator{}};
}

// One request of the bench; `thread` picks the print, `n` the factor.
class Contender {
 public:
  virtual ~Contender() = default;
  // Called from several threads at once, but a given `thread` index is used by one thread at a
  // time; RawLoop relies on that to go without locks. False means the request was not carried out.
  virtual bool request(int thread, int n) = 0;
};

class Road final : public Contender {
 public:
  Road(int print_count, Sync sync) : scratch_(sync) {
    std::vector<ActionKind> all;
    // Walks the enumeration by number to permit the operator every kind up to kAcknowledgeFailure.
    // This depends on the values running from 0 without gaps; a kind added after that one would
    // not be permitted.
    for (int k = 0; k <= static_cast<int>(ActionKind::kAcknowledgeFailure); ++k) {
      all.push_back(static_cast<ActionKind>(k));
    }
    CoreConfig config("halvora context --print-id {print_id}",
                      {{Adjustable::feedrate(), {0.5, 1.5}}}, {{ActorClass::kOperator, all}}, 0);
    supervisor_ = Supervisor::create(std::move(config), printer_, scratch_.stores(),
                                     std::make_shared<FakeVision>(),
                                     std::make_shared<FakeSupervisor>(),
                                     std::make_shared<SystemClock>());
    printer_->set_state(PrinterState::printing());
    for (int i = 0; i < print_count; ++i) {
      prints_.push_back(scratch_->open_print(std::nullopt, "b.gcode")->id);
    }
  }

  bool request(int thread, int n) override {
    // With one print, all threads share it; with as many prints as threads, each thread has its
    // own.
    const auto& print = prints_[static_cast<std::size_t>(thread) % prints_.size()];
    auto outcome = supervisor_->request_action(print, feedrate(n));
    // An error from the supervisor and an action that was answered but not carried out both count
    // as failure.
    return outcome && outcome->execution.carried_out();
  }

  const ScratchStore& scratch() const { return scratch_; }

 private:
  // Declared first, so it is destroyed last: the supervisor's own handle is released before the
  // scratch store goes.
  ScratchStore scratch_;
  std::shared_ptr<FakePrinter> printer_ = std::make_shared<FakePrinter>();
  std::shared_ptr<Supervisor> supervisor_;
  std::vector<PrintId> prints_;
};

// The texts of one request's rows as the road stored them.
struct Texts {
  std::string action, actor, decision, requested_payload, executed_payload, outcome;
};

// Runs one request on a fresh road and reads back what it stored. The selects name no print or
// action because the database holds a single request; with a second, which row came first would be
// open. Nothing here is timed, so the sync setting has no bearing on the results.
Texts texts_of_one_request() {
  Road road(1, Sync::kNormal);
  if (!road.request(0, 0)) std::abort();
  auto db = sqlite::schema::connect(road.scratch()->state_dir() / sqlite::schema::kDatabaseFile);
  const auto text = [&](std::string_view sql) {
    auto select = db->query(sql);
    if (!select) std::abort();
    auto row = select->step();
    // Stops both on a failed step and on a missing row, since a raw loop with empty texts would be
    // no fair comparison.
    if (!row || !*row) std::abort();
    // Copied into a string because `select` ends with this call.
    return std::string(select->text(0));
  };
  return Texts{
      .action = text("SELECT action FROM actions"),
      .actor = text("SELECT actor FROM actions"),
      .decision = text("SELECT decision FROM actions"),
      .requested_payload = text("SELECT payload FROM events WHERE kind = 'action_requested'"),
      .executed_payload = text("SELECT payload FROM events WHERE kind = 'action_executed'"),
      .outcome = text("SELECT outcome FROM executions"),
  };
}

class RawLoop final : public Contender {
 public:
  // `threads` must be at least the number of threads that will call request(), which indexes
  // writers_ without a check. The texts are fetched before this side's own scratch database is
  // made, following the order in which the members are declared.
  RawLoop(int print_count, int threads, Sync sync)
      : texts_(texts_of_one_request()), scratch_(sync) {
    for (int i = 0; i < print_count; ++i) {
      prints_.push_back(scratch_->open_print(std::nullopt, "b.gcode")->id.to_string());
    }
    for (int t = 0; t < threads; ++t) {
      writers_.push_back(std::make_unique<Writer>(scratch_, sync));
    }
  }

  bool request(int thread, int n) override {
    (void)n;
    auto& w = *writers_[static_cast<std::size_t>(thread)];
    const std::string& print = prints_[static_cast<std::size_t>(thread) % prints_.size()];
    const std::string action_id = ActionId::mint().to_string();
    const auto in_transaction = [&](const std::function<bool()>& writes) {
      // IMMEDIATE takes the write lock at the start, so threads wait for one another here and not
      // at the first insert.
      if (!w.db.execute("BEGIN IMMEDIATE")) return false;
      if (!writes()) {
        w.db.rollback_quietly();
        return false;
      }
      return w.db.execute("COMMIT").has_value();
    };
    const auto event = [&](std::string_view kind, const std::string& payload) {
      return w.event->bind_all(EventId::mint().to_string(), print, "operator",
                               Timestamp::now().to_fixed_string(), kind, payload) &&
             w.event->run();
    };
    // The second transaction runs only if the first committed, so an execution is never written
    // without its action. A successful request therefore makes two commits.
    return in_transaction([&] {
             return w.action->bind_all(action_id, print, texts_.action, texts_.actor,
                                       Timestamp::now().to_fixed_string(), texts_.decision) &&
                    w.action->run() && event("action_requested", texts_.requested_payload);
           }) &&
           in_transaction([&] {
             return w.execution->bind_all(action_id, Timestamp::now().to_fixed_string(),
                                          texts_.outcome) &&
                    w.execution->run() && event("action_executed", texts_.executed_payload);
           });
  }

 private:
  struct Writer {
    Writer(const ScratchStore& scratch, Sync sync)
        : db(*sqlite::schema::connect(scratch->state_dir() / sqlite::schema::kDatabaseFile,
                                      sync)),
          action(*db.prepare("INSERT INTO actions (id, print_id, action, actor, requested_at, "
                             "decision) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")),
          execution(*db.prepare(
              "INSERT INTO executions (action_id, executed_at, outcome) VALUES (?1, ?2, ?3)")),
          event(*db.prepare("INSERT INTO events (id, print_id, source, received_at, kind, "
                            "payload, raw) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)")) {}
    // Must stay declared before the statements: they are prepared on this connection, and members
    // are destroyed in reverse, so the statements go before it closes.
    sqlite::Connection db;
    std::optional<sqlite::Statement> action, execution, event;
  };

  Texts texts_;
  ScratchStore scratch_;
  std::vector<std::string> prints_;
  std::vector<std::unique_ptr<Writer>> writers_;
};

struct Rate {
  long requests = 0;
  double seconds = 0;
  sqlite::SyncTally synced;

  double per_second() const { return seconds == 0 ? 0.0 : requests / seconds; }
  double commits_per_request() const {
    return requests == 0 ? 0.0 : static_cast<double>(synced.commits) / requests;
  }
  // Adds the seconds along with the counts, so per_second() gives the mean over all rounds: 10,000
  // requests in four rounds of 1 s are 2,500 a second.
  Rate& operator+=(const Rate& other) {
    requests += other.requests;
    seconds += other.seconds;
    synced.commits += other.synced.commits;
    synced.log_syncs += other.synced.log_syncs;
    synced.database_syncs += other.synced.database_syncs;
    synced.other_syncs += other.synced.other_syncs;
    return *this;
  }
};

Rate throughput(Contender& contender, int threads, std::chrono::seconds length) {
  std::atomic<long> done = 0;
  std::atomic<bool> failed = false;
  const auto until = Clock::now() + length;
  const sqlite::SyncTally before = sqlite::synced();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // The clock is checked before a request, so one begun just before `until` is finished and
      // still counted.
      for (int n = 0; Clock::now() < until; ++n) {
        if (!contender.request(t, n)) failed = true;
        ++done;
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failed) std::printf("  (failures!)\n");
  return {done, std::chrono::duration<double>(length).count(), sqlite::synced() - before};
}

struct Latency {
  std::size_t n = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Latency paced(Contender& contender, int threads, int per_second, std::chrono::seconds length) {
  // One list per thread, so recording a time needs no lock; they are merged after the joins.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  // The gap between one thread's requests: 4 threads at 200 a second give 20 ms. Their starts are
  // staggered by a quarter of that, at 0, 5, 10 and 15 ms, so 5 s hold 250 requests a thread and
  // 1,000 in all.
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL * threads / per_second);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto next = start + interval * t / threads;
      for (int n = 0; next < start + length; ++n, next += interval) {
        // `next` moves along the schedule whatever the last request took. After a slow one,
        // sleep_until returns at once and the thread catches up; the time is measured from the
        // actual start, not the scheduled one.
        std::this_thread::sleep_until(next);
        const auto begun = Clock::now();
        contender.request(t, n);
        latencies[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  // The rounded-down rank: of 1,000 times, q = 0.99 gives index 989. The list must not be empty.
  const auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  return {all.size(), at(0.5), at(0.99), all.back()};
}

const char* name_of(Sync sync) { return sync == Sync::kFull ? "FULL" : "NORMAL"; }

}  // namespace

int main() {
  sqlite::count_syncs();
  constexpr int kMostThreads = 16;
  constexpr Sync kBoth[] = {Sync::kFull, Sync::kNormal};
  std::printf("action road over SQLite beside a raw loop of the same rows and transactions,\n"
              "with synchronous FULL (every commit synced) and NORMAL\n\n");
  std::printf("throughput (requests/s)\n");
  // Short rounds, which side goes first alternating, so that what the disk
  // does meanwhile for others weighs on both sides alike.
  constexpr int kRounds = 4;
  const auto length = std::chrono::seconds(1);
  std::printf("  (%d rounds of %llds each side; syncs/commit of every file SQLite synced, the\n"
              "   log's and the database file's; commits/request)\n",
              kRounds, static_cast<long long>(length.count()));
  // Pairs of threads and prints. Four threads run once on a single print and once on a print each,
  // which shows what sharing a print costs.
  for (const auto& [threads, prints] : {std::pair{1, 1}, {4, 1}, {4, 4}, {16, 16}}) {
    for (const Sync sync : kBoth) {
      // Each side starts from a fresh database.
      Road road(prints, sync);
      // Gets 16 writers whatever the row's thread count, enough for the largest row; the spare
      // connections stay idle.
      RawLoop raw(prints, kMostThreads, sync);
      Rate on_road, on_raw;
      for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
          on_road += throughput(road, threads, length);
          on_raw += throughput(raw, threads, length);
        } else {
          on_raw += throughput(raw, threads, length);
          on_road += throughput(road, threads, length);
        }
      }
      std::printf(
          "  %-6s threads=%2d prints=%2d  road %6.0f  raw %6.0f  road/raw %.2fx"
          "  syncs/commit road %.2f raw %.2f  commits/request road %.2f raw %.2f\n",
          name_of(sync), threads, prints, on_road.per_second(), on_raw.per_second(),
          on_road.per_second() / on_raw.per_second(), on_road.synced.syncs_per_commit(),
          on_raw.synced.syncs_per_commit(), on_road.commits_per_request(),
          on_raw.commits_per_request());
    }
  }
  std::printf("\npaced, 4 threads, 200 requests/s in all\n");
  for (const Sync sync : kBoth) {
    Road road(4, sync);
    RawLoop raw(4, 4, sync);
    const auto r = paced(road, 4, 200, std::chrono::seconds(5));
    const auto w = paced(raw, 4, 200, std::chrono::seconds(5));
    std::printf("  %-6s road  n=%zu  p50=%.3f ms  p99=%.3f ms  max=%.3f ms\n", name_of(sync), r.n,
                r.p50, r.p99, r.max);
    std::printf("  %-6s raw   n=%zu  p50=%.3f ms  p99=%.3f ms  max=%.3f ms\n", name_of(sync), w.n,
                w.p50, w.p99, w.max);
    // The goal is printed for the reader and not enforced: a road at 2.6 ms beside a raw 2.0 ms
    // shows 1.30x, and the exit status is 0 either way.
    std::printf("  %-6s p50 road/raw %.2fx (goal <= 1.3)\n", name_of(sync), r.p50 / w.p50);
  }
}
