// A load program against a running `halvora server` (bench/server_load_bench.sh
// starts one): many small requests on kept-alive connections, and what they
// leave behind in the server.
//
//   - the server's resident memory and threads idle, at the peak of the load,
//     when it ends, and each second for ten seconds after;
//   - the server's processor time per request (its own, read from /proc), for
//     status and for histories of 50 apart, beside the same figure of a
//     trivial epoll server on the same loopback answering a fixed 200: the
//     floor of what a request over loopback costs a server at all.
//
// usage: request_load <host:port> <server pid> <operator credential> <print id>
//                     [requests, 134000] [connections, 64] [history size]
//
// Given a history size, the burst is of the printer's histories of that many
// events alone, and the program ends with the ten seconds after it.
//
//   request_load <host:port> <server pid> <operator credential> <print id> --kept
//                [rounds, 3] [history size, 1000]
//
// The pattern of a client that keeps its connections: 64 connections held by
// 4 threads, each thread asking on its 16 in turn, open through every burst
// and the ten seconds after each. A round is a burst of histories (ten a
// connection), then one of 25,600 small reads (status and the two histories
// of 50); each is judged against the idle memory of the server before the
// first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/load_client.h"

namespace {

using halvora::bench::connect_to;
using halvora::bench::mib;
using halvora::bench::rss_kb;
using halvora::bench::send_all;
using halvora::bench::status_field;
using Clock = std::chrono::steady_clock;

// Reads one answer framed by Content-Length from a kept-alive connection;
// its status, 0 when the connection failed.
int read_answer(int fd, std::string& buffer) {
  buffer.clear();
  char chunk[65536];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buffer.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head_end += 4;
        const auto at = buffer.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) {
          const auto lower = buffer.find("content-length: ");
          if (lower == std::string::npos || lower > head_end) return 0;
          length = std::strtoul(buffer.c_str() + lower + 16, nullptr, 10);
        } else {
          length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
        }
      }
    }
    if (head_end != std::string::npos && buffer.size() >= head_end + length) {
      return std::atoi(buffer.c_str() + 9);
    }
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

struct Sample {
  long rss_kb = -1;
  long threads = -1;
};

Sample sample(int pid) { return {rss_kb(pid), status_field(pid, "Threads")}; }

// The process's processor time so far, every thread's, in ms.
double cpu_ms(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the whole line.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  std::size_t answered = 0;
  std::size_t failed = 0;
  double seconds = 0;
  double server_cpu_ms = 0;
  long peak_rss_kb = 0;
  long peak_threads = 0;
};

// One request on `fd`, answered 200. With `again`, a kept connection the
// server closed while it was idle is connected again and the request asked
// once more; a connection that failed otherwise is closed, and `fd`
// connected again for the next.
bool ask(int& fd, const sockaddr_in& to, const std::string& request, std::string& buffer,
         bool again = false) {
  if (fd >= 0 && send_all(fd, request)) {
    const int status = read_answer(fd, buffer);
    if (status == 200) return true;
    if (status == 0 && again) {
      ::close(fd);
      fd = connect_to(to);
      return ask(fd, to, request, buffer, false);
    }
  }
  if (fd >= 0) ::close(fd);
  fd = connect_to(to);
  return false;
}

// Runs `clients`, which give the counts of requests answered and failed,
// while the server is sampled for its peak every 20 ms.
template <class Clients>
Run sampled(int pid, Clients clients) {
  std::atomic<bool> done{false};
  Run run;
  std::thread sampler([&] {
    while (!done.load()) {
      const Sample s = sample(pid);
      run.peak_rss_kb = std::max(run.peak_rss_kb, s.rss_kb);
      run.peak_threads = std::max(run.peak_threads, s.threads);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const double cpu_before = cpu_ms(pid);
  const auto began = Clock::now();
  const auto [answered, failed] = clients();
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  run.server_cpu_ms = cpu_ms(pid) - cpu_before;
  done = true;
  sampler.join();
  run.answered = answered;
  run.failed = failed;
  return run;
}

// `connections` clients, each on its own kept-alive connection, ask the
// requests in turn until `total` are answered.
Run load(const sockaddr_in& to, int pid, const std::vector<std::string>& requests,
         std::size_t total, std::size_t connections) {
  return sampled(pid, [&] {
    std::atomic<std::size_t> next{0}, answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        int fd = connect_to(to);
        std::string buffer;
        for (std::size_t i = next++; i < total; i = next++) {
          ++(ask(fd, to, requests[(i + c) % requests.size()], buffer) ? answered : failed);
        }
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& client : clients) client.join();
    return std::pair<std::size_t, std::size_t>(answered, failed);
  });
}

// `threads` clients, each on its share of `fds` (kept open), ask the
// requests in turn, one connection after another, `each` on every connection.
Run load_kept(const sockaddr_in& to, int pid, const std::vector<std::string>& requests,
              std::vector<int>& fds, std::size_t threads, std::size_t each) {
  return sampled(pid, [&] {
    std::atomic<std::size_t> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (std::size_t t = 0; t < threads; ++t) {
      clients.emplace_back([&, t] {
        std::string buffer;
        std::size_t asked = t;
        for (std::size_t round = 0; round < each; ++round) {
          for (std::size_t c = t; c < fds.size(); c += threads) {
            ++(ask(fds[c], to, requests[asked++ % requests.size()], buffer, true) ? answered : failed);
          }
        }
      });
    }
    for (auto& client : clients) client.join();
    return std::pair<std::size_t, std::size_t>(answered, failed);
  });
}

void print_run(std::string_view what, const Run& run) {
  std::printf("  %-34s %7zu answered in %5.2f s (%6.0f/s)%s  server cpu %.4f ms/request\n",
              std::string(what).c_str(), run.answered, run.seconds,
              static_cast<double>(run.answered) / run.seconds,
              run.failed ? fmt::format("  {} FAILED", run.failed).c_str() : "",
              run.server_cpu_ms / static_cast<double>(std::max<std::size_t>(run.answered, 1)));
}

// The floor: one thread, epoll, a fixed answer to whatever arrives, in a
// child process of its own so that its processor time is read as the
// server's is.
pid_t start_trivial_server(sockaddr_in* bound) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener, 1024) != 0) {
    std::perror("trivial server");
    std::exit(1);
  }
  socklen_t length = sizeof *bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(bound), &length);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(listener);
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const int poller = ::epoll_create1(0);
  epoll_event event{EPOLLIN, {.fd = listener}};
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  epoll_event ready[256];
  char buffer[16384];
  for (;;) {
    const int n = ::epoll_wait(poller, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event in{EPOLLIN, {.fd = client}};
        ::epoll_ctl(poller, EPOLL_CTL_ADD, client, &in);
        continue;
      }
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ::close(fd);
        continue;
      }
      // One request per read: the clients wait for each answer.
      ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
  }
}

}  // namespace

// Ten seconds of samples after a burst, judged against `idle`; the ratio.
double after_burst(int pid, const Sample& idle, const Run& burst) {
  std::printf("  server RSS at the peak %.1f MiB; after (s: MiB/threads):", mib(burst.peak_rss_kb));
  for (int second = 1; second <= 10; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Sample after = sample(pid);
    std::printf(" %d: %.1f/%ld", second, mib(after.rss_kb), after.threads);
  }
  const Sample settled = sample(pid);
  const double ratio = static_cast<double>(settled.rss_kb) / static_cast<double>(idle.rss_kb);
  std::printf("\n  10 s after: %.2fx the idle RSS (goal: at most 1.2x)\n", ratio);
  return ratio;
}

// The client that keeps its connections; see the usage above.
int kept_connections(const halvora::bench::LoadArguments& args, std::size_t rounds,
                     std::size_t history_size) {
  constexpr std::size_t kConnections = 64, kThreads = 4, kSmallReads = 25600;
  const auto request = [&](std::string_view target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", target,
                       args.address, args.credential);
  };
  const std::vector<std::string> histories = {
      request(fmt::format("/v1/history?limit={}", history_size))};
  const std::vector<std::string> small = {
      request(fmt::format("/v1/prints/{}/status", args.print)),
      request(fmt::format("/v1/prints/{}/history?limit=50", args.print)),
      request("/v1/history?limit=50")};
  const Sample idle = sample(args.pid);
  std::printf("server idle: RSS %.1f MiB, %ld threads; %zu kept connections from %zu threads\n",
              mib(idle.rss_kb), idle.threads, kConnections, kThreads);
  std::vector<int> fds(kConnections);
  for (int& fd : fds) fd = connect_to(args.to);
  double worst = 0;
  for (std::size_t round = 1; round <= rounds; ++round) {
    std::printf("\nround %zu: histories of %zu events, 10 a connection:\n", round, history_size);
    Run run = load_kept(args.to, args.pid, histories, fds, kThreads, 10);
    print_run("histories", run);
    worst = std::max(worst, after_burst(args.pid, idle, run));
    std::printf("round %zu: %zu small reads:\n", round, kSmallReads);
    run = load_kept(args.to, args.pid, small, fds, kThreads, kSmallReads / kConnections);
    print_run("status and history mixed", run);
    worst = std::max(worst, after_burst(args.pid, idle, run));
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::printf("\nkept connections: worst 10 s after a burst %.2fx the idle RSS (goal: at most 1.2x)\n",
              worst);
  return 0;
}

int main(int argc, char** argv) {
  const bool kept = argc > 5 && std::string_view(argv[5]) == "--kept";
  if (kept) {
    // The mode's own arguments follow it; the common ones come first.
    const auto args = halvora::bench::load_arguments(5, argv, 0, "");
    ::signal(SIGPIPE, SIG_IGN);
    return kept_connections(args, argc > 6 ? std::stoul(argv[6]) : 3,
                            argc > 7 ? std::stoul(argv[7]) : 1000);
  }
  const auto args = halvora::bench::load_arguments(
      argc, argv, 3, " [requests] [connections] [history size] | --kept [rounds] [history size]");
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t total = argc > 5 ? std::stoul(argv[5]) : 134000;
  const std::size_t connections = argc > 6 ? std::stoul(argv[6]) : 64;
  const std::size_t history_size = argc > 7 ? std::stoul(argv[7]) : 0;
  const sockaddr_in& to = args.to;

  const auto request = [&](std::string_view target) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n\r\n", target,
                       args.address, args.credential);
  };
  const std::string status = request(fmt::format("/v1/prints/{}/status", args.print));
  const std::string history = request(fmt::format("/v1/prints/{}/history?limit=50", args.print));
  const std::string printer_history = request("/v1/history?limit=50");

  const Sample idle = sample(args.pid);
  std::printf("server idle: RSS %.1f MiB, %ld threads\n", mib(idle.rss_kb), idle.threads);

  // The burst: status and history mixed, or large histories alone; then
  // what stays.
  std::vector<std::string> asked = {status, history, printer_history};
  if (history_size > 0) {
    asked = {request(fmt::format("/v1/history?limit={}", history_size))};
    std::printf("\n%zu requests for the printer's history of %zu events on %zu connections:\n",
                total, history_size, connections);
  } else {
    std::printf("\n%zu requests (status, the print's and the printer's history of 50 in turn) on "
                "%zu connections:\n",
                total, connections);
  }
  const Run burst = load(to, args.pid, asked, total, connections);
  print_run(history_size > 0 ? "histories" : "status and history mixed", burst);
  const Sample end = sample(args.pid);
  std::printf("  server RSS at the peak %.1f MiB, at the end %.1f MiB; threads at the peak %ld, "
              "at the end %ld\n",
              mib(burst.peak_rss_kb), mib(end.rss_kb), burst.peak_threads, end.threads);
  std::printf("  after the load (s: MiB/threads):");
  for (int second = 1; second <= 10; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Sample after = sample(args.pid);
    std::printf(" %d: %.1f/%ld", second, mib(after.rss_kb), after.threads);
  }
  const Sample settled = sample(args.pid);
  std::printf("\n  10 s after: %.2fx the idle RSS (goal: at most 1.2x), peak %.1f MiB (goal: at most "
              "100 MB, %.1f MiB)\n",
              static_cast<double>(settled.rss_kb) / static_cast<double>(idle.rss_kb),
              mib(burst.peak_rss_kb), 100e6 / 1048576.0);
  if (history_size > 0) return 0;

  // Processor time per small request, each kind apart, beside the floor.
  constexpr std::size_t kEach = 20000;
  std::printf("\nprocessor time per request (%zu of each, %zu connections):\n", kEach,
              connections);
  print_run("GET /v1/prints/{id}/status", load(to, args.pid, {status}, kEach, connections));
  print_run("GET /v1/prints/{id}/history?limit=50",
            load(to, args.pid, {history}, kEach, connections));
  print_run("GET /v1/history?limit=50", load(to, args.pid, {printer_history}, kEach, connections));
  sockaddr_in floor{};
  const pid_t trivial = start_trivial_server(&floor);
  print_run("a trivial epoll server, fixed 200",
            load(floor, trivial, {fmt::format("GET / HTTP/1.1\r\nHost: x\r\n\r\n")}, kEach,
                 connections));
  ::kill(trivial, SIGKILL);
  ::waitpid(trivial, nullptr, 0);
}
