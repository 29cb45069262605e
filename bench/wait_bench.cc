// What a periodic look costs the server when its print waits for a person,
// beside a look that runs a turn: one pass of the observation each, over
// the SQLite store with every commit synced (as the server runs), a printer
// that answers at once and a camera picture stored on each look. The turn's
// agent is a fake that answers at once, so the turn's side shows only what
// the server does around a turn (its context, its records, the assessment);
// a real turn adds the agent's seconds and its cost on top.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "halvora-core/supervisor.h"
#include "halvora-core/waiting_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

constexpr std::string_view kCamera = "http://cam.local/snapshot";

// A supervisor over a scratch store with one print, which waits for a
// person when `waiting`.
struct Bench {
  explicit Bench(bool waiting) {
    CoreConfig config("halvora context --print-id {print_id}", {}, {}, 0);
    config.expiry_interval = std::chrono::hours(1);
    config.camera_snapshot_url = std::string(kCamera);
    vision->add_image(*WebAddress::make(std::string(kCamera)),
                      FetchedImage{std::vector<std::uint8_t>(40 * 1024, 0x5a), "image/jpeg"});
    printer->set_job(JobSnapshot{.file_name = "benchy.gcode", .state = PrinterState::printing()});
    printer->set_state(waiting ? PrinterState::paused() : PrinterState::printing());
    supervisor = Supervisor::create(std::move(config), printer, scratch.stores(), vision, agent,
                                    std::make_shared<SystemClock>());
    supervisor->install_turn_authority(std::make_shared<test_support::PassingAuthority>());
    if (waiting) agent->answer_next(test_support::escalation());
    // The first look adopts the print and runs its first turn.
    look();
    auto open = scratch->open_prints();
    if (!open || open->size() != 1) throw std::runtime_error("the print was not adopted");
    if (waiting != supervisor->waiting_for_person(open->front().id).has_value()) {
      throw std::runtime_error("the print's wait is not as the benchmark sets it");
    }
  }
  ~Bench() { supervisor->stop_expiry(); }

  // One pass; the turns it claimed, run (the agent lets the print carry on).
  std::size_t look() {
    auto observed = supervisor->observe_active_prints();
    if (!observed) throw std::runtime_error(observed.error().message());
    for (auto& turn : observed->turns) {
      if (auto ran = supervisor->run_supervision(std::move(turn)); !ran) {
        throw std::runtime_error(ran.error().message());
      }
    }
    return observed->turns.size();
  }

  ScratchStore scratch;
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<FakeSupervisor> agent = std::make_shared<FakeSupervisor>();
  std::shared_ptr<Supervisor> supervisor;
};

void look(benchmark::State& state, bool waiting) {
  Bench bench(waiting);
  std::size_t turns = 0;
  for (auto _ : state) turns += bench.look();
  state.counters["turns_per_look"] =
      benchmark::Counter(static_cast<double>(turns), benchmark::Counter::kAvgIterations);
}

void BM_WaitingPrintsLook(benchmark::State& state) { look(state, true); }
void BM_LookThatRunsATurn(benchmark::State& state) { look(state, false); }

BENCHMARK(BM_WaitingPrintsLook)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LookThatRunsATurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
