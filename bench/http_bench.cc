// The server over HTTP, each measure side by side with what it stands on, in
// one run. The server is the real one (`Server::start_with`: the transport,
// the router with its admission, the webhook route and its intake worker, the
// supervisor over the SQLite store) inside this process, so that the bench
// can hold the printer and open a turn directly; the clients speak HTTP/1.1
// over loopback on kept-alive connections.
//
//   webhook  accepted webhook posts per second, the intake worker's queue
//            drained into the store, beside the store's own event appends;
//            with every commit synced (synchronous FULL, as the server runs)
//            and with the log synced only at checkpoints (NORMAL)
//   pause    an agent's pause at a paced 200 requests/s, beside the same
//            request asked of the supervisor directly; on every processor,
//            then with the whole process on one
//   history  printer_history, newest 1,000 of 1,000,000 events, 64 clients,
//            beside the store's own timeline call from 64 threads
//   status   status with the fake OctoPrint on loopback, 64 clients, beside
//            the printer's two answers asked of the peer directly
//   page     the operator's page opened on a print of 10,000 events, and the
//            read it makes every 2 s while open
//   prints   the list the page reads, with 10 and with 10,000 prints, beside
//            the store's page and the whole list it answered before
//
// usage: http_bench [section...]   (every section when none is named)
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "bench/million_events.h"
#include "codec/json.h"
#include "halvora-octoprint/client.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-server/start/server.h"
#include "halvora-server/credentials/turn_credentials.h"
#include "halvora-server/api/wire.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-types/contract.h"

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using halvora::PrintId;
using halvora_server::Running;

constexpr std::string_view kSecret = "bench-secret";
constexpr std::string_view kOperator = "bench-operator-credential";
constexpr std::string_view kApiKey = "bench-key";

double ms_since(Clock::time_point begun) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
}

// --- Figures -------------------------------------------------------------------------

struct Latency {
  std::size_t n = 0;
  std::size_t failed = 0;
  double p50 = 0, p99 = 0, max = 0;
  // The process's processor time per call, every thread's (the client's too):
  // what a call costs apart from waiting for a processor on a busy machine.
  double cpu_ms = 0;
};

double cpu_ms_now() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(used.ru_utime) + ms(used.ru_stime);
}

Latency latency_of(std::vector<double> all, std::size_t failed) {
  if (all.empty()) return {0, failed};
  std::ranges::sort(all);
  const auto at = [&](double q) { return all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  return {all.size(), failed, at(0.5), at(0.99), all.back()};
}

void print_latency(std::string_view name, const Latency& l) {
  std::printf("  %-38s n=%-6zu p50=%8.3f ms  p99=%8.3f ms  max=%8.3f ms  cpu %.3f ms/call%s\n",
              std::string(name).c_str(), l.n, l.p50, l.p99, l.max, l.cpu_ms,
              l.failed ? fmt::format("  ({} failed!)", l.failed).c_str() : "");
}

void print_added(const Latency& over_http, const Latency& beneath, double goal_ms) {
  std::printf("  added by the server: p50 %+.3f ms, p99 %+.3f ms (goal: p99 at most +%.0f ms); "
              "p99 ratio %.2fx; cpu %+.3f ms/call\n",
              over_http.p50 - beneath.p50, over_http.p99 - beneath.p99, goal_ms,
              over_http.p99 / beneath.p99, over_http.cpu_ms - beneath.cpu_ms);
}

// What calls took: each one's time, how many failed, the processor time spent.
struct Taken {
  std::vector<double> ms;
  std::size_t failed = 0;
  double cpu_ms = 0;

  Latency latency() const {
    Latency latency = latency_of(ms, failed);
    latency.cpu_ms = cpu_ms / static_cast<double>(latency.n);
    return latency;
  }
};

// Runs `one` `per_thread` times on each of `threads` threads, all at once,
// adding to `into`; `one` says whether its call succeeded. Each thread gets
// its index.
void concurrently(Taken& into, int threads, int per_thread, const std::function<bool(int)>& one) {
  std::vector<std::vector<double>> taken(static_cast<std::size_t>(threads));
  std::atomic<std::size_t> failed = 0;
  std::atomic<int> ready = 0;
  const double cpu_before = cpu_ms_now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ++ready;
      while (ready < threads) std::this_thread::yield();
      for (int i = 0; i < per_thread; ++i) {
        const auto begun = Clock::now();
        if (!one(t)) ++failed;
        taken[static_cast<std::size_t>(t)].push_back(ms_since(begun));
      }
    });
  }
  for (auto& w : workers) w.join();
  into.cpu_ms += cpu_ms_now() - cpu_before;
  for (const auto& t : taken) into.ms.insert(into.ms.end(), t.begin(), t.end());
  into.failed += failed;
}

Latency concurrently(int threads, int per_thread, const std::function<bool(int)>& one) {
  Taken taken;
  concurrently(taken, threads, per_thread, one);
  return taken.latency();
}

// `one` at a steady `per_second` from one thread for `length`, adding to
// `into`; `prepare` runs before each call, outside its time.
void paced(Taken& into, int per_second, std::chrono::seconds length,
           const std::function<void()>& prepare, const std::function<bool()>& one) {
  const auto interval = std::chrono::nanoseconds(1'000'000'000LL / per_second);
  const double cpu_before = cpu_ms_now();
  const auto start = Clock::now();
  for (auto next = start; next < start + length; next += interval) {
    prepare();
    std::this_thread::sleep_until(next);
    const auto begun = Clock::now();
    if (!one()) ++into.failed;
    into.ms.push_back(ms_since(begun));
  }
  into.cpu_ms += cpu_ms_now() - cpu_before;
}

Latency paced(int per_second, std::chrono::seconds length, const std::function<void()>& prepare,
              const std::function<bool()>& one) {
  Taken taken;
  paced(taken, per_second, length, prepare, one);
  return taken.latency();
}

// --- A kept-alive HTTP/1.1 client ------------------------------------------------------

using Response = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

class Connection {
 public:
  // Reads take as much as the buffer has room for: without room kept, an
  // answer of a few hundred kilobytes would come in hundreds of small reads,
  // the client's cost counted as the server's.
  explicit Connection(tcp::endpoint to, bool keep_alive = true)
      : to_(to), keep_alive_(keep_alive) {
    buffer_.reserve(kReadRoom);
  }

  // One exchange; reconnects when the last answer closed the connection, and
  // once more when a kept connection turns out closed by the server since
  // (it closes those idle too long), as clients do.
  std::optional<Response> exchange(http::verb method, std::string_view target,
                                   const Headers& headers = {}, const std::string& body = {}) {
    const bool kept = socket_.is_open();
    auto answer = attempt(method, target, headers, body);
    if (!answer && kept) answer = attempt(method, target, headers, body);
    return answer;
  }

 private:
  std::optional<Response> attempt(http::verb method, std::string_view target,
                                  const Headers& headers, const std::string& body) {
    boost::system::error_code error;
    if (!socket_.is_open()) {
      socket_.connect(to_, error);
      if (error) return std::nullopt;
    }
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    if (!body.empty()) request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.keep_alive(keep_alive_);
    request.prepare_payload();
    http::write(socket_, request, error);
    Response response;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    if (!error) http::read(socket_, buffer_, parser, error);
    if (error || !parser.get().keep_alive()) close();
    if (error) return std::nullopt;
    return parser.release();
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buffer_.clear();
  }

  static constexpr std::size_t kReadRoom = 256 * 1024;

  boost::asio::io_context io_;
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
  tcp::endpoint to_;
  bool keep_alive_;
};

Headers bearer(std::string_view credential) {
  return {{"Authorization", fmt::format("Bearer {}", credential)}};
}

// --- The server in this process ----------------------------------------------------------

// A temporary directory for the skill file.
class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/http-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path_ = name;
    std::ofstream(path_ / "SKILL.md") << "Watch the print.\n";
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

halvora_server::ServerConfig config_for(const halvora::ScratchStore& store,
                                        const std::filesystem::path& skill,
                                        std::string_view printer_address) {
  const std::string text = fmt::format(R"(
state_dir = "{}"
listen = "127.0.0.1:0"
[octoprint]
url = "http://{}"
api_key = "{}"
[safety]
allowed = {{ feedrate = {{ min = 0.5, max = 1.5 }} }}
actions = {{ agent = ["pause"], operator = ["pause", "resume"] }}
agent_min_interval_s = 0
[supervisor]
harness = "claude-code"
skill_path = "{}"
observation_interval_s = 3600
[ingress]
shared_secret = "{}"
[api]
credential = "{}"
)",
                                       store->state_dir().string(), printer_address, kApiKey,
                                       skill.string(), kSecret, kOperator);
  auto config = halvora_server::ServerConfig::parse(text, "http_bench.toml");
  if (!config) {
    std::fprintf(stderr, "http_bench: %s\n", config.error().message().c_str());
    std::exit(1);
  }
  return std::move(*config);
}

std::unique_ptr<Running> start(halvora_server::ServerConfig config,
                               std::shared_ptr<halvora::PrinterPort> printer,
                               const halvora::ScratchStore& store) {
  auto running =
      halvora_server::Server::start_with(std::move(config), std::move(printer), store.stores());
  if (!running) {
    std::fprintf(stderr, "http_bench: the server did not start: %s\n",
                 running.error().message().c_str());
    std::exit(1);
  }
  return std::move(*running);
}

// A printer that prints, at once, in memory.
std::shared_ptr<halvora::FakePrinter> printing_printer() {
  auto printer = std::make_shared<halvora::FakePrinter>();
  printer->set_state(halvora::PrinterState::printing());
  return printer;
}

// --- The webhook ---------------------------------------------------------------------

// A printer's notification about no print: one event, and no supervision
// turn, which a post about a print would claim.
std::string notification() {
  return R"({"event":{"type":"PrintDone","is_warning":false,"print_paused":false},)"
         R"("printer":{"id":7,"name":"Prusa in the workshop"}})";
}

// What the posts left in the store, by kind, so that a refused or misread
// post cannot pass for a handled one.
void print_event_kinds(const halvora::ScratchStore& store) {
  auto db = halvora::sqlite::schema::connect(store->state_dir() /
                                             halvora::sqlite::schema::kDatabaseFile);
  auto select = db->query("SELECT kind, count(*) FROM events GROUP BY kind ORDER BY kind");
  std::string kinds;
  while (select) {
    auto row = select->step();
    if (!row || !*row) break;
    kinds += fmt::format(" {} {}", select->text(0), select->integer(1));
  }
  std::printf("  events in the store:%s\n", kinds.c_str());
}

struct Rate {
  double per_second = 0;
  double cpu_ms = 0;  // per event or post, as `Latency::cpu_ms`
};

// Events appended one after another, as the store bench does.
Rate store_appends_per_second(std::chrono::seconds length, halvora::sqlite::schema::Sync sync) {
  halvora::ScratchStore store(sync);
  const PrintId print = store->open_print(std::nullopt, std::nullopt)->id;
  long done = 0;
  const double cpu_before = cpu_ms_now();
  const auto begun = Clock::now();
  while (Clock::now() - begun < length) {
    auto draft = halvora::draft_of(
        "filament_consumed",
        codec::Value::object({{"tool", 0}, {"length_mm", 12.5}, {"method", "gcode_extrusion"}}),
        halvora::Timestamp::now(), print);
    if (!store->append_event(draft)) std::abort();
    ++done;
  }
  return {done / std::chrono::duration<double>(Clock::now() - begun).count(),
          (cpu_ms_now() - cpu_before) / static_cast<double>(done)};
}

struct Posted {
  double per_second = 0;
  double cpu_ms = 0;
  long accepted = 0, refused = 0, failed = 0;
  double drain_ms = 0;
};

// `clients` post for `length`; the rate counts until every accepted post was handled.
Posted posts_per_second(Running& running, int clients, std::chrono::seconds length) {
  const auto to = running.bound_address();
  const auto before = running.intake()->completions().value();
  std::atomic<long> accepted = 0, refused = 0, failed = 0;
  const double cpu_before = cpu_ms_now();
  const auto begun = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      Connection connection(to);
      while (Clock::now() - begun < length) {
        auto answer = connection.exchange(http::verb::post, "/obico/webhook",
                                          {{"x-halvora-token", std::string(kSecret)}},
                                          notification());
        if (!answer) {
          ++failed;
        } else if (answer->result_int() == 202) {
          ++accepted;
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const auto posted = Clock::now();
  const auto want = before + static_cast<std::uint64_t>(accepted.load());
  if (running.intake()->completions().wait_for(want, std::chrono::seconds(60)) < want) {
    std::printf("  (the intake did not drain!)\n");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  return {accepted / seconds, (cpu_ms_now() - cpu_before) / static_cast<double>(accepted),
          accepted, refused, failed,
          std::chrono::duration<double, std::milli>(Clock::now() - posted).count()};
}

void webhook() {
  using halvora::sqlite::schema::Sync;
  std::printf("webhook: accepted notification posts per second, the intake draining into SQLite\n");
  for (const Sync sync : {Sync::kFull, Sync::kNormal}) {
    const char* const name = sync == Sync::kFull ? "FULL" : "NORMAL";
    std::printf(" synchronous %s\n", name);
    Scratch dir;
    halvora::ScratchStore store(sync);
    auto running = start(config_for(store, dir.path() / "SKILL.md", "127.0.0.1:9"),
                         printing_printer(), store);
    (void)posts_per_second(*running, 4, std::chrono::seconds(1));  // warm up
    const auto length = std::chrono::seconds(3);
    for (int round = 0; round < 2; ++round) {
      const Rate appends = store_appends_per_second(length, sync);
      std::printf("  store append_event alone            %8.0f events/s  cpu %.3f ms/event\n",
                  appends.per_second, appends.cpu_ms);
      for (const int clients : {1, 8}) {
        const Posted p = posts_per_second(*running, clients, length);
        std::printf("  route, %d client%s                     %8.0f posts/s  cpu %.3f ms/post  "
                    "route/store %.2fx  (%ld accepted, %ld answered otherwise, %ld failed; "
                    "drained %.0f ms after the last)\n",
                    clients, clients == 1 ? " " : "s", p.per_second, p.cpu_ms,
                    p.per_second / appends.per_second, p.accepted, p.refused, p.failed,
                    p.drain_ms);
      }
    }
    print_event_kinds(store);
  }
}

// --- An agent's pause ------------------------------------------------------------------

// Puts every thread of this process on the processors of `mask`; threads
// started later inherit their starter's. A thread that ended meanwhile is
// passed over.
void run_on(const cpu_set_t& mask) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t thread = std::stoi(task.path().filename().string());
    if (::sched_setaffinity(thread, sizeof mask, &mask) != 0 && errno != ESRCH) std::abort();
  }
}

void pause() {
  std::printf("\npause: an agent's pause, one request every 5 ms (200/s), the printer in memory\n");
  Scratch dir;
  halvora::ScratchStore store;
  auto printer = printing_printer();
  auto running = start(config_for(store, dir.path() / "SKILL.md", "127.0.0.1:9"), printer, store);
  const PrintId print = store->open_print(std::nullopt, "benchy.gcode")->id;
  auto turn = running->turns()->open(print);
  const std::string credential =
      turn.access()->issue(*halvora::TurnSession::make("halvora-1"))->credential();

  const std::string target = fmt::format("/v1/prints/{}/actions/pause", print.to_string());
  const std::string body = R"({"reason":"bench","actor":{"agent":{"session_name":"halvora-1"}}})";
  Connection connection(running->bound_address());
  const auto over_http = [&] {
    auto answer = connection.exchange(http::verb::post, target, bearer(credential), body);
    return answer && answer->result_int() == 200;
  };
  const halvora::PrintAction action = halvora::PrintAction::Pause{
      "bench", halvora::Actor::Agent{"halvora-1"}};
  const auto directly = [&] {
    auto outcome = running->supervisor()->request_action(print, action);
    return outcome && outcome->record.decision.is_accepted() && outcome->execution.carried_out();
  };
  // Each pause finds the print running again, so every one is carried out.
  const auto printing = [&] { printer->set_state(halvora::PrinterState::printing()); };

  (void)paced(200, std::chrono::seconds(1), printing, over_http);  // warm up
  (void)paced(200, std::chrono::seconds(1), printing, directly);
  // Each round, the two take turns in slices of 5 s, 4,000 calls a side: the
  // 99th percentile rests on the storage's stalls, which 1,000 calls caught
  // too few of to agree from run to run.
  const auto rounds = [&] {
    for (int round = 0; round < 2; ++round) {
      Taken road, served;
      for (int slice = 0; slice < 4; ++slice) {
        paced(road, 200, std::chrono::seconds(5), printing, directly);
        paced(served, 200, std::chrono::seconds(5), printing, over_http);
      }
      print_latency("supervisor request_action (road)", road.latency());
      print_latency("POST .../actions/pause over HTTP", served.latency());
      print_added(served.latency(), road.latency(), 1);
    }
  };
  std::printf(" on every processor:\n");
  rounds();
  // A call over HTTP wakes three threads (the server's I/O thread, a pool
  // thread, the client) where the road wakes none. On a virtual machine, a
  // thread woken on an idle processor waits until the host runs that
  // processor again, milliseconds at times; with the process on one
  // processor, every wake-up is a switch on a running one, and what is left
  // is the server's own cost.
  cpu_set_t every;
  if (::sched_getaffinity(0, sizeof every, &every) != 0) std::abort();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  run_on(one);
  std::printf(" on one processor:\n");
  rounds();
  run_on(every);
  std::move(turn).revoke();
}

// --- The history and the status ------------------------------------------------------

constexpr int kClients = 64;
// Alone, the server's own cost per request; 64 at once, with the waits it adds.
// At once, 100 calls a client: with 20, the 99th percentile of 1,280 calls
// rested on the 13 slowest and moved by several milliseconds between runs.
// Alone, 1,000 calls for the same reason: of 200, it was the second slowest.
constexpr std::pair<int, int> kRounds[] = {{1, 1000}, {kClients, 100}};

// One kept-alive connection for each client.
std::vector<std::unique_ptr<Connection>> connections_to(tcp::endpoint to) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (int c = 0; c < kClients; ++c) connections.push_back(std::make_unique<Connection>(to));
  return connections;
}

using Contender = std::pair<std::string_view, std::function<bool(int)>>;

// Each round, the calls beneath the server and the call over HTTP take turns
// (one call each at a time alone, short slices at once), so that a change in
// the load other programs put on the machine falls on all of them alike;
// what the server adds is measured against the first beneath it.
void side_by_side(const std::vector<Contender>& beneath, const Contender& served) {
  for (const auto& [name, one] : beneath) (void)concurrently(kClients, 2, one);  // warm up
  (void)concurrently(kClients, 2, served.second);
  for (const auto& [clients, each] : kRounds) {
    std::printf(" %d at once\n", clients);
    const int slices = clients == 1 ? each : 4;
    std::vector<Taken> taken(beneath.size() + 1);
    for (int slice = 0; slice < slices; ++slice) {
      for (std::size_t i = 0; i < beneath.size(); ++i) {
        concurrently(taken[i], clients, each / slices, beneath[i].second);
      }
      concurrently(taken.back(), clients, each / slices, served.second);
    }
    for (std::size_t i = 0; i < beneath.size(); ++i) {
      print_latency(beneath[i].first, taken[i].latency());
    }
    print_latency(served.first, taken.back().latency());
    print_added(taken.back().latency(), taken.front().latency(), 2);
  }
}

void history() {
  std::printf("\nhistory: printer_history, newest 1,000 of 1,000,000 events\n");
  std::printf("  (writing the million events...)\n");
  std::fflush(stdout);
  halvora::MillionEvents& events = halvora::MillionEvents::get();
  Scratch dir;
  auto running = start(config_for(events.scratch, dir.path() / "SKILL.md", "127.0.0.1:9"),
                       printing_printer(), events.scratch);
  const auto to = running->bound_address();
  const auto connections = connections_to(to);
  const auto over_http = [&](int client) {
    auto answer = connections[static_cast<std::size_t>(client)]->exchange(
        http::verb::get, "/v1/history?limit=1000", bearer(kOperator));
    return answer && answer->result_int() == 200 && answer->body().size() > 1000;
  };
  const auto store_alone = [&](int) {
    auto page = events.scratch->timeline({.limit = 1000});
    return page && page->size() == 1000;
  };
  // The server reads one more: whether a page follows.
  const auto store_and_probe = [&](int) {
    auto page = events.scratch->timeline({.limit = 1000});
    if (!page || page->size() != 1000) return false;
    auto next = events.scratch->timeline({.before = page->back().id, .limit = 1});
    return next && next->size() == 1;
  };
  // What the server reads instead: the page with its payloads as the stored
  // text, and whether another follows, from one query.
  const auto store_text = [&](int) {
    auto page = events.scratch->timeline_text({.limit = 1000});
    return page && page->events.size() == 1000 && page->more;
  };
  // And writes it as its answer's JSON.
  const auto store_text_and_json = [&](int) {
    auto page = events.scratch->timeline_text({.limit = 1000});
    if (!page || page->events.size() != 1000 || !page->more) return false;
    return halvora_server::events_json(page->events, page->events.back().id).size() > 1000;
  };
  side_by_side({{"store timeline (1,000)", store_alone},
                {"the same and the next-page probe", store_and_probe},
                {"the page as text, one read", store_text},
                {"the same written as the answer's JSON", store_text_and_json}},
               {"GET /v1/history?limit=1000", over_http});
}

// --- The operator's page ----------------------------------------------------------------

// One print's page opened as a browser opens it, over one kept-alive
// connection: the page's three files, the print's status and the newest
// hundred of its 10,000 events, one after another; then the read each open
// page makes every 2 seconds, for what is new since its newest event.
void page() {
  std::printf("\npage: a print of 10,000 events opened, then its poll\n");
  Scratch dir;
  halvora::ScratchStore store;
  const PrintId print = store->open_print(std::nullopt, "benchy.gcode")->id;
  const std::int64_t start_s = halvora::Timestamp::now().unix_seconds() - 10'000;
  std::vector<halvora::EventDraft> drafts;
  for (int i = 0; i < 10'000; ++i) {
    const halvora::Timestamp now = *halvora::Timestamp::from_unix_seconds(start_s + i);
    drafts.push_back(halvora::draft_of(
        "agent_assessment",
        codec::Value::object({{"session_name", "print-session"},
                              {"assessment", codec::Value::object({{"summary", "all well"},
                                                                   {"confidence", "high"}})}}),
        now, print));
    if (drafts.size() == 1000) {
      if (!store->append_events(drafts)) std::abort();
      drafts.clear();
    }
  }
  auto running = start(config_for(store, dir.path() / "SKILL.md", "127.0.0.1:9"),
                       printing_printer(), store);
  Connection connection(running->bound_address());
  const std::string base = "/v1/prints/" + print.to_string();
  std::string newest;
  const auto get = [&](std::string_view target, bool credential) {
    auto answer = connection.exchange(http::verb::get, target,
                                      credential ? bearer(kOperator) : Headers{});
    return answer && answer->result_int() == 200 ? std::optional(answer->body()) : std::nullopt;
  };
  const auto open = [&](int) {
    for (const std::string_view file : {"/prints/" , "/page.js", "/page.css"}) {
      if (!get(file == "/prints/" ? "/prints/" + print.to_string() : std::string(file), false)) {
        return false;
      }
    }
    if (!get(base + "/status", true)) return false;
    auto history = get(base + "/history?limit=100", true);
    if (!history) return false;
    auto parsed = codec::parse(*history);
    if (!parsed || parsed->find("events")->as_array().size() != 100) return false;
    newest = std::string(parsed->find("events")->as_array()[0].find("id")->as_string());
    return true;
  };
  const auto poll = [&](int) {
    auto read = get(base + "/history?after=" + newest + "&limit=100", true);
    return read && *read == R"({"events":[]})";
  };
  (void)concurrently(1, 5, open);  // warm up
  print_latency("the whole page opened (5 reads)", concurrently(1, 200, open));
  print_latency("the poll of an open page", concurrently(1, 1000, poll));
  std::printf("  goal: the page open well under 1 s on loopback\n");
}

// --- The prints' list -----------------------------------------------------------------

// The list the page reads every 10 s, with 10 and with 10,000 ended prints on
// the record (the printer's job names no file, so none is adopted): each round, one call
// of each page's read in turn, then the whole list. Over HTTP, the page's read (the newest 50) and the read
// with no limit (the newest 100), and a page of 10, as many as there are at
// first, to compare the two sizes; beneath them, the store's page of 50 written
// as JSON, and every print read and written as JSON, as the list answered
// before it was paged.
void prints() {
  std::printf("\nprints: the list, with 10 and with 10,000 prints on the record\n");
  std::vector<double> served_cpu;
  for (const int ended : {10, 10'000}) {
    Scratch dir;
    halvora::ScratchStore store(halvora::sqlite::schema::Sync::kNormal);
    for (int i = 0; i < ended; ++i) {
      auto opened = store->open_print(std::nullopt, fmt::format("part-{}.gcode", i));
      if (!opened || !store->end_print(opened->id, halvora::PrinterState::operational(),
                                       halvora::Timestamp::now(), "the print reached Operational")) {
        std::abort();
      }
    }
    auto running = start(config_for(store, dir.path() / "SKILL.md", "127.0.0.1:9"),
                         printing_printer(), store);
    Connection connection(running->bound_address());
    std::size_t bytes[5] = {};
    const auto over_http = [&](std::string_view target, std::size_t listed, std::size_t& size) {
      return [&, target, listed](int) {
        auto answer = connection.exchange(http::verb::get, target, bearer(kOperator));
        if (!answer || answer->result_int() != 200) return false;
        size = answer->body().size();
        auto parsed = codec::parse(answer->body());
        return parsed && parsed->find("prints")->as_array().size() == listed;
      };
    };
    const auto written = [&](const std::vector<halvora::PrintRecord>& listed, std::size_t& size) {
      codec::Node array = codec::Node::array();
      for (const halvora::PrintRecord& print : listed) array.push(halvora_server::print_json(print));
      size = codec::compact(codec::Node::object().add("prints", std::move(array))).size();
      return true;
    };
    const std::size_t all = static_cast<std::size_t>(ended);
    const std::vector<Contender> contenders = {
        {"store's page of 50, as JSON",
         [&](int) {
           auto page = store->print_page(std::nullopt, 50);
           return page && page->prints.size() == std::min<std::size_t>(all, 50) &&
                  written(page->prints, bytes[0]);
         }},
        {"every print, as JSON (the list before)",
         [&](int) {
           auto every = store->prints();
           return every && every->size() == all && written(*every, bytes[1]);
         }},
        {"GET /v1/prints?limit=50 (the page's)",
         over_http("/v1/prints?limit=50", std::min<std::size_t>(all, 50), bytes[2])},
        {"GET /v1/prints (the newest 100)",
         over_http("/v1/prints", std::min<std::size_t>(all, 100), bytes[3])},
        {"GET /v1/prints?limit=10", over_http("/v1/prints?limit=10", 10, bytes[4])},
    };
    std::vector<Taken> taken(contenders.size());
    // The pages' reads take turns, which goes first turning with each round.
    // The whole list is read after them: among them, it left the caches and
    // the allocator to whichever came next, and at 10,000 prints that
    // doubled the pages' cost, as if it grew with the prints.
    constexpr std::size_t kWhole = 1;
    for (std::size_t round = 0; round < 200; ++round) {
      for (std::size_t i = 0; i < contenders.size(); ++i) {
        const std::size_t at = (round + i) % contenders.size();
        if (at != kWhole) concurrently(taken[at], 1, 1, contenders[at].second);
      }
    }
    for (std::size_t round = 0; round < 200; ++round) {
      concurrently(taken[kWhole], 1, 1, contenders[kWhole].second);
    }
    std::printf(" %d prints\n", ended);
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      print_latency(contenders[i].first, taken[i].latency());
      std::printf("  %-38s %zu bytes\n", "", bytes[i]);
    }
    served_cpu.push_back(taken[4].latency().cpu_ms);
  }
  std::printf("  a page of 10 at 10,000 prints costs %.2fx its cost at 10 (cpu per call)\n",
              served_cpu[1] / served_cpu[0]);
}

// The fake OctoPrint, printing, on a loopback port; killed with this process.
class FakeOctoPrint {
 public:
  FakeOctoPrint() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(HALVORA_BENCH_FAKE_OCTOPRINT, HALVORA_BENCH_FAKE_OCTOPRINT, "--api-key",
              std::string(kApiKey).c_str(), "--printing", "benchy.gcode",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
    if (address_.empty()) {
      std::fprintf(stderr, "http_bench: the fake OctoPrint did not start\n");
      std::exit(1);
    }
  }
  ~FakeOctoPrint() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }
  tcp::endpoint endpoint() const {
    const auto colon = address_.rfind(':');
    return {boost::asio::ip::make_address(address_.substr(0, colon)),
            static_cast<unsigned short>(std::stoi(address_.substr(colon + 1)))};
  }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

void status() {
  std::printf("\nstatus: the fake OctoPrint on loopback\n");
  FakeOctoPrint peer;
  Scratch dir;
  halvora::ScratchStore store;
  auto config = config_for(store, dir.path() / "SKILL.md", peer.address());
  auto printer = std::make_shared<halvora::octoprint::OctoPrintPrinter>(config.octoprint);
  auto running = start(std::move(config), printer, store);
  const auto to = running->bound_address();
  // The listing adopts the running job.
  auto listed = Connection(to).exchange(http::verb::get, "/v1/prints", bearer(kOperator));
  auto reply = codec::parse(listed ? listed->body() : "");
  const auto* active = reply ? reply->find("active") : nullptr;
  if (active == nullptr) {
    std::fprintf(stderr, "http_bench: the listing adopted no print\n");
    std::exit(1);
  }
  const std::string target =
      fmt::format("/v1/prints/{}/status", std::string_view(active->as_string()));

  const auto connections = connections_to(to);
  const auto over_http = [&](int client) {
    auto answer = connections[static_cast<std::size_t>(client)]->exchange(http::verb::get, target,
                                                                          bearer(kOperator));
    return answer && answer->result_int() == 200;
  };
  // What a status asks the printer: its state, then its job, each on a
  // connection of its own as the server's printer client does.
  const auto peer_alone = [&](int) {
    const Headers key = {{"X-Api-Key", std::string(kApiKey)}};
    auto state = Connection(peer.endpoint(), false)
                     .exchange(http::verb::get, "/api/printer?history=false", key);
    auto job = Connection(peer.endpoint(), false).exchange(http::verb::get, "/api/job", key);
    return state && state->result_int() == 200 && job && job->result_int() == 200;
  };
  side_by_side({{"the peer's printer and job answers", peer_alone}},
               {"GET /v1/prints/{id}/status", over_http});
}

}  // namespace

int main(int argc, char** argv) {
  // A client gone mid-answer must not end the bench.
  ::signal(SIGPIPE, SIG_IGN);
  const std::pair<std::string_view, void (*)()> sections[] = {
      {"webhook", webhook}, {"pause", pause}, {"history", history}, {"status", status},
      {"page", page}, {"prints", prints}};
  std::vector<std::string_view> named;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // `scripts/dev bench FILTER` hands every program the Google Benchmark flag.
    if (arg.starts_with("--benchmark_filter=")) arg.remove_prefix(19);
    named.push_back(arg);
  }
  for (const auto& [name, run] : sections) {
    const bool chosen =
        named.empty() || std::ranges::any_of(named, [&](std::string_view n) {
          return name.find(n) != std::string_view::npos;
        });
    if (chosen) run();
  }
}
