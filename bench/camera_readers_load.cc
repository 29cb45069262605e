// A load program against a running `halvora server` whose camera takes
// connections and never answers (bench/camera_readers_bench.sh starts both):
// Obico's alerts, 48 of them a quarter of a second apart, on the idle server
// and then while 600 of the operator's camera reads wait or are refused (at
// most 512 wait on the camera's one fetch; the rest are answered 503, and
// once the fetch has failed every read is answered 502 until the next).
// Each reader asks again, on a connection of its own, the moment it is
// answered, on a thread of its own whenever the alerts come: a client that
// does not wait between its reads. Each alert's answer time, its p50, p99
// and slowest, and the alerts left unanswered, beside the server's resident
// memory and processor time.
//
// usage: camera_readers_load <address host:port> <server pid> <operator credential> <print id> [readers] [rounds]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
using halvora::bench::connect_to;
using halvora::bench::send_all;

struct Alerts {
  std::vector<double> times;
  int unanswered = 0;
  std::map<int, int> statuses;
};

void report(std::string_view what, const Alerts& alerts) {
  std::vector<double> times = alerts.times;
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  std::string said;
  for (const auto& [status, count] : alerts.statuses) {
    said += fmt::format("{}{}x{}", said.empty() ? "" : " ", count, status);
  }
  std::printf("%-40s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  unanswered %d of %zu  (%s)\n",
              std::string(what).c_str(), at(0.5), at(0.99), times.back(), alerts.unanswered,
              times.size(), said.c_str());
}

// The server's processor time, user and system, in ms.
long cpu_ms(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The first status line's code of what has arrived on `fd`, 0 when none.
int answered_status(int fd) {
  char buffer[64];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
  if (got < 12) return 0;
  return std::atoi(buffer + 9);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = halvora::bench::load_arguments(argc, argv, 2, " [readers] [rounds]");
  const int kReaders = argc > 5 ? std::atoi(argv[5]) : 600;
  if (halvora::strangers::raise_own_descriptor_limit() < static_cast<std::uint64_t>(kReaders) + 200) {
    std::fprintf(stderr, "this load opens %d connections: raise the limit on descriptors\n",
                 kReaders + 100);
    return 1;
  }
  const std::string alert = halvora::bench::obico_alert_request(args.address);
  const int kRounds = argc > 6 ? std::atoi(argv[6]) : 48;
  const auto rounds = [&](const auto& between) {
    Alerts alerts;
    for (int round = 0; round < kRounds; ++round) {
      int answered = 0;
      alerts.times.push_back(ask(args.to, alert, &answered));
      if (answered == 0) ++alerts.unanswered;
      ++alerts.statuses[answered];
      between();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return alerts;
  };

  const long idle_cpu = cpu_ms(args.pid);
  const Alerts alone = rounds([] {});
  const long idle_spent = cpu_ms(args.pid) - idle_cpu;
  const long idle_rss = halvora::bench::rss_kb(args.pid);

  const std::string camera = fmt::format(
      "GET /v1/prints/{}/camera HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n",
      args.print, args.address, args.credential);
  // The readers, on a thread of their own: each asks anew on a connection of
  // its own as soon as it is answered or closed, whenever the alerts come.
  std::map<int, int> reader_statuses;
  std::atomic<bool> reading{true};
  std::thread readers_thread([&] {
    std::vector<pollfd> readers(static_cast<std::size_t>(kReaders),
                                pollfd{.fd = -1, .events = POLLIN, .revents = 0});
    const auto ask_anew = [&](pollfd& reader) {
      reader.fd = connect_to(args.to);
      if (reader.fd >= 0 && !send_all(reader.fd, camera)) {
        ::close(reader.fd);
        reader.fd = -1;
      }
    };
    for (pollfd& reader : readers) ask_anew(reader);
    while (reading) {
      if (::poll(readers.data(), readers.size(), 50) < 0) break;
      for (pollfd& reader : readers) {
        if (reader.fd >= 0 && reader.revents == 0) continue;
        if (reader.fd >= 0) {
          ++reader_statuses[answered_status(reader.fd)];
          ::close(reader.fd);
        }
        reader.revents = 0;
        ask_anew(reader);
      }
    }
    for (const pollfd& reader : readers) {
      if (reader.fd >= 0) ::close(reader.fd);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long peak_rss = halvora::bench::rss_kb(args.pid);
  const long loaded_cpu = cpu_ms(args.pid);
  const Alerts loaded = rounds([&] {
    peak_rss = std::max(peak_rss, halvora::bench::rss_kb(args.pid));
  });
  const long loaded_spent = cpu_ms(args.pid) - loaded_cpu;
  reading = false;
  readers_thread.join();

  std::printf("Obico's alerts, %d rounds each, on the idle server and while %d camera reads of a "
              "camera that never answers wait or are refused\n",
              kRounds, kReaders);
  report("Obico alert, idle", alone);
  report("Obico alert, camera readers", loaded);
  std::string said;
  for (const auto& [status, count] : reader_statuses) {
    said += fmt::format("{}{}x{}", said.empty() ? "" : " ", count, status);
  }
  std::printf("camera readers answered meanwhile: %s\n", said.empty() ? "none" : said.c_str());
  std::printf("server: %.1f MiB idle, peak %.1f MiB; processor %ld ms idle, %ld ms loaded\n",
              halvora::bench::mib(idle_rss), halvora::bench::mib(peak_rss), idle_spent, loaded_spent);
  return 0;
}
