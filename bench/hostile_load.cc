// A load program against a running `halvora server` (bench/hostile_bench.sh
// starts one): the server's resident memory while a thousand posts without
// the webhook's secret declare 2 MiB each and never finish, and after they
// end, against its idle memory; then the operator's answer time for
// GET /v1/spools alone and while two hundred looks wait; then, while 1,100
// posts without the secret trickle 2 MiB bodies at 512 bytes a second and
// 1,100 heads never get past their first byte (each opened again when the
// server closes it), the slowest answer to the operator and to Obico's
// alerts, and the server's peak memory. The script starts the server with
// a limit of 1,024 descriptors, as a service manager would.
//
// usage: hostile_load <address host:port> <server pid> <operator credential> <print id>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/load_client.h"
#include "e2e/strangers.h"

namespace {

using halvora::bench::ask;
using halvora::bench::connect_to;
using halvora::bench::mib;
using halvora::bench::rss_kb;
using halvora::bench::send_all;

using Clock = std::chrono::steady_clock;

void report_times(std::string_view what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  std::printf("%-40s p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu requests)\n",
              std::string(what).c_str(), at(0.5), at(0.9), times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = halvora::bench::load_arguments(argc, argv);

  // --- Memory under unfinished posts without the secret. ---
  constexpr int kPosts = 1000;
  constexpr std::size_t kDeclared = 2 * 1024 * 1024;
  const long idle = rss_kb(args.pid);
  std::printf("server RSS idle: %.1f MiB\n", mib(idle));
  const std::string head = fmt::format(
      "POST /obico/webhook HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      args.address, kDeclared);
  const std::string body(kDeclared - 1, '{');
  std::vector<int> posts;
  long peak = idle;
  int refused = 0;
  const auto began = Clock::now();
  for (int i = 0; i < kPosts; ++i) {
    const int fd = connect_to(args.to);
    if (fd < 0 || !send_all(fd, head) || !send_all(fd, body)) {
      ++refused;
      if (fd >= 0) ::close(fd);
      continue;
    }
    posts.push_back(fd);
    if (i % 50 == 0) peak = std::max(peak, rss_kb(args.pid));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long during = rss_kb(args.pid);
  peak = std::max(peak, during);
  std::printf("%d unfinished posts of %zu declared bytes (all but one byte sent) in %.1f s; %d not taken\n",
              kPosts, kDeclared,
              std::chrono::duration<double>(Clock::now() - began).count(), refused);
  std::printf("server RSS during: %.1f MiB (peak seen %.1f MiB), %.2fx idle\n", mib(during), mib(peak),
              static_cast<double>(peak) / static_cast<double>(idle));
  for (int fd : posts) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long after = rss_kb(args.pid);
  std::printf("server RSS after they ended: %.1f MiB, %.2fx idle\n", mib(after),
              static_cast<double>(after) / static_cast<double>(idle));

  // --- The operator's answer time while looks wait. ---
  const std::string spools = fmt::format(
      "GET /v1/spools HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
      args.address, args.credential);
  const auto measure = [&](int n) {
    std::vector<double> times;
    for (int i = 0; i < n; ++i) {
      int status = 0;
      const double ms = ask(args.to, spools, &status);
      if (status == 200) times.push_back(ms);
    }
    return times;
  };
  report_times("GET /v1/spools alone", measure(200));

  constexpr int kLooks = 200;
  const std::string look = fmt::format(
      "GET /v1/prints/{}/look?wait_s=30 HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
      "Connection: close\r\n\r\n",
      args.print, args.address, args.credential);
  std::vector<std::thread> lookers;
  std::vector<int> look_status(kLooks, 0);
  for (int i = 0; i < kLooks; ++i) {
    lookers.emplace_back([&, i] { ask(args.to, look, &look_status[i]); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  report_times("GET /v1/spools while 200 looks wait", measure(200));
  for (auto& looker : lookers) looker.join();
  const auto answered = std::count(look_status.begin(), look_status.end(), 200);
  std::printf("looks answered 200: %ld of %d\n", static_cast<long>(answered), kLooks);

  // --- The operator and Obico while strangers hold the connections. ---
  if (halvora::strangers::raise_own_descriptor_limit() < 2400) {
    std::printf("strangers: skipped, this process may not open 2,400 descriptors\n");
    return 0;
  }
  const std::string alert = halvora::bench::obico_alert_request(args.address);
  const long before_strangers = rss_kb(args.pid);
  long strangers_peak = before_strangers;
  std::vector<double> operator_times;
  std::vector<double> alert_times;
  int refused_or_lost = 0;
  std::map<int, int> failed_statuses;  // 0: no connection, or closed unanswered
  std::uint64_t reopened = 0;
  std::size_t held_open = 0;
  {
    halvora::strangers::Strangers strangers({.address = args.address});
    const auto settle_until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < settle_until) {
      strangers_peak = std::max(strangers_peak, rss_kb(args.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    held_open = strangers.open();
    for (int round = 0; round < 40; ++round) {
      int status = 0;
      operator_times.push_back(ask(args.to, spools, &status));
      if (status != 200) ++refused_or_lost, ++failed_statuses[status];
      alert_times.push_back(ask(args.to, alert, &status));
      if (status != 202) ++refused_or_lost, ++failed_statuses[status];
      strangers_peak = std::max(strangers_peak, rss_kb(args.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    reopened = strangers.reopened();
  }
  std::printf("strangers: 1100 slow posts and 1100 one-byte heads, %zu connections held after 3 s, "
              "%llu opened again after the server closed them\n",
              held_open, static_cast<unsigned long long>(reopened));
  report_times("GET /v1/spools among strangers", operator_times);
  report_times("Obico alert among strangers", alert_times);
  std::printf("among strangers: %d of %zu answers not 200/202; server RSS %.1f MiB before, "
              "peak %.1f MiB\n",
              refused_or_lost, operator_times.size() + alert_times.size(), mib(before_strangers),
              mib(strangers_peak));
  for (const auto& [status, count] : failed_statuses) {
    std::printf("  of those, status %d: %d\n", status, count);
  }
  return 0;
}
