// Feeds arbitrary bytes to the HTTP head reader, as they would arrive on a
// connection, then what follows the head to the body parser the transport
// would read it with. A head the reader passes is read again, plainly and
// apart from the reader, from its raw lines; the target aborts when the two
// disagree or the head breaks a promise the reader makes: no folded line,
// one framing of the body, no transfer coding in HTTP/1.0, one `Host` in
// HTTP/1.1, a target that is a path once it named this server.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "halvora-server/http/http_head.h"

namespace {

namespace http = boost::beast::http;
using halvora_server::HeadParser;
using halvora_server::HeadRead;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "broken promise: %s\n%.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

const halvora_server::HeadSite kSite{{"127.0.0.1:8420", "[::1]:8420"}};

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A head as its raw lines say, read without the reader or its parser.
struct PlainHead {
  std::string_view target;
  unsigned version = 0;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// `head` ends with its empty line. Each line ends with CR LF and holds no
// other CR or LF; the request line is a method, a target and a version
// apart by one space each; each header line is a name, a colon and a value.
PlainHead plain_read(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) fail("a line without its CR LF passed", head);
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  if (lines.size() < 2 || !lines.back().empty()) fail("a head without its empty line passed", head);
  lines.pop_back();
  for (const auto line : lines) {
    if (line.find_first_of("\r\n") != std::string_view::npos) fail("a bare CR or LF passed", head);
  }
  PlainHead plain;
  const std::string_view request = lines.front();
  const std::size_t first = request.find(' ');
  const std::size_t last = request.rfind(' ');
  if (first == std::string_view::npos || first == last) fail("a request line passed", head);
  plain.target = request.substr(first + 1, last - first - 1);
  const std::string_view version = request.substr(last + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    fail("a version that is none passed", head);
  }
  plain.version = unsigned(version[5] - '0') * 10 + unsigned(version[7] - '0');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.front() == ' ' || line.front() == '\t') fail("a folded line passed", head);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) fail("a line with no name passed", head);
    const std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) fail("a blank in a name passed", head);
    plain.fields.emplace_back(name, without_blanks(line.substr(colon + 1)));
  }
  return plain;
}

// The path a target names once the reader has read it: an absolute target
// that names this server becomes its path; any other is left as it came.
void check_target(const PlainHead& plain, std::string_view host, std::string_view read,
                  std::string_view head) {
  const std::string_view target = plain.target;
  const std::size_t scheme = target.find("://");
  if (target.starts_with("/") || target == "*" || scheme == std::string_view::npos) {
    if (read != target) fail("a target was changed", head);
    return;
  }
  if (!same_letters(target.substr(0, scheme), "http")) fail("another scheme passed", head);
  const std::string_view rest = target.substr(scheme + 3);
  std::size_t authority_end = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '/' || rest[i] == '?' || rest[i] == '#') {
      authority_end = i;
      break;
    }
  }
  const std::string_view authority = rest.substr(0, authority_end);
  bool ours = !authority.empty() && same_letters(host, authority);
  for (const auto& own : kSite.authorities) ours = ours || same_letters(own, authority);
  if (!ours) fail("another server's target passed", head);
  std::string path(rest.substr(authority_end));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (read != path) fail("an absolute target was not read as its path", head);
}

void check_head(std::string_view head, const HeadParser& parser) {
  if (head.size() > halvora_server::kHeadLimit) fail("a head over the limit passed", head);
  const PlainHead plain = plain_read(head);
  const auto& message = parser.get();
  if (message.version() != plain.version) fail("the version was read otherwise", head);
  std::size_t parsed = 0;
  for (auto it = message.begin(); it != message.end(); ++it) ++parsed;
  if (parsed != plain.fields.size()) fail("the header lines were counted otherwise", head);

  std::size_t lengths = 0;
  std::size_t codings = 0;
  std::size_t hosts = 0;
  std::string_view host;
  for (const auto& [name, value] : plain.fields) {
    if (same_letters(name, "content-length")) {
      ++lengths;
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
        fail("a length that is no number passed", head);
      }
    } else if (same_letters(name, "transfer-encoding")) {
      ++codings;
      if (!same_letters(value, "chunked")) fail("a coding other than chunked passed", head);
    } else if (same_letters(name, "host")) {
      // The reader, like a proxy, takes the first.
      if (++hosts == 1) host = value;
    }
  }
  if (lengths + codings > 1) fail("two framings passed", head);
  if (plain.version < 11 && codings > 0) fail("a coding in HTTP/1.0 passed", head);
  if (plain.version >= 11 && hosts != 1) fail("an HTTP/1.1 head without one host passed", head);
  if ((codings > 0) != parser.chunked()) fail("chunking was read otherwise", head);
  check_target(plain, host,
               std::string_view(message.target().data(), message.target().size()), head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeadParser parser;
  const HeadRead read = halvora_server::read_head(bytes, parser, kSite);
  if (read.state == HeadRead::State::refused && !read.refusal) fail("a refusal without why", bytes);
  if (read.state != HeadRead::State::whole) return 0;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || read.used != end + 4) {
    fail("a head did not end at its first empty line", bytes);
  }
  check_head(bytes.substr(0, read.used), parser);

  // The transport asks again with every read, and a read may end anywhere:
  // the head alone is read as with what follows it, and every prefix short
  // of its end wants more. A long head has its last prefix checked only,
  // to keep each run short.
  HeadParser alone;
  const HeadRead head_alone = halvora_server::read_head(bytes.substr(0, read.used), alone, kSite);
  if (head_alone.state != HeadRead::State::whole || head_alone.used != read.used) {
    fail("what follows a head changed how it was read", bytes);
  }
  const std::size_t first_prefix = read.used <= 512 ? 0 : read.used - 1;
  for (std::size_t cut = first_prefix; cut < read.used; ++cut) {
    HeadParser again;
    const HeadRead prefix = halvora_server::read_head(bytes.substr(0, cut), again, kSite);
    if (prefix.state != HeadRead::State::more) fail("a prefix of a head did not want more", bytes);
  }

  // The body, read as the transport reads it.
  http::request_parser<http::string_body> body(std::move(parser));
  body.body_limit(1 << 16);
  std::string_view rest = bytes.substr(read.used);
  while (!body.is_done() && !rest.empty()) {
    boost::beast::error_code error;
    const std::size_t used = body.put(boost::asio::buffer(rest.data(), rest.size()), error);
    if (error == http::error::need_more && used == 0) break;
    if (error && error != http::error::need_more) break;
    if (used > rest.size()) fail("the body parser took more than it was given", bytes);
    rest.remove_prefix(used);
  }
  return 0;
}
