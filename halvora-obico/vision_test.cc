/*
 * Runs `ObicoVision` against a scripted `TestServer` on loopback and compares whole messages and
 * raw requests. The tests cover the token and login rules, image fetching with its type, size,
 * time and address limits, the acknowledgement post, and one notification read. Since loopback is
 * itself refused as an internal address, a test that means to reach the server must configure it
 * as the API or the camera. The server gives its replies in order, one per connection, so the
 * number and order of fetches in a test must match its list.
 */
#include "halvora-obico/vision.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "halvora-obico/test_server.h"

namespace halvora::obico {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

// 8 × 1024 × 1024, the default of `ObicoLimits::max_bytes`. The size test spells the same number
// out in its expected message, so the two change together.
constexpr std::int64_t kMaxBytes = 8'388'608;

// Dereferences without a check, so it is only for addresses known to parse.
WebAddress address(std::string_view text) { return *WebAddress::make(text); }

ObicoApi api_at(std::string_view url) { return {address(url), *AccessToken::make("tok-123")}; }

// `with_api` returns a new object by value, so nothing here refers to the temporary that `make`
// gave.
ObicoVision vision(std::optional<ObicoApi> api, std::chrono::milliseconds timeout = 10s) {
  return ObicoVision::make({kMaxBytes, timeout})->with_api(std::move(api));
}

// `headers` is either empty or a run of lines that each end in CRLF; the `Connection` line follows
// directly. With no declared length, the body ends where the server closes the connection.
std::string response(std::string_view status, std::string_view headers, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\n{}Connection: close\r\n\r\n{}", status, headers, body);
}

// The body is a run of `x`, not a PNG, yet the tests expect it to be fetched: what counts is the
// declared type, not the bytes.
std::string image_response(std::size_t size) {
  return response("200 OK", fmt::format("Content-Type: image/png\r\nContent-Length: {}\r\n", size),
                  std::string(size, 'x'));
}

// A loopback port nothing listens on.
std::string closed_url() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The zeroed address leaves port 0, which asks the system to pick a free one; `getsockname` then
  // tells which. As `listen` is never called and the socket is closed, connecting to that port is
  // refused.
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
}

// Folds success and failure into one string, so a table can hold "fetched" beside the error texts
// and a mismatch prints the real reason.
std::string message(const VisionResult<FetchedImage>& result) {
  return result ? "fetched" : result.error().message();
}

// Whitespace around a token is cut, whitespace inside it is a refusal. Input that is nothing but
// whitespace trims to empty and gets the reason for an empty token.
TEST(AccessTokenTest, TrimsAndRefuses) {
  EXPECT_EQ(AccessToken::make("  abc-DEF_123  ")->secret(), "abc-DEF_123");
  for (std::string_view empty : {"", "   ", "\t\n"}) {
    EXPECT_EQ(AccessToken::make(empty).error().message(),
              "it is empty, and Obico's API refuses a request carrying no token");
  }
  // One case for each way out of the range 0x21 to 0x7E: a space, a tab, a two-byte UTF-8 letter,
  // a line break that would start a second header, and DEL, the first value above the range.
  for (std::string_view bad : {"a b", "a\tb", "t\xC3\xB6k", "tok\r\nX-Injected: 1", "tok\x7F"}) {
    EXPECT_EQ(AccessToken::make(bad).error().message(),
              "it carries a space or a character outside printable ASCII, which no "
              "`Authorization` header carries intact")
        << bad;
  }
}

// The content type comes back with its letter case and its parameter untouched, and the bytes
// above 0x7F arrive unchanged.
TEST(FetchImageTest, GivesTheBodyAndItsContentTypeAsSent) {
  TestServer server({{response("200 OK",
                               "Content-Type: image/JPEG; charset=binary\r\nContent-Length: 3\r\n",
                               "\xFF\xD8\xFF")}});
  // Naming the server as the API is what lets this loopback address be fetched at all.
  auto image = vision(api_at(server.url("/"))).fetch_image(address(server.url("/frames/1.jpg")));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->bytes, (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  EXPECT_EQ(image->content_type, "image/JPEG; charset=binary");
  const std::string request = server.requests().at(0);
  EXPECT_TRUE(request.starts_with("GET /frames/1.jpg HTTP/1.1\r\n")) << request;
  // The API token is for acknowledgements; an image request goes without it even when it is sent
  // to the API's own host.
  EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
}

// Covers replies refused for their type, their status or their declared length. `{url}` in an
// expected message stands for the address as it is shown.
TEST(FetchImageTest, RefusesWhatIsNotAnImage) {
  struct Case {
    std::string reply;
    std::string message;
  };
  // A missing type and one with bytes outside ASCII both appear as an empty name, hence the
  // messages that begin with a space. A status such as 404 is shown with its phrase, but 460
  // appears as a bare number: the server's own word `Whatever` is not repeated.
  const Case cases[] = {
      {response("200 OK", "Content-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n", "hi"),
       "text/html; charset=utf-8 is not a content type this port accepts"},
      {response("200 OK", "Content-Length: 2\r\n", "hi"),
       " is not a content type this port accepts"},
      {response("204 No Content", "", ""), " is not a content type this port accepts"},
      {response("200 OK", "Content-Type: image/p\xC3\xA9g\r\nContent-Length: 2\r\n", "hi"),
       " is not a content type this port accepts"},
      {response("404 Not Found", "Content-Type: image/png\r\nContent-Length: 2\r\n", "hi"),
       "the source is unreachable: {url} answered 404 Not Found"},
      {response("500 Internal Server Error", "Content-Length: 0\r\n", ""),
       "the source is unreachable: {url} answered 500 Internal Server Error"},
      // Redirects are not followed.
      {response("302 Found", "Location: http://127.0.0.1:1/elsewhere.png\r\nContent-Length: 0\r\n",
                ""),
       "the source is unreachable: {url} answered 302 Found"},
      {response("460 Whatever", "Content-Length: 0\r\n", ""),
       "the source is unreachable: {url} answered 460"},
      // Two lengths, or a list of them: which holds cannot be known.
      {response("200 OK", "Content-Type: image/png\r\nContent-Length: 2\r\nContent-Length: 4\r\n",
                "hi"),
       "the source is unreachable: {url} declared the length of its answer more than once"},
      {response("200 OK", "Content-Type: image/png\r\nContent-Length: 2, 4\r\n", "hi"),
       "the source is unreachable: {url} declared the length of its answer more than once"},
  };
  for (const Case& c : cases) {
    TestServer server({{c.reply}});
    // A signed address: its query and fragment are never shown.
    const std::string url = server.url("/x.png");
    // The request carries a query and a fragment, and the message must show each as its mark and
    // an ellipsis, `?…#…`. The pattern comes from the table at run time, so it needs
    // `fmt::runtime`.
    EXPECT_EQ(message(vision(api_at(server.url("")))
                          .fetch_image(address(url + "?X-Amz-Signature=secret#frame"))),
              fmt::format(fmt::runtime(c.message), fmt::arg("url", url + "?\u2026#\u2026")))
        << c.reply;
  }
}

// The limit is inclusive: 8388608 bytes are fetched and 8388609 are refused, whether the size is
// declared, left open or sent in chunks.
TEST(FetchImageTest, HoldsToTheByteLimitDeclaredOrNot) {
  const std::string too_large = "what arrived is larger than the 8388608 byte limit";
  const std::string over(kMaxBytes + 1, 'x');
  struct Case {
    std::string_view name;
    TestServer::Reply reply;
    std::string message;
  };
  // Each reply named as one: g++ 12 otherwise warns that a reply's bytes may
  // be destroyed before they were made.
  using Reply = TestServer::Reply;
  // The two held replies send a head and then nothing, so a client that waited for the body would
  // report a time-out instead of the size. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and must still count as too large. The chunked body sends a first chunk
  // of 800000 in hexadecimal, which is exactly the limit, and then a chunk of one byte that passes
  // it.
  const Case cases[] = {
      {"declared, exactly the limit", Reply{image_response(kMaxBytes)}, "fetched"},
      {"undeclared, exactly the limit",
       Reply{response("200 OK", "Content-Type: image/png\r\n", std::string(kMaxBytes, 'x'))},
       "fetched"},
      // Held open with no body: refused on the declaration alone.
      {"declared, one byte over",
       Reply{response("200 OK",
                      fmt::format("Content-Type: image/png\r\nContent-Length: {}\r\n",
                                  kMaxBytes + 1),
                      ""),
             true},
       too_large},
      {"declared beyond the signed range",
       Reply{response("200 OK",
                      "Content-Type: image/png\r\nContent-Length: 9223372036854775808\r\n", ""),
             true},
       too_large},
      {"undeclared, one byte over", Reply{response("200 OK", "Content-Type: image/png\r\n", over)},
       too_large},
      {"chunked, one byte over",
       Reply{response("200 OK", "Content-Type: image/png\r\nTransfer-Encoding: chunked\r\n",
                      fmt::format("{:x}\r\n{}\r\n1\r\nx\r\n0\r\n\r\n", kMaxBytes,
                                  std::string(kMaxBytes, 'x')))},
       too_large},
  };
  for (const Case& c : cases) {
    TestServer server({c.reply});
    auto image = vision(api_at(server.url(""))).fetch_image(address(server.url("/big.png")));
    EXPECT_EQ(message(image), c.message) << c.name;
    // Only the two cases at the exact limit get here; the check shows that nothing was cut off to
    // fit.
    if (image) {
      EXPECT_EQ(image->bytes.size(), static_cast<std::size_t>(kMaxBytes)) << c.name;
    }
  }
}

// Keeps a source that accepts but never answers apart from one that cannot be connected to.
TEST(FetchImageTest, ReportsTimeOutsAndUnreachableSources) {
  // An empty reply with `hold` set: the server reads the request, sends nothing and keeps the
  // connection open, so only the client's 200 ms limit ends the wait.
  TestServer silent({{"", true}});
  EXPECT_EQ(message(vision(api_at(silent.url("")), 200ms).fetch_image(address(silent.url("/a")))),
            "the source took too long");

  const std::string closed = closed_url();
  // Only the start is compared; the connection failure's exact words are checked in the
  // acknowledgement test.
  EXPECT_TRUE(message(vision(api_at(closed)).fetch_image(address(closed + "/a.png")))
                  .starts_with("the source is unreachable: "));
}

// An address is judged by where it leads, however it is written, and the message names both the
// address reached and its kind.
TEST(FetchImageTest, RefusesInternalAddressesBeforeConnecting) {
  struct Case {
    std::string_view url;
    std::string_view leads_to;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/x.jpg", "127.0.0.1, a loopback address"},
      {"https://127.8.9.10/x.jpg", "127.8.9.10, a loopback address"},
      {"http://10.20.30.40/x.jpg", "10.20.30.40, a private address"},
      {"http://172.20.0.5/x.jpg", "172.20.0.5, a private address"},
      {"http://192.168.1.10/webcam/?action=snapshot", "192.168.1.10, a private address"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254, a link-local address"},
      {"http://0.0.0.0:8080/x.jpg", "0.0.0.0, an unspecified address"},
      {"http://[::1]:8080/x.jpg", "::1, a loopback address"},
      {"http://[::]/x.jpg", "::, an unspecified address"},
      {"http://[fe80::1]/x.jpg", "fe80::1, a link-local address"},
      {"http://[fd00::7]/x.jpg", "fd00::7, a private address"},
      {"http://[::ffff:192.168.0.1]/x.jpg", "::ffff:192.168.0.1, a private address"},
      {"http://[::127.0.0.1]/x.jpg", "::127.0.0.1, a loopback address"},
      {"http://[::10.0.0.8]/x.jpg", "::10.0.0.8, a private address"},
      {"http://100.64.12.1/x.jpg", "100.64.12.1, a private address"},
      {"http://0x7f000001/x.jpg", "127.0.0.1, a loopback address"},
      {"HTTP://LOCALHOST:1/x.jpg", "a loopback address"},
  };
  // The configured server is elsewhere: only its own host would be trusted.
  ObicoVision port = vision(api_at("https://obico.example"), 200ms);
  for (const Case& c : cases) {
    const std::string text = message(port.fetch_image(address(c.url)));
    // Shown as a log line may show it: "http://192.168.1.10/webcam/?…".
    EXPECT_TRUE(text.starts_with(
        fmt::format("the source is unreachable: {} is not fetched: it leads to ", address(c.url).shown())))
        << text;
    // The address is searched for apart from the prefix, because the text goes on after it.
    EXPECT_NE(text.find(c.leads_to), std::string::npos) << text;
  }
  // With neither API nor camera configured nothing internal is trusted. This one case compares the
  // whole sentence, including the closing explanation that the table leaves out.
  EXPECT_EQ(message(vision(std::nullopt).fetch_image(address("http://10.0.0.1/a.jpg"))),
            "the source is unreachable: http://10.0.0.1/a.jpg is not fetched: it leads to "
            "10.0.0.1, a private address, and inside the network only the configured Obico server "
            "and camera are fetched from");
}

// Trust covers scheme, host and port together: any path on a configured origin is fetched, and a
// change in one of the three is refused.
TEST(FetchImageTest, TrustsTheOriginsOfTheConfiguredServerAndCamera) {
  // Two replies for the two fetches that are to succeed; the refused ones need none.
  TestServer server({{image_response(4)}, {image_response(4)}});
  // The camera alone, no API.
  ObicoVision camera = ObicoVision::make({kMaxBytes, 10s})
                           ->with_api(std::nullopt)
                           .with_camera(address(server.url("/webcam/?action=snapshot")));
  EXPECT_EQ(message(camera.fetch_image(address(server.url("/webcam/?action=snapshot")))), "fetched");
  // The host is trusted, not only the one address.
  EXPECT_EQ(message(vision(api_at(server.url("/obico/"))).fetch_image(address(server.url("/other.png")))),
            "fetched");
  // Another name of the same machine is not the configured host, nor is
  // another port or scheme of the configured host trusted.
  const std::string port = server.url("").substr(16);
  const std::vector<std::string> untrusted = {
      "http://localhost" + port + "/x.png",
      "http://127.0.0.1:1/x.png",
      "https://127.0.0.1" + port + "/x.png",
  };
  for (const std::string& url : untrusted) {
    EXPECT_NE(message(vision(api_at(server.url(""))).fetch_image(address(url))).find("is not fetched"),
              std::string::npos)
        << url;
    // The same addresses are tried with only a camera configured, so trust given through the
    // camera is shown to be as narrow as trust given through the API.
    EXPECT_NE(message(camera.fetch_image(address(url))).find("is not fetched"), std::string::npos)
        << url;
  }
}

// Only the ends are trimmed: the inner space and the second colon belong to the password and must
// survive.
TEST(CameraLoginTest, TakesOneLineWithAUserAndRefusesTheRest) {
  EXPECT_EQ(CameraLogin::make("  admin:s3 cr:3t\n")->secret(), "admin:s3 cr:3t");
  EXPECT_EQ(CameraLogin::make("admin:")->secret(), "admin:");
  struct Case {
    std::string_view text;
    std::string_view refusal;
  };
  // The order of the checks shows here: a login of two lines is reported as such, not as one with
  // a control character, though a newline is both.
  const Case cases[] = {
      {"", "it holds nothing"},
      {" \n", "it holds nothing"},
      {"admin:one\nadmin:two", "it holds more than one line"},
      {"admin:a\tb", "it carries a control character, which no `Authorization` header carries intact"},
      {"admin", "it holds no `:`, which stands between the camera's user and its password "
                "(`user:password`)"},
      {":s3cr3t", "it names no user before the `:`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CameraLogin::make(c.text).error().message(), c.refusal) << c.text;
  }
}

// The login goes with the exact snapshot address, and the hint about correcting or adding it
// appears for that address alone.
TEST(FetchImageTest, SendsTheCamerasLoginToItsAddressAlone) {
  const std::string unauthorized =
      response("401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\nContent-Length: 0\r\n", "");
  // The replies match the five fetches below: the snapshot, an alert picture, the snapshot refused
  // with a login, the snapshot refused without one, and an alert picture refused. Adding or moving
  // a fetch shifts every reply after it.
  TestServer server({{image_response(4)}, {image_response(4)}, {unauthorized}, {unauthorized},
                     {unauthorized}});
  const WebAddress snapshot = address(server.url("/webcam/?action=snapshot"));
  ObicoVision camera = ObicoVision::make({kMaxBytes, 10s})
                           ->with_api(api_at(server.url("/")))
                           .with_camera(snapshot, *CameraLogin::make("admin:s3cr3t"));
  EXPECT_EQ(message(camera.fetch_image(snapshot)), "fetched");
  // An alert's picture on the same host is no camera's.
  EXPECT_EQ(message(camera.fetch_image(address(server.url("/alerts/1.png")))), "fetched");
  EXPECT_EQ(message(camera.fetch_image(snapshot)),
            "the source is unreachable: " + snapshot.shown() +
                " answered 401 Unauthorized: the camera refused the login in the file "
                "`camera.credentials_file` names; correct the user and the password there "
                "(`user:password`) and restart");
  // Leaving the login out clears it in the copy, while `camera` keeps its own. The answer is the
  // same 401, but the hint now asks for a login instead of a correction.
  ObicoVision without = camera.with_camera(snapshot);
  EXPECT_EQ(message(without.fetch_image(snapshot)),
            "the source is unreachable: " + snapshot.shown() +
                " answered 401 Unauthorized: the camera asks for a login; write its "
                "`user:password` in a file only the server's user may read, name it in "
                "`camera.credentials_file` and restart");
  // The same 401 from another path on the camera's host ends after the status: the camera's login
  // has no bearing on this picture.
  EXPECT_EQ(message(camera.fetch_image(address(server.url("/alerts/2.png")))),
            "the source is unreachable: " + address(server.url("/alerts/2.png")).shown() +
                " answered 401 Unauthorized");

  const std::vector<std::string> requests = server.requests();
  // Five requests for five fetches also shows that a 401 is not followed by a second try. It is an
  // ASSERT because the lines below index into the list.
  ASSERT_EQ(requests.size(), 5u);
  // The CRLF at both ends makes the search match one whole header line, not part of a longer one.
  const std::string basic = "\r\nAuthorization: Basic YWRtaW46czNjcjN0\r\n";
  EXPECT_NE(requests[0].find(basic), std::string::npos) << requests[0];
  EXPECT_NE(requests[2].find(basic), std::string::npos) << requests[2];
  // 1 and 4 are the alert pictures; 3 is the snapshot asked for by the copy without a login.
  for (const std::size_t other : {1u, 3u, 4u}) {
    EXPECT_EQ(requests[other].find("Authorization"), std::string::npos) << requests[other];
  }
}

// Checks the request as sent: method, path, bearer token and the lack of a body.
TEST(ClearDetectionTest, PostsTheAcknowledgementWithTheBearerToken) {
  TestServer server({{response("200 OK", "Content-Length: 0\r\n", "")}});
  // The base address ends in two slashes, and both must go for the path to begin with a single
  // one. The negative printer id goes into the path as it is; the two flags after it do not affect
  // the request.
  auto done = vision(api_at(server.url("//"))).clear_detection({-7, true, true});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  const std::string request = server.requests().at(0);
  EXPECT_TRUE(request.starts_with(
      "POST /api/v1/printers/-7/acknowledge_alert/?alert_overwrite=FAILED HTTP/1.1\r\n"))
      << request;
  EXPECT_NE(request.find("\r\nAuthorization: Bearer tok-123\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Content-Type"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\n")) << request;  // no body
}

// One block for each way an acknowledgement can end: success, a refusing status, a time-out, no
// connection and no configuration.
TEST(ClearDetectionTest, AnswersAndFailures) {
  {
    // Success on the head alone: the body is never read.
    TestServer server({{response("204 No Content", "Content-Length: 100000\r\n", ""), true}});
    // The head promises 100000 bytes that never come while the connection is held, so a client
    // that waited for them would fail after 10 seconds.
    EXPECT_TRUE(vision(api_at(server.url(""))).clear_detection({3, false, true}).has_value());
  }
  {
    TestServer server({{response("403 Forbidden", "Content-Length: 2\r\n", "no")}});
    auto done = vision(api_at(server.url("/"))).clear_detection({3, false, true});
    // The message shows the joined address with its query cut to `?…`. The base here has one
    // trailing slash and the expected text is built without it, so the joining is checked again.
    EXPECT_EQ(done.error().message(),
              fmt::format("the source is unreachable: {}/api/v1/printers/3/acknowledge_alert/"
                          "?\u2026 answered 403 Forbidden acknowledging the alert",
                          server.url("")));
  }
  {
    TestServer silent({{"", true}});
    EXPECT_EQ(vision(api_at(silent.url("")), 200ms).clear_detection({3, false, true}).error(),
              VisionError{VisionError::TimedOut{}});
  }
  const std::string closed = closed_url();
  EXPECT_EQ(vision(api_at(closed)).clear_detection({3, false, true}).error().message(),
            fmt::format("the source is unreachable: {}/api/v1/printers/3/acknowledge_alert/"
                        "?\u2026 could not be reached: Couldn't connect to server",
                        closed));
  // With no API the call fails before any address is built, so no server is needed.
  EXPECT_EQ(vision(std::nullopt).clear_detection({3, false, true}).error().message(),
            "the provider is not configured for this: no [obico] url and access_token are "
            "configured, so Obico cannot be told its detection was handled");
}

// Reading a post uses neither API nor camera, so an unconfigured port will do.
TEST(ObicoVisionTest, NormalizesAPostAsItArrives) {
  // The body has no `print` and no `img_url`, and its event has no flags. A notification may lack
  // all of these; a failure alert lists them without such a mark.
  const std::string body = R"({"event":{"type":"PrintStarted"},"printer":{"id":1,"name":"p"}})";
  const Timestamp before = Timestamp::now();
  auto alert = vision(std::nullopt).normalize({body.begin(), body.end()}, "application/json");
  ASSERT_TRUE(alert.has_value()) << alert.error().message();
  EXPECT_EQ(alert->source, "obico");
  // The time of arrival is stamped during the call, not taken from the body, so it must lie
  // between the readings taken before and after.
  EXPECT_GE(alert->received_at, before);
  EXPECT_LE(alert->received_at, Timestamp::now());
}

}  // namespace
}  // namespace halvora::obico
