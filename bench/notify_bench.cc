// From an escalation written on the timeline to its JSON document read by a
// receiver on loopback: the notifier polls the timeline (every 200 ms as the
// server runs it, and every 20 ms beside it, to show what the polling
// weighs), queues the notice in the store and posts it on its target's
// thread. Each escalation comes at a moment of the poll's drawn at random. Each iteration is one escalation on a print of its own, so that
// none is held back by the minute; the counters give the median and the
// 99th percentile in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvora-notify/notifier.h"
#include "halvora-obico/test_server.h"
#include "halvora-store-sqlite/notify_store.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using obico::testing::TestServer;

constexpr int kEscalations = 200;

void BM_EscalationToDelivery(benchmark::State& state) {
  ScratchStore scratch(sqlite::schema::Sync::kNormal);
  TestServer receiver(std::vector<TestServer::Reply>(
      kEscalations + 8, TestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
  notify::NotifierOptions options{
      .targets = {notify::NotifyTarget{
          "bench", {NoticeKind::kEscalation},
          notify::UrlTarget{*WebAddress::make(receiver.url("/hook"))}}},
      .state_dir = scratch.dir(),
      .look_every = std::chrono::milliseconds(state.range(0))};
  auto notifier = notify::Notifier::start(
      options, std::make_shared<SqliteNotifyStore>(scratch.store()), scratch.stores());
  const AgentAssessmentPayload escalating{
      "s-1", AgentAssessment{"loose strands beside the part", Confidence::kHigh, false,
                             "paused the print", "the picture shows them", true}};
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    const PrintId print = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;
    const std::size_t before = receiver.requests().size();
    // An escalation comes at any moment of the notifier's poll, not just
    // after the last one was told.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (state.range(0) * 1000)));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto appended = scratch->append_event(
        *EventDraft::of(kinds::system_source(), escalating, Timestamp::now(), print));
    if (!appended) {
      state.SkipWithError("the escalation could not be written");
      break;
    }
    while (receiver.requests().size() == before) std::this_thread::sleep_for(100us);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  notifier->stop();
  if (ms.empty()) return;
  std::ranges::sort(ms);
  const auto at = [&](double share) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(share * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_EscalationToDelivery)
    ->ArgName("look_every_ms")
    ->Arg(200)
    ->Arg(20)
    ->Iterations(kEscalations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
