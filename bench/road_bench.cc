// The action request road with a printer that answers at once: how many
// requests per second it carries, and its latency at a steady 200 requests
// per second from several threads. The store is the in-memory test store, so
// the figures are the road's own cost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "halvora-core/memory_store_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace {

using namespace halvora;
using Clock = std::chrono::steady_clock;

struct Rig {
  std::shared_ptr<test_support::MemoryStore> store = std::make_shared<test_support::MemoryStore>();
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<Supervisor> supervisor;
  std::vector<PrintId> prints;

  explicit Rig(int print_count) {
    std::vector<ActionKind> all;
    for (int k = 0; k <= static_cast<int>(ActionKind::kAcknowledgeFailure); ++k) {
      all.push_back(static_cast<ActionKind>(k));
    }
    CoreConfig config("halvora context --print-id {print_id}",
                      {{Adjustable::feedrate(), {0.5, 1.5}}}, {{ActorClass::kOperator, all}}, 0);
    supervisor = Supervisor::create(std::move(config), printer, Stores::of(store),
                                    std::make_shared<FakeVision>(),
                                    std::make_shared<FakeSupervisor>(),
                                    std::make_shared<SystemClock>());
    printer->set_state(PrinterState::printing());
    for (int i = 0; i < print_count; ++i) prints.push_back(store->open_print(std::nullopt, "b.gcode")->id);
  }

  bool request(int thread, int n) {
    const auto& print = prints[static_cast<std::size_t>(thread) % prints.size()];
    auto outcome = supervisor->request_action(
        print, PrintAction::SetFeedrateFactor{0.8 + (n % 10) * 0.01, std::nullopt, "bench",
                                              Actor::Operator{}});
    return outcome && outcome->execution.carried_out();
  }
};

void throughput(int threads, int prints, std::chrono::seconds length) {
  Rig rig(prints);
  std::atomic<long> done = 0;
  std::atomic<bool> failed = false;
  const auto until = Clock::now() + length;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int n = 0; Clock::now() < until; ++n) {
        if (!rig.request(t, n)) failed = true;
        ++done;
      }
    });
  }
  for (auto& w : workers) w.join();
  std::printf("throughput  threads=%d prints=%d  %.0f requests/s%s\n", threads, prints,
              done / std::chrono::duration<double>(length).count(), failed ? "  (failures!)" : "");
}

void paced(int threads, int per_second, std::chrono::seconds length) {
  Rig rig(threads);
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL * threads / per_second);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto next = start + interval * t / threads;
      for (int n = 0; next < start + length; ++n, next += interval) {
        std::this_thread::sleep_until(next);
        const auto begun = Clock::now();
        rig.request(t, n);
        latencies[static_cast<std::size_t>(t)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  const auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  std::printf("paced       threads=%d total=%d/s  n=%zu  p50=%.3f ms  p99=%.3f ms  max=%.3f ms\n",
              threads, per_second, all.size(), at(0.5), at(0.99), all.back());
}

}  // namespace

int main() {
  throughput(1, 1, std::chrono::seconds(2));
  throughput(4, 1, std::chrono::seconds(2));
  throughput(4, 4, std::chrono::seconds(2));
  paced(4, 200, std::chrono::seconds(5));
}
