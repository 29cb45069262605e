// A paced mixed load against a running `halvora server`
// (bench/paced_load_bench.sh starts one): 64 clients, each asking every 2 s,
// their starts spread evenly over the first 2 s, for 30 s. Of each client's
// requests every 16th (offset by the client's number) sets the fan; the rest
// ask the print's status and its history of 50 in turn. Beside them, Obico
// posts an alert every 2 s. A print's actions pass one at a time up to the
// printer's answer: an action's time includes its wait behind the others.
//
// Every request is on a connection of its own, as an operator's tool or a
// webhook's sender would open: the connection's set-up is in the figures.
//
// Prints, for each kind, the count, p50, p99 and slowest answer time, and
// the answers that were not 200 (202 for alerts) by status; and the server's
// peak resident memory, sampled while the load runs and as the kernel kept
// it since the server's start.
//
// usage: paced_load <host:port> <server pid> <operator credential> <print id>
#include <netinet/in.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/load_client.h"

namespace {

using halvora::bench::ask;
using halvora::bench::mib;
using halvora::bench::rss_kb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 64;
constexpr auto kFor = 30s;
constexpr auto kPace = 2s;
constexpr int kActionEvery = 16;

struct Kind {
  int expected = 200;
  std::vector<double> ms;
  std::map<int, int> other_statuses;  // 0: no connection, or closed unanswered
};

// The time `fraction` of the answers came within (1 for the slowest).
double at(std::vector<double>& ms, double fraction) {
  std::ranges::sort(ms);
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(fraction * ms.size()))];
}

void report(const std::string& name, Kind& kind) {
  if (kind.ms.empty()) {
    std::printf("%-9s no requests\n", name.c_str());
    return;
  }
  int others = 0;
  std::string statuses;
  for (const auto& [status, count] : kind.other_statuses) {
    others += count;
    statuses += fmt::format("{}{}: {}", statuses.empty() ? " (" : ", ", status, count);
  }
  if (!statuses.empty()) statuses += ")";
  std::printf("%-9s %5zu requests  p50 %7.1f ms  p99 %7.1f ms  slowest %7.1f ms  not %d: %d%s\n",
              name.c_str(), kind.ms.size(), at(kind.ms, 0.5), at(kind.ms, 0.99), at(kind.ms, 1),
              kind.expected, others, statuses.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = halvora::bench::load_arguments(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  const auto get = [&](std::string_view target) {
    return fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
        target, args.address, args.credential);
  };
  const std::string status = get(fmt::format("/v1/prints/{}/status", args.print));
  const std::string timeline = get(fmt::format("/v1/prints/{}/history?limit=50", args.print));
  const auto set_fan = [&](int n) {
    const std::string body =
        fmt::format(R"({{"percent":{},"reason":"load","actor":"operator"}})", n % 100);
    return fmt::format(
        "POST /v1/prints/{}/actions/set_fan_percent HTTP/1.1\r\nHost: {}\r\n"
        "Authorization: Bearer {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        args.print, args.address, args.credential, body.size(), body);
  };
  const std::string alert = halvora::bench::obico_alert_request(args.address);

  std::mutex mutex;
  std::map<std::string, Kind> kinds;
  kinds["alert"].expected = 202;
  const auto record = [&](const std::string& name, double ms, int answered) {
    std::lock_guard lock(mutex);
    Kind& kind = kinds[name];
    kind.ms.push_back(ms);
    if (answered != kind.expected) ++kind.other_statuses[answered];
  };

  const long idle = rss_kb(args.pid);
  std::atomic<long> peak{idle};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), rss_kb(args.pid));
      std::this_thread::sleep_for(20ms);
    }
  });

  const auto began = Clock::now();
  const auto until = began + kFor;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      auto next = began + kPace * client / kClients;
      for (int n = 0;; ++n) {
        std::this_thread::sleep_until(next);
        const auto sent = Clock::now();
        if (sent >= until) return;
        // A slow answer delays this client's next request, never doubles it.
        next = std::max(next + kPace, sent);
        const std::string name = (n + client) % kActionEvery == 0 ? "action"
                                 : n % 2 == 0                     ? "status"
                                                                  : "timeline";
        int answered = 0;
        const double ms = ask(args.to,
                              name == "action"   ? set_fan(n)
                              : name == "status" ? status
                                                 : timeline,
                              &answered);
        record(name, ms, answered);
      }
    });
  }
  for (auto next = began; next < until; next += kPace) {
    std::this_thread::sleep_until(next);
    int answered = 0;
    const double ms = ask(args.to, alert, &answered);
    record("alert", ms, answered);
  }
  for (std::thread& client : clients) client.join();
  done = true;
  sampler.join();

  std::printf("%d clients, each every %lld s for %lld s, an action among every %d of each; "
              "an alert every %lld s; a connection per request\n",
              kClients, static_cast<long long>(kPace.count()),
              static_cast<long long>(kFor.count()), kActionEvery,
              static_cast<long long>(kPace.count()));
  for (const char* name : {"status", "timeline", "action", "alert"}) report(name, kinds[name]);
  // The kernel updates its high-water mark lazily: it may trail the samples.
  std::printf("server RSS idle %.1f MiB, peak sampled every 20 ms during the load %.1f MiB, "
              "the kernel's high-water mark since its start %.1f MiB\n",
              mib(idle), mib(peak), mib(halvora::bench::status_field(args.pid, "VmHWM")));
  return 0;
}
