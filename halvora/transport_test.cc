/*
 * Checks the client's side of HTTP in three layers: the exact request bytes from `compose`, the
 * verdict of `read_answer` and `read_content` on literal answers, and whole exchanges by `send`
 * against a `TestServer` on loopback. The first two need no socket, so framing rules are pinned
 * there, byte for byte. The exchanges then show that refusals, failed connections, deadlines and
 * size bounds all reach the caller as `Unreachable`. Error texts are compared literally, so
 * rewording one in the client means changing it here.
 */
#include "halvora/transport.h"

#include <gtest/gtest.h>

#include "halvora-octoprint/test_server.h"

namespace halvora::transport {
namespace {

using octoprint::testing::Reply;
using octoprint::testing::TestServer;

// An EXPECT is used because an ASSERT can't stand in a function that returns a value. A bad
// address is therefore recorded as a failure, and the default address fills in so that the
// settings can still be returned.
config::ClientSettings settings_for(std::string_view address, std::optional<std::string> credential = {}) {
  auto parsed = config::SocketAddress::parse(address);
  EXPECT_TRUE(parsed.has_value()) << address;
  config::ClientSettings settings{.credential = std::nullopt, .address = parsed.value_or(config::SocketAddress())};
  if (credential) settings.credential = config::Credential::make(*credential, "test").value();
  return settings;
}

TEST(ComposeTest, ReadWithoutCredentialCarriesNoAuthorizationAndNoBody) {
  EXPECT_EQ(compose(settings_for("127.0.0.1:8420"), "GET", "/v1/prints", std::nullopt),
            "GET /v1/prints HTTP/1.1\r\nHost: 127.0.0.1:8420\r\nAccept: application/json\r\n"
            "Connection: close\r\n\r\n");
}

// The JSON text has nine characters but ten bytes, and the header must say 10. The IPv6 address
// keeps its brackets in `Host`.
TEST(ComposeTest, BodyCarriesItsTypeAndByteLength) {
  // "é" is two bytes.
  EXPECT_EQ(compose(settings_for("[::1]:9000", "abc"), "POST", "/v1/x", std::string(R"({"a":"é"})")),
            "POST /v1/x HTTP/1.1\r\nHost: [::1]:9000\r\nAccept: application/json\r\nConnection: close\r\n"
            "Authorization: Bearer abc\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"
            "{\"a\":\"é\"}");
}

// A picture's answer keeps its bytes as they came, where a JSON answer's
// invalid UTF-8 is replaced, and says its type; its framing is checked alike.
TEST(ReadContentTest, BytesAsTheyCameWithTheirType) {
  // The size is given because the literal holds a zero byte; without it the string would end after
  // four bytes, before the part this test is about.
  const std::string bytes("\x89PNG\x00\xfe\xff", 7);
  // The field name in lower case and the blanks around the value are deliberate: the name must
  // match in any case and the value must come back trimmed.
  EXPECT_EQ(read_content("HTTP/1.1 200 OK\r\ncontent-type:  image/png \r\nContent-Length: 7\r\n\r\n" + bytes),
            (Content{200, "image/png", bytes}));
  // An error status is returned like any other, and a missing type becomes an empty string instead
  // of a refusal.
  EXPECT_EQ(read_content("HTTP/1.1 404 X\r\nContent-Length: 2\r\n\r\n{}"), (Content{404, "", "{}"}));
  EXPECT_EQ(read_content("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 8\r\n\r\n" + bytes),
            std::unexpected("the supervisor declared 8 bytes and sent 7"));
}

TEST(ComposeTest, AReadOfBytesAcceptsAnyType) {
  EXPECT_EQ(compose(settings_for("127.0.0.1:8420"), "GET", "/v1/images/i/content", std::nullopt, "*/*"),
            "GET /v1/images/i/content HTTP/1.1\r\nHost: 127.0.0.1:8420\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
}

struct AnswerCase {
  std::string name;
  std::string bytes;
  // Holds either the answer or the exact refusal text, so one comparison serves both outcomes.
  std::expected<Answer, std::string> read;
};

class ReadAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadAnswerTest, StrictCheck) { EXPECT_EQ(read_answer(GetParam().bytes), GetParam().read); }

// Each refusal quotes the head up to its blank line, without the last line end. In
// `mixed_case_length` the value is trimmed to "+2" and read as 2. In `blank_before_colon` the name
// is one character too long to match, so no length is found. In `invalid_utf8_replaced` the single
// body byte satisfies the length of 1 before it grows to three bytes. Test names may hold only
// letters, digits and underscores, hence the spelling of the names.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadAnswerTest,
    ::testing::Values(
        AnswerCase{"plain", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", Answer{200, "{}"}},
        AnswerCase{"mixed_case_length", "HTTP/1.1 409 Conflict\r\ncOnTeNt-LeNgTh:  +2 \r\n\r\n{}",
                   Answer{409, "{}"}},
        AnswerCase{"first_length_line_decides",
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}", Answer{200, "{}"}},
        AnswerCase{"invalid_utf8_replaced", "HTTP/1.1 200 \xff\r\nContent-Length: 1\r\n\r\n\xfe",
                   Answer{200, "\xEF\xBF\xBD"}},
        AnswerCase{"no_blank_line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
                   std::unexpected("the supervisor answered something this program cannot read")},
        AnswerCase{"other_version", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                   std::unexpected("the supervisor answered no status: HTTP/1.0 200 OK\r\nContent-Length: 2")},
        AnswerCase{"status_not_a_number", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
                   std::unexpected("the supervisor answered no status: HTTP/1.1 2x0 OK\r\nContent-Length: 0")},
        AnswerCase{"blank_before_colon", "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}",
                   std::unexpected("the supervisor declared no length for what it answered: HTTP/1.1 200 "
                                   "OK\r\nContent-Length : 2")},
        AnswerCase{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
                   std::unexpected("the supervisor declared no length for what it answered: HTTP/1.1 200 "
                                   "OK\r\nTransfer-Encoding: chunked")},
        AnswerCase{"fewer_bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}",
                   std::unexpected("the supervisor declared 5 bytes and sent 2")},
        AnswerCase{"more_bytes", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n{}",
                   std::unexpected("the supervisor declared 1 bytes and sent 2")}),
    [](const auto& info) { return info.param.name; });

TEST(SendTest, OneExchangeOverLoopback) {
  // The body is ten characters of JSON and a line feed, which makes the declared 11; the line feed
  // must survive into the answer.
  TestServer server({Reply{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"a\":true}\n"}});
  const auto settings = settings_for("127.0.0.1:" + std::to_string(server.endpoint().port), "secret");
  const auto answer = send(settings, "PUT", "/v1/prints/p1/manifest", std::string("{\"reason\":\"r\"}"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, (Answer{200, "{\"a\":true}\n"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line(), "PUT /v1/prints/p1/manifest HTTP/1.1");
  EXPECT_NE(requests[0].head.find("Authorization: Bearer secret\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].body, "{\"reason\":\"r\"}");
}

// The exchange itself succeeds here. It is `read_answer` that refuses the missing length, and
// `send` must pass that text on as the detail together with the place.
TEST(SendTest, RefusedAnswerIsUnreachableWithTheDetail) {
  TestServer server({Reply{"HTTP/1.1 200 OK\r\n\r\n{}"}});
  const auto settings = settings_for("127.0.0.1:" + std::to_string(server.endpoint().port));
  const auto answer = send(settings, "GET", "/v1/prints", std::nullopt);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().place, settings.place());
  EXPECT_EQ(answer.error().detail,
            "the supervisor declared no length for what it answered: HTTP/1.1 200 OK");
}

TEST(SendTest, NothingListeningIsAConnectionRefusedInWords) {
  // A port that was free a moment ago: bound, then closed.
  std::uint16_t port = 0;
  { 
    // Leaving the inner scope destroys this server, so its port is no longer listened on when
    // `send` connects.
    TestServer closed({});
    port = closed.endpoint().port;
  }
  const auto settings = settings_for("127.0.0.1:" + std::to_string(port));
  const auto answer = send(settings, "GET", "/v1/prints", std::nullopt);
  ASSERT_FALSE(answer.has_value());
  // The comparison covers `too_large` as well, which must stay false for a failed connection.
  EXPECT_EQ(answer.error(), (Unreachable{"http://127.0.0.1:" + std::to_string(port), "the connection was refused"}));
  EXPECT_EQ(answer.error().message(),
            "nothing answered at http://127.0.0.1:" + std::to_string(port) +
                ": the connection was refused. Start the supervisor there with `systemctl enable --now halvora` "
                "where the package is installed, else `halvora server --config <path>`, or point this program "
                "at the address it is answering on");
}

// A server that stalls, however it stalls, ends the exchange at its deadline
// as unreachable; one that answers beyond the bounds is refused as too large
// before the whole of it is held.
TEST(SendTest, AHostileServerCannotHoldTheCommand) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    Reply reply;
    bool too_large;
  };
  // Ten bytes are declared and the dripped replies carry exactly ten, so those answers would be
  // accepted if they came in time. Only the deadline can fail them, which shows that bytes
  // trickling in do not extend it.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  // Each oversized case trips a different bound. The gigabyte is refused on its declaration, with
  // no body sent. The endless head has 17 + 65536 = 65553 bytes and no blank line, past the 65539
  // allowed. The last one declares a harmless 10, so only the count of received bytes can stop it.
  const Case cases[] = {
      {"never answers", Reply{"", true}, false},
      {"answers its head and stops", Reply{head + "{", true}, false},
      {"drips its body", Reply{head + "0123456789", false, 400ms, head.size()}, false},
      {"drips its head", Reply{head + "0123456789", false, 400ms, 0}, false},
      {"declares a body of a gigabyte",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", true}, true},
      {"sends a head without end",
       Reply{"HTTP/1.1 200 OK\r\n" + std::string(kHeadLimit, 'x'), true}, true},
      {"sends a body beyond what it declared",
       Reply{head + std::string(kBodyLimit + 1, 'x'), true}, true},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so that no stalled connection carries over into the next.
    TestServer server({c.reply});
    const auto settings = settings_for("127.0.0.1:" + std::to_string(server.endpoint().port));
    // An answer too large ends the exchange the moment it passes the limit;
    // the bound only has to outlast 64 MiB through a loaded sanitizer build.
    const auto answer =
        send(settings, "GET", "/v1/prints", std::nullopt, c.too_large ? 60000ms : 1500ms);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().too_large, c.too_large) << c.name;
    // Both ways of stalling, silence and slowness, must give the same detail. The 1500 ms deadline
    // appears in it as 2 seconds because the client rounds up.
    if (!c.too_large) {
      EXPECT_EQ(answer.error().detail,
                "no whole answer came within 2 seconds, the bound of one exchange")
          << c.name;
    } else {
      // Only the beginning is compared, as the detail after it differs with the bound that was
      // passed.
      EXPECT_TRUE(answer.error().message().starts_with(
          "the supervisor at " + settings.place() + " answered more than this program reads: "))
          << c.name << ": " << answer.error().message();
    }
  }
}

}  // namespace
}  // namespace halvora::transport
