// Feeds arbitrary bytes to the HTTP head reader, as they would arrive on a
// connection, then what follows the head to the body parser the transport
// would read it with; aborts when a head that passed breaks a promise the
// reader makes: no folded line, one framing of the body, no transfer coding
// in HTTP/1.0, a target that is a path once it named this server.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "halvora-server/http_head.h"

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

void check_head(std::string_view head, const HeadParser& parser) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') fail("a folded line passed", head);
  }
  const auto& message = parser.get();
  std::size_t lengths = 0;
  std::size_t codings = 0;
  for (const auto& field : message) {
    if (field.name() == http::field::content_length) ++lengths;
    if (field.name() == http::field::transfer_encoding) ++codings;
  }
  if (lengths > 1 || codings > 1 || (lengths > 0 && codings > 0)) fail("two framings passed", head);
  if (message.version() < 11 && codings > 0) fail("a coding in HTTP/1.0 passed", head);
  if (codings > 0 && !parser.chunked()) fail("a coding other than chunked passed", head);
  const std::string_view target(message.target().data(), message.target().size());
  if (target.find("://") != std::string_view::npos && !target.starts_with("/")) {
    fail("an absolute target was left as it came", head);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HeadParser parser;
  // The transport asks again with every read: every prefix must be read as
  // the whole is, or as wanting more.
  const HeadRead read = halvora_server::read_head(bytes, parser, kSite);
  if (read.state == HeadRead::State::refused && !read.refusal) fail("a refusal without why", bytes);
  if (read.state != HeadRead::State::whole) return 0;
  if (read.used == 0 || read.used > size) fail("a head of no length, or longer than its bytes", bytes);
  check_head(bytes.substr(0, read.used), parser);
  HeadParser again;
  const HeadRead prefix = halvora_server::read_head(bytes.substr(0, read.used - 1), again, kSite);
  if (prefix.state == HeadRead::State::whole) fail("a head was whole before its end", bytes);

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
