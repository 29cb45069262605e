#include "halvora-server/http/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "halvora-core/core_testing.h"
#include "halvora-core/error.h"
#include "halvora-server/http/gate_testing.h"
#include "halvora-server/http/http_head.h"
#include "halvora-server/http/routes.h"

namespace halvora_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using test_support::Gate;

// /slow waits at the gate; /echo answers its body; /big answers `kBig`
// bytes; /refuse answers a stranger 401 after draining, and keeps what the
// drain saw; /close answers at once and closes. A request with `X-Holder`
// takes a place of that holder's share of two.
constexpr std::size_t kBig = 32u << 20;  // more than loopback's socket buffers hold

// What a drain read, and whether it read the body to its end.
struct Drained {
  std::string bytes;
  bool whole = false;
};

class KeptBody final : public BodySink {
 public:
  void take(std::string_view bytes) override { kept.append(bytes); }
  std::string kept;
};

class TestService final : public HttpService {
 public:
  explicit TestService(Gate& gate) : gate_(gate) {}

  BodyPlan plan(const HttpHead& head) override {
    BodyPlan plan;
    plan.limit = 16;
    const auto path = path_of(std::string_view(head.target().data(), head.target().size()));
    if (path == "/refuse") {
      refusals_planned.fetch_add(1);
      plan.kind = BodyPlan::Kind::answer_after_drain;
      plan.limit = 1 << 20;
      plan.answer = answer(http::status::unauthorized, "refused");
      plan.stranger = true;
      auto kept = std::make_shared<KeptBody>();
      plan.sink = kept;
      plan.drained = [this, kept](bool whole) {
        std::lock_guard lock(mutex_);
        drained_.push_back({kept->kept, whole});
        told_.notify_all();
      };
    } else if (path == "/close") {
      plan.kind = BodyPlan::Kind::answer_and_close;
      plan.answer = answer(http::status::forbidden, "closed");
    } else if (path == "/wait") {
      plan.crowded = answer(http::status::service_unavailable, "crowded");
    }
    if (const auto holder = head["X-Holder"]; !holder.empty()) {
      plan.share = BodyPlan::Share{.holder = std::string(holder),
                                   .most = 2,
                                   .refusal = answer(http::status::service_unavailable,
                                                     "beyond its share")};
    }
    // Holds the I/O thread that plans it, as a slow plan would.
    if (path == "/held") plan_gate.wait();
    plan.admitted = std::string(path);
    return plan;
  }

  // Every answer asks to be told whether it reached its client.
  Handled handle(HttpRequest request, std::any admitted) override {
    const auto path = std::any_cast<std::string>(admitted);
    if (path == "/smuggled") smuggled.fetch_add(1);
    if (path == "/slow" || path == "/wait" || path == "/gated-turn") gate_.wait();
    if (path == "/in-turn" || path == "/gated-turn") {
      turns_given.fetch_add(1);
      return Handled::later(
          [this](Responder reply) {
            turns_taken.fetch_add(1);
            reply(answer(http::status::ok, "in turn"));
          },
          std::chrono::steady_clock::now() + turn_after.load());
    }
    if (path == "/later" || path == "/dropped") {
      return Handled::later([this, keep = path == "/later"](Responder reply) {
        if (!keep) return;
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
        told_.notify_all();
      });
    }
    Handled handled = answer(http::status::ok, request.body());
    if (path == "/big") {
      handled.response.body() = std::string(kBig, 'b');
      bigs_handled.fetch_add(1);
    }
    handled.on_written = [this, body = request.body()](bool written) {
      std::lock_guard lock(mutex_);
      outcomes_.emplace_back(body, written);
      told_.notify_all();
    };
    return handled;
  }

  // The outcomes told so far, once there are `n` of them (within a generous bound).
  std::vector<std::pair<std::string, bool>> outcomes(std::size_t n) {
    std::unique_lock lock(mutex_);
    told_.wait_for(lock, 30s, [&] { return outcomes_.size() >= n; });
    return outcomes_;
  }

  // What the drains saw so far, once there are `n` (within a generous bound).
  std::vector<Drained> drained(std::size_t n) {
    std::unique_lock lock(mutex_);
    told_.wait_for(lock, 30s, [&] { return drained_.size() >= n; });
    return drained_;
  }

  HttpResponse too_large(const HttpHead&) override {
    return answer(http::status::payload_too_large, "too large");
  }

  // Answers the requests to /later, once `n` of them wait (within a
  // generous bound), each with `body`, from this thread.
  bool answer_later(std::size_t n, const std::string& body) {
    std::vector<Responder> replies;
    {
      std::unique_lock lock(mutex_);
      if (!told_.wait_for(lock, 30s, [&] { return replies_.size() >= n; })) return false;
      replies = std::move(replies_);
      replies_.clear();
    }
    for (Responder& reply : replies) reply(answer(http::status::ok, body));
    return true;
  }

  // The same, each answer's body the one `bytes` they all share.
  bool answer_later_shared(std::size_t n, std::shared_ptr<const std::string> bytes) {
    std::vector<Responder> replies;
    {
      std::unique_lock lock(mutex_);
      if (!told_.wait_for(lock, 30s, [&] { return replies_.size() >= n; })) return false;
      replies = std::move(replies_);
      replies_.clear();
    }
    for (Responder& reply : replies) reply(answer(http::status::ok, ""), SharedBytes{bytes, *bytes});
    return true;
  }

  Gate plan_gate;
  // How long after its handling a request to /in-turn waits for its turn.
  std::atomic<std::chrono::milliseconds> turn_after{0ms};
  std::atomic<int> turns_given{0};
  std::atomic<int> turns_taken{0};
  std::atomic<int> refusals_planned{0};
  std::atomic<int> bigs_handled{0};
  std::atomic<int> smuggled{0};

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<std::pair<std::string, bool>> outcomes_;
  std::vector<Drained> drained_;
  std::vector<Responder> replies_;  // of the requests to /later

  static HttpResponse answer(http::status status, std::string body) {
    HttpResponse response{status, 11};
    response.body() = std::move(body);
    return response;
  }

  Gate& gate_;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  bool has_length = false;
  bool chunked = false;
  bool keep_alive = true;
};

class Client {
 public:
  explicit Client(const tcp::endpoint& server) : socket_(io_) { socket_.connect(server); }

  void send_head(std::string text) { asio::write(socket_, asio::buffer(text)); }

  Answer request(http::verb verb, std::string target, std::string body = {}) {
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "test");
    request.body() = std::move(body);
    request.prepare_payload();
    http::write(socket_, request);
    return read();
  }

  // A server that never answers fails the test within a minute instead of
  // holding it: a receive timeout on the socket would not, as Asio's blocking
  // read waits again whenever the socket has nothing.
  Answer read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    std::optional<beast::error_code> read;
    http::async_read(socket_, buffer_, parser,
                     [&](beast::error_code error, std::size_t) { read = error; });
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
    if (!read) {
      socket_.cancel();
      io_.restart();
      io_.run();
      throw beast::system_error(asio::error::timed_out, "no answer within 60 s");
    }
    if (*read) throw beast::system_error(*read);
    const auto& response = parser.get();
    return {response.result_int(), response.body(), response.has_content_length(),
            response.chunked(), response.keep_alive()};
  }

  // Ends the connection with a reset instead of an orderly close.
  void reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }
  void close() { socket_.close(); }

  // Whether the server closes its end within `bound`.
  bool closed_within(std::chrono::milliseconds bound) {
    pollfd wanted{socket_.native_handle(), POLLIN, 0};
    if (::poll(&wanted, 1, static_cast<int>(bound.count())) <= 0) return false;
    return closed();
  }

  // Whether the server has closed its end.
  bool closed() {
    char byte;
    beast::error_code error;
    asio::read(socket_, asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Long enough that no drain of these tests gives up on its own.
    auto bound = HttpServer::bind({asio::ip::make_address("127.0.0.1"), 0},
                                  {.drain_bound = std::chrono::minutes(1)});
    ASSERT_TRUE(bound) << bound.error().message();
    server_ = std::move(*bound);
    service_ = std::make_shared<TestService>(gate_);
    server_->start(service_);
  }
  void TearDown() override {
    gate_.open();
    server_->stop();
  }

  tcp::endpoint endpoint() const { return server_->local_endpoint(); }

  Gate gate_;
  std::shared_ptr<TestService> service_;
  std::unique_ptr<HttpServer> server_;
};

// Opens `gate` as it goes, so that a test that failed midway does not leave
// its requests waiting there: declared after the futures that wait for them.
struct OpenedAtExit {
  Gate& gate;
  ~OpenedAtExit() { gate.open(); }
};

// A request on a connection of its own, answered on a thread of its own.
std::future<Answer> request_on_new_connection(tcp::endpoint to, http::verb verb,
                                              std::string target, std::string body = {}) {
  return std::async(std::launch::async, [=] { return Client(to).request(verb, target, body); });
}

// A server of a test's own options on a loopback port, serving a
// TestService behind `gate`.
struct Served {
  void start(HttpServerOptions options) {
    auto bound = HttpServer::bind({asio::ip::make_address("127.0.0.1"), 0}, options);
    ASSERT_TRUE(bound) << bound.error().message();
    server = std::move(*bound);
    server->start(service);
  }

  // Whether the server comes to have read from its strangers, in any order,
  // what `sent` says.
  bool strangers_sent(std::vector<std::uint64_t> sent) const {
    std::ranges::sort(sent);
    return halvora::test_support::eventually([&] {
      auto read = server->strangers_sent();
      std::ranges::sort(read);
      return read == sent;
    });
  }

  // Likewise for the requests of share holders whose bodies are still coming.
  bool held_sent(std::vector<std::pair<std::string, std::uint64_t>> sent) const {
    std::ranges::sort(sent);
    return halvora::test_support::eventually([&] {
      auto read = server->held_sent();
      std::ranges::sort(read);
      return read == sent;
    });
  }

  Gate gate;
  std::shared_ptr<TestService> service = std::make_shared<TestService>(gate);
  std::unique_ptr<HttpServer> server;
};

// The head of a POST of `length` bytes to `target` that takes a place of
// `holder`'s share.
std::string held_head(std::string_view holder, std::string_view target, std::size_t length) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: t\r\nX-Holder: {}\r\nContent-Length: {}\r\n\r\n",
                     target, holder, length);
}

TEST_F(HttpServerTest, BindsPortZeroToAChosenPort) { EXPECT_NE(endpoint().port(), 0); }

TEST_F(HttpServerTest, AnswersDeclareTheirLengthAndKeepTheConnection) {
  Client client(endpoint());
  for (std::string body : {"one", "", "three"}) {
    Answer answer = client.request(http::verb::post, "/echo", body);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, body);
    EXPECT_TRUE(answer.has_length);
    EXPECT_FALSE(answer.chunked);
  }
}

TEST_F(HttpServerTest, BodyPlans) {
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    unsigned status;
    std::string answer;
    bool closes;
  };
  const Case cases[] = {
      {"within the limit", "/echo", std::string(16, 'x'), 200, std::string(16, 'x'), false},
      {"over the limit", "/echo", std::string(17, 'x'), 413, "too large", true},
      {"refused after its body is drained", "/refuse", std::string(1000, 'x'), 401, "refused",
       false},
      {"answered and closed", "/close", "ignored", 403, "closed", true},
  };
  for (const auto& c : cases) {
    Client client(endpoint());
    Answer answer = client.request(http::verb::post, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    if (c.closes) {
      EXPECT_TRUE(client.closed()) << c.name;
    } else {
      EXPECT_EQ(client.request(http::verb::post, "/echo", "again").body, "again") << c.name;
    }
  }
}

TEST_F(HttpServerTest, TheServiceIsToldWhetherItsAnswerReachedAClientStillThere) {
  using Outcomes = std::vector<std::pair<std::string, bool>>;
  Client kept(endpoint());
  EXPECT_EQ(kept.request(http::verb::post, "/echo", "kept").body, "kept");
  EXPECT_EQ(service_->outcomes(1), (Outcomes{{"kept", true}}));

  // Clients that go away while their request waits to be answered.
  Client closing(endpoint());
  Client resetting(endpoint());
  for (auto [client, body] : {std::pair{&closing, "closed"}, std::pair{&resetting, "reset"}}) {
    client->send_head(fmt::format(
        "POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}", std::strlen(body), body));
  }
  ASSERT_TRUE(gate_.wait_for_waiters(2));
  closing.close();
  resetting.reset();
  gate_.open();
  Outcomes told = service_->outcomes(3);
  std::sort(told.begin() + 1, told.end());
  EXPECT_EQ(told, (Outcomes{{"kept", true}, {"closed", false}, {"reset", false}}));
}

TEST_F(HttpServerTest, ReadsTheBodyAfterSayingContinue) {
  Client client(endpoint());
  client.send_head(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read().status, 100u);
  client.send_head("hello");
  EXPECT_EQ(client.read().body, "hello");
}

TEST_F(HttpServerTest, AHeadThatIsNoHttpIsRefused) {
  Client client(endpoint());
  client.send_head("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(client.read().status, 400u);
}

// As the server buffers it, however its reads split it: a head may take the
// whole limit with its end; one longer, or as long without its end, is 431.
TEST_F(HttpServerTest, AHeadMayTakeTheWholeLimitAndNoMore) {
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  const std::size_t pad = kHeadLimit - start.size() - 4;
  struct Case {
    std::string name;
    std::string head;
    unsigned status;
  };
  const Case cases[] = {
      {"at the limit", start + std::string(pad, 'x') + "\r\n\r\n", 200},
      {"over the limit", start + std::string(pad + 1, 'x') + "\r\n\r\n", 431},
      {"no end at the limit", start + std::string(pad + 4, 'x'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(endpoint());
    client.send_head(c.head);
    EXPECT_EQ(client.read().status, c.status);
  }
}

// Sixteen refused requests may be drained at once; the seventeenth is
// answered without its body being read, and closed.
TEST_F(HttpServerTest, DrainsAreBounded) {
  std::vector<std::unique_ptr<Client>> draining;
  for (int i = 0; i < 16; ++i) {
    draining.push_back(std::make_unique<Client>(endpoint()));
    draining.back()->send_head("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n");
  }
  // A drain is counted right after its head is planned: probe only once all
  // sixteen were, and send each probe's body, so that a probe drained while a
  // drain was still being counted is answered at once instead of waiting.
  for (int attempt = 0; service_->refusals_planned.load() < 16 && attempt < 3000; ++attempt) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(service_->refusals_planned.load(), 16);
  Answer answer;
  for (int attempt = 0; attempt < 300; ++attempt) {
    Client beyond(endpoint());
    beyond.send_head("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" +
                     std::string(100, 'x'));
    answer = beyond.read();
    if (!answer.keep_alive) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer.status, 401u);
  EXPECT_FALSE(answer.keep_alive);
  for (auto& client : draining) {
    client->send_head(std::string(100, 'x'));
    EXPECT_EQ(client->read().status, 401u);
  }
}

// A refused request whose body stops coming is answered once the drain gives
// up, and its connection is closed: the rest of that body will never be read.
TEST(HttpServerDrain, ABodyThatStallsIsGivenUpOnAndTheRefusalStillGoesOut) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.drain_bound = std::chrono::milliseconds(100)}));
  Client client(served.server->local_endpoint());
  client.send_head("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npart");
  const Answer answer = client.read();
  EXPECT_EQ(answer.status, 401u);
  EXPECT_EQ(answer.body, "refused");
  EXPECT_FALSE(answer.keep_alive);
  EXPECT_TRUE(client.closed());
  served.server->stop();
}

// An answer larger than the socket takes at once still goes out whole, and
// while its client is slow to read it, it holds no pool thread: a pool of one
// answers another connection meanwhile.
TEST(HttpServerAnswers, ALargeAnswerToASlowClientHoldsNoPoolThread) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.pool_threads = 1}));
  const auto to = served.server->local_endpoint();

  Client slow(to);
  slow.send_head("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(halvora::test_support::eventually([&] { return served.service->bigs_handled == 1; }));
  auto quick = request_on_new_connection(to, http::verb::post, "/echo", "quick");
  if (quick.wait_for(30s) != std::future_status::ready) {
    slow.close();  // lets a held thread go, so the failure does not hang the test
    FAIL() << "the pool's thread is held";
  }
  EXPECT_EQ(quick.get().body, "quick");

  const Answer big = slow.read();
  EXPECT_EQ(big.status, 200u);
  EXPECT_EQ(big.body.size(), kBig);
  EXPECT_EQ(std::ranges::count(big.body, 'b'), static_cast<std::ptrdiff_t>(kBig));
  EXPECT_TRUE(big.keep_alive);
  EXPECT_EQ(slow.request(http::verb::post, "/echo", "again").body, "again");
  served.server->stop();
}

// Requests held on the pool take no I/O thread: thirty-two waiting requests
// leave the server answering others.
TEST_F(HttpServerTest, WaitingHandlersDoNotDelayOthers) {
  std::vector<std::future<Answer>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::async(std::launch::async, [this] {
      Client client(endpoint());
      return client.request(http::verb::get, "/slow");
    }));
  }
  ASSERT_TRUE(gate_.wait_for_waiters(32));
  Client client(endpoint());
  EXPECT_EQ(client.request(http::verb::post, "/echo", "quick").body, "quick");
  gate_.open();
  for (auto& answer : slow) EXPECT_EQ(answer.get().status, 200u);
}

TEST_F(HttpServerTest, StopAnswersTheRequestInFlightAndAcceptsNoMore) {
  auto in_flight = std::async(std::launch::async, [this] {
    Client client(endpoint());
    return client.request(http::verb::get, "/slow");
  });
  Client idle(endpoint());
  EXPECT_EQ(idle.request(http::verb::post, "/echo", "x").status, 200u);
  ASSERT_TRUE(gate_.wait_for_waiters(1));

  auto stopped = std::async(std::launch::async, [this] { server_->stop(); });
  EXPECT_TRUE(idle.closed());
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  gate_.open();
  EXPECT_EQ(in_flight.get().status, 200u);
  stopped.get();

  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code error;
  socket.connect(endpoint(), error);
  EXPECT_TRUE(error);
}

// Each I/O thread serves the connections given to it; a stop reaches them
// all, whichever thread holds them: every idle connection is closed and
// every request in flight is answered before the stop returns.
TEST(HttpServerStop, ReachesTheConnectionsOfEveryIoThread) {
  for (const std::size_t io_threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(fmt::format("{} I/O threads", io_threads));
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start({.io_threads = io_threads}));
    const auto to = served.server->local_endpoint();
    // Several of each, dealt out over the threads.
    const int each = static_cast<int>(2 * io_threads);
    std::vector<std::future<Answer>> in_flight;
    std::vector<std::unique_ptr<Client>> idle;
    OpenedAtExit opener{served.gate};
    for (int i = 0; i < each; ++i) {
      in_flight.push_back(request_on_new_connection(to, http::verb::get, "/slow"));
      idle.push_back(std::make_unique<Client>(to));
      EXPECT_EQ(idle.back()->request(http::verb::post, "/echo", "x").status, 200u);
    }
    ASSERT_TRUE(served.gate.wait_for_waiters(each));

    auto stopped = std::async(std::launch::async, [&] { served.server->stop(); });
    for (auto& client : idle) EXPECT_TRUE(client->closed());
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    served.gate.open();
    for (auto& answer : in_flight) EXPECT_EQ(answer.get().status, 200u);
    stopped.get();
  }
}

// A stop cuts off a body still to come and answers 503; a body that had
// already arrived when the stop began (here with its head, while the plan
// held the I/O thread) is served.
TEST(HttpServerStop, ServesABodyAlreadyHereAndCutsOffOneStillToCome) {
  Served served;
  // Two I/O threads, dealt in turn: `idle` gets the first, `held` the second,
  // so that the held plan does not keep the stop from reaching `idle`.
  ASSERT_NO_FATAL_FAILURE(served.start({.io_threads = 2}));
  const auto to = served.server->local_endpoint();
  Client idle(to);
  ASSERT_EQ(idle.request(http::verb::post, "/echo", "x").status, 200u);
  Client held(to);
  held.send_head("POST /held HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  Client coming(to);
  coming.send_head("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                   "Expect: 100-continue\r\n\r\n");
  // Once it has said continue, the server reads the body or is about to.
  ASSERT_EQ(coming.read().status, 100u);
  coming.send_head("he");
  ASSERT_TRUE(served.service->plan_gate.wait_for_waiters(1));

  auto stopped = std::async(std::launch::async, [&] { served.server->stop(); });
  OpenedAtExit opener{served.service->plan_gate};
  // `idle` is closed once the stop has begun.
  EXPECT_TRUE(idle.closed());
  served.service->plan_gate.open();

  const Answer cut = coming.read();
  EXPECT_EQ(cut.status, 503u);
  EXPECT_EQ(cut.body, "the server is stopping; ask again once it is back");
  EXPECT_TRUE(coming.closed());
  const Answer here = held.read();
  EXPECT_EQ(here.status, 200u);
  EXPECT_EQ(here.body, "hello");
  EXPECT_FALSE(here.keep_alive);
  EXPECT_TRUE(held.closed());
  stopped.get();
}

// A stop bounded in time gives how many requests it left in flight: none
// when every one was answered in time, else those still handled.
TEST(HttpServerStop, GivesHowManyRequestsWereLeftAtItsBound) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered in time" : "still handled");
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start({}));
    const auto to = served.server->local_endpoint();
    auto in_flight = request_on_new_connection(to, http::verb::get, "/slow");
    OpenedAtExit opener{served.gate};
    ASSERT_TRUE(served.gate.wait_for_waiters(1));
    if (answered) served.gate.open();
    const auto bound = answered ? std::chrono::minutes(1) : std::chrono::minutes(0);
    EXPECT_EQ(served.server->stop(std::chrono::steady_clock::now() + bound), answered ? 0u : 1u);
    served.gate.open();
    // The pool thread left with it still writes its answer.
    EXPECT_EQ(in_flight.get().status, 200u);
  }
}

// Only `Content-Length` once, as one number, or `Transfer-Encoding: chunked`
// alone, frame a body. Anything else is refused and the connection closed,
// so that what follows the head, which a proxy in front may have taken for
// this request's body, is never served as a request of its own.
TEST_F(HttpServerTest, AnyOtherFramingIsRefusedAndNothingAfterItIsServed) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunked_smuggled = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
  const auto length = [&](std::string_view body) { return std::to_string(body.size()); };
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const Case cases[] = {
      {"gzip", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 501},
      {"identity", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled,
       501},
      {"xchunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled,
       501},
      {"chunked, identity",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       501},
      {"gzip, chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_smuggled,
       501},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_smuggled,
       400},
      {"a coding beside a length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           length(smuggled) + "\r\n\r\n" + smuggled,
       400},
      {"chunked beside a length",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" +
           chunked_smuggled,
       400},
      {"a length beside chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_smuggled,
       400},
      {"the same length twice",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n" + smuggled,
       400},
      {"a list of lengths",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0, 0\r\n\r\n" + smuggled, 400},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nContent-Length: " + length(smuggled) +
           "\r\n\r\n" + smuggled,
       400},
      {"no host", "POST /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + smuggled, 400},
      {"two hosts", "POST /echo HTTP/1.1\r\nHost: t\r\nHost: u\r\nContent-Length: 0\r\n\r\n" + smuggled,
       400},
      // A proxy may read a folded line as a header of its own, and a
      // body where this server would see none, or none where it sees one.
      {"a length on a folded line",
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Pad: 1\r\n Content-Length: " + length(smuggled) +
           "\r\n\r\n" + smuggled,
       400},
      {"a length on a line folded with a tab",
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Pad: 1\r\n\tContent-Length: " + length(smuggled) +
           "\r\n\r\n" + smuggled,
       400},
      {"chunked on a folded line",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n" + chunked_smuggled,
       400},
      // HTTP/1.0 knows no chunks: its proxy reads to the end of the connection.
      {"chunked in HTTP/1.0",
       "POST /echo HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked_smuggled + "GET /smuggled HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    Client client(endpoint());
    client.send_head(c.bytes);
    const Answer answer = client.read();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_FALSE(answer.keep_alive) << c.name;
    EXPECT_TRUE(client.closed()) << c.name;
  }
  EXPECT_EQ(service_->smuggled.load(), 0);

  // Chunked alone, in any letter case, frames a body.
  Client client(endpoint());
  client.send_head("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ChUnKeD\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  const Answer answer = client.read();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "hello");
  EXPECT_EQ(client.request(http::verb::post, "/echo", "again").body, "again");
}

// The parser would add a chunked body's trailer fields to the head the plan
// already read: a `Content-Type` or a `Host` the plan never saw. A request
// with any trailer field is refused and its connection closed; a refusal's
// drain keeps no connection after one either.
TEST_F(HttpServerTest, AChunkedBodyWithTrailerFieldsIsNotServed) {
  const std::string head =
      "POST /smuggled HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string trailer;
  };
  const Case cases[] = {
      {"a content type", "Content-Type: application/json\r\n"},
      {"a second host", "Host: elsewhere\r\n"},
      {"a length", "Content-Length: 5\r\n"},
      {"a field of no meaning", "X-Checksum: 1\r\n"},
      {"a folded line", "X-Pad: 1\r\n Host: elsewhere\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(endpoint());
    client.send_head(head + "5\r\nhello\r\n0\r\n" + c.trailer + "\r\n");
    const Answer answer = client.read();
    EXPECT_EQ(answer.status, 400u);
    EXPECT_FALSE(answer.keep_alive);
    EXPECT_TRUE(client.closed());

    Client refused(endpoint());
    refused.send_head(
        "POST /refuse HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n" + c.trailer + "\r\n");
    const Answer refusal = refused.read();
    EXPECT_EQ(refusal.status, 401u);
    EXPECT_FALSE(refusal.keep_alive);
    EXPECT_TRUE(refused.closed());
  }
  EXPECT_EQ(service_->smuggled.load(), 0);

  Client client(endpoint());
  client.send_head(head + "5\r\nhello\r\n0\r\nX-Checksum: 1\r\n\r\n");
  EXPECT_EQ(client.read().body,
            "a chunked body ends with no trailer fields: this server reads every header from "
            "the head alone");

  // An empty trailer section is no trailer: the request is served.
  Client plain(endpoint());
  plain.send_head(head + "5\r\nhello\r\n0\r\n\r\n");
  const Answer served = plain.read();
  EXPECT_EQ(served.status, 200u);
  EXPECT_TRUE(served.keep_alive);
  EXPECT_EQ(service_->smuggled.load(), 1);
}

// Beyond the bound of drains, a refusal goes out at once and its connection
// is closed; the plan's call hears that the body was not read whole, unless
// there was none.
TEST(HttpServerDrain, BeyondTheBoundTheCallHearsWhetherABodyWasLeftUnread) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.max_drains = 0}));
  struct Case {
    std::string name;
    std::string framing;
    bool whole;
  };
  const Case cases[] = {
      {"no body", "", true},
      {"an empty body", "Content-Length: 0\r\n", true},
      {"a body", "Content-Length: 5\r\n", false},
      {"a chunked body", "Transfer-Encoding: chunked\r\n", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Client client(served.server->local_endpoint());
    client.send_head("POST /refuse HTTP/1.1\r\nHost: t\r\n" + c.framing + "\r\n");
    const Answer answer = client.read();
    EXPECT_EQ(answer.status, 401u);
    EXPECT_FALSE(answer.keep_alive);
    const auto drained = served.service->drained(i + 1);
    ASSERT_EQ(drained.size(), i + 1);
    EXPECT_EQ(drained[i].whole, c.whole);
    EXPECT_EQ(drained[i].bytes, "");
  }
}

// A body that cannot be read whole for another reason than its length is
// answered 400 with why, and the connection is closed.
TEST(HttpServerBodies, ABrokenOrStalledBodyIsAnsweredWithWhy) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.io_timeout = std::chrono::seconds(1)}));
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {"bad chunking", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "Failed to buffer the request body: bad chunk"},
      {"a stalled body", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",
       "Failed to buffer the request body: it did not arrive whole within the 1 s a body is given"},
  };
  for (const auto& c : cases) {
    Client client(served.server->local_endpoint());
    client.send_head(c.bytes);
    const Answer answer = client.read();
    EXPECT_EQ(answer.status, 400u) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    EXPECT_TRUE(client.closed()) << c.name;
  }
  served.server->stop();
}

// Beyond its bound of connections, the server closes the one that has sent
// nothing for longest, so that a client with a request is served; when
// every connection is in a request, the newcomer is answered 503.
TEST(HttpServerConnections, BeyondTheBoundTheQuietestGoesOrTheNewcomerIsRefused) {
  Served served;
  // Only the bound closes a connection here, however slowly the machine
  // gets through the steps: none is left idle long enough for its timeout.
  ASSERT_NO_FATAL_FAILURE(
      served.start({.idle_timeout = std::chrono::seconds(600), .max_connections = 4}));
  const auto to = served.server->local_endpoint();
  {
    std::vector<std::unique_ptr<Client>> kept;
    for (int i = 0; i < 4; ++i) {
      kept.push_back(std::make_unique<Client>(to));
      ASSERT_EQ(kept.back()->request(http::verb::post, "/echo", "x").status, 200u);
      // Waiting for its next request before the next connection comes, so
      // that the first is the quietest, whichever I/O thread runs first.
      ASSERT_TRUE(served.strangers_sent(std::vector<std::uint64_t>(i + 1, 0)));
    }
    Client newcomer(to);
    EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "new").body, "new");
    EXPECT_TRUE(kept[0]->closed_within(30s));
    EXPECT_EQ(kept[1]->request(http::verb::post, "/echo", "still").body, "still");
  }
  served.server->stop();

  // A server of its own: the connections closed above may still be ending
  // there, one of them between its answer and its next head, neither in a
  // request nor a stranger, and a newcomer would go in its place.
  Served busy;
  ASSERT_NO_FATAL_FAILURE(
      busy.start({.idle_timeout = std::chrono::seconds(600), .max_connections = 4}));
  const auto busy_at = busy.server->local_endpoint();
  std::vector<std::future<Answer>> in_flight;
  OpenedAtExit opener{busy.gate};
  for (int i = 0; i < 4; ++i) {
    in_flight.push_back(request_on_new_connection(busy_at, http::verb::get, "/slow"));
  }
  ASSERT_TRUE(busy.gate.wait_for_waiters(4));
  Client refused(busy_at);
  const Answer answer = refused.read();
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.body, "this server is serving as many connections as it may; ask again in a moment");
  EXPECT_TRUE(refused.closed());
  busy.gate.open();
  for (auto& done : in_flight) EXPECT_EQ(done.get().status, 200u);
  busy.server->stop();
}

// At the bound, a request waiting for its turn gives its place to a
// newcomer, the one whose turn comes last, and is told so; a stranger goes
// before any of them.
TEST(HttpServerConnections, AtTheBoundTheLastTurnGivesItsPlace) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.idle_timeout = std::chrono::seconds(600),
                                        .max_connections = 4,
                                        .newcomer_grace = std::chrono::milliseconds(0)}));
  const auto to = served.server->local_endpoint();
  served.service->turn_after = std::chrono::minutes(10);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<Client>(to));
    waiting.back()->send_head("GET /in-turn HTTP/1.1\r\nHost: t\r\n\r\n");
    // Each turn comes after the one before.
    ASSERT_TRUE(halvora::test_support::eventually(
        [&] { return served.server->turns_awaited() == static_cast<std::size_t>(i + 1); }));
  }
  Client newcomer(to);
  EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "new").body, "new");
  const Answer gave_way = waiting[3]->read();
  EXPECT_EQ(gave_way.status, 503u);
  EXPECT_EQ(gave_way.body,
            "this server is serving as many connections as it may; ask again in a moment");
  EXPECT_TRUE(waiting[3]->closed());
  // The newcomer, answered and quiet, is a stranger again: it goes first.
  ASSERT_TRUE(served.strangers_sent({0}));
  Client another(to);
  EXPECT_EQ(another.request(http::verb::post, "/echo", "another").body, "another");
  EXPECT_TRUE(newcomer.closed_within(30s));
  served.server->stop();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(waiting[i]->read().body, halvora::kStoppingSentence) << i;
  }
  EXPECT_EQ(served.service->turns_taken.load(), 0);
}

// A connection that sends nothing is closed sooner than one in a request.
TEST(HttpServerConnections, AConnectionThatSendsNothingIsClosedAfterItsIdleTime) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.idle_timeout = std::chrono::seconds(1)}));
  Client quiet(served.server->local_endpoint());
  EXPECT_TRUE(quiet.closed_within(30s));
  Client answered(served.server->local_endpoint());
  EXPECT_EQ(answered.request(http::verb::post, "/echo", "x").status, 200u);
  EXPECT_TRUE(answered.closed_within(30s));
  served.server->stop();
}

// The soft limit on descriptors is raised to the hard one, and the bound of
// connections stays below it.
TEST(HttpServerConnections, TheDescriptorLimitIsRaisedToItsHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t limit = raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(limit, static_cast<std::size_t>(after.rlim_cur));
  ::setrlimit(RLIMIT_NOFILE, &before);
}

// Requests that wait long take threads of their own, up to a bound: the
// pool's threads stay free for the others, and beyond the bound the
// service's crowded answer goes out.
TEST(HttpServerWaiting, WaitingRequestsHoldNoThreadTheOthersNeed) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.pool_threads = 2, .max_waiting = 6}));
  const auto to = served.server->local_endpoint();
  std::vector<std::future<Answer>> waiting;
  OpenedAtExit opener{served.gate};
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(request_on_new_connection(to, http::verb::get, "/wait"));
  }
  ASSERT_TRUE(served.gate.wait_for_waiters(6));
  Client other(to);
  auto quick = request_on_new_connection(to, http::verb::post, "/echo", "quick");
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready) << "a waiting request holds the pool";
  EXPECT_EQ(quick.get().body, "quick");
  const Answer crowded = other.request(http::verb::get, "/wait");
  EXPECT_EQ(crowded.status, 503u);
  EXPECT_EQ(crowded.body, "crowded");
  EXPECT_TRUE(crowded.keep_alive);
  served.gate.open();
  for (auto& answer : waiting) EXPECT_EQ(answer.get().status, 200u);
  served.server->stop();
}

// A request answered later holds no pool thread while it waits: with one
// thread, forty such requests leave another served at once; each is then
// answered on its connection, which serves on, and one whose answer is let
// go without it is answered 503.
TEST(HttpServerWaiting, AnAnswerGivenLaterHoldsNoThread) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.pool_threads = 1, .max_waiting = 0}));
  const auto to = served.server->local_endpoint();
  constexpr std::size_t kLater = 40;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::future<Answer>> later;
  for (std::size_t i = 0; i < kLater; ++i) {
    clients.push_back(std::make_unique<Client>(to));
    Client* client = clients.back().get();
    later.push_back(std::async(std::launch::async,
                               [client] { return client->request(http::verb::get, "/later"); }));
  }
  auto quick = request_on_new_connection(to, http::verb::post, "/echo", "quick");
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready) << "a request answered later holds the pool";
  EXPECT_EQ(quick.get().body, "quick");
  for (auto& waiting : later) {
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered before its reply";
  }
  ASSERT_TRUE(served.service->answer_later(kLater, "late"));
  for (auto& waiting : later) {
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    const Answer got = waiting.get();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "late");
    EXPECT_TRUE(got.keep_alive);
  }
  EXPECT_EQ(clients.front()->request(http::verb::post, "/echo", "again").body, "again");
  const Answer dropped = clients.back()->request(http::verb::get, "/dropped");
  EXPECT_EQ(dropped.status, 503u);
  EXPECT_EQ(dropped.body, "the server could not answer this request; ask again");
  served.server->stop();
}

// A request whose answer waits for its turn holds no thread meanwhile, and
// is not answered before it: with one pool thread, twenty waiting leave
// another request served at once. One whose client has gone by its turn is
// not answered at all; the connections that waited serve on.
TEST(HttpServerWaiting, AnAnswerWaitsForItsTurnHoldingNoThread) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.pool_threads = 1, .max_waiting = 0}));
  const auto to = served.server->local_endpoint();
  constexpr auto kTurnAfter = 1500ms;
  served.service->turn_after = kTurnAfter;
  constexpr int kWaiting = 20;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::future<std::pair<Answer, std::chrono::steady_clock::duration>>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    clients.push_back(std::make_unique<Client>(to));
    Client* client = clients.back().get();
    waiting.push_back(std::async(std::launch::async, [client] {
      const auto asked = std::chrono::steady_clock::now();
      Answer got = client->request(http::verb::get, "/in-turn");
      return std::pair{std::move(got), std::chrono::steady_clock::now() - asked};
    }));
  }
  Client gone(to);
  gone.send_head("GET /in-turn HTTP/1.1\r\nHost: t\r\n\r\n");
  auto quick = request_on_new_connection(to, http::verb::post, "/echo", "quick");
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready) << "a request waiting its turn holds the pool";
  EXPECT_EQ(quick.get().body, "quick");
  gone.reset();
  for (auto& answer : waiting) {
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto [got, took] = answer.get();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "in turn");
    EXPECT_GE(took, kTurnAfter) << "answered before its turn";
  }
  EXPECT_EQ(served.service->turns_taken.load(), kWaiting) << "the gone client's request was answered";
  served.service->turn_after = 0ms;
  EXPECT_EQ(clients.front()->request(http::verb::get, "/in-turn").body, "in turn");
  served.server->stop();
}

// A stop does not wait for the turns of the requests waiting for them: each
// is answered 503 at once, saying the server is stopping, whether it waited
// when the stop began or was handled only after.
TEST(HttpServerStop, AnswersTheRequestsWaitingForTheirTurn) {
  for (const bool handled_after_stop_began : {false, true}) {
    SCOPED_TRACE(handled_after_stop_began ? "handled after the stop began" : "waiting");
    Served served;
    ASSERT_NO_FATAL_FAILURE(served.start({}));
    OpenedAtExit opener{served.gate};
    served.service->turn_after = 45s;
    const auto to = served.server->local_endpoint();
    Client client(to);
    client.send_head(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n",
                                 handled_after_stop_began ? "/gated-turn" : "/in-turn"));
    if (handled_after_stop_began) {
      ASSERT_TRUE(served.gate.wait_for_waiters(1));
    } else {
      ASSERT_TRUE(halvora::test_support::eventually([&] { return served.server->turns_awaited() == 1; }));
    }
    auto stopped = std::async(std::launch::async, [&] { served.server->stop(); });
    if (handled_after_stop_began) {
      // The stop has begun once the server takes no more connections.
      ASSERT_TRUE(halvora::test_support::eventually([&] {
        asio::io_context io;
        tcp::socket socket(io);
        beast::error_code error;
        socket.connect(to, error);
        return error.failed();
      }));
      served.gate.open();
    }
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waited for the turn";
    const Answer got = client.read();
    EXPECT_EQ(got.status, 503u);
    EXPECT_EQ(got.body, halvora::kStoppingSentence);
    EXPECT_FALSE(got.keep_alive);
    EXPECT_EQ(served.service->turns_taken.load(), 0);
  }
}

// Answers that share one body each write it whole, with its length, and the
// bytes are held only until the last of them is written: a reader that does
// not read holds them until it does.
TEST(HttpServerWaiting, AnswersThatShareABodyHoldItUntilWritten) {
  Served served;
  // The first connection sits idle from its answer's last byte while the
  // others read theirs, as long as a loaded machine takes: the idle bound,
  // which is not what this tells, must not close it before it is used again.
  ASSERT_NO_FATAL_FAILURE(served.start({.idle_timeout = std::chrono::seconds(600)}));
  const auto to = served.server->local_endpoint();
  constexpr std::size_t kReaders = 3;
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < kReaders; ++i) {
    clients.push_back(std::make_unique<Client>(to));
    clients.back()->send_head("GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  auto bytes = std::make_shared<const std::string>(kBig, 's');
  const std::weak_ptr<const std::string> shared = bytes;
  ASSERT_TRUE(served.service->answer_later_shared(kReaders, std::move(bytes)));
  // None has read yet: what the socket did not take waits, the bytes with it.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(shared.expired()) << "let go before the answers were written";
  for (const auto& client : clients) {
    const Answer got = client->read();
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body.size(), kBig);
    EXPECT_EQ(std::ranges::count(got.body, 's'), static_cast<std::ptrdiff_t>(kBig));
    EXPECT_TRUE(got.keep_alive);
  }
  EXPECT_TRUE(halvora::test_support::eventually([&] { return shared.expired(); }))
      << "held after every answer was written";
  EXPECT_EQ(clients.front()->request(http::verb::post, "/echo", "again").body, "again");
  served.server->stop();
}

// What a client that does not read can make the kernel hold: a stranger's
// next request waits until its last answer is taken. A client that pipelines
// 2,000 refused requests and reads nothing finds no more answers queued for
// it than its own receive buffer holds and one more; it is answered on as it
// reads, every request in turn.
TEST_F(HttpServerTest, AStrangerIsAnsweredNoFurtherThanItReads) {
  constexpr int kRequests = 2000;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval bound{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i) pipelined += "GET /refuse HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(pipelined.size()));
  std::this_thread::sleep_for(1s);

  // All the kernel holds for it comes at once; no more is answered meanwhile.
  const auto answers_in = [](std::string_view bytes) {
    std::size_t count = 0;
    for (std::size_t at = bytes.find("HTTP/1.1 401"); at != std::string_view::npos;
         at = bytes.find("HTTP/1.1 401", at + 1)) {
      ++count;
    }
    return count;
  };
  std::string received;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  const std::size_t queued = answers_in(received);
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 400u) << received.size() << " bytes of answers held for a client that reads none";

  // Reading, it is answered every request.
  while (answers_in(received) < static_cast<std::size_t>(kRequests)) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(answers_in(received), static_cast<std::size_t>(kRequests));
  ::close(fd);
}

// A target in absolute form is served as its path when it names this
// server, and refused when it names another: this server is no proxy.
TEST_F(HttpServerTest, AnAbsoluteTargetIsServedAsItsPathWhenItNamesThisServer) {
  const std::string self = fmt::format("http://127.0.0.1:{}", endpoint().port());
  Client client(endpoint());
  const Answer ours = client.request(http::verb::post, self + "/echo", "absolute");
  EXPECT_EQ(ours.status, 200u);
  EXPECT_EQ(ours.body, "absolute");
  const Answer theirs = client.request(http::verb::post, "http://elsewhere.example/echo", "x");
  EXPECT_EQ(theirs.status, 400u);
  EXPECT_TRUE(client.closed());
}

// A drain's sink sees the body as it comes; the plan's call after it is told
// whether the body came whole, and comes before the answer: it has been made
// by the time the client reads the refusal.
TEST(HttpServerDrain, ThePlansCallSeesWhatTheDrainRead) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.drain_bound = std::chrono::milliseconds(300)}));
  Client whole(served.server->local_endpoint());
  EXPECT_EQ(whole.request(http::verb::post, "/refuse", "all of it").status, 401u);
  // Taken at once, without waiting for a call still to come.
  const auto after_whole = served.service->drained(0);
  ASSERT_EQ(after_whole.size(), 1u);
  EXPECT_EQ(after_whole[0].bytes, "all of it");
  EXPECT_TRUE(after_whole[0].whole);

  Client cut(served.server->local_endpoint());
  cut.send_head("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npart");
  EXPECT_EQ(cut.read().status, 401u);
  const auto after_cut = served.service->drained(0);
  ASSERT_EQ(after_cut.size(), 2u);
  EXPECT_EQ(after_cut[1].bytes, "part");
  EXPECT_FALSE(after_cut[1].whole);
  served.server->stop();
}

// A head that trickles in is given its time from its first byte, however
// steadily its bytes come, then the connection is closed.
TEST(HttpServerConnections, AHeadThatDoesNotArriveWholeInItsTimeIsClosed) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.head_timeout = std::chrono::seconds(1)}));
  Client slow(served.server->local_endpoint());
  const auto began = std::chrono::steady_clock::now();
  const std::string head = "GET /echo HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(100, 'x');
  bool closed = false;
  for (const char byte : head) {
    slow.send_head(std::string(1, byte));
    if ((closed = slow.closed_within(200ms))) break;
  }
  EXPECT_TRUE(closed) << "the head trickled for "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count()
                      << " ms and the connection stayed";
  served.server->stop();
}

// At the bound, a stranger goes before anyone is refused: of the
// connections that sent part of a head or drain a refusal, the one that sent
// least. The other strangers stay and are served once they send the rest, as
// is the connection in a request.
TEST(HttpServerConnections, AtTheBoundTheStrangerThatSentLeastGoes) {
  struct Stranger {
    std::string sent;
    std::string rest;
    unsigned status;
  };
  const Stranger one_byte{"G", "ET /echo HTTP/1.1\r\nHost: t\r\n\r\n", 200};
  const Stranger part_of_a_head{"GET /echo HTTP/1.1\r\nHost", ": t\r\n\r\n", 200};
  const Stranger drained{"POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 3000\r\n\r\n" +
                             std::string(2000, 'x'),
                         std::string(1000, 'x'), 401};
  const std::vector<Stranger> cases[] = {
      {one_byte, part_of_a_head, drained},
      {drained, part_of_a_head},
      {drained},
  };
  for (const auto& strangers : cases) {
    SCOPED_TRACE(strangers.front().sent.substr(0, 6));
    Served served;
    // No newcomer is passed over: what each sent alone decides.
    ASSERT_NO_FATAL_FAILURE(served.start({.drain_bound = std::chrono::minutes(1),
                                          .max_connections = strangers.size() + 1,
                                          .newcomer_grace = std::chrono::milliseconds(0)}));
    const auto to = served.server->local_endpoint();
    auto in_request = request_on_new_connection(to, http::verb::get, "/slow");
    OpenedAtExit opener{served.gate};
    ASSERT_TRUE(served.gate.wait_for_waiters(1));
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::uint64_t> sent;
    for (const auto& stranger : strangers) {
      clients.push_back(std::make_unique<Client>(to));
      clients.back()->send_head(stranger.sent);
      sent.push_back(stranger.sent.size());
    }
    const auto least = static_cast<std::size_t>(std::ranges::min_element(sent) - sent.begin());
    ASSERT_TRUE(served.strangers_sent(sent)) << "the server has not read what each stranger sent";
    // Bytes still unread count as sent, so the drains must have begun as
    // well: a stranger closed before its head was read has no drain to tell of.
    const auto drains = std::ranges::count(strangers, drained.sent, &Stranger::sent);
    ASSERT_TRUE(halvora::test_support::eventually(
        [&] { return served.service->refusals_planned.load() == drains; }));

    Client newcomer(to);
    EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "served").body, "served");
    EXPECT_TRUE(clients[least]->closed_within(30s));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i == least) continue;
      clients[i]->send_head(strangers[i].rest);
      EXPECT_EQ(clients[i]->read().status, strangers[i].status) << i;
    }
    if (strangers[least].sent == drained.sent) {
      const auto seen = served.service->drained(1);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_FALSE(seen[0].whole);
    }
    served.gate.open();
    EXPECT_EQ(in_request.get().status, 200u);
    served.server->stop();
  }
}

// A connection whose request arrived before its I/O thread read it (as one
// does that waited among strangers to be accepted) is ranked by what
// arrived: a stranger that sent a byte goes first.
TEST(HttpServerConnections, AtTheBoundWhatArrivedUnreadCountsAsSent) {
  Served served;
  // Connections are dealt to the two I/O threads in turn, the first to the
  // acceptor's own.
  ASSERT_NO_FATAL_FAILURE(served.start(
      {.io_threads = 2, .max_connections = 4, .newcomer_grace = std::chrono::milliseconds(0)}));
  const auto to = served.server->local_endpoint();
  Client older(to);
  older.send_head("G");
  ASSERT_TRUE(served.strangers_sent({1}));
  // The second I/O thread plans this one and is held there.
  auto held = request_on_new_connection(to, http::verb::get, "/held");
  OpenedAtExit opener{served.service->plan_gate};
  ASSERT_TRUE(served.service->plan_gate.wait_for_waiters(1));
  Client younger(to);
  younger.send_head("G");
  const std::string request = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  Client unread(to);  // dealt to the held thread
  unread.send_head(request);
  ASSERT_TRUE(served.strangers_sent({1, 1, request.size()})) << "what arrived unread did not count";

  Client newcomer(to);  // to the acceptor's thread, which reads it
  EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "served").body, "served");
  EXPECT_TRUE(older.closed_within(30s));
  served.service->plan_gate.open();
  EXPECT_EQ(held.get().status, 200u);
  EXPECT_EQ(unread.read().status, 200u);
  younger.send_head("ET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(younger.read().status, 200u);
  served.server->stop();
}

// A stranger of the last moment is passed over while an older one can go,
// though it has sent less: it has had no time yet to send its request.
TEST(HttpServerConnections, AtTheBoundANewcomerIsPassedOverForAnOlderStranger) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.max_connections = 2, .newcomer_grace = 1s}));
  const auto to = served.server->local_endpoint();
  Client older(to);
  older.send_head("GET /echo HTTP/1.1\r\nHost");
  ASSERT_TRUE(served.strangers_sent({24}));
  // Past the grace; a longer wait only makes it older.
  std::this_thread::sleep_for(1500ms);
  Client young(to);
  young.send_head("G");
  ASSERT_TRUE(served.strangers_sent({1, 24}));

  Client newcomer(to);
  EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "served").body, "served");
  EXPECT_TRUE(older.closed_within(30s));
  young.send_head("ET /echo HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(young.read().status, 200u);
  served.server->stop();
}

// Among newcomers alone, as under a crowd that comes back as fast as it is
// closed, the oldest goes, though a younger one has sent nothing yet.
TEST(HttpServerConnections, AtTheBoundTheOldestNewcomerGoes) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.max_connections = 2, .newcomer_grace = 10min}));
  const auto to = served.server->local_endpoint();
  Client older(to);
  older.send_head("G");
  ASSERT_TRUE(served.strangers_sent({1}));
  Client younger(to);  // sends nothing
  ASSERT_TRUE(served.strangers_sent({0, 1}));

  Client newcomer(to);
  EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "served").body, "served");
  EXPECT_TRUE(older.closed_within(30s));
  EXPECT_EQ(younger.request(http::verb::post, "/echo", "late").body, "late");
  served.server->stop();
}

// Among newcomers alone, only the room the newcomer needs is made, though
// strangers would go a few at once: under a crowd that churns, each closed
// beyond it shortened the time a client that connected a moment ago has to
// send its request.
TEST(HttpServerConnections, AmongNewcomersAloneOnlyTheRoomNeededIsMade) {
  Served served;
  // Four strangers at once.
  ASSERT_NO_FATAL_FAILURE(served.start({.max_connections = 128, .newcomer_grace = 10min}));
  const auto to = served.server->local_endpoint();
  std::vector<std::unique_ptr<Client>> waiting;
  waiting.push_back(std::make_unique<Client>(to));
  ASSERT_TRUE(served.strangers_sent({0}));  // the oldest, whatever the order of the rest
  while (waiting.size() < 128) waiting.push_back(std::make_unique<Client>(to));
  ASSERT_TRUE(served.strangers_sent(std::vector<std::uint64_t>(128, 0)));

  Client newcomer(to);
  EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "served").body, "served");
  EXPECT_TRUE(waiting.front()->closed_within(30s));
  // The other 127, and the newcomer, answered and quiet.
  EXPECT_TRUE(served.strangers_sent(std::vector<std::uint64_t>(128, 0)));
  EXPECT_EQ(std::ranges::count_if(waiting, [](const auto& c) { return c->closed_within(0ms); }), 1);
  served.server->stop();
}

TEST(Routes, MergedSendsTheWebhookPathAloneToTheWebhook) {
  Gate gate;
  gate.open();
  auto webhook = std::make_shared<TestService>(gate);
  auto server = HttpServer::bind({asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(server);
  (*server)->start(merged(nothing_served(), webhook));
  Client client((*server)->local_endpoint());
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"/obico/webhook?token=x", 200, "posted"},
      {"/obico/webhook", 200, "posted"},
      {"/obico/webhook/more", 404, ""},
      {"/v1/prints", 404, R"({"error":"no operation of this server is served at that path"})"},
      {"/v1", 404, R"({"error":"no operation of this server is served at that path"})"},
      {"/v10", 404, ""},
      {"/", 404, ""},
  };
  for (const auto& c : cases) {
    Answer answer = client.request(http::verb::post, c.target, "posted");
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
  (*server)->stop();
}


// A holder has its share of requests in flight and no more: beyond it, its
// newest is refused at once, the connection kept when the body had come
// whole and closed when it had not, while another holder and a sender of
// none are served. A place comes back once its request is answered or its
// connection closed.
TEST(HttpServerShares, BeyondItsShareAHoldersNewestIsRefused) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({}));
  const auto to = served.server->local_endpoint();
  const std::string partial = held_head("a", "/echo", 10) + "x";
  {
    Client gone(to);
    gone.send_head(partial);
    ASSERT_TRUE(served.held_sent({{"a", partial.size()}}));
    gone.reset();
    ASSERT_TRUE(served.held_sent({})) << "a closed connection kept its place";
  }
  OpenedAtExit opener{served.gate};
  std::vector<std::future<Answer>> in_flight;
  for (int i = 0; i < 2; ++i) {
    in_flight.push_back(std::async(std::launch::async, [to] {
      Client client(to);
      client.send_head(held_head("a", "/slow", 1) + "s");
      return client.read();
    }));
  }
  ASSERT_TRUE(served.gate.wait_for_waiters(2));

  Client whole(to);
  whole.send_head(held_head("a", "/echo", 4) + "body");
  const Answer refused_whole = whole.read();
  EXPECT_EQ(refused_whole.status, 503u);
  EXPECT_EQ(refused_whole.body, "beyond its share");
  EXPECT_TRUE(refused_whole.keep_alive);
  EXPECT_EQ(whole.request(http::verb::post, "/echo", "kept").body, "kept");

  Client coming(to);
  coming.send_head(held_head("a", "/echo", 4) + "bo");
  const Answer refused_coming = coming.read();
  EXPECT_EQ(refused_coming.status, 503u);
  EXPECT_FALSE(refused_coming.keep_alive);
  EXPECT_TRUE(coming.closed());

  Client other(to);
  other.send_head(held_head("b", "/echo", 4) + "mine");
  EXPECT_EQ(other.read().body, "mine");
  EXPECT_EQ(Client(to).request(http::verb::post, "/echo", "none").body, "none");

  served.gate.open();
  for (auto& answer : in_flight) EXPECT_EQ(answer.get().status, 200u);
  // Both places are back: one held by a body still coming, one answered.
  Client holding(to);
  holding.send_head(partial);
  Client again(to);
  again.send_head(held_head("a", "/echo", 5) + "again");
  EXPECT_EQ(again.read().body, "again");
  holding.send_head(std::string(9, 'x'));
  EXPECT_EQ(holding.read().body, std::string(10, 'x'));
  served.server->stop();
}

// At the bound, with no stranger to close, the holder that holds most gives
// up its least advanced request whose body is still coming; a request whose
// body has come, another holder's and those of senders of none stay, and are
// served once their bodies come.
TEST(HttpServerShares, AtTheBoundTheHolderThatHoldsMostGivesUpItsLeastAdvanced) {
  Served served;
  ASSERT_NO_FATAL_FAILURE(served.start({.max_connections = 5}));
  const auto to = served.server->local_endpoint();
  OpenedAtExit opener{served.gate};
  auto handled = std::async(std::launch::async, [to] {
    Client client(to);
    client.send_head(held_head("a", "/slow", 1) + "s");
    return client.read();
  });
  ASSERT_TRUE(served.gate.wait_for_waiters(1));
  struct Coming {
    std::string holder;
    std::string sent;
  };
  const std::string head_a = held_head("a", "/echo", 8);
  const std::string head_b = held_head("b", "/echo", 8);
  const std::string plain = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n";
  const Coming comings[] = {
      {"a", head_a + "x"},  // the least advanced of the holder of two
      {"b", head_b},        // less, but of the holder of one
      {"", plain},          // less still, of no holder
      {"c", held_head("c", "/echo", 8) + "xx"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::pair<std::string, std::uint64_t>> held;
  for (const auto& coming : comings) {
    clients.push_back(std::make_unique<Client>(to));
    clients.back()->send_head(coming.sent);
    if (!coming.holder.empty()) held.emplace_back(coming.holder, coming.sent.size());
  }
  ASSERT_TRUE(served.held_sent(held)) << "the server has not read what each request sent";
  ASSERT_TRUE(served.strangers_sent({})) << "a connection is still a stranger";

  Client newcomer(to);
  EXPECT_EQ(newcomer.request(http::verb::post, "/echo", "served").body, "served");
  EXPECT_TRUE(clients[0]->closed_within(30s));
  for (std::size_t i = 1; i < clients.size(); ++i) {
    const std::size_t sent = comings[i].sent.size() - comings[i].sent.find("\r\n\r\n") - 4;
    clients[i]->send_head(std::string(8 - sent, 'y'));
    EXPECT_EQ(clients[i]->read().status, 200u) << i;
  }
  served.gate.open();
  EXPECT_EQ(handled.get().status, 200u);
  served.server->stop();
}

}  // namespace
}  // namespace halvora_server
