#include "halvora-server/http/http_head.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

namespace halvora_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string_view trimmed(beast::string_view value) {
  std::string_view text(value.data(), value.size());
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HeadRead refused(http::status status, unsigned version, std::string why) {
  return {HeadRead::State::refused, 0, HeadRefusal{status, version, std::move(why)}};
}

// Why a head's framing is refused; none when it is sound. A body is
// declared by one plain `Content-Length`, or by `Transfer-Encoding: chunked`
// alone: a proxy in front may read any other form differently, and what it
// took for a body this server would read as the next request.
std::optional<HeadRead> framing_refusal(const http::request_header<>& head) {
  const unsigned version = head.version();
  std::size_t lengths = 0;
  std::size_t codings = 0;
  std::size_t hosts = 0;
  bool listed_length = false;
  bool only_chunked = true;
  for (const auto& field : head) {
    switch (field.name()) {
      case http::field::content_length:
        ++lengths;
        listed_length = listed_length || trimmed(field.value()).find(',') != std::string_view::npos;
        break;
      case http::field::transfer_encoding:
        ++codings;
        only_chunked = only_chunked && beast::iequals(trimmed(field.value()), "chunked");
        break;
      case http::field::host:
        ++hosts;
        break;
      default:
        break;
    }
  }
  // HTTP/1.0 has no transfer codings: a proxy of that age reads the body by
  // its length or to the end of the connection, never as chunks.
  if (version < 11 && codings > 0) {
    return refused(http::status::bad_request, version,
                   "an HTTP/1.0 request carries no `Transfer-Encoding`; declare the body's "
                   "length with `Content-Length`");
  }
  if (lengths > 1 || listed_length) {
    return refused(http::status::bad_request, version,
                   "a request declares its body's length once, as one number");
  }
  if (codings > 0 && lengths > 0) {
    return refused(http::status::bad_request, version,
                   "a request declares its body either by `Content-Length` or by "
                   "`Transfer-Encoding`, never both");
  }
  if (codings > 1 || !only_chunked) {
    return refused(http::status::not_implemented, version,
                   "this server reads no transfer coding but `chunked`, alone");
  }
  if (version >= 11 && hosts != 1) {
    return refused(http::status::bad_request, version,
                   "an HTTP/1.1 request carries one `Host` header");
  }
  return std::nullopt;
}

// A target in absolute form ("http://host:port/path?query") that names this
// server becomes its path; one that names another is refused, as this
// server is no proxy.
std::optional<HeadRead> read_absolute_target(http::request_header<>& head, const HeadSite& site) {
  const std::string_view target(head.target().data(), head.target().size());
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const unsigned version = head.version();
  if (!beast::iequals(target.substr(0, scheme_end), "http")) {
    return refused(http::status::bad_request, version,
                   "this server reads a target in absolute form only as `http://` and its own "
                   "address; send the path alone");
  }
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  const auto host = head.find(http::field::host);
  const bool ours =
      !authority.empty() &&
      ((host != head.end() && beast::iequals(trimmed(host->value()), authority)) ||
       std::ranges::any_of(site.authorities,
                           [&](const std::string& own) { return beast::iequals(own, authority); }));
  if (!ours) {
    return refused(http::status::bad_request, version,
                   "the request's target names another server than this one, and this server "
                   "forwards nothing; send the path alone");
  }
  const std::string_view given = rest.substr(authority_end);
  std::string path;
  path.reserve(given.size() + 1);
  if (!given.starts_with('/')) path += '/';
  path += given;
  head.target(path);
  return std::nullopt;
}

}  // namespace

HeadRead read_head(std::string_view bytes, HeadParser& parser, const HeadSite& site) {
  const std::size_t end = bytes.find("\r\n\r\n");
  const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end + 4);
  // A line that begins with a space or a tab continues the line before it
  // in an old form that a proxy may instead read as a header of its own
  // (` Content-Length: 5`): refused before anything reads the head.
  for (std::size_t line_end = head.find('\n'); line_end != std::string_view::npos && line_end + 1 < head.size();
       line_end = head.find('\n', line_end + 1)) {
    const char next = head[line_end + 1];
    if (next == ' ' || next == '\t') {
      return refused(http::status::bad_request, 11,
                     "a header line begins with a space or a tab (a folded line), which this "
                     "server does not read; send each header on a line of its own");
    }
  }
  // Without its end, a head of `kHeadLimit` bytes already cannot end within them.
  if (end == std::string_view::npos && bytes.size() < kHeadLimit) return {};
  if (end == std::string_view::npos || head.size() > kHeadLimit) {
    return refused(http::status::request_header_fields_too_large, 11,
                   "the request's head is longer than the 8 KiB this server reads");
  }

  parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code error;
  const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), error);
  if (error || !parser.is_header_done() || used != head.size()) {
    return refused(http::status::bad_request, 11, "the request is not HTTP/1.1 it can read");
  }
  auto& message = parser.get();
  if (auto refusal = framing_refusal(message)) return std::move(*refusal);
  if (auto refusal = read_absolute_target(message, site)) return std::move(*refusal);
  return {HeadRead::State::whole, used, std::nullopt};
}

}  // namespace halvora_server
