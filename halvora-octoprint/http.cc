/*
 * A small HTTP/1.1 client that opens one connection per request and asks the server to close it
 * afterwards. send() reads the whole answer into memory and hands it to parse(), which is lenient
 * about header fields. stream() reads only the head first, checks it strictly, and passes the body
 * of a 2xx answer to a Sink piece by piece through Source; other statuses are collected and go
 * through parse() as well. A single deadline, set at the start, covers connecting, writing and
 * reading. Failures come back as values of two kinds, unreachable and unreadable.
 */
#include "halvora-octoprint/http.h"

#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/refusal.h"
#include "codec/utf8.h"
#include "sockets/socket.h"

namespace halvora::octoprint::http {
namespace {

using Kind = TransportFailure::Kind;

// Used when resolving, connecting, writing or reading fails, and also when a body delivers fewer
// bytes than it declared.
std::unexpected<TransportFailure> unreachable(std::string message) {
  return std::unexpected(TransportFailure{Kind::kUnreachable, std::move(message)});
}
// Used when bytes did arrive but break a size limit or a rule of the format.
std::unexpected<TransportFailure> unreadable(std::string message) {
  return std::unexpected(TransportFailure{Kind::kUnreadable, std::move(message)});
}

std::string too_large() {
  return fmt::format("the response runs past {} bytes, more than this port reads", kMaxAnswer);
}

std::string head_too_large() {
  return fmt::format("the response's header block runs past {} bytes, more than this port reads",
                     kMaxHead);
}

std::string os_error(int error) { return std::strerror(error); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) { return codec::trim_unicode_space(text); }

// An unsigned number in `base`, one leading "+" allowed; none when it does not fit.
std::optional<std::uint64_t> unsigned_of(std::string_view text, unsigned base) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      d = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Tests before multiplying, so the value cannot wrap. In base 10 a last digit of 5 is allowed
    // after 1844674407370955161, which gives the 64-bit maximum, while a 6 is not.
    if (d >= base || value > (UINT64_MAX - d) / base) return std::nullopt;
    value = value * base + d;
  }
  return value;
}

// The pieces of `text` between CR LF pairs.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The result has at least one entry, even for a text without CR LF, so callers may take front()
  // unchecked. The entries are views, so the text must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
}

// The lines of a head block, the status line first, at most kMaxHeadLines.
Result<std::vector<std::string_view>> head_lines(std::string_view head) {
  auto lines = lines_of(head);
  // The status line counts towards the limit too.
  if (lines.size() > kMaxHeadLines) {
    return unreadable(fmt::format(
        "the response's header block runs past {} lines, more than this port reads",
        kMaxHeadLines));
  }
  return lines;
}

constexpr char kTwoLengths[] = "the response declares two different content lengths";

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, is_token_char);
}

// --- The connection ---------------------------------------------------------------

using sockets::Deadline;
using sockets::Socket;

// The host as the resolver takes it: an IPv6 literal without its brackets.
std::string resolvable(std::string_view host) {
  // Needed for the resolver alone; compose() writes the host with its brackets into the Host
  // field.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

Result<Socket> connect(const Endpoint& endpoint, Deadline deadline) {
  const std::string where = endpoint.shown();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (const int rc = ::getaddrinfo(resolvable(endpoint.host).c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno; the other codes have texts of their own.
    return unreachable(fmt::format("resolving {}: {}", where,
                                   rc == EAI_SYSTEM ? os_error(errno) : ::gai_strerror(rc)));
  }
  // Owns the resolver's list. The address passed to connect below points into it, so the list must
  // live until that call returns.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  if (found == nullptr) return unreachable(fmt::format("{} resolves to no address", where));

  // The first address only, as the resolver ordered them.
  auto socket = sockets::connect(found->ai_addr, found->ai_addrlen, deadline);
  if (!socket) {
    return unreachable(fmt::format("connecting to {}: {}", where, socket.error().message()));
  }
  return std::move(*socket);
}

std::string timed_out_or(const std::error_code& error) {
  if (error == std::errc::timed_out) return "the time-out passed without an answer";
  return error.message();
}

Result<void> write_all(const Socket& socket, const Endpoint& endpoint, std::string_view bytes,
                       Deadline deadline) {
  if (auto sent = sockets::send_all(socket.fd(), bytes, deadline); !sent) {
    return unreachable(
        fmt::format("writing to {}: {}", endpoint.shown(), timed_out_or(sent.error())));
  }
  return {};
}

// One read of at most kReadSize bytes appended to `into`; false once the peer closed.
Result<bool> read_some(const Socket& socket, const Endpoint& endpoint, std::string& into,
                       Deadline deadline) {
  // Grows the string first, receives straight into its tail and then cuts it back to what arrived,
  // or to the old size on failure. Resizing may move the bytes, so views into `into` do not
  // survive a call.
  const std::size_t had = into.size();
  into.resize(had + kReadSize);
  auto got = sockets::receive(socket.fd(), std::span(into.data() + had, kReadSize), deadline);
  if (!got) {
    into.resize(had);
    return unreachable(
        fmt::format("reading from {}: {}", endpoint.shown(), timed_out_or(got.error())));
  }
  into.resize(had + *got);
  return *got > 0;
}

// The end of the head block (where its blank line starts) once it has
// arrived; refuses a head that runs past kMaxHead bytes.
Result<std::optional<std::size_t>> head_end_in(std::string_view bytes) {
  // Four bytes more than kMaxHead, so a blank line that starts exactly at the limit is still
  // found.
  const std::size_t end = bytes.substr(0, kMaxHead + 4).find("\r\n\r\n");
  if (end != std::string_view::npos && end <= kMaxHead) return end;
  // This many bytes without a blank line mean that the head is too long. With fewer the question
  // is open, and the empty result tells the caller to read on.
  if (bytes.size() >= kMaxHead + 4) return unreadable(head_too_large());
  return std::nullopt;
}

// Reads until the peer closes, within kMaxAnswer bytes in all.
Result<void> read_to_close(const Socket& socket, const Endpoint& endpoint, std::string& into,
                           Deadline deadline) {
  // Once the end of the head has been found it is not searched for again. Until then each read
  // checks the limit, so an oversized head is refused early and not only at the close.
  bool head_seen = false;
  while (true) {
    auto more = read_some(socket, endpoint, into, deadline);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    // Head and body count together, including bytes that were already in `into` at the start.
    if (into.size() > kMaxAnswer) return unreadable(too_large());
    if (!head_seen) {
      auto end = head_end_in(into);
      if (!end) return std::unexpected(std::move(end.error()));
      head_seen = end->has_value();
    }
  }
}

// --- Buffered parsing ------------------------------------------------------------------

Result<std::string> dechunk(std::string_view rest) {
  // Works on an answer that is already complete: takes a size line, copies that many bytes and
  // repeats until a chunk of size 0. What follows that chunk is not looked at.
  std::string body;
  while (true) {
    const std::size_t end = rest.size() >= 2 ? rest.find("\r\n") : std::string_view::npos;
    if (end == std::string_view::npos) return unreadable("a chunk carries no size line");
    std::string line = codec::decode_lossy(rest.substr(0, end));
    std::string_view size_text = line;
    // Chunk extensions after the ";" are ignored, so "1a;x=y" reads as 26.
    if (const std::size_t semi = size_text.find(';'); semi != std::string_view::npos) {
      size_text = size_text.substr(0, semi);
    }
    size_text = trim(size_text);
    const auto size = unsigned_of(size_text, 16);
    if (!size)
      return unreadable(fmt::format("{} is no chunk size", codec::quote_literal(size_text)));
    if (*size == 0) return body;
    rest.remove_prefix(end + 2);
    // The data and the two bytes behind it must both be there. Subtracting from rest.size(), after
    // checking that it is at least 2, avoids adding 2 to a declared size near the 64-bit maximum,
    // which would wrap.
    if (rest.size() < 2 || rest.size() - 2 < *size) {
      return unreachable(
          fmt::format("a chunk promised {} bytes and delivered {}", *size, rest.size()));
    }
    body.append(rest.substr(0, *size));
    rest.remove_prefix(*size + 2);
  }
}

// --- The streamed side ------------------------------------------------------------------

struct Head {
  // What is needed to find the end of the body: chunks, a length, or neither, in which case the
  // body runs until the peer closes. streamed_head never returns both.
  std::uint16_t status = 0;
  std::optional<std::uint64_t> length{};
  bool chunked = false;
};

// The head fields of a streamed answer, strictly.
Result<Head> streamed_head(std::string_view head_bytes) {
  // The lines below are views into this decoded copy, so it has to stay alive to the end of the
  // function.
  const std::string head = codec::decode_lossy(head_bytes);
  auto lines = head_lines(head);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto status = status_of(lines->front());
  if (!status) return std::unexpected(std::move(status.error()));
  Head result{.status = *status, .length = {}, .chunked = false};
  for (std::size_t i = 1; i < lines->size(); ++i) {
    auto field = field_of((*lines)[i]);
    if (!field) return std::unexpected(std::move(field.error()));
    const auto& [name, value] = *field;
    if (name == "content-length") {
      // unsigned_of would accept a leading "+", so the digits are checked first.
      const bool digits =
          !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; });
      const auto length = digits ? unsigned_of(value, 10) : std::nullopt;
      if (!length) {
        return unreadable(fmt::format("{} is no content length", codec::quote_literal(value)));
      }
      // The same length given twice is accepted; two different ones leave the end of the body
      // unclear.
      if (result.length && *result.length != *length) {
        return unreadable(kTwoLengths);
      }
      result.length = length;
    } else if (name == "transfer-encoding") {
      // The whole value must match, in any letter case, so a list such as "gzip, chunked" is
      // refused.
      if (lowered(value) != "chunked") {
        return unreadable(fmt::format("a body transfer-encoded {} is not one this port reads",
                                      codec::quote_literal(value)));
      }
      result.chunked = true;
    }
  }
  if (result.chunked && result.length) {
    return unreadable("the response declares both a length and chunks");
  }
  return result;
}

// Optional spaces and tabs.
void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// Returns an empty view and consumes nothing when the front is no token character; chunk_size_of
// treats that as malformed.
std::string_view take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

bool is_quoted_byte(char c) {
  // char may be signed, and then bytes from 0x80 up would be negative and fail the range test.
  // Made unsigned, they pass, while control bytes other than tab, and DEL, do not.
  const auto b = static_cast<unsigned char>(c);
  return c == '\t' || (b >= 0x20 && b != 0x7F);
}

// A quoted string at the front of `text`, consumed; false when malformed.
bool take_quoted(std::string_view& text) {
  if (!text.starts_with('"')) return false;
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      // A backslash covers the byte after it, so an escaped quote does not end the string. On
      // failure `text` is left as it was.
      if (i + 1 >= text.size() || !is_quoted_byte(text[i + 1])) return false;
      i += 2;
      continue;
    }
    if (!is_quoted_byte(c)) return false;
    ++i;
  }
  return false;
}

// The size of a chunk-size line: hex digits, blanks, then chunk extensions.
std::optional<std::uint64_t> chunk_size_of(std::string_view line) {
  // Unlike dechunk, checks the extensions instead of skipping them: "1a;name=x" gives 26, while
  // "1a x" gives nothing.
  std::size_t n = 0;
  while (n < line.size() && std::isxdigit(static_cast<unsigned char>(line[n]))) ++n;
  if (n == 0) return std::nullopt;
  const auto size = unsigned_of(line.substr(0, n), 16);
  if (!size) return std::nullopt;
  std::string_view rest = line.substr(n);
  skip_blanks(rest);
  // Each pass consumes one ";name" or ";name=value" with the blanks around it. The name must not
  // be empty, and anything else in between refuses the line.
  while (!rest.empty()) {
    if (!rest.starts_with(';')) return std::nullopt;
    rest.remove_prefix(1);
    skip_blanks(rest);
    if (take_token(rest).empty()) return std::nullopt;
    skip_blanks(rest);
    if (rest.starts_with('=')) {
      rest.remove_prefix(1);
      skip_blanks(rest);
      if (rest.starts_with('"')) {
        if (!take_quoted(rest)) return std::nullopt;
      } else if (take_token(rest).empty()) {
        return std::nullopt;
      }
      skip_blanks(rest);
    }
  }
  return size;
}

// The read side of a streamed exchange: bytes received and not yet consumed.
class Source {
 public:
  // Keeps references to the socket and the endpoint, so both must outlive the Source.
  Source(const Socket& socket, const Endpoint& endpoint, Deadline deadline)
      : socket_(socket), endpoint_(endpoint), deadline_(deadline) {}

  // Lets stream() look for the head in the received bytes and erase it before one of the body
  // methods runs.
  std::string& buffer() { return buffer_; }

  Result<bool> fill() { return read_some(socket_, endpoint_, buffer_, deadline_); }

  // Up to the next CR LF, which is consumed.
  Result<std::string> line() {
    std::size_t searched = 0;
    while (true) {
      const std::size_t end = buffer_.find("\r\n", searched);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      // The limit applies to bytes waiting for a line end, not to the stream as a whole, so a long
      // body may pass while an endless line may not.
      if (buffer_.size() > kMaxAnswer) return unreadable(too_large());
      // Steps back one byte, because the CR may be the last byte received and its LF the first of
      // the next read.
      searched = buffer_.empty() ? 0 : buffer_.size() - 1;
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return unreadable("the chunked body stops before its last chunk");
    }
  }

  // Exactly `n` bytes to the sink; true when the sink asked to stop.
  Result<bool> length(std::uint64_t n, Sink& sink) {
    std::uint64_t handed = 0;
    while (handed < n) {
      if (buffer_.empty()) {
        auto more = fill();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) {
          return unreachable(
              fmt::format("the response promised {} bytes and delivered {}", n, handed));
        }
      }
      // Never more than is left of `n`, so bytes behind the body or chunk stay in the buffer for
      // whoever reads next.
      const auto count =
          static_cast<std::size_t>(std::min<std::uint64_t>(n - handed, buffer_.size()));
      // The view is good only during this call; the bytes behind it are erased right afterwards.
      const bool stop = sink.take(std::string_view(buffer_).substr(0, count));
      buffer_.erase(0, count);
      handed += count;
      if (stop) return true;
    }
    return false;
  }

  Result<bool> until_close(Sink& sink) {
    while (true) {
      // Comes before the first fill(), since body bytes may have arrived together with the head.
      if (!buffer_.empty()) {
        const bool stop = sink.take(buffer_);
        buffer_.clear();
        if (stop) return true;
      }
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      // No length was declared, so there is nothing to compare with and the close counts as a
      // normal end.
      if (!*more) return false;
    }
  }

  Result<bool> chunked(Sink& sink) {
    while (true) {
      auto line = this->line();
      if (!line) return std::unexpected(std::move(line.error()));
      const auto size = chunk_size_of(*line);
      if (!size) {
        return unreadable(fmt::format("{} is no chunk-size line",
                                      codec::quote_literal(codec::decode_lossy(*line))));
      }
      if (*size == 0) break;
      auto stopped = length(*size, sink);
      if (!stopped) return stopped;
      if (*stopped) return true;
      // The data must be followed directly by CR LF, which reads as an empty line. If size 3 is
      // declared and "abcd" sent, "d" is left over and the answer is refused.
      auto after = this->line();
      if (!after) return std::unexpected(std::move(after.error()));
      if (!after->empty()) return unreadable("a chunk runs past the size it declared");
    }
    // After the last chunk, trailer fields may follow up to an empty line. They must be well
    // formed, but their content is not used. Returning false says that the body came to its own
    // end.
    while (true) {
      auto trailer = line();
      if (!trailer) return std::unexpected(std::move(trailer.error()));
      if (trailer->empty()) return false;
      if (auto field = field_of(codec::decode_lossy(*trailer)); !field) {
        return std::unexpected(std::move(field.error()));
      }
    }
  }

 private:
  const Socket& socket_;
  const Endpoint& endpoint_;
  Deadline deadline_;
  std::string buffer_;
};

}  // namespace

// trim gives a view into the decoded temporary, which lives until the end of this statement, so
// the copy is made in time.
std::string Response::text() const { return std::string(trim(codec::decode_lossy(body))); }

std::string_view method_name(Method method) { return method == Method::kGet ? "GET" : "POST"; }

std::string compose(const Endpoint& endpoint, std::string_view api_key, Method method,
                    std::string_view path, const std::optional<std::string>& body) {
  // "Connection: close" matters to the reading side: send() takes the peer's close as the end of
  // the answer.
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nX-Api-Key: {}\r\nAccept: application/json\r\n"
      "Connection: close\r\n",
      method_name(method), path, endpoint.host, endpoint.port, api_key);
  // A body that is present but empty still sends its two fields, with a length of 0; an absent one
  // sends neither.
  if (body) {
    fmt::format_to(std::back_inserter(request),
                   "Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  }
  request += "\r\n";
  if (body) request += *body;
  return request;
}

Result<Response> send(const Endpoint& endpoint, std::string_view api_key, Method method,
                      std::string_view path, const std::optional<std::string>& body,
                      std::chrono::milliseconds timeout) {
  // Fixed once, so slow steps use up the time of later ones; the time-out bounds the exchange and
  // not each read.
  const Deadline deadline = sockets::deadline_after(timeout);
  auto socket = connect(endpoint, deadline);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (auto written =
          write_all(*socket, endpoint, compose(endpoint, api_key, method, path, body), deadline);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  std::string answer;
  if (auto read = read_to_close(*socket, endpoint, answer, deadline); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return parse(answer);
}

// Returns Streamed when the sink has been given the body, and a Response when the status is not
// 2xx, in which case the sink is not called.
Result<std::variant<Streamed, Response>> stream(const Endpoint& endpoint, std::string_view api_key,
                                                std::string_view path,
                                                std::chrono::milliseconds timeout, Sink& sink) {
  const Deadline deadline = sockets::deadline_after(timeout);
  auto socket = connect(endpoint, deadline);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (auto written = write_all(*socket, endpoint,
                               compose(endpoint, api_key, Method::kGet, path, {}), deadline);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  Source source(*socket, endpoint, deadline);
  std::string& buffer = source.buffer();
  std::size_t head_end;
  // Looks before reading more, and stops at the first read that completes the head; that read may
  // already hold part of the body.
  while (true) {
    auto end = head_end_in(buffer);
    if (!end) return std::unexpected(std::move(end.error()));
    if (*end) {
      head_end = **end;
      break;
    }
    auto more = source.fill();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return unreadable("the response carries no header block");
  }
  auto head = streamed_head(std::string_view(buffer).substr(0, head_end));
  if (!head) return std::unexpected(std::move(head.error()));

  // The rest of the answer is appended to the same buffer, and parse() needs the head in it. That
  // is why the head is erased only after this branch.
  if (head->status < 200 || head->status > 299) {
    if (auto read = read_to_close(*socket, endpoint, buffer, deadline); !read) {
      return std::unexpected(std::move(read.error()));
    }
    auto response = parse(buffer);
    if (!response) return std::unexpected(std::move(response.error()));
    return std::move(*response);
  }

  // The 4 is the CR LF CR LF that ends the head; the body starts right behind it.
  buffer.erase(0, head_end + 4);
  Result<bool> stopped = head->chunked  ? source.chunked(sink)
                         : head->length ? source.length(*head->length, sink)
                                        : source.until_close(sink);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  // end() tells the sink that the body was complete. A sink that asked to stop does not get it,
  // nor does one whose stream failed.
  if (!*stopped) sink.end();
  return Streamed{};
}

Result<Response> parse(std::string_view bytes) {
  auto end = head_end_in(bytes);
  if (!end) return std::unexpected(std::move(end.error()));
  if (!*end) return unreadable("the response carries no header block");
  const std::size_t head_end = **end;
  const std::string head = codec::decode_lossy(bytes.substr(0, head_end));
  auto lines = head_lines(head);
  if (!lines) return std::unexpected(std::move(lines.error()));
  auto status = status_of(lines->front());
  if (!status) return std::unexpected(std::move(status.error()));

  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (std::size_t i = 1; i < lines->size(); ++i) {
    const std::string_view line = (*lines)[i];
    const std::size_t colon = line.find(':');
    // Lenient, unlike streamed_head: a line without a colon is skipped rather than refused.
    if (colon == std::string_view::npos) continue;
    const std::string name = lowered(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      // Unreadable lengths are passed over, but not one that is negative or
      // contradicts another: the body's end would be a guess.
      if (value.starts_with('-')) {
        return unreadable(fmt::format("{} is no content length", codec::quote_literal(value)));
      }
      const auto read = unsigned_of(value, 10);
      if (read && length && *read != *length) return unreadable(kTwoLengths);
      // An unreadable length leaves the earlier one standing; if none was readable, the body is
      // whatever came before the close.
      if (read) length = read;
    } else if (name == "transfer-encoding") {
      chunked = lowered(value).find("chunked") != std::string::npos;
    }
  }

  std::string_view rest = bytes.substr(head_end + 4);
  Response response{.status = *status, .body = {}};
  // Chunks take precedence over a declared length here, where streamed_head refuses the pair.
  if (chunked) {
    auto body = dechunk(rest);
    if (!body) return std::unexpected(std::move(body.error()));
    response.body = std::move(*body);
  } else if (length) {
    // Too few bytes mean that the answer was cut short. Bytes past the declared length are left
    // out of the body.
    if (rest.size() < *length) {
      return unreachable(
          fmt::format("the response promised {} bytes and delivered {}", *length, rest.size()));
    }
    response.body = std::string(rest.substr(0, *length));
  } else {
    response.body = std::string(rest);
  }
  return response;
}

Result<std::uint16_t> status_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Stops after two words, so the reason phrase may be missing or contain anything: "HTTP/1.1 404
  // Not Found" gives "HTTP/1.1" and "404".
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  const auto refused = [&] {
    return unreadable(fmt::format("{} is no status line", codec::quote_literal(line)));
  };
  if (words.size() < 2 || (words[0] != "HTTP/1.0" && words[0] != "HTTP/1.1")) return refused();
  const std::string_view code = words[1];
  if (code.size() != 3 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
    return refused();
  }
  // Three checked digits give at most 999, which fits 16 bits; the range 100 to 599 is enforced
  // next.
  const auto status =
      static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  if (status < 100 || status > 599) return refused();
  return status;
}

Result<std::pair<std::string, std::string>> field_of(std::string_view line) {
  // Splits at the first colon, so the value may contain more of them.
  const std::size_t colon = line.find(':');
  const auto refused = [&] {
    return unreadable(fmt::format("{} is no header field", codec::quote_literal(line)));
  };
  if (colon == std::string_view::npos) return refused();
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  // The name is tested untrimmed, so a blank before the colon or at the start of the line refuses
  // the field.
  if (!is_token(name) || !std::ranges::all_of(value, is_quoted_byte)) return refused();
  // Names come back in lower case, which lets streamed_head compare them with plain ==.
  return std::pair(lowered(name), std::string(trim(value)));
}

}  // namespace halvora::octoprint::http
