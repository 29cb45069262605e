/*
 * Checks the HTTP client and the event stream over real loopback sockets. A test hands
 * ScriptedServer a script, which runs on one of the server's threads once the request has been
 * read, while the test thread sends or polls and compares the result. A script that returns closes
 * the connection; one that holds it shows what the reader concludes from the bytes alone. The
 * server's destructor joins its threads, so a client must let go of a held connection first, which
 * is why streams are declared after their server.
 */
#include "tessary-core/io/http.h"

#include <gtest/gtest.h>

#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tessary-core/io/http_testing.h"
#include "tessary-core/io/test_support.h"

namespace tessary::http {
namespace {

using namespace std::chrono_literals;

Client client_of(const ScriptedServer& server, std::chrono::milliseconds timeout = 10s) {
  return Client(Endpoint{server.port()}, timeout);
}

// Answers every request with `reply` and then holds the connection open.
ScriptedServer::Script reply_and_hold(std::string reply) {
  return [reply](int fd, const std::string&) {
    ScriptedServer::write(fd, reply);
    ScriptedServer::hold(fd);
  };
}

ScriptedServer::Script reply_and_close(std::string reply) {
  return [reply](int fd, const std::string&) { ScriptedServer::write(fd, reply); };
}

TEST(HttpClient, CompleteAnswersEndWithoutTheClose) {
  struct Case {
    std::string reply;
    std::uint16_t status;
    std::string body;
  };
  // The peer holds the connection, so a client that waited for the close would time out. The first
  // reply declares 2 bytes and sends 7, of which just "ok" may reach the body; a 404 is still an
  // answer and not an error.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 200, "ok"},
      {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 201, "abc"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "nope"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(reply_and_hold(c.reply));
    const auto got = client_of(server).send(Request::make(Method::kGet, "/x"));
    ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error().text;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(HttpClient, SendsTheRequestItWasGiven) {
  std::string seen;
  {
    // The script writes `seen` from a server thread. Leaving the inner scope joins that thread, so
    // the checks below read it without a race.
    ScriptedServer server([&](int fd, const std::string& request) {
      seen = request;
      ScriptedServer::write(fd, "HTTP/1.1 200 OK\r\n\r\n{}");
    });
    const auto got = client_of(server).send(
        Request::make(Method::kPost, "/api/session", codec::Value::object({{"a", 1}})));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, "{}");
  }
  EXPECT_TRUE(seen.starts_with("POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:")) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"a\":1}")) << seen;
}

TEST(HttpClient, Failures) {
  struct Case {
    std::string reply;
    std::error_code kind;
    std::string text;
  };
  const std::string big(kBodyLimit + 1, 'x');
  // The first reply sends 4 of 10 declared bytes and counts as cut short, while a close before any
  // byte counts as invalid data. In the chunked case `zz` stands where a hexadecimal size belongs.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", IoKind::kUnexpectedEof,
       "the control server's answer was cut short: it closed before the body it declared had "
       "arrived"},
      {"", IoKind::kInvalidData, "the control server answered something that is not an HTTP response"},
      {"NOPE 200\r\n\r\n", IoKind::kInvalidData,
       "the control server's answer cannot be read: its first line is not an HTTP status line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", IoKind::kInvalidData,
       "the control server's answer cannot be read: it declared Transfer-Encoding: chunked and then "
       "sent something that is not chunk framing"},
      {"HTTP/1.1 200 OK\r\n\r\n" + big, IoKind::kInvalidData,
       "the control server's answer passed the 8388608 bytes a reader will hold without ending"},
  };
  for (const Case& c : cases) {
    ScriptedServer server(reply_and_close(c.reply));
    const auto got = client_of(server).send(Request::make(Method::kGet, "/x"));
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().code, c.kind) << c.text;
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(HttpClient, AnswerUntilCloseAndReadTimeout) {
  {
    ScriptedServer server(reply_and_close("HTTP/1.0 200 OK\r\n\r\nall of it"));
    EXPECT_EQ(client_of(server).send(Request::make(Method::kGet, "/"))->body, "all of it");
  }
  // Two of five declared bytes arrive and the connection stays open, so the 100 ms time-out has to
  // end the read.
  ScriptedServer server(reply_and_hold("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab"));
  const auto got = client_of(server, 100ms).send(Request::make(Method::kGet, "/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with("the control server's answer was cut short: ")) << got.error().text;
}

TEST(HttpClient, NothingListening) {
  // The server below is a temporary that is gone when its statement ends, so nothing listens on
  // the port it had.
  std::uint16_t port;
  { port = ScriptedServer(reply_and_close("")).port(); }
  const auto got = Client(Endpoint{port}, 1s).send(Request::make(Method::kGet, "/"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, std::errc::connection_refused);
}

// A peer whose listener never accepts, its queue full: a connect to it waits
// until the client gives up.
TEST(HttpClient, AConnectThatHangsEndsAtTheTimeOut) {
  TempDir tmp;
  const std::filesystem::path path = tmp.root() / "s";
  for (const bool unix_socket : {false, true}) {
    SCOPED_TRACE(unix_socket ? "unix socket" : "tcp");
    UniqueFd listener(::socket(unix_socket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (unix_socket) {
      auto& addr = reinterpret_cast<sockaddr_un&>(storage);
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
      size = sizeof addr;
    } else {
      auto& addr = reinterpret_cast<sockaddr_in&>(storage);
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof addr;
    }
    const auto* address = reinterpret_cast<sockaddr*>(&storage);
    ASSERT_EQ(::bind(listener.get(), address, size), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // The TCP bind left the port at 0 for the system to choose. This writes the chosen one into
    // `storage`, which `address` points to, so the connects and the endpoint below use it.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&storage), &size), 0);
    std::vector<UniqueFd> queued;
    // A backlog of 0 still lets Linux queue a connection, so several are made to fill it. They are
    // non-blocking so that the test does not hang itself, and `queued` keeps them open.
    for (int i = 0; i < 3; ++i) {
      queued.emplace_back(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      (void)::connect(queued.back().get(), address, size);
    }
    const Endpoint endpoint = unix_socket ? Endpoint{path}
                                          : Endpoint{ntohs(reinterpret_cast<sockaddr_in&>(storage).sin_port)};
    const auto start = std::chrono::steady_clock::now();
    const auto got = Client(endpoint, 300ms).send(Request::make(Method::kGet, "/"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, std::errc::timed_out);
    // The lower bound shows that the client waited rather than being turned away at once; the
    // upper one is loose for slow machines.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
  }
}

// Opens a subscription by hand. It aborts on failure because gtest's ASSERT macros need a function
// that returns void. The client's time-out still governs the stream's reads after the client is
// gone.
EventStream subscribe(const ScriptedServer& server, std::chrono::milliseconds timeout = 10s) {
  const Client client = client_of(server, timeout);
  auto socket = client.dial();
  if (!socket) std::abort();
  if (!write_request(*socket, Request::make(Method::kGet, "/api/event"), client.endpoint())) std::abort();
  return EventStream(std::move(*socket));
}

TEST(EventStream, HandsOutQueuedPayloadsWithoutReading) {
  // The chunk size 1b is 27 bytes: 8, 9 and 8 for the three data lines, whose endings differ, and
  // 2 for the blank line. No closing chunk follows, so Closed comes from the peer's close.
  ScriptedServer server(reply_and_close(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1b\r\ndata: 1\ndata: 2\r\ndata: 3\n\r\n"));
  EventStream stream = subscribe(server);
  EXPECT_EQ(stream.poll(), StreamPoll(poll::Event{"1"}));
  EXPECT_EQ(stream.poll(), StreamPoll(poll::Event{"2"}));
  EXPECT_EQ(stream.poll(), StreamPoll(poll::Event{"3"}));
  EXPECT_EQ(stream.poll(), StreamPoll(poll::Closed{}));
}

TEST(EventStream, SilentThenReadsOn) {
  std::atomic<bool> go = false;
  ScriptedServer server([&](int fd, const std::string&) {
    ScriptedServer::write(fd, "HTTP/1.1 200 OK\r\n\r\n");
    while (!go) std::this_thread::sleep_for(10ms);
    ScriptedServer::write(fd, "data: late\n");
    ScriptedServer::hold(fd);
  });
  EventStream stream = subscribe(server, 50ms);
  // A failed check must not return early here: `go` would stay false and the server's destructor
  // would wait on the script for good.
  EXPECT_EQ(stream.poll(), StreamPoll(poll::Silent{}));
  go = true;
  StreamPoll next = stream.poll();
  while (next == StreamPoll(poll::Silent{})) next = stream.poll();
  EXPECT_EQ(next, StreamPoll(poll::Event{"late"}));
}

TEST(EventStream, RefusedAndUnreadableSubscriptions) {
  struct Case {
    std::string reply;
    StreamPoll first;
  };
  // The connection is held, so each result comes from the bytes alone. A 500 is rejected although
  // an event follows it, and the stream reads past a Content-Length of 3 to deliver the whole
  // line.
  const Case cases[] = {
      {"HTTP/1.1 500 Oops\r\n\r\ndata: x\n", poll::Rejected{500}},
      {"garbage\r\n\r\n", poll::Unreadable{"its first line is not an HTTP status line"}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nqq\r\n",
       poll::Unreadable{"it declared Transfer-Encoding: chunked and then sent something that is not "
                        "chunk framing"}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ndata: past the length\n",
       poll::Event{"past the length"}},
  };
  for (const Case& c : cases) {
    ScriptedServer server(reply_and_hold(c.reply));
    EventStream stream = subscribe(server);
    EXPECT_EQ(stream.poll(), c.first) << c.reply;
  }
}

}  // namespace
}  // namespace tessary::http
