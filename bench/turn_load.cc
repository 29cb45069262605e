// A load program against a running `halvora server` with a supervision turn
// open (bench/turn_bench.sh starts both): while the turn's agent holds 2,000
// pauses of its own print, each declaring 2 MiB and sending a byte a second,
// each opened again whenever the server closes it, the operator's answer
// times for GET /v1/spools and Obico's for its alert, 40 of each a quarter
// of a second apart; how many of each were answered 200/202 within a
// second; the statuses of the rest; and the server's peak memory. Each line
// begins with the label given, so that two runs read side by side.
//
// usage: turn_load <host:port> <server pid> <operator credential> <print id> <turn credential>
//        [label]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/load_client.h"
#include "e2e/strangers.h"

namespace {

using halvora::bench::ask;
using halvora::bench::mib;
using halvora::bench::rss_kb;

using Clock = std::chrono::steady_clock;

struct Asked {
  double ms = 0;
  int status = 0;
};

void report(const std::string& label, std::string_view what, std::vector<Asked> asked, int wanted) {
  std::vector<double> times;
  int in_time = 0;
  std::map<int, int> others;  // 0: no connection, or closed unanswered
  for (const Asked& a : asked) {
    times.push_back(a.ms);
    if (a.status != wanted) {
      ++others[a.status];
    } else if (a.ms <= 1000) {
      ++in_time;
    }
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  std::string statuses;
  for (const auto& [status, count] : others) statuses += fmt::format(" {}×{}", count, status);
  std::printf("%-10s %-16s p50 %8.2f ms  p90 %8.2f ms  max %8.2f ms  %d/%zu answered %d "
              "within 1 s;%s%s\n",
              label.c_str(), std::string(what).c_str(), at(0.5), at(0.9), times.back(), in_time,
              times.size(), wanted, others.empty() ? " none other" : " others:", statuses.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const auto args =
      halvora::bench::load_arguments(argc, argv, 2, " <turn credential> [label]");
  if (argc < 6) {
    std::fprintf(stderr, "turn_load: the turn's credential is missing\n");
    return 2;
  }
  const std::string turn_credential = argv[5];
  const std::string label = argc > 6 ? argv[6] : "";
  if (halvora::strangers::raise_own_descriptor_limit() < 2200) {
    std::printf("%s skipped: this process may not open 2,200 descriptors\n", label.c_str());
    return 0;
  }
  const std::string spools = fmt::format(
      "GET /v1/spools HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
      args.address, args.credential);
  const std::string alert = halvora::bench::obico_alert_request(args.address);
  const std::string pause_head = fmt::format(
      "POST /v1/prints/{}/actions/pause HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n{{",
      args.print, args.address, turn_credential);

  const long before = rss_kb(args.pid);
  long peak = before;
  std::vector<Asked> operator_asked;
  std::vector<Asked> alert_asked;
  std::size_t held_open = 0;
  std::uint64_t reopened = 0;
  {
    halvora::strangers::Strangers agent({.address = args.address,
                                         .slow_posts = 2000,
                                         .one_byte_heads = 0,
                                         .tick = std::chrono::seconds(1),
                                         .bytes_a_second = 1,
                                         .post_head = pause_head});
    const auto settle_until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < settle_until) {
      peak = std::max(peak, rss_kb(args.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    held_open = agent.open();
    for (int round = 0; round < 40; ++round) {
      Asked asked;
      asked.ms = ask(args.to, spools, &asked.status);
      operator_asked.push_back(asked);
      asked.ms = ask(args.to, alert, &asked.status);
      alert_asked.push_back(asked);
      peak = std::max(peak, rss_kb(args.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    reopened = agent.reopened();
  }
  std::printf("%-10s the agent's 2000 slow pauses: %zu connections open after 3 s, %llu opened "
              "again after the server closed them; server RSS %.1f MiB before, peak %.1f MiB\n",
              label.c_str(), held_open, static_cast<unsigned long long>(reopened), mib(before),
              mib(peak));
  report(label, "GET /v1/spools", operator_asked, 200);
  report(label, "Obico alert", alert_asked, 202);
  return 0;
}
