// A load program against a running `halvora server` whose camera takes
// connections and never answers (bench/shares_bench.sh starts both): the
// answer times of the print's status and of Obico's alerts on the idle
// server, then in the same run while the operator's own credential holds
// 400 reads of that camera and 1,100 uploads that trickle 2 MiB bodies at
// 512 bytes a second (each opened again when the server closes it). The
// rounds end before the camera's fetch gives up (10 s), so every reader is
// still waiting while they are measured.
//
// usage: shares_load <address host:port> <server pid> <operator credential> <print id>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
using halvora::bench::connect_to;
using halvora::bench::send_all;

struct Times {
  std::vector<double> status;
  std::vector<double> alert;
  // Answers other than 200 and 202, by status (0: none came).
  std::map<int, int> failed;
};

void report_failed(std::string_view what, const std::map<int, int>& failed) {
  std::string said = failed.empty() ? "every answer 200 or 202" : "";
  for (const auto& [status, count] : failed) {
    said += fmt::format("{}{} answered {}", said.empty() ? "" : ", ", count, status);
  }
  std::printf("%s: %s\n", std::string(what).c_str(), said.c_str());
}

void report(std::string_view what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  std::printf("%-52s p50 %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu)\n", std::string(what).c_str(),
              at(0.5), at(0.9), times.back(), times.size());
}

// Readers whose connection is still open and unanswered.
int still_waiting(const std::vector<int>& readers) {
  int waiting = 0;
  for (int fd : readers) {
    pollfd one{.fd = fd, .events = POLLIN, .revents = 0};
    if (fd >= 0 && ::poll(&one, 1, 0) == 0) ++waiting;
  }
  return waiting;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = halvora::bench::load_arguments(argc, argv);
  if (halvora::strangers::raise_own_descriptor_limit() < 1700) {
    std::fprintf(stderr, "this load opens 1,500 connections: raise the limit on descriptors\n");
    return 1;
  }
  const std::string status = fmt::format(
      "GET /v1/prints/{}/status HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
      "Connection: close\r\n\r\n",
      args.print, args.address, args.credential);
  const std::string alert = halvora::bench::obico_alert_request(args.address);
  constexpr int kRounds = 24;
  const auto rounds = [&] {
    Times times;
    for (int round = 0; round < kRounds; ++round) {
      int answered = 0;
      times.status.push_back(ask(args.to, status, &answered));
      if (answered != 200) ++times.failed[answered];
      times.alert.push_back(ask(args.to, alert, &answered));
      if (answered != 202) ++times.failed[answered];
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return times;
  };

  const Times alone = rounds();

  constexpr int kReaders = 400;
  const std::string camera = fmt::format(
      "GET /v1/prints/{}/camera HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n",
      args.print, args.address, args.credential);
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const int fd = connect_to(args.to);
    if (fd >= 0 && !send_all(fd, camera)) {
      ::close(fd);
      continue;
    }
    if (fd >= 0) readers.push_back(fd);
  }
  Times loaded;
  std::uint64_t reopened = 0;
  int waiting = 0;
  {
    halvora::strangers::Strangers uploads(
        {.address = args.address,
         .slow_posts = 1100,
         .one_byte_heads = 0,
         .post_head = fmt::format("POST /v1/prints/{}/actions/pause HTTP/1.1\r\nHost: {}\r\n"
                                  "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 2097152\r\n\r\n{{",
                                  args.print, args.address, args.credential)});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    loaded = rounds();
    waiting = still_waiting(readers);
    reopened = uploads.reopened();
  }
  for (int fd : readers) ::close(fd);

  std::printf("the print's status and Obico's alert, %d rounds each, on the idle server and then\n"
              "while the operator's credential holds %zu camera reads (%d still waiting at the end)\n"
              "and 1,100 trickling uploads (opened again %llu times)\n",
              kRounds, readers.size(), waiting, static_cast<unsigned long long>(reopened));
  report("GET status, idle", alone.status);
  report("GET status, camera readers and uploads", loaded.status);
  report("Obico alert, idle", alone.alert);
  report("Obico alert, camera readers and uploads", loaded.alert);
  report_failed("idle", alone.failed);
  report_failed("camera readers and uploads", loaded.failed);
  return 0;
}
