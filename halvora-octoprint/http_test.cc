/*
 * Checks the HTTP client at two levels: composing and parsing run on byte strings in memory, while
 * sending and streaming run against a local TestServer that is given its replies beforehand and
 * records the requests it gets. A whole answer is parsed leniently and a streamed one strictly, so
 * bytes that pass in one table are refused in another. A recording sink shows which pieces a
 * stream handed over and whether it signalled a complete body. Many failure cases compare the
 * whole message, so rewording a refusal in the client breaks them.
 */
#include "halvora-octoprint/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/refusal.h"
#include "halvora-octoprint/test_server.h"

namespace halvora::octoprint::http {
namespace {

using testing::Reply;
using testing::TestServer;

// Ample for a local exchange; tests that want the time-out to strike pass a shorter one of their
// own.
constexpr std::chrono::milliseconds kTimeout{5000};
using Kind = TransportFailure::Kind;
using Clock = std::chrono::steady_clock;

// The 100 here is kMaxHeadLines and the 65536 below is kMaxHead, 64 << 10, both written out:
// changing either constant means changing its sentence too.
const std::string kTooManyLines =
    "the response's header block runs past 100 lines, more than this port reads";
const std::string kTooLongHead =
    "the response's header block runs past 65536 bytes, more than this port reads";

// `count` header fields, each ended by CR LF, then the blank line.
std::string fields(int count) {
  // The blank line is included, so a caller appends the body directly: fields(2) gives X-0 and
  // X-1, then the empty line that closes the head.
  std::string text;
  for (int i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
  return text + "\r\n";
}

TEST(ComposeTest, WritesTheRequestBytes) {
  const Endpoint endpoint{.host = "octopi", .path_prefix = "/op", .port = 80};
  // The prefix "/op" appears once because the caller's path already carries it; compose adds none.
  // The key keeps its own spaces, hence two before the k, and the port is written even when it is
  // 80.
  EXPECT_EQ(compose(endpoint, " k ", Method::kGet, "/op/api/job", std::nullopt),
            "GET /op/api/job HTTP/1.1\r\nHost: octopi:80\r\nX-Api-Key:  k \r\n"
            "Accept: application/json\r\nConnection: close\r\n\r\n");
  // A body brings the two content fields, which the GET above lacks. The length counts bytes:
  // {"a":1} is 7.
  EXPECT_EQ(compose(endpoint, "k", Method::kPost, "/api/job", std::string(R"({"a":1})")),
            "POST /api/job HTTP/1.1\r\nHost: octopi:80\r\nX-Api-Key: k\r\n"
            "Accept: application/json\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(ParseTest, ReadsBuffferedAnswers) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint16_t status;
    std::string body;
  };
  // The status line counts towards the 100 head lines, so 99 fields is the most that passes.
  // Lengths are compared as numbers: 2 and +2 agree, and the body is cut to "ab". In the gzip list
  // case the chunk takes its 3 bytes, and the two after them are skipped unread, so "!!" passes
  // where CR LF belongs.
  const Case cases[] = {
      {"no fields", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"length cuts extra bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefg", 200,
       "abcde"},
      {"unreadable length is ignored", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", 200,
       "abc"},
      {"equal lengths", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nContent-Length: +2\r\n\r\nabc",
       200, "ab"},
      {"a hundred head lines", "HTTP/1.1 200 OK\r\n" + fields(99) + "abc", 200, "abc"},
      {"lines without colon are skipped", "HTTP/1.0 404\r\nnonsense\r\nX : y\r\n\r\nnope", 404,
       "nope"},
      {"chunked inside a list",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3;x=y\r\nabc!!0\r\n\r\n", 200,
       "abc"},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       200, "abc"},
  };
  for (const Case& c : cases) {
    auto response = parse(c.bytes);
    // The lines below read through the response, which must then hold a value, so a failed row
    // ends the test here.
    ASSERT_TRUE(response) << c.name << ": " << response.error().message;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
  }
}

TEST(ParseTest, RefusesWithItsSentences) {
  struct Case {
    std::string bytes;
    Kind kind;
    std::string message;
  };
  // Malformed bytes are kUnreadable; a body that breaks off early is kUnreachable. In the chunk of
  // size 5, "abc" and its CR LF are the 5 bytes delivered, still too few because the chunk's own
  // line end must follow the data. With 100 fields the status line makes 101 lines, one too many.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", Kind::kUnreadable, "the response carries no header block"},
      {"", Kind::kUnreadable, "the response carries no header block"},
      {"HTTP/2 200\r\n\r\n", Kind::kUnreadable, "\"HTTP/2 200\" is no status line"},
      {"HTTP/1.1 20 OK\r\n\r\n", Kind::kUnreadable, "\"HTTP/1.1 20 OK\" is no status line"},
      {"HTTP/1.1 600\r\n\r\n", Kind::kUnreadable, "\"HTTP/1.1 600\" is no status line"},
      {"HTTP/1.1\r\n\r\n", Kind::kUnreadable, "\"HTTP/1.1\" is no status line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", Kind::kUnreachable,
       "the response promised 5 bytes and delivered 3"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::kUnreadable,
       "a chunk carries no size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Kind::kUnreadable,
       "\"zz\" is no chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc\r\n", Kind::kUnreachable,
       "a chunk promised 5 bytes and delivered 5"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 9\r\nContent-Length: +2\r\n\r\nabc", Kind::kUnreadable,
       "the response declares two different content lengths"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", Kind::kUnreadable,
       "\"-3\" is no content length"},
      {"HTTP/1.1 200 OK\r\n" + fields(100) + "abc", Kind::kUnreadable, kTooManyLines},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHead, 'x') + "\r\n\r\nabc", Kind::kUnreadable,
       kTooLongHead},
  };
  for (const Case& c : cases) {
    auto response = parse(c.bytes);
    ASSERT_FALSE(response) << c.bytes;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(response.error(), (TransportFailure{c.kind, c.message})) << c.bytes;
  }
}

TEST(FieldTest, StrictFieldsForTheStreamedPath) {
  EXPECT_EQ(field_of("Content-Type:  text/plain \t"),
            (std::pair<std::string, std::string>("content-type", "text/plain")));
  // Bytes above 0x7F are allowed in a value; these two are an e with an acute accent in UTF-8.
  EXPECT_TRUE(field_of("X-Obs: caf\xC3\xA9"));
  // In turn: a space before the colon, no colon, an empty name, a control byte in the value, and a
  // space inside the name.
  for (std::string_view bad : {"Content-Length : 5", "NoColon", ": v", "X-A: a\x01", "X A: b"}) {
    auto field = field_of(bad);
    ASSERT_FALSE(field) << bad;
    EXPECT_EQ(field.error().message, codec::quote_literal(bad) + " is no header field");
  }
}

TEST(ResponseTest, TextIsTrimmedAndRepaired) {
  // The byte FF never occurs in valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD; the outer
  // spaces and the newline go, the inner space stays.
  EXPECT_EQ((Response{.status = 500, .body = "  \xFF oops\n"}).text(), "\xEF\xBF\xBD oops");
}

TEST(SendTest, ExchangesOverTheNetwork) {
  TestServer server({testing::answer(200, R"({"ok":true})")});
  auto response = send(server.endpoint(), "key", Method::kPost, "/api/job",
                       std::string(R"({"command":"cancel"})"), kTimeout);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(*response, (Response{.status = 200, .body = R"({"ok":true})"}));
  const auto requests = server.requests();
  // Exactly one request shows that nothing was sent twice, and makes the indexing below valid.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line(), "POST /api/job HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"command":"cancel"})");
}

TEST(SendTest, FailuresOfTheConnection) {
  // A port that was just free: nothing listens there.
  Endpoint closed;
  {
    TestServer gone({});
    // The endpoint is copied out while the server lives; the closing brace then destroys the
    // server before the connect.
    closed = gone.endpoint();
  }
  auto refused = send(closed, "k", Method::kGet, "/", std::nullopt, kTimeout);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::kUnreachable);
  // Just the start is compared, as the port differs from run to run.
  EXPECT_TRUE(refused.error().message.starts_with("connecting to http://127.0.0.1:"))
      << refused.error().message;

  // An answer that never ends runs into the read time-out.
  TestServer silent({Reply{"HTTP/1.1 200 OK\r\n\r\npartial", true}});
  // With no length declared the body ends when the server closes, which it does not do here. The
  // bytes already received do not make a success.
  auto stalled =
      send(silent.endpoint(), "k", Method::kGet, "/", std::nullopt, std::chrono::milliseconds(200));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Kind::kUnreachable);
  EXPECT_TRUE(stalled.error().message.starts_with("reading from http://127.0.0.1:"))
      << stalled.error().message;
}

TEST(SendTest, RefusesAnOversizedAnswer) {
  // No length is declared, so the size shows itself only as bytes arrive. The body alone is one
  // byte past the limit of 64 << 20, which is 67108864.
  TestServer server({Reply{"HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxAnswer + 1, 'x')}});
  // The time-out bounds the whole exchange: room for 64 MiB on a slow machine.
  auto response =
      send(server.endpoint(), "k", Method::kGet, "/", std::nullopt, std::chrono::seconds(120));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(),
            (TransportFailure{Kind::kUnreadable,
                              "the response runs past 67108864 bytes, more than this port reads"}));
}

// Records what a streamed body hands over.
class Recorder final : public Sink {
 public:
  // The limit counts calls of take, not bytes; the default is too large to be reached.
  explicit Recorder(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  bool take(std::string_view piece) override {
    // Copied, because a view is good only while the bytes behind it last.
    pieces.emplace_back(piece);
    return pieces.size() >= stop_after_;
  }
  void end() override { ended = true; }

  std::vector<std::string> pieces;
  bool ended = false;

  // Where one piece ends and the next begins depends on how the bytes arrive, so bodies are
  // compared joined.
  std::string joined() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }

 private:
  std::size_t stop_after_;
};

TEST(StreamTest, HandsBodiesToTheSink) {
  struct Case {
    std::string name;
    std::string answer;
    std::string body;
  };
  // A declared length of 3 drops "def". The chunked case matches the coding name in any letter
  // case, accepts spaces around the semicolons, an escaped quote inside a quoted value and an
  // extension without a value, and keeps the trailer field out of the body.
  const Case cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", "abc"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nabcdef", "abcdef"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3 ; name=\"q\\\"v\" ;x\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       "abcde"},
      {"repeated equal lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", "ab"},
  };
  for (const Case& c : cases) {
    TestServer server({Reply{c.answer}});
    Recorder sink;
    auto outcome = stream(server.endpoint(), "k", "/downloads/a.gcode", kTimeout, sink);
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
    EXPECT_TRUE(std::holds_alternative<Streamed>(*outcome)) << c.name;
    EXPECT_EQ(sink.joined(), c.body) << c.name;
    EXPECT_TRUE(sink.ended) << c.name;
    EXPECT_EQ(server.requests().at(0).line(), "GET /downloads/a.gcode HTTP/1.1");
  }
}

TEST(StreamTest, AnEmptyBodyEndsWithoutPieces) {
  TestServer server({Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  Recorder sink;
  // A length of 0 leaves nothing to hand over, yet the body is complete, so end is still called.
  ASSERT_TRUE(stream(server.endpoint(), "k", "/", kTimeout, sink));
  EXPECT_TRUE(sink.pieces.empty());
  EXPECT_TRUE(sink.ended);
}

TEST(StreamTest, StopsReadingWhenTheSinkHasEnough) {
  // The server keeps the connection open: reading further would wait for the time-out.
  TestServer server({Reply{"HTTP/1.1 200 OK\r\n\r\nfirst", true}});
  Recorder sink(1);
  auto outcome = stream(server.endpoint(), "k", "/", kTimeout, sink);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(sink.pieces, std::vector<std::string>{"first"});
  // Stopping at the sink's wish is a success, but end stays uncalled because it stands for a
  // complete body.
  EXPECT_FALSE(sink.ended);
}

TEST(StreamTest, OtherStatusesAreReadWhole) {
  TestServer server({testing::answer(404, R"({"error":"File not found"})")});
  Recorder sink;
  auto outcome = stream(server.endpoint(), "k", "/", kTimeout, sink);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(std::get<Response>(*outcome),
            (Response{.status = 404, .body = R"({"error":"File not found"})"}));
  // An error body must not reach the sink, where it would pass for the file asked for.
  EXPECT_TRUE(sink.pieces.empty());
}

TEST(StreamTest, RefusesWithItsSentences) {
  struct Case {
    std::string answer;
    Kind kind;
    std::string message;
  };
  // Several rows hold what parse accepts: +3 as a length, chunked behind gzip, a length together
  // with chunks, and stray bytes after a chunk's data. The last chunk needs its closing blank line
  // too, so a body ending in "0" and one CR LF is refused as incomplete.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", Kind::kUnreadable, "the response carries no header block"},
      {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc", Kind::kUnreadable,
       "\"Content-Length : 3\" is no header field"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", Kind::kUnreadable,
       "\"+3\" is no content length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc", Kind::kUnreadable,
       "the response declares two different content lengths"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Kind::kUnreadable,
       "a body transfer-encoded \"gzip, chunked\" is not one this port reads"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       Kind::kUnreadable, "the response declares both a length and chunks"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", Kind::kUnreachable,
       "the response promised 5 bytes and delivered 3"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n0\r\n\r\n",
       Kind::kUnreadable, "\"3 x\" is no chunk-size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\"b\r\nabc\r\n0\r\n\r\n",
       Kind::kUnreadable, "\"3;a=\\\"b\" is no chunk-size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       Kind::kUnreadable, "a chunk runs past the size it declared"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", Kind::kUnreadable,
       "the chunked body stops before its last chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbad trailer\r\n\r\n",
       Kind::kUnreadable, "\"bad trailer\" is no header field"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", Kind::kUnreachable,
       "the response promised 3 bytes and delivered 2"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", Kind::kUnreadable,
       "\"-3\" is no content length"},
      {"HTTP/1.1 200 OK\r\n" + fields(100) + "abc", Kind::kUnreadable, kTooManyLines},
  };
  for (const Case& c : cases) {
    TestServer server({Reply{c.answer}});
    Recorder sink;
    auto outcome = stream(server.endpoint(), "k", "/", kTimeout, sink);
    ASSERT_FALSE(outcome) << c.answer;
    EXPECT_EQ(outcome.error(), (TransportFailure{c.kind, c.message})) << c.answer;
    // Pieces may have been handed over before the failure, so the missing end is what tells a sink
    // that its data is not whole.
    EXPECT_FALSE(sink.ended) << c.answer;
  }
}

// How one GET ended, sent whole or streamed: its failure, none when it succeeded.
std::optional<TransportFailure> failure_of(bool streamed, const Endpoint& endpoint,
                                           std::chrono::milliseconds timeout, Sink& sink) {
  // The two calls return different types, so both are reduced to the failure alone. Any status
  // counts as success, and the sink is untouched when the answer is sent whole.
  if (streamed) {
    auto outcome = stream(endpoint, "k", "/", timeout, sink);
    if (outcome) return std::nullopt;
    return outcome.error();
  }
  auto outcome = send(endpoint, "k", Method::kGet, "/", std::nullopt, timeout);
  if (outcome) return std::nullopt;
  return outcome.error();
}

// A head that runs past its bound is refused as soon as it does, without
// waiting for the rest of a peer that keeps the connection open.
TEST(ExchangeTest, AnEndlessHeadIsRefusedAtItsBound) {
  // The field has no line end and the head no blank line, so a client waiting for either would end
  // with a time-out, not with this refusal.
  const std::string endless = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHead + 10, 'x');
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "send");
    TestServer server({Reply{endless, true}});
    Recorder sink;
    EXPECT_EQ(failure_of(streamed, server.endpoint(), kTimeout, sink),
              (TransportFailure{Kind::kUnreadable, kTooLongHead}));
  }
}

// The time-out bounds the exchange, not each read: a peer that sends one
// byte at a time, each well within the time-out, fails at the time-out.
TEST(ExchangeTest, ADrippingPeerFailsAtTheTimeOut) {
  // The head is 40 bytes and the body 200: at 40 ms a byte the whole answer takes 9.6 seconds, the
  // body alone 8.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n";
  const std::string answer = head + std::string(200, 'x');
  // Twenty times the gap between bytes, so a limit applied to each read would not strike.
  constexpr std::chrono::milliseconds kShort{800};
  struct Case {
    std::string name;
    // How many bytes go out before the dripping starts: 0 drips from the status line on,
    // head.size() delivers the head in one go.
    std::size_t at_once;
    bool streamed;
  };
  const Case cases[] = {
      {"send, the head dripping", 0, false},
      {"send, the body dripping", head.size(), false},
      {"stream, the head dripping", 0, true},
      {"stream, the body dripping", head.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({Reply{.bytes = answer, .drip = std::chrono::milliseconds(40), .at_once = c.at_once}});
    Recorder sink;
    // A steady clock is not moved by changes to the system time, and it is read again before any
    // check runs.
    const auto start = Clock::now();
    const auto failure = failure_of(c.streamed, server.endpoint(), kShort, sink);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, Kind::kUnreachable);
    // Only the ending is compared, as what comes before it can vary with the port and the step
    // that was cut off.
    EXPECT_TRUE(failure->message.ends_with(": the time-out passed without an answer"))
        << failure->message;
    // The lower bound rules out an early failure for some other reason; the upper one lies below
    // the 8 seconds of the shortest drip, so waiting for the full answer would fail.
    EXPECT_GE(took, kShort);
    // The whole answer would take ten seconds to drip.
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(sink.ended);
  }
}

}  // namespace
}  // namespace halvora::octoprint::http
