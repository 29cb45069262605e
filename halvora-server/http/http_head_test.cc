/*
 * Feeds request bytes held in memory to `read_head` and checks its three answers: refused with a
 * status and a sentence, more while the head has not ended, and whole with the parser filled.
 * Input goes through `read_of`, which supplies one fixed site, and heads of an exact length come
 * from `sized_head`. Each call gets a new parser, because a whole head leaves its target and
 * declared length there for the assertions to read. The tests share nothing but the constant site.
 */
#include "halvora-server/http/http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace halvora_server {
namespace {

namespace http = boost::beast::http;

// Lets a target be recognised as this server's even when the request's `Host` says something else,
// as `t` or `proxy.example` do below.
const HeadSite kSite{{"127.0.0.1:8420"}};

HeadRead read_of(std::string_view bytes, HeadParser& parser) {
  return read_head(bytes, parser, kSite);
}

// A whole head of exactly `size` bytes, padded with a header of its own.
std::string sized_head(std::size_t size) {
  // 36 bytes with an empty `X-Pad`, so `size` must be at least 36: below that the unsigned
  // subtraction wraps and the insert throws.
  const std::string bare = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: \r\n\r\n";
  std::string head = bare;
  // Four bytes from the end is just before the closing CRLF pair, so the padding becomes the value
  // of `X-Pad`. For 8192 bytes, 8156 of them are inserted.
  head.insert(bare.size() - 4, size - bare.size(), 'x');
  return head;
}

// Each head is refused, whatever follows it, before the parser could take a
// folded line for a header of its own or read a body the way a proxy would not.
TEST(HttpHead, RefusesWhatAProxyMayReadOtherwise) {
  struct Case {
    std::string name;
    std::string head;
    http::status status;
    std::string_view why_begins;
  };
  // A complete second request. The first case gives its exact size in the folded length: a reader
  // that honours that line takes these bytes for a body, one that does not takes them for the next
  // request.
  const std::string pause =
      "POST /v1/prints/p/actions/pause HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}";
  // The limit cases reach the refusal by both routes. `sized_head(8193)` has its end but is a byte
  // too long; the one cut to 8191 bytes plus an `x` is exactly 8192 long with its end destroyed,
  // so waiting for more could not help. The `https` case carries a matching `Host` to show that
  // the scheme is refused before the authority is compared.
  const Case cases[] = {
      {"a length folded into the line before",
       "GET /v1/prints HTTP/1.1\r\nHost: t\r\nX-Pad: 1\r\n Content-Length: " +
           std::to_string(pause.size()) + "\r\n\r\n" + pause,
       http::status::bad_request, "a header line begins with a space or a tab"},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: 1\r\n\tContent-Length: 3\r\n\r\n",
       http::status::bad_request, "a header line begins with a space or a tab"},
      {"chunked on a folded line",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
       http::status::bad_request, "a header line begins with a space or a tab"},
      {"a folded credential",
       "GET /v1/prints HTTP/1.1\r\nHost: t\r\nAuthorization:\r\n Bearer secret\r\n\r\n",
       http::status::bad_request, "a header line begins with a space or a tab"},
      {"a space right after the request line", "GET / HTTP/1.1\r\n Host: t\r\n\r\n",
       http::status::bad_request, "a header line begins with a space or a tab"},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /smuggled HTTP/1.0\r\n\r\n",
       http::status::bad_request, "an HTTP/1.0 request carries no `Transfer-Encoding`"},
      {"gzip in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       http::status::bad_request, "an HTTP/1.0 request carries no `Transfer-Encoding`"},
      {"another server's target", "GET http://elsewhere:80/v1/prints HTTP/1.1\r\nHost: t\r\n\r\n",
       http::status::bad_request, "the request's target names another server"},
      {"our port, another host", "GET http://127.0.0.2:8420/ HTTP/1.1\r\nHost: t\r\n\r\n",
       http::status::bad_request, "the request's target names another server"},
      {"credentials in the authority",
       "GET http://user@127.0.0.1:8420/ HTTP/1.1\r\nHost: t\r\n\r\n", http::status::bad_request,
       "the request's target names another server"},
      {"another scheme", "GET https://127.0.0.1:8420/ HTTP/1.1\r\nHost: 127.0.0.1:8420\r\n\r\n",
       http::status::bad_request, "this server reads a target in absolute form only as `http://`"},
      {"a head too long", "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(kHeadLimit, 'x') +
                              "\r\n\r\n",
       http::status::request_header_fields_too_large, "the request's head is longer"},
      {"no end in sight", "GET / HTTP/1.1\r\nX-Pad: " + std::string(kHeadLimit, 'x'),
       http::status::request_header_fields_too_large, "the request's head is longer"},
      {"no end at the limit", sized_head(kHeadLimit).substr(0, kHeadLimit - 1) + "x",
       http::status::request_header_fields_too_large, "the request's head is longer"},
      {"one byte over the limit", sized_head(kHeadLimit + 1),
       http::status::request_header_fields_too_large, "the request's head is longer"},
      {"no HTTP", "NOT HTTP AT ALL\r\n\r\n", http::status::bad_request,
       "the request is not HTTP/1.1 it can read"},
      {"a bare line feed", "GET / HTTP/1.1\nHost: t\r\n\r\n", http::status::bad_request,
       "the request is not HTTP/1.1 it can read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadParser parser;
    const HeadRead read = read_of(c.head, parser);
    // Fatal on failure, since the lines below dereference `refusal`, which is empty in the other
    // two states.
    ASSERT_EQ(read.state, HeadRead::State::refused);
    EXPECT_EQ(read.refusal->status, c.status);
    EXPECT_TRUE(read.refusal->why.starts_with(c.why_begins)) << read.refusal->why;
  }
}

TEST(HttpHead, ReadsAWholeHeadAndLeavesWhatFollows) {
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n";
  // Starts at no bytes at all and stops one short of the whole head, where only the last line feed
  // is missing.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    HeadParser parser;
    EXPECT_EQ(read_of(std::string_view(head).substr(0, cut), parser).state, HeadRead::State::more)
        << cut;
  }
  HeadParser parser;
  const HeadRead read = read_of(head + "hello", parser);
  ASSERT_EQ(read.state, HeadRead::State::whole);
  // The five bytes of `hello` are not counted: the caller drops `used` bytes from its buffer and
  // reads the body from what remains.
  EXPECT_EQ(read.used, head.size());
  EXPECT_EQ(parser.get().target(), "/echo");
  EXPECT_EQ(parser.content_length().value_or(0), 5u);
}

// A head may take the whole limit, its end included; short of its end it
// waits for more until the limit is reached.
TEST(HttpHead, AHeadMayTakeTheWholeLimit) {
  const std::string head = sized_head(kHeadLimit);
  ASSERT_EQ(head.size(), kHeadLimit);
  HeadParser whole;
  const HeadRead read = read_of(head, whole);
  ASSERT_EQ(read.state, HeadRead::State::whole);
  EXPECT_EQ(read.used, kHeadLimit);
  HeadParser cut;
  // At 8191 bytes the closing line feed is missing and one byte of room is left, so the answer is
  // still more; a head without its end is refused from 8192 on.
  EXPECT_EQ(read_of(std::string_view(head).substr(0, kHeadLimit - 1), cut).state,
            HeadRead::State::more);
}

// A target in absolute form that names this server is read as its path.
TEST(HttpHead, AnAbsoluteTargetNamingThisServerIsReadAsItsPath) {
  struct Case {
    std::string target;
    std::string host;
    std::string path;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8420/v1/prints", "127.0.0.1:8420", "/v1/prints"},
      {"http://127.0.0.1:8420/v1/prints?limit=2", "proxy.example", "/v1/prints?limit=2"},
      {"HTTP://halvora.local:8420/obico/webhook?token=x", "Halvora.Local:8420",
       "/obico/webhook?token=x"},
      {"http://127.0.0.1:8420", "t", "/"},
      {"http://127.0.0.1:8420?token=x", "t", "/?token=x"},
      {"/v1/prints", "t", "/v1/prints"},
  };
  for (const auto& c : cases) {
    HeadParser parser;
    const HeadRead read =
        read_of("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n", parser);
    ASSERT_EQ(read.state, HeadRead::State::whole) << c.target;
    EXPECT_EQ(parser.get().target(), c.path) << c.target;
  }
}

}  // namespace
}  // namespace halvora_server
