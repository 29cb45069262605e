// A load program against a running `halvora server` (bench/pipeline_bench.sh
// starts one): the operator's print status read and Obico's alert, alone and
// then while 1,100 connections pipeline `GET /page.js` and never read an
// answer (each opened again when the server closes it), with the slowest
// answers, those past a second, the server's resident memory and what the
// system's TCP sockets hold (/proc/net/sockstat, against net.ipv4.tcp_mem),
// and how often the system ran short of it meanwhile (/proc/net/netstat).
//
// usage: pipeline_load <address host:port> <server pid> <operator credential> <print id> [readers]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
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

// Measures the same two requests twice, first on a quiet server and then beside the pipelining
// readers, and prints both sets of times for comparison. The requests go out one after another
// from the main thread, which also samples the server's memory and the system's TCP pages between
// them, so a peak shorter than a round can be missed. The quiet phase must come first, since its
// figures are the baseline. The TCP figures are system-wide, so other programs' sockets count in
// them too.
void report_times(std::string_view what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  // Takes the element at the rounded-down rank: of 20 times, q = 0.5 gives index 9 and q = 0.9
  // index 17. `times` must hold at least one value, as size() - 1 would wrap on an empty list.
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  const auto slow = std::count_if(times.begin(), times.end(), [](double ms) { return ms > 1000; });
  std::printf("%-44s p50 %8.2f ms  p90 %8.2f ms  max %8.2f ms  past 1 s: %ld of %zu\n",
              std::string(what).c_str(), at(0.5), at(0.9), times.back(), static_cast<long>(slow),
              times.size());
}

// Pages the system's TCP sockets hold, from /proc/net/sockstat.
long tcp_pages() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    // Other protocols' lines, such as UDP's, carry a "mem" field too, so the line is chosen before
    // the field.
    if (!line.starts_with("TCP:")) continue;
    const auto at = line.find(" mem ");
    if (at != std::string::npos) return std::stol(line.substr(at + 5));
  }
  return -1;
}

// A counter of the system's TcpExt line in /proc/net/netstat ("TCPRcvQDrop").
long tcp_ext(std::string_view name) {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  // The file comes in pairs of lines, names and then values, both opening with the same prefix.
  // Reading two at a time keeps them paired, and the nth name belongs to the nth value. A name
  // that isn't there gives -1.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string key, value;
    while (n >> key && v >> value) {
      if (key == name) return std::stol(value);
    }
  }
  return -1;
}

// net.ipv4.tcp_mem's pressure threshold, in pages.
long tcp_pressure_pages() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_mem");
  // The file holds three numbers: low, pressure and high. The second is the one wanted; it stays 0
  // if the file can't be read.
  long low = 0, pressure = 0;
  in >> low >> pressure;
  return pressure;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = halvora::bench::load_arguments(argc, argv, 1, " [readers]");
  const int readers = argc > 5 ? std::atoi(argv[5]) : 1100;
  const std::string status = fmt::format(
      "GET /v1/prints/{}/status HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
      "Connection: close\r\n\r\n",
      args.print, args.address, args.credential);
  const std::string alert = halvora::bench::obico_alert_request(args.address);
  std::map<int, int> failed;
  // Adds n times to both lists and only ever raises the peaks, so the caller decides when a phase
  // starts afresh. The pause makes 20 rounds last at least 5 s and 60 rounds at least 15 s.
  const auto rounds = [&](int n, std::vector<double>& reads, std::vector<double>& alerts,
                          long& peak_rss, long& peak_tcp) {
    for (int round = 0; round < n; ++round) {
      int answered = 0;
      reads.push_back(ask(args.to, status, &answered));
      if (answered != 200) ++failed[answered];
      alerts.push_back(ask(args.to, alert, &answered));
      if (answered != 202) ++failed[answered];
      peak_rss = std::max(peak_rss, rss_kb(args.pid));
      peak_tcp = std::max(peak_tcp, tcp_pages());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  };

  const long idle = rss_kb(args.pid);
  long peak_rss = idle;
  long peak_tcp = tcp_pages();
  std::vector<double> reads, alerts;
  rounds(20, reads, alerts, peak_rss, peak_tcp);
  std::printf("server RSS idle %.1f MiB; TCP sockets hold %ld pages (pressure at %ld)\n", mib(idle),
              peak_tcp, tcp_pressure_pages());
  report_times("status read alone", reads);
  report_times("Obico alert alone", alerts);

  // The 200 descriptors on top are room for everything besides the readers: 1,100 readers need a
  // limit of 1,300. The quiet figures are already out by now, so skipping still ends with status
  // 0.
  if (halvora::strangers::raise_own_descriptor_limit() < static_cast<std::uint64_t>(readers) + 200) {
    std::printf("pipelined readers: skipped, this process may not open %d descriptors\n",
                readers + 200);
    return 0;
  }
  failed.clear();
  reads.clear();
  alerts.clear();
  peak_tcp = tcp_pages();
  std::uint64_t reopened = 0;
  std::size_t held = 0;
  // These counters run from the system's start, so their values now are subtracted from those read
  // at the end.
  const long pressures = tcp_ext("TCPMemoryPressures");
  const long dropped = tcp_ext("TCPRcvQDrop");
  const long overflows = tcp_ext("ListenOverflows");
  {
    // `strangers` lives only within this block, which is why `held` and `reopened` are declared
    // outside it and filled before it ends.
    halvora::strangers::Strangers strangers({.address = args.address,
                                             .slow_posts = 0,
                                             .one_byte_heads = 0,
                                             .pipelined_readers = readers});
    const auto settle_until = Clock::now() + std::chrono::seconds(3);
    // Sampling goes on while the connections build up, so a peak in these 3 s counts as well.
    while (Clock::now() < settle_until) {
      peak_rss = std::max(peak_rss, rss_kb(args.pid));
      peak_tcp = std::max(peak_tcp, tcp_pages());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    held = strangers.open();
    rounds(60, reads, alerts, peak_rss, peak_tcp);
    reopened = strangers.reopened();
  }
  std::printf("%d readers pipelining GET /page.js unread: %zu connections held after 3 s, %llu "
              "opened again after the server closed them\n",
              readers, held, static_cast<unsigned long long>(reopened));
  report_times("status read among pipelined readers", reads);
  report_times("Obico alert among pipelined readers", alerts);
  // Pages are turned into MiB at 4096 bytes each: 25,600 pages make 100 MiB.
  std::printf("server RSS peak %.1f MiB (%.2fx idle); TCP sockets held up to %ld pages (%.0f MiB)\n",
              mib(peak_rss), static_cast<double>(peak_rss) / static_cast<double>(idle), peak_tcp,
              static_cast<double>(peak_tcp) * 4096 / (1 << 20));
  std::printf("the system meanwhile: %ld times short of TCP memory, %ld packets dropped for it, "
              "%ld connections beyond a listen queue\n",
              tcp_ext("TCPMemoryPressures") - pressures, tcp_ext("TCPRcvQDrop") - dropped,
              tcp_ext("ListenOverflows") - overflows);
  for (const auto& [answered, count] : failed) {
    std::printf("  answers not 200/202: status %d (0: none) %d times\n", answered, count);
  }
  return 0;
}
