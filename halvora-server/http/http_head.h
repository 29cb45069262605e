// A request's head read from raw bytes, without a socket: the checks every
// head passes before the service sees it, so that a proxy in front and this
// server read the same request from the same bytes. The transport feeds it
// what has arrived; the fuzz target feeds it anything.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

namespace halvora_server {

using HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// The longest head read, its request line and header lines together.
inline constexpr std::size_t kHeadLimit = 8192;

// Why a head is refused: the status and the sentence of the answer, which
// is sent with `Connection: close`.
struct HeadRefusal {
  boost::beast::http::status status;
  unsigned version = 11;
  std::string why;
};

struct HeadRead {
  enum class State {
    // No whole head yet: read more and ask again.
    more,
    // The parser holds the head; `used` bytes of the input were its own.
    whole,
    // Answer `refusal` and close.
    refused,
  };
  State state = State::more;
  std::size_t used = 0;
  std::optional<HeadRefusal> refusal{};
};

// This server's own names, for a target in absolute form: its listen
// address as "host:port" (an IPv6 host in brackets).
struct HeadSite {
  std::vector<std::string> authorities;
};

// Reads one head from the start of `bytes` into `parser` (fresh, its body
// limit the caller's), once the head has arrived whole. Refuses a header
// line that begins with a space or a tab (a folded line, which a proxy may
// read as a header of its own) before the parser sees the head, a head
// longer than `kHeadLimit`, a head that is no HTTP/1.x, any framing but one
// `Content-Length` or `Transfer-Encoding: chunked` alone, a transfer coding
// in an HTTP/1.0 request, and an HTTP/1.1 request without one `Host`. A
// target in absolute form naming this server (its `Host` or an authority of
// `site`) is read as its path; one naming another server is refused.
HeadRead read_head(std::string_view bytes, HeadParser& parser, const HeadSite& site);

}  // namespace halvora_server
