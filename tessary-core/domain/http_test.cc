/*
 * Pins the exact bytes of a request, the framing or refusal chosen for a response head, and how
 * the two body readers behave when input is cut at awkward places. Head cases are tables of a text
 * and its expected outcome, built with head(). The body tests keep one reader across several
 * feeds, since what matters there is the state left behind by the earlier pieces.
 */
#include "tessary-core/domain/http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary::http {
namespace {

// Each header passed in must bring its own CRLF, because the one added last is the blank line.
// With no headers the result is the status line followed by two line ends.
std::string head(std::string_view status_line, std::string_view headers = "") {
  return std::string(status_line) + "\r\n" + std::string(headers) + "\r\n";
}

TEST(HttpRequest, WritesTheFixedForm) {
  const Request post = Request::make(
      Method::kPost, "/api/session", codec::Value::object({{"z", 1}, {"a", "b"}}));
  // The keys go in as z, a and come out as a, z. The body `{"a":"b","z":1}` is 15 bytes, which is
  // the Content-Length expected here.
  EXPECT_EQ(post.bytes("127.0.0.1:4096"),
            "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1:4096\r\n"
            "Accept: text/event-stream, application/json\r\nContent-Type: application/json\r\n"
            "Content-Length: 15\r\nConnection: close\r\n\r\n{\"a\":\"b\",\"z\":1}");
  const Request get = Request::make(Method::kGet, "/v1/health");
  EXPECT_FALSE(get.body.has_value());
  EXPECT_NE(get.bytes("localhost").find("GET /v1/health HTTP/1.1\r\nHost: localhost\r\n"),
            std::string::npos);
  EXPECT_NE(get.bytes("localhost").find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(ParseHead, Framings) {
  struct Case {
    std::string text;
    std::uint16_t status;
    Framing framing;
  };
  using K = Framing::Kind;
  // Covers what still counts as valid: a plus sign, the same length given twice, an empty last
  // coding, and a length exactly at the body limit. `Transfer-Encoding : chunked` and
  // `X-Content-Length` must be ignored, since a name has to start its line and be followed
  // directly by the colon.
  const Case cases[] = {
      {head("HTTP/1.0 204 No Content"), 204, {K::kUntilClose}},
      {head("HTTP/1.1 200 OK", "Content-Length: +12\r\n"), 200, {K::kLength, 12}},
      {head("HTTP/1.1 200 OK", "content-length: 5\r\nContent-Length:  5 \r\n"), 200, {K::kLength, 5}},
      {head("HTTP/1.1 200 OK", "Transfer-Encoding: gzip, chunked\r\n"), 200, {K::kChunked}},
      {head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked, gzip\r\n"), 200, {K::kUntilClose}},
      {head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked,\r\n"), 200, {K::kChunked}},
      {head("HTTP/1.1 200 OK", "Transfer-Encoding : chunked\r\n"), 200, {K::kUntilClose}},
      {head("HTTP/1.1 200 OK", "X-Content-Length: 7\r\n"), 200, {K::kUntilClose}},
      {head("HTTP/1.1 200 OK", "Content-Length: 8388608\r\n"), 200, {K::kLength, 8388608}},
      {head("HTTP/2 599"), 599, {K::kUntilClose}},
  };
  for (const Case& c : cases) {
    // The appended text shows that the reported length stops at the blank line and leaves the body
    // out.
    const auto got = parse_head(c.text + "body");
    ASSERT_TRUE(got.has_value() && got->has_value()) << c.text;
    EXPECT_EQ((*got)->status, c.status) << c.text;
    EXPECT_EQ((*got)->framing, c.framing) << c.text;
    EXPECT_EQ((*got)->length, c.text.size()) << c.text;
  }
}

TEST(ParseHead, Refusals) {
  const std::string no_status = "its first line is not an HTTP status line";
  struct Case {
    std::string text;
    std::string refusal;
  };
  // The `-1` status comes with a bad Content-Length as well, which fixes the order: the status
  // line is judged before any header. The twenty nines are all digits but exceed 64 bits, so they
  // get the same refusal as `12a`.
  const Case cases[] = {
      {head("HTTP/1.1 99 Low"), no_status},
      {head("HTTP/1.1 600 High"), no_status},
      {head("HTTP/1.1 20 Short"), no_status},
      {head("http/1.1 200 OK"), no_status},
      {head("HTTP 200 OK"), no_status},
      {head("HTTP/1.1 -1 Low", "Content-Length: x\r\n"), no_status},
      {head("HTTP/1.1 200 OK", "Content-Length: -1\r\n"),
       "it declared a Content-Length no reader can frame a body from (`-1`)"},
      {head("HTTP/1.1 200 OK", "Content-Length: \r\n"),
       "it declared a Content-Length no reader can frame a body from (``)"},
      {head("HTTP/1.1 200 OK", "Content-Length: 12a\r\n"),
       "it declared a Content-Length no reader can frame a body from (`12a`)"},
      {head("HTTP/1.1 200 OK", "Content-Length: +\r\n"),
       "it declared a Content-Length no reader can frame a body from (`+`)"},
      {head("HTTP/1.1 200 OK", "Content-Length: 99999999999999999999\r\n"),
       "it declared a Content-Length no reader can frame a body from (`99999999999999999999`)"},
      {head("HTTP/1.1 200 OK", "Content-Length: 5\r\nContent-Length: 6\r\n"),
       "it declared two different Content-Length values (5 and 6)"},
      {head("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       "it declared both Transfer-Encoding: chunked and Content-Length"},
      {head("HTTP/1.1 200 OK", "Content-Length: 8388609\r\n"),
       "it declared a 8388609-byte body, past the 8388608 bytes a reader will hold"},
  };
  for (const Case& c : cases) {
    const auto got = parse_head(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().text, c.refusal) << c.text;
  }
}

TEST(ParseHead, WaitsForTheBlankLineUpToTheLimit) {
  EXPECT_EQ(parse_head("HTT"), std::nullopt);
  EXPECT_EQ(parse_head("HTTP/1.1 200 OK\r\n"), std::nullopt);
  // Exactly 65536 bytes without a blank line still means waiting; the next byte turns it into a
  // refusal.
  EXPECT_EQ(parse_head(std::string(kHeadLimit, 'a')), std::nullopt);
  EXPECT_EQ(parse_head(std::string(kHeadLimit + 1, 'a')).error().text,
            "no blank line ended its head within 65536 bytes");
}

// Cuts between every two bytes, so each CR is parted from its LF and each size line from its data.
std::string feed_bytewise(ChunkedDecoder& decoder, std::string_view body) {
  std::string out;
  for (const char c : body) out += decoder.feed(std::string_view(&c, 1));
  return out;
}

TEST(ChunkedDecoder, DecodesPieceByPiece) {
  ChunkedDecoder bytewise;
  EXPECT_EQ(feed_bytewise(bytewise, "5\r\nhello\r\n0\r\n\r\n"), "hello");
  EXPECT_TRUE(bytewise.finished());

  struct Case {
    std::string_view body;
    std::string_view decoded;
  };
  // Covers a chunk extension, hexadecimal sizes in both cases (`a` and `A` are 10), a leading
  // blank line, and a trailer. The zero chunk finishes the body at its own line end, so nothing
  // after it is needed or returned.
  const Case cases[] = {
      {"5;name=value\r\nhello\r\n0\r\n\r\n", "hello"},
      {"a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n", "01234567890123456789"},
      {"\r\n+3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: x\r\n\r\n", "abcde"},
  };
  for (const Case& c : cases) {
    ChunkedDecoder decoder;
    EXPECT_EQ(decoder.feed(c.body), c.decoded) << c.body;
    EXPECT_TRUE(decoder.finished()) << c.body;
  }

  ChunkedDecoder partial;
  EXPECT_EQ(partial.feed("5\r\nhel"), "");
  // Completes the first chunk and leaves `3` and a lone CR pending. The LF in the next piece then
  // ends that size line, and `abc` comes out before its closing CRLF has been seen.
  EXPECT_EQ(partial.feed("lo\r\n3\r"), "hello");
  EXPECT_EQ(partial.feed("\nabc"), "abc");
  EXPECT_FALSE(partial.finished());
}

TEST(ChunkedDecoder, MalformedIsSticky) {
  for (const std::string_view body : {"GG\r\n", "\r\n-\r\n", " \r\n", "+\r\n",
                                      "1ffffffffffffffff\r\n"}) {
    ChunkedDecoder decoder;
    EXPECT_EQ(decoder.feed(body), "") << body;
    EXPECT_TRUE(decoder.malformed()) << body;
    EXPECT_EQ(decoder.feed("3\r\nabc\r\n"), "");
  }
  // A bad size line drops what the same piece decoded before it.
  ChunkedDecoder decoder;
  EXPECT_EQ(decoder.feed("2\r\nab\r\nzz\r\n"), "");
  EXPECT_TRUE(decoder.malformed());
}

TEST(ChunkedDecoder, OverflowIsSticky) {
  ChunkedDecoder decoder;
  // Hexadecimal 800001 is 8388609, one past the limit, yet the size line alone is no overflow. The
  // flag is set when the pending text grows too long: 8 bytes are held and 8388608 more arrive.
  EXPECT_EQ(decoder.feed("800001\r\n"), "");
  EXPECT_EQ(decoder.feed(std::string(kBodyLimit, 'x')), "");
  EXPECT_TRUE(decoder.overflowed());
  EXPECT_EQ(decoder.feed("1\r\nx\r\n"), "");
}

TEST(SseAccumulator, OnePayloadPerDataLine) {
  SseAccumulator events;
  EXPECT_EQ(events.feed("data: {\"type\":\"a\"}\n\ndata: second\r\n"),
            (std::vector<std::string>{"{\"type\":\"a\"}", "second"}));
  // Empty data, other fields and comment lines yield no payload, yet they are consumed and don't
  // disturb the event that follows.
  EXPECT_EQ(events.feed("data:\ndata:   \nevent: message\nid: 3\n: comment\n"),
            std::vector<std::string>{});
  EXPECT_EQ(events.feed("data: pend"), std::vector<std::string>{});
  EXPECT_EQ(events.feed("ing\n"), std::vector<std::string>{"pending"});
}

TEST(SseAccumulator, CharacterSplitBetweenPiecesStaysWhole) {
  SseAccumulator events;
  // The bytes C3 A9 are one UTF-8 character; decoding the first alone would have replaced it.
  EXPECT_EQ(events.feed("data: caf\xc3"), std::vector<std::string>{});
  EXPECT_EQ(events.feed("\xa9\n"), std::vector<std::string>{"caf\xc3\xa9"});
}

TEST(SseAccumulator, OverflowIsSticky) {
  SseAccumulator events;
  EXPECT_EQ(events.feed(std::string(kBodyLimit + 1, 'x')), std::vector<std::string>{});
  EXPECT_TRUE(events.overflowed());
  EXPECT_EQ(events.feed("\ndata: x\n"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::http
