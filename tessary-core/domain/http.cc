/*
 * Writes HTTP/1.1 requests and reads the replies as plain text, with no socket of its own.
 * parse_head keeps no state, so it needs the received bytes from their beginning on each call
 * until it yields a head or a refusal. That head's length tells where the body starts, and its
 * framing how the body ends. ChunkedDecoder and SseAccumulator do keep an unfinished tail between
 * calls, so pieces may be cut anywhere but must be fed in order.
 */
#include "tessary-core/domain/http.h"

#include <fmt/format.h>

#include <charconv>

#include "codec/utf8.h"
#include "tessary-core/domain/text.h"

namespace tessary::http {

namespace {

// The text before the first LF of each line, a trailing CR removed.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines = split(head, '\n');
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

// Needs a first word starting with upper-case `HTTP/` and a second word of exactly three digits
// from 100 to 599. The version itself is not examined and the reason phrase may be missing, so
// `HTTP/2 599` gives 599.
std::optional<std::uint16_t> status_of(std::string_view line) {
  const std::vector<std::string_view> words = split_whitespace(line);
  if (words.size() < 2 || words[0].size() < 5 || !words[0].starts_with("HTTP/")) return std::nullopt;
  const std::string_view code = words[1];
  if (code.size() != 3) return std::nullopt;
  std::uint16_t value = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
  }
  if (value < 100 || value > 599) return std::nullopt;
  return value;
}

// An optional "+" and digits (decimal or hexadecimal) that fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
  // std::from_chars accepts no plus sign, and no minus sign for an unsigned type, so one `+` is
  // dropped here while `-1` and `++1` fail below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

std::string_view name(Method method) { return method == Method::kGet ? "GET" : "POST"; }

Request Request::make(Method method, std::string path, std::optional<codec::Value> value) {
  Request request{method, std::move(path), std::nullopt};
  if (value) request.body = codec::compact(*value);
  return request;
}

std::string Request::bytes(std::string_view host) const {
  const std::size_t length = body ? body->size() : 0;
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: text/event-stream, application/json\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      name(method), path, host, length);
  if (body) out += *body;
  return out;
}

std::expected<std::optional<ResponseHead>, HeadUnreadable> parse_head(std::string_view received) {
  if (received.size() <= 3) return std::nullopt;
  const std::size_t blank = received.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    if (received.size() <= kHeadLimit) return std::nullopt;
    return std::unexpected(HeadUnreadable{
        fmt::format("no blank line ended its head within {} bytes", kHeadLimit)});
  }
  const std::size_t length = blank + 4;
  // Lossy decoding can change the number of bytes, so `length` is measured on the raw input. The
  // line views taken from this string need it to stay alive until the function returns.
  const std::string head = codec::decode_lossy(received.substr(0, length));

  const std::vector<std::string_view> lines = head_lines(head);
  const std::optional<std::uint16_t> status = status_of(lines.front());
  if (!status) return std::unexpected(HeadUnreadable{"its first line is not an HTTP status line"});

  // Header names match in any case through this copy. The status line was read from the unfolded
  // text, which is why `http/1.1` is refused.
  const std::string lowered = ascii_lower(head);
  bool chunked = false;
  std::optional<std::uint64_t> declared;
  for (const std::string_view line : head_lines(lowered)) {
    if (!chunked && line.starts_with("transfer-encoding:")) {
      std::string_view last;
      // The last non-empty coding decides: `gzip, chunked` and `chunked,` both count as chunked,
      // while `chunked, gzip` does not and leaves the body to run until close.
      for (const std::string_view coding : split(line.substr(18), ',')) {
        if (!trim(coding).empty()) last = trim(coding);
      }
      chunked = last == "chunked";
    } else if (line.starts_with("content-length:")) {
      const std::string_view value = trim(line.substr(15));
      const std::optional<std::uint64_t> n = parse_unsigned(value, 10);
      if (!n) {
        return std::unexpected(HeadUnreadable{fmt::format(
            "it declared a Content-Length no reader can frame a body from (`{}`)", value)});
      }
      if (declared && *declared != *n) {
        return std::unexpected(HeadUnreadable{fmt::format(
            "it declared two different Content-Length values ({} and {})", *declared, *n)});
      }
      if (*n > kBodyLimit) {
        return std::unexpected(HeadUnreadable{fmt::format(
            "it declared a {}-byte body, past the {} bytes a reader will hold", *n, kBodyLimit)});
      }
      declared = n;
    }
  }
  // Tested after the loop because the two headers may come in either order, and they could place
  // the end of the body differently.
  if (chunked && declared) {
    return std::unexpected(
        HeadUnreadable{"it declared both Transfer-Encoding: chunked and Content-Length"});
  }
  Framing framing{Framing::Kind::kUntilClose};
  if (chunked) framing = {Framing::Kind::kChunked};
  if (declared) framing = {Framing::Kind::kLength, *declared};
  return ResponseHead{*status, framing, length};
}

std::string ChunkedDecoder::feed(std::string_view piece) {
  if (overflowed_ || malformed_) return {};
  pending_.append(piece);
  if (pending_.size() > kBodyLimit) {
    pending_ = {};
    overflowed_ = true;
    return {};
  }
  std::string out;
  while (true) {
    // Drops the line end after the preceding chunk's data, which may only arrive with a later
    // piece. Chunk data is not touched, because pending_ keeps a size line in front of it until
    // the whole chunk can be taken.
    const std::size_t skipped = pending_.find_first_not_of("\r\n");
    if (skipped != 0) {
      pending_.erase(0, skipped == std::string::npos ? pending_.size() : skipped);
      searched_ = 0;
    }
    const std::size_t line_end = pending_.find("\r\n", std::min(searched_, pending_.size()));
    if (line_end == std::string::npos) {
      // A CR at the very end may be the start of the line end.
      searched_ = pending_.empty() ? 0 : pending_.size() - 1;
      return out;
    }
    const std::string line = codec::decode_lossy(std::string_view(pending_).substr(0, line_end));
    const std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
    const std::optional<std::uint64_t> size = parse_unsigned(size_text, 16);
    if (!size) {
      pending_ = {};
      malformed_ = true;
      return {};
    }
    if (*size == 0) {
      pending_ = {};
      finished_ = true;
      return out;
    }
    const std::size_t data = line_end + 2;
    // The size line stays in pending_ until all its data is there, so the next call has to find
    // that line again from the beginning.
    searched_ = 0;
    // Subtracting avoids the wraparound that `data + *size` could suffer, as a size may be
    // anything that fits in 64 bits.
    if (pending_.size() - data < *size) return out;
    out.append(pending_, data, *size);
    pending_.erase(0, data + *size);
  }
}

std::vector<std::string> SseAccumulator::feed(std::string_view piece) {
  if (overflowed_) return {};
  pending_.append(piece);
  if (pending_.size() > kBodyLimit) {
    pending_ = {};
    overflowed_ = true;
    return {};
  }
  std::vector<std::string> payloads;
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string text = codec::decode_lossy(std::string_view(pending_).substr(start, end - start));
    const std::string_view line = trim(text);
    if (line.size() <= 4 || !line.starts_with("data:")) continue;
    const std::string_view data = trim(line.substr(5));
    if (!data.empty()) payloads.emplace_back(data);
  }
  // One erase after the loop moves the unfinished last line to the front. Without any LF, start is
  // still 0 and nothing is removed.
  pending_.erase(0, start);
  return payloads;
}

}  // namespace tessary::http
