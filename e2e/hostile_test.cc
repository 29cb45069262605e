// The running server and the command against hostile peers: a request that
// smuggles another in its body, idle connections beyond the descriptor
// limit, unfinished unauthenticated posts, a turn's agent holding slow
// requests of its own, looks that wait while others ask, and a credential
// that would carry a header line of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "e2e/harness.h"
#include "e2e/strangers.h"

namespace halvora::e2e {
namespace {

// A connected socket to "127.0.0.1:port", closed when dropped.
class Connection {
 public:
  explicit Connection(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(address.substr(colon + 1)))));
    ::inet_pton(AF_INET, std::string(address.substr(0, colon)).c_str(), &to.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open() const { return fd_ >= 0; }
  // Whether the server has answered or closed it.
  bool answered() const {
    pollfd one{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&one, 1, 0) != 0;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// A field of /proc/{pid}/status, in kB.
long status_kb(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The processor time the process has had, user and system.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

class HostileTest : public ::testing::Test {
 protected:
  void start(SystemOptions options = {}) {
    auto started = System::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
    auto active = system_->active_print();
    ASSERT_TRUE(active) << active.error();
    print_id_ = std::move(*active);
  }

  // A GET of the API as the operator, answered within `bound`.
  std::expected<HttpAnswer, std::string> operator_get(std::string target,
                                                      std::chrono::milliseconds bound) const {
    return http(address(), {.method = "GET",
                            .target = std::move(target),
                            .headers = {{"Authorization",
                                         "Bearer " + std::string(System::kOperatorCredential)}},
                            .timeout = bound});
  }

  // The operator's read and an Obico alert, each answered in every one of
  // `rounds`, a quarter of a second apart.
  void expect_operator_and_obico_served(int rounds) const {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      auto read = operator_get("/v1/spools", 10s);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->status, 200) << read->body;
      auto alert = system_->post_alert(failure_alert_body(7, {.id = 100 + round}, ""));
      ASSERT_TRUE(alert) << alert.error();
      EXPECT_EQ(alert->status, 202) << alert->body;
      std::this_thread::sleep_for(250ms);
    }
  }

  std::string address() const { return system_->server->address; }
  pid_t server_pid() const { return system_->server->child.pid(); }

  std::string request(std::string_view method, std::string_view target,
                      std::string_view extra_head, std::string_view body) const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n{}\r\n{}",
                       method, target, address(), System::kOperatorCredential, extra_head, body);
  }

  // The operator's pause of the active print, as bytes on the wire.
  std::string pause_request() const {
    const std::string body = R"({"actor":"operator","reason":"smuggled"})";
    return request("POST", fmt::format("/v1/prints/{}/actions/pause", print_id_),
                   fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n",
                               body.size()),
                   body);
  }

  std::unique_ptr<System> system_;
  std::string print_id_;
};

// A request whose `Transfer-Encoding` is not `chunked` alone carries a pause
// in what it declares as its body: the server refuses it and closes, and
// the pause never reaches the printer. The same pause asked plainly does.
TEST_F(HostileTest, APauseSmuggledInABodyNeverReachesThePrinter) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string pause = pause_request();
  for (const std::string coding : {"gzip", "identity", "xchunked", "chunked, identity"}) {
    auto answered = http_partial(
        address(),
        request("GET", "/v1/prints", fmt::format("Transfer-Encoding: {}\r\n", coding), pause),
        20s);
    ASSERT_TRUE(answered) << coding << ": " << answered.error();
    EXPECT_TRUE(answered->starts_with("HTTP/1.1 501 ") || answered->starts_with("HTTP/1.1 400 "))
        << coding << ": " << *answered;
    EXPECT_EQ(answered->find("HTTP/1.1", 1), std::string::npos)
        << coding << ": a second answer came: " << *answered;
  }
  EXPECT_TRUE(system_->octoprint->requests_to("POST", "/api/job").empty())
      << "a smuggled pause reached the printer";

  auto plain = http_partial(address(), pause, 20s);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->starts_with("HTTP/1.1 200 ")) << *plain;
  EXPECT_EQ(system_->octoprint->requests_to("POST", "/api/job").size(), 1u);
}

// A pause folded into the head of another request: a line that begins with
// a space, read by some as a header of its own (` Content-Length: N`) and by
// others as the rest of the line before it. The server refuses the head and
// closes, so the pause it would frame as a body never reaches the printer.
TEST_F(HostileTest, APauseBehindAFoldedHeaderLineNeverReachesThePrinter) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string pause = pause_request();
  const std::string chunked_pause = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", pause.size(), pause);
  const std::string folds[] = {
      request("GET", "/v1/prints", fmt::format("X-Pad: 1\r\n Content-Length: {}\r\n", pause.size()),
              pause),
      request("GET", "/v1/prints", fmt::format("X-Pad: 1\r\n\tContent-Length: {}\r\n", pause.size()),
              pause),
      request("POST", "/v1/prints", "Transfer-Encoding:\r\n chunked\r\n", chunked_pause),
  };
  for (const auto& bytes : folds) {
    auto answered = http_partial(address(), bytes, 20s);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_TRUE(answered->starts_with("HTTP/1.1 400 ")) << *answered;
    EXPECT_EQ(answered->find("HTTP/1.1", 1), std::string::npos)
        << "a second answer came: " << *answered;
  }
  EXPECT_TRUE(system_->octoprint->requests_to("POST", "/api/job").empty())
      << "a pause behind a folded line reached the printer";
}

// Descriptors of the server's database file the process holds.
std::size_t database_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  const std::filesystem::path fds = fmt::format("/proc/{}/fd", pid);
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    if (std::filesystem::read_symlink(entry.path(), error).filename() == "halvora.sqlite3") ++count;
  }
  return count;
}

// Under a service manager's limit of 1,024 descriptors, strangers hold as
// many connections as they can: posts without the secret that trickle a
// 2 MiB body at 512 bytes a second, and heads that never get past their
// first byte, each opened again whenever the server closes it. The operator
// and Obico are still served every time, neither refused for want of room
// nor closed unanswered. Before the strangers come, two hundred looks end
// at once: the store connections such a burst needs must not keep the
// descriptors the connection bound counts on.
TEST_F(HostileTest, StrangersHoldingConnectionsLeaveTheOperatorAndObicoServed) {
  ASSERT_NO_FATAL_FAILURE(start({.open_files = 1024}));
  ASSERT_GE(strangers::raise_own_descriptor_limit(), 2400u) << "this test opens 2,200 connections";
  {
    constexpr int kLooks = 200;
    const std::string look = fmt::format("/v1/prints/{}/look?wait_s=2", print_id_);
    std::vector<std::future<std::expected<HttpAnswer, std::string>>> looks;
    for (int i = 0; i < kLooks; ++i) {
      looks.push_back(std::async(std::launch::async, [&] { return operator_get(look, 60s); }));
    }
    for (auto& waited : looks) {
      auto got = waited.get();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, 200) << got->body;
    }
  }
  // SQLite keeps a closed connection's descriptor while others are open.
  EXPECT_LE(database_descriptors(server_pid()), 64u)
      << "the looks' store connections keep descriptors the connections need";
  strangers::Strangers held({.address = address()});
  // Long enough for the bound to fill and for drains to be given up on.
  std::this_thread::sleep_for(3s);
  EXPECT_GT(held.open(), 700u) << "the strangers could not fill the server's connections";
  ASSERT_NO_FATAL_FAILURE(expect_operator_and_obico_served(20));
}

// Under a service manager's limit of 1,024 descriptors, a turn's agent
// holds 2,000 pauses of its own print, each declaring 2 MiB and sending a
// byte a second, and opens each again whenever the server closes it. The
// operator and Obico are still served every time, and the agent's request
// beyond its share is refused with why.
TEST_F(HostileTest, ATurnsSlowRequestsLeaveTheOperatorAndObicoServed) {
  ASSERT_NO_FATAL_FAILURE(start({.open_files = 1024}));
  ASSERT_GE(strangers::raise_own_descriptor_limit(), 2200u) << "this test opens 2,000 connections";
  // The turn hands its credential out and lasts until released (two minutes
  // at most), by a file the test puts where its sandbox shows it.
  const std::filesystem::path own = system_->agent.outbox;
  system_->agent.write_script(fmt::format(
      "{}\n@await {}\n@await {}\n@summary held\n",
      system_->agent.put_line("printf %s \"$HALVORA_CREDENTIAL\"", "credential"),
      (system_->agent.mailbox() / "release").string(),
      (system_->agent.mailbox() / "release").string()));
  const struct Released {
    std::filesystem::path file;
    ~Released() { std::ofstream{file}; }
  } released{system_->agent.mailbox() / "release"};
  auto alert = system_->post_alert(
      failure_alert_body(7, {.id = 42}, system_->obico->url("/images/alert-1.png")));
  ASSERT_TRUE(alert && alert->status == 202) << (alert ? alert->body : alert.error());
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(own / "credential"); }, 120s))
      << system_->server->child.stderr_text();
  const std::string credential = read_file(own / "credential");
  ASSERT_EQ(credential.size(), 43u) << credential;

  const std::string pause = fmt::format("/v1/prints/{}/actions/pause", print_id_);
  strangers::Strangers agent(
      {.address = address(),
       .slow_posts = 2000,
       .one_byte_heads = 0,
       .tick = 1s,
       .bytes_a_second = 1,
       .post_head = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\n"
                                "Content-Type: application/json\r\nContent-Length: 2097152\r\n"
                                "\r\n{{",
                                pause, address(), credential)});
  // Its share is held by the slow ones; a place given up to make room is
  // taken again on the agent's next tick.
  std::optional<HttpAnswer> refused;
  EXPECT_TRUE(eventually(
      [&] {
        auto answer = http(address(), {.method = "POST",
                                       .target = pause,
                                       .headers = {{"Authorization", "Bearer " + credential}},
                                       .body = R"({"actor":"operator","reason":"one more"})"});
        if (answer) refused = *answer;
        return answer && answer->status == 503;
      },
      10s))
      << (refused ? refused->body : "no answer");
  ASSERT_TRUE(refused);
  const codec::Value why = refused->json();
  ASSERT_TRUE(why.find("error") && why.find("error")->is_string()) << refused->body;
  EXPECT_EQ(why.find("error")->as_string(),
            "this turn's credential already has 16 requests in flight, as many as a supervision "
            "turn may have at once; wait for one of them to be answered before sending another");
  // With the share held, the others are served all the same.
  ASSERT_NO_FATAL_FAILURE(expect_operator_and_obico_served(10));
}

// A camera that takes every connection and never answers one.
class SilentCamera {
 public:
  SilentCamera() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    url_ = fmt::format("http://127.0.0.1:{}/snapshot.jpg", ntohs(at.sin_port));
  }
  ~SilentCamera() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentCamera(const SilentCamera&) = delete;
  SilentCamera& operator=(const SilentCamera&) = delete;

  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

// Under a service manager's limit of 1,024 descriptors, the operator's own
// credential holds 400 reads of a camera that never answers and 1,100
// uploads that trickle 2 MiB bodies at 512 bytes a second, each opened
// again whenever the server closes it. The readers wait on the camera's one
// fetch without a thread each, and the uploads hold no more than the
// operator's share of connections: Obico's posts are accepted and the
// print's status answered throughout, long before the camera's fetch gives
// up (10 s). Readers that held threads kept both waiting for that (6 to
// 10 s); how fast they are answered is bench/hostile_bench.sh's to measure.
TEST_F(HostileTest, TheOperatorsCameraReadersAndUploadsLeaveObicoAndStatusServed) {
  SilentCamera camera;
  ASSERT_FALSE(camera.url().empty());
  ASSERT_NO_FATAL_FAILURE(start(
      {.adjust = [&](ServerSettings& s) { s.camera_snapshot_url = camera.url(); }, .open_files = 1024}));
  ASSERT_GE(strangers::raise_own_descriptor_limit(), 1700u) << "this test opens 1,500 connections";
  const std::string credential = std::string(System::kOperatorCredential);
  std::vector<Connection> readers;
  for (int i = 0; i < 400; ++i) {
    readers.emplace_back(address());
    ASSERT_TRUE(readers.back().open()) << i;
    ASSERT_TRUE(readers.back().send(
        request("GET", fmt::format("/v1/prints/{}/camera", print_id_), "", "")))
        << i;
  }
  strangers::Strangers uploads(
      {.address = address(),
       .slow_posts = 1100,
       .one_byte_heads = 0,
       .post_head = fmt::format("POST /v1/prints/{}/actions/pause HTTP/1.1\r\nHost: {}\r\n"
                                "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2097152\r\n\r\n{{",
                                print_id_, address(), credential)});
  std::this_thread::sleep_for(2s);
  // The load is there: every reader waits on the camera.
  ASSERT_EQ(std::ranges::count_if(readers, [](const Connection& c) { return c.answered(); }), 0);
  const auto timed = [](auto&& ask) {
    const auto since = std::chrono::steady_clock::now();
    auto answer = ask();
    return std::pair{std::move(answer), std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - since)};
  };
  std::chrono::milliseconds slowest_status{0};
  std::chrono::milliseconds slowest_post{0};
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    auto [status, status_took] =
        timed([&] { return operator_get(fmt::format("/v1/prints/{}/status", print_id_), 5s); });
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, 200) << status->body;
    auto [alert, alert_took] =
        timed([&] { return system_->post_alert(failure_alert_body(7, {.id = 300 + round}, "")); });
    ASSERT_TRUE(alert) << alert.error();
    EXPECT_EQ(alert->status, 202) << alert->body;
    slowest_status = std::max(slowest_status, status_took);
    slowest_post = std::max(slowest_post, alert_took);
    std::this_thread::sleep_for(250ms);
  }
  // Half the camera's fetch: what waited behind it took longer, and a busy
  // machine of two processors answers well within it.
  EXPECT_LT(slowest_status, 5s);
  EXPECT_LT(slowest_post, 5s);
  RecordProperty("slowest_status_ms", std::to_string(slowest_status.count()));
  RecordProperty("slowest_webhook_ms", std::to_string(slowest_post.count()));
  std::printf("with 400 camera readers and 1100 uploads: slowest status %lld ms, slowest webhook "
              "post %lld ms, uploads reopened %llu times\n",
              static_cast<long long>(slowest_status.count()),
              static_cast<long long>(slowest_post.count()),
              static_cast<unsigned long long>(uploads.reopened()));
}

// Camera readers that never read their answers share the picture's one
// copy: 512 reads of an 8 MiB picture keep the server within twice its idle
// memory, where an answer that held a copy of its own took it from 20 MiB to
// 1 to 3 GiB. A reader that reads gets the picture whole.
TEST_F(HostileTest, CameraReadersThatDoNotReadShareThePicturesOneCopy) {
  ASSERT_NO_FATAL_FAILURE(start({.adjust = [](ServerSettings& s) {
    s.camera_snapshot_url = *s.obico_url + "/webcam/snapshot.jpg";
  }}));
  constexpr std::size_t kPicture = 8 * 1024 * 1024;
  constexpr int kReaders = 512;
  ASSERT_GE(strangers::raise_own_descriptor_limit(), kReaders + 100u);
  std::this_thread::sleep_for(1s);
  const long idle_kb = status_kb(server_pid(), "VmRSS:");
  auto framed = http(system_->obico->address, {.method = "POST",
                                               .target = "/_fake/frame",
                                               .body = std::string(kPicture, 'p'),
                                               .content_type = "image/jpeg"});
  ASSERT_TRUE(framed && framed->status == 204) << (framed ? framed->body : framed.error());
  const std::string camera = fmt::format("/v1/prints/{}/camera", print_id_);

  std::vector<Connection> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back(address());
    ASSERT_TRUE(readers.back().open()) << i;
    ASSERT_TRUE(readers.back().send(request("GET", camera, "", ""))) << i;
  }
  // Every reader's answer has begun, and waits for its reader.
  EXPECT_TRUE(eventually([&] {
    return std::ranges::all_of(readers, [](const Connection& c) { return c.answered(); });
  }, 30s));
  std::this_thread::sleep_for(2s);
  const long held_kb = status_kb(server_pid(), "VmRSS:");
  EXPECT_LT(held_kb, 2 * idle_kb) << "from " << idle_kb << " kB idle to " << held_kb << " kB with "
                                  << kReaders << " unread answers of a " << kPicture
                                  << "-byte picture";
  RecordProperty("idle_kb", std::to_string(idle_kb));
  RecordProperty("held_kb", std::to_string(held_kb));
  std::printf("%d unread camera answers of an 8 MiB picture: %ld kB idle, %ld kB held\n", kReaders,
              idle_kb, held_kb);

  auto whole = operator_get(camera, 30s);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == std::string(kPicture, 'p')) << whole->body.size() << " bytes";
}

// Under a service manager's limit of 1,024 descriptors, a thousand
// connections that send nothing neither starve the server of descriptors
// nor spin it: a client with a request is answered.
TEST_F(HostileTest, AThousandIdleConnectionsLeaveTheServerServing) {
  ASSERT_NO_FATAL_FAILURE(start({.open_files = 1024}));
  std::vector<Connection> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(address());
    ASSERT_TRUE(idle.back().open()) << i;
  }
  const auto cpu_before = cpu_time(server_pid());
  const auto since = std::chrono::steady_clock::now();
  auto answer = operator_get("/v1/spools", 10s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  std::this_thread::sleep_for(2s);
  const auto wall = std::chrono::steady_clock::now() - since;
  const auto cpu = cpu_time(server_pid()) - cpu_before;
  // A server that spins on a failing accept spends all of that time.
  EXPECT_LT(cpu * 2, wall) << "the server spent " << cpu.count() << " ms of processor time";
}

// Posts without the secret, declaring 2 MiB and never finishing, keep only
// what their records need: the server does not grow by what they sent. Most
// are answered and closed at once, as only a few are drained at a time.
TEST_F(HostileTest, UnfinishedUnauthenticatedPostsAreNotHeld) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kPosts = 300;
  constexpr std::size_t kSent = 3 << 19;
  const long idle_kb = status_kb(server_pid(), "VmRSS:");
  std::vector<Connection> posts;
  const std::string part(kSent, '{');
  for (int i = 0; i < kPosts; ++i) {
    posts.emplace_back(address());
    ASSERT_TRUE(posts.back().open()) << i;
    ASSERT_TRUE(posts.back().send(fmt::format(
        "POST /obico/webhook HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        address(), 2 * 1024 * 1024)));
    posts.back().send(part);  // fails once the server has answered and closed
  }
  // What was sent has been read: the server's side of every connection is drained.
  std::this_thread::sleep_for(3s);
  const long held_kb = status_kb(server_pid(), "VmRSS:");
  EXPECT_LT(held_kb - idle_kb, 32 * 1024)
      << "from " << idle_kb << " kB idle to " << held_kb << " kB with " << kPosts
      << " unfinished posts of " << kSent << " bytes sent each";
}

// Looks that wait hold none of the threads other requests need: the
// operator's reads and the webhook's posts are answered while they wait.
TEST_F(HostileTest, WaitingLooksLeaveOtherRequestsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kLooks = 80;
  const std::string look = fmt::format("/v1/prints/{}/look?wait_s=10", print_id_);
  std::vector<std::future<std::expected<HttpAnswer, std::string>>> looks;
  for (int i = 0; i < kLooks; ++i) {
    looks.push_back(std::async(std::launch::async, [&] { return operator_get(look, 60s); }));
  }
  std::this_thread::sleep_for(2s);
  auto answer = operator_get("/v1/spools", 5s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;
  auto posted = post_webhook(system_->server->url("/obico/webhook"), "not the secret", "{}");
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 401) << posted->body;
  for (auto& waited : looks) {
    auto got = waited.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200) << got->body;
  }
}

// A credential holding a line break is refused before anything is sent.
TEST(HostileCommandTest, ACredentialWithAControlCharacterIsRefusedBeforeAnythingIsSent) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), size), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string url = fmt::format("http://127.0.0.1:{}", ntohs(at.sin_port));
  auto run = run_halvora({"prints"}, url, std::string("a\r\nX-Injected: 1"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 4) << run->err;
  EXPECT_NE(run->err.find("control character"), std::string::npos) << run->err;
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "the command connected";
  ::close(listener);
}

}  // namespace
}  // namespace halvora::e2e
